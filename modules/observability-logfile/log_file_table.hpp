#pragma once

// The log files the writer keeps open, by path text: buffered appends, size-based rotation under
// numbered names (P.1 newest), and the periodic flush. Used by the writer alone, so unlocked.
//
// At most kMaxOpenLogFiles files are open at once: a path built from record values can name any
// number of files, so beyond the cap the least recently written file is written out and closed;
// its next line opens it again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "modules/observability-logfile/log_file_system.hpp"

namespace tarvex::logfile {

inline constexpr std::size_t kLogBufferSize = 131072;
inline constexpr std::size_t kMaxOpenLogFiles = 256;
// A path that cannot be opened is tried again for every line, but reported once, then at most
// this often while it keeps failing (with the lines lost meanwhile), and once more when it opens.
inline constexpr std::chrono::seconds kOpenFailureReminder{60};

struct LogRotation {
    std::optional<std::uint64_t> max_size;  // at least 1 when present
    std::optional<std::uint64_t> keep;

    bool operator==(const LogRotation&) const = default;
};

class LogFileTable {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `clock` (the steady clock when empty) paces the reminders of failing paths.
    explicit LogFileTable(std::shared_ptr<LogFileSystem> fs = posix_log_file_system(),
                          std::size_t max_open = kMaxOpenLogFiles, Clock clock = {});
    // Closes every file without writing its buffer out: the owner flushes first.
    ~LogFileTable();
    LogFileTable(const LogFileTable&) = delete;
    LogFileTable& operator=(const LogFileTable&) = delete;

    // Appends one line (with its line feed) to the file of `path`, opening or rotating it first
    // as needed. Errors are reported here where they are reported at all.
    Result<void> write_log_line(const std::string& path, const std::optional<LogRotation>& rotation,
                                std::string_view bytes);
    // Writes out every buffer, also after a failure; returns the first error.
    Result<void> flush_log_files();
    // Writes out every file and opens its path anew, so a file renamed away by log rotation
    // gets no more lines; a path that cannot be opened keeps the file open before.
    void reopen_log_files();

    std::size_t open_files() const { return files_.size(); }
    // The size counted for an open path, for tests.
    std::optional<std::uint64_t> size_of(const std::string& path) const;

  private:
    struct OpenLogFile {
        int fd = -1;
        std::optional<LogRotation> rotation;
        std::unique_ptr<char[]> buffer;
        std::size_t used = 0;
        std::uint64_t size = 0;
        std::uint64_t last_write = 0;
        // The last byte written to the file is not a line end: a write stopped part way.
        bool cut_line = false;
    };

    // A path whose open failed: the lines lost since it was last reported, and when that was.
    struct OpenFailure {
        std::uint64_t lost = 0;
        std::chrono::steady_clock::time_point reported;
    };

    Result<OpenLogFile> open_log_file(const std::string& path);
    Result<OpenLogFile> adopt_log_file(const std::string& path, int fd);
    void open_failed(const std::string& path, const Error& error);
    void open_recovered(const std::string& path);
    // Leaves the entry re-opened in the table, or out of it when the re-open failed.
    Result<void> rotate_log_file(const std::string& path, const LogRotation& rotation);
    Result<void> write_out(OpenLogFile& file);
    Result<void> write_all(OpenLogFile& file, const char* data, std::size_t size);
    void close_least_recent();

    std::shared_ptr<LogFileSystem> fs_;
    std::size_t max_open_;
    std::uint64_t clock_ = 0;
    std::unordered_map<std::string, OpenLogFile, core::StringHash, core::StringEq> files_;
    // At most max_open_ entries: paths made from record values can be any number.
    std::unordered_map<std::string, OpenFailure, core::StringHash, core::StringEq> open_failures_;
    Clock clock_now_;
};

}  // namespace tarvex::logfile
