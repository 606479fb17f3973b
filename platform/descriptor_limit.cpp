/*
 * Lifts the process's soft open-descriptor limit as far as its hard limit allows and reports both.
 * The limits are read first, the target is worked out from the hard one, and setrlimit runs only
 * if the soft limit lies below that target.
 */
#include "platform/descriptor_limit.hpp"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace tarvex::platform {

namespace {

// The most descriptors a process may ever have open (fs.nr_open), for an unlimited hard limit.
rlim_t kernel_ceiling() {
    // A file that can't be opened or parsed, or that holds 0, leads to the fallback of 1048576.
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (in >> value && value > 0)
        return static_cast<rlim_t>(value);
    return 1024 * 1024;
}

std::uint64_t as_u64(rlim_t value) {
    return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

Result<DescriptorLimit> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return tl::unexpected(Error(std::string(::strerror(errno))));
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
    // The soft limit is never lowered: one already at the target or unlimited is reported as it
    // stands.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return DescriptorLimit{as_u64(limit.rlim_cur), as_u64(limit.rlim_max)};
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // Saved first, since building the message may change errno.
        const int code = errno;
        return tl::unexpected(Error("cannot raise the open-descriptor limit from " +
                                    std::to_string(limit.rlim_cur) + " to " +
                                    std::to_string(wanted) + ": " + ::strerror(code)));
    }
    return DescriptorLimit{as_u64(raised.rlim_cur), as_u64(raised.rlim_max)};
}

}  // namespace tarvex::platform
