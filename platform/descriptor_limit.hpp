#pragma once

// The process's open-descriptor limit. A server holds a descriptor per client connection and
// several per child process, so the conventional soft limit of 1024 is reached long before the
// hard limit the administrator granted.

#include <cstdint>

#include "core/result.hpp"

namespace tarvex::platform {

struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;  // UINT64_MAX when unlimited
};

// Raises the soft limit to the hard limit (or to the kernel's ceiling, fs.nr_open, when the
// hard limit is unlimited) and returns the limits now in force.
Result<DescriptorLimit> raise_descriptor_limit();

}  // namespace tarvex::platform
