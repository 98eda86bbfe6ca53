#pragma once
// Watch channel: holds the latest value; receivers wait for it to change
// (per-transfer progress, state that readers poll at their own pace).
//
//   auto [progress_tx, progress_rx] = watch_channel<TransferProgress>({});
//   // publisher: wake readers only when the count grew
//   progress_tx.send_if_modified([&](TransferProgress& p) {
//     if (done <= p.completed_chunks) return false;
//     p.completed_chunks = done;
//     return true;
//   });
//   // reader
//   while (co_await progress_rx.changed()) emit(progress_rx.borrow());
//
// Each receiver remembers the version it last saw. changed() returns true as
// soon as a newer version exists (at once if one already does) and marks it
// seen; it returns false when every sender is gone and nothing new is left.
// A value stored while no receiver exists is kept for later subscribers.
// borrow() copies the current value out (the lock is never held by callers).
// The callbacks of send_modify/send_if_modified run under the channel's lock:
// they must be short and must not touch the channel. Senders and receivers
// are copyable; every member may be called from any thread, each receiver by
// one coroutine at a time. A changed() cancelled while it waits throws
// system_error(operation_aborted). `changed_either` waits on two channels
// at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/endpoint.hpp"
#include "core/async/detail/park.hpp"
#include "core/async/detail/race.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  ParkedList waiters;

  void publish_locked() {
    ++version;
    wake_all_locked(waiters, 1);
  }

  void on_left_locked(Parked&) {}
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  // Replaces the value and wakes every receiver.
  void send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      std::swap(state_->value, value);
      state_->publish_locked();
    }
    // `value` now holds the old value, destroyed outside the lock.
  }

  // Changes the value in place and wakes every receiver.
  template <class F>
  void send_modify(F&& modify) const {
    std::lock_guard lock(state_->mutex);
    std::forward<F>(modify)(state_->value);
    state_->publish_locked();
  }

  // Lets `modify` change the value in place; receivers are woken only when
  // it returns true. Returns what `modify` returned.
  template <class F>
  bool send_if_modified(F&& modify) const {
    std::lock_guard lock(state_->mutex);
    const bool modified = std::forward<F>(modify)(state_->value);
    if (modified) state_->publish_locked();
    return modified;
  }

  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver for which the current value counts as seen.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_.shared()); }

  // Receivers waiting for a change right now (for diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  detail::Endpoint<detail::WatchState<T>, detail::SenderRole> state_;
};

template <class T>
class WatchReceiver {
 public:
  // Copies share the channel and start from the same seen version.
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // True once a value newer than the last one seen exists (and marks it
  // seen); false when every sender is gone and nothing new is left.
  [[nodiscard]] asio::awaitable<bool> changed() { return wait_changed(state_, seen_); }

  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // A copy of the current value.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, which then counts as seen.
  [[nodiscard]] T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // `seen` lives in the receiver, which outlives its own changed().
  static asio::awaitable<bool> wait_changed(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t& seen) {
    for (;;) {
      bool result = false;
      bool settled = false;
      co_await detail::park(state, state->waiters, 0, [&] {
        if (state->version != seen) {
          seen = state->version;
          result = settled = true;
        } else if (state->senders == 0) {
          settled = true;
        }
        return settled;
      });
      if (settled) co_return result;
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// A channel holding `initial`, with its first receiver (which has seen it).
template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

namespace detail {

// `b`'s change as a stopper: returns when it changed (`open` stays true) or
// when its senders are gone (`open` false).
template <class B>
asio::awaitable<void> watch_stopper(WatchReceiver<B>& b, bool& open) {
  open = co_await b.changed();
}

}  // namespace detail

// Waits until either receiver sees a value newer than the one it last saw:
// true; false once either channel has no sender left. A change of the other
// one may be marked seen on the way, so look at both values again after it
// returns. Run it on a strand (as with_cancel).
template <class A, class B>
asio::awaitable<bool> changed_either(WatchReceiver<A>& a, WatchReceiver<B>& b) {
  bool b_open = true;
  auto outcome = co_await detail::race<bool>(a.changed(), detail::watch_stopper(b, b_open));
  if (outcome.stopped()) co_return b_open;
  co_return *outcome.value;
}

}  // namespace varrowick::async
