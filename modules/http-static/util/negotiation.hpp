#pragma once

// Which coding a static file is sent with: eligibility, the old-browser rule and the
// Accept-Encoding walk that also lists the side files to try.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "types/http/content_coding.hpp"

namespace tarvex::http_static {

// The codings are the server's own (types/http); static files name them unqualified.
using http::Coding;
using http::coding_etag_suffix;
using http::coding_extension;
using http::coding_from_extension;
using http::coding_name;
using http::coding_preference;

// Extensions of formats that are compressed already: never coded, never served from side
// files. Sorted; compared exactly, case included.
extern const std::array<std::string_view, 123> NON_COMPRESSIBLE_EXTENSIONS;

bool is_non_compressible_extension(std::string_view extension) noexcept;

// Files below this size are never coded.
inline constexpr std::uint64_t min_compressible_size = 257;

// Whether the User-Agent names an old Internet Explorer (" MSIE " with a blank on each side).
bool is_old_msie(std::string_view user_agent) noexcept;

struct NegotiationInput {
    // Absent when the request lacks the field.
    std::optional<std::string_view> user_agent;
    std::optional<std::string_view> accept_encoding;
    std::optional<std::string_view> media_type;
    bool precompressed_on = false;
};

struct Negotiation {
    Coding coding = Coding::Identity;
    // Side files to try, in order; identity stands for the file itself and ends the search.
    std::vector<Coding> side_candidates;

    bool operator==(const Negotiation&) const = default;
};

// For a file that may be coded at all (size and extension are the caller's check).
Negotiation negotiate_coding(const NegotiationInput& input);

}  // namespace tarvex::http_static
