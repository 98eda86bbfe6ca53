#pragma once
// Endpoint: the shared shape of the channels' handles. It shares the
// channel's state and tells it, under the state's mutex, when a copy of the
// handle is made (`Role::copied_locked`) and when one goes away
// (`Role::dropped_locked`): that is how a channel counts its senders and
// notices a vanished receiver. Whatever `dropped_locked` returns (values
// still queued, say) is destroyed after the mutex is released. Handles that
// must not be copied delete their copy constructor. Internal to core/async.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/async/detail/park.hpp"

namespace varrowick::async::detail {

template <class State, class Role>
class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Endpoint(const Endpoint& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    Role::copied_locked(*state_);
  }
  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Endpoint() { reset(); }

  // Lets go of the state as a vanished handle would.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    if constexpr (std::is_void_v<decltype(Role::dropped_locked(*state))>) {
      std::lock_guard lock(state->mutex);
      Role::dropped_locked(*state);
    } else {
      [[maybe_unused]] auto leftover = [&] {
        std::lock_guard lock(state->mutex);
        return Role::dropped_locked(*state);
      }();
    }
  }

  // Lets go of the state without telling it, for a handle that settles its
  // own end (a one-shot sender that sent).
  [[nodiscard]] std::shared_ptr<State> detach() noexcept { return std::move(state_); }

  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }
  [[nodiscard]] State* operator->() const noexcept { return state_.get(); }
  [[nodiscard]] State& operator*() const noexcept { return *state_; }
  [[nodiscard]] const std::shared_ptr<State>& shared() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The role of a copyable sender: the state counts `senders`, and when the
// last one goes every coroutine parked on `waiters` is woken to find the
// channel closed.
struct SenderRole {
  template <class State>
  static void copied_locked(State& state) {
    ++state.senders;
  }
  template <class State>
  static void dropped_locked(State& state) {
    if (--state.senders == 0) wake_all_locked(state.waiters, 1);
  }
};

}  // namespace varrowick::async::detail
