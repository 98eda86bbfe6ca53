#pragma once
// A fake desktop portal on a private bus (PrivateBus in fake_login1.hpp):
// org.freedesktop.portal.Desktop answers Screenshot with the Request path
// the real portal uses and then sends that Request's Response, with the
// answer the test chose. Serves from a thread of its own, so a blocking call
// on the test's threads gets its answer.
//
//   FakePortal portal(bus.address());
//   portal.answer_with(0, "file:///tmp/shot.png");   // or 1: cancelled

#include <memory>
#include <string>
#include <vector>

namespace varrowick::desktop::test {

class BusServer;

class FakePortal {
 public:
  struct Call {
    std::string handle_token;
    bool interactive = false;
  };

  explicit FakePortal(const std::string& bus_address);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  [[nodiscard]] bool serving() const;
  // The Response of later requests: the code and, when not empty, the uri.
  void answer_with(unsigned code, std::string uri);
  // Later requests get their Request path and never a Response (a user who
  // takes for ever).
  void never_answer();
  [[nodiscard]] std::vector<Call> calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<BusServer> server_;
};

}  // namespace varrowick::desktop::test
