/*
 * Parses the times an ACME authority sends about certificate renewal and fetches the suggested
 * window for one certificate. Two text parsers, one for RFC 3339 times and one for HTTP dates,
 * share the digit reader and the calendar check, which yield a system-clock time or nothing. The
 * fetch walks the configured authorities in order, uses cached account credentials to open each
 * one's directory, then requests the window and hands the body to the JSON parser. A failure at
 * one authority moves on to the next, so the caller sees either a complete answer or none. The
 * installer registers this fetch as a callback for the renewal decision, so it must run before
 * that decision can use a window.
 */
#include "modules/tls-acme/renewal_info.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "http-client/client.hpp"
#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/provision/jws.hpp"
#include "modules/tls-acme/provision/validity.hpp"

namespace tarvex::tls_acme {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

namespace {

// Applied twice: as the response limit of the request and again in `parse_renewal_info`, which can
// also be called with a body from elsewhere.
constexpr std::size_t kMaxRenewalInfoBody = 64 * 1024;
constexpr auto kRenewalInfoTimeout = std::chrono::seconds(30);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of its year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down.
    // Year 0000 reaches this: its January becomes year -1, which gives era -1 and year 399 of that
    // era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Five months starting in March have 153 days, which the integer division spreads correctly
    // over the months. January is month 10 here: (1530 + 2) / 5 = 306 days precede it.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the era is 4, the year of the era 369 and the day of the era 135080: 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 2000 is a leap year and 1900 is not.
bool leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, since it indexes the table unchecked; `make_time` tests the month before it
// calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads exactly `count` ASCII digits at `at`; signs and spaces fail. `out` is written only on
// success, and a range running past the end is refused rather than read.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
    if (at + count > text.size()) {
        return false;
    }
    unsigned v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    out = v;
    return true;
}

// A valid calendar date and time of day (a leap second 60 is taken as 59).
std::optional<Clock::time_point> make_time(std::int64_t y, unsigned mo, unsigned d, unsigned h,
                                           unsigned mi, unsigned s) {
    // The month test has to come before `days_in_month`, which relies on it. The short-circuit
    // keeps month 0 or 13 from reaching the table.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    const std::int64_t seconds =
        days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + std::min(s, 59u);
    // The clock spans about 1678 to 2262; dates beyond it are as far as it reaches.
    constexpr std::int64_t kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 86400;
    // `kLimit` stops a day short of the clock's end. That leaves room for `parse_rfc3339` to apply
    // an offset of up to 23:59 and a fraction afterwards without overflowing.
    if (seconds > kLimit) {
        return Clock::time_point(std::chrono::seconds(kLimit));
    }
    if (seconds < -kLimit) {
        return Clock::time_point(std::chrono::seconds(-kLimit));
    }
    return Clock::time_point(std::chrono::seconds(seconds));
}

// Case matters: "Nov" gives 11, "nov" gives nothing.
std::optional<unsigned> month_of(std::string_view name) {
    static constexpr std::array<std::string_view, 12> months{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < months.size(); ++i) {
        if (months[i] == name) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// The form is picked by length and separator positions, which also makes the fixed indexes below
// valid. The weekday is not compared with the date.
std::optional<Clock::time_point> parse_http_date(std::string_view v) {
    unsigned d = 0;
    unsigned y = 0;
    unsigned h = 0;
    unsigned mi = 0;
    unsigned s = 0;
    // Expects hh:mm:ss at `at`. The callers have already checked the length, so the colon
    // positions exist.
    const auto time_at = [&](std::size_t at) {
        return digits(v, at, 2, h) && v[at + 2] == ':' && digits(v, at + 3, 2, mi) &&
               v[at + 5] == ':' && digits(v, at + 6, 2, s);
    };
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (v.size() == 29 && v[3] == ',' && v[4] == ' ' && v[7] == ' ' && v[11] == ' ' &&
        v[16] == ' ' && v.substr(25) == " GMT") {
        auto mo = month_of(v.substr(8, 3));
        if (mo && digits(v, 5, 2, d) && digits(v, 12, 4, y) && time_at(17)) {
            return make_time(y, *mo, d, h, mi, s);
        }
        return std::nullopt;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (v.size() == 24 && v[3] == ' ' && v[7] == ' ' && v[10] == ' ' && v[19] == ' ') {
        auto mo = month_of(v.substr(4, 3));
        // asctime pads a one-digit day with a space, which `digits` would refuse, so " 6" is cut
        // down to "6".
        const std::string day = v[8] == ' ' ? std::string(1, v[9]) : std::string(v.substr(8, 2));
        if (mo && digits(day, 0, day.size(), d) && time_at(11) && digits(v, 20, 4, y)) {
            return make_time(y, *mo, d, h, mi, s);
        }
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    const std::size_t comma = v.find(", ");
    // The comma's position is the length of the weekday name, from 6 ("Sunday") to 9
    // ("Wednesday"). The length test precedes the indexing: "Sunday, 06-Nov-94 08:49:37 GMT" has
    // its comma at 6 and is 30 long.
    if (comma != std::string_view::npos && comma >= 6 && comma <= 9 && v.size() == comma + 24 &&
        v[comma + 4] == '-' && v[comma + 8] == '-' && v[comma + 11] == ' ' &&
        v.substr(comma + 20) == " GMT") {
        const std::size_t at = comma + 2;
        auto mo = month_of(v.substr(at + 3, 3));
        unsigned yy = 0;
        if (mo && digits(v, at, 2, d) && digits(v, at + 7, 2, yy) && time_at(at + 10)) {
            // Two-digit years more than 50 years ahead are in the past century.
            const std::int64_t now_year = 1970 + std::chrono::duration_cast<std::chrono::hours>(
                                                     Clock::now().time_since_epoch())
                                                         .count() /
                                                     (24 * 36525 / 100);
            // The year is first placed in the current century. With 2025 as the current year, 94
            // becomes 2094, which is beyond 2075 and so turns into 1994, while 30 stays 2030.
            std::int64_t full = (now_year / 100) * 100 + yy;
            if (full > now_year + 50) {
                full -= 100;
            }
            return make_time(full, *mo, d, h, mi, s);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Clock::time_point> parse_rfc3339(std::string_view t) {
    // 1985-04-12T23:20:50.52Z / 1996-12-19T16:39:57-08:00
    if (t.size() < 20 || t.size() > 64) {
        return std::nullopt;
    }
    unsigned y = 0;
    unsigned mo = 0;
    unsigned d = 0;
    unsigned h = 0;
    unsigned mi = 0;
    unsigned s = 0;
    if (!digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) ||
        t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::chrono::nanoseconds fraction{0};
    if (t[at] == '.') {
        ++at;
        const std::size_t first = at;
        std::int64_t ns = 0;
        std::int64_t scale = 100000000;
        // Each digit adds its share of a second: ".52" gives 500000000 + 20000000 ns. After nine
        // digits `scale` is 0, so further digits are accepted but add nothing.
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            ns += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
        fraction = std::chrono::nanoseconds(ns);
    }
    // A fraction may have used up the text; the offset is mandatory, and `t[at]` must exist before
    // it is read.
    if (at >= t.size()) {
        return std::nullopt;
    }
    std::int64_t offset = 0;
    if (t[at] == 'Z' || t[at] == 'z') {
        ++at;
    } else if (t[at] == '+' || t[at] == '-') {
        unsigned oh = 0;
        unsigned om = 0;
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
            !digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (t[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the offset makes the whole text invalid.
    if (at != t.size()) {
        return std::nullopt;
    }
    auto local = make_time(y, mo, d, h, mi, s);
    if (!local) {
        return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted. 16:39:57-08:00 has
    // offset -28800 and becomes 00:39:57 UTC the next day.
    return *local - std::chrono::seconds(offset) +
           std::chrono::duration_cast<Clock::duration>(fraction);
}

std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value,
                                                          Clock::time_point now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    // Only an all-digit value counts as seconds; anything else, "-5" included, has to parse as an
    // HTTP date.
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // Over a century is no real hint; clamp rather than overflow.
        if (ec == std::errc::result_out_of_range || seconds > 100ull * 365 * 86400) {
            seconds = 100ull * 365 * 86400;
        } else if (ec != std::errc() || end != value.data() + value.size()) {
            return std::nullopt;
        }
        return std::chrono::seconds(seconds);
    }
    auto when = parse_http_date(value);
    if (!when) {
        return std::nullopt;
    }
    if (*when <= now) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*when - now);
}

Result<RenewalInfo> parse_renewal_info(std::string_view body) {
    if (body.size() > kMaxRenewalInfoBody) {
        return tl::unexpected(Error("the renewal information is too large"));
    }
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) {
        return tl::unexpected(Error("the renewal information is not a JSON object"));
    }
    // Checked on the raw text, because the parsed object keeps just one value per name and no
    // longer shows a repeat.
    if (json_has_duplicate_member(body)) {
        return tl::unexpected(Error("the renewal information names a member twice"));
    }
    const json::object& o = v.as_object();
    const json::value* window = o.if_contains("suggestedWindow");
    if (window == nullptr || !window->is_object()) {
        return tl::unexpected(Error("the renewal information lacks `suggestedWindow`"));
    }
    const auto bound = [&](std::string_view name) -> std::optional<Clock::time_point> {
        const json::value* b = window->as_object().if_contains(name);
        if (b == nullptr || !b->is_string()) {
            return std::nullopt;
        }
        return parse_rfc3339(std::string_view(b->as_string()));
    };
    auto start = bound("start");
    auto end = bound("end");
    if (!start || !end) {
        return tl::unexpected(
            Error("the renewal information's window needs an RFC 3339 `start` and `end`"));
    }
    // A window whose start and end are equal is accepted.
    if (*end < *start) {
        return tl::unexpected(Error("the renewal information's window ends before it starts"));
    }
    RenewalInfo info{*start, *end, std::nullopt};
    // The member may be absent, but if present it must be a string; even null makes the whole
    // answer unusable.
    if (const json::value* url = o.if_contains("explanationURL")) {
        if (!url->is_string()) {
            return tl::unexpected(Error("`explanationURL` is not text"));
        }
        info.explanation_url = std::string(url->as_string());
    }
    return info;
}

boost::asio::awaitable<std::optional<RenewalInformation>> fetch_renewal_info(
    const AcmeConfig& config, std::string certificate_identifier) {
    // Both branches are members of `config`, so this refers to it without copying. `config` must
    // therefore outlive the awaited call.
    const std::optional<std::filesystem::path>& folder =
        config.account_cache_folder ? config.account_cache_folder : config.cache_folder;
    // Accounts are looked up only in the cache, so without a folder there is no authority to ask.
    if (!folder) {
        co_return std::nullopt;
    }
    std::vector<DirectorySettings> setups;
    setups.push_back(DirectorySettings{config.directory_url, config.contacts, config.eab});
    setups.insert(setups.end(), config.fallbacks.begin(), config.fallbacks.end());
    http_client::TlsClientOptions tls;
    tls.no_verification = config.no_verification;
    for (const DirectorySettings& setup : setups) {
        auto bytes =
            co_await cache_get(*folder, account_cache_key(setup.contacts, setup.directory_url));
        if (!bytes) {
            continue;
        }
        // Unreadable credentials, a key that is not base64url or one that `from_pkcs8` rejects all
        // skip this authority, just as a missing account does.
        auto credentials = read_account_credentials(*bytes);
        auto der = credentials ? base64url_decode(credentials->key_pkcs8) : std::nullopt;
        if (!der) {
            continue;
        }
        auto key = AccountKey::from_pkcs8(*der);
        if (!key) {
            continue;
        }
        AcmeClient client(setup.directory_url, tls,
                          std::make_shared<const AccountKey>(std::move(*key)));
        // The directory must be loaded before its `renewal_info` address is read below.
        if (auto loaded = co_await client.load_directory(); !loaded) {
            continue;
        }
        if (!client.directory().renewal_info) {
            continue;  // this authority offers no renewal information
        }
        http_client::FetchRequest request;
        std::string base = *client.directory().renewal_info;
        // Trailing slashes are dropped so that the joined address has exactly one before the
        // identifier.
        while (!base.empty() && base.back() == '/') {
            base.pop_back();
        }
        request.url = base + "/" + certificate_identifier;
        request.tls = tls;
        request.headers.append("user-agent", "tarvex-acme");
        request.timeout = kRenewalInfoTimeout;
        request.max_response_body = kMaxRenewalInfoBody;
        // This request goes out directly rather than through `client`, which served to load the
        // directory.
        auto response = co_await http_client::fetch(std::move(request));
        if (!response) {
            continue;
        }
        // Without a usable Retry-After the answer is not taken, whatever its status.
        const auto retry = response->headers.find("retry-after");
        auto delay = retry ? parse_retry_after(*retry, Clock::now()) : std::nullopt;
        if (!delay) {
            continue;
        }
        if (response->status < 100 || response->status >= 400) {
            continue;
        }
        auto info = parse_renewal_info(response->body);
        if (!info) {
            continue;
        }
        co_return RenewalInformation{std::move(*info), *delay};
    }
    co_return std::nullopt;
}

void install_renewal_information_fetcher() {
    set_renewal_information_fetcher([](const AcmeConfig& config, const RenewalIdentifier& id)
                                        -> boost::asio::awaitable<std::optional<RenewalWindow>> {
        // Built before the first suspension, then moved into the fetch, which owns it while
        // waiting.
        std::string certificate_identifier = id.key_identifier + "." + id.serial;
        auto information = co_await fetch_renewal_info(config, std::move(certificate_identifier));
        if (!information) {
            co_return std::nullopt;
        }
        co_return RenewalWindow{information->info.window_start, information->info.window_end,
                                information->info.explanation_url};
    });
}

}  // namespace tarvex::tls_acme
