/*
 * Exercises the allocator table that http2_session_memory() hands to nghttp2, calling its four
 * callbacks directly instead of running a session. Blocks freed in the small size classes are kept
 * as spares for later requests, and http2_session_memory_spares() counts them. That store outlives
 * a single test, so the tests empty it with release_http2_session_memory() before they start and
 * again when they end; otherwise a spare left by one would change the counts and pointers seen by
 * the next.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

#include "modules/http-server/server/http2_session_memory.hpp"

namespace tarvex::http_server {
namespace {

// Sanitized builds give every block back, so that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool recycles = false;
#else
constexpr bool recycles = true;
#endif

nghttp2_mem& mem() {
    return *http2_session_memory();
}

void* allocate(std::size_t size) {
    return mem().malloc(size, mem().mem_user_data);
}
void release(void* block) {
    mem().free(block, mem().mem_user_data);
}

// Sizes nghttp2 asks for: its small records, a head's copy of fields, and buffers past the kept
// classes.
constexpr std::size_t sizes[] = {0, 1, 47, 48, 49, 200, 1008, 1009, 4096, 70000};

TEST(Http2SessionMemory, BlocksAreAlignedAndHoldWhatWasAskedFor) {
    release_http2_session_memory();
    // Size 0 is among the sizes and must give a real block too, not null.
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        auto* block = static_cast<unsigned char*>(allocate(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
        std::memset(block, 0xA5, size);
        release(block);
    }
    release_http2_session_memory();
}

TEST(Http2SessionMemory, FreedSmallBlocksServeTheNextOfTheirSize) {
    if (!recycles)
        GTEST_SKIP() << "sanitized builds keep no blocks";
    release_http2_session_memory();
    // The block is asked for at 200 bytes but must also serve 250, so it has to be as large as its
    // class, not merely as the request.
    void* first = allocate(200);
    release(first);
    EXPECT_EQ(http2_session_memory_spares(), 1u);
    EXPECT_EQ(allocate(250), first);  // same class
    EXPECT_EQ(http2_session_memory_spares(), 0u);
    release(first);
    // A block past the kept classes goes back at once.
    release(allocate(4096));
    EXPECT_EQ(http2_session_memory_spares(), 1u);
    release_http2_session_memory();
    EXPECT_EQ(http2_session_memory_spares(), 0u);
}

// A block costs what the allocator's own block of the size asked for costs: nothing is added
// to it that would move it into a larger size class.
TEST(Http2SessionMemory, BlocksCostNoMoreThanThePlainAllocation) {
    release_http2_session_memory();
    for (std::size_t size : {std::size_t{64}, std::size_t{256}, std::size_t{1024}}) {
        SCOPED_TRACE(size);
        // The plain block stays allocated while the other is made, so the two are separate blocks.
        // With glibc on a 64-bit machine, 64 bytes give 72 usable ones, while 64 plus a 16-byte
        // header would give 88 and fail the comparison.
        void* plain = std::malloc(size);
        void* block = allocate(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(malloc_usable_size(block), malloc_usable_size(plain));
        release(block);
        std::free(plain);
    }
    release_http2_session_memory();
}

TEST(Http2SessionMemory, CallocClearsAKeptBlock) {
    release_http2_session_memory();
    auto* dirty = static_cast<unsigned char*>(allocate(300));
    std::memset(dirty, 0xFF, 300);
    release(dirty);
    // 3 times 100 is the 300 bytes just released, so a recycling build returns the block still
    // full of 0xFF unless calloc clears it.
    auto* clean = static_cast<unsigned char*>(mem().calloc(3, 100, mem().mem_user_data));
    ASSERT_NE(clean, nullptr);
    if (recycles) {
        EXPECT_EQ(clean, dirty);
    }
    for (std::size_t i = 0; i < 300; ++i) {
        ASSERT_EQ(clean[i], 0) << i;
    }
    release(clean);
    EXPECT_EQ(mem().calloc(SIZE_MAX / 2, 4, mem().mem_user_data), nullptr);
    release_http2_session_memory();
}

TEST(Http2SessionMemory, ReallocKeepsTheBytes) {
    release_http2_session_memory();
    struct Case {
        std::size_t from, to;
    };
    const Case cases[] = {{10, 40}, {40, 10}, {10, 900}, {500, 5000}, {5000, 200000}, {3000, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        auto* block = static_cast<unsigned char*>(allocate(c.from));
        for (std::size_t i = 0; i < c.from; ++i)
            block[i] = static_cast<unsigned char>(i * 7);
        // From here only the new pointer may be used or released, as the old block may have moved.
        auto* grown = static_cast<unsigned char*>(mem().realloc(block, c.to, mem().mem_user_data));
        ASSERT_NE(grown, nullptr);
        for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) {
            ASSERT_EQ(grown[i], static_cast<unsigned char>(i * 7)) << i;
        }
        std::memset(grown, 0, c.to);
        release(grown);
    }
    void* fresh = mem().realloc(nullptr, 64, mem().mem_user_data);
    ASSERT_NE(fresh, nullptr);
    // Resizing to 0 frees the block and returns null, so nothing is left to release.
    EXPECT_EQ(mem().realloc(fresh, 0, mem().mem_user_data), nullptr);
    release(nullptr);
    release_http2_session_memory();
}

}  // namespace
}  // namespace tarvex::http_server
