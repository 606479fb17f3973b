#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tarvex::platform {
namespace {

TEST(DescriptorLimit, RaisesALoweredSoftLimitToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 512)
        GTEST_SKIP() << "the hard limit leaves nothing to raise to";
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised) << raised.error().message();
    EXPECT_EQ(raised->soft, before.rlim_max);
    EXPECT_EQ(raised->hard, before.rlim_max);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);

    // Already at the hard limit: nothing changes.
    auto again = raise_descriptor_limit();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->soft, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tarvex::platform
