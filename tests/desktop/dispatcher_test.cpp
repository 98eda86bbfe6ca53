// The one command table: exact names, arguments checked before any body
// runs, synchronous commands inline, asynchronous ones on the runtime, and
// exactly one answer per call.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/notify.hpp"
#include "core/async/timeout.hpp"
#include "core/utf8.hpp"
#include "desktop/commands/confirm_quit.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::desktop {
namespace {

namespace asio = boost::asio;
using commands::CommandResult;
using commands::CommandValue;
using Kind = Param::Kind;

// Drives a dispatcher through one fixture: a test adds commands, sends them argument text, and
// compares the recorded answers. An answer may come inside dispatch itself or later from the
// runtime, so the callback stores it under a mutex and wait_answers polls until enough have
// arrived. Tests of inline answers read the list straight after the call, which also proves that
// nothing was deferred. Some handlers capture test locals by reference, so a test with such
// asynchronous commands must collect their answers before it returns.
struct Answer {
  std::string call;
  bool ok = false;
  std::string json;
};

class DispatcherTest : public varrowick::test::ServiceFixture {
 protected:
  // The dispatcher is built from service, registry and gate, so those three have to stay declared
  // above it: members are initialized in declaration order, not in the order written here.
  DispatcherTest() : service(make_service()), dispatcher(service, registry, gate) {}

  // Dispatches and records the answer under `label`, then runs `answered`.
  void call(std::string_view name, std::string_view args, std::string label = {}, std::function<void()> answered = {}) {
    if (label.empty()) label = std::string(name);
    // The label is captured by value because an asynchronous answer can arrive after call() has
    // returned.
    dispatcher.dispatch(name, args, [this, label, answered](bool ok, std::string json) {
      {
        std::lock_guard lock(mutex);
        answers.push_back({label, ok, std::move(json)});
      }
      // Runs after the answer is stored and the lock is released. The ordering test relies on the
      // first point; the second lets the callback set off another answer without blocking on this
      // mutex.
      if (answered) answered();
    });
  }
  // Waits for at least `count` answers and returns a copy, since the runtime may still append to
  // the list. A timeout records a failure but still returns, so callers check the size themselves;
  // an exact size check also catches a surplus answer that is already there.
  std::vector<Answer> wait_answers(std::size_t count) {
    EXPECT_TRUE(varrowick::test::eventually("every answer", [&] {
      std::lock_guard lock(mutex);
      return answers.size() >= count;
    }));
    std::lock_guard lock(mutex);
    return answers;
  }
  // Error answers are JSON strings, so they are decoded before comparing; successful values are
  // compared as raw JSON.
  static std::string text_of(const Answer& answer) { return json::Value::parse(answer.json).get<std::string>(); }

  std::shared_ptr<AppService> service;
  commands::CommandRegistry registry;
  PluginGate gate;
  Dispatcher dispatcher;
  std::mutex mutex;
  std::vector<Answer> answers;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  dispatcher.add_sync("ping", [](const json::Value&) -> CommandResult { return CommandValue("pong"); });
  // Near misses in case, surrounding whitespace and length, for an added command and for
  // list_sessions. None may be trimmed or folded into a match.
  for (const std::string name :
       {"Ping", "PING", "ping ", " ping", "ping\n", "pin", "list_sessions ", "List_sessions", ""}) {
    answers.clear();
    call(name, "{}");
    ASSERT_EQ(answers.size(), 1u) << name;  // answered at once, without a task
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(text_of(answers[0]), "unknown command " + utf8::debug_quoted(name));
  }
  EXPECT_EQ(unknown_command_text("ping "), "unknown command \"ping \"");
  answers.clear();
  call("ping", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].json, "\"pong\"");
  // This test never adds list_sessions, so the dispatcher must know it from its construction.
  EXPECT_TRUE(dispatcher.knows("list_sessions"));
  EXPECT_TRUE(dispatcher.knows("ping"));
}

TEST_F(DispatcherTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  const std::vector<Param> params = {{"sessionId", Kind::Text}, {"limit", Kind::U32}, {"note", Kind::OptionalText}};
  // Atomic because the asynchronous body counts on the runtime while the test thread owns the
  // variable.
  std::atomic<int> sync_runs{0};
  std::atomic<int> async_runs{0};
  dispatcher.add_sync("record_sync", params, [&](const json::Value& args) -> CommandResult {
    ++sync_runs;
    // An absent note falls back to a null value here, so absent and null both give "plain" and a
    // string alone gives "noted".
    return CommandValue(args.value("note", json::Value()).is_string() ? "noted" : "plain");
  });
  dispatcher.add_async("record_async", params,
                       [&](std::shared_ptr<AppService>, json::Value args) -> asio::awaitable<CommandResult> {
                         ++async_runs;
                         co_return CommandValue(args.value("note", json::Value()).is_string() ? "noted" : "plain");
                       });
  struct Case {
    std::string args;
    bool ok;
    std::string text;  // error text or the value's JSON; "<name>" stands for the command
  };
  // Unknown keys are ignored, and session_id does not stand in for sessionId. A mistyped number is
  // quoted by value (got 7) but a mistyped string by type (got string). Empty text acts as an
  // empty object: it reports the first declared parameter as missing, not a JSON error.
  const std::vector<Case> table = {
      {R"({"sessionId":"sess_1","limit":5})", true, "\"plain\""},
      {R"({"sessionId":"sess_1","limit":5,"note":null})", true, "\"plain\""},
      {R"({"sessionId":"sess_1","limit":5,"note":"n"})", true, "\"noted\""},
      {R"({"sessionId":"sess_1","limit":5,"extra":[1,2],"session_id":7})", true, "\"plain\""},
      {R"({"limit":5})", false, R"(command "<name>": missing argument "sessionId")"},
      {R"({"session_id":"sess_1","limit":5})", false, R"(command "<name>": missing argument "sessionId")"},
      {R"({"sessionId":7,"limit":5})", false, R"(command "<name>": argument "sessionId" must be a string (got 7))"},
      {R"({"sessionId":"s","limit":"5"})", false,
       R"(command "<name>": argument "limit" must be an unsigned 32-bit integer (got string))"},
      {R"({"sessionId":"s","limit":-1})", false,
       R"(command "<name>": argument "limit" must be an unsigned 32-bit integer (got -1))"},
      {R"({"sessionId":null,"limit":5})", false,
       R"(command "<name>": argument "sessionId" must be a string (got null))"},
      {R"({"sessionId":"s","limit":5,"note":3})", false,
       R"(command "<name>": argument "note" must be a string or null (got 3))"},
      {"[]", false, R"(command "<name>": the arguments must be a JSON object (got array))"},
      {"", false, R"(command "<name>": missing argument "sessionId")"},
  };
  // 13 rows for two commands make 26 answers. Four rows succeed, so successes ends at 8.
  std::size_t expected_answers = 0;
  int successes = 0;
  for (const std::string name : {"record_sync", "record_async"}) {
    for (const Case& c : table) {
      // The argument text differs in each row, so name plus arguments identifies one call. The
      // lookup below needs that, because asynchronous answers need not arrive in call order.
      call(name, c.args, name + " " + c.args);
      ++expected_answers;
      if (c.ok) ++successes;
    }
  }
  const auto got = wait_answers(expected_answers);
  ASSERT_EQ(got.size(), expected_answers);
  for (const std::string name : {"record_sync", "record_async"}) {
    for (const Case& c : table) {
      const auto it =
          std::find_if(got.begin(), got.end(), [&](const Answer& a) { return a.call == name + " " + c.args; });
      ASSERT_NE(it, got.end());
      std::string expected = c.text;
      // Replaces the six characters of the placeholder, so one row serves both commands. Success
      // rows have no placeholder and stay as they are.
      if (const auto at = expected.find("<name>"); at != std::string::npos) expected.replace(at, 6, name);
      EXPECT_EQ(it->ok, c.ok) << it->call;
      EXPECT_EQ(c.ok ? it->json : text_of(*it), expected) << it->call;
    }
  }
  EXPECT_EQ(sync_runs + async_runs, successes);  // no refused call reached a body
  // With the sum of 8 above, equal counters mean four runs for each command.
  EXPECT_EQ(sync_runs, async_runs);
}

TEST_F(DispatcherTest, TextThatIsNotJsonIsRefused) {
  // One application command and one plugin name. No handler was added to the gate here, yet the
  // plugin call reports the broken JSON and not a refusal by the gate, so parsing comes first.
  for (const std::string name : {"get_setting_value", "plugin:fs|exists"}) {
    answers.clear();
    call(name, "{\"key\": ");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    // Only the beginning is compared; the parser's own detail follows the parenthesis.
    EXPECT_TRUE(text_of(answers[0]).starts_with("command \"" + name + "\": the arguments are not valid JSON ("))
        << answers[0].json;
  }
}

TEST_F(DispatcherTest, RegistryCommandsKeepTheirArgumentTexts) {
  // Two calls share a command name, so labels tell their answers apart whatever order they come
  // in.
  call("get_setting_value", R"({"key":5})", "mistyped");
  call("get_setting_value", R"({})", "missing");
  call("set_setting_value", R"({"key":"language","value":"en","extra":true})", "set");
  const auto got = wait_answers(3);
  for (const Answer& a : got) {
    if (a.call == "mistyped") {
      EXPECT_EQ(text_of(a), R"(command "get_setting_value": argument "key" must be a string (got 5))");
    } else if (a.call == "missing") {
      EXPECT_EQ(text_of(a), R"(command "get_setting_value": missing argument "key")");
    } else {
      EXPECT_TRUE(a.ok) << a.json;
      EXPECT_EQ(a.json, "null");
    }
  }
}

TEST_F(DispatcherTest, PluginNamesGoToTheGateAndApplicationNamesNever) {
  // A gate handler receives parsed arguments and answers through the responder with JSON text,
  // which reaches the caller unchanged.
  gate.add("plugin:test|echo", [](const json::Value& args, Responder respond) { respond(true, args.dump()); });
  call("plugin:test|echo", R"({"a":1})");
  // Not added to the gate, so it is refused by name and the path in its arguments plays no part.
  call("plugin:fs|read_file", R"({"path":"/etc/passwd"})");
  dispatcher.add_sync("app_command", [](const json::Value&) -> CommandResult { return CommandValue(1); });
  call("app_command", "{}");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].json, R"({"a":1})");
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(text_of(answers[1]), "Command plugin:fs|read_file not allowed by ACL");
  EXPECT_EQ(answers[2].json, "1");
}

TEST_F(DispatcherTest, TwoConfirmQuitsRequestOneExitAndBothAnswerNull) {
  auto quit_confirmed = std::make_shared<std::atomic<bool>>(false);
  // A plain int is enough: both answers are checked right after the calls, with no wait in
  // between.
  int exits = 0;
  add_confirm_quit(dispatcher, quit_confirmed, [&] { ++exits; });
  call("confirm_quit", "{}");
  // Empty argument text is accepted too. This second call must still answer although the exit has
  // already been requested.
  call("confirm_quit", "");
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& a : answers) {
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
  }
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(quit_confirmed->load());
}

TEST_F(DispatcherTest, AsynchronousCommandsAnswerInTheOrderTheyEnd) {
  // The first command ends only once the second one's answer is given.
  async::Notify released;
  dispatcher.add_async("wait_for_release",
                       [&](std::shared_ptr<AppService>, json::Value) -> asio::awaitable<CommandResult> {
                         co_await released.notified();
                         co_return CommandValue("A");
                       });
  dispatcher.add_async("release", [](std::shared_ptr<AppService>, json::Value) -> asio::awaitable<CommandResult> {
    co_return CommandValue("B");
  });
  call("wait_for_release", "{}");
  // The notification is sent after "B" has been recorded. Sent earlier, it could let the first
  // command finish and put "A" ahead in the list.
  call("release", "{}", {}, [&] { released.notify_one(); });
  const auto got = wait_answers(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].json, "\"B\"");
  EXPECT_EQ(got[1].json, "\"A\"");
}

TEST_F(DispatcherTest, EveryCallIsAnsweredOnceEvenWhenItsBodyThrowsOrIsCancelled) {
  dispatcher.add_sync("throws_sync", [](const json::Value&) -> CommandResult { throw std::runtime_error("bug"); });
  // The unreachable co_return makes this lambda a coroutine. Without it the exception would leave
  // the plain call instead of the awaited body, which is the path under test.
  dispatcher.add_async("throws_async", [](std::shared_ptr<AppService>, json::Value) -> asio::awaitable<CommandResult> {
    throw std::runtime_error("bug");
    co_return CommandValue();
  });
  // Sleeps far longer than the test runs, so closing the dispatcher is what ends it.
  dispatcher.add_async("never_ends", [](std::shared_ptr<AppService>, json::Value) -> asio::awaitable<CommandResult> {
    co_await async::sleep_for(std::chrono::hours(1));
    co_return CommandValue();
  });
  call("throws_sync", "{}");
  call("throws_async", "{}");
  call("never_ends", "{}");
  // Lets both throwing commands answer before the close; otherwise throws_async might be cancelled
  // first and give the other error text.
  wait_answers(2);
  ASSERT_TRUE(varrowick::test::run_coro(runtime, dispatcher.close()));
  const auto got = wait_answers(3);
  ASSERT_EQ(got.size(), 3u);
  for (const Answer& a : got) {
    EXPECT_FALSE(a.ok) << a.call;
    if (a.call == "never_ends") {
      // A cancelled command and one that threw get different texts, and the exception's own
      // message, "bug", appears in neither.
      EXPECT_EQ(text_of(a), "command \"never_ends\" ended without an answer");
    } else {
      EXPECT_EQ(text_of(a), "command \"" + a.call + "\" failed unexpectedly");
    }
  }
}

}  // namespace
}  // namespace varrowick::desktop
