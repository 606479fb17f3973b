/*
 * Runs DebouncedFileWatcher against a real file in a temporary directory, with a 100 ms quiet
 * period. The fixture starts the watch before each test body; the handler then stores every batch
 * under the mutex and signals the condition variable, and the test waits in first() or sleeps
 * before it looks. Tests that read the batch vector directly must hold the same mutex. The timings
 * matter: sleeps after an action are longer than the quiet period, so that what it caused has
 * arrived.
 */
#include "platform/fs_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;

// Collects the handler's batches.
struct Batches {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<FsWatchBatch> batches;

    DebouncedFileWatcher::Handler handler() {
        return [this](FsWatchBatch b) {
            std::lock_guard lock(mutex);
            batches.push_back(std::move(b));
            cv.notify_all();
        };
    }
    // The events of the first batch, waiting up to `timeout` for it.
    std::optional<std::vector<FsEvent>> first(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // The predicate also covers a batch that came before the wait began, and ignores spurious
        // wakeups.
        if (!cv.wait_for(lock, timeout, [&] { return !batches.empty(); }))
            return std::nullopt;
        // Copies the events out, so the caller can read them without the lock. The batch stays in
        // place, so a second call returns the same one. std::get throws if the batch holds
        // something other than events, which fails the test.
        return std::get<std::vector<FsEvent>>(batches.front());
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return batches.size();
    }
};

class FsWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests running side by side out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("tarvex-fswatch-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "watched";
        // The temporary stream closes at the end of the statement, so this write is over before
        // the watch begins.
        std::ofstream(file_) << "a";
        auto w = DebouncedFileWatcher::create(100ms, batches_.handler());
        ASSERT_TRUE(w) << w.error().message();
        watcher_ = std::move(*w);
        ASSERT_TRUE(watcher_->watch(file_));
    }
    void TearDown() override {
        // Stops the watcher first, so that removing the directory is not reported to the handler.
        watcher_.reset();
        std::filesystem::remove_all(dir_);
    }

    static bool has(const std::vector<FsEvent>& events, FsEventKind kind) {
        return std::any_of(events.begin(), events.end(),
                           [&](const FsEvent& e) { return e.kind == kind; });
    }

    std::filesystem::path dir_;
    std::filesystem::path file_;
    Batches batches_;
    // Declared after batches_ and so destroyed before it: the handler keeps a raw pointer to
    // batches_.
    std::unique_ptr<DebouncedFileWatcher> watcher_;
};

TEST_F(FsWatchTest, BurstSettlesIntoOneBatch) {
    const auto start = std::chrono::steady_clock::now();
    // Writes fall at about 0, 20, 40 and 60 ms, each gap well under 100 ms. The batch can
    // therefore come no earlier than 60 + 100 = 160 ms after the start.
    for (int i = 0; i < 4; ++i) {
        std::ofstream(file_, std::ios::app) << "b";
        std::this_thread::sleep_for(20ms);
    }
    auto events = batches_.first(2s);
    ASSERT_TRUE(events);
    // Held until 100 ms passed without a further event.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 160ms);
    EXPECT_TRUE(has(*events, FsEventKind::Modify));
    for (const auto& e : *events)
        EXPECT_EQ(e.path, file_);
    // Long enough for a second quiet period to end, so a stray extra batch would be counted.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(batches_.count(), 1u);
}

TEST_F(FsWatchTest, AccessTimeTouchIsNoChange) {
    // Setting the access time alone, and setting both times with the modification time left as
    // it was (an attribute event for the kernel), are both no change.
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    const timespec atime_only[2] = {{1000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), atime_only, 0), 0);
    // st was read before the first call, but that call left the modification time alone through
    // UTIME_OMIT, so the value is still current.
    const timespec same_mtime[2] = {{2000, 0}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), same_mtime, 0), 0);
    auto events = batches_.first(400ms);
    ASSERT_TRUE(events);
    EXPECT_TRUE(has(*events, FsEventKind::Access));
    EXPECT_FALSE(has(*events, FsEventKind::Modify));
}

TEST_F(FsWatchTest, PermissionChangeAndRemovalAreChanges) {
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read);
    auto events = batches_.first(2s);
    ASSERT_TRUE(events);
    EXPECT_TRUE(has(*events, FsEventKind::Modify));

    // The permission batch has already been delivered, so the removal lands in a second one, at
    // index 1. first() would only return the earlier batch again, hence the sleep.
    std::filesystem::remove(file_);
    std::this_thread::sleep_for(400ms);
    std::lock_guard lock(batches_.mutex);
    ASSERT_EQ(batches_.batches.size(), 2u);
    EXPECT_TRUE(has(std::get<std::vector<FsEvent>>(batches_.batches[1]), FsEventKind::Remove));
}

TEST_F(FsWatchTest, FileInADirectoryMadeAgainIsWatchedAgain) {
    // Removing the whole directory ends its watch; one made again at the same path, moved
    // there or created, brings the watched file back, and later writes to it are seen.
    const auto aside = dir_.parent_path() / (dir_.filename().string() + "-aside");
    // A leftover directory with content would make the rename below fail.
    std::filesystem::remove_all(aside);
    for (const bool by_move : {false, true}) {
        if (by_move) {
            std::filesystem::rename(dir_, aside);
        } else {
            std::filesystem::remove_all(dir_);
        }
        std::this_thread::sleep_for(300ms);
        if (by_move) {
            std::filesystem::rename(aside, dir_);
        } else {
            std::filesystem::create_directories(dir_);
            std::ofstream(file_) << "again";
        }
        std::this_thread::sleep_for(400ms);
        // Counted once the directory's return has settled, so that only the write below can raise
        // the number.
        const std::size_t before = batches_.count();
        std::ofstream(file_, std::ios::app) << "more";
        std::this_thread::sleep_for(400ms);
        std::lock_guard lock(batches_.mutex);
        ASSERT_GT(batches_.batches.size(), before) << (by_move ? "moved" : "made again");
        EXPECT_TRUE(
            has(std::get<std::vector<FsEvent>>(batches_.batches.back()), FsEventKind::Modify));
    }
}

TEST(FsWatch, WatchingAMissingPathFails) {
    auto w = DebouncedFileWatcher::create(100ms, [](FsWatchBatch) {});
    ASSERT_TRUE(w);
    auto r = (*w)->watch("/nonexistent/tarvex/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Failed to watch '/nonexistent/tarvex/file': No such file or directory");
}

}  // namespace
}  // namespace tarvex::platform
