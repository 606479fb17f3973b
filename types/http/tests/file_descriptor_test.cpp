#include "types/http/file_descriptor.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context context(1);
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run();
    return result.get();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_from_position(const FileHandle& file, std::size_t max = 64) {
    std::string out(max, '\0');
    ssize_t n = ::read(file.native_handle(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The cache is per thread; each test drains what earlier tests parked by aging it out.
class FileDescriptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-fd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        root = base / "root";
        outside = base / "outside";
        fs::create_directories(root / "real");
        fs::create_directories(outside);
        write_file(root / "real" / "file.txt", "inside");
        write_file(outside / "file.txt", "outside");
        // The cache's clock stands still during a test and moves only when the test says,
        // so that "within 200 ms" holds however slowly a loaded machine runs. Moving it on
        // first ages out what earlier tests parked; aged files still count as parked until
        // a purge, so they are closed as well.
        detail::freeze_cache_clock_for_testing(true);
        detail::advance_cache_clock_for_testing(250ms);
        detail::close_parked_files_for_testing();
    }
    void TearDown() override {
        detail::advance_cache_clock_for_testing(250ms);
        detail::freeze_cache_clock_for_testing(false);
        detail::use_component_walk_for_testing(false);
        fs::remove_all(base);
    }

    FileResult<FileDescriptor> open(const fs::path& path,
                                    SymlinkPolicy policy = SymlinkPolicy::Allowed) {
        return run(open_file_descriptor(root, path, policy));
    }

    // Opening marks a handle (clears close-on-exec) so that a reused handle can be
    // told from a newly opened one, whose descriptor number may well be the same.
    static void mark(const FileDescriptor& d) { fcntl(d.file()->native_handle(), F_SETFD, 0); }
    static bool marked(const FileDescriptor& d) {
        return (fcntl(d.file()->native_handle(), F_GETFD) & FD_CLOEXEC) == 0;
    }

    fs::path base, root, outside;
};

TEST_F(FileDescriptorTest, ReleasedFileIsReusedRewoundWithin200msAndNotAfter) {
    auto path = root / "real" / "file.txt";
    {
        auto first = open(path);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(read_from_position(*first->file(), 3), "ins");
        mark(*first);
    }
    EXPECT_EQ(parked_file_count(), 1u);
    {
        auto second = open(path);
        ASSERT_TRUE(second);
        EXPECT_TRUE(marked(*second));
        EXPECT_EQ(read_from_position(*second->file()), "inside");
        EXPECT_EQ(parked_file_count(), 0u);
        mark(*second);
    }
    detail::advance_cache_clock_for_testing(250ms);
    auto third = open(path);
    ASSERT_TRUE(third);
    EXPECT_FALSE(marked(*third));
    EXPECT_EQ(parked_file_count(), 0u);  // the stale one was closed

    // keep_position leaves the offset alone on release.
    third->set_keep_position(true);
    EXPECT_EQ(read_from_position(*third->file(), 2), "in");
    { auto gone = std::move(*third); }
    auto fourth = open(path);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(read_from_position(*fourth->file()), "side");
}

TEST_F(FileDescriptorTest, ReplacedFileIsNeverServedFromTheCache) {
    auto path = root / "real" / "file.txt";
    { ASSERT_TRUE(open(path)); }
    // A deploy renames a new version into place.
    write_file(root / "real" / "file.txt.new", "new version");
    fs::rename(root / "real" / "file.txt.new", path);
    auto reopened = run(file_descriptor_metadata(root, path, SymlinkPolicy::Allowed));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(read_from_position(*reopened->first.file()), "new version");
    EXPECT_EQ(reopened->second.size, 11u);
    EXPECT_TRUE(reopened->second.is_regular());
}

TEST_F(FileDescriptorTest, FailedOpenIsRememberedFor200ms) {
    auto path = root / "real" / "later.txt";
    auto first = open(path);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(std::errc::no_such_file_or_directory));
    write_file(path, "now here");
    auto second = open(path);  // answered from memory: the file system is not asked
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), first.error().code());
    EXPECT_EQ(second.error().message(), first.error().message());
    // Another policy is another key.
    EXPECT_TRUE(open(path, SymlinkPolicy::Denied));
    detail::advance_cache_clock_for_testing(250ms);
    EXPECT_TRUE(open(path));
}

TEST_F(FileDescriptorTest, ParkedFileIsKeptPerPolicy) {
    auto path = root / "real" / "file.txt";
    {
        auto allowed = open(path, SymlinkPolicy::Allowed);
        ASSERT_TRUE(allowed);
        mark(*allowed);
    }
    auto denied = open(path, SymlinkPolicy::Denied);
    ASSERT_TRUE(denied);
    EXPECT_FALSE(marked(*denied));
    EXPECT_EQ(parked_file_count(), 1u);
    detail::advance_cache_clock_for_testing(250ms);
}

TEST_F(FileDescriptorTest, PurgeRunsOnReleaseOnceManyFilesAreParkedAndAged) {
    {
        std::vector<FileDescriptor> held;
        for (int i = 0; i < 300; ++i) {
            auto path = root / ("f" + std::to_string(i));
            write_file(path, "x");
            auto d = open(path);
            ASSERT_TRUE(d);
            held.push_back(std::move(*d));
        }
    }
    // Every one is fresh, so the purges on the way found nothing to close.
    EXPECT_GE(parked_file_count(), 300u);
    detail::advance_cache_clock_for_testing(250ms);
    { ASSERT_TRUE(open(root / "real" / "file.txt")); }
    EXPECT_EQ(parked_file_count(), 1u);
}

TEST_F(FileDescriptorTest, DirectoryOpens) {
    auto d = run(file_descriptor_metadata(root, root / "real", SymlinkPolicy::Denied));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(d->second.is_directory());
}

struct PolicyCase {
    const char* path;  // below the test's base directory
    SymlinkPolicy policy;
    std::string expect;  // the content read, or "denied", or "missing"
};

// Both ways of refusing links: openat2 and the descriptor-by-descriptor walk.
class SymlinkPolicyTest : public FileDescriptorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SymlinkPolicyTest, Table) {
    detail::use_component_walk_for_testing(GetParam());
    fs::create_directory_symlink("real", root / "linkdir");
    fs::create_symlink("real/file.txt", root / "link.txt");
    fs::create_directory_symlink("../outside", root / "escape");
    fs::create_symlink("/nonexistent", root / "dangling");
    const PolicyCase cases[] = {
        {"root/real/file.txt", SymlinkPolicy::Allowed, "inside"},
        {"root/real/file.txt", SymlinkPolicy::Denied, "inside"},
        {"root/real/file.txt", SymlinkPolicy::IfNotOwner, "inside"},
        {"root/linkdir/file.txt", SymlinkPolicy::Allowed, "inside"},
        {"root/linkdir/file.txt", SymlinkPolicy::Denied, "denied"},
        {"root/linkdir/file.txt", SymlinkPolicy::IfNotOwner, "inside"},
        {"root/link.txt", SymlinkPolicy::Denied, "denied"},
        {"root/link.txt", SymlinkPolicy::IfNotOwner, "inside"},
        {"root/escape/file.txt", SymlinkPolicy::Allowed, "outside"},
        {"root/escape/file.txt", SymlinkPolicy::Denied, "denied"},
        {"root/dangling", SymlinkPolicy::Denied, "denied"},
        {"root/dangling", SymlinkPolicy::IfNotOwner, "missing"},
        {"root/real/missing.txt", SymlinkPolicy::Denied, "missing"},
        {"root/real/../real/file.txt", SymlinkPolicy::Denied, "denied"},
        // Outside the root nothing is walked.
        {"outside/file.txt", SymlinkPolicy::Denied, "outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " policy " + std::to_string(int(c.policy)));
        auto opened = open_file_checked_blocking(root, base / c.path, c.policy);
        if (c.expect == "denied") {
            ASSERT_FALSE(opened);
            EXPECT_TRUE(opened.error().is(std::errc::permission_denied))
                << opened.error().message();
        } else if (c.expect == "missing") {
            ASSERT_FALSE(opened);
            EXPECT_TRUE(opened.error().is(std::errc::no_such_file_or_directory));
        } else {
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_EQ(read_from_position(*opened), c.expect);
        }
    }
    auto refused =
        open_file_checked_blocking(root, root / "linkdir" / "file.txt", SymlinkPolicy::Denied);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "symlinks not allowed");
}

TEST_P(SymlinkPolicyTest, LinkOwnedByAnotherUserIsRefusedUnderIfNotOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link another owner";
    detail::use_component_walk_for_testing(GetParam());
    fs::create_directory_symlink("real", root / "foreign");
    ASSERT_EQ(lchown((root / "foreign").c_str(), 4242, 4242), 0);
    fs::create_symlink(outside / "file.txt", root / "foreign.txt");
    ASSERT_EQ(lchown((root / "foreign.txt").c_str(), 4242, 4242), 0);
    for (const char* name : {"foreign/file.txt", "foreign.txt"}) {
        auto opened = open_file_checked_blocking(root, root / name, SymlinkPolicy::IfNotOwner);
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().message(), "symlinks not allowed");
        EXPECT_TRUE(open_file_checked_blocking(root, root / name, SymlinkPolicy::Allowed)) << name;
    }
}

// A directory of the path is swapped with a link to the outside again and again while
// we open through it: a check followed by a separate open would now and then hand out
// the outside file. Every open must give the inside file or a refusal.
TEST_P(SymlinkPolicyTest, LinkSwappedInDuringTheOpenNeverLeaksTheTarget) {
    detail::use_component_walk_for_testing(GetParam());
    fs::create_directory_symlink(outside, root / "swap");
    std::vector<SymlinkPolicy> policies{SymlinkPolicy::Denied};
    // Under if_not_owner the swapped-in link belongs to someone else, so it must be
    // refused too; giving it another owner needs root.
    if (geteuid() == 0 && lchown((root / "swap").c_str(), 4242, 4242) == 0) {
        policies.push_back(SymlinkPolicy::IfNotOwner);
    }
    for (SymlinkPolicy policy : policies) {
        SCOPED_TRACE(int(policy));
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            auto a = (root / "real").string();
            auto b = (root / "swap").string();
            while (!stop.load())
                renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        });
        int inside = 0, refused = 0, leaked = 0;
        for (int i = 0; i < 50000 && (i < 3000 || inside == 0 || refused == 0); ++i) {
            auto opened = open_file_checked_blocking(root, root / "real" / "file.txt", policy);
            if (!opened) {
                ++refused;
                continue;
            }
            std::string content = read_from_position(*opened);
            if (content == "inside")
                ++inside;
            if (content == "outside")
                ++leaked;
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(leaked, 0);
        EXPECT_GT(inside, 0);
        EXPECT_GT(refused, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, SymlinkPolicyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

TEST_F(FileDescriptorTest, LinkSwappedInAfterCachingIsNotServed) {
    fs::create_directories(root / "docs");
    write_file(root / "docs" / "page.html", "inside");
    fs::create_directories(outside / "docs");
    write_file(outside / "docs" / "page.html", "outside!");
    auto path = root / "docs" / "page.html";
    { ASSERT_TRUE(open(path, SymlinkPolicy::Denied)); }
    EXPECT_EQ(parked_file_count(), 1u);
    fs::rename(root / "docs", base / "old-docs");
    fs::create_directory_symlink(outside / "docs", root / "docs");
    auto again = open(path, SymlinkPolicy::Denied);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "symlinks not allowed");
    detail::advance_cache_clock_for_testing(250ms);
}

// Under one root a path may hold no link while under a shallower root it passes through one:
// a file opened (or refused) under the first root is not reused for the second.
TEST_F(FileDescriptorTest, ParkedFileIsKeptPerRootWhereLinksAreChecked) {
    fs::create_directory_symlink(root / "real", root / "link");
    auto path = root / "link" / "file.txt";
    {
        auto under_link = run(open_file_descriptor(root / "link", path, SymlinkPolicy::Denied));
        ASSERT_TRUE(under_link);
    }
    EXPECT_EQ(parked_file_count(), 1u);
    auto under_root = open(path, SymlinkPolicy::Denied);
    ASSERT_FALSE(under_root);
    EXPECT_EQ(under_root.error().message(), "symlinks not allowed");
    // Where links are allowed the root plays no part, and the parked file is found.
    {
        auto allowed = open(path, SymlinkPolicy::Allowed);
        ASSERT_TRUE(allowed);
        mark(*allowed);
    }
    auto again = run(open_file_descriptor(base, path, SymlinkPolicy::Allowed));
    ASSERT_TRUE(again);
    EXPECT_TRUE(marked(*again));
    detail::advance_cache_clock_for_testing(250ms);
}

TEST(FileTimePoint, TimesBeyondTheClockAreHeldAtItsEnds) {
    using clock = std::chrono::system_clock;
    const auto seconds_of = [](clock::time_point t) {
        return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    };
    EXPECT_EQ(seconds_of(file_time_point(1'700'000'000, 500'000'000)), 1'700'000'000);
    EXPECT_EQ(file_time_point(1, 5).time_since_epoch(), std::chrono::nanoseconds(1'000'000'005));
    EXPECT_EQ(seconds_of(file_time_point(-1, 0)), -1);
    // The year 2445 and the largest times a file system can hold; 1600 and the smallest.
    for (std::int64_t far : {std::int64_t{15'000'000'000}, std::int64_t{9'223'372'036},
                             std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(file_time_point(far, 999'999'999), clock::time_point::max()) << far;
    for (std::int64_t early : {std::int64_t{-11'676'096'000}, std::int64_t{-9'223'372'036},
                               std::numeric_limits<std::int64_t>::min()})
        EXPECT_EQ(file_time_point(early, 0), clock::time_point::min()) << early;
    // The last second before the end still counts as itself.
    EXPECT_EQ(seconds_of(file_time_point(9'223'372'035, 999'999'999)), 9'223'372'035);
}

}  // namespace
}  // namespace tarvex::http
