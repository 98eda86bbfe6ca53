#pragma once
// A private message bus (`dbus-daemon --session`, started and stopped by the
// test) and a fake logind on it: org.freedesktop.login1 answers Inhibit with
// the write end of a pipe and keeps the read end, so the test sees when the
// taker closes its descriptor; PrepareForSleep is sent on demand. The fake
// serves from a thread of its own, so a blocking Inhibit on the test's
// thread gets its answer.
//
//   PrivateBus bus;                       // skip the test when !bus.ok()
//   FakeLogin1 login1(bus.address());
//   login1.prepare_for_sleep(true);

#include <QProcess>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varrowick::desktop::test {

class BusServer;

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  [[nodiscard]] bool ok() const { return !address_.empty(); }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  QProcess daemon_;
  std::string address_;
};

class FakeLogin1 {
 public:
  struct Inhibitor {
    std::string what, who, why, mode;
  };

  explicit FakeLogin1(const std::string& bus_address);
  ~FakeLogin1();
  FakeLogin1(const FakeLogin1&) = delete;
  FakeLogin1& operator=(const FakeLogin1&) = delete;

  // Whether the fake owns the name and serves.
  [[nodiscard]] bool serving() const;
  void prepare_for_sleep(bool start);

  // Inhibit calls so far, in order.
  [[nodiscard]] std::vector<Inhibitor> inhibitors() const;
  // Whether the descriptor handed out for call `index` has been closed by
  // its taker.
  [[nodiscard]] bool closed(std::size_t index) const;
  // Calls of that kind whose descriptor is still open.
  [[nodiscard]] std::size_t open_count(const std::string& what) const;
  // Non-empty: Inhibit("idle", …) is answered with this D-Bus error name.
  void refuse_idle(std::string error_name);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<BusServer> server_;
};

}  // namespace varrowick::desktop::test
