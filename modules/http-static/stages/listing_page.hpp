#pragma once

// The HTML page of a directory listing. Built in one call from the sorted entries; does no I/O.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::http_static {

struct DirectoryEntry {
    // Regular files only.
    std::optional<std::uint64_t> size;
    std::optional<std::chrono::system_clock::time_point> modified;
    // A directory that is not a symbolic link.
    bool is_dir = false;
    std::string name;
    std::optional<std::string> extension;
};

// "0", or the size in binary units with up to three significant digits rounded up ("1.08K").
std::string format_listing_size(std::uint64_t bytes);

// Every byte except ASCII letters, digits and "-._~" as %XX (upper-case hexadecimal).
std::string percent_encode_name(std::string_view name);

// The page for `request_path` (the path of the request URI, percent-encoded as received).
// Every outside text is HTML-escaped; dates are in the server's local time zone.
std::string build_listing_page(const std::vector<DirectoryEntry>& entries,
                               std::string_view request_path,
                               const std::optional<std::string>& description);

}  // namespace tarvex::http_static
