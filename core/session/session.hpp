#pragma once
// Session: one live control connection with a verified peer device. It holds
// the write half of the TLS stream and what steers the session's two tasks
// (receive loop and heartbeat); the session manager keeps it in its map
// under the session id and hands out shared handles.
//
// Lookups never wait behind the network: the id, the peer record and the
// incarnation are fixed at construction and read without any lock; the
// state, the end reason, the heartbeat flag and the last-receive stamp are
// atomics. The only lock a session has is its writer's: every frame written
// on the stream (messages, system messages, control frames, PING and PONG)
// takes it for exactly that one frame, so frames never interleave.
//
// Every write is bounded (SessionConfig::write_timeout, SESSION_WRITE_TIMEOUT
// by default) once it holds the writer, and every wait for the writer ends
// when the session ends. A write that fails, expires or is abandoned by its
// caller part-way leaves the stream inside a frame, so it ends the session
// (SessionEnd::WriteFailed); a peer that stops reading therefore costs at most
// one write time-out. A payload above MAX_FRAME_LEN is refused before
// anything is written and leaves the session as it was.
//
// Ending: `end` is first-reason-wins and cancels the session's token, which
// stops both tasks and releases every waiting writer. The receive loop then
// runs the manager's disconnect handling (remove from the map, report
// Disconnected) unless the session was replaced by a newer registration or
// the manager shut down. Every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/mutex.hpp"
#include "core/error.hpp"
#include "core/session/frame.hpp"
#include "core/types.hpp"

namespace varrowick {

enum class SessionState : std::uint8_t {
  Connected,  // registered and usable
  Closed,     // ended; sends fail with SessionNotReady
};

// Why a session ended.
enum class SessionEnd : std::uint8_t {
  Replaced,       // a newer registration took its place in the map
  ReadFailed,     // the stream failed or the peer closed it
  Refused,        // the peer sent a frame too long to read
  WriteFailed,    // a write failed, expired or was abandoned part-way
  HeartbeatDead,  // the peer stayed silent beyond the dead time-out
  Shutdown,       // the session manager closed
};

[[nodiscard]] std::string_view to_string(SessionEnd reason);

class SessionManager;

class Session {
 public:
  // `writer` is the write half of the session's stream.
  Session(std::string id, DeviceInfo peer, std::uint64_t incarnation, TlsWriter writer,
          std::chrono::milliseconds write_timeout);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  // The peer as registered; its `id` is the device id that verification
  // accepted.
  [[nodiscard]] const DeviceInfo& peer() const noexcept { return peer_; }
  // Tells this registration apart from every other, also from one under the
  // same session id.
  [[nodiscard]] std::uint64_t incarnation() const noexcept { return incarnation_; }
  // When this registration was made (monotonic clock): whatever a caller
  // started after it was started on this session, not on one it replaced.
  [[nodiscard]] std::chrono::steady_clock::time_point registered_at() const noexcept { return registered_at_; }
  // Fingerprint of the certificate the peer presented on this session's
  // connection (the one verification accepted); none when it presented none.
  // Worker-slot connections of the same device must present the same one.
  [[nodiscard]] const std::optional<std::string>& cert_fingerprint() const noexcept { return cert_fingerprint_; }

  [[nodiscard]] SessionState state() const noexcept;
  // None while the session is up.
  [[nodiscard]] std::optional<SessionEnd> end_reason() const noexcept;
  // Fires when the session ends, for whatever reason.
  [[nodiscard]] const async::CancellationToken& cancel_token() const noexcept { return cancel_; }

  // While set, the heartbeat runs with its short interval and dead time-out
  // (read at the start of each heartbeat cycle). Registration makes it
  // unset, and nothing sets it today.
  [[nodiscard]] bool heartbeat_active() const noexcept { return heartbeat_active_.load(); }

  // Writes the envelope's JSON as one frame. SessionNotReady once the
  // session has ended (also when it ends while this waits for the writer);
  // otherwise the write's own failure. A frame longer than
  // `SESSION_FRAME_CAP` is refused ("frame too large to send") before
  // anything is written, and the session stays up.
  [[nodiscard]] boost::asio::awaitable<Result<void>> send_message(MessageEnvelope envelope);
  // Writes one frame (a control envelope, a PING...), refused as above when
  // too long. `payload` must stay alive until the call completed.
  [[nodiscard]] boost::asio::awaitable<Result<void>> send_frame(std::span<const std::uint8_t> payload);

 private:
  friend class SessionManager;

  // Ends the session with `reason` unless it has ended already; true when
  // this call ended it.
  bool end(SessionEnd reason);
  // The receive loop, on every frame.
  void stamp_receive() noexcept;
  // The receive loop, around its wait for room on the dispatch road: no
  // silence counts meanwhile, and the wait's end counts as a receive.
  void begin_dispatch_wait() noexcept;
  void end_dispatch_wait() noexcept;
  // Time since the last frame (or registration) on the monotonic clock; 0
  // while the receive loop waits for room.
  [[nodiscard]] std::chrono::milliseconds silence() const noexcept;

  const std::string id_;
  const DeviceInfo peer_;
  const std::uint64_t incarnation_;
  const std::chrono::steady_clock::time_point registered_at_ = std::chrono::steady_clock::now();
  const std::chrono::milliseconds write_timeout_;
  const std::optional<std::string> cert_fingerprint_;
  const async::CancellationToken cancel_;
  std::atomic<std::uint8_t> end_{0};  // 0 while up, else 1 + SessionEnd
  std::atomic<bool> heartbeat_active_{false};
  std::atomic<std::int64_t> last_rx_steady_ms_;
  std::atomic<bool> dispatch_wait_{false};
  async::AsyncMutex write_lock_;
  TlsWriter writer_;  // used only while holding write_lock_
};

}  // namespace varrowick
