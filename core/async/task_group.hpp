#pragma once
// TaskGroup: the owner of a set of child tasks (per session, per transfer,
// per discovery run). Children run concurrently, each on its own strand; the
// group can cancel them all and wait for them all.
//
//   TaskGroup tasks(runtime.executor(), "session", service_token);
//   tasks.spawn(receive_loop(session));
//   tasks.spawn([this]() -> asio::awaitable<void> { co_await heartbeat(); });
//   ...
//   co_await tasks.close();   // cancel every child and wait until all ended
//
// Cancellation reaches a child through its cancellation slot: the wait it
// is suspended in completes with operation_aborted (or throws, for toolkit
// waits) and the child unwinds. A child can also watch `token()` (or make a
// child token from it) to stop at points of its own choosing. The group's
// token is a child of the `parent` token given at construction, so
// cancelling the parent cancels the group.
//
// How each child ended is logged under the group's name: an exception that
// escaped it at error level, an error Result other than Cancelled at warn,
// cancellation at debug. Nothing is rethrown.
//
// Destroying the group cancels the children and, when called from a thread
// that does not run the group's io_context, blocks until they have ended. On
// one of the context's own threads it cannot wait without risking a
// deadlock, so it logs a warning and lets the cancelled children finish on
// their own: owners whose children refer to them must `co_await close()`
// before they go. Members may be called from any thread.

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/detail/task_end.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

class TaskGroup {
  struct State;

 public:
  TaskGroup(asio::any_io_executor executor, std::string name, CancellationToken parent = CancellationToken());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task` on a new strand of the group's executor, or on `executor`.
  // After close() (or once the group's token is cancelled) the task is not
  // started and the call returns false.
  template <class T>
  bool spawn(asio::awaitable<T> task) {
    return spawn(asio::make_strand(executor_), std::move(task));
  }
  template <class T>
  bool spawn(asio::any_io_executor executor, asio::awaitable<T> task) {
    if (!admit()) return false;
    asio::co_spawn(std::move(executor), run_child(token_, detail::error_of(std::move(task))), Finished{state_});
    return true;
  }

  // The same for a callable returning the task, typically a lambda
  // coroutine: `spawn([this]() -> asio::awaitable<void> { ... })`. The group
  // keeps the callable (and so the lambda's captures) alive until the task
  // ended; invoking such a lambda at the call site would leave its task
  // reading a destroyed closure.
  template <std::invocable F>
  bool spawn(F make_task) {
    return spawn(detail::invoke_owned(std::move(make_task)));
  }
  template <std::invocable F>
  bool spawn(asio::any_io_executor executor, F make_task) {
    return spawn(std::move(executor), detail::invoke_owned(std::move(make_task)));
  }

  // Cancels every child, present and future.
  void cancel();

  // Completes when no child is running (at once if none is). Children that
  // start while it waits are waited for too.
  [[nodiscard]] asio::awaitable<void> wait();

  // Refuses new children, cancels the running ones and waits for them.
  [[nodiscard]] asio::awaitable<void> close();

  // The group's token: cancelled by cancel(), close() and the parent.
  [[nodiscard]] const CancellationToken& token() const noexcept { return token_; }

  // Children that have not ended yet.
  [[nodiscard]] std::size_t active() const;

 private:
  struct Finished {
    std::shared_ptr<State> state;
    void operator()(std::exception_ptr e, std::optional<VarrowickError> error) const;
  };

  static asio::awaitable<std::optional<VarrowickError>> run_child(CancellationToken token,
                                                                  asio::awaitable<std::optional<VarrowickError>> task);
  static asio::awaitable<void> wait_idle(std::shared_ptr<State> state);

  [[nodiscard]] bool admit();

  asio::any_io_executor executor_;
  CancellationToken token_;
  std::shared_ptr<State> state_;
};

}  // namespace varrowick::async
