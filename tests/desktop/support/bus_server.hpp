#pragma once
// One D-Bus object served under a well-known name on a bus, from a thread of
// its own (so that a blocking call on a test's thread gets its answer): the
// fakes of logind and of the desktop portal sit on it. The object is made on
// that thread and lives as long as the server.
//
//   BusServer server(address, "fake-x", "org.example.X", "/org/example/X",
//                    [] { return std::make_unique<MyObject>(); });
//   server.serving();   // it owns the name and serves

#include <functional>
#include <memory>
#include <string>

#include <QDBusVirtualObject>
#include <QString>

namespace varrowick::desktop::test {

class BusServer {
 public:
  using MakeObject = std::function<std::unique_ptr<QDBusVirtualObject>()>;

  // `connection`: the name of the server's connection in this process, for
  // sending from other threads (QDBusConnection(connection).send(…)).
  BusServer(const std::string& address, QString connection, QString service, QString path, MakeObject make);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  [[nodiscard]] bool serving() const;

 private:
  class Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace varrowick::desktop::test
