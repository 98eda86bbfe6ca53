#include "tests/desktop/support/fake_portal.hpp"

#include <mutex>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QVariantMap>

#include "tests/desktop/support/bus_server.hpp"

namespace varrowick::desktop::test {

namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SCREENSHOT = QStringLiteral("org.freedesktop.portal.Screenshot");
const QString PORTAL_CONNECTION = QStringLiteral("fake-portal");

}  // namespace

struct FakePortal::State {
  mutable std::mutex mutex;
  unsigned code = 1;        // guarded by mutex
  bool respond = true;      // guarded by mutex
  std::string uri;          // guarded by mutex
  std::vector<Call> calls;  // guarded by mutex
};

namespace {

class Desktop final : public QDBusVirtualObject {
 public:
  explicit Desktop(std::shared_ptr<FakePortal::State> state) : state_(std::move(state)) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != SCREENSHOT || message.member() != QStringLiteral("Screenshot")) return false;
    const QList<QVariant> args = message.arguments();
    if (args.size() != 2) return false;
    const QVariantMap options = qdbus_cast<QVariantMap>(args[1]);
    FakePortal::Call call{options.value(QStringLiteral("handle_token")).toString().toStdString(),
                          options.value(QStringLiteral("interactive")).toBool()};
    unsigned code = 0;
    std::string uri;
    bool respond = true;
    {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back(call);
      code = state_->code;
      uri = state_->uri;
      respond = state_->respond;
    }
    QString sender = message.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                .arg(sender, QString::fromStdString(call.handle_token));
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    if (!respond) return true;

    QDBusMessage response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                       QStringLiteral("Response"));
    QVariantMap results;
    if (!uri.empty()) results.insert(QStringLiteral("uri"), QString::fromStdString(uri));
    response << code << results;
    connection.send(response);
    return true;
  }

 private:
  std::shared_ptr<FakePortal::State> state_;
};

}  // namespace

FakePortal::FakePortal(const std::string& bus_address)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<BusServer>(bus_address, PORTAL_CONNECTION, PORTAL_SERVICE, PORTAL_PATH,
                                          [state = state_] { return std::make_unique<Desktop>(state); })) {}

FakePortal::~FakePortal() = default;

bool FakePortal::serving() const { return server_->serving(); }

void FakePortal::answer_with(unsigned code, std::string uri) {
  std::lock_guard lock(state_->mutex);
  state_->code = code;
  state_->uri = std::move(uri);
  state_->respond = true;
}

void FakePortal::never_answer() {
  std::lock_guard lock(state_->mutex);
  state_->respond = false;
}

std::vector<FakePortal::Call> FakePortal::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace varrowick::desktop::test
