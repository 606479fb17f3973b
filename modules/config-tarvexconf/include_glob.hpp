#pragma once

// Glob expansion of top-level include patterns against the file system.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::config_tarvexconf {

// Expands `pattern` ('/'-separated; '*', '?', bracket classes with ranges and '!' negation, and
// '**' as a whole component for any number of directories). Matching is case-sensitive and
// wildcards match names that begin with a dot. The matches come sorted component by component
// in byte order, each once. A pattern that matches nothing gives an empty list; a malformed
// pattern or a directory that cannot be read gives an error. Directories reached again through
// a symbolic-link loop are not entered twice.
Result<std::vector<std::filesystem::path>> expand_include_pattern(std::string_view pattern);

// Component-by-component byte order, the shorter path first on a common prefix.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tarvex::config_tarvexconf
