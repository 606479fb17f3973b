/*
 * Exercises configuration watching on two levels: the queue that carries change notices and
 * errors, and the file watcher that turns real file system activity into such notices.
 * wait_changed links plain test code to the coroutine interface by running one changed() call
 * against a deadline. QueueWatcher puts a bare queue behind that interface, so both groups of
 * tests read notices the same way. The file tests depend on real time: their waits and pauses are
 * chosen around the watcher's debounce delay, so changing one can alter what a test proves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/configuration_adapter.hpp"

namespace tarvex::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits up to `timeout` for `changed`; nothing when the time ran out first.
std::optional<Result<void>> wait_changed(ConfigurationWatcher& watcher,
                                         std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    // The loop lives for this call only, so a notice can survive from one wait to the next only
    // inside the watcher or its queue.
    asio::io_context io;
    std::optional<Result<void>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, timeout);
            // The operator cancels the losing side and waits for it to end, so changed() has to
            // react to cancellation or a timeout would never return. An error inside the Result
            // still wins the race, because it is returned and not thrown.
            auto r = co_await (watcher.changed() || timer.async_wait(asio::use_awaitable));
            // Index 0 is changed() and index 1 the timer; after a timeout `out` stays empty.
            if (r.index() == 0)
                out = std::get<0>(r);
        },
        asio::detached);
    // The coroutine uses the locals by reference. run() returns once no work is left, so they
    // outlive it.
    io.run();
    return out;
}

struct QueueWatcher final : ConfigurationWatcher {
    // Open to replacement: the forwarding test puts in a queue that has already been filled.
    std::shared_ptr<WatchNotificationQueue> queue = WatchNotificationQueue::create();
    asio::awaitable<Result<void>> changed() override { return queue->receive(); }
};

TEST(WatchNotificationQueue, DeliversInOrderAndKeepsNoticesAcrossCancelledWaits) {
    QueueWatcher w;
    // A wait that times out takes nothing away.
    EXPECT_FALSE(wait_changed(w, 20ms));
    // A Result without an error is a change notice. Notices and errors share one queue, which
    // keeps their order. If the timed-out wait above were still registered, it could swallow this
    // notice.
    ASSERT_TRUE(w.queue->send({}));
    ASSERT_TRUE(w.queue->send(make_error("boom")));
    auto first = wait_changed(w, 1s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->has_value());
    auto second = wait_changed(w, 1s);
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().message(), "boom");
    EXPECT_EQ(w.queue->size(), 0u);
}

TEST(WatchNotificationQueue, WakesAWaiterFromAnotherThread) {
    QueueWatcher w;
    // The pause gives the main thread time to park in its wait first, so the send has to wake an
    // event loop that is running on another thread.
    std::thread sender([&] {
        std::this_thread::sleep_for(30ms);
        w.queue->send({});
    });
    auto r = wait_changed(w, 5s);
    // Join before any ASSERT: a failed one returns from the test, and destroying a joinable thread
    // ends the process.
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value());
}

TEST(WatchNotificationQueue, ClosedSenderDrainsThenReportsClosed) {
    QueueWatcher w;
    w.queue->send({});
    // Closing comes before anything is read, so the queued notice has to come out first and the
    // closed error only after it.
    w.queue->close_sender();
    auto a = wait_changed(w, 1s);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->has_value());
    auto b = wait_changed(w, 1s);
    ASSERT_TRUE(b);
    ASSERT_FALSE(b->has_value());
    EXPECT_EQ(b->error().message(), "Watcher channel closed");

    // A waiter parked before the sender goes away wakes up too.
    QueueWatcher parked;
    std::thread closer([&] {
        std::this_thread::sleep_for(30ms);
        parked.queue->close_sender();
    });
    auto c = wait_changed(parked, 5s);
    closer.join();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->error().message(), "Watcher channel closed");
}

TEST(WatchNotificationQueue, FullQueueBlocksTheSenderUntilTaken) {
    QueueWatcher w;
    // Nobody is receiving here, so every one of these sends has to return without waiting.
    for (std::size_t i = 0; i < WatchNotificationQueue::kCapacity; ++i)
        ASSERT_TRUE(w.queue->send({}));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        w.queue->send(make_error("33rd"));
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent);
    // Taking one notice frees one slot, which is all the blocked sender needs to finish.
    ASSERT_TRUE(wait_changed(w, 1s));
    sender.join();
    EXPECT_TRUE(sent);
    // One taken and one added bring the size back to kCapacity, which also leaves the queue full
    // for the next part.
    EXPECT_EQ(w.queue->size(), WatchNotificationQueue::kCapacity);

    // Dropping the receiver releases a blocked sender, which then drops its notice.
    std::atomic<int> result{-1};
    // -1 means the send has not returned yet, 1 that the notice was accepted and 0 that it was
    // refused.
    std::thread blocked([&] { result = w.queue->send({}) ? 1 : 0; });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(result, -1);
    // Has to come before the join: with the queue full and nobody reading, the thread would
    // otherwise stay blocked.
    w.queue->close_receiver();
    blocked.join();
    EXPECT_EQ(result, 0);
}

TEST(ForwardWatchEvents, FiltersAndReportsErrors) {
    using platform::FsEvent;
    using platform::FsEventKind;
    struct Case {
        platform::FsWatchBatch batch;
        std::optional<std::string> notice;  // "" for a change notice, else the error text
    };
    // One relevant event is enough, so Access with Modify gives a notice. Of several errors only
    // the first is passed on. The empty batches differ: no events means silence, while an empty
    // error list still reports a fallback text.
    const Case cases[] = {
        {std::vector<FsEvent>{{FsEventKind::Access, "a"}, {FsEventKind::Other, "a"}}, std::nullopt},
        {std::vector<FsEvent>{}, std::nullopt},
        {std::vector<FsEvent>{{FsEventKind::Access, "a"}, {FsEventKind::Modify, "a"}}, ""},
        {std::vector<FsEvent>{{FsEventKind::Create, "a"}}, ""},
        {std::vector<FsEvent>{{FsEventKind::Remove, "a"}}, ""},
        {std::vector<Error>{Error("first"), Error("second")}, "first"},
        {std::vector<Error>{}, "Unknown watcher error"},
    };
    for (const auto& c : cases) {
        // A new queue for each case, so that its size shows the effect of this batch alone.
        auto queue = WatchNotificationQueue::create();
        forward_watch_events(*queue, c.batch);
        if (!c.notice) {
            EXPECT_EQ(queue->size(), 0u);
            continue;
        }
        // Checked before the wait below, which takes the notice out. A batch gives at most one
        // notice, even for two errors.
        ASSERT_EQ(queue->size(), 1u);
        QueueWatcher w;
        w.queue = queue;
        auto r = wait_changed(w, 1s);
        ASSERT_TRUE(r);
        if (c.notice->empty()) {
            EXPECT_TRUE(r->has_value());
        } else {
            ASSERT_FALSE(r->has_value());
            EXPECT_EQ(r->error().message(), *c.notice);
        }
    }
}

class FileWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep test runs side by side apart. Removing the directory
        // first clears what an aborted run with the same id may have left.
        dir_ = std::filesystem::temp_directory_path() /
               ("tarvex-watch-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "main.conf";
        write("listen 80\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary, so the text is flushed and the file closed before write returns.
    // The default mode replaces the content in place, keeping the same inode; std::ios::app adds
    // to it.
    void write(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
        std::ofstream(file_, std::ios::binary | mode) << text;
    }

    // Called after SetUp has written the file, so that write comes before the watch begins. A
    // failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value; callers must check for null.
    std::unique_ptr<FileConfigurationWatcher> watch() {
        auto w = FileConfigurationWatcher::create({file_});
        EXPECT_TRUE(w) << w.error().message();
        return w ? std::move(*w) : nullptr;
    }

    std::filesystem::path dir_;
    std::filesystem::path file_;
};

TEST_F(FileWatcherTest, BurstOfWritesGivesOneNotice) {
    auto w = watch();
    ASSERT_TRUE(w);
    // Five writes about 10 ms apart span some 50 ms, close enough together to be merged. The 400
    // ms wait at the end would catch a late second notice.
    for (int i = 0; i < 5; ++i) {
        write("line\n", std::ios::app);
        std::this_thread::sleep_for(10ms);
    }
    auto r = wait_changed(*w, 2s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value());
    EXPECT_FALSE(wait_changed(*w, 400ms));
}

TEST_F(FileWatcherTest, SaveByRenamingATemporaryFileGivesANotice) {
    auto w = watch();
    ASSERT_TRUE(w);
    const auto temp = dir_ / ".main.conf.swp";
    std::ofstream(temp) << "listen 81\n";
    // Nothing is written through file_ itself: the rename puts another inode under the watched
    // name.
    std::filesystem::rename(temp, file_);
    auto r = wait_changed(*w, 2s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value());
}

TEST_F(FileWatcherTest, FileReplacedByRenameOrMadeAgainStaysWatched) {
    auto w = watch();
    ASSERT_TRUE(w);
    // Every save replaces the file: each must be seen, not only the first.
    for (int save = 0; save < 3; ++save) {
        const auto temp = dir_ / ("main.conf.tmp" + std::to_string(save));
        std::ofstream(temp) << "listen " << 81 + save << "\n";
        // Each round brings in a new inode, so a watch tied only to the first one would miss the
        // later saves.
        std::filesystem::rename(temp, file_);
        auto r = wait_changed(*w, 2s);
        ASSERT_TRUE(r) << "save " << save;
        EXPECT_TRUE(r->has_value());
        // Also proves that the queue is empty, so the next round cannot pass on a leftover notice.
        EXPECT_FALSE(wait_changed(*w, 300ms)) << "one save is one notice";
    }
    std::filesystem::remove(file_);
    // Takes the notice of the removal, so that the next wait can only be met by the file being
    // made again.
    ASSERT_TRUE(wait_changed(*w, 2s));
    write("listen 90\n");
    auto made_again = wait_changed(*w, 2s);
    ASSERT_TRUE(made_again);
    EXPECT_TRUE(made_again->has_value());
    write("listen 91\n");
    EXPECT_TRUE(wait_changed(*w, 2s)) << "the file made again is watched itself";
    // Other names in the directory are none of the watcher's business.
    std::ofstream(dir_ / "other.conf") << "x\n";
    std::filesystem::remove(dir_ / "other.conf");
    EXPECT_FALSE(wait_changed(*w, 400ms));
}

TEST_F(FileWatcherTest, TouchingOnlyTheAccessTimeWithTouchGivesNone) {
    auto w = watch();
    ASSERT_TRUE(w);
    // touch opens the file for writing before it sets the time.
    ASSERT_EQ(std::system(("touch -a '" + file_.string() + "'").c_str()), 0);
    EXPECT_FALSE(wait_changed(*w, 400ms));
    ASSERT_EQ(std::system(("touch -m '" + file_.string() + "'").c_str()), 0);
    EXPECT_TRUE(wait_changed(*w, 2s));
}

TEST_F(FileWatcherTest, DeleteGivesANotice) {
    auto w = watch();
    ASSERT_TRUE(w);
    std::filesystem::remove(file_);
    auto r = wait_changed(*w, 2s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value());
}

TEST_F(FileWatcherTest, AccessTimeTouchGivesNone) {
    auto w = watch();
    ASSERT_TRUE(w);
    // Reading the file and moving only its access time are no change.
    std::string content;
    std::ifstream(file_) >> content;
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The first element is the access time, the second the modification time; UTIME_OMIT leaves
    // that one alone.
    const timespec atime_only[2] = {{12345, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), atime_only, 0), 0);
    // Here the modification time is set explicitly, but to the value it already has, which must
    // not count as a change.
    const timespec same_mtime[2] = {{23456, 0}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), same_mtime, 0), 0);
    EXPECT_FALSE(wait_changed(*w, 400ms));
    // Moving the modification time is one.
    const timespec mtime[2] = {{0, UTIME_OMIT}, {12345, 0}};
    // 12345 seconds after the epoch lies far before the file's real time, so a move backwards has
    // to count too, not only a newer time.
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), mtime, 0), 0);
    auto r = wait_changed(*w, 2s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value());
}

TEST_F(FileWatcherTest, MissingFileFailsCreation) {
    // One of the two files exists, yet creation fails as a whole, and the error names the missing
    // one.
    auto w = FileConfigurationWatcher::create({file_, dir_ / "gone.conf"});
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message().find("gone.conf"), std::string::npos) << w.error().message();
}

TEST_F(FileWatcherTest, NoticeWaitsInTheQueueUntilTaken) {
    auto w = watch();
    ASSERT_TRUE(w);
    write("listen 82\n");
    std::this_thread::sleep_for(400ms);  // debounced and queued by now
    // Shorter than the other waits on purpose: the notice arrived while nobody was waiting, so it
    // has to be there already.
    auto r = wait_changed(*w, 50ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value());
}

TEST_F(FileWatcherTest, DroppingWithAFullQueueDoesNotHang) {
    auto w = watch();
    ASSERT_TRUE(w);
    // More notices than the queue holds: the debouncing thread ends up blocked on a send.
    for (std::size_t i = 0; i < WatchNotificationQueue::kCapacity + 3; ++i) {
        write("x");
        // Long enough for each write to become a notice of its own instead of merging with the
        // next.
        std::this_thread::sleep_for(130ms);
    }
    // Destroying the watcher has to release its blocked thread. There is no value to check: a
    // failure shows as a test that never ends.
    w.reset();
    SUCCEED();
}

}  // namespace
}  // namespace tarvex::core
