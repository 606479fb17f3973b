/*
 * Checks the pool from outside, through create, size, scope and spawn. Jobs report back through
 * variables owned by the test, which are atomic or locked where several workers touch them.
 * Because scope returns only after the last job has finished, the test reads the results
 * afterwards without further synchronisation.
 */
#include "utils/precompress/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace tarvex::precompress {
namespace {

TEST(WorkerPoolTest, SizeFollowsTheRequestWithZeroMeaningOnePerProcessor) {
    // hardware_concurrency may return 0 when the count is unknown; one thread is expected then.
    const std::size_t cpus = std::max(1U, std::thread::hardware_concurrency());
    for (const auto& [requested, expected] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, cpus}, {1, 1}, {3, 3}}) {
        auto pool = WorkerPool::create(requested);
        ASSERT_TRUE(pool);
        EXPECT_EQ((*pool)->size(), expected) << requested;
    }
}

TEST(WorkerPoolTest, ScopeWaitsForEveryJobIncludingJobsSpawnedByJobs) {
    auto pool = WorkerPool::create(4);
    ASSERT_TRUE(pool);
    for (int round = 0; round < 2; ++round) {  // a pool serves one scope after another
        std::atomic<int> done{0};
        std::thread::id body_thread;
        (*pool)->scope([&](WorkerScope& scope) {
            body_thread = std::this_thread::get_id();
            for (int i = 0; i < 500; ++i) {
                scope.spawn([&scope, &done] {
                    // The nested job is counted as pending before its parent finishes, so the
                    // scope cannot end between the two. With 500 parents and one nested job each,
                    // done reaches 1000.
                    scope.spawn([&done] { done.fetch_add(1); });
                    done.fetch_add(1);
                });
            }
        });
        EXPECT_EQ(done.load(), 1000);
        EXPECT_NE(body_thread, std::this_thread::get_id()) << "the body runs on a worker";
    }
}

TEST(WorkerPoolTest, IdleWorkersTakeJobsQueuedByAnother) {
    // Every job waits until all four run at once; that only happens when the workers that
    // did not queue them take them from the queuing worker.
    constexpr int WORKERS = 4;
    auto pool = WorkerPool::create(WORKERS);
    ASSERT_TRUE(pool);
    std::atomic<int> running{0};
    std::atomic<int> met{0};
    std::mutex threads_mutex;
    std::set<std::thread::id> threads;
    (*pool)->scope([&](WorkerScope& scope) {
        for (int i = 0; i < WORKERS; ++i) {
            scope.spawn([&] {
                {
                    std::lock_guard lock(threads_mutex);
                    threads.insert(std::this_thread::get_id());
                }
                running.fetch_add(1);
                // The time limit turns a pool that does not share out its jobs into a failed check
                // instead of a hang.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (running.load() < WORKERS && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                if (running.load() == WORKERS) {
                    met.fetch_add(1);
                }
            });
        }
    });
    EXPECT_EQ(met.load(), WORKERS);
    // A waiting job holds its worker, so four jobs running at once must have been on four
    // different threads.
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(WORKERS));
}

TEST(WorkerPoolTest, SingleWorkerRunsEverythingInOrder) {
    auto pool = WorkerPool::create(1);
    ASSERT_TRUE(pool);
    std::vector<int> order;
    (*pool)->scope([&](WorkerScope& scope) {
        for (int i = 0; i < 100; ++i) {
            // The vector needs no lock because the one worker runs both the body and the jobs; it
            // takes its own queue from the front, which gives the order 0 to 99.
            scope.spawn([&order, i] { order.push_back(i); });
        }
    });
    ASSERT_EQ(order.size(), 100U);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

}  // namespace
}  // namespace tarvex::precompress
