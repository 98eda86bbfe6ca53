#include "desktop/app/single_instance.hpp"

#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include "desktop/context/app_info.hpp"

namespace varrowick::desktop::app {

namespace {

// A later launch sends one JSON array of its arguments and a newline; the
// first reads at most this much from one connection.
constexpr qint64 MAX_MESSAGE_BYTES = 64 * 1024;

QString identifier() { return context::qstr(context::IDENTIFIER); }

}  // namespace

QString runtime_dir() {
  const QString env = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!env.isEmpty() && QDir::isAbsolutePath(env)) return env;
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::SingleInstance(QString runtime_dir, QObject* parent) : QObject(parent), dir_(std::move(runtime_dir)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::lock_path() const { return QDir(dir_).filePath(identifier() + QStringLiteral(".lock")); }
QString SingleInstance::socket_path() const { return QDir(dir_).filePath(identifier() + QStringLiteral(".socket")); }

SingleInstance::Claim SingleInstance::claim(const QStringList& arguments, std::chrono::milliseconds patience) {
  QDir().mkpath(dir_);
  QElapsedTimer waited;
  waited.start();
  while (true) {
    lock_ = std::make_unique<QLockFile>(lock_path());
    // A lock is stale only when its owner is gone, however old it is.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
      if (listen()) return Claim::First;
      // Holding the lock without a socket would leave later launches waiting
      // for nothing; give up the lock with the failure.
      error_ = QStringLiteral("cannot listen on %1: %2").arg(socket_path(), server_->errorString());
      lock_.reset();
      return Claim::Failed;
    }
    lock_.reset();
    if (hand_over(arguments)) return Claim::HandedOver;
    if (waited.elapsed() >= patience.count()) {
      error_ = QStringLiteral("another instance holds %1 but does not answer on %2").arg(lock_path(), socket_path());
      return Claim::Failed;
    }
    // The holder may be between taking the lock and listening, or may just
    // have ended; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SingleInstance::listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket file left behind is a dead process's.
  QLocalServer::removeServer(socket_path());
  if (!server_->listen(socket_path())) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      socket->setParent(this);
      auto buffer = std::make_shared<QByteArray>();
      auto finish = [this, socket, buffer] {
        if (socket->property("handled").toBool()) return;
        socket->setProperty("handled", true);
        QStringList arguments;
        const QJsonDocument doc = QJsonDocument::fromJson(buffer->trimmed());
        for (const QJsonValue& v : doc.array()) arguments << v.toString();
        // Nothing of this socket may run once it is on its way out.
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->deleteLater();
        Q_EMIT second_launch(arguments);
      };
      auto read = [socket, buffer, finish] {
        buffer->append(socket->read(MAX_MESSAGE_BYTES - buffer->size()));
        if (buffer->contains('\n') || buffer->size() >= MAX_MESSAGE_BYTES) finish();
      };
      connect(socket, &QLocalSocket::readyRead, this, read);
      connect(socket, &QLocalSocket::disconnected, this, finish);
      // Bytes that arrived with the connection.
      if (socket->bytesAvailable() > 0) read();
    }
  });
  return true;
}

bool SingleInstance::hand_over(const QStringList& arguments) {
  QLocalSocket socket;
  socket.connectToServer(socket_path());
  if (!socket.waitForConnected(1000)) return false;
  QJsonArray array;
  for (const QString& a : arguments) array.append(a);
  socket.write(QJsonDocument(array).toJson(QJsonDocument::Compact) + '\n');
  if (!socket.waitForBytesWritten(2000)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  return true;
}

}  // namespace varrowick::desktop::app
