// The two tasks of every session: the receive loop and the heartbeat.

#include <variant>

#include "core/async/blocking.hpp"
#include "core/async/timeout.hpp"
#include "core/freed_memory.hpp"
#include "core/limits.hpp"
#include "core/log_text.hpp"
#include "core/log_throttle.hpp"
#include "core/session/session_frames.hpp"
#include "core/session/session_log.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_manager_core.hpp"
#include "core/time.hpp"

namespace varrowick {

namespace asio = boost::asio;
using session_detail::logger;

namespace {

// Whether the receive loop still owes the disconnect handling: not for a
// session that a newer registration replaced or that the manager closed.
bool owes_disconnect(const Session& session) {
  const auto reason = session.end_reason();
  return !reason || (*reason != SessionEnd::Replaced && *reason != SessionEnd::Shutdown);
}

}  // namespace

// Marks the receive loop's wait for room on the dispatch road.
class SessionManager::DispatchWait {
 public:
  explicit DispatchWait(Session& session) noexcept : session_(session) { session_.begin_dispatch_wait(); }
  DispatchWait(const DispatchWait&) = delete;
  DispatchWait& operator=(const DispatchWait&) = delete;
  ~DispatchWait() { session_.end_dispatch_wait(); }

 private:
  Session& session_;
};

asio::awaitable<void> SessionManager::receive_loop(std::shared_ptr<Core> core, std::shared_ptr<Session> session,
                                                   TlsReader reader) {
  const std::string& id = session->id();
  // The peer decides how many frames fail to decode; the log gets a line an
  // interval at most, with the count of the others.
  RepeatedWarnings undecoded(logger(), fmt::format("session {}", id), core->config.repeated_warning_interval);
  for (;;) {
    auto frame = co_await async::with_cancel(session->cancel_token(), reader.read_frame(SESSION_FRAME_CAP));
    if (!frame) {
      if (frame.error().kind() == ErrorKind::Cancelled) {
        logger()->debug("Session {} read loop cancelled", id);
        break;
      }
      logger()->info("Session {} read error (disconnected): {}", id, log::escape(frame.error().display()));
      logger()->warn(
          "session read-error → handle_read_disconnect; pool slots are NOT torn down by this path — their TLS "
          "streams are stale and the next pre-send ping on each slot will return Broken pipe diag_tag=POOL_STALE_RISK "
          "session_id={} instance_id={}",
          id, session->incarnation());
      // A length past the cap is the peer's fault, not the link's.
      const std::optional<std::error_code> code = frame.error().source();
      const bool refused = code && *code == std::make_error_code(std::errc::bad_message);
      session->end(refused ? SessionEnd::Refused : SessionEnd::ReadFailed);
      break;
    }
    session->stamp_receive();

    // The frame is read whole before the next one, so handing a long one to
    // the blocking pool keeps the order of events.
    const auto interpret = [&id, &frame] { return session_frames::interpret(id, *frame, now_ms()); };
    session_frames::Outcome outcome = session_frames::RoundTrip{};
    const std::size_t frame_bytes = frame->size();
    const bool long_frame = frame_bytes > SESSION_INLINE_PARSE_MAX;
    if (!long_frame) {
      outcome = interpret();
    } else {
      outcome = co_await async::run_blocking(core->executors.blocking, interpret);
      // The pages freed by a long frame (its buffer, a refused value) go back
      // to the system: a peer sending many long frames would otherwise leave
      // the process holding their peak for good.
      std::vector<std::uint8_t>().swap(*frame);
      return_freed_memory();
    }
    if (auto* emit = std::get_if<session_frames::Emit>(&outcome)) {
      if (const auto* message = emit->event.get<SessionEvent::MessageReceived>()) {
        logger()->debug("Received message {} in session {}", log::escape(message->envelope.message_id), id);
      }
      // Not bounded by the session's token: a frame read is handed on even
      // when the session ends meanwhile. Only the manager's close cancels it.
      const DispatchWait waiting(*session);
      co_await core->raise_read(std::move(emit->event), frame_bytes > SESSION_SHORT_FRAME_CAP);
    } else if (auto* reply = std::get_if<session_frames::Reply>(&outcome)) {
      // The frame is handled whole, its answer included, before the next read.
      auto sent = co_await session->send_frame(reply->frame);
      if (!sent) {
        logger()->warn("Session {} failed to send PONG: {}", id, log::escape(sent.error().display()));
        break;
      }
    } else if (const auto* rtt = std::get_if<session_frames::RoundTrip>(&outcome)) {
      logger()->debug("Session {} heartbeat RTT {}ms", id, rtt->ms);
    } else if (const auto* bad = std::get_if<session_frames::Malformed>(&outcome)) {
      if (bad->kind == session_frames::FrameKind::Envelope) {
        undecoded.warn("Failed to parse frame in session {}: {}", id, log::escape(bad->error.display()));
      } else {
        undecoded.warn("Session {} malformed {}: {}", id, session_frames::kind_name(bad->kind),
                       log::escape(bad->error.display()));
      }
    }
  }
  if (owes_disconnect(*session)) co_await disconnect(core, id, session->incarnation());
}

asio::awaitable<void> SessionManager::heartbeat(std::shared_ptr<Core> core, std::shared_ptr<Session> session) {
  const std::string& id = session->id();
  for (;;) {
    // The flag is read once per cycle: a change takes effect at the next one.
    const HeartbeatTiming timing = session->heartbeat_active() ? core->config.active : core->config.idle;
    auto slept = co_await async::with_cancel(session->cancel_token(), async::sleep_for(timing.interval));
    if (!slept) {
      logger()->debug("Session {} heartbeat cancelled", id);
      co_return;
    }
    const auto silence = session->silence();
    if (silence > timing.dead_timeout) {
      logger()->warn("Session {} heartbeat dead: no frame in {}ms (timeout {}ms)", id, silence.count(),
                     timing.dead_timeout.count());
      // The receive loop wakes from the cancellation and runs the disconnect.
      session->end(SessionEnd::HeartbeatDead);
      co_return;
    }
    const auto ping = session_frames::build_ping(now_ms());
    auto sent = co_await session->send_frame(ping);
    if (!sent) {
      if (sent.error().kind() != ErrorKind::SessionNotReady) {
        logger()->warn("Session {} heartbeat send failed: {}", id, log::escape(sent.error().display()));
      }
      co_return;
    }
  }
}

}  // namespace varrowick
