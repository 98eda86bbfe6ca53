#pragma once
// One running program per user session: a lock file and a local socket, both
// in the runtime folder ($XDG_RUNTIME_DIR, so tests with folders of their own
// run side by side).
//
// The first launch takes the lock and listens; a later launch finds the lock
// held, sends its arguments over the socket and ends with status 0, before
// it logs anything or builds a service (two first launches must not both
// create an identity or rotate the same logs). A lock left by a process that
// died is taken over (QLockFile checks whether its owner still runs).
//
// GUI thread only; `second_launch` is emitted from the event loop.

#include <chrono>
#include <memory>

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace varrowick::desktop::app {

// $XDG_RUNTIME_DIR when set and absolute, else Qt's runtime location.
[[nodiscard]] QString runtime_dir();

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  enum class Claim {
    First,       // this process runs the program; the socket listens
    HandedOver,  // another process runs it and has our arguments
    Failed,      // the lock is held but its owner never answered, or no socket (see error())
  };

  explicit SingleInstance(QString runtime_dir, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock, or hands `arguments` to the process that holds it,
  // trying to reach it for at most `patience` (it may still be starting).
  [[nodiscard]] Claim claim(const QStringList& arguments, std::chrono::milliseconds patience = std::chrono::seconds(5));

  [[nodiscard]] QString lock_path() const;
  [[nodiscard]] QString socket_path() const;
  // Why the last claim failed.
  [[nodiscard]] const QString& error() const noexcept { return error_; }

 signals:
  // A later launch, with its arguments (the program's own, argv[0] left out).
  void second_launch(const QStringList& arguments);

 private:
  bool listen();
  bool hand_over(const QStringList& arguments);

  QString dir_;
  QString error_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;  // child of this
};

}  // namespace varrowick::desktop::app
