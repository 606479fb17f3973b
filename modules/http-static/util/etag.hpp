#pragma once

// Entity tags and the conditional request fields of static files. Every tag the server sends
// is weak, so a strong comparison (If-Match, If-Range) never succeeds on a tag: only "*" passes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/http/content_coding.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_static {

// The codings are the server's own (types/http); static files name them unqualified.
using http::Coding;
using http::coding_etag_suffix;
using http::coding_extension;
using http::coding_from_extension;
using http::coding_name;
using http::coding_preference;

// The elements of an If-Match or If-None-Match list. Double quotes toggle a quoted state and
// are dropped; inside quotes a backslash escapes the next character; a comma outside quotes
// ends an element. Elements are trimmed and empty ones dropped.
std::vector<std::string> split_header_list(std::string_view value);

bool list_has_wildcard(const std::vector<std::string>& elements);

struct EntityTagMatch {
    bool matched = false;
    // The coding the matching tag named (a coded response's tag); identity for a plain match.
    Coding coding = Coding::Identity;

    bool operator==(const EntityTagMatch&) const = default;
};

// Whether a request's tag list names the file's tag: "*", or an element equal to the base, or
// to the base with a coding suffix (and possibly the side-file marker before it).
EntityTagMatch match_entity_tag(std::string_view value, std::string_view etag_base);

// The name when it is one of "br", "deflate", "gzip" and "zstd".
std::optional<std::string_view> known_coding(std::string_view name) noexcept;

// W/"base" or W/"base-coding".
std::string format_weak_etag(std::string_view base, std::optional<std::string_view> coding);

// The tag of a 200 answer: the base, "-precompress" for a side file, the coding's suffix.
std::string response_etag(std::string_view base, bool precompressed, Coding coding);

enum class PreconditionVerdict : std::uint8_t {
    Proceed,
    BadRequest,         // unusable If-Match: 400 with the tag header set
    FailedByTag,        // 412 with the tag header set
    FailedByDate,       // 412 with the date header set
    NotModifiedByTag,   // 304 naming the matched coding
    NotModifiedByDate,  // 304 with Last-Modified
};

struct PreconditionOutcome {
    PreconditionVerdict verdict = PreconditionVerdict::Proceed;
    Coding coding = Coding::Identity;  // NotModifiedByTag only

    bool operator==(const PreconditionOutcome&) const = default;
};

struct ConditionalRequest {
    std::string_view method;
    const http::HeaderMap* headers = nullptr;
    // None when ETags are off: If-Match and If-None-Match are then not looked at.
    std::optional<std::string_view> etag_base;
    // The file's modification time in whole seconds, as Last-Modified carries it.
    std::int64_t modified_seconds = 0;
};

// If-Match, else If-Unmodified-Since; then If-None-Match, else If-Modified-Since.
PreconditionOutcome evaluate_preconditions(const ConditionalRequest& request);

// Whether the Range field is honoured, as If-Range decides (asked only when Range is present).
bool if_range_allows(const http::HeaderMap& headers, std::int64_t modified_seconds);

}  // namespace tarvex::http_static
