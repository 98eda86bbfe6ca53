#pragma once
// The quit guard: the one road every exit of the desktop program takes (the
// Quit menu item and Ctrl+Q, `confirm_quit`, SIGINT and SIGTERM, a session
// logout). A quit while transfers are in flight is refused once and the page
// asked ("quit-confirm-needed" with the count); a confirmed quit settles
// stale transfers, tells every peer ("peer_shutdown") and ends the event
// loop. Transfers are never cancelled on the way out: partial files and
// chunk manifests stay for a later resume.
//
//   flag false, count 0      -> shutdown notices, exit (no settlement)
//   flag false, count > 0    -> refused, "quit-confirm-needed" emitted
//   flag true                -> stale transfers settled, notices, exit
//
// Threads: request_exit() runs on the GUI thread and blocks it while the
// count and the shutdown notices run. That is safe only because both run on
// the runtime (`Hooks::runtime`) and nothing they wait for is ever posted
// back to the GUI thread; the guard's waits are bounded all the same
// (COUNT_WAIT, ANNOUNCE_WAIT), so a hook that broke that rule would cost
// those seconds, not a hung program. A count not known within COUNT_WAIT is
// taken as 0 (the quit goes ahead: nothing is cancelled, so the transfers
// resume on the next start); notices not sent within ANNOUNCE_WAIT are given
// up on. The emit and exit hooks run on the GUI thread and must not block.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace varrowick {
class AppService;
}

namespace varrowick::desktop {

class QuitGuard {
 public:
  // The two runtime hooks return tasks that own what they use (take shared
  // handles by value): a task the guard stopped waiting for runs on to its
  // end after the guard returned.
  struct Hooks {
    // Where the counting and the announcement run.
    boost::asio::any_io_executor runtime;
    // Live transfers that are not over (the quit guard's rule).
    std::function<boost::asio::awaitable<std::uint32_t>()> count_active_transfers;
    // "peer_shutdown" to every open session, bounded by its own 2 s.
    std::function<boost::asio::awaitable<void>()> announce_shutdown;
    // Synchronous, on the GUI thread: settles what an earlier run left
    // unfinished; the error text on failure.
    std::function<tl::expected<void, std::string>()> settle_stale_transfers;
    // Tells the page (event "quit-confirm-needed", the count as payload).
    std::function<void(std::uint32_t count)> emit_quit_confirm_needed;
    // Ends the event loop with code 0.
    std::function<void()> exit_event_loop;
  };

  // The longest the GUI thread waits for the count, and for the notices
  // (their own 2 s bound plus a margin).
  static constexpr std::chrono::milliseconds COUNT_WAIT{2000};
  static constexpr std::chrono::milliseconds ANNOUNCE_WAIT{3000};

  QuitGuard(std::shared_ptr<std::atomic<bool>> quit_confirmed, Hooks hooks);

  // The hooks for a service: its live-transfer count, its announce_shutdown
  // and fix_stale_transfers, its io executor.
  [[nodiscard]] static Hooks service_hooks(std::shared_ptr<AppService> service,
                                           std::function<void(std::uint32_t)> emit_quit_confirm_needed,
                                           std::function<void()> exit_event_loop);

  // Every exit request. True when the exit goes ahead (the event loop was
  // asked to end), false when it was refused. Once an exit went ahead,
  // later requests only answer true.
  bool request_exit();

  // For SIGINT, SIGTERM and a session logout (queued to the GUI thread):
  // sets the quit-confirmed flag with one exchange, so nobody is asked, and
  // requests the exit, whose confirmed path settles stale transfers and
  // sends the notices once. When the flag was already set (the page's
  // confirm_quit got there first and its queued request_exit() is on the
  // way) it does nothing more and answers false.
  bool confirm_and_exit();

  [[nodiscard]] bool quit_confirmed() const { return quit_confirmed_->load(); }

 private:
  void announce();

  std::shared_ptr<std::atomic<bool>> quit_confirmed_;
  Hooks hooks_;
  bool exiting_ = false;  // GUI thread only
};

}  // namespace varrowick::desktop
