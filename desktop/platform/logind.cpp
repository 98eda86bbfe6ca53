/*
 * Asks logind for inhibitors over D-Bus and follows its sleep signal. Both classes build their
 * request with inhibit_call and turn the answer into a PowerHold through hold_of; the idle side
 * blocks for the answer, the sleep side waits for it asynchronously. The sleep watch runs in a
 * cycle: take_delay obtains a delay hold, the signal before a sleep passes that hold to the
 * handler, and the signal after waking asks for a new one.
 */
#include "desktop/platform/logind.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>

#include "core/log.hpp"

namespace varrowick::desktop::platform {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.login1");
const QString PATH = QStringLiteral("/org/freedesktop/login1");
const QString MANAGER = QStringLiteral("org.freedesktop.login1.Manager");
// What the sleep delay inhibitor tells whoever lists the inhibitors.
const QString SLEEP_WHY = QStringLiteral("Pause transfers before the system sleeps");

const std::shared_ptr<spdlog::logger>& logind_logger() {
  static const auto instance = log::get("varrowick_desktop_lib::platform::logind");
  return instance;
}

std::atomic<unsigned> next_connection{0};

// private_name stays empty for the shared system bus, which tells the destructors to leave that
// connection open. A given address gets a numbered name of its own ("varrowick-logind-0", then
// "-1"), because Qt identifies connections by name and closing one must not cut off another
// object.
QDBusConnection open_bus(const LogindBus& bus, QString& private_name) {
  if (bus.address.empty()) return QDBusConnection::systemBus();
  private_name = QStringLiteral("varrowick-logind-%1").arg(next_connection.fetch_add(1));
  return QDBusConnection::connectToBus(QString::fromStdString(bus.address), private_name);
}

QDBusMessage inhibit_call(const QString& what, const QString& why, const QString& mode) {
  QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, MANAGER, QStringLiteral("Inhibit"));
  call << what << QString::fromLatin1(INHIBITOR_WHO) << why << mode;
  return call;
}

// No logind on that bus (and none to be started for the call).
bool logind_absent(const QDBusMessage& reply) {
  return QDBusError(reply).type() == QDBusError::ServiceUnknown ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

std::string bus_failure(const QDBusConnection& connection) {
  return fmt::format("no system bus: {}", connection.lastError().message().toStdString());
}

// The hold of an answer to Inhibit, or why there is none.
tl::expected<PowerHold, std::string> hold_of(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ErrorMessage) {
    return tl::unexpected(fmt::format("logind Inhibit failed: {}: {}", reply.errorName().toStdString(),
                                      reply.errorMessage().toStdString()));
  }
  const QList<QVariant> arguments = reply.arguments();
  // The type is checked before the cast, since qvariant_cast would quietly give an empty
  // descriptor for another type.
  if (arguments.size() != 1 || !arguments.front().canConvert<QDBusUnixFileDescriptor>()) {
    return tl::unexpected(std::string("logind Inhibit answered no file descriptor"));
  }
  auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(arguments.front());
  // Takes ownership away from `descriptor`, which would otherwise close the file descriptor on
  // return. logind keeps the inhibitor only while the descriptor is open, so the hold closes it to
  // let go.
  const int fd = descriptor.takeFileDescriptor();
  if (fd < 0) return tl::unexpected(std::string("logind Inhibit answered no file descriptor"));
  return PowerHold([fd] { ::close(fd); });
}

}  // namespace

// open_bus writes the name while connection_ is being initialised, so private_name_ has to be
// declared ahead of connection_.
LogindIdleInhibitor::LogindIdleInhibitor(LogindBus bus) : connection_(open_bus(bus, private_name_)) {}

LogindIdleInhibitor::~LogindIdleInhibitor() {
  if (!private_name_.isEmpty()) QDBusConnection::disconnectFromBus(private_name_);
}

tl::expected<PowerHold, std::string> LogindIdleInhibitor::hold_idle(const std::string& reason) {
  if (!connection_.isConnected()) return tl::unexpected(bus_failure(connection_));
  // Blocks the calling thread until the answer or LOGIND_CALL_TIMEOUT.
  const QDBusMessage reply =
      connection_.call(inhibit_call(QStringLiteral("idle"), QString::fromStdString(reason), QStringLiteral("block")),
                       QDBus::Block, static_cast<int>(LOGIND_CALL_TIMEOUT.count()));
  return hold_of(reply);
}

LogindSleepWatch::LogindSleepWatch(LogindBus bus, QObject* parent)
    : QObject(parent), connection_(open_bus(bus, private_name_)) {}

LogindSleepWatch::~LogindSleepWatch() {
  // The signal is dropped first, while the connection is still open; then the hold is released so
  // that a sleep is not kept waiting, and a private connection is closed last.
  if (subscribed_) {
    connection_.disconnect(SERVICE, PATH, MANAGER, QStringLiteral("PrepareForSleep"), this,
                           SLOT(on_prepare_for_sleep(bool)));
  }
  delay_.release();
  if (!private_name_.isEmpty()) QDBusConnection::disconnectFromBus(private_name_);
}

void LogindSleepWatch::watch(Handlers handlers) {
  // Stored before anything is asked of logind, so they are in place when the first signal arrives.
  handlers_ = std::move(handlers);
  if (!connection_.isConnected()) {
    logind_logger()->info("{}; sleep and wake are not watched", bus_failure(connection_));
    return;
  }
  take_delay();
}

void LogindSleepWatch::take_delay() {
  // One request at a time and none while a hold is kept. delay_asked_ covers the gap until the
  // answer, when delay_ is still empty.
  if (delay_asked_ || delay_.held()) return;
  delay_asked_ = true;
  auto* call = new QDBusPendingCallWatcher(
      connection_.asyncCall(inhibit_call(QStringLiteral("sleep"), SLEEP_WHY, QStringLiteral("delay")),
                            static_cast<int>(LOGIND_CALL_TIMEOUT.count())),
      this);
  // With `this` as context the lambda no longer runs once the watch is destroyed. The watcher is
  // removed with deleteLater because it is still emitting the signal.
  connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
    answered->deleteLater();
    delay_asked_ = false;
    const QDBusMessage reply = answered->reply();
    if (!subscribed_ && logind_absent(reply)) {
      logind_logger()->info("logind is not on the system bus; sleep and wake are not watched");
      return;
    }
    // Subscribes on the first answer that shows logind to be there, even one that refuses the
    // inhibitor, so sleep and wake are still reported without a hold. The flag keeps later answers
    // from connecting the slot again, which would run it twice for each signal.
    if (!subscribed_) {
      subscribed_ = connection_.connect(SERVICE, PATH, MANAGER, QStringLiteral("PrepareForSleep"), this,
                                        SLOT(on_prepare_for_sleep(bool)));
      if (!subscribed_) logind_logger()->warn("cannot watch logind's PrepareForSleep; sleep and wake are not watched");
    }
    auto hold = hold_of(reply);
    if (!hold) {
      logind_logger()->warn("sleep delay inhibitor refused; transfers may not pause before a sleep (error={})",
                            hold.error());
      return;
    }
    delay_ = std::move(*hold);
  });
}

void LogindSleepWatch::on_prepare_for_sleep(bool start) {
  if (start) {
    // The sleep goes ahead once the handler's work is done (or the handler
    // let go of `ready` without calling it).
    auto delay = std::make_shared<PowerHold>(std::move(delay_));
    // The callback shares ownership of the hold because a std::function must be copyable, and a
    // PowerHold moved into it directly may have only one owner.
    if (handlers_.will_sleep) handlers_.will_sleep([delay] { delay->release(); });
    return;
  }
  if (handlers_.did_wake) handlers_.did_wake();
  // The earlier hold was given away before the sleep, so the next sleep needs a new one.
  take_delay();
}

}  // namespace varrowick::desktop::platform
