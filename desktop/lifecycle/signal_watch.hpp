#pragma once
// The stop by signal: SIGINT or SIGTERM ends the program without asking,
// through the quit guard's confirmed road (stale transfers settled, peers
// told). Transfers are never cancelled: partial files and manifests stay for
// a later resume.
//
// A task of the async runtime; `on_signal` is called on that runtime's
// thread and must post to the GUI thread itself.

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace varrowick::desktop::lifecycle {

// Waits for the first of the two signals, logs it, stops listening and calls
// `on_signal` once. A signal that cannot be registered is logged and the task
// ends (the program then has no signal handling).
[[nodiscard]] boost::asio::awaitable<void> shutdown_on_signal(std::function<void()> on_signal);

}  // namespace varrowick::desktop::lifecycle
