#pragma once
// Runtime: the process's async runtime. One io_context run by N threads
// (default: DEFAULT_IO_THREADS) for every task, timer and socket, and one
// thread pool for blocking work (see blocking.hpp).
//
//   async::Runtime runtime;                       // threads start here
//   runtime.spawn(service->run(), "service");     // process-lifetime root
//   ...
//   co_await service_tasks.close();               // owners wind down first
//   runtime.stop(); runtime.join();               // or let the destructor do it
//
// Tasks spawned here or through a TaskGroup each run on their own strand of
// the io_context: a coroutine's steps never run on two threads at once, and
// cancellation (with_timeout, with_cancel, TaskGroup::cancel) reaches it on
// that strand, which is what makes cancelling safe with several threads.
// `spawn` is for process-lifetime roots only; everything else belongs to a
// TaskGroup. Members may be called from any thread except that join() must
// not be called from one of the runtime's own threads.

#include <concepts>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async/blocking.hpp"
#include "core/async/detail/task_end.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

class Runtime {
 public:
  // The io_context's work is short steps (TLS records, frames, bookkeeping)
  // between hops to the blocking pool, which does the disk and the database.
  // Two threads keep one slow step from holding up every socket; each thread
  // more adds a wake-up of a sleeping thread to nearly every hand-off (a
  // folder of small files went a third slower on eight threads than on two,
  // and one large file no faster).
  static constexpr std::size_t DEFAULT_IO_THREADS = 2;

  struct Options {
    std::size_t io_threads = 0;        // 0: DEFAULT_IO_THREADS
    std::size_t blocking_threads = 0;  // 0: hardware concurrency, at least 4
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins.
  ~Runtime();

  // The io_context's executor; wrap it in a strand (asio::make_strand) for
  // state that one coroutine at a time should touch.
  [[nodiscard]] asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  [[nodiscard]] asio::io_context& io_context() noexcept { return io_; }
  [[nodiscard]] BlockingExecutor blocking_executor() noexcept { return blocking_.get_executor(); }
  [[nodiscard]] std::size_t io_thread_count() const noexcept { return threads_.size(); }

  // Starts a root task on a new strand. How it ends is logged under `name`
  // (an escaping exception, or an error if it returns a Result); nothing is
  // rethrown.
  template <class T>
  void spawn(asio::awaitable<T> task, std::string name) {
    asio::co_spawn(asio::make_strand(io_), detail::error_of(std::move(task)),
                   [name = std::move(name)](std::exception_ptr e, std::optional<VarrowickError> error) {
                     detail::log_task_end(name, e, error);
                   });
  }

  // The same for a callable returning the task (a lambda coroutine), which
  // is kept alive until the task ended; see TaskGroup::spawn.
  template <std::invocable F>
  void spawn(F make_task, std::string name) {
    spawn(detail::invoke_owned(std::move(make_task)), std::move(name));
  }

  // Stops the io_context and the blocking pool: handlers not yet run are not
  // run (owners close their TaskGroups first for a graceful end). Idempotent.
  void stop();
  // Waits for every runtime thread to exit. Idempotent.
  void join();

 private:
  // Declared first: destroyed last, after the pool whose pending hops post
  // back into it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// run_blocking on the runtime's pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Runtime& runtime, F work) {
  return run_blocking(runtime.blocking_executor(), std::move(work));
}

}  // namespace varrowick::async
