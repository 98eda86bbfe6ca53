#pragma once
// Pre-handshake connections from many loopback addresses to one listener, as
// a flood of strangers holds them, and a newcomer's connect beside them. The
// whole of 127.0.0.0/8 is loopback, so the sources are 127.66.0.1,
// 127.66.0.2, ... (`flood_address`): no network namespace is needed.
//
// A `ListenerFlood` runs on a thread and an io_context of its own from its
// construction to its destruction. Every connection, once the listener has
// accepted it, does what its mode says and then waits; as soon as the
// listener closes it (or refuses it) the flood opens it again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/identity.hpp"

namespace varrowick::test {

enum class FloodMode {
  Idle,        // TCP only, never a byte
  HalfRecord,  // the first half of a TLS record, then nothing
  TlsSilent,   // a full TLS handshake with a certificate of its own, then nothing
};

[[nodiscard]] const char* flood_mode_name(FloodMode mode);

// The `index`th source address of a flood (0: 127.66.0.1).
[[nodiscard]] boost::asio::ip::address_v4 flood_address(std::size_t index);

class ListenerFlood {
 public:
  struct Options {
    boost::asio::ip::tcp::endpoint target;
    std::size_t addresses = 70;
    std::size_t per_address = 6;
    FloodMode mode = FloodMode::Idle;
  };

  explicit ListenerFlood(Options options);
  ~ListenerFlood();
  ListenerFlood(const ListenerFlood&) = delete;
  ListenerFlood& operator=(const ListenerFlood&) = delete;

  // Whether every connection was accepted at least once (by the system:
  // the listener takes it from its backlog later).
  [[nodiscard]] bool first_round_done() const;
  // Connections the listener accepted so far, re-openings included.
  [[nodiscard]] std::uint64_t opened() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  boost::asio::io_context io_{1};
  std::thread runner_;
};

// One connect as a new device makes it, from `source`: TCP, TLS presenting
// `identity`, a `device` handshake, the listener's reply; each step bounded
// by `bound`. Empty when it worked, else what failed.
[[nodiscard]] boost::asio::awaitable<std::string> newcomer_connect(boost::asio::ip::tcp::endpoint target,
                                                                   boost::asio::ip::address source,
                                                                   const Identity& identity,
                                                                   std::chrono::milliseconds bound);

}  // namespace varrowick::test
