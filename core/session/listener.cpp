// The listener: one accept loop, and per accepted connection one task that
// turns it into a session (`device` handshake) or a worker slot
// (`worker_v2`), or closes it. Both run in the manager's task group, each on
// a strand of its own; close() ends them. Until its first frame a connection
// holds a place counted per source address (inbound_admission.hpp); one
// without a place is reset at once, so a refusal costs only its accept, and
// one whose place went to a newcomer is closed as soon as it learns so.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/timeout.hpp"
#include "core/log_text.hpp"
#include "core/openssl.hpp"
#include "core/session/accept_backoff.hpp"
#include "core/session/session_log.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_manager_core.hpp"
#include "core/session/socket_options.hpp"

namespace varrowick {

namespace asio = boost::asio;
using asio::ip::tcp;
using session_detail::logger;

namespace {

constexpr auto listener_use_tuple = asio::as_tuple(asio::use_awaitable);

std::string optional_uuid_text(const std::optional<Uuid>& uuid) {
  return uuid ? fmt::format("Some({})", uuid->to_string()) : std::string("None");
}

std::string accept_failure_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "tls handshake eof";
  return openssl::take_error_text(ec.message());
}

// A refused connection is reset rather than closed: nothing of it stays
// behind (no TIME_WAIT), whatever the peer does next.
void reset(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

std::string_view refusal_text(InboundAdmission::Refusal refusal) {
  return refusal == InboundAdmission::Refusal::ListenerFull ? "connections in all" : "connections from that address";
}

std::string_view step_text(InboundAdmission::Step step) {
  switch (step) {
    case InboundAdmission::Step::Accepted:
      return "before any TLS byte";
    case InboundAdmission::Step::TlsBegun:
      return "inside its TLS accept";
    case InboundAdmission::Step::TlsDone:
      return "waiting for its handshake";
  }
  return "";
}

}  // namespace

asio::awaitable<Result<std::uint16_t>> SessionManager::start_listener(std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  tcp::acceptor acceptor(core_->executors.io);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); !ec) {
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); !ec) {
      if (acceptor.bind(endpoint, ec); !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) co_return tl::unexpected(VarrowickError::io(ec, fmt::format("listen on 0.0.0.0:{}", port)));
  auto tls = core_->identity.tls_acceptor();
  if (!tls) co_return tl::unexpected(std::move(tls).error());
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) co_return tl::unexpected(VarrowickError::io(ec, "listener address"));
  {
    // Handshakes tell peers where to dial back (reverse slots): with port 0
    // that is the port the system chose, not the one asked for.
    std::unique_lock lock(core_->local_mutex);
    core_->local_info.port = bound;
  }
  if (!tasks_.spawn(accept_loop(std::move(acceptor), std::move(*tls)))) co_return fail(error::SessionNotReady{});
  logger()->info("Listening for peers on 0.0.0.0:{}", bound);
  co_return bound;
}

asio::awaitable<void> SessionManager::accept_loop(tcp::acceptor acceptor, std::shared_ptr<TlsContext> tls) {
  auto core = core_;
  AcceptBackoff backoff;
  LogThrottle error_lines(ACCEPT_LOG_INTERVAL);
  LogThrottle refusal_lines(ACCEPT_LOG_INTERVAL);
  LogThrottle displaced_lines(ACCEPT_LOG_INTERVAL);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(listener_use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (auto left_out = error_lines.allow(LogThrottle::Clock::now())) {
        if (*left_out == 0) {
          logger()->error("TCP accept error: {}", ec.message());
        } else {
          logger()->error("TCP accept error: {} ({} more since the last report)", ec.message(), *left_out);
        }
      }
      // A shortage of descriptors leaves the connection in the backlog and
      // the listener readable: without the pause the loop would spin.
      co_await async::sleep_for(backoff.next());
      continue;
    }
    backoff.reset();

    boost::system::error_code address_ec;
    const tcp::endpoint remote = socket.remote_endpoint(address_ec);
    if (address_ec) continue;  // gone already
    std::optional<tcp::endpoint> local;
    if (auto here = socket.local_endpoint(address_ec); !address_ec) local = here;

    auto admitted = core->unidentified->admit(remote.address(), InboundAdmission::Clock::now());
    if (const auto* refused = std::get_if<InboundAdmission::Refusal>(&admitted)) {
      reset(socket);
      if (auto left_out = refusal_lines.allow(LogThrottle::Clock::now())) {
        const InboundAdmission::Caps& caps = core->unidentified->caps();
        const std::size_t cap = *refused == InboundAdmission::Refusal::ListenerFull ? caps.total : caps.per_address;
        logger()->warn(
            "Refusing connection from {}: {} {} have not sent their handshake yet ({} refused since the "
            "last report)",
            endpoint_text(remote), cap, refusal_text(*refused), *left_out);
      }
      continue;
    }
    auto ticket = std::get<InboundAdmission::Ticket>(std::move(admitted));
    if (const auto& made_room = ticket.made_room()) {
      if (auto left_out = displaced_lines.allow(LogThrottle::Clock::now())) {
        logger()->warn(
            "Dropping a connection from {} ({}) for {}: {} connections in all have not sent their handshake yet "
            "({} dropped since the last report)",
            made_room->address.to_string(), step_text(made_room->step), endpoint_text(remote),
            core->unidentified->caps().total, *left_out);
      }
    }
    logger()->info("TCP accepted from {} (local {})", endpoint_text(remote),
                   local ? fmt::format("Some({})", endpoint_text(*local)) : std::string("None"));
    set_session_socket_options(socket);
    if (!tasks_.spawn(handle_inbound(std::move(socket), remote, local, tls, std::move(ticket)))) co_return;
  }
}

asio::awaitable<void> SessionManager::handle_inbound(tcp::socket socket, tcp::endpoint remote,
                                                     std::optional<tcp::endpoint> local,
                                                     std::shared_ptr<TlsContext> tls,
                                                     InboundAdmission::Ticket unidentified) {
  const std::string from = endpoint_text(remote);
  // Every step up to the first frame ends at once when the place goes to a
  // newcomer; the connection then closes with the step's coroutine frame.
  auto identified = co_await async::with_cancel(
      unidentified.displaced(), identify_inbound(std::move(socket), from, std::move(tls), unidentified));
  unidentified.give_back();
  if (!identified || !*identified) {
    if (unidentified.displaced().is_cancelled()) {
      logger()->debug("Connection from {} gave its place up to a newcomer", from);
    }
    co_return;
  }
  auto& [stream, payload] = **identified;

  auto frame = HandshakeFrame::parse_inbound(payload);
  if (!frame) {
    logger()->warn("Handshake parse failed from {}: {}", from, log::escape(frame.error().display()));
    co_return;
  }
  if (auto* worker = std::get_if<HandshakeFrame::WorkerV2>(&frame->frame)) {
    co_await accept_worker(std::move(stream), std::move(*worker), remote);
  } else {
    co_await accept_device(std::move(stream), std::move(std::get<HandshakeFrame::Device>(frame->frame)), remote, local);
  }
}

asio::awaitable<std::optional<std::pair<TlsStream, std::vector<std::uint8_t>>>> SessionManager::identify_inbound(
    tcp::socket socket, std::string from, std::shared_ptr<TlsContext> tls, InboundAdmission::Ticket& place) {
  const Core& core = *core_;
  // A wait that ended because the place went to a newcomer is no failure of
  // the peer's: nothing to log (the accept loop counts those).
  const auto displaced = [&place] { return place.displaced().is_cancelled(); };
  // A socket that stays silent holds its place only briefly; a slow TLS
  // accept is bounded on its own below.
  auto first_bytes = co_await async::with_timeout(socket.async_wait(tcp::socket::wait_read, listener_use_tuple),
                                                  core.config.first_bytes_timeout);
  if (displaced()) co_return std::nullopt;
  if (!first_bytes) {
    logger()->warn("No TLS bytes from {} within {}", from, duration_text(core.config.first_bytes_timeout));
    reset(socket);
    co_return std::nullopt;
  }
  place.advance(InboundAdmission::Step::TlsBegun, InboundAdmission::Clock::now());
  logger()->info("Starting TLS accept from {}", from);
  TlsSocketStream tls_socket(std::move(socket), *tls);
  auto accepted = co_await async::with_timeout(
      tls_socket.async_handshake(asio::ssl::stream_base::server, listener_use_tuple), core.config.tls_accept_timeout);
  if (displaced()) co_return std::nullopt;
  if (!accepted) {
    logger()->warn("TLS accept TIMED OUT from {} ({})", from, duration_text(core.config.tls_accept_timeout));
    co_return std::nullopt;
  }
  if (const auto& [ec] = *accepted; ec) {
    logger()->warn("TLS accept failed from {}: {}", from, log::escape(accept_failure_text(ec)));
    co_return std::nullopt;
  }
  place.advance(InboundAdmission::Step::TlsDone, InboundAdmission::Clock::now());
  logger()->info("TLS accept succeeded from {}", from);
  TlsStream stream(std::move(tls_socket), TlsStream::Form::Server);

  // Bounded and capped: until it says who it is, a peer gets little.
  auto first = co_await async::with_timeout(stream.read_frame(HANDSHAKE_FRAME_CAP), core.config.handshake_timeout);
  // A frame that came as the place went is taken all the same.
  if ((!first || !*first) && displaced()) co_return std::nullopt;
  if (!first) {
    logger()->warn("Handshake read TIMED OUT from {} ({})", from, duration_text(core.config.handshake_timeout));
    co_return std::nullopt;
  }
  if (!*first) {
    logger()->warn("Handshake read failed from {}: {}", from, log::escape(first->error().display()));
    co_return std::nullopt;
  }
  co_return std::pair<TlsStream, std::vector<std::uint8_t>>(std::move(stream), std::move(**first));
}

asio::awaitable<void> SessionManager::accept_device(TlsStream stream, HandshakeFrame::Device hello,
                                                    tcp::endpoint remote, std::optional<tcp::endpoint> local) {
  const Core& core = *core_;
  const std::string from = endpoint_text(remote);
  DeviceInfo peer = std::move(hello.info);
  // The address it connected from, whatever it claims.
  peer.ip = remote.address().to_string();
  logger()->info("Handshake: peer identified as {} ({}) at {} instance_id={}", log::escape(peer.name),
                 log::escape(peer.id), peer.ip, hello.instance_id.to_string());

  const std::optional<std::string> cert = stream.peer_cert_fingerprint();
  if (!cert) {
    logger()->warn("Rejecting connection from {} ({}): peer presented no certificate", from, log::escape(peer.id));
    co_return;
  }
  // Before verification, which pins a device seen for the first time: a
  // refused one leaves nothing behind. Logged (rate-limited) by the check.
  if (auto room = co_await core_->check_session_bounds(peer.id, cert, peer.ip); !room) co_return;
  if (auto verified = co_await verify_peer(peer.id, peer.fingerprint, *cert); !verified) {
    logger()->warn("Rejecting connection from {} ({}): {}", from, log::escape(peer.id),
                   log::escape(verified.error().display()));
    co_return;
  }
  if (local) {
    co_await set_preferred_bind(peer.ip, *local);
    logger()->info("Cached inbound local addr {} for peer {}", local->address().to_string(), peer.ip);
  }

  const std::optional<Uuid> last_known_remote = co_await remote_instance_id(peer.id);
  logger()->debug("Accept-ack handshake to {}: our_instance_id={} last_known_remote={}", log::escape(peer.id),
                  core.identity.instance_id.to_string(), optional_uuid_text(last_known_remote));
  const std::string reply =
      HandshakeFrame{HandshakeFrame::Device{local_info(), core.identity.instance_id, last_known_remote}}.serialize();
  auto wrote = co_await async::with_timeout(stream.write_frame(reply), core.config.write_timeout);
  if (!wrote || !*wrote) {
    logger()->warn("Handshake reply failed to {}: {}", from,
                   wrote ? log::escape(wrote->error().display())
                         : fmt::format("timed out after {}", duration_text(core.config.write_timeout)));
    co_return;
  }
  SessionRegistration registration{std::move(stream), std::move(peer), hello.instance_id, SessionSide::Inbound, remote};
  // Fails only once the manager is closing; the connection then just closes.
  (void)co_await register_session(std::move(registration));
}

asio::awaitable<void> SessionManager::accept_worker(TlsStream stream, HandshakeFrame::WorkerV2 hello,
                                                    tcp::endpoint remote) {
  const std::string from = endpoint_text(remote);
  const std::string session_id = log::escape(hello.session_id);
  if (auto owner = co_await check_slot_peer(hello.device_id, stream.peer_cert_fingerprint(), true); !owner) {
    logger()->warn("Rejecting worker connection from {} ({}): {}", from, log::escape(hello.device_id),
                   log::escape(owner.error().display()));
    co_return;
  }
  // The place goes with the connection, wherever it ends up.
  auto place = core_->slots->admit(hello.device_id, hello.session_id);
  if (const auto* refused = std::get_if<SlotAdmission::Refusal>(&place)) {
    core_->log_slot_refusal(hello.device_id, hello.session_id, *refused);
    co_return;
  }
  stream.hold_while_open(std::get<SlotAdmission::Place>(std::move(place)));

  if (hello.reconnect_for_slot) {
    const std::uint8_t slot = *hello.reconnect_for_slot;
    const std::uint64_t stream_id = co_await park_worker_stream(hello.session_id, hello.device_id, std::move(stream));
    logger()->info("PoolSlotReattached: session={} slot={} stream_id={} sender_generation={}", session_id, slot,
                   stream_id, hello.sender_generation);
    emit_event(SessionEvent{SessionEvent::PoolSlotReattached{std::move(hello.session_id), std::move(hello.device_id),
                                                             stream_id, hello.sender_generation, slot}});
    co_return;
  }

  // A reverse slot names this side's session id; only the device that
  // session talks to may fill it.
  auto waiter = co_await core_->find_reverse_waiter(hello.session_id, hello.device_id);
  if (waiter.sender) {
    logger()->info("Routed reverse pool slot to sender: session={} slot={}", session_id, hello.slot_index);
    ReverseSlot slot{hello.slot_index, std::move(stream)};
    (void)co_await waiter.sender->send(std::move(slot));  // a sender that gave up drops it
    co_return;
  }
  if (waiter.waiting) {
    logger()->warn("Rejecting worker connection from {} ({}): session {} waits for reverse slots of another device",
                   from, log::escape(hello.device_id), session_id);
    co_return;
  }

  const std::uint64_t stream_id = co_await park_worker_stream(hello.session_id, hello.device_id, std::move(stream));
  logger()->info("PoolSlot connection accepted: session={} slot={} stream_id={}", session_id, hello.slot_index,
                 stream_id);
  emit_event(SessionEvent{SessionEvent::PoolSlotConnected{std::move(hello.session_id), std::move(hello.device_id),
                                                          stream_id, hello.slot_index}});
}

}  // namespace varrowick
