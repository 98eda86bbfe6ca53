#include "tests/desktop/support/fake_login1.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>

#include <unistd.h>
#include <csignal>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QStandardPaths>

#include "tests/desktop/support/bus_server.hpp"

namespace varrowick::desktop::test {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.login1");
const QString PATH = QStringLiteral("/org/freedesktop/login1");
const QString MANAGER = QStringLiteral("org.freedesktop.login1.Manager");
const QString CONNECTION = QStringLiteral("fake-login1");

}  // namespace

PrivateBus::PrivateBus() {
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) return;
  // A test that dies takes its bus with it.
  daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  if (!daemon_.waitForStarted(5000)) return;
  while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
  }
  address_ = daemon_.readLine().trimmed().toStdString();
}

PrivateBus::~PrivateBus() {
  if (daemon_.state() == QProcess::NotRunning) return;
  daemon_.terminate();
  if (!daemon_.waitForFinished(5000)) daemon_.kill();
  daemon_.waitForFinished(2000);
}

struct FakeLogin1::State {
  struct Handed {
    Inhibitor call;
    int ours = -1;  // read end of the pipe
  };
  mutable std::mutex mutex;
  std::vector<Handed> handed;  // guarded by mutex
  std::string refuse_idle;     // guarded by mutex

  ~State() {
    for (const auto& h : handed) ::close(h.ours);
  }
};

namespace {

class Manager final : public QDBusVirtualObject {
 public:
  explicit Manager(std::shared_ptr<FakeLogin1::State> state) : state_(std::move(state)) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != MANAGER || message.member() != QStringLiteral("Inhibit")) return false;
    const QList<QVariant> args = message.arguments();
    if (args.size() != 4) return false;
    FakeLogin1::Inhibitor call{args[0].toString().toStdString(), args[1].toString().toStdString(),
                               args[2].toString().toStdString(), args[3].toString().toStdString()};
    std::unique_lock lock(state_->mutex);
    if (call.what == "idle" && !state_->refuse_idle.empty()) {
      const QString name = QString::fromStdString(state_->refuse_idle);
      lock.unlock();
      connection.send(message.createErrorReply(name, QStringLiteral("refused by the test")));
      return true;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    state_->handed.push_back({call, ends[0]});
    lock.unlock();
    {
      QDBusUnixFileDescriptor theirs(ends[1]);  // a copy of its own
      connection.send(message.createReply(QVariant::fromValue(theirs)));
    }
    ::close(ends[1]);
    return true;
  }

 private:
  std::shared_ptr<FakeLogin1::State> state_;
};

}  // namespace

FakeLogin1::FakeLogin1(const std::string& bus_address)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<BusServer>(bus_address, CONNECTION, SERVICE, PATH,
                                          [state = state_] { return std::make_unique<Manager>(state); })) {}

FakeLogin1::~FakeLogin1() = default;

bool FakeLogin1::serving() const { return server_->serving(); }

void FakeLogin1::prepare_for_sleep(bool start) {
  QDBusMessage signal = QDBusMessage::createSignal(PATH, MANAGER, QStringLiteral("PrepareForSleep"));
  signal << start;
  QDBusConnection(CONNECTION).send(signal);
}

std::vector<FakeLogin1::Inhibitor> FakeLogin1::inhibitors() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Inhibitor> out;
  for (const auto& h : state_->handed) out.push_back(h.call);
  return out;
}

bool FakeLogin1::closed(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->handed.size()) return false;
  pollfd p{state_->handed[index].ours, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

std::size_t FakeLogin1::open_count(const std::string& what) const {
  std::size_t count = 0;
  const auto calls = inhibitors();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].what == what && !closed(i)) ++count;
  }
  return count;
}

void FakeLogin1::refuse_idle(std::string error_name) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_idle = std::move(error_name);
}

}  // namespace varrowick::desktop::test
