#pragma once
// One-shot channel: one value, once, from one sender to one receiver (the
// waiters for a folder manifest acknowledgement and for a folder's
// completion).
//
//   auto [tx, rx] = oneshot<Ack>();
//   waiters_.emplace(task_id, std::move(tx));     // someone calls tx.send(ack)
//   std::optional<Ack> ack = co_await rx.receive();
//   if (!ack) ...  // the sender was dropped without sending
//
// Both ends are move-only handles and may be used from any thread. Dropping
// the receiver makes send() return false; dropping the sender unsent wakes
// the receiver with nothing. A receive cancelled while it waits throws
// system_error(operation_aborted) and leaves a later value in place.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/endpoint.hpp"
#include "core/async/detail/park.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  ParkedList waiters;

  void on_left_locked(Parked&) {}
};

struct OneshotSenderRole {
  template <class State>
  static void dropped_locked(State& state) {
    state.sender_alive = false;
    wake_all_locked(state.waiters, 1);
  }
};

struct OneshotReceiverRole {
  template <class State>
  static auto dropped_locked(State& state) {
    state.receiver_alive = false;
    return std::exchange(state.value, std::nullopt);
  }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // Delivers the value; false when the receiver is gone or this sender has
  // already been used.
  bool send(T value) {
    auto state = state_.detach();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    detail::wake_all_locked(state->waiters, 1);
    return true;
  }

  // True when the receiver is gone, so a value would be dropped.
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  detail::Endpoint<detail::OneshotState<T>, detail::OneshotSenderRole> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value, or nothing when the sender went away without sending (and
  // on any receive after the value was taken).
  [[nodiscard]] asio::awaitable<std::optional<T>> receive() { return take(state_.shared()); }

  // The value if it has arrived; nothing otherwise.
  [[nodiscard]] std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  static asio::awaitable<std::optional<T>> take(std::shared_ptr<detail::OneshotState<T>> state) {
    if (!state) co_return std::nullopt;
    co_await detail::park(state, state->waiters, 0, [&] { return state->value.has_value() || !state->sender_alive; });
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

  detail::Endpoint<detail::OneshotState<T>, detail::OneshotReceiverRole> state_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace varrowick::async
