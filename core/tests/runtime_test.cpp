/*
 * Checks how the process plans its threads, starts them, feeds them work and shuts them down.
 * Planning is tested as a plain function fed by a CPU query, while the runtimes and the blocking
 * pool run real threads that report back through promises, futures and atomics. The queue tests
 * share one shape: the receiver moves into a std::thread that builds a PrimaryRuntime and runs it,
 * and join() can return only after the last sender is gone. Jobs capture locals by reference, so
 * those locals must outlive the threads that use them. Tests that need certain CPUs or tools skip
 * themselves where these are absent.
 */
#include "core/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/logger.hpp"
#include "platform/cpu_affinity.hpp"

namespace tarvex::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Cpus = std::vector<unsigned>;
using Affinity = std::optional<std::vector<std::uint64_t>>;

// Both ends are included, so range(0, 7) gives eight CPUs; a `from` above `to` gives an empty
// list.
Cpus range(unsigned from, unsigned to) {
    Cpus cpus;
    for (unsigned c = from; c <= to; ++c)
        cpus.push_back(c);
    return cpus;
}

// The CPU set comes from a lambda and not from the machine, so the table holds on any host. The
// fallback count passed in is 12, which no set in the table has as its size, so a plan of 12
// threads shows that the fallback was taken.
TEST(PlanPrimaryThreads, Table) {
    struct Case {
        const char* name;
        Affinity affinity;
        std::optional<Cpus> process_set;  // absent: the query fails
        // Absent means that the threads stay unpinned, which is not the same as an empty list.
        std::optional<Cpus> expected_cores;
        unsigned expected_threads;
        std::optional<std::string_view> warning;
    };
    // Two rows traced: {6, 2, 6} against CPUs 0 to 7 gives the sorted cores {2, 6} and two threads
    // without a warning. {64, 65} against CPUs 0 to 3 matches nothing, so the plan takes the whole
    // set, four threads, and carries a warning.
    const Case cases[] = {
        {"no filter", std::nullopt, range(0, 7), range(0, 7), 8, std::nullopt},
        {"filter order and repeats do not matter", Affinity{{6, 2, 6}}, range(0, 7), Cpus{2, 6}, 2,
         std::nullopt},
        {"some listed cores missing", Affinity{{2, 99}}, range(0, 7), Cpus{2}, 1,
         cpu_warning_some_unavailable},
        {"no listed core available", Affinity{{64, 65}}, range(0, 3), range(0, 3), 4,
         cpu_warning_none_available},
        {"empty filter", Affinity{std::vector<std::uint64_t>{}}, range(0, 3), range(0, 3), 4,
         cpu_warning_none_available},
        {"sparse process set", std::nullopt, Cpus{1, 3, 5}, Cpus{1, 3, 5}, 3, std::nullopt},
        {"single cpu", std::nullopt, Cpus{0}, Cpus{0}, 1, std::nullopt},
        {"mask unreadable, no filter", std::nullopt, std::nullopt, std::nullopt, 12, std::nullopt},
        {"mask unreadable, filter", Affinity{{1}}, std::nullopt, std::nullopt, 12,
         cpu_warning_unknown},
        // A mask holding only CPUs beyond 63 would plan zero threads.
        {"nothing plannable in the mask", std::nullopt, Cpus{}, std::nullopt, 12, std::nullopt},
    };
    for (const auto& c : cases) {
        // The checks below do not stop the loop, so this tells which row a failure belongs to.
        SCOPED_TRACE(c.name);
        // The return type is spelled out because the two returns have different types and could
        // not be deduced.
        auto query = [&]() -> Result<Cpus> {
            if (!c.process_set)
                return make_error("refused");
            return *c.process_set;
        };
        PrimaryThreadPlan plan = plan_primary_threads(c.affinity, query, 12);
        EXPECT_EQ(plan.thread_count, c.expected_threads);
        EXPECT_EQ(plan.cores, c.expected_cores);
        EXPECT_EQ(plan.warning, c.warning);
    }
}

// A filter of {9} matches none of CPUs 0 to 3, so the planner asks for the set again to use all of
// it. When that second query is refused, the plan takes the fallback of 6 threads without cores,
// yet its warning is still the one about the filter.
TEST(PlanPrimaryThreads, FallsBackUnpinnedWhenTheSecondQueryFails) {
    int calls = 0;
    auto query = [&]() -> Result<Cpus> {
        if (++calls == 1)
            return range(0, 3);
        return make_error("refused");
    };
    PrimaryThreadPlan plan = plan_primary_threads(Affinity{{9}}, query, 6);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(plan.thread_count, 6u);
    EXPECT_FALSE(plan.cores);
    EXPECT_EQ(plan.warning, cpu_warning_none_available);
}

// The three affinity warnings share one once-flag: whichever comes first is the only
// one the process ever writes.
TEST(PlanPrimaryThreads, WritesAtMostOneAffinityWarningPerProcess) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The child does the logging and the parent reads it through the pipe, so the redirected
    // stdout and the logger set up here do not touch the test process.
    pid_t pid = fork();
    if (pid == 0) {
        // Done before the logger starts, so that whatever it writes to stdout lands in the pipe.
        dup2(out[1], STDOUT_FILENO);
        if (!init_logger(false, false))
            _exit(10);
        // The returned plans carry their own warnings however often one was written: three calls
        // here yield two different warnings but a single line of output.
        auto none = plan_primary_threads(Affinity{{100000}});
        auto some = plan_primary_threads(Affinity{{platform::process_cpu_set()->front(), 100000}});
        plan_primary_threads(Affinity{{100000}});
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which could add foreign text to the pipe. The codes 10 and 11 tell a failed logger start
        // from a wrong warning.
        _exit(none.warning == cpu_warning_none_available &&
                      some.warning == cpu_warning_some_unavailable
                  ? 0
                  : 11);
    }
    // The parent has to give up its own write end: while it is open, read() never reports the end
    // of the data and the loop below would hang.
    close(out[1]);
    std::string written;
    char buffer[1024];
    ssize_t n;
    // The pipe is drained before waitpid, since a child blocked on a full pipe could not exit.
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
        written.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Equal positions mean that the first warning in the output is this one. Both searches would
    // also agree on npos if nothing had been written, which the line count below rules out.
    EXPECT_EQ(written.find(" WARN] " + std::string(cpu_warning_none_available) + "\n"),
              written.find(" WARN]"))
        << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
}

TEST(SecondaryRuntime, WorkerCountNamesAndWork) {
    // The expected counts are half the primary count, rounded down and at least one: 3 gives 1,
    // and 9 gives 4.
    const std::pair<unsigned, unsigned> sizes[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1},
                                                   {4, 2}, {8, 4}, {9, 4}};
    for (auto [primary, workers] : sizes)
        EXPECT_EQ(secondary_worker_count(primary), workers) << primary;

    auto runtime = create_secondary_runtime(6);
    ASSERT_TRUE(runtime) << runtime.error().message();
    ASSERT_EQ((*runtime)->worker_count(), 3u);

    // Three jobs that only finish together prove three workers run at once.
    std::atomic<int> arrived{0};
    std::mutex names_lock;
    std::set<std::string> names;
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 3; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        jobs.push_back(done->get_future());
        // `done` is captured by value, so the promise lives as long as the job; the rest is
        // captured by reference and outlives the wait below.
        asio::post((*runtime)->executor(), [&, done] {
            char name[16] = {};
            // Linux thread names take at most 16 bytes with the terminator, so this buffer holds
            // any of them.
            pthread_getname_np(pthread_self(), name, sizeof(name));
            {
                std::lock_guard lock(names_lock);
                names.insert(name);
            }
            ++arrived;
            // With fewer than three workers running at once the count would stay below 3, and the
            // futures would time out after ten seconds.
            while (arrived.load() < 3)
                std::this_thread::yield();
            done->set_value();
        });
    }
    for (auto& job : jobs)
        ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
    // Three equal names collapse into one set element, so this also fails if a single worker is
    // named differently.
    EXPECT_EQ(names, std::set<std::string>{"Secondary rt"});
    (*runtime)->shutdown();
}

// Every loop is run by a thread of its own, and they all stop with the runtime.
TEST(SecondaryRuntime, SingleThreadLoops) {
    auto runtime = create_secondary_runtime(6);
    ASSERT_TRUE(runtime) << runtime.error().message();
    auto loops = (*runtime)->single_thread_loops();
    ASSERT_EQ(loops.size(), 3u);
    EXPECT_EQ((*runtime)->single_thread_loops(), loops);
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::vector<std::future<void>> jobs;
    // Two rounds put six jobs on three loops. Three thread ids at the end mean that the second
    // round found the same threads as the first.
    for (int round = 0; round < 2; ++round) {
        for (auto& loop : loops) {
            auto done = std::make_shared<std::promise<void>>();
            jobs.push_back(done->get_future());
            asio::post(loop, [&, done, loop] {
                EXPECT_TRUE(loop.running_in_this_thread());
                std::lock_guard guard(lock);
                threads.insert(std::this_thread::get_id());
                done->set_value();
            });
        }
    }
    for (auto& job : jobs)
        ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(threads.size(), 3u);
    (*runtime)->shutdown();
    EXPECT_TRUE(loops[0].context().stopped());
    EXPECT_TRUE((*runtime)->single_thread_loops().empty());
}

// What a thread sees of itself, gathered on that thread and compared later on the test's own.
struct ThreadReport {
    std::string name;
    std::thread::id id;
    Cpus allowed;
};

// Reads the mask of the calling thread, so it has to be called on the thread under test. The
// result is ascending, which lets two masks be compared as lists.
Cpus allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    Cpus cpus;
    for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    }
    return cpus;
}

// One factory sent to every sender: it must run once on every thread, each thread
// named and pinned as planned.
TEST(PrimaryRuntime, FactorySentToEverySenderRunsOncePerPinnedThread) {
    auto available = platform::process_cpu_set();
    ASSERT_TRUE(available);
    if (available->size() < 2)
        GTEST_SKIP() << "needs two CPUs";
    Cpus wanted{(*available)[0], (*available)[1]};

    // The filter is given in reverse order; the pins are compared as a set, so it does not matter
    // which thread gets which CPU.
    auto senders = start_primary_runtime(true, Affinity{{wanted[1], wanted[0]}});
    ASSERT_TRUE(senders) << senders.error().message();
    ASSERT_EQ(senders->size(), 2u);
    auto information = RuntimeInformation::instance().read();
    EXPECT_EQ(information.primary_threads, 2u);

    std::mutex lock;
    std::vector<ThreadReport> reports;
    std::atomic<int> runs{0};
    // The body never suspends while it holds the lock, so the guard is released on the thread that
    // took it.
    auto factory = make_primary_task_factory([&]() -> asio::awaitable<void> {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard guard(lock);
        reports.push_back({name, std::this_thread::get_id(), allowed_cpus()});
        // Counted after the report is stored: whoever reads 2 here knows that both reports are in.
        ++runs;
        co_return;
    });
    for (auto& sender : *senders)
        sender.send(factory);
    // Polls for about five seconds at least before giving up, so a lost run ends in a failed check
    // and not in a hang.
    for (int i = 0; i < 5000 && runs.load() < 2; ++i)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // a second run would show up here

    std::lock_guard guard(lock);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].id, reports[1].id);
    std::set<Cpus> pins;
    for (const auto& r : reports) {
        EXPECT_EQ(r.name, "Primary runtime");
        pins.insert(r.allowed);
    }
    // Each thread may run on exactly one CPU. Two threads pinned to the same one would leave a
    // single element in the set.
    EXPECT_EQ(pins, (std::set<Cpus>{Cpus{wanted[0]}, Cpus{wanted[1]}}));
    // Our loop is epoll whatever the configuration asks for.
    EXPECT_FALSE(RuntimeInformation::instance().read().io_uring_runtime_enabled);
}

TEST(PrimaryRuntime, RunsFactoriesInOrderAndDropsItsTasksWhenTheQueueCloses) {
    auto [sender, receiver] = make_primary_task_queue();
    std::vector<int> order;
    std::promise<void> dropped;
    auto dropped_future = dropped.get_future();
    // Lives in a coroutine's frame and fulfils the promise when that frame is destroyed, which
    // makes the dropping of a suspended task visible from outside.
    struct OnDestroy {
        std::promise<void>* promise;
        ~OnDestroy() { promise->set_value(); }
    };
    // Sent before the thread exists: queued, then run in order.
    for (int i = 0; i < 3; ++i) {
        sender.send(make_primary_task_factory([&order, i]() -> asio::awaitable<void> {
            order.push_back(i);
            co_return;
        }));
    }
    sender.send(make_primary_task_factory([&dropped]() -> asio::awaitable<void> {
        OnDestroy guard{&dropped};
        // With a 24 hour wait the task cannot end by itself within the test, so only the
        // destruction of its frame can fulfil the promise.
        asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
        co_await forever.async_wait(asio::use_awaitable);
    }));
    // The lambda is mutable because the receiver it captured has to be moved on into the runtime.
    std::thread thread([r = std::move(receiver)]() mutable {
        PrimaryRuntime runtime{std::nullopt, std::move(r), false};
        runtime.run();
    });
    auto copy = sender;  // the queue stays open while any copy lives
    { auto gone = std::move(sender); }
    std::this_thread::sleep_for(20ms);
    // One sender is gone but its copy lives, so after 20 ms the task must still be suspended and
    // not dropped.
    EXPECT_EQ(dropped_future.wait_for(0ms), std::future_status::timeout);
    { auto gone = std::move(copy); }
    thread.join();  // returns only because the last sender went
    // The vector needs no lock: the runtime's thread wrote it, and join() orders those writes
    // before this read.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // The suspended task went down with the thread's loop.
    EXPECT_EQ(dropped_future.wait_for(0ms), std::future_status::ready);
}

// Many threads send and then drop their senders while the queue's thread runs: every
// factory sent is called exactly once, and the thread ends once the last sender goes
// (repeated to shake out races between the last release and the thread's end).
TEST(PrimaryRuntime, ConcurrentSendersLoseNothingAndCloseTheQueue) {
    for (int round = 0; round < 20; ++round) {
        auto [sender, receiver] = make_primary_task_queue();
        std::atomic<int> called{0};
        std::thread primary([r = std::move(receiver)]() mutable {
            PrimaryRuntime runtime{std::nullopt, std::move(r), false};
            runtime.run();
        });
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([copy = sender, &called]() mutable {
                // The count rises when the factory is called, not when the coroutine runs. The
                // inner lambda captures nothing, so its coroutine does not depend on the closure,
                // which is gone at once.
                auto counting = make_primary_task_factory([&called] {
                    ++called;
                    return []() -> asio::awaitable<void> { co_return; }();
                });
                for (int i = 0; i < 250; ++i)
                    copy.send(counting);
                // Releases this thread's sender at the end of its body, so that the four releases
                // compete with each other and with the test's own.
                auto gone = std::move(copy);
            });
        }
        { auto gone = std::move(sender); }
        for (auto& t : senders)
            t.join();
        primary.join();
        // Four threads send 250 times each, which makes 1000 calls; a lost factory gives less and
        // a repeated one more.
        ASSERT_EQ(called.load(), 1000) << "round " << round;
    }
}

TEST(ModuleStartContext, TeardownClosesThePrimaryQueuesThenStopsTheSecondaryRuntime) {
    auto [sender, receiver] = make_primary_task_queue();
    std::thread primary([r = std::move(receiver)]() mutable {
        PrimaryRuntime runtime{std::nullopt, std::move(r), false};
        runtime.run();
    });
    auto secondary = create_secondary_runtime(2);
    ASSERT_TRUE(secondary);
    // A handle of the test's own keeps the runtime object alive after the context is gone, so that
    // it can still be asked whether it stopped.
    std::shared_ptr<SecondaryRuntime> handle = *secondary;
    {
        std::vector<PrimaryTaskSender> senders;
        // The sender is moved, not copied: one left in the test would keep the queue open and the
        // join below would never return.
        senders.push_back(std::move(sender));
        ModuleStartContext context(std::move(senders), handle);
        EXPECT_FALSE(handle->context().stopped());
    }
    primary.join();  // its queue closed with the context
    EXPECT_TRUE(handle->context().stopped());
}

TEST(BlockingPool, SizedByThePrimaryThreadsNotTheMachine) {
    // The primary count is held between 4 and 64: 2 gives 4, 15 stays 15, and 100 gives 64.
    const std::pair<unsigned, unsigned> sizes[] = {{0, 4}, {1, 4},   {2, 4},   {4, 4},
                                                   {5, 5}, {15, 15}, {64, 64}, {100, 64}};
    for (auto [primary, threads] : sizes)
        EXPECT_EQ(blocking_pool_size(primary), threads) << primary;
}

TEST(BlockingPool, ResumesOnTheCallersLoopAndRefusesOnceStopped) {
    BlockingPool pool(2, "Test pool");
    asio::io_context context;
    auto result = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<std::pair<bool, bool>> {
            auto caller = std::this_thread::get_id();
            // The job itself compares thread ids, so the value is true only if it ran away from
            // the caller's thread; a failed run counts as false.
            auto value =
                co_await pool.run([caller] { return std::this_thread::get_id() != caller; });
            bool back_on_caller = std::this_thread::get_id() == caller;
            co_return std::make_pair(value.value_or(false), back_on_caller);
        },
        asio::use_future);
    context.run();
    EXPECT_EQ(result.get(), std::make_pair(true, true));

    pool.stop();
    // A run() that ran out of work leaves the context stopped. Without the restart the next run()
    // would return at once and refused.get() would wait forever.
    context.restart();
    auto refused = asio::co_spawn(context, pool.run([] { return 1; }), asio::use_future);
    context.run();
    EXPECT_FALSE(refused.get().has_value());
}

// A primary thread whose queue closes drops its loop with the tasks still on it, one of them
// waiting on the blocking pool: the loop goes only once the job has posted its result back,
// which would otherwise land in a context already freed.
TEST(BlockingPool, ADroppedLoopWaitsForTheJobsItsTasksWaitOn) {
    BlockingPool pool(1, "Test pool");
    auto [sender, receiver] = make_primary_task_queue();
    std::promise<void> started;
    auto started_future = started.get_future();
    std::atomic<bool> finished{false};
    sender.send(make_primary_task_factory([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        co_await pool.run([&] {
            started.set_value();
            // Long enough for the queue to close while the job is still running, which is the
            // overlap under test.
            std::this_thread::sleep_for(200ms);
            finished = true;
            return 0;
        });
        timer.expires_after(1ms);
    }));
    std::thread primary([r = std::move(receiver)]() mutable {
        PrimaryRuntime runtime{std::nullopt, std::move(r), false};
        runtime.run();
    });
    // Dropping the sender earlier could close the queue before the task had reached the pool.
    started_future.wait();
    { auto gone = std::move(sender); }
    primary.join();
    // Checked right after the join: had the thread ended without waiting for the job, its 200 ms
    // sleep would most likely still be going on and the flag be false.
    EXPECT_TRUE(finished.load());
    pool.stop();
}

// Run under taskset by the test below; prints what this process would plan.
TEST(RuntimeProbe, DISABLED_PrintPlan) {
    PrimaryThreadPlan plan = plan_primary_threads(std::nullopt);
    std::string cores;
    for (unsigned c : plan.cores.value_or(Cpus{}))
        cores += (cores.empty() ? "" : ",") + std::to_string(c);
    // The test below looks for this line word for word, so both have to change together. An
    // unpinned plan prints an empty core list.
    std::printf("plan threads=%u cores=%s secondary=%u\n", plan.thread_count, cores.c_str(),
                secondary_worker_count(plan.thread_count));
}

TEST(PrimaryRuntime, PlanFollowsTheProcessCpuSetUnderTaskset) {
    auto available = platform::process_cpu_set();
    ASSERT_TRUE(available);
    if (available->size() < 2 || (*available)[0] != 0 || (*available)[1] != 1) {
        GTEST_SKIP() << "needs CPUs 0 and 1";
    }
    if (std::system("command -v taskset >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no taskset";
    // The path names this process by its id because /proc/self/exe would be resolved inside
    // taskset and start taskset itself.
    std::string command = "taskset -c 0,1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_also_run_disabled_tests "
                          "--gtest_filter=RuntimeProbe.DISABLED_PrintPlan 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), child) != nullptr)
        output += buffer;
    ASSERT_EQ(pclose(child), 0) << output;
    // Searched for as a part of the output, since the test framework prints lines of its own
    // around it. Two primary threads give one secondary worker.
    EXPECT_NE(output.find("plan threads=2 cores=0,1 secondary=1\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace tarvex::core
