#pragma once

// The file-system operations the log files need, behind an interface so that the rotation's
// failure paths can be driven in tests. Files are opened for appending and can be read, renamed
// or deleted by others while open.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace tarvex::logfile {

class LogFileSystem {
  public:
    virtual ~LogFileSystem() = default;
    // Creates the directory and its missing ancestors; failures are the caller's to ignore.
    virtual Result<void> create_directories(const std::string& path) = 0;
    // Opens for appending, creating the file when missing.
    virtual Result<int> open_append(const std::string& path) = 0;
    virtual Result<std::uint64_t> length(int fd) = 0;
    // Whether the regular file open for appending on `fd` (at `path`) ends in a byte other than
    // a newline: a process killed in the middle of a write can leave its last line cut short.
    // False when that cannot be told (not a regular file, empty, unreadable).
    virtual bool ends_mid_line(const std::string& path, int fd) = 0;
    virtual Result<bool> exists(const std::string& path) = 0;
    // Replaces an existing file of the new name.
    virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
    // Deletes a file (not a directory).
    virtual Result<void> remove(const std::string& path) = 0;
    // One write; returns how many bytes were taken. Interrupted writes are retried.
    virtual Result<std::size_t> write(int fd, const char* data, std::size_t size) = 0;
    // Hands what was written to the system; with unbuffered descriptors there is nothing more.
    virtual Result<void> flush(int fd) = 0;
    virtual void close(int fd) = 0;
};

// The real file system.
std::shared_ptr<LogFileSystem> posix_log_file_system();

}  // namespace tarvex::logfile
