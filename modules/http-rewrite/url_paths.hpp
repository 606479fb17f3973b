#pragma once

// Text operations on a rewritten URL (path and query).

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::http_rewrite {

// Every run of two or more "/" becomes one, over the whole text (the query too). False when
// there was nothing to collapse.
bool collapse_slashes(std::string& url);

// The URL with the dot segments of its path removed as RFC 3986 removes them, "%2e" (either
// case) counting as a dot; the query (from the first "?") is kept as it is. None when a ".."
// would climb above "/". The path must begin with "/".
std::optional<std::string> remove_dot_segments(std::string_view url);

// True when the text, split at "/", has a ".." segment.
bool has_parent_segment(std::string_view path) noexcept;

}  // namespace tarvex::http_rewrite
