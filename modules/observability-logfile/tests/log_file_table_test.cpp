#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/logger.hpp"
#include "modules/observability-logfile/log_file_table.hpp"

namespace tarvex::logfile {
namespace {

namespace fs = std::filesystem;

// The process logger writes its ERROR lines into a file the tests read back.
class LoggerFile : public ::testing::Environment {
  public:
    static fs::path path() {
        return fs::temp_directory_path() / ("logfile-test-" + std::to_string(getpid()) + ".err");
    }
    void SetUp() override {
        int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        core::LoggerConfig config;
        config.max_level = core::LogLevel::Debug;
        config.stdout_fd = fd;
        config.stderr_fd = fd;
        ASSERT_TRUE(core::install_logger(std::move(config)));
    }
    // The logger keeps its descriptor; the name goes so that runs leave nothing in /tmp.
    void TearDown() override {
        std::error_code ignored;
        fs::remove(path(), ignored);
    }
};
[[maybe_unused]] auto* logger_env = ::testing::AddGlobalTestEnvironment(new LoggerFile);

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines the logger wrote since the last call.
std::string new_log_lines() {
    static std::size_t seen = 0;
    std::string all = read_file(LoggerFile::path());
    std::string fresh = all.substr(std::min(seen, all.size()));
    seen = all.size();
    return fresh;
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/logfile-table-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::map<std::string, std::string> files_of(const TempDir& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
        out[e.path().filename().string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    return out;
}

TEST(LogFileTable, RotationCases) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> before;  // files present at the start
        LogRotation rotation;
        std::vector<std::string> lines;
        std::map<std::string, std::string> after;
    };
    const std::vector<Case> cases = {
        {"size 1 rotates before every line after the first",
         {},
         {1, std::nullopt},
         {"a\n", "b\n", "c\n"},
         {{"P", "c\n"}, {"P.1", "b\n"}, {"P.2", "a\n"}}},
        {"keep 0 deletes the full file", {{"P", "old\n"}}, {1, 0}, {"a\n", "b\n"}, {{"P", "b\n"}}},
        {"keep 2 with P.1 and P.3 shifts P.1 only",
         {{"P", "p\n"}, {"P.1", "one\n"}, {"P.3", "three\n"}},
         {1, 2},
         {"a\n"},
         {{"P", "a\n"}, {"P.1", "p\n"}, {"P.2", "one\n"}, {"P.3", "three\n"}}},
        {"keep 2 with P.1 and P.2 drops the oldest",
         {{"P", "p\n"}, {"P.1", "one\n"}, {"P.2", "two\n"}},
         {1, 2},
         {"a\n"},
         {{"P", "a\n"}, {"P.1", "p\n"}, {"P.2", "one\n"}}},
        {"no keep with P.1 to P.5 makes P.6",
         {{"P", "p\n"},
          {"P.1", "1\n"},
          {"P.2", "2\n"},
          {"P.3", "3\n"},
          {"P.4", "4\n"},
          {"P.5", "5\n"}},
         {1, std::nullopt},
         {"a\n"},
         {{"P", "a\n"},
          {"P.1", "p\n"},
          {"P.2", "1\n"},
          {"P.3", "2\n"},
          {"P.4", "3\n"},
          {"P.5", "4\n"},
          {"P.6", "5\n"}}},
        {"keep without size never rotates",
         {{"P", "p\n"}},
         {std::nullopt, 1},
         {"a\n", "b\n"},
         {{"P", "p\na\nb\n"}}},
        {"a file already over the size rotates before its first new line",
         {{"P", "0123456789\n"}},
         {5, std::nullopt},
         {"a\n", "b\n"},
         {{"P", "a\nb\n"}, {"P.1", "0123456789\n"}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [name, text] : c.before)
            write(dir / name, text);
        {
            LogFileTable table;
            for (const std::string& line : c.lines)
                ASSERT_TRUE(table.write_log_line(dir / "P", c.rotation, line)) << c.name;
            ASSERT_TRUE(table.flush_log_files());
        }
        EXPECT_EQ(files_of(dir), c.after) << c.name;
    }
}

TEST(LogFileTable, SizeCountsFromTheFileLength) {
    TempDir dir;
    write(dir / "P", std::string(89, 'x') + "\n");
    LogFileTable table;
    LogRotation rotation{100, std::nullopt};
    ASSERT_TRUE(table.write_log_line(dir / "P", rotation, std::string(9, 'y') + "\n"));
    EXPECT_EQ(table.size_of(dir / "P"), 100u);
    ASSERT_TRUE(table.write_log_line(dir / "P", rotation, "z\n"));
    ASSERT_TRUE(table.flush_log_files());
    EXPECT_EQ(read_file(dir / "P.1").size(), 100u);
    EXPECT_EQ(read_file(dir / "P"), "z\n");
}

// A file whose last line was cut short (its writer killed mid-write) gets the newline it lacks
// before the first new line, so that line stays whole; the size counts the added byte.
TEST(LogFileTable, ALineCutShortIsEndedBeforeTheFirstNewLine) {
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"", "new\n"},
        {"old\n", "old\nnew\n"},
        {"{\"status\":40", "{\"status\":40\nnew\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        TempDir dir;
        write(dir / "P", c.before);
        LogFileTable table;
        ASSERT_TRUE(table.write_log_line(dir / "P", std::nullopt, "new\n"));
        EXPECT_EQ(table.size_of(dir / "P"), c.after.size());
        ASSERT_TRUE(table.flush_log_files());
        EXPECT_EQ(read_file(dir / "P"), c.after);
    }
}

TEST(LogFileTable, LinesWaitInTheBufferUntilFlushedAndLongLinesGoStraightOut) {
    TempDir dir;
    LogFileTable table;
    ASSERT_TRUE(table.write_log_line(dir / "P", std::nullopt, "short\n"));
    EXPECT_EQ(read_file(dir / "P"), "");
    std::string big(kLogBufferSize, 'b');
    ASSERT_TRUE(table.write_log_line(dir / "P", std::nullopt, big));
    EXPECT_EQ(read_file(dir / "P"), "short\n" + big);
}

TEST(LogFileTable, AFileThatCannotBeWrittenDoesNotHoldBackTheFlushOfTheOthers) {
    // A full disk under one log (here /dev/full) fails each of its flushes; the other logs'
    // lines must still reach their files at every flush, wherever the failing file comes in
    // the table's order.
    TempDir dir;
    LogFileTable table;
    ASSERT_TRUE(table.write_log_line("/dev/full", std::nullopt, "lost\n"));
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(table.write_log_line(dir / ("P" + std::to_string(i)), std::nullopt,
                                         "line " + std::to_string(i) + "\n"));
    EXPECT_FALSE(table.flush_log_files());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(read_file(dir / ("P" + std::to_string(i))), "line " + std::to_string(i) + "\n")
            << i;
}

TEST(LogFileTable, ReopenAfterARenameWritesTheBufferOutAndStartsTheFileAtThePath) {
    TempDir dir;
    LogFileTable table;
    ASSERT_TRUE(table.write_log_line(dir / "P", std::nullopt, "before\n"));
    fs::rename(dir / "P", dir / "P.old");
    // Still buffered: the line belongs to the file it was written for, the renamed one.
    table.reopen_log_files();
    EXPECT_EQ(read_file(dir / "P.old"), "before\n");
    ASSERT_TRUE(table.write_log_line(dir / "P", std::nullopt, "after\n"));
    ASSERT_TRUE(table.flush_log_files());
    EXPECT_EQ(read_file(dir / "P.old"), "before\n");
    EXPECT_EQ(read_file(dir / "P"), "after\n");
    EXPECT_EQ(table.size_of(dir / "P"), 6u);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A path that cannot be opened is tried for every line, reported once, reminded of at most
// once a reminder period with the lines lost, and reported once more when it opens again.
TEST(LogFileTable, OpenFailureIsReportedOnceThenRemindedAndRecovered) {
    TempDir dir;
    write(dir / "file", "x");
    new_log_lines();
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    LogFileTable table(posix_log_file_system(), kMaxOpenLogFiles, [&] { return now; });
    const std::string path = dir / "file/sub/a.log";
    const std::string text = "Failed to open log file " + path + ": Not a directory";
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(table.write_log_line(path, std::nullopt, "a\n"));
    std::string log = new_log_lines();
    EXPECT_EQ(count_of(log, text), 1u) << log;

    now += kOpenFailureReminder - std::chrono::seconds(1);
    EXPECT_FALSE(table.write_log_line(path, std::nullopt, "b\n"));
    EXPECT_EQ(new_log_lines(), "");
    now += std::chrono::seconds(1);
    EXPECT_FALSE(table.write_log_line(path, std::nullopt, "c\n"));
    log = new_log_lines();
    EXPECT_EQ(count_of(log, text), 1u) << log;
    EXPECT_NE(log.find("still failing; 52 lines lost"), std::string::npos) << log;

    // Another failing path is its own report.
    const std::string other = dir / "file/b.log";
    EXPECT_FALSE(table.write_log_line(other, std::nullopt, "x\n"));
    EXPECT_EQ(count_of(new_log_lines(), "Failed to open log file " + other), 1u);

    // The path opens again: said once, with what was lost since the reminder, and written.
    EXPECT_FALSE(table.write_log_line(path, std::nullopt, "d\n"));
    EXPECT_EQ(new_log_lines(), "");
    fs::remove(dir / "file");
    ASSERT_TRUE(table.write_log_line(path, std::nullopt, "e\n"));
    ASSERT_TRUE(table.flush_log_files());
    EXPECT_EQ(read_file(path), "e\n");
    log = new_log_lines();
    EXPECT_NE(log.find("Log file " + path + " is open again; 1 lines were lost"), std::string::npos)
        << log;
    // A later failure of the same path is news again.
    fs::remove_all(dir / "file");
    write(dir / "file", "x");
    table.reopen_log_files();
    EXPECT_EQ(count_of(new_log_lines(), text), 1u);
}

// A reopen whose path cannot be opened (log rotation moved the folder away and put something
// else there) says so and keeps writing into the file open before: no line is dropped, and the
// next reopen that can open the path moves the lines there.
TEST(LogFileTable, ReopenThatCannotOpenThePathKeepsTheOldFile) {
    TempDir dir;
    fs::create_directory(dir / "logs");
    const std::string path = dir / "logs/a.log";
    new_log_lines();
    LogFileTable table;
    ASSERT_TRUE(table.write_log_line(path, std::nullopt, "one\n"));
    fs::rename(dir / "logs", dir / "logs.old");
    write(dir / "logs", "not a folder");
    table.reopen_log_files();
    const std::string log = new_log_lines();
    EXPECT_NE(log.find("Failed to open log file " + path + ": Not a directory"), std::string::npos)
        << log;
    ASSERT_TRUE(table.write_log_line(path, std::nullopt, "two\n"));
    ASSERT_TRUE(table.flush_log_files());
    EXPECT_EQ(read_file(dir / "logs.old/a.log"), "one\ntwo\n");

    fs::remove(dir / "logs");
    table.reopen_log_files();
    ASSERT_TRUE(table.write_log_line(path, std::nullopt, "three\n"));
    ASSERT_TRUE(table.flush_log_files());
    EXPECT_EQ(read_file(dir / "logs.old/a.log"), "one\ntwo\n");
    EXPECT_EQ(read_file(path), "three\n");
    EXPECT_EQ(table.size_of(path), 6u);
}

TEST(LogFileTable, KeepsAtMostTheCapOpenAndReopensEvictedFiles) {
    TempDir dir;
    LogFileTable table(posix_log_file_system(), 2);
    ASSERT_TRUE(table.write_log_line(dir / "a", std::nullopt, "a1\n"));
    ASSERT_TRUE(table.write_log_line(dir / "b", std::nullopt, "b1\n"));
    ASSERT_TRUE(table.write_log_line(dir / "a", std::nullopt, "a2\n"));
    // "b" is the least recently written: it is written out and closed for "c".
    ASSERT_TRUE(table.write_log_line(dir / "c", std::nullopt, "c1\n"));
    EXPECT_EQ(table.open_files(), 2u);
    EXPECT_EQ(read_file(dir / "b"), "b1\n");
    EXPECT_FALSE(table.size_of(dir / "b"));
    ASSERT_TRUE(table.write_log_line(dir / "b", LogRotation{6, std::nullopt}, "b2\n"));
    EXPECT_EQ(table.size_of(dir / "b"), 6u);
    ASSERT_TRUE(table.flush_log_files());
    EXPECT_EQ(read_file(dir / "a"), "a1\na2\n");
    EXPECT_EQ(read_file(dir / "b"), "b1\nb2\n");
    EXPECT_EQ(read_file(dir / "c"), "c1\n");
}

// The real file system, with chosen operations failing.
class FailingFileSystem final : public LogFileSystem {
  public:
    bool fail_write = false;
    bool fail_reopen = false;
    bool fail_rename = false;
    // Bytes the disk still takes before it is full; no limit when absent.
    std::optional<std::size_t> room;
    int opens = 0;

    Result<void> create_directories(const std::string& p) override {
        return real_->create_directories(p);
    }
    Result<int> open_append(const std::string& p) override {
        if (fail_reopen && opens++ > 0)
            return make_error("Permission denied");
        return real_->open_append(p);
    }
    Result<std::uint64_t> length(int fd) override { return real_->length(fd); }
    bool ends_mid_line(const std::string& p, int fd) override {
        return real_->ends_mid_line(p, fd);
    }
    Result<bool> exists(const std::string& p) override { return real_->exists(p); }
    Result<void> rename(const std::string& a, const std::string& b) override {
        if (fail_rename)
            return make_error("Device or resource busy");
        return real_->rename(a, b);
    }
    Result<void> remove(const std::string& p) override { return real_->remove(p); }
    Result<std::size_t> write(int fd, const char* d, std::size_t n) override {
        if (fail_write || room == 0u)
            return make_error("No space left on device");
        if (room) {
            n = std::min(n, *room);
            *room -= n;
        }
        return real_->write(fd, d, n);
    }
    Result<void> flush(int fd) override { return real_->flush(fd); }
    void close(int fd) override { real_->close(fd); }

  private:
    std::shared_ptr<LogFileSystem> real_ = posix_log_file_system();
};

TEST(LogFileTable, FlushAndReopenFailuresDuringRotation) {
    TempDir dir;
    const std::string path = dir / "P";
    auto failing = std::make_shared<FailingFileSystem>();
    LogRotation rotation{1, std::nullopt};
    new_log_lines();
    {
        LogFileTable table(failing);
        ASSERT_TRUE(table.write_log_line(path, rotation, "a\n"));
        failing->fail_write = true;
        // The buffered "a" cannot be written before the rotation: reported, rotation goes on.
        (void)table.write_log_line(path, rotation, "b\n");
        EXPECT_NE(new_log_lines().find("Failed to flush log file before rotation " + path +
                                       ": No space left on device"),
                  std::string::npos);
        EXPECT_TRUE(fs::exists(path + ".1"));
    }
    {
        auto reopen = std::make_shared<FailingFileSystem>();
        reopen->fail_reopen = true;
        LogFileTable table(reopen);
        ASSERT_TRUE(table.write_log_line(path, rotation, "c\n"));
        EXPECT_FALSE(table.write_log_line(path, rotation, "d\n"));
        EXPECT_NE(new_log_lines().find("Failed to re-open log file after rotation " + path +
                                       ": Permission denied"),
                  std::string::npos);
        EXPECT_EQ(table.open_files(), 0u);
    }
}

TEST(LogFileTable, RenameFailureIsReportedAndTheFileKeepsGrowing) {
    TempDir dir;
    const std::string path = dir / "P";
    auto failing = std::make_shared<FailingFileSystem>();
    failing->fail_rename = true;
    new_log_lines();
    LogFileTable table(failing);
    LogRotation rotation{1, std::nullopt};
    ASSERT_TRUE(table.write_log_line(path, rotation, "a\n"));
    ASSERT_TRUE(table.write_log_line(path, rotation, "b\n"));
    std::string log = new_log_lines();
    EXPECT_NE(log.find("Failed to rotate log file " + path + ": Device or resource busy"),
              std::string::npos)
        << log;
    ASSERT_TRUE(table.flush_log_files());
    EXPECT_EQ(read_file(path), "a\nb\n");
    EXPECT_EQ(table.size_of(path), 2u);
}

// A disk that fills up in the middle of a write leaves the start of a line in the file; once
// there is room again, the next line starts on a line of its own instead of running on from it.
TEST(LogFileTable, ALineCutByAFullDiskIsEndedBeforeTheNextLine) {
    const std::string long_line = std::string(kLogBufferSize, 'l') + "\n";
    struct Case {
        const char* name;
        std::string line;  // the line the disk fills up in
        std::size_t room;
        std::string after;  // the file after that line and "next\n"
    };
    const Case cases[] = {
        {"buffered", "first line\n", 5, "first\nnext\n"},
        {"written straight out", long_line, 7, long_line.substr(0, 7) + "\nnext\n"},
        {"cut before its line end", "whole\n", 5, "whole\nnext\n"},
        {"whole, the disk full after it", "whole\n", 6, "whole\nnext\n"},
        {"nothing of it", "lost\n", 0, "next\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "P";
        auto disk = std::make_shared<FailingFileSystem>();
        LogFileTable table(disk);
        ASSERT_TRUE(table.write_log_line(path, std::nullopt, "before\n"));
        ASSERT_TRUE(table.flush_log_files());
        disk->room = c.room;
        (void)table.write_log_line(path, std::nullopt, c.line);
        (void)table.flush_log_files();
        disk->room.reset();
        ASSERT_TRUE(table.write_log_line(path, std::nullopt, "next\n"));
        ASSERT_TRUE(table.flush_log_files());
        EXPECT_EQ(read_file(path), "before\n" + c.after);
    }
}

}  // namespace
}  // namespace tarvex::logfile
