#include "utils/precompress/worker_pool.hpp"

#include <system_error>

namespace tarvex::precompress {

struct WorkerScope::State {
    std::size_t pending = 1;  // the body itself, then every spawned job not yet finished
    std::mutex mutex;
    std::condition_variable done;
};

namespace {

struct CurrentWorker {
    const WorkerPool* pool = nullptr;
    std::size_t index = 0;
};
thread_local CurrentWorker current_worker;

}  // namespace

void WorkerScope::spawn(std::function<void()> job) {
    {
        std::lock_guard lock(state_.mutex);
        ++state_.pending;
    }
    pool_.push(pool_.current_queue(), WorkerPool::Task{std::move(job), &state_});
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::create(std::size_t workers) {
    if (workers == 0) {
        workers = std::max(1U, std::thread::hardware_concurrency());
    }
    workers = std::min(workers, MAX_WORKERS);
    std::unique_ptr<WorkerPool> pool(new WorkerPool());
    pool->queues_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        pool->queues_.push_back(std::make_unique<Queue>());
    }
    pool->threads_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            pool->threads_.emplace_back([raw = pool.get(), i] { raw->work(i); });
        }
    } catch (const std::system_error& error) {
        pool->stop_and_join();
        return make_error(error.code().message());
    }
    return pool;
}

WorkerPool::~WorkerPool() {
    stop_and_join();
}

void WorkerPool::stop_and_join() noexcept {
    {
        std::lock_guard lock(sleep_mutex_);
        stopping_ = true;
    }
    sleep_cv_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

std::size_t WorkerPool::current_queue() const noexcept {
    return current_worker.pool == this ? current_worker.index : 0;
}

void WorkerPool::push(std::size_t queue, Task task) {
    {
        std::lock_guard lock(queues_[queue]->mutex);
        queues_[queue]->tasks.push_back(std::move(task));
        // Counted under the queue's lock, so that the job's taker cannot count it out first;
        // and under the sleep mutex, so that a worker about to sleep cannot miss it.
        std::lock_guard sleep_lock(sleep_mutex_);
        queued_.fetch_add(1);
    }
    sleep_cv_.notify_one();
}

bool WorkerPool::take(std::size_t self, Task& task) {
    if (queued_.load() == 0) {
        return false;
    }
    // The own queue first, oldest job first; then the others', newest job first, so that an
    // owner and a thief rarely want the same end.
    {
        Queue& own = *queues_[self];
        std::lock_guard lock(own.mutex);
        if (!own.tasks.empty()) {
            task = std::move(own.tasks.front());
            own.tasks.pop_front();
            queued_.fetch_sub(1);
            return true;
        }
    }
    const std::size_t count = queues_.size();
    for (std::size_t step = 1; step < count; ++step) {
        Queue& other = *queues_[(self + step) % count];
        std::lock_guard lock(other.mutex);
        if (!other.tasks.empty()) {
            task = std::move(other.tasks.back());
            other.tasks.pop_back();
            queued_.fetch_sub(1);
            return true;
        }
    }
    return false;
}

void WorkerPool::execute(Task& task) {
    task.run();
    task.run = nullptr;
    WorkerScope::State& scope = *task.scope;
    // Notify under the lock: the waiter owns the state and may destroy it as soon as it sees
    // the count reach zero.
    std::lock_guard lock(scope.mutex);
    if (--scope.pending == 0) {
        scope.done.notify_all();
    }
}

void WorkerPool::work(std::size_t self) {
    current_worker = {this, self};
    for (;;) {
        Task task;
        if (take(self, task)) {
            execute(task);
            continue;
        }
        std::unique_lock lock(sleep_mutex_);
        sleep_cv_.wait(lock, [&] { return stopping_ || queued_.load() > 0; });
        if (stopping_ && queued_.load() == 0) {
            return;
        }
    }
}

void WorkerPool::scope(const std::function<void(WorkerScope&)>& body) {
    WorkerScope::State state;
    // Lives until every job has finished, so jobs may keep spawning through it.
    WorkerScope handle(*this, state);
    push(current_queue(), Task{[&handle, &body] { body(handle); }, &state});
    std::unique_lock lock(state.mutex);
    state.done.wait(lock, [&] { return state.pending == 0; });
}

}  // namespace tarvex::precompress
