#pragma once
// Multi-producer, single-consumer queues, bounded and unbounded.
//
//   auto [tx, rx] = mpsc_channel<Job>(64);          // bounded: back-pressure
//   co_await tx.send(job);                          // waits while 64 are queued
//   if (!tx.try_send(job)) ...                      // Full or Closed, at once
//   while (auto job = co_await rx.receive()) run(*job);
//
// A bounded channel may also take values past its bound through push(), for
// producers whose rate is bounded elsewhere that share the queue (and its
// order) with producers that wait for room; push() does not wait behind
// waiting senders.
//
// Senders are copyable handles; the channel closes for the receiver when the
// last copy goes: the values still queued are delivered, then receive()
// yields nothing. Dropping the receiver closes it for the senders:
// try_send() reports Closed, send() returns false, queued values are dropped.
// Values come out in the order they went in; senders waiting for room are
// served in arrival order (a freed place is reserved for the oldest one, and
// try_send() does not jump the queue). A send or receive cancelled while it
// waits throws system_error(operation_aborted); a cancelled send has not
// queued its value. Every member may be called from any thread (a receiver
// is used by one coroutine at a time).
//
// A producer of large values may also wait, before it sends, until the queue
// holds fewer than a given number (`wait_below`), so that few of its values
// wait in the queue at once however many the bound lets in.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/async/detail/endpoint.hpp"
#include "core/async/detail/park.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

enum class TrySendError {
  Full,    // a bounded channel holds `capacity` values
  Closed,  // the receiver is gone
};

namespace detail {

// Grants to parked waiters.
constexpr int kMpscValue = 1;   // receiver: a value was queued or senders left
constexpr int kMpscRoom = 2;    // sender: a place is reserved for it
constexpr int kMpscClosed = 3;  // sender: the receiver is gone

template <class T>
struct MpscState {
  explicit MpscState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t reserved = 0;  // places promised to woken senders
  std::size_t senders = 1;
  bool receiver_alive = true;
  ParkedList waiters;  // the receiver
  ParkedList senders_waiting;
  ParkedList drain_waiting;  // senders in wait_below, woken by every value taken

  bool has_room_locked() const { return queue.size() + reserved < capacity; }

  void push_locked(T&& value) {
    queue.push_back(std::move(value));
    wake_all_locked(waiters, kMpscValue);
  }

  void wake_sender_locked() {
    if (!senders_waiting.empty() && has_room_locked()) {
      ++reserved;
      wake_locked(senders_waiting, senders_waiting.front(), kMpscRoom);
    }
  }

  void on_left_locked(Parked& node) {
    // A sender that will not use the place reserved for it hands it on.
    if (node.grant == kMpscRoom) {
      --reserved;
      wake_sender_locked();
    }
  }
};

struct MpscReceiverRole {
  template <class State>
  static auto dropped_locked(State& state) {
    state.receiver_alive = false;
    wake_all_locked(state.senders_waiting, kMpscClosed);
    wake_all_locked(state.drain_waiting, kMpscClosed);
    return std::exchange(state.queue, {});
  }
};

}  // namespace detail

template <class T>
class MpscReceiver;

template <class T>
class MpscSender {
 public:
  // Queues the value at once, or says why not (the value is then dropped).
  tl::expected<void, TrySendError> try_send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return tl::unexpected(TrySendError::Closed);
    if (!state_->has_room_locked() || !state_->senders_waiting.empty()) {
      return tl::unexpected(TrySendError::Full);
    }
    state_->push_locked(std::move(value));
    return {};
  }

  // Queues the value at once, even past the bound. False when the receiver
  // is gone (the value is dropped).
  bool push(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->push_locked(std::move(value));
    return true;
  }

  // Queues the value, waiting while a bounded channel is full. False when
  // the receiver is gone (the value is dropped).
  [[nodiscard]] asio::awaitable<bool> send(T value) const { return send_to(state_.shared(), std::move(value)); }

  // Waits while `limit` or more values are queued (0 is taken as 1). False
  // when the receiver is gone.
  [[nodiscard]] asio::awaitable<bool> wait_below(std::size_t limit) const {
    return wait_below_in(state_.shared(), limit);
  }

  // True when the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel(std::size_t capacity);
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> unbounded_channel();
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}

  static asio::awaitable<bool> send_to(std::shared_ptr<detail::MpscState<T>> state, T value) {
    bool done = false;
    bool sent = false;
    const int grant = co_await detail::park(state, state->senders_waiting, 0, [&] {
      if (!state->receiver_alive) {
        done = true;
      } else if (state->has_room_locked() && state->senders_waiting.empty()) {
        state->push_locked(std::move(value));
        done = sent = true;
      }
      return done;
    });
    if (done) co_return sent;
    std::lock_guard lock(state->mutex);
    if (grant == detail::kMpscRoom) --state->reserved;
    if (!state->receiver_alive) co_return false;
    state->push_locked(std::move(value));
    co_return true;
  }

  static asio::awaitable<bool> wait_below_in(std::shared_ptr<detail::MpscState<T>> state, std::size_t limit) {
    const std::size_t below = limit == 0 ? 1 : limit;
    for (;;) {
      bool done = false;
      bool open = false;
      co_await detail::park(state, state->drain_waiting, 0, [&] {
        open = state->receiver_alive;
        done = !open || state->queue.size() < below;
        return done;
      });
      if (done) co_return open;
    }
  }

  detail::Endpoint<detail::MpscState<T>, detail::SenderRole> state_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver(const MpscReceiver&) = delete;
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&&) noexcept = default;

  // The next value; nothing once every sender is gone and the queue is empty.
  [[nodiscard]] asio::awaitable<std::optional<T>> receive() { return receive_from(state_.shared()); }

  // How many values are queued right now (a snapshot; senders waiting for
  // room not counted).
  [[nodiscard]] std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // The next value if one is queued.
  [[nodiscard]] std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked(*state_);
  }

 private:
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel(std::size_t capacity);
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> unbounded_channel();
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}

  static std::optional<T> pop_locked(detail::MpscState<T>& state) {
    if (state.queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state.queue.front()));
    state.queue.pop_front();
    state.wake_sender_locked();
    detail::wake_all_locked(state.drain_waiting, detail::kMpscValue);
    return value;
  }

  static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<detail::MpscState<T>> state) {
    for (;;) {
      std::optional<T> value;
      bool closed = false;
      co_await detail::park(state, state->waiters, 0, [&] {
        value = pop_locked(*state);
        closed = !value && state->senders == 0;
        return value || closed;
      });
      if (value || closed) co_return value;
    }
  }

  detail::Endpoint<detail::MpscState<T>, detail::MpscReceiverRole> state_;
};

// A channel that holds at most `capacity` queued values (0 is taken as 1).
template <class T>
[[nodiscard]] std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::MpscState<T>>(capacity == 0 ? 1 : capacity);
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

// A channel without a bound: send() never waits. For producers whose rate is
// bounded elsewhere.
template <class T>
[[nodiscard]] std::pair<MpscSender<T>, MpscReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::MpscState<T>>(std::numeric_limits<std::size_t>::max());
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

}  // namespace varrowick::async
