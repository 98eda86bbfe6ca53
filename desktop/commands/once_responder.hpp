#pragma once
// Holds one call's responder and makes sure it is used exactly once: a
// second answer is dropped, and a call whose work ends without answering
// (a cancelled task at shutdown, an operation that lost its responder)
// answers with an error when the holder goes away, so the page's promise
// never hangs. Shared between the threads that may answer.

#include <atomic>
#include <string>
#include <utility>

#include "desktop/commands/responder.hpp"

namespace varrowick::desktop {

class OnceResponder {
 public:
  OnceResponder(Responder respond, std::string name) : respond_(std::move(respond)), name_(std::move(name)) {}
  OnceResponder(const OnceResponder&) = delete;
  OnceResponder& operator=(const OnceResponder&) = delete;
  ~OnceResponder();

  // Sends the answer unless one was sent already.
  void send(bool ok, std::string json);
  void send(const commands::CommandResult& result);
  // "command \"<name>\" failed unexpectedly", the registry's text for a body
  // that threw.
  void fail_unexpectedly();

 private:
  [[nodiscard]] bool claim() { return !answered_.exchange(true); }

  Responder respond_;
  std::string name_;
  std::atomic<bool> answered_{false};
};

}  // namespace varrowick::desktop
