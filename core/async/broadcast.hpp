#pragma once
// Broadcast channel: every subscriber sees every value sent after it
// subscribed (session, discovery and application events fan out to their
// readers this way).
//
//   auto [events, first_reader] = broadcast_channel<AppEvent>(4096);
//   auto reader = events.subscribe();
//   for (;;) {
//     auto event = co_await reader.recv();
//     if (event) { handle(*event); continue; }
//     if (event.error().kind == BroadcastRecvError::Kind::Lagged) {
//       logger->warn("event reader lagged: missed={}", event.error().missed);
//       continue;
//     }
//     break;  // Closed: every sender is gone and the backlog is drained
//   }
//
// The channel keeps the last `capacity` values. A subscriber that falls
// further behind gets one Lagged result with the number of values it missed
// and then continues with the oldest value still kept. A send while there
// is no subscriber is dropped and reports 0 receivers. The channel closes
// when the last sender goes: subscribers drain what is left, then get Closed.
// Values are copied to each subscriber. Senders are copyable and may be used
// from any thread. Receivers are copyable too (a copy is a new subscriber at
// the same position); each one is used by one coroutine at a time. A recv()
// cancelled while it waits throws system_error(operation_aborted) and loses
// nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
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

struct BroadcastRecvError {
  enum class Kind {
    Lagged,  // `missed` values were overwritten before this receiver read them
    Closed,  // every sender is gone and nothing is left to read
    Empty,   // try_recv() only: nothing new yet
  };
  Kind kind;
  std::uint64_t missed = 0;
};

template <class T>
using BroadcastRecv = tl::expected<T, BroadcastRecvError>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> buffer;
  std::uint64_t head = 0;  // sequence number of buffer.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;
  ParkedList waiters;

  std::uint64_t tail() const { return head + buffer.size(); }

  void on_left_locked(Parked&) {}
};

struct BroadcastReceiverRole {
  template <class State>
  static void copied_locked(State& state) {
    ++state.receivers;
  }
  // Once nobody can read what is kept it is released; new subscribers start
  // at the tail anyway.
  template <class State>
  static auto dropped_locked(State& state) {
    if (--state.receivers != 0) return decltype(state.buffer){};
    state.head = state.tail();
    return std::exchange(state.buffer, {});
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  // Sends to every current subscriber; returns how many there are (0: the
  // value was dropped).
  std::size_t send(T value) const {
    std::optional<T> evicted;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    if (state_->buffer.size() == state_->capacity) {
      evicted.emplace(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
      ++state_->head;
    }
    state_->buffer.push_back(std::move(value));
    detail::wake_all_locked(state_->waiters, 1);
    return state_->receivers;
  }

  // A new receiver that sees the values sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  detail::Endpoint<detail::BroadcastState<T>, detail::SenderRole> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  // A copy is a new subscriber at the same position.
  BroadcastReceiver(const BroadcastReceiver&) = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

  // The next value, a Lagged notice, or Closed.
  [[nodiscard]] asio::awaitable<BroadcastRecv<T>> recv() { return recv_from(state_.shared(), next_); }

  // As recv(), or Empty when nothing new has been sent yet.
  [[nodiscard]] BroadcastRecv<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto result = take_locked(*state_, next_)) return std::move(*result);
    return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty});
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t capacity);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    detail::BroadcastReceiverRole::copied_locked(*state_);
    next_ = state_->tail();
  }

  // The outcome for a receiver positioned at `next`, if there is one yet.
  static std::optional<BroadcastRecv<T>> take_locked(detail::BroadcastState<T>& state, std::uint64_t& next) {
    if (next < state.head) {
      const std::uint64_t missed = state.head - next;
      next = state.head;
      return BroadcastRecv<T>(tl::unexpect, BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
    }
    if (next < state.tail()) {
      BroadcastRecv<T> value(state.buffer[static_cast<std::size_t>(next - state.head)]);
      ++next;
      return value;
    }
    if (state.senders == 0) {
      return BroadcastRecv<T>(tl::unexpect, BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    }
    return std::nullopt;
  }

  // `next` lives in the receiver, which outlives its own recv().
  static asio::awaitable<BroadcastRecv<T>> recv_from(std::shared_ptr<detail::BroadcastState<T>> state,
                                                     std::uint64_t& next) {
    for (;;) {
      std::optional<BroadcastRecv<T>> result;
      co_await detail::park(state, state->waiters, 0, [&] {
        result = take_locked(*state, next);
        return result.has_value();
      });
      if (result) co_return std::move(*result);
    }
  }

  detail::Endpoint<detail::BroadcastState<T>, detail::BroadcastReceiverRole> state_;
  std::uint64_t next_ = 0;
};

// A channel that keeps the last `capacity` values (0 is taken as 1), with its
// first receiver.
template <class T>
[[nodiscard]] std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastReceiver<T> receiver(state);
  return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace varrowick::async
