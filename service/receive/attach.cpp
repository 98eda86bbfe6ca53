// Inbound worker slots handed over by the session layer, and slots this
// side dials back when the peer asks for them.
//
// Trust: a parked stream is taken only under the very (session id, device
// id) the session layer parked it with, after it authenticated the device;
// a reverse dial goes only to the peer of this side's live session and
// checks that peer's pinned certificate like every slot dial. The slot loops
// then serve a task only for that device's conversation (receive_task.cpp).
//
// Every function here runs on the io executor; the loops and the
// reverse-dial task belong to the receive task group (`close_receiving`).

#include <algorithm>

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/worker_pool/worker_pool.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"

namespace varrowick {
namespace {

auto attach_logger() { return log::get("varrowick_service::api"); }

}  // namespace

boost::asio::awaitable<void> Receiver::attach_pool_slot_stream(std::string session_id, std::string device_id,
                                                               std::uint8_t slot_index, std::uint64_t stream_id) {
  std::optional<TlsStream> stream = co_await parts_.sessions->take_worker_stream(stream_id, session_id, device_id);
  if (!stream) {
    attach_logger()->warn("attach_pool_slot_stream: no parked stream {} for session={} device={} slot={}", stream_id,
                          log::escape(session_id), log::escape(device_id), slot_index);
    co_return;
  }
  co_await install_recv_pool_slot(std::move(session_id), std::move(device_id), slot_index, std::move(*stream));
}

boost::asio::awaitable<void> Receiver::reattach_pool_slot_stream(std::string session_id, std::string device_id,
                                                                 std::uint8_t slot_index, std::uint64_t stream_id,
                                                                 std::uint64_t sender_generation) {
  std::optional<TlsStream> stream = co_await parts_.sessions->take_worker_stream(stream_id, session_id, device_id);
  if (!stream) {
    attach_logger()->warn("reattach_pool_slot_stream: no parked stream {} for session={} device={} slot={}", stream_id,
                          log::escape(session_id), log::escape(device_id), slot_index);
    co_return;
  }
  // Every refusal below drops `stream`, which closes the connection.
  const worker_pool::SharedPool pool = co_await worker_pool::find_pool(parts_.sessions->pools(), session_id);
  if (!pool) {
    attach_logger()->warn("reattach_pool_slot_stream: no pool for session={}; closing redialled slot {}",
                          log::escape(session_id), slot_index);
    co_return;
  }
  if (sender_generation < pool->generation()) {
    attach_logger()->warn(
        "reattach_pool_slot_stream: stale generation {} < pool generation {} for session={} slot={}; "
        "closing",
        sender_generation, pool->generation(), log::escape(session_id), slot_index);
    co_return;
  }
  const worker_pool::SlotHandle slot = co_await pool->find_slot(slot_index);
  if (!slot) {
    attach_logger()->warn("reattach_pool_slot_stream: session={} has no slot {}; closing redialled stream",
                          log::escape(session_id), slot_index);
    co_return;
  }
  {
    auto lock = co_await slot->mutex.lock();
    slot->slot.state = worker_pool::SlotState::Idle;
    slot->slot.stream.reset();
    slot->slot.inflight.reset();
  }
  attach_logger()->info("reattach_pool_slot_stream: slot {} of session={} reattached (sender generation {})",
                        slot_index, log::escape(session_id), sender_generation);
  // A loop still reading the slot's old stream is left to end when that
  // stream fails.
  spawn_recv_slot_loop(pool, slot, std::move(session_id), std::move(device_id), slot_index, std::move(*stream), true);
}

boost::asio::awaitable<void> Receiver::handle_peer_pool_slot_request(std::string local_session_id,
                                                                     std::string remote_session_id,
                                                                     std::uint32_t slots) {
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(local_session_id);
  if (!session || session->state() != SessionState::Connected) {
    attach_logger()->warn("pool_slot_request: no local session {}; ignoring", log::escape(local_session_id));
    co_return;
  }
  // Slot indexes travel as one byte: a larger request gets every index once.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(slots, worker_pool::MAX_SLOT_INDEXES));
  if (count < slots) {
    attach_logger()->warn("pool_slot_request: session {} asked for {} slots; dialling {}",
                          log::escape(local_session_id), slots, count);
  }
  DeviceInfo peer = session->peer();
  auto self = shared_from_this();
  auto task = [self, peer = std::move(peer), remote_session_id, count]() -> boost::asio::awaitable<void> {
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto slot_index = static_cast<std::uint8_t>(i);
      auto stream = co_await self->parts_.sessions->dial_pool_slot(remote_session_id, peer, slot_index);
      if (!stream) {
        attach_logger()->warn("Reverse pool slot {} dial failed for session {}: {}", i, log::escape(remote_session_id),
                              stream.error().display());
        co_return;
      }
      attach_logger()->info("Reverse pool slot {} dialed for remote session {}", i, log::escape(remote_session_id));
      co_await self->install_recv_pool_slot(remote_session_id, peer.id, slot_index, std::move(*stream));
    }
  };
  recv_tasks_.spawn(std::move(task));
}

}  // namespace varrowick
