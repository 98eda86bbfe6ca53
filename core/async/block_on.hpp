#pragma once
// block_on: the bridge from a plain thread into the runtime, for a program's
// start and end outside every coroutine.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/runtime.hpp"

namespace varrowick::async {

// Runs `task` on a new strand of the runtime and blocks the calling thread
// until it has finished, returning its value (an escaping exception is
// rethrown here). Never call it from one of the runtime's own threads: the
// wait would hold a thread the task may need.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future).get();
}

}  // namespace varrowick::async
