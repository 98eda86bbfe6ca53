// The bridge: one reply per call whatever the dispatcher does, answers from
// other threads arrive on the GUI thread, and events keep their order.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <QThread>

#include "desktop/bridge/bridge.hpp"
#include "tests/desktop/support/qt_app.hpp"

namespace varrowick::desktop::bridge {
namespace {

// Keeps a call beyond the dispatcher callback: the views are copied into strings, and the reply is
// stored so that the test can answer when and from where it likes.
struct Call {
  std::string name;
  std::string args;
  ReplyFn reply;
};

TEST(Bridge, HandsCallsOnAndSendsOneReplyEach) {
  test::qt_app();
  std::vector<Call> calls;
  Bridge bridge([&](std::string_view name, std::string_view args, ReplyFn reply) {
    calls.push_back({std::string(name), std::string(args), std::move(reply)});
  });
  std::vector<std::tuple<double, bool, QString>> replies;
  QObject::connect(&bridge, &Bridge::reply,
                   [&](double id, bool ok, const QString& json) { replies.emplace_back(id, ok, json); });

  bridge.invoke("list_sessions", "{\"a\":1}", 7);
  bridge.invoke("plugin:window|title", "", 8);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "list_sessions");
  EXPECT_EQ(calls[0].args, "{\"a\":1}");
  EXPECT_EQ(calls[1].args, "{}");  // no arguments at all reads as none

  // Answers come back out of order, one from another thread, one twice.
  std::thread([&] { calls[1].reply(false, "\"boom\""); }).join();
  calls[0].reply(true, "[1,2]");
  // Call 7 has been answered already, so this second answer has to be dropped.
  calls[0].reply(true, "\"again\"");
  ASSERT_TRUE(test::spin_until([&] { return replies.size() >= 2; }));
  // The condition is never true, so this keeps the event loop turning for 50 ms. A surplus third
  // reply would arrive in that time and fail the count below.
  test::spin_until([] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(replies.size(), 2u);
  // Replies come in the order they were answered, not called: the thread was joined before call 7
  // got its answer, so 8 is first.
  EXPECT_EQ(replies[0], std::make_tuple(8.0, false, QString("\"boom\"")));
  EXPECT_EQ(replies[1], std::make_tuple(7.0, true, QString("[1,2]")));
}

TEST(Bridge, EventsFromAnotherThreadArriveInOrderOnTheGuiThread) {
  test::qt_app();
  Bridge bridge([](std::string_view, std::string_view, ReplyFn) {});
  std::vector<QString> payloads;
  bool off_thread = false;
  QObject::connect(&bridge, &Bridge::event, [&](const QString& name, const QString& json) {
    if (QThread::currentThread() != qApp->thread()) off_thread = true;
    EXPECT_EQ(name, "transfer-progress");
    payloads.push_back(json);
  });
  constexpr int COUNT = 1000;
  std::thread poster([&] {
    for (int i = 0; i < COUNT; ++i) bridge.post_event("transfer-progress", std::to_string(i));
  });
  // The GUI thread is blocked here until all 1000 events are posted, so they can only be delivered
  // by the loop that turns below.
  poster.join();
  ASSERT_TRUE(test::spin_until([&] { return payloads.size() == COUNT; }));
  EXPECT_FALSE(off_thread);
  // The payload is the loop counter, so a lost, doubled or swapped event shows up at its position.
  for (int i = 0; i < COUNT; ++i) ASSERT_EQ(payloads[static_cast<std::size_t>(i)], QString::number(i));
}

}  // namespace
}  // namespace varrowick::desktop::bridge
