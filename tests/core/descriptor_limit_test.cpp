// The soft limit of open descriptors goes up to the hard one at start.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "core/descriptor_limit.hpp"

namespace varrowick {
namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;  // a desktop's usual start
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // At the hard limit already: nothing to do.
  const auto again = raise_descriptor_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(raised);
  EXPECT_FALSE(raised->error);
  EXPECT_EQ(raised->before, 256U);
  EXPECT_EQ(raised->after, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, again->after);
}

}  // namespace
}  // namespace varrowick
