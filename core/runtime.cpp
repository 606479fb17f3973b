#include "core/runtime.hpp"

#include <linux/io_uring.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/logger.hpp"
#include "core/primary_cores.hpp"
#include "platform/cpu_affinity.hpp"

namespace tarvex::core {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Task queues

namespace detail {

struct PrimaryTaskQueue {
    std::mutex mutex;
    std::deque<PrimaryTaskFactory> items;
    std::size_t senders = 0;
    // Set once the receiver runs: wake-ups are posted to its event loop.
    std::optional<asio::any_io_executor> receiver_executor;
    // The timer the receiver sleeps on, while it sleeps; only touched on its thread
    // (except for the pointer itself, which the mutex guards).
    asio::steady_timer* sleeping = nullptr;
    bool wake_pending = false;
};

namespace {

// Called with the queue's mutex held. Posting under the mutex matters: the receiver
// decides to end (and then destroys its event loop) under the same mutex, so a wake-up
// is never posted to a loop that is already gone.
void wake_receiver_locked(const std::shared_ptr<PrimaryTaskQueue>& queue) {
    if (!queue->receiver_executor || queue->wake_pending)
        return;  // the receiver looks at the queue before it first sleeps
    queue->wake_pending = true;
    asio::post(*queue->receiver_executor, [queue] {
        std::lock_guard lock(queue->mutex);
        queue->wake_pending = false;
        if (queue->sleeping != nullptr)
            queue->sleeping->cancel();
    });
}

}  // namespace
}  // namespace detail

PrimaryTaskSender::PrimaryTaskSender(std::shared_ptr<detail::PrimaryTaskQueue> queue)
    : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

PrimaryTaskSender::PrimaryTaskSender(const PrimaryTaskSender& other) : queue_(other.queue_) {
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }
}

PrimaryTaskSender::PrimaryTaskSender(PrimaryTaskSender&& other) noexcept
    : queue_(std::move(other.queue_)) {}

PrimaryTaskSender& PrimaryTaskSender::operator=(const PrimaryTaskSender& other) {
    if (this != &other) {
        PrimaryTaskSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PrimaryTaskSender& PrimaryTaskSender::operator=(PrimaryTaskSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

PrimaryTaskSender::~PrimaryTaskSender() {
    release();
}

void PrimaryTaskSender::release() {
    if (!queue_)
        return;
    {
        std::lock_guard lock(queue_->mutex);
        if (--queue_->senders == 0)
            detail::wake_receiver_locked(queue_);
    }
    queue_.reset();
}

void PrimaryTaskSender::send(PrimaryTaskFactory factory) const {
    if (!queue_ || !factory)
        return;
    std::lock_guard lock(queue_->mutex);
    queue_->items.push_back(std::move(factory));
    detail::wake_receiver_locked(queue_);
}

PrimaryTaskReceiver::PrimaryTaskReceiver(std::shared_ptr<detail::PrimaryTaskQueue> queue)
    : queue_(std::move(queue)) {}

asio::awaitable<std::optional<PrimaryTaskFactory>> PrimaryTaskReceiver::receive() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
    for (;;) {
        {
            std::lock_guard lock(queue_->mutex);
            if (!queue_->receiver_executor)
                queue_->receiver_executor = executor;
            if (!queue_->items.empty()) {
                PrimaryTaskFactory next = std::move(queue_->items.front());
                queue_->items.pop_front();
                co_return next;
            }
            if (queue_->senders == 0) {
                queue_->receiver_executor.reset();  // no wake-up can follow
                co_return std::nullopt;
            }
            queue_->sleeping = &timer;
        }
        // Nothing runs on this thread between the check above and the wait below, so
        // a wake-up posted by a sender cannot slip in between and be lost.
        boost::system::error_code ec;
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(queue_->mutex);
        queue_->sleeping = nullptr;
    }
}

std::pair<PrimaryTaskSender, PrimaryTaskReceiver> make_primary_task_queue() {
    auto queue = std::make_shared<detail::PrimaryTaskQueue>();
    return {PrimaryTaskSender(queue), PrimaryTaskReceiver(queue)};
}

// ---------------------------------------------------------------------------
// The primary thread

namespace {

void log_task_failure(std::exception_ptr failure) {
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log_message(LogLevel::Error, fmt::format("A primary task failed: {}", e.what()));
    } catch (...) {
        log_message(LogLevel::Error, "A primary task failed with an unknown exception");
    }
}

asio::awaitable<void> primary_main_task(PrimaryTaskReceiver& tasks) {
    auto executor = co_await asio::this_coro::executor;
    while (auto factory = co_await tasks.receive()) {
        asio::awaitable<void> task = (**factory)();
        // The task may be a coroutine lambda living inside the factory: the factory
        // stays referenced until the task is done, not just until the call returns.
        asio::co_spawn(executor, std::move(task),
                       [keep = std::move(*factory)](std::exception_ptr failure) {
                           log_task_failure(failure);
                       });
    }
}

}  // namespace

namespace {
thread_local asio::io_context* primary_context = nullptr;
}  // namespace

asio::io_context* current_primary_context() noexcept {
    return primary_context;
}

void detail::set_current_primary_context(asio::io_context* context) noexcept {
    primary_context = context;
}

void PrimaryRuntime::run() {
    if (core)
        platform::pin_current_thread(*core);  // a refused pin is not fatal

    std::optional<asio::io_context> context;
    try {
        context.emplace(1);
    } catch (const std::exception& e) {
        // Ends the process through the crash handler: a primary thread without an
        // event loop would silently serve nothing.
        throw std::runtime_error(
            fmt::format("Failed to create the runtime for primary tasks: {}", e.what()));
    }

    // Asio's Linux loop is epoll; io_uring is carried but never selects anything.
    RuntimeInformation::instance().set_io_uring_runtime_enabled(false);

    asio::co_spawn(*context, primary_main_task(tasks), [&context](std::exception_ptr failure) {
        log_task_failure(failure);
        // The queue is closed: drop the loop with every task still on it.
        context->stop();
    });
    primary_context = &*context;
    context->run();
    primary_context = nullptr;
}

// ---------------------------------------------------------------------------
// Planning

namespace {

OnceFlag cpu_affinity_warning_once;

}  // namespace

PrimaryThreadPlan plan_primary_threads(
    const std::optional<std::vector<std::uint64_t>>& cpu_affinity,
    const std::function<Result<std::vector<unsigned>>()>& query_cpu_set, unsigned processor_count) {
    PrimaryThreadPlan plan;
    auto unpinned = [&](PrimaryThreadPlan& p) {
        p.thread_count = std::max(1u, processor_count);
        p.cores.reset();
    };
    auto pinned = [](PrimaryThreadPlan& p, std::vector<unsigned> cores) {
        p.thread_count = static_cast<unsigned>(cores.size());
        p.cores = std::move(cores);
    };

    auto available = query_cpu_set();
    // A mask without any of the CPUs we can plan with would mean zero threads: treat
    // it like an unreadable mask.
    if (!available || available->empty()) {
        if (cpu_affinity)
            plan.warning = cpu_warning_unknown;
        unpinned(plan);
        return plan;
    }
    if (!cpu_affinity) {
        pinned(plan, std::move(*available));
        return plan;
    }

    std::vector<unsigned> kept;
    for (unsigned cpu : *available) {
        if (std::find(cpu_affinity->begin(), cpu_affinity->end(), std::uint64_t{cpu}) !=
            cpu_affinity->end()) {
            kept.push_back(cpu);
        }
    }
    if (kept.empty()) {
        plan.warning = cpu_warning_none_available;
        auto again = query_cpu_set();
        if (again && !again->empty()) {
            pinned(plan, std::move(*again));
        } else {
            unpinned(plan);
        }
        return plan;
    }
    bool dropped = std::any_of(cpu_affinity->begin(), cpu_affinity->end(), [&](std::uint64_t cpu) {
        return std::find(kept.begin(), kept.end(), cpu) == kept.end();
    });
    if (dropped)
        plan.warning = cpu_warning_some_unavailable;
    pinned(plan, std::move(kept));
    return plan;
}

PrimaryThreadPlan plan_primary_threads(
    const std::optional<std::vector<std::uint64_t>>& cpu_affinity) {
    PrimaryThreadPlan plan =
        plan_primary_threads(cpu_affinity, platform::process_cpu_set, platform::processor_count());
    if (plan.warning)
        log_once(cpu_affinity_warning_once, LogLevel::Warn, *plan.warning);
    return plan;
}

// ---------------------------------------------------------------------------
// Starting the primary threads

namespace {

constexpr std::size_t primary_thread_stack = 2 * 1024 * 1024;

// The primary threads started so far and not yet joined. They are joinable: the process must
// not end while one of them is still ending, because a thread that ends runs the destructors
// of its thread-specific data (among them the TLS library's per-thread state), and the
// library frees that same state at process exit.
struct PrimaryThreadList {
    std::mutex mutex;
    std::vector<pthread_t> threads;
};

PrimaryThreadList& primary_thread_list() {
    // Never destroyed: a thread may be started or joined while the process exits.
    static PrimaryThreadList* list = new PrimaryThreadList();
    return *list;
}

void* primary_thread_entry(void* argument) {
    std::unique_ptr<PrimaryRuntime> runtime(static_cast<PrimaryRuntime*>(argument));
    platform::set_current_thread_name("Primary runtime");
    runtime->run();
    return nullptr;
}

}  // namespace

namespace {

std::mutex primary_cores_mutex;
std::vector<unsigned> primary_cores;  // under primary_cores_mutex

}  // namespace

std::vector<unsigned> primary_thread_cores() {
    std::lock_guard lock(primary_cores_mutex);
    return primary_cores;
}

void keep_current_thread_off_primary_cores() {
    // A refusal below leaves the thread where it was.
    const std::vector<unsigned> taken = primary_thread_cores();
    std::vector<unsigned> free;
    if (!taken.empty()) {
        if (auto available = platform::process_cpu_set()) {
            for (unsigned cpu : *available)
                if (std::find(taken.begin(), taken.end(), cpu) == taken.end())
                    free.push_back(cpu);
        }
    }
    if (!free.empty()) {
        platform::restrict_current_thread(free);
        return;
    }
    // No core is free of primary threads: the thread may run on any of the process's. A thread
    // started by a primary thread would otherwise keep that thread's one core.
    platform::unpin_current_thread();
}

Result<std::vector<PrimaryTaskSender>> start_primary_runtime(
    bool io_uring, const std::optional<std::vector<std::uint64_t>>& cpu_affinity) {
    PrimaryThreadPlan plan = plan_primary_threads(cpu_affinity);
    {
        std::lock_guard lock(primary_cores_mutex);
        primary_cores = plan.cores.value_or(std::vector<unsigned>{});
    }
    RuntimeInformation& information = RuntimeInformation::instance();
    information.set_primary_threads(plan.thread_count);
    information.set_io_uring_supported(probe_io_uring());

    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) {
        return make_error(std::system_category().message(error));
    }
    pthread_attr_setstacksize(&attributes, primary_thread_stack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);

    std::vector<PrimaryTaskSender> senders;
    senders.reserve(plan.thread_count);
    for (unsigned k = 0; k < plan.thread_count; ++k) {
        auto [sender, receiver] = make_primary_task_queue();
        std::optional<unsigned> core;
        if (plan.cores)
            core = (*plan.cores)[k % plan.cores->size()];
        auto* runtime = new PrimaryRuntime{core, std::move(receiver), io_uring};
        pthread_t thread;
        if (int error = pthread_create(&thread, &attributes, primary_thread_entry, runtime);
            error != 0) {
            delete runtime;
            pthread_attr_destroy(&attributes);
            // Returning drops the senders collected so far, which closes their queues
            // and lets those threads end.
            return make_error(std::system_category().message(error));
        }
        {
            std::lock_guard lock(primary_thread_list().mutex);
            primary_thread_list().threads.push_back(thread);
        }
        senders.push_back(std::move(sender));
    }
    pthread_attr_destroy(&attributes);
    return senders;
}

bool join_primary_threads(std::chrono::milliseconds limit) {
    std::vector<pthread_t> threads;
    {
        std::lock_guard lock(primary_thread_list().mutex);
        threads.swap(primary_thread_list().threads);
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    const auto limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    deadline.tv_sec += static_cast<time_t>(limit_ns / 1'000'000'000);
    deadline.tv_nsec += static_cast<long>(limit_ns % 1'000'000'000);
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    bool all = true;
    std::vector<pthread_t> left;
    for (pthread_t thread : threads) {
        if (::pthread_timedjoin_np(thread, nullptr, &deadline) != 0) {
            all = false;
            left.push_back(thread);
        }
    }
    if (!left.empty()) {
        // Still running (a queue that some holder keeps open): joined by a later call.
        std::lock_guard lock(primary_thread_list().mutex);
        auto& list = primary_thread_list().threads;
        list.insert(list.end(), left.begin(), left.end());
    }
    return all;
}

// ---------------------------------------------------------------------------
// The secondary runtime

SecondaryRuntime::SecondaryRuntime(Private, unsigned workers)
    : workers_(workers), context_(static_cast<int>(workers)) {}

Result<std::shared_ptr<SecondaryRuntime>> SecondaryRuntime::create(unsigned workers) {
    if (workers == 0)
        return make_error("the secondary runtime needs at least one worker");
    std::shared_ptr<SecondaryRuntime> runtime;
    try {
        runtime = std::make_shared<SecondaryRuntime>(Private{}, workers);
    } catch (const std::exception& e) {
        return make_error("Failed to build the secondary runtime: {}", e.what());
    }
    if (auto started = runtime->start(); !started)
        return tl::unexpected(started.error());
    return runtime;
}

Result<void> SecondaryRuntime::start() {
    work_.emplace(context_.get_executor());
    try {
        for (unsigned i = 0; i < workers_; ++i) {
            threads_.emplace_back([this] {
                platform::set_current_thread_name("Secondary rt");
                context_.run();
            });
        }
    } catch (const std::system_error& e) {
        shutdown();
        return make_error("Failed to build the secondary runtime: {}", e.what());
    }
    return {};
}

std::vector<boost::asio::io_context::executor_type> SecondaryRuntime::single_thread_loops() {
    std::lock_guard lock(loops_mutex_);
    if (loops_.empty() && !loops_closed_) {
        try {
            for (unsigned i = 0; i < workers_; ++i) {
                auto& loop = *loops_.emplace_back(std::make_unique<boost::asio::io_context>(1));
                loop_work_.emplace_back(loop.get_executor());
                loop_threads_.emplace_back([&loop] {
                    platform::set_current_thread_name("Secondary rt");
                    loop.run();
                });
            }
        } catch (const std::system_error& e) {
            // Fewer loops than workers still serve; none leaves the caller without.
            log_message(LogLevel::Warn,
                        fmt::format("Failed to start a secondary event loop: {}", e.what()));
            while (loop_work_.size() > loop_threads_.size())
                loop_work_.pop_back();
            while (loops_.size() > loop_threads_.size())
                loops_.pop_back();
        }
    }
    std::vector<boost::asio::io_context::executor_type> executors;
    if (loops_closed_)
        return executors;
    executors.reserve(loops_.size());
    for (auto& loop : loops_)
        executors.push_back(loop->get_executor());
    return executors;
}

void SecondaryRuntime::before_shutdown(std::function<void()> step) {
    std::lock_guard lock(steps_mutex_);
    shutdown_steps_.push_back(std::move(step));
}

void SecondaryRuntime::shutdown() {
    std::call_once(shutdown_once_, [this] {
        std::vector<std::function<void()>> steps;
        {
            std::lock_guard lock(steps_mutex_);
            steps.swap(shutdown_steps_);
        }
        for (auto& step : steps) {
            step();
        }
        work_.reset();
        context_.stop();
        {
            std::lock_guard lock(loops_mutex_);
            loops_closed_ = true;
            loop_work_.clear();
            for (auto& loop : loops_)
                loop->stop();
        }
        auto join = [](std::thread& thread) {
            // A worker that shuts its own runtime down cannot join itself.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else if (thread.joinable()) {
                thread.join();
            }
        };
        for (auto& thread : threads_)
            join(thread);
        for (auto& thread : loop_threads_)
            join(thread);
    });
}

SecondaryRuntime::~SecondaryRuntime() {
    shutdown();
}

Result<std::shared_ptr<SecondaryRuntime>> create_secondary_runtime(unsigned primary_threads) {
    return SecondaryRuntime::create(secondary_worker_count(primary_threads));
}

// ---------------------------------------------------------------------------
// Start context

ModuleStartContext::ModuleStartContext(std::vector<PrimaryTaskSender> senders,
                                       std::shared_ptr<SecondaryRuntime> secondary)
    : primary_task_senders(std::move(senders)), secondary_runtime(std::move(secondary)) {}

ModuleStartContext::~ModuleStartContext() {
    while (!primary_task_senders.empty()) {
        // Thread order: the first thread's queue closes first.
        primary_task_senders.erase(primary_task_senders.begin());
    }
    if (secondary_runtime) {
        secondary_runtime->shutdown();
        secondary_runtime.reset();
    }
}

// ---------------------------------------------------------------------------
// Runtime information

RuntimeInformation& RuntimeInformation::instance() {
    // Never destroyed: detached primary threads may still write while the process exits.
    static RuntimeInformation* information = new RuntimeInformation();
    return *information;
}

RuntimeInformationSnapshot RuntimeInformation::read() const {
    std::shared_lock lock(lock_);
    return values_;
}

void RuntimeInformation::set_primary_threads(unsigned count) {
    std::unique_lock lock(lock_);
    values_.primary_threads = count;
}

void RuntimeInformation::set_io_uring_supported(bool supported) {
    std::unique_lock lock(lock_);
    values_.io_uring_supported = supported;
}

void RuntimeInformation::set_io_uring_runtime_enabled(bool enabled) {
    std::unique_lock lock(lock_);
    values_.io_uring_runtime_enabled = enabled;
}

bool probe_io_uring() {
#ifdef __NR_io_uring_setup
    io_uring_params params;
    std::memset(&params, 0, sizeof(params));
    long fd = syscall(__NR_io_uring_setup, 1, &params);
    if (fd < 0)
        return false;  // ENOSYS, or switched off by the administrator (EPERM)
    close(static_cast<int>(fd));
    return true;
#else
    return false;
#endif
}

// ---------------------------------------------------------------------------
// Blocking pool

detail::BlockingJobs::BlockingJobs(boost::asio::execution_context& owner)
    : service(owner), state_(std::make_shared<State>()) {}

std::shared_ptr<detail::BlockingJobs::State> detail::BlockingJobs::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
    return state_;
}

void detail::BlockingJobs::leave(State& state) {
    std::lock_guard lock(state.mutex);
    if (--state.running == 0)
        state.idle.notify_all();
}

void detail::BlockingJobs::shutdown() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
}

BlockingPool::BlockingPool(unsigned threads, const char* thread_name) {
    work_.emplace(context_.get_executor());
    std::string name = thread_name;
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        threads_.emplace_back([this, name] {
            platform::set_current_thread_name(name.c_str());
            // The pool is made by the first thread that needs it, often a pinned primary
            // thread: its threads would keep that thread's one core, every blocking call of
            // the process taking turns there with that thread's requests.
            platform::unpin_current_thread();
            context_.run();
        });
    }
}

void BlockingPool::stop() {
    std::lock_guard lock(stop_lock_);
    if (stopped_.exchange(true, std::memory_order_acq_rel))
        return;
    // Queued jobs still run: run() returns once the last one is done.
    work_.reset();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

BlockingPool::~BlockingPool() {
    stop();
}

BlockingPool& blocking_pool() {
    // Never destroyed: primary threads are never joined and may open files until the
    // process ends.
    static BlockingPool* pool = [] {
        unsigned loops = RuntimeInformation::instance().read().primary_threads;
        if (loops == 0) {
            loops = plan_primary_threads(std::nullopt, platform::process_cpu_set,
                                         platform::processor_count())
                        .thread_count;
        }
        return new BlockingPool(blocking_pool_size(loops), "Blocking pool");
    }();
    return *pool;
}

}  // namespace tarvex::core
