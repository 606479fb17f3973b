#pragma once

// The header work of response compression: which media types are never compressed, the Vary
// merge and the entity-tag rewrite.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "types/http/header_map.hpp"

namespace tarvex::http_compression {

// Formats that are compressed already. Sorted; membership is exact, case included.
extern const std::array<std::string_view, 75> NON_COMPRESSIBLE_MIME_TYPES;

bool is_non_compressible_mime_type(std::string_view type) noexcept;

// The media type of a Content-Type value: its text before the first ";", trimmed; none when the
// value holds bytes other than visible ASCII and tab.
std::optional<std::string_view> media_type_of(std::string_view content_type) noexcept;

// Makes the headers say the response varies by Accept-Encoding: adds Vary when there is none,
// and otherwise appends ", Accept-Encoding" to the first Vary value unless that names it (any
// case) or holds bytes other than visible ASCII.
void add_vary_accept_encoding(http::HeaderMap& headers);

// The entity tag of the coded form: the suffix goes inside the quotes of a strong or weak
// tag ("x1" -> "x1-dynamic-br", W/"x1" -> W/"x1-dynamic-br"). None for a value that is not an
// entity tag.
std::optional<std::string> coded_entity_tag(std::string_view etag, std::string_view suffix);

// Whether a Cache-Control value holds the no-transform directive.
bool has_no_transform(const http::HeaderMap& headers) noexcept;

}  // namespace tarvex::http_compression
