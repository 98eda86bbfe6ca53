/*
 * Asks the desktop portal for a screenshot and waits for the user's answer inside one blocking
 * call. `request` opens a private bus connection, subscribes to the expected reply path, makes the
 * call, then runs a local event loop until the response arrives, the portal leaves the bus or
 * `abort` is noticed. `PortalResponse` carries the signal's values from the bus into that loop.
 * The subscription comes before the call and the connection is closed last, after the objects that
 * use it are gone.
 */
#include "desktop/platform/screenshot_portal.hpp"

#include <atomic>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

namespace varrowick::desktop::platform {

namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");
constexpr std::chrono::milliseconds ABORT_POLL{100};

// Shared by all portals in the process: QtDBus looks connections up by name, so two requests under
// one name would share a connection, and the first to finish would close it for the other.
std::atomic<unsigned> next_portal_connection{0};

std::string unavailable_text(std::string_view what) {
  return fmt::format("{} ({} on the session bus): {}", SCREENSHOT_PORTAL, PORTAL_SERVICE.toStdString(), what);
}

ScreenshotFailure unavailable(std::string_view what) {
  return {ScreenshotFailure::Kind::Unavailable, unavailable_text(what)};
}

QString request_token() {
  // A number from 0 to 16777215 in decimal, so the token has letters and digits only and fits as
  // one element of an object path.
  std::random_device device;
  return QStringLiteral("varrowick%1").arg(std::uniform_int_distribution<unsigned>(0, 0xffffffU)(device));
}

// The Request path the portal derives from the caller's unique name and the
// token: ":1.42" becomes "1_42".
QString expected_request_path(const QDBusConnection& bus, const QString& token) {
  QString sender = bus.baseService();
  if (sender.startsWith(QLatin1Char(':'))) sender.remove(0, 1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

}  // namespace

// Receives the Response of one request on the requesting thread.
class PortalResponse final : public QObject {
  Q_OBJECT

 public:
  std::optional<unsigned> code;
  QVariantMap results;

 Q_SIGNALS:
  void answered();

 public Q_SLOTS:
  void on_response(uint response, const QVariantMap& values) {
    // The first response wins; a later one must not replace the values the waiting request is
    // about to read.
    if (code) return;
    code = response;
    results = values;
    Q_EMIT answered();
  }
};

tl::expected<std::filesystem::path, ScreenshotFailure> ScreenshotPortal::request() {
  if (aborted_.load()) return tl::unexpected(ScreenshotFailure{ScreenshotFailure::Kind::Cancelled, {}});
  // The loop first: it gives this thread the event dispatcher that the bus's
  // signals and the timer need.
  QEventLoop loop;
  const QString name = QStringLiteral("varrowick-portal-%1").arg(next_portal_connection.fetch_add(1));
  // The body is a lambda so that each early return still reaches `disconnectFromBus`, and so that
  // the bus handle, the watcher and the response object are destroyed before the connection is
  // closed by name.
  auto result = [&]() -> tl::expected<std::filesystem::path, ScreenshotFailure> {
    QDBusConnection bus = bus_.address.empty()
                              ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                              : QDBusConnection::connectToBus(QString::fromStdString(bus_.address), name);
    if (!bus.isConnected())
      return tl::unexpected(unavailable("no session bus: " + bus.lastError().message().toStdString()));

    PortalResponse response;
    const QString token = request_token();
    QString request_path = expected_request_path(bus, token);
    const auto subscribe = [&](const QString& path) {
      return bus.connect(PORTAL_SERVICE, path, REQUEST, QStringLiteral("Response"), &response,
                         SLOT(on_response(uint, QVariantMap)));
    };
    const auto unsubscribe = [&](const QString& path) {
      bus.disconnect(PORTAL_SERVICE, path, REQUEST, QStringLiteral("Response"), &response,
                     SLOT(on_response(uint, QVariantMap)));
    };
    subscribe(request_path);

    QDBusMessage call = QDBusMessage::createMethodCall(
        PORTAL_SERVICE, PORTAL_PATH, QString::fromLatin1(SCREENSHOT_PORTAL), QStringLiteral("Screenshot"));
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("interactive"), true);
    options.insert(QStringLiteral("modal"), true);
    call << QString() << options;
    // This blocks without running the event loop. A Response that comes in meanwhile waits in this
    // thread's queue until `loop.exec()`.
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(PORTAL_CALL_TIMEOUT.count()));
    if (reply.type() != QDBusMessage::ReplyMessage) {
      unsubscribe(request_path);
      return tl::unexpected(unavailable(reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString()));
    }
    const QList<QVariant> arguments = reply.arguments();
    if (arguments.size() != 1 || !arguments.front().canConvert<QDBusObjectPath>()) {
      unsubscribe(request_path);
      return tl::unexpected(unavailable("Screenshot answered no request path"));
    }
    const QString answered_path = qvariant_cast<QDBusObjectPath>(arguments.front()).path();
    // The portal chose another path, so the subscription moves there; `request_path` is updated as
    // well, because the final unsubscribe uses it.
    if (answered_path != request_path) {
      unsubscribe(request_path);
      request_path = answered_path;
      subscribe(request_path);
    }

    // Tells a vanished portal from an abort once the loop has ended, since both leave `code`
    // empty.
    bool portal_left = false;
    QDBusServiceWatcher watcher(PORTAL_SERVICE, bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &loop, [&] {
      portal_left = true;
      loop.quit();
    });
    QObject::connect(&response, &PortalResponse::answered, &loop, &QEventLoop::quit);
    QTimer poll;
    // `abort` merely sets a flag and does not wake the loop, so this timer looks at it every 100
    // ms; an abort is therefore noticed after about that long at most.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (aborted_.load()) loop.quit();
    });
    poll.start(ABORT_POLL);
    // The Response may already be queued for this thread: the loop delivers
    // it as its first event.
    while (!response.code && !portal_left && !aborted_.load()) loop.exec();
    unsubscribe(request_path);

    // The response is looked at first: an answer that arrived counts even if the portal left or an
    // abort came at the same moment.
    if (!response.code) {
      if (portal_left) return tl::unexpected(unavailable("the portal left the bus before it answered"));
      return tl::unexpected(ScreenshotFailure{ScreenshotFailure::Kind::Cancelled, {}});
    }
    if (*response.code != 0) return tl::unexpected(ScreenshotFailure{ScreenshotFailure::Kind::Cancelled, {}});
    const QUrl uri(response.results.value(QStringLiteral("uri")).toString());
    // A remote URL, an empty value or a missing "uri" fails here, so the caller gets a path on
    // this machine or a failure.
    if (!uri.isLocalFile() || uri.toLocalFile().isEmpty()) {
      return tl::unexpected(unavailable("the answer names no local file: \"" + uri.toString().toStdString() + "\""));
    }
    return std::filesystem::path(uri.toLocalFile().toStdString());
  }();
  QDBusConnection::disconnectFromBus(name);
  return result;
}

}  // namespace varrowick::desktop::platform

#include "screenshot_portal.moc"
