#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tarvex::platform {

namespace {

Unexpected system_error(int error) {
    return make_error(std::error_code(error, std::system_category()).message());
}

// The file a path names after following every symbolic link, even when the last one
// points at a file that does not exist yet. Links that lead round in a circle (or further
// than the system would follow) name no file: renaming over the last one would put a file in
// place of a link, so they fail as an open would.
Result<std::filesystem::path> resolve_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int depth = 0; depth <= 40; ++depth) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec))) {
            return current;
        }
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) {
            return current;
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return system_error(ELOOP);
}

// A hidden name beside the target for mkostemp. A target whose name is near the file-name
// limit gets a shortened stem, so that it can be replaced like any other.
std::string temporary_template(const std::filesystem::path& folder,
                               const std::filesystem::path& target) {
    constexpr std::size_t kMaxStem = 200;  // leaves room below NAME_MAX for ".", ".XXXXXX"
    std::string stem = target.filename().string();
    if (stem.size() > kMaxStem) {
        stem.resize(kMaxStem);
    }
    return (folder / ("." + stem + ".XXXXXX")).string();
}

// Writes the whole text into an open descriptor.
int write_all(int fd, std::string_view contents) {
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// A device, a named pipe or a socket is no file to replace: renaming a temporary over
// /dev/null or /dev/stdout would put a regular file in its place (and a process that may
// write to /dev may do so). What is written goes into it as into any stream.
Result<void> write_stream(const std::filesystem::path& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return system_error(errno);
    }
    const int error = write_all(fd, contents);
    if (::close(fd) != 0 && error == 0) {
        return system_error(errno);
    }
    if (error != 0) {
        return system_error(error);
    }
    return {};
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents) {
    if (struct stat named{}; ::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        if (S_ISDIR(named.st_mode)) {
            return system_error(EISDIR);
        }
        return write_stream(path, contents);
    }
    const auto resolved = resolve_target(path);
    if (!resolved) {
        return tl::unexpected(resolved.error());
    }
    const std::filesystem::path& target = *resolved;
    // A file that may not be written (made read-only on purpose, or on a read-only mount) is
    // refused as writing into it would be, not replaced through its directory.
    if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT) {
        return system_error(errno);
    }
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::string temporary = temporary_template(folder, target);
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return system_error(errno);
    }
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return system_error(error);
    };

    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        if (::fchmod(fd, existing.st_mode & 07777) != 0) {
            return fail(errno);
        }
        // Only a privileged process may give a file away; others keep their own owner.
        (void)::fchown(fd, existing.st_uid, existing.st_gid);
    } else {
        // A new file gets the mode an ordinary create would give it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd, 0666 & ~mask) != 0) {
            return fail(errno);
        }
    }

    if (const int error = write_all(fd, contents); error != 0) {
        return fail(error);
    }
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return system_error(error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return system_error(error);
    }
    return {};
}

}  // namespace tarvex::platform
