// Cache headers come from clients and upstreams: the Cache-Control, Pragma, LiteSpeed, Vary and
// Cookie readers and the HTTP-date based lifetime take any value without failing. The input is
// split at newlines into the values of the headers read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/http-cache/policy/cache_control.hpp"

using namespace tarvex::http_cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static constexpr const char* names[] = {
        "cache-control", "pragma",           "x-litespeed-cache-control",
        "vary",          "x-litespeed-vary", "x-litespeed-tag",
        "cookie",        "expires",          "date",
        "last-modified", "if-none-match",    "if-modified-since"};
    tarvex::http::HeaderMap headers;
    std::size_t i = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        headers.append(names[i++ % std::size(names)], std::string(text.substr(0, nl)));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    auto cc = parse_cache_control(headers);
    auto ls = parse_litespeed_cache_control(headers);
    parse_request_cache_control(headers, false);
    freshness_lifetime(false, headers, cc, ls, true, 1'700'000'000);
    decide_storability(200, headers, true, false, ls, false, 1'700'000'000);
    auto vary = parse_litespeed_vary(headers);
    auto rule = build_vary_rule({}, {}, headers, vary, false);
    parse_litespeed_tags(headers, true);
    auto cookies = parse_request_cookies(headers);
    build_variant_key("k", true, std::string("id"), rule.rule, headers, cookies, nullptr, nullptr);
    is_not_modified("GET", headers, std::string("\"e\""), std::string("x"));
    return 0;
}
