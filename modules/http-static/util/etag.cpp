/*
 * Builds weak entity tags from a base text plus optional markers, takes such tags apart again, and
 * judges conditional request headers with them. Header lists are first split into unquoted
 * elements, which the tag matcher then reduces to the base and a coding. The marker and suffix
 * texts are shared by the building and the matching side, so they have to change together.
 * Modification times are compared in whole seconds.
 */
#include "modules/http-static/util/etag.hpp"

#include "platform/http_date.hpp"

namespace tarvex::http_static {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first, because the subtraction would wrap around for a text shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view precompress_marker = "-precompress";

// A date field's value when it is usable text and a date.
std::optional<std::int64_t> date_field(const http::HeaderMap& headers, std::string_view name) {
    // A missing, unusable or unparsable field all give no value, so callers treat a bad date as if
    // the header were absent.
    auto value = headers.find(name);
    if (!value || !http::is_text_header_value(*value))
        return std::nullopt;
    return platform::parse_http_date(*value);
}

}  // namespace

// Quotes are dropped and shield the commas inside them: `"a,b", W/"c"` gives `a,b` and `W/c`.
// Blank elements vanish, so `a,,b` has two.
std::vector<std::string> split_header_list(std::string_view value) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    auto finish = [&] {
        std::string_view t = trim(current);
        if (!t.empty())
            out.emplace_back(t);
        current.clear();
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            finish();
        } else if (c == '\\' && quoted) {
            // Inside quotes a backslash makes the next character literal, even a quote; a
            // backslash at the very end is dropped.
            if (i + 1 < value.size())
                current.push_back(value[++i]);
        } else {
            current.push_back(c);
        }
    }
    finish();
    return out;
}

bool list_has_wildcard(const std::vector<std::string>& elements) {
    for (const std::string& e : elements) {
        if (e == "*")
            return true;
    }
    return false;
}

// The result points at a literal and not into `name`, so it may outlive the argument. The
// comparison is exact, case included.
std::optional<std::string_view> known_coding(std::string_view name) noexcept {
    for (std::string_view known : {"br", "deflate", "gzip", "zstd"}) {
        if (name == known)
            return known;
    }
    return std::nullopt;
}

EntityTagMatch match_entity_tag(std::string_view value, std::string_view etag_base) {
    if (value == "*")
        return {true, Coding::Identity};
    // No suffix here is the tail of another, so the order does not change which one is found.
    static constexpr Coding suffix_order[] = {Coding::Gzip, Coding::Br, Coding::Deflate,
                                              Coding::Zstd};
    for (const std::string& element : split_header_list(value)) {
        std::string_view e = element;
        // The weakness mark is ignored, so weak and strong forms of a tag match alike.
        if (e.substr(0, 2) == "W/")
            e.remove_prefix(2);
        while (!e.empty() && e.front() == '"')
            e.remove_prefix(1);
        while (!e.empty() && e.back() == '"')
            e.remove_suffix(1);
        e = trim(e);
        if (e.empty())
            continue;
        std::optional<Coding> coding;
        for (Coding c : suffix_order) {
            if (ends_with(e, coding_etag_suffix(c))) {
                coding = c;
                break;
            }
        }
        if (!coding) {
            if (e == etag_base)
                return {true, Coding::Identity};
            continue;
        }
        // Undoes what `response_etag` adds, from the end inwards: `abc-precompress-br` loses
        // `-br`, then `-precompress`, and `abc` is compared with the base.
        std::string_view rest = e.substr(0, e.size() - coding_etag_suffix(*coding).size());
        if (ends_with(rest, precompress_marker))
            rest.remove_suffix(precompress_marker.size());
        if (!rest.empty() && rest.back() == '-')
            rest.remove_suffix(1);
        if (rest == etag_base)
            return {true, *coding};
    }
    return {};
}

std::string format_weak_etag(std::string_view base, std::optional<std::string_view> coding) {
    std::string out;
    // The spare 16 bytes cover the longest known form: 4 for the frame and 8 for `-deflate`.
    out.reserve(base.size() + 16);
    out.append("W/\"").append(base);
    if (coding)
        out.append("-").append(*coding);
    out.push_back('"');
    return out;
}

std::string response_etag(std::string_view base, bool precompressed, Coding coding) {
    const std::string_view marker = precompressed ? precompress_marker : std::string_view();
    const std::string_view suffix = coding_etag_suffix(coding);
    // Sized once and written in place.
    std::string out(3 + base.size() + marker.size() + suffix.size() + 1, '"');
    // The text was filled with quotes, so the opening one at index 2 and the closing one are
    // already in place. Base `abc`, precompressed with Brotli, takes 3 + 3 + 12 + 3 + 1 = 22
    // bytes: `W/"abc-precompress-br"`.
    char* at = out.data();
    at[0] = 'W';
    at[1] = '/';
    at += 3;
    for (std::string_view piece : {base, marker, suffix}) {
        piece.copy(at, piece.size());
        at += piece.size();
    }
    return out;
}

// The order of the steps matters, since the first decisive header returns. A default outcome means
// that nothing stands in the way of a normal response. The request's header pointer must not be
// null.
PreconditionOutcome evaluate_preconditions(const ConditionalRequest& request) {
    const http::HeaderMap& headers = *request.headers;
    // Without a base there is no tag to compare, so the tag headers are passed over and the dates
    // decide.
    const bool etags = request.etag_base.has_value();

    bool if_match_examined = false;
    if (etags) {
        if (auto value = headers.find("if-match")) {
            if_match_examined = true;
            if (!http::is_text_header_value(*value))
                return {PreconditionVerdict::BadRequest};
            if (!list_has_wildcard(split_header_list(*value)))
                return {PreconditionVerdict::FailedByTag};
        }
    }
    if (!if_match_examined) {
        auto date = date_field(headers, "if-unmodified-since");
        // Strictly later fails; a file changed in exactly the named second still passes.
        if (date && request.modified_seconds > *date)
            return {PreconditionVerdict::FailedByDate};
    }

    if (etags) {
        // Each path in this block returns, so If-Modified-Since is not consulted once this header
        // is present and tags are in use.
        if (auto value = headers.find("if-none-match")) {
            if (!http::is_text_header_value(*value))
                return {};
            EntityTagMatch match = match_entity_tag(*value, *request.etag_base);
            if (!match.matched)
                return {};
            const bool safe = request.method == "GET" || request.method == "HEAD";
            if (safe && !headers.contains("range"))
                return {PreconditionVerdict::NotModifiedByTag, match.coding};
            return {PreconditionVerdict::FailedByTag};
        }
    }
    auto date = date_field(headers, "if-modified-since");
    // Equality counts as unmodified: with a date of 1000, a file from 1000 is not modified and one
    // from 1001 is sent.
    if (date && request.modified_seconds <= *date)
        return {PreconditionVerdict::NotModifiedByDate};
    return {};
}

bool if_range_allows(const http::HeaderMap& headers, std::int64_t modified_seconds) {
    auto value = headers.find("if-range");
    if (!value)
        return true;
    if (headers.contains("if-match") || headers.contains("if-unmodified-since"))
        return true;
    if (!http::is_text_header_value(*value))
        return true;
    // The date has to match to the second; an earlier or a later one both refuse the range.
    if (auto date = platform::parse_http_date(*value))
        return *date == modified_seconds;
    return *value == "*";
}

}  // namespace tarvex::http_static
