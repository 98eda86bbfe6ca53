/*
 * Sends frames to one peer over the write half of a TLS stream and keeps the end state that
 * decides whether sending is still allowed. send_message turns an envelope into bytes for
 * send_frame, which takes the writer lock, writes under a time limit and ends the session unless
 * the whole frame went out. The atomic end_ links the parts: end sets it once and then fires
 * cancel_, and send_frame reads it both before and after waiting for the lock. The receive stamp
 * and the dispatch flag feed silence, the measure of how long the peer has been quiet.
 */
#include "core/session/session.hpp"

#include <system_error>
#include <utility>

#include "core/async/timeout.hpp"
#include "core/log_text.hpp"
#include "core/session/session_log.hpp"

namespace varrowick {

namespace asio = boost::asio;
using session_detail::logger;

namespace {

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

VarrowickError write_timed_out() {
  return VarrowickError::io(std::make_error_code(std::errc::timed_out), "session write timed out");
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view to_string(SessionEnd reason) {
  switch (reason) {
    case SessionEnd::Replaced:
      return "replaced";
    case SessionEnd::ReadFailed:
      return "read failed";
    case SessionEnd::Refused:
      return "frame refused";
    case SessionEnd::WriteFailed:
      return "write failed";
    case SessionEnd::HeartbeatDead:
      return "heartbeat dead";
    case SessionEnd::Shutdown:
      break;
  }
  return "shutdown";
}

// The fingerprint is read from the writer argument before writer_ takes it over; members
// initialise in declaration order, so cert_fingerprint_ must stay declared above writer_.
Session::Session(std::string id, DeviceInfo peer, std::uint64_t incarnation, TlsWriter writer,
                 std::chrono::milliseconds write_timeout)
    : id_(std::move(id)),
      peer_(std::move(peer)),
      incarnation_(incarnation),
      write_timeout_(write_timeout),
      cert_fingerprint_(writer.peer_cert_fingerprint()),
      last_rx_steady_ms_(steady_now_ms()),
      writer_(std::move(writer)) {}

SessionState Session::state() const noexcept {
  return end_.load() == 0 ? SessionState::Connected : SessionState::Closed;
}

std::optional<SessionEnd> Session::end_reason() const noexcept {
  const std::uint8_t value = end_.load();
  if (value == 0) return std::nullopt;
  return static_cast<SessionEnd>(value - 1);
}

bool Session::end(SessionEnd reason) {
  std::uint8_t expected = 0;
  // The exchange succeeds only from 0, so of several concurrent callers one wins and its reason
  // stays. WriteFailed, value 3, is stored as 4, and end_reason takes the 1 off again.
  if (!end_.compare_exchange_strong(expected, static_cast<std::uint8_t>(static_cast<std::uint8_t>(reason) + 1))) {
    return false;
  }
  // Fires after end_ is set, so whoever the token wakes already sees Closed.
  cancel_.cancel();
  return true;
}

void Session::stamp_receive() noexcept { last_rx_steady_ms_.store(steady_now_ms()); }

void Session::begin_dispatch_wait() noexcept { dispatch_wait_.store(true); }

void Session::end_dispatch_wait() noexcept {
  // Stamped before the flag clears: the other way round, silence could see the flag down with the
  // stamp from before the wait.
  stamp_receive();
  dispatch_wait_.store(false);
}

std::chrono::milliseconds Session::silence() const noexcept {
  if (dispatch_wait_.load()) return std::chrono::milliseconds(0);
  // A stamp stored between the two reads can be newer than the clock value, hence the floor at 0.
  const std::int64_t elapsed = steady_now_ms() - last_rx_steady_ms_.load();
  return std::chrono::milliseconds(elapsed > 0 ? elapsed : 0);
}

asio::awaitable<Result<void>> Session::send_message(MessageEnvelope envelope) {
  // Serialised before the writer is taken, so the lock covers the write only.
  const std::string text = envelope.serialize();
  co_return co_await send_frame(as_bytes(text));
}

asio::awaitable<Result<void>> Session::send_frame(std::span<const std::uint8_t> payload) {
  if (state() != SessionState::Connected) co_return fail(error::SessionNotReady{});
  // Refused here, before anything is written, so the stream stays usable;
  // the peer would refuse a longer frame and end the session.
  if (auto header = frame::header_for(payload.size(), SESSION_FRAME_CAP); !header) {
    co_return tl::unexpected(std::move(header).error());
  }

  auto guard = co_await async::with_cancel(cancel_, write_lock_.lock());
  if (!guard || state() != SessionState::Connected) co_return fail(error::SessionNotReady{});

  // Until the frame is out whole the stream may stand inside a frame: any
  // way out of this scope other than success ends the session, also an
  // exception from a caller's cancellation.
  struct EndUnlessWritten {
    Session& session;
    bool written = false;
    // torn is declared after guard and so destroyed first: the session is ended before the next
    // writer gets the lock.
    ~EndUnlessWritten() {
      if (!written && session.end(SessionEnd::WriteFailed)) {
        logger()->warn("Session {} write abandoned part-way; ending the session", session.id());
      }
    }
  } torn{*this};

  auto written = co_await async::with_timeout(async::with_cancel(cancel_, writer_.write_frame(payload)), write_timeout_,
                                              [] { return write_timed_out(); });
  if (written) {
    torn.written = true;
    co_return Result<void>{};
  }
  // torn still counts as unwritten here, so its destructor ends the session if nothing else has.
  if (written.error().kind() == ErrorKind::Cancelled) co_return fail(error::SessionNotReady{});
  torn.written = true;  // ended below, with the reason logged
  if (end(SessionEnd::WriteFailed)) {
    logger()->warn("Session {} write failed, ending the session: {}", id_, log::escape(written.error().display()));
  }
  co_return tl::unexpected(std::move(written).error());
}

}  // namespace varrowick
