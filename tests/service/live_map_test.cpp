// The live map's operations: what each keeps of a context registered anew
// under the same task id, and how a transfer's ending leaves its token.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/transfers/live_map.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;

std::shared_ptr<Transfer> send(const std::string& task) {
  return Transfer::new_send(task, "m_" + task, "sess_1", "/src", "a.bin", 1, std::nullopt);
}

TEST(TransferMapTest, RemovalsTakeOutOnlyTheContextTheyWereGiven) {
  TransferMap map;
  const auto first = send("t1");
  const auto other = send("t2");
  const auto anew = send("t1");
  ASSERT_TRUE(test::run_coro([&]() -> asio::awaitable<void> {
    (void)co_await map.insert(first);
    (void)co_await map.insert(other);
    // A retry registers the task anew: the old context's late removal
    // leaves the new one alone.
    EXPECT_EQ(co_await map.insert(anew), first);
    EXPECT_FALSE(co_await map.remove_if_same(first));
    EXPECT_EQ(co_await map.find("t1"), anew);

    std::vector<std::shared_ptr<Transfer>> both{first, other};
    EXPECT_EQ(co_await map.remove_each_if_same(std::move(both)), 1u);
    EXPECT_EQ(co_await map.find("t2"), nullptr);
    EXPECT_TRUE(co_await map.remove_if_same(anew));
    EXPECT_TRUE((co_await map.contexts()).empty());
  }()));
}

TEST(TransferMapTest, InsertRetiresTheReplacedContextBeforeTheNewOneIsSeen) {
  TransferMap map;
  const auto old = send("t");
  const auto fresh = send("t");
  ASSERT_TRUE(test::run_coro([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await map.insert(old), nullptr);
    std::function<void(Transfer&)> retire = [&](Transfer& replaced) {
      EXPECT_EQ(&replaced, old.get());
      EXPECT_TRUE(end_transfer(replaced, TerminalReason::CancelledByLocal, "test"));
    };
    std::shared_ptr<Transfer> replaced = co_await map.insert(fresh, std::move(retire));
    EXPECT_EQ(replaced, old);
    EXPECT_TRUE(old->state.load().is_terminal());
    EXPECT_TRUE(old->cancel.is_cancelled());
    EXPECT_EQ(co_await map.find("t"), fresh);
  }()));
}

// A set-up joins a live context registered meanwhile; one that finds its
// offer withdrawn inserts nothing and leaves what the map held.
TEST(TransferMapTest, InsertUnlessJoinsOrGivesWay) {
  enum class Held { Nothing, Ended, Live };
  enum class Found { Fresh, Held, None };
  struct Case {
    const char* name;
    Held held;
    bool offered;
    Found expected;
  };
  const Case cases[] = {
      {"nothing held", Held::Nothing, true, Found::Fresh},
      {"an ended context held", Held::Ended, true, Found::Fresh},
      {"a live context held", Held::Live, true, Found::Held},
      {"the offer withdrawn", Held::Ended, false, Found::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferMap map;
    const auto held = send("t");
    if (c.held == Held::Ended) {
      ASSERT_TRUE(held->enter_terminal(TerminalReason::Failed));
    }
    const auto fresh = send("t");
    ASSERT_TRUE(test::run_coro([&]() -> asio::awaitable<void> {
      if (c.held != Held::Nothing) (void)co_await map.insert(held);
      std::function<bool(const Transfer&)> keep = [](const Transfer& t) { return !t.state.load().is_terminal(); };
      const bool offered = c.offered;
      std::function<asio::awaitable<bool>()> admit = [offered]() -> asio::awaitable<bool> { co_return offered; };
      const auto got = co_await map.insert_unless(fresh, std::move(keep), std::move(admit));
      const auto now = co_await map.find("t");
      switch (c.expected) {
        case Found::Fresh:
          EXPECT_EQ(got, fresh);
          EXPECT_EQ(now, fresh);
          break;
        case Found::Held:
          EXPECT_EQ(got, held);
          EXPECT_EQ(now, held);
          break;
        case Found::None:
          EXPECT_EQ(got, nullptr);
          EXPECT_EQ(now, held) << "what the map held stays";
          break;
      }
    }()));
  }
}

TEST(EndTransferTest, AFinishedTransferKeepsItsTokenAndOnlyTheFirstEndingCounts) {
  const auto finished = send("done");
  EXPECT_TRUE(end_transfer(*finished, TerminalReason::Completed, "test", {.keep_token = true}));
  EXPECT_FALSE(finished->cancel.is_cancelled()) << "tasks still acknowledging its last bytes end on their own";
  EXPECT_FALSE(end_transfer(*finished, TerminalReason::CancelledByLocal, "test"));
  EXPECT_EQ(finished->state.load().terminal, TerminalReason::Completed);

  const auto cancelled = send("cancelled");
  EXPECT_TRUE(end_transfer(*cancelled, TerminalReason::CancelledByLocal, "test"));
  EXPECT_TRUE(cancelled->cancel.is_cancelled());
}

}  // namespace
}  // namespace varrowick
