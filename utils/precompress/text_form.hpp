#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvex::precompress {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD, so that a file name
// in a foreign encoding can still be shown in a message.
std::string lossy_utf8(std::string_view bytes);

// A path as it is shown in progress and error lines.
inline std::string text_form(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

}  // namespace tarvex::precompress
