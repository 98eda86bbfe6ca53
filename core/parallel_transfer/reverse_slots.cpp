#include "core/parallel_transfer/reverse_slots.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/async/mpsc.hpp"
#include "core/log.hpp"
#include "core/session/control_action.hpp"

namespace varrowick::parallel_transfer {

namespace asio = boost::asio;

namespace {

constexpr std::string_view ALREADY_OPEN = "a reverse pool slot request is already open for session ";

const std::shared_ptr<spdlog::logger>& reverse_slots_logger() {
  static const auto instance = log::get("varrowick_core::session");
  return instance;
}

// Removes the request's registration when the call ends, also when it is
// abandoned (its coroutine cancelled or destroyed): the removal needs no
// await, so the destructor does it at once.
class WaiterRegistration {
 public:
  WaiterRegistration(SessionManager& manager, std::string session_id, std::uint64_t request_id)
      : manager_(manager), session_id_(std::move(session_id)), request_id_(request_id) {}
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;
  ~WaiterRegistration() { manager_.remove_reverse_slot_waiter(session_id_, request_id_); }

 private:
  SessionManager& manager_;
  std::string session_id_;
  std::uint64_t request_id_;
};

// The request's steps run as coroutines of their own, which keeps each frame
// small: g++ 12 wrongly warns about the deallocation of coroutine frames of
// more than about 1 KiB (-Wmismatched-new-delete).
asio::awaitable<Result<void>> send_request(SessionManager& manager, std::string session_id, std::uint32_t count) {
  json::Value extra = json::Value::object();
  extra["slots"] = count;
  std::string task_id = session_id;
  co_return co_await manager.send_system_message(std::move(session_id), wire_text(ControlAction::PoolSlotRequest),
                                                 std::move(task_id), std::move(extra));
}

// Up to `count` arrivals before `wait` passed or `cancel` fired.
asio::awaitable<std::vector<ReverseSlot>> collect(async::MpscReceiver<ReverseSlot>& receiver, std::uint32_t count,
                                                  async::Duration wait, async::CancellationToken cancel,
                                                  const std::string& session_id) {
  std::vector<ReverseSlot> received;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (received.size() < count) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto next = co_await async::with_cancel(cancel, async::with_timeout(receiver.receive(), deadline - now));
    // Cancelled, timed out, or no sender left.
    if (!next || !*next || !**next) break;
    received.push_back(std::move(***next));
    reverse_slots_logger()->info("Reverse pool slot {}/{} received for session {}", received.size(), count, session_id);
  }
  co_return received;
}

}  // namespace

bool is_reverse_request_already_open(const VarrowickError& e) {
  const auto* unreachable = e.as<error::DeviceUnreachable>();
  return unreachable && unreachable->message.starts_with(ALREADY_OPEN);
}

asio::awaitable<Result<std::vector<ReverseSlot>>> request_reverse_pool_slots(SessionManager& manager,
                                                                             std::string session_id,
                                                                             std::string peer_device_id,
                                                                             std::uint32_t count, async::Duration wait,
                                                                             async::CancellationToken cancel) {
  // The manager keeps the only sender, so the channel closes once the
  // registration is gone and the listener let go of its copy.
  auto [sender, receiver] = async::mpsc_channel<ReverseSlot>(std::max<std::uint32_t>(count, 1));
  const auto request_id = co_await manager.add_reverse_slot_waiter(session_id, peer_device_id, std::move(sender));
  if (!request_id) {
    VarrowickError busy = error::DeviceUnreachable{std::string(ALREADY_OPEN) + session_id};
    co_return tl::unexpected(std::move(busy));
  }
  const WaiterRegistration registration(manager, session_id, *request_id);

  auto sent = co_await send_request(manager, session_id, count);
  if (!sent) co_return tl::unexpected(std::move(sent.error()));
  reverse_slots_logger()->info("Sent pool_slot_request to peer: session={} slots={}", session_id, count);

  std::vector<ReverseSlot> received = co_await collect(receiver, count, wait, cancel, session_id);

  if (received.empty()) {
    VarrowickError none = error::DeviceUnreachable{"peer did not open reverse pool slots"};
    co_return tl::unexpected(std::move(none));
  }
  co_return received;
}

}  // namespace varrowick::parallel_transfer
