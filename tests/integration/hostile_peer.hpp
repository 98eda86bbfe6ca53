#pragma once
// A trusted peer that misbehaves, inside this process: it connects to a node
// as a new device does (TCP, TLS with a certificate of its own, a `device`
// handshake and the node's reply), which makes it trusted on first use, and
// then writes the frames it is given on its session stream. What the node
// sends back is read and dropped (its PINGs answered), so the node never
// finds the peer's socket full. For the bench of hostile peers and the tests
// of what a node keeps of them.
//
// One thread of its own runs the connection; the calls block, each bounded.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/json.hpp"

namespace varrowick::test {

class HostilePeer {
 public:
  // A peer of device id `device_id` (its name "hostile") connected to the
  // node at `ip`:`port`; the error says which step failed.
  static tl::expected<std::unique_ptr<HostilePeer>, std::string> connect(const std::string& ip, std::uint16_t port,
                                                                         const std::string& device_id);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  [[nodiscard]] const std::string& device_id() const;

  // Writes one frame; false when the stream failed or the write took longer
  // than `limit` (the node stopped reading).
  bool send(std::span<const std::uint8_t> frame, std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool send(std::string_view frame, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Writes `frames` in turn, `count` frames in all, as fast as the node
  // reads them; false when a write failed or stalled.
  bool send_cycle(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t count);
  // A message envelope of `type` ("file", "text", ...) with a fresh message
  // id and `payload`; the id, or none when it could not be written.
  std::optional<std::string> send_message(std::string_view type, const json::Value& payload);

  // Frames the node sent so far.
  [[nodiscard]] std::uint64_t frames_read() const;

 private:
  struct State;
  explicit HostilePeer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A file offer of `name` and `size` under a fresh task id, with `extra`
// fields of `extra_bytes` bytes each ("x_0", "x_1", ...), as a hostile peer
// sends them.
[[nodiscard]] json::Value hostile_offer(std::string_view name, std::uint64_t size, int extra = 0,
                                        std::size_t extra_bytes = 0);

}  // namespace varrowick::test
