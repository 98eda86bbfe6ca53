#pragma once
// Interactive screenshots through the desktop portal on the session bus,
// through QtDBus: org.freedesktop.portal.Desktop at
// /org/freedesktop/portal/desktop, interface org.freedesktop.portal.Screenshot.
//
// A request calls Screenshot("", {handle_token, interactive: true, modal:
// true}); the portal answers the path of a Request object and later sends
// that object's Response(code, results): 0 with results["uri"] (a file URL of
// the picture the portal saved) when the user took one, 1 when the user
// cancelled, 2 when the interaction ended some other way. The Response is
// subscribed to before the call, at the path the portal will use (derived
// from this connection's unique name and the token), so that a quick answer
// is not missed; a portal that answers another path is followed there.
//
// The bus: the session bus, or the bus at a given address (tests run a
// private bus with a fake portal on it). Each request opens its own
// connection and closes it when it ends.
//
// Threads: `request` blocks its caller (a thread of the blocking pool) for
// as long as the user takes, running an event loop of its own on that
// thread; it needs no GUI thread. `abort` from any thread ends the waiting
// requests as cancelled and refuses later ones (the shell's shutdown).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace varrowick::desktop::platform {

inline constexpr const char* SCREENSHOT_PORTAL = "org.freedesktop.portal.Screenshot";
// Bound of the Screenshot call itself (not of the user's choosing).
inline constexpr std::chrono::milliseconds PORTAL_CALL_TIMEOUT{30000};

// Where the portal is reached: empty for the session bus, else a bus address
// ("unix:path=…").
struct PortalBus {
  std::string address;
};

struct ScreenshotFailure {
  enum class Kind : std::uint8_t {
    Unavailable,  // no session bus, no portal, the call failed or the portal left
    Cancelled,    // the user gave up (or the request was aborted)
  };
  Kind kind = Kind::Unavailable;
  std::string text;  // for Unavailable: what went wrong, naming the portal
};

class ScreenshotPortal {
 public:
  explicit ScreenshotPortal(PortalBus bus = {}) : bus_(std::move(bus)) {}

  // The local path of the picture the portal saved.
  [[nodiscard]] tl::expected<std::filesystem::path, ScreenshotFailure> request();

  void abort() { aborted_.store(true); }

 private:
  PortalBus bus_;
  std::atomic<bool> aborted_{false};
};

}  // namespace varrowick::desktop::platform
