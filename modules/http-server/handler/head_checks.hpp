#pragma once

// The checks every request head passes before anything else sees it: the Host header is
// repaired, CONNECT must use the authority form, backslashes are refused, and the path is
// canonicalised (and, when configured, written back into the URI).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "types/http/http_message.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http_server {

struct HeadCheckFailure {
    // "host_header_error", "connect_path_error", "url_backslash_error", "url_path_error",
    // "url_sanitize_error".
    std::string_view error_type;
    // The logged message: a prefix naming the check and the failure text.
    std::string message;
    // The failure text alone (absent for CONNECT, whose record carries no error message).
    std::optional<std::string> failure_text;
    // CONNECT failures are answered by the built-in page without running the error pipeline.
    bool is_connect = false;
};

struct HeadSettings {
    bool url_sanitize = true;
    bool url_reject_backslash = true;
};

// The two settings from the first `http` entry of the global block; defaults without one.
HeadSettings read_head_settings(const core::ServerConfigurationBlock* global_block);

// Lower-cases the Host value and drops one trailing dot, touching the field only when it has to.
// Fails with "Multiple Host headers found", "failed to convert header to a str", or "invalid
// authority" for a value that cannot stand as a URI's authority (a "/", "?", "@", a space inside).
tl::expected<void, std::string> normalize_host_header(http::HeaderMap& headers);

// Whether normalize_host_header leaves a single Host line of this value as it is: text, and
// without A-Z or a trailing dot once trimmed, and a valid authority.
bool host_value_is_clean(std::string_view value) noexcept;

// Whether a field's name is "host" in any case. Every line of every request is compared, and
// the name is all letters, so setting the case bit of its four bytes at once tells.
inline bool is_host_field_name(std::string_view name) noexcept {
    if (name.size() != 4) {
        return false;
    }
    std::uint32_t word;
    std::memcpy(&word, name.data(), 4);
    std::uint32_t host;
    std::memcpy(&host, "host", 4);
    return (word | 0x20202020u) == host;
}

// A Host or :authority value as the head checks and the settling of the request's host both
// read it, in one pass.
struct HostValueLook {
    // What host_value_is_clean tells.
    bool clean = false;
    // For a clean value of plain name bytes (no IPv6 literal, user information or escape, so no
    // byte that the general rules would lower or unwrap): the host it names, the value before
    // its port less the dots that end it, as normalize_host_name gives it. None otherwise, and
    // for a value that names no host.
    std::optional<std::string_view> plain_name;
};
HostValueLook look_at_host_value(std::string_view value) noexcept;

// The failure text for a backslash in the path, literal or percent-encoded.
std::optional<std::string_view> find_backslash(std::string_view path) noexcept;

// Replaces the URI's path, keeping scheme, authority and query; nothing changes on error.
Result<void> set_request_path(http::Uri& uri, std::string_view new_path);

// The routing path as a URI of its own, as Uri::parse reads it; a copy of the request's URI
// when that is the same text.
Result<http::Uri> canonical_request_uri(const http::Uri& request_uri,
                                        std::string_view routing_path);

// Whether the request's URI is what Uri::parse reads from the routing path: then the routing path
// as a URI of its own is a copy of it.
bool request_uri_is_routing_path(const http::Uri& request_uri, std::string_view routing_path);

// Runs every check in order on the request. Returns the routing path (the decoded canonical
// path, "/" for CONNECT) or the first failure. `host_header_clean` says the Host header is known
// to need no repair already, which skips that check.
tl::expected<std::string, HeadCheckFailure> run_head_checks(
    http::HttpRequest& request, const core::ServerConfigurationBlock* global_block,
    bool host_header_clean = false);

}  // namespace tarvex::http_server
