// Worker-slot dialling: the base slots of a new outbound pool, single slots
// on demand, redials; and the certificate rule both ends of a slot apply.
// Runs on the caller's task; the base dials of ensure_pool run as tasks of the
// manager's group, one each, all at once.

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/async/mpsc.hpp"
#include "core/log_text.hpp"
#include "core/session/session_log.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_manager_core.hpp"
#include "core/time.hpp"

namespace varrowick {

namespace asio = boost::asio;
using session_detail::logger;

namespace {

VarrowickError slot_certificate_mismatch(std::string_view device_id) {
  return error::TlsHandshakeFailed{
      fmt::format("peer {} slot certificate does not match its pinned fingerprint", device_id)};
}

}  // namespace

asio::awaitable<std::shared_ptr<Session>> SessionManager::live_session_of_device(std::string device_id) const {
  auto lock = co_await core_->sessions_lock.read();
  for (const auto& [id, session] : core_->sessions) {
    if (session->peer().id == device_id && session->state() == SessionState::Connected) co_return session;
  }
  co_return nullptr;
}

asio::awaitable<Result<void>> SessionManager::check_slot_peer(std::string device_id, std::optional<std::string> cert,
                                                              bool need_session) const {
  if (!cert) co_return fail(error::TlsHandshakeFailed{"peer presented no certificate"});
  const auto session = co_await live_session_of_device(device_id);
  if (need_session && !session) co_return fail(error::SessionNotReady{});
  // The live session's connection passed verification, so its certificate
  // is the device's; without a database it is the only reference there is.
  if (session && session->cert_fingerprint() != cert) co_return fail(slot_certificate_mismatch(device_id));
  if (const auto& db = core_->db) {
    auto pinned =
        co_await async::run_blocking(core_->executors.blocking, [&] { return db->get_trusted_fingerprint(device_id); });
    if (!pinned) co_return tl::unexpected(std::move(pinned).error());
    if (!*pinned || **pinned != *cert) co_return fail(slot_certificate_mismatch(device_id));
  } else if (!session) {
    co_return fail(slot_certificate_mismatch(device_id));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<TlsStream>> SessionManager::dial_worker_slot(std::string session_id, DeviceInfo peer,
                                                                    std::uint8_t slot_index,
                                                                    std::optional<std::uint8_t> reconnect,
                                                                    std::uint64_t generation, bool base) {
  const std::string session_text = log::escape(session_id);
  auto address = peer_socket_address(peer.ip, peer.port);
  if (!address) {
    if (base) logger()->warn("Pool slot {} addr parse failed: {}", slot_index, log::escape(address.error().display()));
    co_return tl::unexpected(std::move(address).error());
  }
  const std::string address_text = endpoint_text(*address);
  if (!base) {
    logger()->info("Pool slot {} {} {} for session {}", slot_index, reconnect ? "redialing" : "dialing", address_text,
                   session_text);
  }

  auto dialled = co_await tls_connect_with_fallback(*address);
  if (dialled) {
    if (auto owner = co_await check_slot_peer(peer.id, dialled->stream.peer_cert_fingerprint(), false); !owner) {
      dialled = tl::unexpected(std::move(owner).error());
    }
  }
  if (!dialled) {
    logger()->warn("Pool slot {} dial to {} failed: {}", slot_index, address_text,
                   log::escape(dialled.error().display()));
    co_return tl::unexpected(std::move(dialled).error());
  }
  TlsStream stream = std::move(dialled->stream);

  const std::string hello =
      HandshakeFrame{HandshakeFrame::WorkerV2{session_id, slot_index, local_info().id, reconnect, generation}}
          .serialize();
  if (auto wrote = co_await stream.write_frame(hello); !wrote) {
    if (base)
      logger()->warn("Pool slot {} handshake write failed: {}", slot_index, log::escape(wrote.error().display()));
    co_return tl::unexpected(std::move(wrote).error());
  }
  if (base) {
    logger()->info("Pool slot {} connected to {} for session {}", slot_index, address_text, session_text);
  } else {
    logger()->info("Pool slot {} connected to {} for session {} (reconnect={}, generation={})", slot_index,
                   address_text, session_text, reconnect.has_value(), generation);
  }
  co_return std::move(stream);
}

asio::awaitable<Result<TlsStream>> SessionManager::dial_pool_slot(std::string session_id, DeviceInfo peer,
                                                                  std::uint8_t slot_index) {
  // The peer asked for these slots ("pool_slot_request"), as often as it
  // likes: each one holds a place among the peer's worker connections.
  auto place = core_->slots->admit(peer.id, session_id);
  if (const auto* refused = std::get_if<SlotAdmission::Refusal>(&place)) {
    core_->log_slot_refusal(peer.id, session_id, *refused);
    const bool device = *refused == SlotAdmission::Refusal::DeviceFull;
    co_return fail(error::Protocol{
        fmt::format("the peer holds {} {}", device ? core_->slots->caps().per_device : core_->slots->caps().per_session,
                    device ? "worker connections in all" : "worker connections for that session")});
  }
  auto stream = co_await dial_pool_slot_inner(std::move(session_id), std::move(peer), slot_index, std::nullopt);
  if (stream) stream->hold_while_open(std::get<SlotAdmission::Place>(std::move(place)));
  co_return std::move(stream);
}

asio::awaitable<Result<TlsStream>> SessionManager::dial_pool_slot_inner(
    std::string session_id, DeviceInfo peer, std::uint8_t slot_index, std::optional<std::uint8_t> reconnect_for_slot) {
  const std::uint64_t generation = (co_await lookup_pool_generation(peer.id)).value_or(0);
  co_return co_await dial_worker_slot(std::move(session_id), std::move(peer), slot_index, reconnect_for_slot,
                                      generation, false);
}

asio::awaitable<worker_pool::SharedPool> SessionManager::ensure_pool(std::string session_id, DeviceInfo peer,
                                                                     worker_pool::PoolConfig config) {
  const auto& registry = core_->pools;
  if (auto existing = co_await worker_pool::find_pool(registry, session_id)) co_return existing;
  const std::uint64_t generation = (co_await lookup_pool_generation(peer.id)).value_or(0);
  auto candidate =
      std::make_shared<worker_pool::WorkerPool>(session_id, worker_pool::DIRECTION_OUTGOING, config, generation);
  auto pool = co_await worker_pool::register_pool(registry, candidate);
  // Another caller registered first: its pool, with its dials under way.
  if (pool != candidate) co_return pool;

  const std::size_t base = std::min<std::size_t>(config.pool_base_workers, worker_pool::MAX_SLOT_INDEXES);
  if (base == 0) co_return pool;
  using Dialled = std::pair<std::uint8_t, std::optional<TlsStream>>;
  // Named halves, not a structured binding: the dial tasks capture the
  // sender, and clang 14 cannot capture a structured binding.
  auto channel = async::mpsc_channel<Dialled>(base);
  auto results_tx = std::move(channel.first);
  auto results_rx = std::move(channel.second);
  for (std::size_t i = 0; i < base; ++i) {
    const auto slot_index = static_cast<std::uint8_t>(i);
    // A dial whose result nobody awaits any more (the caller was cancelled)
    // still ends; its stream is then dropped with the unsent value.
    (void)tasks_.spawn([this, results_tx, session_id, peer, slot_index]() -> asio::awaitable<void> {
      auto stream = co_await dial_worker_slot(session_id, peer, slot_index, std::nullopt, 0, true);
      Dialled result{slot_index, stream ? std::optional<TlsStream>(std::move(*stream)) : std::nullopt};
      (void)co_await results_tx.send(std::move(result));
    });
  }
  { auto drop = std::move(results_tx); }  // the channel ends once every dial task has

  std::vector<std::optional<Dialled>> by_slot(base);
  for (;;) {
    auto result = co_await results_rx.receive();
    if (!result) break;
    const std::uint8_t slot_index = result->first;
    by_slot[slot_index] = std::move(*result);
  }
  // Slot order, one add after the other; a dial task that never reported
  // (it did not start, or was cancelled) is skipped without a word.
  for (auto& result : by_slot) {
    if (!result) continue;
    if (!result->second) {
      logger()->warn("ensure_pool: skipping slot {} — dial returned no stream", result->first);
      continue;
    }
    worker_pool::PoolSlot slot;
    slot.connected_at_ms = now_ms();
    slot.stream = std::move(result->second);
    slot.generation = pool->generation();
    slot.state = worker_pool::SlotState::Idle;
    slot.slot_index = result->first;
    (void)co_await pool->add_slot(std::move(slot));
  }
  co_return pool;
}

}  // namespace varrowick
