#pragma once
// Waiting for what a test expects to come true when nothing announces it.
//
//   ASSERT_TRUE(EVENTUALLY(status_of(id) == "completed"));
//   EXPECT_TRUE(CO_EVENTUALLY(road.queued() >= kCap));          // inside a coroutine
//   ASSERT_TRUE(test::eventually("the reader took both frames", [&] { ... }));
//
// One rule for every such wait: the predicate is looked at every few
// milliseconds until it holds or the bound has passed. The bound only limits
// how long a correct run may take on a loaded machine (only a failing run
// pays it), so it is generous and scaled for the sanitizers; a test never
// shortens it to check that something happens quickly. The result names what
// did not come. `eventually` blocks the calling thread, so it is for the test
// thread while other threads do the work; `co_eventually` is the same wait
// inside a coroutine, which lets the other tasks of its executor run.
//
// The two macros wait for one expression (captured by reference) and name
// it, as GoogleTest's own assertions do; a predicate of several statements
// goes to the functions with its own words.
//
// `co_eventually` takes its text as a view (a literal, as the macro passes):
// g++ 12 may destroy a temporary with a destructor inside `co_await` twice.
//
// A wait that can be made on the event itself (a UI event, a channel, a
// one-shot) does that instead of polling.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "tests/support/sanitizers.hpp"

namespace varrowick::test {

inline constexpr std::chrono::milliseconds kEventuallyBound = scaled(std::chrono::milliseconds(60'000));

[[nodiscard]] ::testing::AssertionResult eventually(std::string_view what, const std::function<bool()>& done,
                                                    std::chrono::milliseconds bound = kEventuallyBound);

[[nodiscard]] boost::asio::awaitable<::testing::AssertionResult> co_eventually(
    std::string_view what, std::function<bool()> done, std::chrono::milliseconds bound = kEventuallyBound);

}  // namespace varrowick::test

#define EVENTUALLY(expression) ::varrowick::test::eventually(#expression, [&]() -> bool { return (expression); })
#define CO_EVENTUALLY(expression) \
  (co_await ::varrowick::test::co_eventually(#expression, [&]() -> bool { return (expression); }))
