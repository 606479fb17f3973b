/*
 * Tests the loader and the include globs against real files in a temporary directory. Most tests
 * write a small tree, run load_configuration_file through the statements() helper and compare the
 * order of the marker directives or the exact error text; those about hashes, times and watching
 * go through NativeConfigurationAdapter::load. The watching tests change a file or link during or
 * after a load and then race the watcher against a timer. The last test calls the glob functions
 * directly, without the fixture.
 */
#include "modules/config-tarvexconf/native_configuration_adapter.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/config-tarvexconf/include_glob.hpp"

namespace tarvex::config_tarvexconf {
namespace {

namespace fs = std::filesystem;

// xxhsum -H3 over the files joined in order; it prints "XXH3 (stdin) = <16 hex digits>".
std::string xxhsum_of(const std::vector<fs::path>& files) {
    // Letting a separate tool hash the joined files checks both the digest and the claim that
    // hashing file by file equals hashing the whole. The paths stand in single quotes, so they
    // must not contain one.
    std::string cmd = "cat";
    for (const auto& f : files)
        cmd += " '" + f.string() + "'";
    cmd += " | xxhsum -H3";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    // Without the expected marker the raw output is returned, so a missing tool shows up as a
    // failed comparison.
    const auto eq = out.rfind("= ");
    return eq == std::string::npos ? out : out.substr(eq + 2, 16);
}

// Gives each test an empty directory of its own and removes it afterwards.
class NativeAdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep tests that run in parallel apart.
        root_ = fs::temp_directory_path() /
                ("tarvex-native-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run may have left a directory of the same name.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The loader reports canonical paths, so expectations built from root_ hold only if root_
        // is canonical too, for instance where the temporary directory is a link.
        root_ = fs::canonical(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates missing parent directories. The temporary stream closes at the end of its statement,
    // so the file is complete on return.
    fs::path write(const std::string& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // The first argument of every top-level `x` directive, in load order.
    static std::vector<std::string> markers(const std::vector<tarvexconf::LoadedStatement>& st) {
        std::vector<std::string> out;
        for (const auto& s : st) {
            if (auto* d = std::get_if<tarvexconf::Directive>(&s.statement.node)) {
                if (d->name == "x" && !d->values.empty()) {
                    // The argument must be a string; std::get throws for a value of another type.
                    out.push_back(std::get<std::string>(d->values[0].value));
                }
            } else if (std::holds_alternative<tarvexconf::Block>(s.statement.node)) {
                // Blocks are shown with the file they are labelled with, which reveals whose name
                // an include's child block carries.
                out.push_back("{block from " + s.file.filename().string() + "}");
            }
        }
        return out;
    }

    // Loads without a watcher and with fresh lists, so calls do not affect each other. `files` is
    // filled even when the load fails.
    tl::expected<std::vector<tarvexconf::LoadedStatement>, core::ConfigurationLoadError> statements(
        const fs::path& main, std::vector<fs::path>* files = nullptr) {
        std::vector<fs::path> stack, loaded;
        auto r = load_configuration_file(main, stack, loaded);
        if (files)
            *files = loaded;
        return r;
    }

    fs::path root_;
    NativeConfigurationAdapter adapter_;
};

TEST_F(NativeAdapterTest, IncludesExpandInPlaceInByteOrderRelativeToTheIncludingFile) {
    write("etc/main.conf",
          "{\n  include nested.conf\n}\nx before\ninclude \"conf.d/*.conf\"\nx after\n");
    // The three matching names sort by their first byte: '.' is 0x2e, 'B' is 0x42 and 'a' is 0x61.
    // A case-insensitive order would put a before B.
    write("etc/conf.d/a.conf", "x a\n");
    write("etc/conf.d/B.conf", "x B\n");
    write("etc/conf.d/.hidden.conf", "x hidden\n");
    write("etc/conf.d/skip.txt", "x skip\n");
    // The pattern is taken relative to main.conf's directory, not to the current one.
    write("conf.d/wrong.conf", "x wrong\n");
    std::vector<fs::path> files;
    auto st = statements(root_ / "etc/main.conf", &files);
    ASSERT_TRUE(st) << st.error().message();
    // Wildcards match dot files; a nested `include` is no file include and stays in its block.
    EXPECT_EQ(markers(*st), (std::vector<std::string>{"{block from main.conf}", "before", "hidden",
                                                      "B", "a", "after"}));
    // main.conf comes first because a file is recorded before its includes are expanded.
    EXPECT_EQ(files,
              (std::vector<fs::path>{root_ / "etc/main.conf", root_ / "etc/conf.d/.hidden.conf",
                                     root_ / "etc/conf.d/B.conf", root_ / "etc/conf.d/a.conf"}));
    // Statements name the canonical file they came from.
    EXPECT_EQ((*st)[2].file, root_ / "etc/conf.d/.hidden.conf");
}

TEST_F(NativeAdapterTest, RepeatedIncludeAndChildBlocks) {
    write("main.conf",
          "include once.conf\ninclude \"parts/*.conf\" {\n  root /srv\n}\ninclude once.conf\n"
          "include \"none/*.conf\" {\n  root /never\n}\n");
    write("once.conf", "x once\n");
    write("parts/1.conf", "x p1\n");
    write("parts/2.conf", "x p2\n");
    write("parts/3.conf", "x p3\n");
    std::vector<fs::path> files;
    auto st = statements(root_ / "main.conf", &files);
    ASSERT_TRUE(st) << st.error().message();
    // The child block follows every matched file; a pattern without matches adds nothing.
    EXPECT_EQ(markers(*st), (std::vector<std::string>{"once", "p1", "{block from main.conf}", "p2",
                                                      "{block from main.conf}", "p3",
                                                      "{block from main.conf}", "once"}));
    // A file included twice (without a cycle) is listed and hashed once.
    EXPECT_EQ(files.size(), 5u);

    // The full adapter must list the same files and hash once.conf a single time, although its
    // statements appear twice.
    auto loaded = adapter_.load({{"file", (root_ / "main.conf").string()}});
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->files, files);
    EXPECT_EQ(loaded->content_hash, xxhsum_of(files));
}

TEST_F(NativeAdapterTest, RecursiveGlobAndSymlinkLoop) {
    write("main.conf", "include \"conf.d/**/*.conf\"\n");
    write("conf.d/top.conf", "x top\n");
    write("conf.d/x/y/z.conf", "x z\n");
    write("conf.d/x/m.conf", "x m\n");
    fs::create_directory_symlink("..", root_ / "conf.d/x/up");     // back to conf.d
    fs::create_directory_symlink(".", root_ / "conf.d/x/y/self");  // to itself
    // From conf.d the walk enters x and y. It skips x/up, which is conf.d again, and y/self, which
    // is y again, since both are still on the way down.
    auto st = statements(root_ / "main.conf");
    ASSERT_TRUE(st) << st.error().message();
    // top.conf is found because `**` also stands for zero directories. The order follows the path
    // components: "top.conf" before "x", then inside x "m.conf" before "y".
    EXPECT_EQ(markers(*st), (std::vector<std::string>{"top", "m", "z"}));
}

TEST_F(NativeAdapterTest, Errors) {
    write("a.conf", "include b.conf\n");
    write("b.conf", "x b\ninclude a.conf\n");
    write("self.conf", "include self.conf\n");
    write("two.conf", "x 1\n  include a.conf b.conf\n");
    // The argument starts at column 9, after the eight characters of "include ".
    write("number.conf", "include 42\n");
    write("var.conf", "include \"{{ env.HOME }}/x.conf\"\n");
    write("bad-glob.conf", "include \"conf.d/[a.conf\"\n");
    write("missing.conf", "include gone/../gone.conf\ninclude ok.conf\n");
    write("parse.conf", "x {\n");
    // The byte e9 opens a three-byte UTF-8 sequence, but a quote follows it, so the text is not
    // valid UTF-8.
    write("latin1.conf", "x \"\xe9\"\n");
    // The target does not exist: the glob still finds the link's name, and resolving it then
    // fails.
    fs::create_directory_symlink(root_ / "nowhere", root_ / "dangling.conf");
    write("dangling-include.conf", "include dangling.conf\n");

    const auto r = root_.string();
    // An empty message means that the load must succeed.
    struct Case {
        std::string file;
        std::string message;
    };
    // The position in the bad-glob case is the length of the root plus the 8 characters of
    // "/conf.d/", which is where the '[' stands.
    const Case cases[] = {
        {"a.conf",
         "Include cycle detected: " + r + "/a.conf -> " + r + "/b.conf -> " + r + "/a.conf"},
        {"self.conf", "Include cycle detected: " + r + "/self.conf -> " + r + "/self.conf"},
        {"two.conf", "Top-level include directives require exactly one string argument (file '" +
                         r + "/two.conf' at line 2, column 3)"},
        {"number.conf", "Top-level include directives must use a plain string literal (file '" + r +
                            "/number.conf' at line 1, column 9)"},
        {"var.conf", "Top-level include directives must use a plain string literal (file '" + r +
                         "/var.conf' at line 1, column 9)"},
        {"bad-glob.conf", "Failed to expand top-level include path \"" + r +
                              "/conf.d/[a.conf\": invalid pattern at position " +
                              std::to_string(r.size() + 8) + ": unterminated character class"},
        {"missing.conf", ""},  // a literal path that names nothing matches nothing
        {"latin1.conf", "Failed to read configuration file '" + r + "/latin1.conf'"},
        {"dangling-include.conf", "Failed to resolve configuration file '" + r + "/dangling.conf'"},
        {"nothing.conf", "Failed to resolve configuration file '" + r + "/nothing.conf'"},
    };
    for (const auto& c : cases) {
        auto st = statements(root_ / c.file);
        if (c.message.empty()) {
            EXPECT_TRUE(st) << c.file << ": " << st.error().message();
            continue;
        }
        ASSERT_FALSE(st) << c.file;
        EXPECT_EQ(st.error().message(), c.message);
        // These errors carry a position, if they have one, only in their text; parse errors,
        // tested below, also have it as data.
        EXPECT_FALSE(st.error().is_located());
    }

    // The cause of a resolve failure is the operating system's error, kept out of the message.
    auto missing = statements("relative/nothing.conf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Failed to resolve configuration file 'relative/nothing.conf'");
    // Must stop the test when null, because the next line dereferences it.
    ASSERT_NE(missing.error().error().cause(), nullptr);
    EXPECT_EQ(missing.error().error().cause()->message(), "No such file or directory");

    auto parse = statements(root_ / "parse.conf");
    ASSERT_FALSE(parse);
    ASSERT_TRUE(parse.error().is_located());
    EXPECT_EQ(parse.error().location()->file, r + "/parse.conf");
    // The location repeats the parse error's own line and column.
    const auto& where = *parse.error().location();
    // rfind with start 0 can match only at the beginning, so 0 means that the message starts with
    // this text. The parser's own wording after it is left open.
    EXPECT_EQ(
        parse.error().message().rfind(
            fmt::format("Failed to parse configuration file '{}/parse.conf': Parse error at line "
                        "{}, column {}: ",
                        r, where.line, where.column),
            0),
        0u)
        << parse.error().message();
    EXPECT_EQ(where.line, 2u);

    EXPECT_EQ(adapter_.load({{"watch", "1"}}).error().message(),
              "'file' parameter is required for 'tarvexconf' configuration adapter");
}

// A directory that the glob cannot list fails the load instead of being skipped. Run as an
// unprivileged user in a child process, since permissions do not stop root.
TEST_F(NativeAdapterTest, UnreadableDirectoryDuringExpansionFails) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    // flat.conf makes the glob list the locked directory for a wildcard; deep.conf makes it meet
    // one while walking for `**`.
    write("flat.conf", "include \"locked/*.conf\"\n");
    write("deep.conf", "include \"tree/**/*.conf\"\n");
    write("locked/a.conf", "x a\n");
    write("tree/locked/b.conf", "x b\n");
    fs::permissions(root_ / "locked", fs::perms::none);
    fs::permissions(root_ / "tree/locked", fs::perms::none);
    const auto r = root_.string();
    const std::pair<const char*, std::string> cases[] = {
        {"flat.conf", "Failed to expand top-level include path \"" + r +
                          "/locked/*.conf\": cannot read directory '" + r +
                          "/locked': Permission denied"},
        {"deep.conf", "Failed to expand top-level include path \"" + r +
                          "/tree/**/*.conf\": cannot read directory '" + r +
                          "/tree/locked': Permission denied"},
    };
    // Each case gets a child process of its own, since a process that has given up root cannot
    // take it back for the next case.
    for (const auto& [file, expected] : cases) {
        int fds[2];
        // The child has its own memory, so the message returns through a pipe.
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            // The group must change first: once the user is no longer root, setgid would be
            // refused. Exit status 2 tells the parent that the switch failed.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            // The child ends with _exit after this, so it neither runs TearDown, which would
            // remove the tree under the parent, nor goes on to further tests.
            auto st = statements(root_ / file);
            const std::string message = st ? "loaded" : st.error().message();
            (void)!::write(fds[1], message.data(), message.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string message;
        char buf[512];
        // Reads until the child's end is closed, which needs the parent's copy of the write end
        // closed first. Reading before waiting also keeps a long message from blocking the child
        // on a full pipe.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            message.append(buf, n);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Checked before the message, so a failed user switch or a crash is not taken for a wrong
        // text.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file;
        EXPECT_EQ(message, expected);
    }
    fs::permissions(root_ / "locked", fs::perms::owner_all);
    fs::permissions(root_ / "tree/locked", fs::perms::owner_all);
}

TEST_F(NativeAdapterTest, HashAndNewestModificationTime) {
    const fs::path empty = write("empty.conf", "");
    auto loaded = adapter_.load({{"file", empty.string()}});
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The digest of no input at all. The constant pins the algorithm, and the next line shows that
    // the command-line tool agrees with it.
    EXPECT_EQ(loaded->content_hash, "2d06800538d394c2");
    EXPECT_EQ(xxhsum_of({empty}), "2d06800538d394c2");

    const fs::path main = write("main.conf", "include inc.conf\nstrict_hosts false\n");
    const fs::path inc = write("inc.conf", "x inc\n");
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    const timespec older[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    const timespec newer[2] = {{0, UTIME_OMIT}, {1700000000, 7}};
    // The included file is made the newer one, so the test fails if only the main file's time is
    // used.
    ASSERT_EQ(::utimensat(AT_FDCWD, main.c_str(), older, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, inc.c_str(), newer, 0), 0);
    auto two = adapter_.load({{"file", main.string()}});
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->content_hash, xxhsum_of({main, inc}));
    // The 7 nanoseconds show that the fraction of a second survives.
    EXPECT_EQ(two->modified.time_since_epoch(),
              std::chrono::seconds(1700000000) + std::chrono::nanoseconds(7));
    // No "watch" parameter was given, so the result holds the watcher that does nothing, not a
    // null pointer.
    EXPECT_NE(dynamic_cast<core::NoopConfigurationWatcher*>(two->watcher.get()), nullptr);
    EXPECT_EQ(adapter_.file_extensions(), (std::vector<std::string>{"conf", "tarvex"}));
}

TEST_F(NativeAdapterTest, WatchesEveryIncludedFile) {
    const fs::path main = write("main.conf", "include inc.conf\n");
    const fs::path inc = write("inc.conf", "x inc\n");
    auto loaded = adapter_.load({{"file", main.string()}, {"watch", "true"}});
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Only the included file changes, so a watch on main.conf alone would not be enough. The
    // stream closes within the statement, which puts the change on disk before the wait begins.
    std::ofstream(inc, std::ios::app) << "x more\n";

    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    int winner = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Bounds the wait: a missed change fails the test after three seconds instead of
            // hanging it.
            asio::steady_timer timer(io, std::chrono::seconds(3));
            // The `||` finishes with the first of the two and cancels the other; index 0 is the
            // watcher, index 1 the timer.
            auto r = co_await (loaded->watcher->changed() || timer.async_wait(asio::use_awaitable));
            winner = static_cast<int>(r.index());
        },
        asio::detached);
    // Returns once the coroutine is done. The winner stays -1 if the coroutine ended before
    // assigning it.
    io.run();
    EXPECT_EQ(winner, 0);
}

// A configuration named through a link that is then pointed at another file (ln -sfn, as
// deployments switch configurations) starts the next generation, as an edit does.
TEST_F(NativeAdapterTest, SwitchingALinkToTheConfigurationIsNoticed) {
    write("v1.conf", "x one\n");
    write("v2.conf", "x two\n");
    const fs::path link = root_ / "tarvex.conf";
    fs::create_symlink("v1.conf", link);
    auto loaded = adapter_.load({{"file", link.string()}, {"watch", "true"}});
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The result lists the resolved file, not the link, although both names are watched.
    EXPECT_EQ(loaded->files, (std::vector<fs::path>{root_ / "v1.conf"}));
    // Made beside it and renamed over it, so that the name always resolves.
    fs::create_symlink("v2.conf", root_ / "tarvex.conf.new");
    // rename replaces the old link in one step. v1.conf itself is never touched, so only the watch
    // on the link's own name can notice the switch.
    fs::rename(root_ / "tarvex.conf.new", link);

    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    int winner = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, std::chrono::seconds(3));
            // Same race as in the test above: index 0 means that the watcher saw the switch before
            // the timer ran out.
            auto r = co_await (loaded->watcher->changed() || timer.async_wait(asio::use_awaitable));
            winner = static_cast<int>(r.index());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(winner, 0) << "pointing the link at another file started no reload";
}

// An edit saved while a load is under way, after the loader has read the file, must still start
// the next generation: the file is watched before it is read, not only once the load is done.
TEST_F(NativeAdapterTest, EditAfterAFileWasReadDuringTheLoadIsNoticed) {
    // The include comes after main.conf has been read, so the load still has big.conf ahead of it
    // when main.conf is edited.
    const fs::path main = write("main.conf", "x main\ninclude big.conf\n");
    // Long enough to parse that the edit below lands while the load is still running.
    std::string big;
    // 100000 lines of 6 bytes make a file of about 600 kB.
    for (int i = 0; i < 100000; ++i)
        big += "x big\n";
    write("big.conf", big);

    // The loader's first read of main.conf ends with a close: then main.conf is edited.
    const int reads = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(reads, 0);
    // IN_CLOSE_NOWRITE reports the close of a file that was opened for reading only. It must be
    // set before the load starts, or the first read could be missed.
    ASSERT_GE(::inotify_add_watch(reads, main.c_str(), IN_CLOSE_NOWRITE), 0);
    // Blocks until the loader closes main.conf, then appends to it while the main thread goes on
    // with the load.
    std::thread editor([&] {
        // read fills the buffer with inotify_event records, so it needs their alignment.
        alignas(inotify_event) char buffer[4096];
        if (::read(reads, buffer, sizeof buffer) > 0)
            std::ofstream(main, std::ios::app) << "x edited\n";
    });
    auto loaded = adapter_.load({{"file", main.string()}, {"watch", "true"}});
    // Joined before the result is asserted: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the program.
    editor.join();
    ::close(reads);
    ASSERT_TRUE(loaded) << loaded.error().message();

    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    int winner = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, std::chrono::seconds(3));
            // The wait starts only after the load, so the watcher must have kept the earlier edit
            // for index 0 to win.
            auto r = co_await (loaded->watcher->changed() || timer.async_wait(asio::use_awaitable));
            winner = static_cast<int>(r.index());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(winner, 0) << "the edit made during the load started no reload";
}

TEST(IncludeGlob, PatternsAndOrder) {
    // The root need not be canonical here: the glob resolves no links, and the results are
    // compared relative to this same root.
    const fs::path root = fs::temp_directory_path() / ("tarvex-glob-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The names are picked for their edge cases: upper case, brackets, a '-' next to digits, and a
    // file one directory down.
    for (const char* f :
         {"a1.conf", "a2.conf", "b.conf", "Z.conf", "ab/c.conf", "a-b.conf", "[x].conf"}) {
        fs::create_directories((root / f).parent_path());
        std::ofstream(root / f) << "";
    }
    // Turns an error into a single "error: ..." entry, so that results and failures can be
    // compared in the same way.
    auto names = [&](const std::string& pattern) {
        std::vector<std::string> out;
        auto m = expand_include_pattern((root / pattern).string());
        if (!m)
            return std::vector<std::string>{"error: " + m.error().message()};
        for (const auto& p : *m)
            out.push_back(p.lexically_relative(root).string());
        return out;
    };
    using V = std::vector<std::string>;
    // In byte order 'Z' (0x5a) comes before '[' (0x5b) and both before 'a'; after the 'a', '-'
    // (0x2d) comes before '1' (0x31). The directory ab lacks the suffix and does not match.
    EXPECT_EQ(names("*.conf"),
              (V{"Z.conf", "[x].conf", "a-b.conf", "a1.conf", "a2.conf", "b.conf"}));
    // '?' takes exactly one character, which leaves out a-b.conf.
    EXPECT_EQ(names("a?.conf"), (V{"a1.conf", "a2.conf"}));
    EXPECT_EQ(names("a[!1].conf"), (V{"a2.conf"}));
    // The '-' inside the brackets forms a range, and a-b.conf matches because the star takes its
    // "-b".
    EXPECT_EQ(names("[a-b]*.conf"), (V{"a-b.conf", "a1.conf", "a2.conf", "b.conf"}));
    // The class holds just '[' and ends at the first ']'; "x].conf" is then plain text.
    EXPECT_EQ(names("[[]x].conf"), (V{"[x].conf"}));
    // a1.conf, a2.conf and a-b.conf fit `a*` as well, but a part before the last keeps only
    // directories.
    EXPECT_EQ(names("a*/c.conf"), (V{"ab/c.conf"}));
    EXPECT_EQ(names("**/c.conf"), (V{"ab/c.conf"}));
    EXPECT_EQ(names("b.conf"), (V{"b.conf"}));
    // A literal name is looked up by the file system itself, so this expectation needs one that is
    // case-sensitive.
    EXPECT_EQ(names("B.conf"), V{});
    // A missing directory counts as having no entries, unlike one that cannot be read.
    EXPECT_EQ(names("nodir/*.conf"), V{});
    // Only the beginning is compared; at(0) throws if the list is unexpectedly empty.
    EXPECT_EQ(names("a**.conf").at(0).rfind("error: invalid pattern at position", 0), 0u);
    EXPECT_TRUE(path_less("/a/b", "/a/b/c"));
    EXPECT_TRUE(path_less("/a/B", "/a/a"));
    EXPECT_TRUE(path_less("/a/b/z", "/a/b-c"));  // components compare, not whole texts
    fs::remove_all(root);
}

}  // namespace
}  // namespace tarvex::config_tarvexconf
