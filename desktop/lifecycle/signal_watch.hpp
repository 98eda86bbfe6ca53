#pragma once
// The stop by signal: SIGINT or SIGTERM settles stale transfers, tells the
// peers, sets the quit-confirmed flag and then asks the GUI thread to exit,
// which passes the quit guard's confirmed path. Transfers are never
// cancelled: partial files and manifests stay for a later resume.
//
// A task of the async runtime; `request_exit` is called on that runtime's
// thread and must post to the GUI thread itself.

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace varrowick {
class AppService;
}

namespace varrowick::desktop::lifecycle {

[[nodiscard]] boost::asio::awaitable<void> shutdown_on_signal(std::shared_ptr<AppService> service,
                                                              std::shared_ptr<std::atomic<bool>> quit_confirmed,
                                                              std::function<void()> request_exit);

}  // namespace varrowick::desktop::lifecycle
