#include "types/tls/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarvex::tls {

Result<void> create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return {};
    }
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        return {};
    }
    if (auto parent = create_private_directories(dir.parent_path()); !parent) {
        return parent;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_error(std::strerror(errno));
    }
    return {};
}

Result<void> write_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                  unsigned mode) {
    // Written beside the file and renamed over it once whole and on disk: a crash or a kill
    // leaves the old content or the new one, never a torn key that a later start cannot load.
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path temporary =
        path.parent_path() / (std::string(".") + path.filename().string() + ".tmp." +
                              std::to_string(::getpid()) + "-" + std::to_string(counter++));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return make_error(std::strerror(errno));
    }
    auto fail = [&](int error, const char* fallback) -> Result<void> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return make_error(error == 0 ? fallback : std::strerror(error));
    };
    // The umask may have narrowed the mode.
    if (::fchmod(fd, mode) != 0) {
        return fail(errno, "");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(n < 0 ? errno : 0, "failed to write whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        return fail(errno, "");
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return make_error(std::strerror(error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return make_error(std::strerror(error));
    }
    return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return make_error(std::strerror(errno));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return make_error(std::strerror(error));
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tarvex::tls
