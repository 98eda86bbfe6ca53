/*
 * Serves one D-Bus object from a thread with its own event loop. The constructor blocks until that
 * thread has registered the object and the name or failed to; the destructor ends the loop and
 * joins the thread. Connection and object are made and released on that thread.
 */
#include "tests/desktop/support/bus_server.hpp"

#include <future>
#include <utility>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QThread>

namespace varrowick::desktop::test {

class BusServer::Thread final : public QThread {
 public:
  Thread(std::string address, QString connection, QString service, QString path, MakeObject make)
      : address_(std::move(address)),
        connection_(std::move(connection)),
        service_(std::move(service)),
        path_(std::move(path)),
        make_(std::move(make)) {}
  std::promise<bool> ready;

 protected:
  void run() override {
    {
      QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), connection_);
      const std::unique_ptr<QDBusVirtualObject> object = make_();
      // The order matters: without a connection there is no bus interface to ask, and the object
      // is registered before the name, so a client that sees the name finds the object.
      const bool serving =
          bus.isConnected() && bus.registerVirtualObject(path_, object.get()) &&
          bus.interface()->registerService(service_).value() == QDBusConnectionInterface::ServiceRegistered;
      ready.set_value(serving);
      if (serving) exec();
      bus.unregisterObject(path_);
    }
    // Comes after the block, as Qt keeps a connection open while a QDBusConnection still refers to
    // it.
    QDBusConnection::disconnectFromBus(connection_);
  }

 private:
  std::string address_;
  QString connection_, service_, path_;
  MakeObject make_;
};

BusServer::BusServer(const std::string& address, QString connection, QString service, QString path, MakeObject make)
    : thread_(std::make_unique<Thread>(address, std::move(connection), std::move(service), std::move(path),
                                       std::move(make))) {
  auto ready = thread_->ready.get_future();
  thread_->start();
  ready.wait();
}

BusServer::~BusServer() {
  thread_->quit();
  thread_->wait();
}

bool BusServer::serving() const { return thread_->isRunning(); }

}  // namespace varrowick::desktop::test
