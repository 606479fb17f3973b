#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::core {

// ---------------------------------------------------------------------------
// Tasks for the primary threads

// A shared callable that makes a new task each time a primary thread calls it. It may
// be created on any thread; it is called on the primary thread that runs the task.
// The thread keeps a reference to the factory until the task it made has finished, so
// a task may be a coroutine lambda that uses the factory's captures.
using PrimaryTaskFactory = std::shared_ptr<const std::function<boost::asio::awaitable<void>()>>;

template <typename F>
PrimaryTaskFactory make_primary_task_factory(F&& make_task) {
    return std::make_shared<const std::function<boost::asio::awaitable<void>()>>(
        std::forward<F>(make_task));
}

namespace detail {
struct PrimaryTaskQueue;
}

// The sending end of one primary thread's task queue: unbounded, never blocks, cheap
// to copy and safe to use from any thread. The thread's queue closes when its last
// sender is gone.
class PrimaryTaskSender {
  public:
    explicit PrimaryTaskSender(std::shared_ptr<detail::PrimaryTaskQueue> queue);
    PrimaryTaskSender(const PrimaryTaskSender& other);
    PrimaryTaskSender(PrimaryTaskSender&& other) noexcept;
    PrimaryTaskSender& operator=(const PrimaryTaskSender& other);
    PrimaryTaskSender& operator=(PrimaryTaskSender&& other) noexcept;
    ~PrimaryTaskSender();

    // Queues `factory` for the thread; factories run in the order they were sent.
    void send(PrimaryTaskFactory factory) const;

  private:
    void release();
    std::shared_ptr<detail::PrimaryTaskQueue> queue_;
};

// The receiving end, owned by the primary thread.
class PrimaryTaskReceiver {
  public:
    explicit PrimaryTaskReceiver(std::shared_ptr<detail::PrimaryTaskQueue> queue);

    // The next factory in send order, or nothing once every sender is gone and the
    // queue is empty. Must be awaited on the thread's own event loop.
    boost::asio::awaitable<std::optional<PrimaryTaskFactory>> receive();

  private:
    std::shared_ptr<detail::PrimaryTaskQueue> queue_;
};

// The event loop of the calling primary thread; null on every other thread. Lets code that runs
// on a connection's thread schedule work of its own there (timers) without being handed it.
boost::asio::io_context* current_primary_context() noexcept;
namespace detail {
// Makes `context` the calling thread's current_primary_context() (null: none), for tests that
// run a primary thread's loop themselves.
void set_current_primary_context(boost::asio::io_context* context) noexcept;
}  // namespace detail

// A connected sender and receiver.
std::pair<PrimaryTaskSender, PrimaryTaskReceiver> make_primary_task_queue();

// What one primary thread is given when it is created.
struct PrimaryRuntime {
    std::optional<unsigned> core;  // the CPU to pin to, when pinning applies
    PrimaryTaskReceiver tasks;
    bool io_uring = false;  // the configured wish; the event loop is epoll either way

    // The thread's body: pins, builds the thread's single-threaded event loop and runs
    // every task the queue brings until the queue closes. Tasks it spawns are not
    // waited for; they are dropped with the loop when the queue closes.
    void run();
};

// ---------------------------------------------------------------------------
// Planning and starting the primary threads

inline constexpr std::string_view cpu_warning_some_unavailable =
    "Some CPU cores specified in cpu_affinity are not available; falling back to available cores";
inline constexpr std::string_view cpu_warning_none_available =
    "No CPU cores available for primary threads after applying cpu_affinity filter; falling "
    "back to all available cores";
inline constexpr std::string_view cpu_warning_unknown =
    "Cannot determine CPU cores for primary threads; falling back to all available cores";

struct PrimaryThreadPlan {
    unsigned thread_count = 1;
    // Thread k is pinned to cores[k]; absent when no thread is pinned.
    std::optional<std::vector<unsigned>> cores;
    // The affinity warning this plan calls for, if any.
    std::optional<std::string_view> warning;
};

// The plan for a given CPU set query and processor count (the query may be called
// twice: once more when the cpu_affinity filter leaves nothing).
PrimaryThreadPlan plan_primary_threads(
    const std::optional<std::vector<std::uint64_t>>& cpu_affinity,
    const std::function<Result<std::vector<unsigned>>()>& query_cpu_set, unsigned processor_count);

// The plan for this process; logs the plan's warning at WARN, at most one affinity
// warning per process.
PrimaryThreadPlan plan_primary_threads(
    const std::optional<std::vector<std::uint64_t>>& cpu_affinity);

// Plans the threads, records their number, and starts one thread named "Primary runtime" per
// planned CPU. Returns their senders in thread order, or the operating system's error when a
// thread cannot be created.
Result<std::vector<PrimaryTaskSender>> start_primary_runtime(
    bool io_uring, const std::optional<std::vector<std::uint64_t>>& cpu_affinity);

// Waits, at most `limit` in all, until every primary thread started so far has ended (each
// ends once its queue has closed and its loop has dropped its tasks), so that the process does
// not exit while a thread is still releasing its thread-specific state. False when some are
// still running at the limit; a later call waits for those again.
bool join_primary_threads(std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------
// The secondary runtime: a small multi-threaded event loop for background work

inline unsigned secondary_worker_count(unsigned primary_threads) {
    return primary_threads / 2 > 0 ? primary_threads / 2 : 1;
}

class SecondaryRuntime {
    struct Private {};

  public:
    SecondaryRuntime(Private, unsigned workers);
    ~SecondaryRuntime();
    SecondaryRuntime(const SecondaryRuntime&) = delete;
    SecondaryRuntime& operator=(const SecondaryRuntime&) = delete;

    static Result<std::shared_ptr<SecondaryRuntime>> create(unsigned workers);

    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    boost::asio::io_context& context() noexcept { return context_; }
    unsigned worker_count() const noexcept { return workers_; }

    // Event loops of one thread each, as many as the workers, for work that should stay on
    // one thread from start to end (a connection: no strand, no hand-off between threads).
    // Their threads start on the first call and stop with the runtime; after shutdown the
    // list is empty.
    std::vector<boost::asio::io_context::executor_type> single_thread_loops();

    // Stops the loop and joins the workers; tasks still on it are dropped. The steps added
    // with before_shutdown run first, in the order added, on the calling thread, while the
    // workers still run: a module's last work (an exporter's final export) is awaited there.
    void shutdown();

    // A step that blocks until the module's background work on this runtime has finished (or
    // its own time limit has passed). It must not be called from a worker of this runtime.
    void before_shutdown(std::function<void()> step);

  private:
    Result<void> start();

    unsigned workers_;
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::mutex loops_mutex_;
    bool loops_closed_ = false;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        loop_work_;
    std::vector<std::thread> loop_threads_;
    std::once_flag shutdown_once_;
    std::mutex steps_mutex_;
    std::vector<std::function<void()>> shutdown_steps_;
};

// max(1, primary_threads / 2) workers named "Secondary rt" (thread names are cut at
// 15 bytes on Linux).
Result<std::shared_ptr<SecondaryRuntime>> create_secondary_runtime(unsigned primary_threads);

// ---------------------------------------------------------------------------
// What every module's start receives

struct ModuleStartContext {
    std::vector<PrimaryTaskSender> primary_task_senders;  // in thread order
    std::shared_ptr<SecondaryRuntime> secondary_runtime;

    ModuleStartContext() = default;
    ModuleStartContext(std::vector<PrimaryTaskSender> senders,
                       std::shared_ptr<SecondaryRuntime> secondary);
    ModuleStartContext(ModuleStartContext&&) = default;
    ModuleStartContext& operator=(ModuleStartContext&&) = default;
    // Closes the primary queues in thread order, then shuts the secondary runtime down.
    ~ModuleStartContext();
};

// ---------------------------------------------------------------------------
// Process-wide runtime facts reported by the administration API

struct RuntimeInformationSnapshot {
    unsigned primary_threads = 0;
    bool io_uring_supported = false;
    bool io_uring_runtime_enabled = false;
};

class RuntimeInformation {
  public:
    static RuntimeInformation& instance();

    RuntimeInformationSnapshot read() const;
    void set_primary_threads(unsigned count);
    void set_io_uring_supported(bool supported);
    void set_io_uring_runtime_enabled(bool enabled);

  private:
    mutable std::shared_mutex lock_;
    RuntimeInformationSnapshot values_;
};

// Whether the kernel lets this process set up an io_uring instance.
bool probe_io_uring();

// ---------------------------------------------------------------------------
// The blocking pool: threads for file-system calls that must not run on an event loop

namespace detail {

// The blocking jobs that the loops of one execution context are waiting for. A loop may be
// dropped with its tasks still suspended (a primary thread whose queue closed): the context
// then waits here, as it shuts down, until every such job has posted its result back, since a
// job that finished later would post into a context already freed.
class BlockingJobs final : public boost::asio::execution_context::service {
  public:
    static inline boost::asio::execution_context::id id;

    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t running = 0;
    };

    explicit BlockingJobs(boost::asio::execution_context& owner);

    // Counts a job in; the job calls leave once its result has been posted and it holds
    // nothing of the context any more. The state outlives the context for that last call.
    std::shared_ptr<State> enter();
    static void leave(State& state);

  private:
    void shutdown() override;

    std::shared_ptr<State> state_;
};

}  // namespace detail

class BlockingPool {
  public:
    BlockingPool(unsigned threads, const char* thread_name);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread and resumes the caller on its own executor with the
    // job's result, or with nothing when the pool no longer takes jobs (or the job
    // threw). `job` must return a value.
    template <typename F>
    boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(F job);

    // Refuses new jobs, finishes the queued ones and joins the threads.
    void stop();
    bool accepting() const noexcept { return !stopped_.load(std::memory_order_acquire); }

  private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopped_{false};
    std::mutex stop_lock_;
};

// Threads of the process's blocking pool for `primary_threads` event loops: one per loop, as the
// calls it makes (opens, stats) mostly find what they need in memory and are short work for a
// CPU the server runs on, but at least four, so that a few calls still go on while others wait
// on a slow disk. A server confined to a few cores keeps no threads for the machine's others.
inline unsigned blocking_pool_size(unsigned primary_threads) {
    return std::clamp(primary_threads, 4u, 64u);
}

// The process's pool, created on first use and kept until the process ends. It is sized for the
// primary threads (blocking_pool_size); before they are planned, for the threads a plan without
// cpu_affinity would make.
BlockingPool& blocking_pool();

template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> BlockingPool::run(F job) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "blocking jobs return a value");
    auto initiate = [this, job = std::move(job)](auto handler) mutable {
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        if (!accepting()) {
            boost::asio::post(work, boost::asio::append(std::move(handler), std::optional<R>{}));
            return;
        }
        auto pending =
            boost::asio::use_service<detail::BlockingJobs>(
                boost::asio::query(
                    work, boost::asio::execution::context_as<boost::asio::execution_context&>))
                .enter();
        boost::asio::post(context_, [job = std::move(job), handler = std::move(handler),
                                     work = std::optional(std::move(work)),
                                     pending = std::move(pending)]() mutable {
            std::optional<R> result;
            try {
                result.emplace(job());
            } catch (...) {
            }
            boost::asio::post(*work, boost::asio::append(std::move(handler), std::move(result)));
            work.reset();
            detail::BlockingJobs::leave(*pending);
        });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                   void(std::optional<R>)>(
        std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace tarvex::core
