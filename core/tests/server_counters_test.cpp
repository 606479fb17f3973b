#include "core/server_counters.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvex::core {
namespace {

// More threads than shards, so that some threads share one: nothing counted may go missing.
TEST(ShardedCounter, SumsEveryThreadsChangesExactly) {
    ShardedCounter counter;
    constexpr int kThreads = ShardedCounter::kShards + 16;
    constexpr int kAdds = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < kAdds; ++i) {
                counter.fetch_add(2, std::memory_order_relaxed);
                counter.fetch_sub(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter.load(), std::int64_t{kThreads} * kAdds);
}

}  // namespace
}  // namespace tarvex::core
