#include "core/async/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/async/detail/park.hpp"

namespace varrowick::async {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  detail::ParkedList waiters;
  // Children are held weakly: a child nobody holds any more is dropped the
  // next time the list is pruned.
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 16;

  void on_left_locked(detail::Parked&) {}
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    child_state->cancelled.store(true, std::memory_order_release);
    return CancellationToken(std::move(child_state));
  }
  auto& children = state_->children;
  if (children.size() >= state_->prune_at) {
    std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
    state_->prune_at = std::max<std::size_t>(16, children.size() * 2);
  }
  children.push_back(child_state);
  return CancellationToken(std::move(child_state));
}

void CancellationToken::cancel() const {
  // Walks the tree without recursion; each token's lock is taken alone, so
  // no two locks are ever held together.
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    std::shared_ptr<State> state = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled.load(std::memory_order_relaxed)) continue;
      state->cancelled.store(true, std::memory_order_release);
      detail::wake_all_locked(state->waiters, 1);
      children.swap(state->children);
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) pending.push_back(std::move(child));
    }
  }
}

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

namespace {

// A free coroutine that owns its state, so the awaitable stays valid when the
// handle it came from is gone before it is awaited.
template <class State>
asio::awaitable<void> wait_cancelled(std::shared_ptr<State> state) {
  co_await detail::park(state, state->waiters, 0, [&] { return state->cancelled.load(std::memory_order_relaxed); });
}

}  // namespace

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace varrowick::async
