#pragma once

// Translation of the parsed top-level statements of every loaded configuration file into
// the configuration model: snippets, matchers and `use`, host blocks merged by target,
// `strict_hosts`, ports grouped by protocol word. Every block, entry, value and matcher it
// builds names the file it was written in; what a snippet expands to names the snippet's
// own file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "tarvexconf/document.hpp"

namespace tarvex::tarvexconf {

// One top-level statement and the (canonical) path of the file that holds it.
struct LoadedStatement {
    std::filesystem::path file;
    Statement statement;
};

// The statements of every file, in load order (files in the order they were read, the
// statements of each file in written order). Top-level `include` directives must already
// have been replaced by the files they name. Returns the configuration or one error text.
Result<core::ServerConfiguration> translate_configuration(
    const std::vector<LoadedStatement>& statements);

// A path as text for messages and spans; bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// "file '{}' at line {}, column {}"
std::string format_file_location(const std::filesystem::path& file, std::uint64_t line,
                                 std::uint64_t column);

// The text of a string, or of an interpolated string made only of literal parts; anything
// else fails with "{subject} must use a plain string literal ({location of the value})".
Result<std::string> expect_plain_string(const Value& value, const std::filesystem::path& file,
                                        std::string_view subject);

}  // namespace tarvex::tarvexconf
