// varrowick-test-tray-host: a tray host for the window tests, on the message
// bus at the address given as its one argument. It takes the name
// org.kde.StatusNotifierWatcher and says a host is registered, as the tray of
// a desktop does, so a program started on that bus afterwards shows its tray
// icon as a StatusNotifierItem there. It writes one JSON line to standard
// output when it serves, then one for every tooltip an item shows (read
// from the item's ToolTip property, as a tray reads it):
//
//   {"ready":true}
//   {"item":"org.kde.StatusNotifierItem-4711-1","tooltip":"Quellet"}
//
// It runs until it is stopped.

#include <iostream>
#include <map>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace {

constexpr char WATCHER_SERVICE[] = "org.kde.StatusNotifierWatcher";
constexpr char WATCHER_PATH[] = "/StatusNotifierWatcher";
constexpr char ITEM_PATH[] = "/StatusNotifierItem";
constexpr char ITEM_INTERFACE[] = "org.kde.StatusNotifierItem";

void print(const QJsonObject& line) {
  std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// The title of a ToolTip value: (icon name, icon pixmaps a(iiay), title, text).
QString tooltip_title(const QDBusArgument& value) {
  QString icon;
  QString title;
  value.beginStructure();
  value >> icon;
  value.beginArray();
  while (!value.atEnd()) {
    int width = 0;
    int height = 0;
    QByteArray pixels;
    value.beginStructure();
    value >> width >> height >> pixels;
    value.endStructure();
  }
  value.endArray();
  value >> title;
  return title;
}

class Watcher final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registered_items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  explicit Watcher(QDBusConnection bus) : bus_(std::move(bus)) {
    // A tray polls its items' properties as well as hearing their signals.
    connect(&poll_, &QTimer::timeout, this, &Watcher::read_tooltips);
    poll_.start(100);
  }

  [[nodiscard]] QStringList registered_items() const {
    QStringList items;
    for (const auto& [service, tooltip] : tooltips_) items << service;
    return items;
  }
  [[nodiscard]] bool host_registered() const { return true; }
  [[nodiscard]] int protocol_version() const { return 0; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    if (tooltips_.count(service) != 0) return;
    tooltips_.emplace(service, std::nullopt);
    Q_EMIT StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  void read_tooltips() {
    for (auto& [service, shown] : tooltips_) {
      QDBusMessage get =
          QDBusMessage::createMethodCall(service, QString::fromLatin1(ITEM_PATH),
                                         QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
      get << QString::fromLatin1(ITEM_INTERFACE) << QStringLiteral("ToolTip");
      const QDBusMessage reply = bus_.call(get, QDBus::Block, 2000);
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
      const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
      if (!value.canConvert<QDBusArgument>()) continue;
      const QString title = tooltip_title(value.value<QDBusArgument>());
      if (shown == title) continue;
      shown = title;
      print({{"item", service}, {"tooltip", title}});
    }
  }

  QDBusConnection bus_;
  QTimer poll_;
  std::map<QString, std::optional<QString>> tooltips_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::cerr << "usage: varrowick-test-tray-host BUS_ADDRESS\n";
    return 2;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("tray-host"));
  if (!bus.isConnected()) {
    std::cerr << "varrowick-test-tray-host: no bus at " << argv[1] << ": " << bus.lastError().message().toStdString()
              << '\n';
    return 1;
  }
  Watcher watcher(bus);
  if (!bus.registerObject(
          QString::fromLatin1(WATCHER_PATH), &watcher,
          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties) ||
      !bus.registerService(QString::fromLatin1(WATCHER_SERVICE))) {
    std::cerr << "varrowick-test-tray-host: " << bus.lastError().message().toStdString() << '\n';
    return 1;
  }
  print({{"ready", true}});
  return QCoreApplication::exec();
}

#include "main.moc"
