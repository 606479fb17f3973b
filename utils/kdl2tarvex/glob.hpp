#pragma once

// File-name patterns for the converter's include nodes: "*" and "?" within one name,
// "[...]" sets (with "!" or "^" to negate, and ranges), "**" as a whole path component for
// any number of directories. Matches come directory by directory, depth first, the
// entries of every directory in ascending name order.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarvex::kdl2tarvex {

struct GlobError {
    enum class Kind { Pattern, Read } kind;
    // Pattern: "Pattern syntax error near position N: reason".
    // Read: the path of the directory and the system's reason.
    std::string message;
};

// Checks the pattern without touching the file system.
tl::expected<void, GlobError> check_glob_pattern(std::string_view pattern);
// Whether one file name matches one component of a pattern (no "/" in either).
bool glob_component_matches(std::string_view component, std::string_view name);
// The existing paths the pattern names; relative patterns are taken from the current
// directory. A pattern without wildcards gives its path when it exists, else nothing.
tl::expected<std::vector<std::filesystem::path>, GlobError> expand_glob(std::string_view pattern);

}  // namespace tarvex::kdl2tarvex
