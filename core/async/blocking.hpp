#pragma once
// The hop to the blocking pool: file I/O and syncs, SQLite, folder walks run
// on a thread pool so that they never stall the I/O threads.
//
//   Result<Metadata> meta = co_await run_blocking(runtime, [&] { return stat_file(path); });
//
// The callable runs on one of the pool's threads; the coroutine then resumes
// on its own executor (its strand, if it runs on one) with the callable's
// result. Work that has started cannot be interrupted: a cancellation or a
// with_timeout around the hop takes effect only once the callable returned.
// An exception thrown by the callable is rethrown in the coroutine; blocking
// work should report failures through Result instead.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/detail/race.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

using BlockingExecutor = asio::thread_pool::executor_type;

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingExecutor pool, F work) {
  using R = std::invoke_result_t<F&>;
  std::optional<detail::Box<R>> result;
  std::exception_ptr error;
  // The locals live in this suspended frame while the pool runs the work.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [&, handler = std::move(handler), home = std::move(home)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              result.emplace();
            } else {
              result.emplace(work());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace varrowick::async
