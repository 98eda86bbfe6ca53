#include "core/async/task_group.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/detail/park.hpp"
#include "core/log.hpp"

namespace varrowick::async {

struct TaskGroup::State {
  explicit State(std::string group_name) : name(std::move(group_name)) {}

  const std::string name;
  std::mutex mutex;
  std::condition_variable idle_cv;  // for the destructor's blocking wait
  detail::ParkedList idle_waiters;
  std::size_t active = 0;
  bool closed = false;

  void on_left_locked(detail::Parked&) {}
};

namespace {

// The io_context behind the executors this code base makes (the runtime's
// executor, or a strand of it); null for any other kind.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return io_context_of(strand->get_inner_executor());
  }
  return nullptr;
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name, CancellationToken parent)
    : executor_(std::move(executor)), token_(parent.child()), state_(std::make_shared<State>(std::move(name))) {}

TaskGroup::~TaskGroup() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  token_.cancel();
  std::unique_lock lock(state_->mutex);
  if (state_->active == 0) return;
  // Blocking is only safe when this thread is not one the children need. For
  // an executor of an unknown kind that cannot be told, so it is not tried.
  asio::io_context* io = io_context_of(executor_);
  if (io == nullptr || io->get_executor().running_in_this_thread()) {
    log::get("varrowick_core::async")
        ->warn("task group destroyed with children running, not waiting for them: group={} children={}", state_->name,
               state_->active);
    return;
  }
  while (state_->active != 0) {
    // A stopped context will never run the children to their end; they are
    // destroyed with it.
    if (io->stopped()) return;
    state_->idle_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool TaskGroup::admit() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || token_.is_cancelled()) {
    log::get("varrowick_core::async")->debug("task not started, group is closing: group={}", state_->name);
    return false;
  }
  ++state_->active;
  return true;
}

void TaskGroup::Finished::operator()(std::exception_ptr e, std::optional<VarrowickError> error) const {
  detail::log_task_end(state->name, e, error);
  std::lock_guard lock(state->mutex);
  if (--state->active == 0) {
    detail::wake_all_locked(state->idle_waiters, 1);
    state->idle_cv.notify_all();
  }
}

asio::awaitable<std::optional<VarrowickError>> TaskGroup::run_child(
    CancellationToken token, asio::awaitable<std::optional<VarrowickError>> task) {
  auto result = co_await with_cancel(std::move(token), std::move(task));
  if (!result) co_return std::move(result.error());
  co_return std::move(*result);
}

void TaskGroup::cancel() { token_.cancel(); }

asio::awaitable<void> TaskGroup::wait() { return wait_idle(state_); }

asio::awaitable<void> TaskGroup::wait_idle(std::shared_ptr<State> state) {
  co_await detail::park(state, state->idle_waiters, 0, [&] { return state->active == 0; });
}

asio::awaitable<void> TaskGroup::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  token_.cancel();
  return wait_idle(state_);
}

std::size_t TaskGroup::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

}  // namespace varrowick::async
