#pragma once
// The async toolkit: the primitives every module builds its tasks from, on
// Boost.Asio's C++20 coroutines (`asio::awaitable`). This is the one place in
// the code base that uses Asio's experimental parts (concurrent_channel,
// parallel_group); modules include the headers below and nothing else of it.
//
//   runtime.hpp       Runtime: io_context on N threads + the blocking pool
//   blocking.hpp      run_blocking: run blocking work on the pool, resume here
//   task_group.hpp    TaskGroup: structured children, cancel + wait
//   cancellation.hpp  CancellationToken (with children), with_cancel
//   timeout.hpp       with_timeout, sleep_for
//   both.hpp          both: two operations side by side, a failure cuts the other short
//   mutex.hpp         AsyncMutex          rwlock.hpp     AsyncRwLock
//   semaphore.hpp     Semaphore           notify.hpp     Notify
//   oneshot.hpp       oneshot<T>          mpsc.hpp       mpsc_channel<T>, unbounded_channel<T>
//   broadcast.hpp     broadcast_channel<T> (lag count)   watch.hpp  watch_channel<T>
//
// Design:
// - Every primitive keeps its state behind one std::mutex that is never held
//   across co_await, so each may be used from any thread of the multi-threaded
//   runtime. A coroutine that must wait parks on a one-message
//   concurrent_channel of its own (detail/park.hpp); the io_context owns it
//   while it waits, and a shut-down context destroys it cleanly.
// - Waiting is cancellable through the coroutine's cancellation slot, which
//   is how with_timeout, with_cancel and TaskGroup stop an operation. A
//   cancelled toolkit wait undoes itself (leaves the queue, passes on a lock,
//   permit or wake it had already been handed) and throws
//   system_error(operation_aborted), as an Asio operation awaited with
//   use_awaitable does; with_timeout, with_cancel and TaskGroup catch it and
//   return a value, so no exception leaves a module. After a cancellation the
//   coroutine's next co_await throws too (Asio's throw_if_cancelled), so clean
//   up synchronously, in destructors.
// - Cancellation signals are delivered on the awaiting coroutine's executor.
//   With several threads that executor must be a strand, or the signal could
//   race the coroutine; Runtime::spawn and TaskGroup::spawn give every task
//   its own strand.
// - Spawn lambda coroutines as callables, `group.spawn([&]() -> asio::awaitable<void> {...})`,
//   not by calling them in place: the captures live in the closure, which a
//   call in place destroys while its coroutine still runs. TaskGroup::spawn
//   and Runtime::spawn keep the callable alive.
// - g++ 12 destroys an aggregate temporary with a non-trivial member (our
//   error payloads, `error::FrameIoTimeout{...}`) wrongly when it is written
//   inside a co_await expression, corrupting the heap. Build such values in a
//   statement of their own, or in a lambda (with_timeout takes its error
//   that way).
// - Toolkit channels are built on the same parking rather than directly on
//   concurrent_channel: in Boost 1.81 closing a concurrent_channel drops the
//   values still buffered and leaves blocked senders waiting, and a closed
//   receive must still drain the queue here.

#include "core/async/blocking.hpp"
#include "core/async/both.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/mutex.hpp"
#include "core/async/notify.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rwlock.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/task_group.hpp"
#include "core/async/timeout.hpp"
#include "core/async/watch.hpp"
