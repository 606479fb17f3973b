#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace tarvex::precompress {

class WorkerPool;

// Jobs queued inside WorkerPool::scope. The handle stays valid until the scope ends, so jobs
// may spawn further jobs through it. Jobs must not throw.
class WorkerScope {
  public:
    // Queues a job on the calling worker's own queue; idle workers take jobs from there.
    void spawn(std::function<void()> job);

  private:
    friend class WorkerPool;
    struct State;
    WorkerScope(WorkerPool& pool, State& state) : pool_(pool), state_(state) {}
    WorkerPool& pool_;
    State& state_;
};

// A fixed set of worker threads, each with its own job queue; a worker whose queue is empty
// takes jobs from the others' queues.
class WorkerPool {
  public:
    static constexpr std::size_t MAX_WORKERS = 65535;

    // Starts `workers` threads: 0 means one per logical processor, and counts above
    // MAX_WORKERS are capped. Fails when a thread cannot be started.
    static Result<std::unique_ptr<WorkerPool>> create(std::size_t workers);

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Lets queued jobs finish, then joins every worker.
    ~WorkerPool();

    std::size_t size() const noexcept { return threads_.size(); }

    // Runs `body` on one of the workers and returns once the body and every job it (or one of
    // its jobs) spawned have finished. Must not be called from a worker of this pool.
    void scope(const std::function<void(WorkerScope&)>& body);

  private:
    friend class WorkerScope;
    struct Task {
        std::function<void()> run;
        WorkerScope::State* scope;
    };
    struct Queue {
        std::mutex mutex;
        std::deque<Task> tasks;
    };

    WorkerPool() = default;
    void push(std::size_t queue, Task task);
    bool take(std::size_t self, Task& task);
    void work(std::size_t self);
    void execute(Task& task);
    std::size_t current_queue() const noexcept;
    void stop_and_join() noexcept;

    std::vector<std::unique_ptr<Queue>> queues_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> queued_{0};
    std::mutex sleep_mutex_;
    std::condition_variable sleep_cv_;
    bool stopping_ = false;
};

}  // namespace tarvex::precompress
