#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::precompress {

// Extensions of the side files this program writes; such files are never compressed again.
inline constexpr std::array<std::string_view, 4> SIDE_FILE_EXTENSIONS = {"gz", "br", "zst",
                                                                         "deflate"};

// Extensions of formats that are already compressed (images, audio, video, archives, office
// documents ...): compressing them again costs time and gains nothing. Sorted in byte order;
// the static-file server holds the same set.
extern const std::array<std::string_view, 123> NON_COMPRESSIBLE_EXTENSIONS;

// The part of a file name after its last '.', unless that '.' is the first character; absent
// when there is none or when it is not valid UTF-8. "data." has the empty extension.
std::optional<std::string_view> extension_of(std::string_view file_name) noexcept;

// True when files with this name are left out of a directory walk.
bool is_skipped_name(std::string_view file_name) noexcept;

// Called for an entry that is left out for a reason worth telling the user about (something
// that is neither a regular file nor a directory, or a link back into a directory that is
// being walked).
using SkipReporter = std::function<void(const std::filesystem::path&, std::string_view reason)>;

// The files to compress for one command-line argument: the argument itself when it is a file,
// otherwise every regular file under the directory (depth first, in listing order) whose
// extension is neither a side-file extension nor a non-compressible one. Links are followed.
// A directory that cannot be listed fails the whole argument; a missing argument gives
// "Invalid path".
Result<std::vector<std::filesystem::path>> collect_asset_paths(const std::filesystem::path& path,
                                                               const SkipReporter& on_skip = {});

}  // namespace tarvex::precompress
