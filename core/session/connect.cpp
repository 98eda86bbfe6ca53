// The outbound connect: reuse a live session of the device or dial it,
// exchange `device` handshakes, verify the peer and register the session.
// Runs on the caller's task.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "core/async/timeout.hpp"
#include "core/log_text.hpp"
#include "core/session/session_log.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_manager_core.hpp"

namespace varrowick {

namespace asio = boost::asio;
using session_detail::logger;

namespace {

std::string optional_uuid_text(const std::optional<Uuid>& uuid) {
  return uuid ? fmt::format("Some({})", uuid->to_string()) : std::string("None");
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct PeerFromReply {
  DeviceInfo peer;
  Uuid instance_id;
};

// A `device` handshake; else a bare device record (peers that send no
// handshake envelope); else, with nothing to go by, the dialled record.
PeerFromReply peer_from_reply(const std::vector<std::uint8_t>& reply, const DeviceInfo& dialled) {
  if (auto frame = HandshakeFrame::parse(reply); frame && frame->device()) {
    return {frame->device()->info, frame->device()->instance_id};
  }
  if (auto bare = DeviceInfo::parse(as_text(reply))) return {std::move(*bare), Uuid()};
  return {dialled, Uuid()};
}

// "no handshake reply from 1.2.3.4:5 within 10s"
VarrowickError handshake_timed_out(std::string_view what, std::string_view peer, std::chrono::milliseconds bound) {
  return VarrowickError::io(std::make_error_code(std::errc::timed_out),
                            fmt::format("{} {} within {}", what, peer, duration_text(bound)));
}

}  // namespace

asio::awaitable<std::optional<std::string>> SessionManager::reusable_session(const DeviceInfo& dialled) const {
  std::optional<std::string> same_ip;
  {
    auto lock = co_await core_->sessions_lock.read();
    for (const auto& [id, session] : core_->sessions) {
      if (session->state() != SessionState::Connected) continue;
      if (session->peer().id == dialled.id) co_return id;
      if (!same_ip && session->peer().ip == dialled.ip) same_ip = id;
    }
  }
  if (!same_ip) co_return std::nullopt;
  // A session found by address alone is handed back only for a record that
  // names no particular device (an address the user typed in: no fingerprint,
  // no pin). A record of a known device that now shares its address with
  // another device's session (a reassigned address, a NAT) gets a dial of its
  // own, never that other device's session.
  if (!dialled.fingerprint.empty()) co_return std::nullopt;
  if (const auto& db = core_->db) {
    auto pinned = co_await async::run_blocking(core_->executors.blocking,
                                               [&] { return db->get_trusted_fingerprint(dialled.id); });
    if (!pinned || *pinned) co_return std::nullopt;  // a failed look-up counts as known
  }
  co_return same_ip;
}

asio::awaitable<Result<std::string>> SessionManager::connect(DeviceInfo dialled) {
  if (auto reused = co_await reusable_session(dialled)) {
    logger()->info("Reusing existing session {} for peer {}", log::escape(*reused), log::escape(dialled.id));
    co_return std::move(*reused);
  }
  // The mark goes with this frame: on success, failure, or when the caller
  // abandons the attempt.
  auto mark = try_begin_connect(dialled.id);
  if (!mark) {
    logger()->debug("Connect already in progress for peer {}, skipping", log::escape(dialled.id));
    co_return fail(error::SessionNotReady{});
  }
  co_return co_await connect_inner(std::move(dialled));
}

asio::awaitable<Result<std::string>> SessionManager::connect_inner(DeviceInfo dialled) {
  const Core& core = *core_;
  auto address = peer_socket_address(dialled.ip, dialled.port);
  if (!address) co_return tl::unexpected(std::move(address).error());
  const std::string peer_text = endpoint_text(*address);

  auto dialled_stream = co_await tls_connect_with_fallback(*address);
  if (!dialled_stream) co_return tl::unexpected(std::move(dialled_stream).error());
  TlsStream stream = std::move(dialled_stream->stream);

  const std::optional<Uuid> last_known_remote = co_await remote_instance_id(dialled.id);
  logger()->debug("Dial handshake to {}: our_instance_id={} last_known_remote={}", log::escape(dialled.id),
                  core.identity.instance_id.to_string(), optional_uuid_text(last_known_remote));
  const std::string hello =
      HandshakeFrame{HandshakeFrame::Device{local_info(), core.identity.instance_id, last_known_remote}}.serialize();
  auto wrote = co_await async::with_timeout(stream.write_frame(hello), core.config.write_timeout, [&] {
    return handshake_timed_out("handshake not written to", peer_text, core.config.write_timeout);
  });
  if (!wrote) co_return tl::unexpected(std::move(wrote).error());
  // Capped and bounded: a peer that has not said who it is gets no more.
  auto reply = co_await async::with_timeout(stream.read_frame(HANDSHAKE_FRAME_CAP), core.config.handshake_timeout, [&] {
    return handshake_timed_out("no handshake reply from", peer_text, core.config.handshake_timeout);
  });
  if (!reply) co_return tl::unexpected(std::move(reply).error());

  PeerFromReply from = peer_from_reply(*reply, dialled);
  DeviceInfo& peer = from.peer;
  const Uuid peer_instance_id = from.instance_id;
  // The address this device actually reached; what the peer claims about its
  // own address is not taken for it.
  peer.ip = address->address().to_string();
  logger()->info("Handshake complete: connected to {} ({}) at {} peer_instance_id={}", log::escape(peer.name),
                 log::escape(peer.id), peer.ip, peer_instance_id.to_string());

  const std::optional<std::string> cert = stream.peer_cert_fingerprint();
  if (!cert) co_return fail(error::TlsHandshakeFailed{"peer presented no certificate"});
  // Before verification, which pins a device seen for the first time.
  if (auto room = co_await core_->check_session_bounds(peer.id, cert, peer.ip); !room) {
    co_return tl::unexpected(std::move(room).error());
  }
  auto verified = co_await verify_peer(peer.id, peer.fingerprint, *cert);
  if (!verified) co_return tl::unexpected(std::move(verified).error());

  // Built apart from the co_await: g++ 12 mishandles aggregate temporaries
  // inside one.
  SessionRegistration registration{std::move(stream), std::move(peer), peer_instance_id, SessionSide::Outbound,
                                   std::nullopt};
  co_return co_await register_session(std::move(registration));
}

}  // namespace varrowick
