#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/result.hpp"

namespace tarvex::http {

// How the `disable_symlinks` setting treats links on the path below the serving root.
enum class SymlinkPolicy : std::uint8_t {
    Allowed = 0,     // false
    Denied = 1,      // true
    IfNotOwner = 2,  // if_not_owner: a link is followed only when it and its target have one owner
};

// A failed file operation: the system's error kind and its text. Kind matters to
// callers (a missing file is a 404, a refused one a 403).
class FileError {
  public:
    FileError(std::error_code code, std::string message)
        : code_(code), message_(std::move(message)) {}
    static FileError from_errno(int error);
    static FileError symlinks_not_allowed();

    const std::error_code& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    bool is(std::errc kind) const noexcept { return code_ == kind; }
    Error to_error() const { return Error(message_); }

  private:
    std::error_code code_;
    std::string message_;
};

template <typename T>
using FileResult = tl::expected<T, FileError>;

// An open file descriptor, closed when the handle goes; or a share of a descriptor that other
// handles keep open, which is closed when the last share goes.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    // A share of `owner`'s descriptor (which must be open): no descriptor of its own, so
    // handing out a cached file costs no system call. Shares use one file position.
    static FileHandle sharing(std::shared_ptr<const FileHandle> owner) noexcept {
        FileHandle share;
        share.fd_ = owner->native_handle();
        share.shared_ = std::move(owner);
        return share;
    }
    FileHandle(FileHandle&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), shared_(std::move(other.shared_)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    // A share always holds an open descriptor: an empty handle has nothing to let go.
    ~FileHandle() {
        if (fd_ >= 0)
            close();
    }

    int native_handle() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    void close() noexcept;

  private:
    int fd_ = -1;
    std::shared_ptr<const FileHandle> shared_;
};

struct FileMetadata {
    std::uint32_t mode = 0;  // type and permission bits
    std::uint64_t size = 0;
    // Where the file system records a birth time.
    std::optional<std::chrono::system_clock::time_point> creation_time;
    std::chrono::system_clock::time_point last_access_time;
    std::chrono::system_clock::time_point last_write_time;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t link_count = 0;

    // Inline: every file stage asks before it does anything.
    bool is_directory() const noexcept { return S_ISDIR(mode); }
    bool is_regular() const noexcept { return S_ISREG(mode); }
};

// A file system time (seconds and nanoseconds since 1970) on the system clock. The clock counts
// nanoseconds in 64 bits, so it ends in 2262 and starts in 1677; times beyond are held at those
// ends rather than wrapped round, and keep their order against every time the clock can show.
std::chrono::system_clock::time_point file_time_point(std::int64_t seconds,
                                                      std::int64_t nanoseconds) noexcept;

// Reads an open file's metadata. Blocking: call it on the blocking pool.
FileResult<FileMetadata> read_file_metadata(const FileHandle& file);

// A file that request handling opened for reading. Dropping it parks the file in the
// current thread's cache, where an open of the same path and policy on the same
// thread within 200 ms picks it up again.
class FileDescriptor {
  public:
    // An empty descriptor holding no file.
    FileDescriptor() = default;
    // `root` is the directory under which links were checked (kept only when they are).
    FileDescriptor(FileHandle file, std::filesystem::path path, SymlinkPolicy policy,
                   std::filesystem::path root = {});
    // The same with paths shared with their owner (a cache, say), which saves copying them.
    FileDescriptor(FileHandle file, std::shared_ptr<const std::filesystem::path> path,
                   SymlinkPolicy policy, std::shared_ptr<const std::filesystem::path> root = {});
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // Empty descriptors (moved from, or taken out) are common on the way to a response.
    ~FileDescriptor() {
        if (file_.is_open())
            release_file_descriptor(*this);
    }

    // The open file; null once released.
    const FileHandle* file() const noexcept { return file_.is_open() ? &file_ : nullptr; }
    const std::filesystem::path& path() const noexcept { return path_ ? *path_ : no_path(); }
    SymlinkPolicy symlink_policy() const noexcept { return symlink_policy_; }
    // When set, release leaves the read position where it is instead of rewinding.
    bool keep_position() const noexcept { return keep_position_; }
    void set_keep_position(bool keep) noexcept { keep_position_ = keep; }

    // Takes the file out; the descriptor then parks nothing when dropped.
    FileHandle take_file() noexcept { return std::move(file_); }

    // The whole file's bytes, when a cache holds them for this file as it is now (the cache
    // checked the file's identity before handing the descriptor out); null otherwise. Readers
    // of a small file may take its bytes from here instead of reading the descriptor.
    const std::string* content() const noexcept { return content_.get(); }
    void set_content(std::shared_ptr<const std::string> content) noexcept {
        content_ = std::move(content);
    }

  private:
    friend void release_file_descriptor(FileDescriptor& descriptor);

    static const std::filesystem::path& no_path() noexcept;

    FileHandle file_;
    // Shared and never changed: a descriptor is moved several times on its way to a response.
    std::shared_ptr<const std::filesystem::path> path_;
    std::shared_ptr<const std::filesystem::path> root_;
    std::shared_ptr<const std::string> content_;
    bool keep_position_ = false;
    SymlinkPolicy symlink_policy_ = SymlinkPolicy::Allowed;
};

// Parks the descriptor's file in the current thread's cache (closing it when the
// thread's cache is gone). The destructor calls it.
void release_file_descriptor(FileDescriptor& descriptor);

// Opens `path` for reading under `policy`, reusing a parked file or a remembered
// failure of this thread when either is less than 200 ms old. Runs on an event loop;
// the file system is used on the blocking pool.
boost::asio::awaitable<FileResult<FileDescriptor>> open_file_descriptor(std::filesystem::path root,
                                                                        std::filesystem::path path,
                                                                        SymlinkPolicy policy);

// As open_file_descriptor, with the file's metadata.
boost::asio::awaitable<FileResult<std::pair<FileDescriptor, FileMetadata>>>
file_descriptor_metadata(std::filesystem::path root, std::filesystem::path path,
                         SymlinkPolicy policy);

// Opens without the cache, on the blocking pool. Under Denied the path below the root
// is resolved without following any link; under IfNotOwner a link is followed only
// when its owner owns its target. A path outside the root is opened as it is.
boost::asio::awaitable<FileResult<FileHandle>> open_file_checked(std::filesystem::path root,
                                                                 std::filesystem::path path,
                                                                 SymlinkPolicy policy);

// The blocking body of open_file_checked.
FileResult<FileHandle> open_file_checked_blocking(const std::filesystem::path& root,
                                                  const std::filesystem::path& path,
                                                  SymlinkPolicy policy);

// Files parked in the current thread's cache.
std::size_t parked_file_count();

namespace detail {
// Makes the Denied policy use the per-component walk that stands in for openat2 on
// kernels without it, so that both paths can be exercised.
void use_component_walk_for_testing(bool enabled);
// The cache's notion of time: frozen, or moved forward, so tests of ageing do not sleep.
void freeze_cache_clock_for_testing(bool frozen);
void advance_cache_clock_for_testing(std::chrono::nanoseconds by);
// Closes every file parked in the current thread's cache, so that a test starts from none
// whatever earlier tests in the same process left there.
void close_parked_files_for_testing();
}  // namespace detail

}  // namespace tarvex::http
