#pragma once

// Files that hold secrets (private keys, ticket keys): created readable by the owner only, in
// folders only the owner can enter.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::tls {

// Creates the missing folders of `dir` with mode 0700; existing folders keep their mode.
Result<void> create_private_directories(const std::filesystem::path& dir);

// Writes `bytes` whole to `path`, through a temporary file beside it that replaces it once
// written and flushed (interrupted writes are retried). The file gets `mode`, also when it
// existed with a wider one.
Result<void> write_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                  unsigned mode);

// The whole file, or the operating system's error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tarvex::tls
