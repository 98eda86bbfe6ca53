/*
 * Runs one io_context on a fixed set of threads beside a separate pool for blocking work. The
 * threads start in the constructor and loop in run() until stop(); join() then waits for the pool
 * and for them, and the destructor does both in that order.
 */
#include "core/async/runtime.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace varrowick::async {

namespace {

std::size_t or_default(std::size_t requested, std::size_t minimum) {
  if (requested != 0) return requested;
  // hardware_concurrency() may return 0 when unknown; the minimum covers that too. With a minimum
  // of 4, 2 cores give 4 threads and 16 give 16.
  return std::max<std::size_t>(minimum, std::thread::hardware_concurrency());
}

std::size_t io_threads_of(const Runtime::Options& options) {
  return options.io_threads != 0 ? options.io_threads : Runtime::DEFAULT_IO_THREADS;
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(io_threads_of(options))),
      work_(io_.get_executor()),
      blocking_(or_default(options.blocking_threads, 4)) {
  const std::size_t count = io_threads_of(options);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      // Completion handlers catch what coroutines throw; this is the last
      // guard for a plain handler that throws.
      for (;;) {
        try {
          io_.run();
          // The work guard keeps run() from returning while idle, so a normal return means
          // shutdown. After an exception the loop enters run() again, and the thread is not lost.
          return;
        } catch (const std::exception& e) {
          log::get("varrowick_core::async")->error("handler threw on a runtime thread: error={}", e.what());
        } catch (...) {
          log::get("varrowick_core::async")->error("handler threw an unknown exception on a runtime thread");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  blocking_.stop();
}

void Runtime::join() {
  blocking_.join();
  for (auto& thread : threads_) {
    // Skips threads joined or detached by an earlier call, which makes repeated joins harmless.
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      log::get("varrowick_core::async")->error("runtime joined from its own thread; that thread is left running");
      // A thread cannot join itself, and destroying a std::thread that is still joinable would
      // terminate the process.
      thread.detach();
      continue;
    }
    thread.join();
  }
}

}  // namespace varrowick::async
