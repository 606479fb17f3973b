/*
 * Turns cache-related headers into plain values and decides from them whether a response may be
 * stored, for how long, under which key, and whether a conditional request can be answered as not
 * modified. `decide_storability` parses the standard `Cache-Control` itself, takes the LiteSpeed
 * directives already parsed, and gets the lifetime from `freshness_lifetime`. For the key,
 * `build_vary_rule` merges settings with response headers, and `build_variant_key` applies that
 * rule to the request and its cookies. The functions keep no state between calls. Header values
 * with control or non-ASCII bytes are passed over by the directive parsers, but cookies and key
 * values take them in.
 */
#include "modules/http-cache/policy/cache_control.hpp"

#include <algorithm>

#include <xxhash.h>

#include "platform/http_date.hpp"
#include "types/http/header_name.hpp"

namespace tarvex::http_cache {

namespace {

// Strips spaces and tabs only, not line breaks. The result points into the caller's text and lives
// no longer than that text.
std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Changes ASCII letters only, so the result does not depend on the locale and has the same length
// as the input.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool iequal(std::string_view a, std::string_view b) noexcept {
    return http::iequals(a, b);
}

// Calls f(item) for every non-empty trimmed comma-separated item.
template <typename F>
void for_each_item(std::string_view value, F&& f) {
    while (true) {
        // Splits at every comma, quoted or not: `a,,b` gives `a` and `b`, while a quoted list is
        // cut in pieces. `parse_cache_control` therefore reads quoted field lists separately.
        const std::size_t comma = value.find(',');
        std::string_view item = trim(value.substr(0, comma));
        if (!item.empty()) {
            f(item);
        }
        // Must come before the prefix is removed: with no comma found, `comma + 1` wraps to 0,
        // nothing would be removed and the loop would not end.
        if (comma == std::string_view::npos) {
            return;
        }
        value.remove_prefix(comma + 1);
    }
}

// Splits "name=argument" at the first "=", both trimmed; no "=": argument none.
std::pair<std::string_view, std::optional<std::string_view>> split_argument(
    std::string_view item) noexcept {
    // Only the first equals sign splits, so `a=b=c` gives `a` and `b=c`. An argument that is
    // present but empty, as in `max-age=`, differs from no argument at all.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
        return {item, std::nullopt};
    }
    return {trim(item.substr(0, eq)), trim(item.substr(eq + 1))};
}

void read_duration(std::optional<Seconds>& field, std::string_view argument) {
    // A value that does not parse leaves the field alone. After `max-age=60, max-age=x` the field
    // still holds 60, while a second valid value would replace the first.
    if (auto value = parse_delta_seconds(argument)) {
        field = value;
    }
}

// Gives no date both for a missing header and for one that cannot be used, so callers fall back
// the same way in either case.
std::optional<std::int64_t> header_date(const http::HeaderMap& headers, std::string_view name) {
    auto value = headers.find(name);
    if (!value || !is_admissible_value(*value)) {
        return std::nullopt;
    }
    return platform::parse_http_date(trim(*value));
}

bool valid_header_name(std::string_view name) noexcept {
    return !name.empty() && !http::header_name_error(name).has_value();
}

// Recognises one white-space character in UTF-8 at `i`, which must be inside the text, and sets
// `length` to its bytes only when it returns true. The two-byte cases are U+0085 and U+00A0; the
// three-byte ones are U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Each
// case tests the remaining length before it reads ahead, so a sequence cut off at the end does not
// count as a space.
bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t& length) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        length = 1;
        return true;
    }
    if (c == 0xc2 && i + 1 < s.size()) {
        const auto d = static_cast<unsigned char>(s[i + 1]);
        if (d == 0x85 || d == 0xa0) {
            length = 2;
            return true;
        }
    }
    if (c == 0xe1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9a &&
        static_cast<unsigned char>(s[i + 2]) == 0x80) {
        length = 3;
        return true;
    }
    if (c == 0xe2 && i + 2 < s.size()) {
        const auto d = static_cast<unsigned char>(s[i + 1]);
        const auto e = static_cast<unsigned char>(s[i + 2]);
        if ((d == 0x80 && (e <= 0x8a || e == 0xa8 || e == 0xa9 || e == 0xaf)) ||
            (d == 0x81 && e == 0x9f)) {
            length = 3;
            return true;
        }
    }
    if (c == 0xe3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80) {
        length = 3;
        return true;
    }
    return false;
}

// Sorting comes first because `std::unique` removes only neighbouring duplicates. The order is
// also relied on later: `build_variant_key` writes names in this order and runs a binary search
// over the cookies.
void sort_unique(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

// Accepts tab and the bytes 0x20 to 0x7e; DEL, other control characters and everything from 0x80
// up are refused. An empty value is accepted.
bool is_admissible_value(std::string_view value) noexcept {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

std::optional<Seconds> parse_delta_seconds(std::string_view text) noexcept {
    // One leading plus sign is allowed, so `+60` gives 60, but a plus sign alone leaves nothing to
    // read and gives no value.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    Seconds value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const Seconds digit = static_cast<Seconds>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit of 5 just reaches UINT64_MAX and is taken, while 6 would exceed it and gives no
        // value. A number too large is thus treated like malformed text, not cut down to the
        // maximum.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// All `Cache-Control` lines add to one result: flags are only ever switched on, and for durations
// the last valid one counts. A line with inadmissible bytes is passed over without affecting the
// others.
CacheControlDirectives parse_cache_control(const http::HeaderMap& headers) {
    CacheControlDirectives out;
    headers.for_each_value("cache-control", [&](std::string_view value) {
        if (!is_admissible_value(value)) {
            return true;
        }
        // Field lists of no-cache="a, b" are found in the text itself: they hold commas.
        // The fields a private="a, b" names belong to one user: a shared copy goes without
        // them, as without the no-cache ones.
        const std::string lowered = lower(value);
        // Collects the field names between the quotes. `no-cache="Set-Cookie, X-A"` adds
        // `set-cookie` and `x-a` and leaves `no_cache` off, whereas `no-cache=""` names no field
        // and so switches `no_cache` on for the whole response. A list without a closing quote
        // ends the search.
        auto field_lists = [&](std::string_view opening, bool empty_is_no_cache) {
            std::size_t from = 0;
            while (true) {
                const std::size_t at = lowered.find(opening, from);
                if (at == std::string::npos) {
                    break;
                }
                const std::size_t open = at + opening.size();
                const std::size_t close = lowered.find('"', open);
                if (close == std::string::npos) {
                    break;
                }
                bool any = false;
                for_each_item(std::string_view(lowered).substr(open, close - open),
                              [&](std::string_view name) {
                                  out.no_cache_fields.emplace_back(name);
                                  any = true;
                              });
                if (!any && empty_is_no_cache) {
                    out.no_cache = true;
                }
                from = close + 1;
            }
        };
        field_lists("no-cache=\"", true);
        field_lists("private=\"", false);
        // Flags must match the whole item, so `private="x"` does not set `private_`; it has only
        // added its field above.
        for_each_item(value, [&](std::string_view item) {
            const std::string name = lower(item);
            if (name == "public") {
                out.public_ = true;
            } else if (name == "private") {
                out.private_ = true;
            } else if (name == "no-cache") {
                out.no_cache = true;
            } else if (name == "no-store") {
                out.no_store = true;
            } else if (name == "must-revalidate") {
                out.must_revalidate = true;
            } else if (name == "proxy-revalidate") {
                out.proxy_revalidate = true;
            } else {
                // The argument is cut from the original item; only the key is lower-cased for
                // comparison.
                auto [key, argument] = split_argument(item);
                if (!argument) {
                    return;
                }
                const std::string k = lower(key);
                if (k == "max-age") {
                    read_duration(out.max_age, *argument);
                } else if (k == "s-maxage") {
                    read_duration(out.s_maxage, *argument);
                } else if (k == "stale-while-revalidate") {
                    read_duration(out.stale_while_revalidate, *argument);
                } else if (k == "stale-if-error") {
                    read_duration(out.stale_if_error, *argument);
                }
            }
        });
        return true;
    });
    return out;
}

// Names are compared as written here, without the lower-casing used for the standard header.
std::optional<LiteSpeedCacheControl> parse_litespeed_cache_control(const http::HeaderMap& headers) {
    LiteSpeedCacheControl out;
    bool present = false;
    headers.for_each_value("x-litespeed-cache-control", [&](std::string_view value) {
        if (!is_admissible_value(value)) {
            return true;
        }
        for_each_item(value, [&](std::string_view item) {
            // Any non-empty item counts, even an unknown one. The caller can thus tell a header
            // that is there from one that is missing, which matters because with the override on,
            // its mere presence sets the standard directives aside in `decide_storability`.
            present = true;
            if (item == "no-cache") {
                out.no_cache = true;
            } else if (item == "no-store") {
                out.no_store = true;
            } else if (item == "private") {
                out.private_ = true;
            } else if (item == "no-vary") {
                out.no_vary = true;
            } else if (item == "public") {
                out.public_ = true;
            } else if (item == "shared") {
                out.shared = true;
            } else {
                auto [key, argument] = split_argument(item);
                if (!argument) {
                    return;
                }
                if (key == "s-maxage") {
                    read_duration(out.s_maxage, *argument);
                } else if (key == "max-age") {
                    read_duration(out.max_age, *argument);
                }
            }
        });
        return true;
    });
    if (!present) {
        return std::nullopt;
    }
    return out;
}

RequestCacheDirectives parse_request_cache_control(const http::HeaderMap& headers,
                                                   bool ignore_request_cache_control) {
    RequestCacheDirectives out;
    // With the setting on, the request has no say: the default directives are returned and neither
    // header is read.
    if (ignore_request_cache_control) {
        return out;
    }
    auto first_admissible = [&](std::string_view name) -> std::string_view {
        auto value = headers.find(name);
        // A missing or inadmissible header becomes an empty view, for which `for_each_item` makes
        // no call, so the loops below need no special case.
        return value && is_admissible_value(*value) ? *value : std::string_view();
    };
    const std::string_view control = first_admissible("cache-control");
    const std::string_view pragma = first_admissible("pragma");
    bool no_store = false;
    bool no_cache = false;
    bool max_age_zero = false;
    for_each_item(control, [&](std::string_view item) {
        const std::string name = lower(item);
        if (name == "only-if-cached") {
            out.only_if_cached = true;
        } else if (name == "no-store") {
            no_store = true;
        } else if (name == "no-cache") {
            no_cache = true;
        } else if (name == "max-age=0") {
            // `max-age=0` is noted as a wish to revalidate and also goes on to the split below,
            // which stores 0 in `max_age`.
            max_age_zero = true;
        }
        if (name != "no-transform" && name != "only-if-cached") {
            auto [key, argument] = split_argument(item);
            if (argument) {
                const std::string k = lower(key);
                if (k == "min-fresh") {
                    read_duration(out.min_fresh, *argument);
                } else if (k == "max-age") {
                    read_duration(out.max_age, *argument);
                }
            }
        }
    });
    bool pragma_no_cache = false;
    for_each_item(pragma, [&](std::string_view item) {
        if (iequal(item, "no-cache")) {
            pragma_no_cache = true;
        }
    });
    // `no-store` outranks the wishes to revalidate: for `no-store, no-cache` the reason is
    // `request-no-store`. The revalidation case sets only the reason and leaves `may_store` at its
    // default.
    if (no_store) {
        out.reason = "request-no-store";
        out.may_store = false;
    } else if (no_cache || max_age_zero || pragma_no_cache) {
        out.reason = "request-revalidation";
    }
    return out;
}

// Tries the sources from strongest to weakest and takes the first that applies. No value means
// that no lifetime could be found; 0.0 is a known lifetime that has already run out.
// `decide_storability` refuses the first and accepts the second.
std::optional<double> freshness_lifetime(bool private_scope, const http::HeaderMap& headers,
                                         const CacheControlDirectives& standard,
                                         const std::optional<LiteSpeedCacheControl>& litespeed,
                                         bool override_flag, std::int64_t now_unix) {
    if (override_flag && litespeed) {
        // `s-maxage` speaks to shared caches, so a private entry skips it here and in the standard
        // branch. If the LiteSpeed header names no usable duration, the standard headers still
        // decide.
        if (!private_scope && litespeed->s_maxage) {
            return static_cast<double>(*litespeed->s_maxage);
        }
        if (litespeed->max_age) {
            return static_cast<double>(*litespeed->max_age);
        }
    }
    if (!private_scope && standard.s_maxage) {
        return static_cast<double>(*standard.s_maxage);
    }
    if (standard.max_age) {
        return static_cast<double>(*standard.max_age);
    }
    // `Expires` is measured against the response's own `Date` where there is one, so a difference
    // between the two clocks does not change the lifetime. With `Date` at 12:00:00 and `Expires`
    // at 12:05:00 it is 300 seconds, whatever the local time.
    const std::int64_t reference = header_date(headers, "date").value_or(now_unix);
    if (auto expires = header_date(headers, "expires")) {
        return *expires > reference ? static_cast<double>(*expires - reference) : 0.0;
    }
    // Estimates a lifetime only when nothing explicit was found and neither a revalidation
    // directive nor the override speaks against it. `s_maxage` can still be set at this point for
    // a private entry, and it rules the estimate out too.
    if (!override_flag && !standard.must_revalidate && !standard.proxy_revalidate &&
        !standard.s_maxage) {
        auto modified = headers.find("last-modified");
        if (!modified || !is_admissible_value(*modified)) {
            return std::nullopt;
        }
        auto when = platform::parse_http_date(trim(*modified));
        if (!when || *when > reference) {
            return 0.0;
        }
        // A tenth of the time since the last change: a document last modified 10 days before the
        // reference, 864000 seconds, counts as fresh for 86400 seconds.
        return static_cast<double>(reference - *when) / 10.0;
    }
    return std::nullopt;
}

std::string normalize_whitespace(std::string_view text) {
    bool plain = true;
    if (!text.empty()) {
        auto edge = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        };
        if (edge(text.front()) || edge(text.back())) {
            plain = false;
        }
        for (std::size_t i = 0; plain && i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\t' || c == '\n' || c == '\f' || c == '\r' ||
                (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ')) {
                plain = false;
            }
        }
    }
    // Text with no blanks to trim or collapse is returned as a plain copy, without the rebuild
    // below.
    if (plain) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        if (is_unicode_space_at(text, i, length)) {
            // A space is remembered, not written, and only once some text is out. It is written
            // when the next character comes, so blanks at both ends vanish and a run in the middle
            // becomes one space: `  a   b ` gives `a b`.
            pending_space = !out.empty();
            i += length;
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string_view cut_utf8(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // The limit counts bytes. `text[end]` is the first byte to be dropped; while it is a UTF-8
    // continuation byte, the cut would split a character, so it moves back. For `aé` (bytes 61 C3
    // A9) and a limit of 2, it moves from A9 to C3 and leaves `a`.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Cookie names add up over all items and lines, without duplicates and in sorted order. For
// `value=` the last one that is not empty wins.
LiteSpeedVary parse_litespeed_vary(const http::HeaderMap& headers) {
    LiteSpeedVary out;
    headers.for_each_value("x-litespeed-vary", [&](std::string_view value) {
        if (!is_admissible_value(value)) {
            return true;
        }
        for_each_item(value, [&](std::string_view item) {
            if (item.starts_with("cookie=")) {
                const std::string_view name = trim(item.substr(7));
                if (!name.empty() &&
                    std::find(out.cookies.begin(), out.cookies.end(), name) == out.cookies.end()) {
                    out.cookies.emplace_back(name);
                }
            } else if (item.starts_with("value=")) {
                const std::string_view v = trim(item.substr(6));
                if (!v.empty()) {
                    out.value = std::string(v);
                }
            }
        });
        return true;
    });
    std::sort(out.cookies.begin(), out.cookies.end());
    return out;
}

std::vector<CacheTag> parse_litespeed_tags(const http::HeaderMap& headers, bool private_scope) {
    std::vector<CacheTag> out;
    headers.for_each_value("x-litespeed-tag", [&](std::string_view value) {
        if (!is_admissible_value(value)) {
            return true;
        }
        for_each_item(value, [&](std::string_view item) {
            CacheTag tag;
            // The prefix makes a tag public even on a private response; other tags take the scope
            // of the response. In private scope `a, public:b` gives a private `a` and a public
            // `b`, and a bare `public:` gives no tag.
            if (item.starts_with("public:")) {
                const std::string_view rest = trim(item.substr(7));
                if (rest.empty()) {
                    return;
                }
                tag = {std::string(rest), false};
            } else {
                tag = {std::string(item), private_scope};
            }
            if (std::find(out.begin(), out.end(), tag) == out.end()) {
                out.push_back(std::move(tag));
            }
        });
        return true;
    });
    return out;
}

VaryBuild build_vary_rule(const std::vector<std::string>& vary_setting,
                          const std::vector<std::string>& vary_cookies_setting,
                          const http::HeaderMap& response_headers, const LiteSpeedVary& litespeed,
                          bool litespeed_vary_off) {
    VaryBuild out;
    // Configured names are taken as they are, whereas names from the response are lower-cased
    // below. The two merge into one only if the configured name is in lower case already.
    out.rule.headers = vary_setting;
    bool stop = false;
    response_headers.for_each_value("vary", [&](std::string_view value) {
        if (!is_admissible_value(value)) {
            return true;
        }
        for_each_item(value, [&](std::string_view item) {
            // `for_each_item` cannot be ended early, so after `*` or an invalid name the remaining
            // items are passed over here. The names gathered before that stay in the rule; callers
            // learn of the case from `vary_any` or `invalid`.
            if (stop) {
                return;
            }
            if (item == "*") {
                out.vary_any = true;
                stop = true;
            } else if (!valid_header_name(item)) {
                out.invalid = true;
                stop = true;
            } else {
                out.rule.headers.push_back(http::lower_header_name(item));
            }
        });
        return !stop;
    });
    // Makes the rule independent of the order sent: `Accept, Origin` and `Origin, Accept` lead to
    // the same variant key.
    sort_unique(out.rule.headers);
    out.rule.cookies = litespeed.cookies;
    out.rule.cookies.insert(out.rule.cookies.end(), vary_cookies_setting.begin(),
                            vary_cookies_setting.end());
    sort_unique(out.rule.cookies);
    out.rule.value_variable = litespeed.value;
    out.rule.litespeed_vary_off = litespeed_vary_off;
    return out;
}

CookieTable parse_request_cookies(const http::HeaderMap& headers) {
    CookieTable out;
    // A line with bytes beyond ASCII is read too: its cookies reach the origin all the same,
    // and the keys they take part in hold such values in a form of their own.
    headers.for_each_value("cookie", [&](std::string_view line) {
        while (true) {
            const std::size_t semi = line.find(';');
            const std::string_view pair = line.substr(0, semi);
            const std::size_t eq = pair.find('=');
            // A piece without an equals sign is ignored, and so is one with an empty name. Later
            // duplicates replace the value but keep the first position: `a=1; b=2; a=3` gives
            // `a=3`, then `b=2`.
            if (eq != std::string_view::npos) {
                const std::string_view name = trim(pair.substr(0, eq));
                const std::string_view value = trim(pair.substr(eq + 1));
                if (!name.empty()) {
                    auto found = std::find_if(out.begin(), out.end(),
                                              [&](const auto& p) { return p.first == name; });
                    if (found != out.end()) {
                        found->second = std::string(value);
                    } else {
                        out.emplace_back(std::string(name), std::string(value));
                    }
                }
            }
            if (semi == std::string_view::npos) {
                break;
            }
            line.remove_prefix(semi + 1);
        }
        return true;
    });
    return out;
}

// The name must match exactly, including case. The pointer refers into the table and holds only
// while the table is unchanged.
const std::string* find_cookie(const CookieTable& cookies, std::string_view name) noexcept {
    for (const auto& [n, v] : cookies) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

namespace {

// A request value as the variant key holds it. A value with bytes beyond visible ASCII still
// reached the origin, which may answer after it: it takes part as a digest, marked by a tab
// that no normalised value holds, so that it neither shares the entry of a request without
// it nor puts bytes into the key that its file form could not hold.
std::string key_value(std::string_view value) {
    if (is_admissible_value(value)) {
        return normalize_whitespace(value);
    }
    const XXH128_hash_t hash = XXH3_128bits(value.data(), value.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\tunusual:";
    // Writes the 128-bit hash as 32 hex digits, high half first and the highest four bits of each
    // half first, so the form has a fixed length whatever the size of the value.
    for (std::uint64_t half : {hash.high64, hash.low64}) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            out.push_back(digits[(half >> shift) & 0xf]);
        }
    }
    return out;
}

}  // namespace

// Builds the key as a base followed by parts that each start with a line break, for example the
// base, `scope=public`, `h:accept=text/html` and `c:lang=en`. What `key_value` returns holds no
// line break, so a header or cookie value cannot begin a part of its own. The fixed order of the
// parts matters, since the same request has to give the same text each time.
std::string build_variant_key(std::string_view base_key, bool private_scope,
                              const std::optional<std::string>& private_identity,
                              const VaryRule& rule, const http::HeaderMap& request_headers,
                              const CookieTable& cookies, VariableLookup lookup,
                              const void* lookup_context) {
    std::string key;
    key.reserve(base_key.size() + 16);
    key.append(base_key);
    key.append(private_scope ? "\nscope=private" : "\nscope=public");
    if (private_scope && private_identity) {
        key.append("\nprivate=").append(*private_identity);
    }
    for (const std::string& name : rule.headers) {
        std::vector<std::string> values;
        request_headers.for_each_value(name, [&](std::string_view value) {
            values.push_back(key_value(value));
            return true;
        });
        // The order in which a repeated header arrives does not count: lines `b` and `a` are
        // written as `a, b`. A missing header and an empty one both leave nothing after the equals
        // sign.
        std::sort(values.begin(), values.end());
        key.append("\nh:").append(name).push_back('=');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                key.append(", ");
            }
            key.append(values[i]);
        }
    }
    for (const std::string& name : rule.cookies) {
        key.append("\nc:").append(name).push_back('=');
        if (const std::string* value = find_cookie(cookies, name)) {
            key.append(key_value(*value));
        }
    }
    if (!rule.litespeed_vary_off) {
        std::vector<const std::pair<std::string, std::string>*> extra;
        for (const auto& cookie : cookies) {
            // Cookies with these prefixes split the variants even if no rule names them. Those the
            // rule does name were written above and are left out here; the binary search for them
            // needs `rule.cookies` to be sorted, as `build_vary_rule` leaves it.
            if ((cookie.first.starts_with("_lscache_vary") ||
                 cookie.first.starts_with("_litespeed_vary")) &&
                !std::binary_search(rule.cookies.begin(), rule.cookies.end(), cookie.first)) {
                extra.push_back(&cookie);
            }
        }
        // Sorted by name, so the order in which the client sends its cookies does not change the
        // key.
        std::sort(extra.begin(), extra.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* cookie : extra) {
            // The name comes from the request as well, not from a rule, so it takes the same form
            // as a value and cannot bring odd bytes into the key.
            key.append("\nc:").append(key_value(cookie->first)).push_back('=');
            key.append(key_value(cookie->second));
        }
    }
    if (rule.value_variable) {
        // With no lookup function, or no value from it, the part is still written, with an empty
        // value. White space is normalised before the cut, so blanks that would be dropped do not
        // use up the 256 bytes.
        std::optional<std::string> value =
            lookup ? lookup(lookup_context, *rule.value_variable) : std::nullopt;
        const std::string normalised = normalize_whitespace(value.value_or(""));
        key.append("\nv:").append(cut_utf8(normalised, 256));
    }
    return key;
}

StorabilityVerdict decide_storability(std::uint16_t status, const http::HeaderMap& headers,
                                      bool has_authorization, bool has_set_cookie,
                                      const std::optional<LiteSpeedCacheControl>& litespeed,
                                      bool override_flag, std::int64_t now_unix) {
    StorabilityVerdict out;
    CacheControlDirectives standard = parse_cache_control(headers);
    // True only if the override is on and the LiteSpeed header is there. It then replaces the
    // standard directives in the decisions below; with the override on but no such header, the
    // standard ones still rule.
    const bool active = litespeed.has_value() && override_flag;
    auto refuse = [&](std::string_view reason) {
        // Starts from a fresh verdict, so a refusal carries its reason and otherwise only
        // defaults.
        StorabilityVerdict refused;
        refused.reason = reason;
        return refused;
    };
    if (!active && standard.no_store) {
        return refuse("response-no-store");
    }
    // A LiteSpeed `no-store` or `no-cache` refuses even without the override, while the standard
    // ones are set aside when it is active. Only a bare `no-cache` gets this far in the standard
    // case: one that names fields leaves the flag off and is handed on through `no_cache_fields`.
    if (litespeed && litespeed->no_store) {
        return refuse("response-no-store");
    }
    if (!active && standard.no_cache) {
        return refuse("response-no-cache");
    }
    if (litespeed && litespeed->no_cache) {
        return refuse("response-no-cache");
    }
    // A part of a body, a 304 or a 412 answers what one request asked for (a range, its own
    // copy, a precondition): stored, it would be served to requests that never asked.
    if (status == 206 || status == 304 || status == 412) {
        return refuse("not-cacheable");
    }
    // With neither flag set the response counts as shared, but without explicit leave, which the
    // status and authorization tests below look at.
    const bool is_private = active ? litespeed->private_ : standard.private_;
    const bool is_public = active ? (litespeed->public_ || litespeed->shared)
                                  : (standard.public_ || standard.s_maxage);
    static constexpr std::uint16_t heuristic[] = {200, 203, 204, 206, 300, 301,
                                                  308, 404, 405, 410, 414, 501};
    // Other statuses need explicit leave: a 302 is refused on its own but passes this test with
    // `public`, `private` or `s-maxage`.
    if (!is_private && !is_public &&
        std::find(std::begin(heuristic), std::end(heuristic), status) == std::end(heuristic)) {
        return refuse("not-cacheable");
    }
    // The answer to a request with credentials needs explicit leave to be stored. Under the
    // standard rules `max-age=60` alone is refused, while adding `public`, `s-maxage`,
    // `must-revalidate` or `proxy-revalidate` lets it through; when LiteSpeed decides, the
    // revalidation directives do not count.
    if (has_authorization && !is_private && !is_public &&
        (active || !(standard.must_revalidate || standard.proxy_revalidate))) {
        return refuse("authorization-public");
    }
    // A shared copy would hand one user's cookie to others, so only a private entry may come with
    // `Set-Cookie`.
    if (!is_private && has_set_cookie) {
        return refuse("public-set-cookie");
    }
    // Passes `active`, not the bare override flag: otherwise a response without a LiteSpeed header
    // would lose the estimate from `Last-Modified` as soon as the setting is on.
    auto lifetime = freshness_lifetime(is_private, headers, standard, litespeed, active, now_unix);
    if (!lifetime) {
        return refuse("zero-ttl");
    }
    out.ttl = lifetime;
    // The stale windows come from the standard header even when LiteSpeed decides the rest.
    out.stale_while_revalidate = standard.stale_while_revalidate;
    out.stale_if_error = standard.stale_if_error;
    // `s-maxage` carries the meaning of `proxy-revalidate` in HTTP caching, so it counts here as a
    // demand to revalidate.
    out.must_revalidate =
        standard.must_revalidate || standard.proxy_revalidate || standard.s_maxage.has_value();
    out.private_scope = is_private;
    out.no_cache_fields = std::move(standard.no_cache_fields);
    out.reason = "storable";
    out.storable = true;
    return out;
}

bool is_not_modified(std::string_view method, const http::HeaderMap& request_headers,
                     std::optional<std::string_view> etag,
                     std::optional<std::string_view> last_modified) {
    // `If-None-Match` takes precedence: once it is present, each path in this branch returns and
    // `If-Modified-Since` is not looked at. Without a usable stored tag the answer is false, even
    // for `*`.
    if (auto inm = request_headers.find("if-none-match")) {
        if (!is_admissible_value(*inm) || !etag || !is_admissible_value(*etag)) {
            return false;
        }
        if (trim(*inm) == "*") {
            return true;
        }
        // Compares weakly, as HTTP prescribes for this header: `W/"a"` and `"a"` match whichever
        // side has the prefix.
        auto strip_weak = [](std::string_view tag) {
            return tag.size() >= 2 && tag.starts_with("W/") ? tag.substr(2) : tag;
        };
        const std::string_view stored = strip_weak(*etag);
        bool match = false;
        for_each_item(*inm, [&](std::string_view item) {
            if (strip_weak(item) == stored) {
                match = true;
            }
        });
        return match;
    }
    if (method != "GET" && method != "HEAD") {
        return false;
    }
    auto ims = request_headers.find("if-modified-since");
    if (!ims || !last_modified || !is_admissible_value(*ims) ||
        !is_admissible_value(*last_modified)) {
        return false;
    }
    auto requested = platform::parse_http_date(trim(*ims));
    auto stored = platform::parse_http_date(trim(*last_modified));
    // Both dates must parse, and equal dates count as not modified, which is the usual case when a
    // client sends back the `Last-Modified` it was given.
    return requested && stored && *requested >= *stored;
}

}  // namespace tarvex::http_cache
