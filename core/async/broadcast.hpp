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
// The channel keeps at most the last `capacity` values, and only those a
// subscriber has yet to read: each kept value counts the subscribers still
// to read it, the last of them takes it by move and it is released at once
// (a channel whose readers keep up holds nothing, however large its values
// or its capacity). A subscriber that falls further behind gets one Lagged
// result with the number of values it missed and then continues with the
// oldest value still kept. A send while there is no subscriber is dropped and
// reports 0 receivers. The channel closes when the last sender goes:
// subscribers drain what is left, then get Closed. Values are copied to each
// subscriber but the last. Senders are copyable and may be used from any
// thread. Receivers are copyable too (a copy is a new subscriber at the same
// position); each one is used by one coroutine at a time. A recv() cancelled
// while it waits throws system_error(operation_aborted) and loses nothing.

#include <algorithm>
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

  // A value with the number of receivers still to read it. Receivers at or
  // before a position count for every value from there on, so the counts
  // never fall along the buffer and the values nobody has to read are
  // always at its front.
  struct Kept {
    T value;
    std::size_t unread;
  };

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<Kept> buffer;
  std::uint64_t head = 0;  // sequence number of buffer.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;
  ParkedList waiters;

  std::uint64_t tail() const { return head + buffer.size(); }

  // Adds `delta` (+1 or -1) to the count of every kept value from `next` on:
  // a receiver at `next` came (a copy) or went.
  void recount_locked(std::uint64_t next, int delta) {
    for (std::uint64_t at = std::max(next, head); at < tail(); ++at) {
      Kept& kept = buffer[static_cast<std::size_t>(at - head)];
      kept.unread = delta > 0 ? kept.unread + 1 : kept.unread - 1;
    }
  }
  // Takes the values nobody has to read any more off the front; the caller
  // destroys them after the lock is released.
  std::deque<Kept> release_read_locked() {
    std::deque<Kept> released;
    while (!buffer.empty() && buffer.front().unread == 0) {
      released.push_back(std::move(buffer.front()));
      buffer.pop_front();
      ++head;
    }
    return released;
  }

  void on_left_locked(Parked&) {}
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
    std::optional<typename detail::BroadcastState<T>::Kept> evicted;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    if (state_->buffer.size() == state_->capacity) {
      evicted.emplace(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
      ++state_->head;
    }
    state_->buffer.push_back({std::move(value), state_->receivers});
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
  using State = detail::BroadcastState<T>;

 public:
  // A copy is a new subscriber at the same position: it too has to read
  // every value kept from there on.
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    state_->recount_locked(next_, +1);
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  // Whatever only this receiver still had to read is released.
  ~BroadcastReceiver() {
    if (!state_) return;
    [[maybe_unused]] auto released = [&] {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
      state_->recount_locked(next_, -1);
      return state_->release_read_locked();
    }();
  }

  // The next value, a Lagged notice, or Closed.
  [[nodiscard]] asio::awaitable<BroadcastRecv<T>> recv() { return recv_from(state_, next_); }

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

  explicit BroadcastReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail();
  }

  // The outcome for a receiver positioned at `next`, if there is one yet.
  // The last receiver to read a value moves it out and releases it; the
  // values before it were all released already (their counts are never
  // above its own).
  static std::optional<BroadcastRecv<T>> take_locked(State& state, std::uint64_t& next) {
    if (next < state.head) {
      const std::uint64_t missed = state.head - next;
      next = state.head;
      return BroadcastRecv<T>(tl::unexpect, BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
    }
    if (next < state.tail()) {
      typename State::Kept& kept = state.buffer[static_cast<std::size_t>(next - state.head)];
      ++next;
      if (--kept.unread > 0) return BroadcastRecv<T>(kept.value);
      BroadcastRecv<T> value(std::move(kept.value));
      state.buffer.pop_front();
      ++state.head;
      return value;
    }
    if (state.senders == 0) {
      return BroadcastRecv<T>(tl::unexpect, BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    }
    return std::nullopt;
  }

  // `next` lives in the receiver, which outlives its own recv().
  static asio::awaitable<BroadcastRecv<T>> recv_from(std::shared_ptr<State> state, std::uint64_t& next) {
    for (;;) {
      std::optional<BroadcastRecv<T>> result;
      co_await detail::park(state, state->waiters, 0, [&] {
        result = take_locked(*state, next);
        return result.has_value();
      });
      if (result) co_return std::move(*result);
    }
  }

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;
};

// A channel that keeps at most the last `capacity` values (0 is taken as 1),
// with its first receiver.
template <class T>
[[nodiscard]] std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastReceiver<T> receiver(state);
  return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace varrowick::async
