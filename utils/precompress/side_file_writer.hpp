#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::precompress {

enum class SideFileCoding { Gzip, Deflate, Brotli, Zstd };

struct SideFileEncoding {
    SideFileCoding coding;
    std::string_view suffix;
};

// The side files of an asset, in the order they are written.
inline constexpr std::array<SideFileEncoding, 4> SIDE_FILE_ENCODINGS = {{
    {SideFileCoding::Gzip, ".gz"},
    {SideFileCoding::Deflate, ".deflate"},
    {SideFileCoding::Brotli, ".br"},
    {SideFileCoding::Zstd, ".zst"},
}};

// The side file's name: the asset's full file name with the suffix appended.
std::filesystem::path side_file_path(const std::filesystem::path& asset, std::string_view suffix);

// Writes one side file of `asset`. The encoding is streamed into a temporary file in the
// asset's directory, which is renamed over the side file only once it is complete, so that a
// reader never sees a half-written side file and a failure leaves the previous one intact.
Result<void> write_side_file(const std::filesystem::path& asset, const SideFileEncoding& encoding);

// True for the name of a temporary side file (".<name>.tmp-<pid>-<n><suffix>") whose writer is
// gone: a run that was killed before it could rename or remove it. A later walk of the
// directory removes such files; those of running processes (this one too) are left alone.
bool is_stale_temporary(std::string_view file_name) noexcept;

// Writes the four side files of `asset` in table order and stops at the first failure, whose
// error text names the operating system's or the encoder's message. When `stop` is given and
// becomes true, no further side file is started.
Result<void> compress_asset(const std::filesystem::path& asset,
                            const std::atomic<bool>* stop = nullptr);

}  // namespace tarvex::precompress
