#include "entrypoint/medium_blocks.hpp"

#include <gtest/gtest.h>

namespace tarvex::medium_blocks {
namespace {

// Every request size lands in the smallest class that holds it, and a block of a class's size
// goes back to that same class: otherwise a freed block would serve a larger request than it
// holds, or never be reused.
TEST(MediumBlocks, EveryRequestSizeGetsTheSmallestClassThatHoldsIt) {
    for (std::size_t n = smallest_request; n <= largest_request; ++n) {
        const unsigned c = class_of(n);
        ASSERT_LT(c, class_count) << n;
        ASSERT_GE(size_of_class(c), n) << n;
        if (c > 0) {
            ASSERT_LT(size_of_class(c - 1), n) << n;
        }
        ASSERT_EQ(class_within(size_of_class(c)), c) << n;
    }
    EXPECT_EQ(size_of_class(0), smallest_block);
    EXPECT_EQ(size_of_class(class_count - 1), largest_request);
}

TEST(MediumBlocks, ABlockServesOnlyClassesItHolds) {
    for (std::size_t usable = smallest_block; usable <= 3 * largest_request; ++usable) {
        const unsigned c = class_within(usable);
        ASSERT_LT(c, class_count) << usable;
        ASSERT_LE(size_of_class(c), usable) << usable;
        if (c + 1 < class_count) {
            ASSERT_GT(size_of_class(c + 1), usable) << usable;
        }
    }
}

}  // namespace
}  // namespace tarvex::medium_blocks
