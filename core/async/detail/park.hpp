#pragma once
// Parking: how every waiting primitive of the toolkit suspends a coroutine.
//
// A primitive keeps its state (counters, queues, FIFOs of parked waiters) in a
// block shared by `std::shared_ptr` and guarded by one `std::mutex` that is
// never held across `co_await`. A coroutine that has to wait links a `Parked`
// node, which lives in its own frame, into one of the owner's FIFOs and
// suspends on a one-message `concurrent_channel`. A waker unlinks the node
// under the owner's mutex, records what it granted and signals the channel.
//
// The channel is what makes this safe: its `try_send` may come from any thread
// and never runs the waiter inline (the waiter is posted to its own executor),
// its receive honours the coroutine's cancellation slot, and a parked
// coroutine is owned by its io_context like any Asio operation, so shutting
// the context down destroys it cleanly. The frame also holds the owner's
// state alive, so a primitive can never vanish under a parked waiter.
//
// A waiter that leaves early -- its wait was cancelled, or its frame was
// destroyed with its context -- unlinks itself and calls the owner's `on_left_locked(node)`
// with the mutex held; there the owner passes on a grant that had already
// been handed to it (a mutex hand-off, a permit, a `notify_one`) or lets the
// waiters behind it move up. A cancelled wait then throws
// `boost::system::system_error(operation_aborted)`, exactly like an Asio
// operation awaited with `use_awaitable`, so cancellation unwinds the
// coroutine; `with_cancel`, `with_timeout` and `TaskGroup` turn it into a value.
//
// This header is internal to core/async.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/system_error.hpp>

namespace varrowick::async::detail {

namespace asio = boost::asio;

// One coroutine waiting on a primitive. `kind` says what it waits for and
// `grant` what a waker gave it (both owner-defined; a grant is never 0).
struct Parked : boost::intrusive::list_base_hook<> {
  explicit Parked(int kind_value) : kind(kind_value) {}
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  const int kind;
  int grant = 0;
  // The execution context the waiting coroutine belongs to.
  const void* context = nullptr;
  std::optional<asio::experimental::concurrent_channel<void(boost::system::error_code)>> signal;
  // Set instead of `signal` for a thread that waits (`park_thread`).
  std::condition_variable* thread_wake = nullptr;
};

using ParkedList = boost::intrusive::list<Parked>;

// Set while a parked coroutine's frame is destroyed without being resumed,
// which happens only when its execution context shuts down: the other
// coroutines parked in that context are being destroyed as well and their
// channels can no longer take a message (Asio would dereference an emptied
// queue), so a wake meant for them only records the grant, and their own
// teardown hands it on.
inline thread_local const void* tearing_down_context = nullptr;

// Resumes `node` with `grant`. The owner's mutex is held; the channel is
// signalled under it so that the node's frame cannot be gone yet.
inline void wake_locked(ParkedList& list, Parked& node, int grant) {
  list.erase(list.iterator_to(node));
  node.grant = grant;
  if (node.thread_wake != nullptr) {
    node.thread_wake->notify_one();
    return;
  }
  if (node.context != tearing_down_context) node.signal->try_send(boost::system::error_code{});
}

inline void wake_all_locked(ParkedList& list, int grant) {
  while (!list.empty()) wake_locked(list, list.front(), grant);
}

[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "async wait cancelled");
}

// Waits until `ready()` holds or a waker resumes the node, and returns the
// grant (0 when `ready()` held at once). `ready` runs with `state->mutex`
// held, once, before parking, and may take what it checks for (a lock, a
// place in a queue); a woken waiter was granted its resource by the waker,
// or re-checks itself in a loop.
// `State` provides `std::mutex mutex` and `void on_left_locked(Parked&)`.
template <class State, class Ready>
asio::awaitable<int> park(std::shared_ptr<State> state, ParkedList& list, int kind, Ready ready) {
  auto executor = co_await asio::this_coro::executor;
  Parked node(kind);
  {
    std::lock_guard lock(state->mutex);
    if (ready()) co_return 0;
    // The channel is made only for a wait that really parks.
    node.context = &asio::query(executor, asio::execution::context);
    node.signal.emplace(executor, 1);
    list.push_back(node);
  }

  struct Leave {
    State* state;
    ParkedList* list;
    Parked* node;
    bool settled = false;
    void now() {
      settled = true;
      std::lock_guard lock(state->mutex);
      if (node->is_linked()) list->erase(list->iterator_to(*node));
      state->on_left_locked(*node);
    }
    ~Leave() {
      if (settled) return;
      tearing_down_context = node->context;
      now();
      tearing_down_context = nullptr;
    }
  } leave{state.get(), &list, &node};

  boost::system::error_code ec;
  try {
    std::tie(ec) = co_await node.signal->async_receive(asio::as_tuple(asio::use_awaitable));
  } catch (...) {
    // The coroutine was cancelled before this wait began (Asio throws at the
    // co_await): a plain cancellation, not a teardown.
    leave.now();
    throw;
  }
  if (!ec) {
    leave.settled = true;
    co_return node.grant;
  }
  leave.now();
  throw_cancelled();
}

// The same wait for a plain thread: blocks it on a condition variable over
// the owner's mutex, in the same FIFO as the coroutines, until `ready()` holds
// or a waker hands the node a grant (returned; 0 when `ready()` held at once),
// or until `deadline` (none: the node left the queue through
// `on_left_locked`). The waker needs no executor, so this works while no
// thread runs the waiting side's context; but the thread must not be one the
// holders it waits for need in order to finish.
template <class State, class Ready>
std::optional<int> park_thread(State& state, ParkedList& list, int kind, Ready ready,
                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state.mutex);
  if (ready()) return 0;
  Parked node(kind);
  std::condition_variable woken;
  node.thread_wake = &woken;
  list.push_back(node);
  if (woken.wait_until(lock, deadline, [&] { return node.grant != 0; })) return node.grant;
  if (node.is_linked()) list.erase(list.iterator_to(node));
  state.on_left_locked(node);
  return std::nullopt;
}

}  // namespace varrowick::async::detail
