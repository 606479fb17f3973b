/*
 * Exercises PathChangeJournal on real directory trees. watch() covers a file together with the
 * directories leading to it, and look() takes in what has happened and returns a generation number
 * that moves when a watched path may now give something else. A change also drops the watches, so
 * a caller has to watch its paths again after it. The tests compare generations around an action,
 * with a Tree that builds the files and removes them at the end of its scope.
 */
#include "platform/path_watch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

// site/
//   dir/page.txt  (the watched file)
//   dir/other.txt (a neighbour)
// site.next/dir/page.txt (a whole new tree to swap in)
struct Tree {
    fs::path base;
    fs::path page;

    Tree() {
        base = fs::temp_directory_path() /
               ("path-watch-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base / "site" / "dir");
        // Built in advance, so that swapping it in takes two renames and no write below site.
        fs::create_directories(base / "site.next" / "dir");
        page = base / "site" / "dir" / "page.txt";
        write(page, "one");
        write(base / "site" / "dir" / "other.txt", "other");
        write(base / "site.next" / "dir" / "page.txt", "two");
    }
    ~Tree() { fs::remove_all(base); }

    // Creates the file or truncates the one already there, and closes it before returning.
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
};

struct Case {
    const char* name;
    bool changes;
    std::function<void(Tree&)> act;
};

TEST(PathChangeJournal, TellsWhatChangesAPathFromWhatDoesNot) {
    // The first six actions leave page.txt as it was, several of them in its own directory, so
    // events there have to be told apart by name. The others change its content, its attributes or
    // what its path leads to.
    const Case cases[] = {
        {"nothing", false, [](Tree&) {}},
        {"read", false, [](Tree& t) { std::ifstream(t.page).get(); }},
        {"neighbour's attributes", false,
         [](Tree& t) {
             fs::permissions(t.base / "site" / "dir" / "other.txt", fs::perms::owner_read);
         }},
        {"a new neighbour", false,
         [](Tree& t) { Tree::write(t.base / "site" / "dir" / "new.txt", "n"); }},
        {"a neighbour renamed over and removed", false,
         [](Tree& t) {
             Tree::write(t.base / "site" / "dir" / "other.new", "new");
             fs::rename(t.base / "site" / "dir" / "other.new",
                        t.base / "site" / "dir" / "other.txt");
             fs::remove(t.base / "site" / "dir" / "other.txt");
         }},
        {"a tree next to its own swapped", false,
         [](Tree& t) { fs::rename(t.base / "site.next", t.base / "elsewhere"); }},
        {"written in place", true,
         [](Tree& t) {
             // Opening with in and out avoids truncation, and "ONE" is as long as "one", so the
             // size stays the same and only the content differs.
             std::ofstream(t.page, std::ios::binary | std::ios::in | std::ios::out) << "ONE";
         }},
        {"appended through another name", true,
         [](Tree& t) {
             // Both names lead to one inode, so the append has to be noticed although page.txt is
             // never opened by its own name.
             fs::create_hard_link(t.page, t.base / "alias.txt");
             std::ofstream(t.base / "alias.txt", std::ios::app) << "!";
         }},
        {"its permissions", true, [](Tree& t) { fs::permissions(t.page, fs::perms::owner_read); }},
        {"renamed over", true,
         [](Tree& t) {
             Tree::write(t.base / "site" / "dir" / "page.new", "new");
             fs::rename(t.base / "site" / "dir" / "page.new", t.page);
         }},
        {"removed", true, [](Tree& t) { fs::remove(t.page); }},
        {"its directory renamed away", true,
         [](Tree& t) { fs::rename(t.base / "site" / "dir", t.base / "site" / "gone"); }},
        {"a tree swapped in above it", true,
         [](Tree& t) {
             // Nothing inside either tree is touched; only entries of base change, two levels
             // above the file's directory.
             fs::rename(t.base / "site", t.base / "site.old");
             fs::rename(t.base / "site.next", t.base / "site");
         }},
        {"a directory's permissions", true,
         [](Tree& t) { fs::permissions(t.base / "site", fs::perms::owner_all); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree and journal for each case, since an action may leave the tree unusable for
        // the next.
        Tree tree;
        auto journal = PathChangeJournal::open();
        ASSERT_TRUE(journal);
        journal->look();
        ASSERT_TRUE(journal->watch(tree.page.native()));
        const std::uint64_t before = journal->generation();
        EXPECT_EQ(journal->look(), before) << "watching is no change";
        c.act(tree);
        // One look takes in everything the action did, even two renames, so the look after it must
        // return the same number.
        const std::uint64_t after = journal->look();
        EXPECT_EQ(after != before, c.changes);
        EXPECT_EQ(journal->look(), after) << "a change is counted once";
        if (c.changes) {
            EXPECT_EQ(journal->watched_directories(), 0u) << "directories are watched again";
        }
    }
}

TEST(PathChangeJournal, RefusesPathsItCannotWatchWhole) {
    Tree tree;
    fs::create_directory_symlink(tree.base / "site", tree.base / "linked");
    fs::create_symlink(tree.page, tree.base / "site" / "dir" / "link.txt");
    auto journal = PathChangeJournal::open();
    ASSERT_TRUE(journal);
    // Every directory on the way must be a real one, and the path absolute, existing and free of
    // "." and "..", even where such a path would lead to page.txt.
    const fs::path refused[] = {
        tree.base / "linked" / "dir" / "page.txt",  // a linked directory on the way
        tree.base / "site" / "dir" / "link.txt",    // the file itself a link
        tree.page / "below",                        // a file on the way
        "relative/page.txt",
        tree.base / "site" / "dir" / ".." / "dir" / "page.txt",
        tree.base / "site" / "." / "dir" / "page.txt",
        tree.base / "site" / "dir" / "missing.txt",
    };
    for (const fs::path& path : refused) {
        EXPECT_FALSE(journal->watch(path.native())) << path;
    }
    // The refusals must not leave the journal unable to watch a good path.
    EXPECT_TRUE(journal->watch(tree.page.native()));
}

TEST(PathChangeJournal, KeepsWatchingAcrossManyFilesAndChanges) {
    Tree tree;
    auto journal = PathChangeJournal::open();
    ASSERT_TRUE(journal);
    // Well past the additions after which the journal starts over with a fresh instance.
    for (int round = 0; round < 300; ++round) {
        // Only seven names, f0 to f6, so from round 7 on the files already exist and are watched
        // again.
        const fs::path file = tree.base / "site" / "dir" / ("f" + std::to_string(round % 7));
        Tree::write(file, "x");
        // Takes in the write above before the watches are set, so that it is not mistaken for a
        // later change.
        journal->look();
        ASSERT_TRUE(journal->watch(file.native())) << round;
        ASSERT_TRUE(journal->watch(tree.page.native())) << round;
        // Starting over moves the generation on: the watches hold for the one after them.
        const std::uint64_t before = journal->generation();
        ASSERT_EQ(journal->look(), before) << round;
        // Odd rounds change the file and even rounds page.txt, so both watches have to hold.
        std::ofstream(round % 2 ? file : tree.page, std::ios::app) << "y";
        ASSERT_GT(journal->look(), before) << round;
    }
}

// A mount shows in no directory's events, only in the mount table.
TEST(PathChangeJournal, AFileSystemMountedOverAWatchedDirectoryIsAChange) {
    // In a mount namespace of this process's own, so that the journals of tests running next
    // to this one do not see its mounts.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "mounting needs privileges this test does not have";
    }
    // A new namespace starts with copies of the mounts, which may still pass changes on to the
    // outside; making them private, recursively from the root, ends that.
    Tree tree;
    auto journal = PathChangeJournal::open();
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->watch(tree.page.native()));
    const std::uint64_t before = journal->look();
    const fs::path over = tree.base / "site" / "dir";
    ASSERT_EQ(::mount("none", over.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    // Kept in a variable so that the unmount comes before the checks and before Tree's destructor,
    // which could not remove a directory that is still a mount point.
    const std::uint64_t mounted = journal->look();
    ::umount(over.c_str());
    EXPECT_GT(mounted, before);
    // Nothing was watched again in between, so the unmount has to count by itself.
    EXPECT_GT(journal->look(), mounted) << "and so does unmounting";
}

}  // namespace
}  // namespace tarvex::platform
