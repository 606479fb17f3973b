#pragma once

// Writing a whole file so that a failure never leaves it half written: the bytes go to a
// temporary file beside the target, which then takes the target's place in one rename.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::platform {

// Replaces the file at `path` with `contents`. An existing file keeps its permission bits
// and, where the process may set them, its owner and group; when `path` is a symbolic link
// the file it points to is replaced and the link stays. A path that names a device, a named
// pipe or a socket is written into as it is, and a directory or a file the process may not
// write is refused. On failure the target is untouched, no temporary file is left, and the
// error's message is the system's description of the failure.
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace tarvex::platform
