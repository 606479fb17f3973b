/*
 * Asks the kernel for CPU times, memory sizes and the processor count afresh on each call. Failed
 * system calls come back as text with the system's message and error number, except for the
 * processor count, which falls back to 1. process_memory only fetches the text and page size;
 * parse_statm does the arithmetic and needs no file.
 */
#include "platform/process_info.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tarvex::platform {

namespace {

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Takes one number off the front of text, so repeated calls walk the fields: "120 45 9" gives 120
// and leaves " 45 9". After a failure text may already have lost its leading white space.
bool next_field(std::string_view& text, std::uint64_t& value) {
    std::size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos)
        return false;
    text.remove_prefix(start);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

tl::expected<ProcessTimes, std::string> process_times() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return tl::unexpected("getrusage(RUSAGE_SELF) failed: " + os_error_text(errno));
    }
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return ProcessTimes{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

tl::expected<ProcessMemory, std::string> parse_statm(std::string_view text, long page_size) {
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    // sysconf reports failure as -1, so the page size is tested here, which also keeps the
    // division below from dividing by zero.
    if (!next_field(text, size) || !next_field(text, resident) || page_size <= 0) {
        return tl::unexpected(std::string("/proc/self/statm failed: unexpected contents"));
    }
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
    auto bytes = [&](std::uint64_t pages) {
        auto page = static_cast<std::uint64_t>(page_size);
        // Comparing with the quotient avoids a product that wraps. With 4096-byte pages, 2 pages
        // give 8192, and a count too large for the result gives INT64_MAX.
        return pages > limit / page ? INT64_MAX : static_cast<std::int64_t>(pages * page);
    };
    return ProcessMemory{bytes(resident), bytes(size)};
}

tl::expected<ProcessMemory, std::string> process_memory() {
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return tl::unexpected("/proc/self/statm failed: " + os_error_text(errno));
    }
    char buffer[256];
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    // Saved now because close may overwrite errno.
    int read_errno = errno;
    ::close(fd);
    if (n < 0) {
        return tl::unexpected("/proc/self/statm failed: " + os_error_text(read_errno));
    }
    return parse_statm(std::string_view(buffer, static_cast<std::size_t>(n)),
                       sysconf(_SC_PAGESIZE));
}

unsigned online_processor_count() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1U;
}

}  // namespace tarvex::platform
