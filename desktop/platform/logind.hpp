#pragma once
// The power facilities over logind (org.freedesktop.login1 on the system
// bus), through QtDBus.
//
// Keep-awake: Inhibit("idle", "Quellet", reason, "block") answers a file
// descriptor; holding it open is the inhibitor and closing it gives it back,
// so the `PowerHold` owns that descriptor.
//
// Sleep and wake: at start a delay inhibitor, Inhibit("sleep", "Quellet",
// …, "delay"), whose descriptor the watch keeps. PrepareForSleep(true) hands
// the will-sleep handler a `ready` that closes that descriptor: logind waits
// for it (at most its InhibitDelayMaxSec, a few seconds) before the machine
// sleeps, so the handler's work has to end well within that.
// PrepareForSleep(false) calls the did-wake handler and takes a new delay
// inhibitor. Without a system bus, or with no logind on it, the watch writes
// one info line and does nothing else; a logind that refuses the inhibitor
// is still watched (the pauses then race the sleep), with a warning.
//
// The bus: the system bus, or the bus at a given address (tests run a
// private bus with a fake login1 on it). Each object opens its own
// connection to an address and closes it when it goes.
//
// Threads: the watch is a QObject of the thread that made it (the GUI
// thread); its handlers run there. hold_idle blocks its caller for the call
// (bounded by LOGIND_CALL_TIMEOUT) and may run on any thread.

#include <chrono>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "desktop/platform/power.hpp"

namespace varrowick::desktop::platform {

inline constexpr std::chrono::milliseconds LOGIND_CALL_TIMEOUT{5000};
// Who the inhibitors name ("who" of Inhibit).
inline constexpr const char* INHIBITOR_WHO = "Quellet";

// Where logind is reached: empty for the system bus, else a bus address
// ("unix:path=…").
struct LogindBus {
  std::string address;
};

class LogindIdleInhibitor final : public IdleInhibitor {
 public:
  explicit LogindIdleInhibitor(LogindBus bus = {});
  ~LogindIdleInhibitor() override;
  LogindIdleInhibitor(const LogindIdleInhibitor&) = delete;
  LogindIdleInhibitor& operator=(const LogindIdleInhibitor&) = delete;

  tl::expected<PowerHold, std::string> hold_idle(const std::string& reason) override;

 private:
  QString private_name_;  // set when connection_ is our own (made before it)
  QDBusConnection connection_;
};

class LogindSleepWatch final : public QObject, public SleepWatch {
  Q_OBJECT

 public:
  explicit LogindSleepWatch(LogindBus bus = {}, QObject* parent = nullptr);
  ~LogindSleepWatch() override;

  void watch(Handlers handlers) override;

  // Whether a delay inhibitor is held now (tests).
  [[nodiscard]] bool holds_delay() const { return delay_.held(); }

 private Q_SLOTS:
  void on_prepare_for_sleep(bool start);

 private:
  void take_delay();

  QString private_name_;  // made before connection_
  QDBusConnection connection_;
  Handlers handlers_;
  PowerHold delay_;
  bool delay_asked_ = false;  // an Inhibit call is on its way
  bool subscribed_ = false;
};

}  // namespace varrowick::desktop::platform
