#include "types/tls/openssl_blocks.hpp"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::tls::openssl_blocks {
namespace {

void drain() {
    release();
    ASSERT_EQ(shelved(), 0u);
}

TEST(OpenSslBlocks, FreedBlockServesOnlyRequestsItsSizeHolds) {
    struct Case {
        std::size_t first, second;
        bool reused;
    };
    const Case cases[] = {
        {100, 100, true},    // the same size
        {100, 97, true},     // a smaller size of the same class
        {1, 16, true},       // the smallest class
        {0, 1, true},        // nothing asked: the smallest class
        {100, 200, false},   // too large for the block
        {100, 64, false},    // another class's shelf
        {1024, 1024, true},  // the largest class
    };
    for (const Case& c : cases) {
        drain();
        void* first = take(c.first);
        ASSERT_NE(first, nullptr);
        std::memset(first, 0x5a, c.first);
        give(first);
        void* second = take(c.second);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second == first, c.reused) << c.first << " then " << c.second;
        // Whatever was handed out holds the size asked for.
        std::memset(second, 0xa5, c.second);
        give(second);
    }
    drain();
}

TEST(OpenSslBlocks, ShelfIsLastInFirstOutAndBounded) {
    drain();
    std::vector<void*> blocks;
    for (unsigned i = 0; i < shelf_depth + 2; ++i)
        blocks.push_back(take(48));
    for (void* p : blocks)
        give(p);
    EXPECT_EQ(shelved(), shelf_depth);
    // The block freed last comes first: it is the one still in the CPU's caches.
    for (unsigned i = 0; i < shelf_depth; ++i)
        EXPECT_EQ(take(48), blocks[shelf_depth - 1 - i]);
    EXPECT_EQ(shelved(), 0u);
    for (unsigned i = 0; i < shelf_depth; ++i)
        give(blocks[i]);
    drain();
}

TEST(OpenSslBlocks, LargeBlocksAreNeverShelved) {
    drain();
    give(take(largest_request + class_step));
    give(take(64 * 1024));
    give(nullptr);
    EXPECT_EQ(shelved(), 0u);
}

TEST(OpenSslBlocks, ResizeKeepsContentsAndFreesOnZero) {
    drain();
    auto* p = static_cast<unsigned char*>(resize(nullptr, 40));
    ASSERT_NE(p, nullptr);
    for (unsigned i = 0; i < 40; ++i)
        p[i] = static_cast<unsigned char>(i);
    p = static_cast<unsigned char*>(resize(p, 5000));
    ASSERT_NE(p, nullptr);
    for (unsigned i = 0; i < 40; ++i)
        ASSERT_EQ(p[i], i);
    p = static_cast<unsigned char*>(resize(p, 20));
    ASSERT_NE(p, nullptr);
    for (unsigned i = 0; i < 20; ++i)
        ASSERT_EQ(p[i], i);
    EXPECT_EQ(resize(p, 0), nullptr);
    drain();
}

// Under the leak checker of a sanitizer build, blocks a thread left on its shelf would show
// as leaks: the thread's end frees them, and a block freed after that is not kept.
TEST(OpenSslBlocks, ThreadEndFreesItsShelf) {
    std::size_t left = 1;
    std::thread worker([&] {
        std::vector<void*> blocks;
        for (std::size_t size = 16; size <= largest_request; size *= 2)
            blocks.push_back(take(size));
        for (void* p : blocks)
            give(p);
        left = shelved();
    });
    worker.join();
    EXPECT_GT(left, 0u);
}

}  // namespace
}  // namespace tarvex::tls::openssl_blocks
