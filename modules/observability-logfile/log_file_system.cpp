/*
 * Implements the log files' file-system interface with POSIX calls, turning errno values and error
 * codes into `Result` errors that carry the system's message. The object keeps no state:
 * descriptors belong to the caller, who passes them back in and closes them through `close`.
 */
#include "modules/observability-logfile/log_file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarvex::logfile {

namespace {

Unexpected errno_error(int err) {
    return make_error(std::error_code(err, std::system_category()).message());
}

class PosixLogFileSystem final : public LogFileSystem {
  public:
    Result<void> create_directories(const std::string& path) override {
        std::error_code ec;
        // A directory that already exists is not an error here, so callers can run this before
        // each open.
        std::filesystem::create_directories(path, ec);
        if (ec)
            return make_error(ec.message());
        return {};
    }

    Result<int> open_append(const std::string& path) override {
        int fd;
        do {
            // O_APPEND makes each write land at the current end of the file, even if something
            // else has changed its length. O_CLOEXEC keeps the descriptor out of programs the
            // process executes.
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return errno_error(errno);
        return fd;
    }

    Result<std::uint64_t> length(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return errno_error(errno);
        return static_cast<std::uint64_t>(st.st_size);
    }

    bool ends_mid_line(const std::string& path, int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            return false;
        // The appending descriptor is write-only, so the last byte is read through a second
        // one, and only when it is the same file.
        int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // O_NONBLOCK keeps the open above from hanging should the path by now name a FIFO with no
        // writer.
        if (in < 0)
            return false;
        struct stat in_st {};
        char last = '\n';
        // The path may have been renamed or replaced since `fd` was opened; equal device and inode
        // numbers prove that both descriptors are on one file.
        bool same =
            ::fstat(in, &in_st) == 0 && in_st.st_dev == st.st_dev && in_st.st_ino == st.st_ino;
        // The last byte sits at size - 1: offset 9 in a file of 10 bytes.
        bool read = same && ::pread(in, &last, 1, st.st_size - 1) == 1;
        ::close(in);
        return read && last != '\n';
    }

    Result<bool> exists(const std::string& path) override {
        struct stat st {};
        // lstat does not follow links, so a dangling symbolic link counts as existing and its name
        // as taken.
        if (::lstat(path.c_str(), &st) == 0)
            return true;
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        return errno_error(errno);
    }

    Result<void> rename(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return errno_error(errno);
        return {};
    }

    Result<void> remove(const std::string& path) override {
        if (::unlink(path.c_str()) != 0)
            return errno_error(errno);
        return {};
    }

    // May take fewer bytes than asked, so the caller has to loop over the rest.
    Result<std::size_t> write(int fd, const char* data, std::size_t size) override {
        for (;;) {
            ssize_t n = ::write(fd, data, size);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return errno_error(errno);
        }
    }

    Result<void> flush(int) override { return {}; }

    void close(int fd) override { ::close(fd); }
};

}  // namespace

// Created on the first call and shared by all callers.
std::shared_ptr<LogFileSystem> posix_log_file_system() {
    static auto fs = std::make_shared<PosixLogFileSystem>();
    return fs;
}

}  // namespace tarvex::logfile
