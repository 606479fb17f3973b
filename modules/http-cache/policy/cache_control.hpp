#pragma once

// The cache's reading of caching headers: request and response Cache-Control, Pragma,
// X-LiteSpeed-Cache-Control, the freshness lifetime, Vary and the LiteSpeed vary and tag
// headers, and the storage verdict. Nothing here fails: what cannot be read is ignored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/http/header_map.hpp"

namespace tarvex::http_cache {

// Whole seconds; response headers may carry up to 2^64 - 1 of them.
using Seconds = std::uint64_t;

struct CacheControlDirectives {
    std::vector<std::string> no_cache_fields;
    std::optional<Seconds> max_age;
    std::optional<Seconds> s_maxage;
    std::optional<Seconds> stale_while_revalidate;
    std::optional<Seconds> stale_if_error;
    bool public_ = false;
    bool private_ = false;
    bool no_cache = false;
    bool no_store = false;
    bool must_revalidate = false;
    bool proxy_revalidate = false;
};

struct LiteSpeedCacheControl {
    std::optional<Seconds> max_age;
    std::optional<Seconds> s_maxage;
    bool public_ = false;
    bool private_ = false;
    bool shared = false;
    bool no_cache = false;
    bool no_store = false;
    bool no_vary = false;
};

struct RequestCacheDirectives {
    std::optional<Seconds> max_age;
    std::optional<Seconds> min_fresh;
    bool only_if_cached = false;
    bool may_store = true;
    std::string_view reason = "eligible";
};

// Every byte visible ASCII or a tab.
bool is_admissible_value(std::string_view value) noexcept;
// An optional "+" then decimal digits, within 64 bits.
std::optional<Seconds> parse_delta_seconds(std::string_view text) noexcept;

CacheControlDirectives parse_cache_control(const http::HeaderMap& headers);
std::optional<LiteSpeedCacheControl> parse_litespeed_cache_control(const http::HeaderMap& headers);
RequestCacheDirectives parse_request_cache_control(const http::HeaderMap& headers,
                                                   bool ignore_request_cache_control);

// Freshness lifetime in seconds with a fraction (the heuristic keeps one); none when the
// response has no lifetime at all. `now_unix` is the wall clock in seconds.
std::optional<double> freshness_lifetime(bool private_scope, const http::HeaderMap& headers,
                                         const CacheControlDirectives& standard,
                                         const std::optional<LiteSpeedCacheControl>& litespeed,
                                         bool override_flag, std::int64_t now_unix);

// Runs of white space become one blank; leading and trailing white space goes.
std::string normalize_whitespace(std::string_view text);
// The text cut to at most `limit` bytes at a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit) noexcept;

struct VaryRule {
    std::vector<std::string> headers;
    std::vector<std::string> cookies;
    std::optional<std::string> value_variable;
    bool litespeed_vary_off = false;
    bool operator==(const VaryRule&) const = default;
};

struct ScopedVaryRule {
    VaryRule rule;
    bool private_scope = false;
    bool operator==(const ScopedVaryRule&) const = default;
};

struct LiteSpeedVary {
    std::vector<std::string> cookies;
    std::optional<std::string> value;
};

struct CacheTag {
    std::string tag;
    bool private_ = false;
    bool operator==(const CacheTag&) const = default;
};

LiteSpeedVary parse_litespeed_vary(const http::HeaderMap& headers);
std::vector<CacheTag> parse_litespeed_tags(const http::HeaderMap& headers, bool private_scope);

// The vary rule of a response; `vary_any` is set for a Vary "*"; `invalid` for an item that
// is not a header name (then the response is not stored, with detail "vary-invalid").
struct VaryBuild {
    VaryRule rule;
    bool vary_any = false;
    bool invalid = false;
};
VaryBuild build_vary_rule(const std::vector<std::string>& vary_setting,
                          const std::vector<std::string>& vary_cookies_setting,
                          const http::HeaderMap& response_headers, const LiteSpeedVary& litespeed,
                          bool litespeed_vary_off);

// Cookie name to value; the last occurrence of a name wins.
using CookieTable = std::vector<std::pair<std::string, std::string>>;
CookieTable parse_request_cookies(const http::HeaderMap& headers);
const std::string* find_cookie(const CookieTable& cookies, std::string_view name) noexcept;

// Looks up a request variable for the `value=` part of a vary rule.
using VariableLookup = std::optional<std::string> (*)(const void* context, std::string_view name);

std::string build_variant_key(std::string_view base_key, bool private_scope,
                              const std::optional<std::string>& private_identity,
                              const VaryRule& rule, const http::HeaderMap& request_headers,
                              const CookieTable& cookies, VariableLookup lookup,
                              const void* lookup_context);

struct StorabilityVerdict {
    std::vector<std::string> no_cache_fields;
    std::optional<double> ttl;
    std::optional<Seconds> stale_while_revalidate;
    std::optional<Seconds> stale_if_error;
    std::string_view reason = "not-cacheable";
    bool storable = false;
    bool must_revalidate = false;
    bool private_scope = false;
};

StorabilityVerdict decide_storability(std::uint16_t status, const http::HeaderMap& headers,
                                      bool has_authorization, bool has_set_cookie,
                                      const std::optional<LiteSpeedCacheControl>& litespeed,
                                      bool override_flag, std::int64_t now_unix);

// If-None-Match (weak comparison) and If-Modified-Since against a stored entry.
bool is_not_modified(std::string_view method, const http::HeaderMap& request_headers,
                     std::optional<std::string_view> etag,
                     std::optional<std::string_view> last_modified);

}  // namespace tarvex::http_cache
