#include "modules/http-server/handler/access_log_record.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <iterator>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "types/http/ip_address.hpp"

namespace tarvex::http_server {

namespace {

void append_log_field_text(std::string& out, const http::LogFieldValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out += v;
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value);
}

std::string log_field_text(const http::LogFieldValue& value) {
    std::string text;
    append_log_field_text(text, value);
    return text;
}

// A header name's byte as it stands in a field name: lower case, "-" as "_".
constexpr std::array<char, 256> field_name_chars = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = static_cast<char>(c);
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[c] = static_cast<char>(c + 32);
    }
    table['-'] = '_';
    return table;
}();

void visit_headers(observability::AccessLogFieldVisitor& visitor, std::string_view prefix,
                   const HeaderPairs& pairs) {
    std::string name;
    name.reserve(prefix.size() + 32);
    name.assign(prefix);
    const std::size_t start = name.size();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto [header, value] = pairs[i];
        name.resize(start + header.size());
        char* out = name.data() + start;
        for (char c : header) {
            *out++ = field_name_chars[static_cast<unsigned char>(c)];
        }
        // None of the sensitive words holds "-" or "_": the check reads the field name as well
        // as the lowered header name.
        if (is_sensitive_header(std::string_view(name).substr(start))) {
            continue;
        }
        visitor.record_str(name, value);
    }
}

}  // namespace

HeaderPairs collect_header_pairs(const http::HeaderMap& headers) {
    HeaderPairs pairs;
    pairs.assign(headers, [](std::string_view value) { return http::is_text_header_value(value); });
    return pairs;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        n = n * 10 + digit;
    }
    return n;
}

namespace {

// Per byte, the sensitive word that starts with it (1 to 6), else 0.
constexpr std::string_view sensitive_words[] = {"",       "password", "secret",       "cookie",
                                                "key",    "token",    "authorization"};
constexpr std::array<std::uint8_t, 256> sensitive_word_of = [] {
    std::array<std::uint8_t, 256> table{};
    table['p'] = 1;
    table['s'] = 2;
    table['c'] = 3;
    table['k'] = 4;
    table['t'] = 5;
    table['a'] = 6;
    return table;
}();

}  // namespace

bool is_sensitive_header(std::string_view name) noexcept {
    // One pass: each word starts with a letter of its own, so only the word that the byte at a
    // position starts can match there. The shortest word has three letters.
    if (name.size() < 3) {
        return false;
    }
    const std::size_t last = name.size() - 3;
    for (std::size_t i = 0; i <= last; ++i) {
        const std::uint8_t word = sensitive_word_of[static_cast<unsigned char>(name[i])];
        if (word != 0 && name.substr(i, sensitive_words[word].size()) == sensitive_words[word]) {
            return true;
        }
    }
    return false;
}

long local_utc_offset(std::chrono::system_clock::time_point when) {
    // localtime_r takes the C library's time-zone lock, which every worker would contend on
    // once per request; the offset only changes on a whole second, so each thread asks once
    // per second.
    struct Cached {
        std::int64_t second = INT64_MIN;
        long offset = 0;
    };
    thread_local Cached cached;
    const std::int64_t second =
        std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    if (second == cached.second) {
        return cached.offset;
    }
    const auto t = static_cast<std::time_t>(second);
    std::tm local{};
    const long offset = localtime_r(&t, &local) == nullptr ? 0 : local.tm_gmtoff;
    cached = {second, offset};
    return offset;
}

std::string format_access_log_time(std::chrono::system_clock::time_point when,
                                   long utc_offset_seconds) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count() +
                         utc_offset_seconds;
    const auto t = static_cast<std::time_t>(seconds);
    std::tm shifted{};
    gmtime_r(&t, &shifted);
    const long magnitude = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    return fmt::format("{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}", shifted.tm_mday,
                       months[shifted.tm_mon], shifted.tm_year + 1900, shifted.tm_hour,
                       shifted.tm_min, shifted.tm_sec, utc_offset_seconds < 0 ? '-' : '+',
                       magnitude / 3600, (magnitude % 3600) / 60);
}

// The log fields stay as the request left them: their texts are only made when an exporter
// writes them, on its own thread, so the request thread neither builds nor frees a map of
// copies.
HttpAccessLogRecord::HttpAccessLogRecord(AccessLogFields fields) : fields_(std::move(fields)) {}

std::shared_ptr<const observability::LogFieldMap> HttpAccessLogRecord::log_fields() const {
    if (fields_.log_fields.empty()) {
        return nullptr;
    }
    auto texts = std::make_shared<observability::LogFieldMap>();
    for (const auto& [name, value] : fields_.log_fields) {
        texts->emplace(name, log_field_text(value));
    }
    return texts;
}

bool HttpAccessLogRecord::append_log_fields(std::string& out) const {
    const http::RequestLogFields& fields = fields_.log_fields;
    if (fields.empty()) {
        return false;
    }
    // Names are unique in the request's list; the prefix lists them in byte order.
    boost::container::small_vector<const http::RequestLogFields::value_type*, 8> order;
    for (const auto& field : fields) {
        order.push_back(&field);
    }
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '[';
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += order[i]->first;
        out += '=';
        append_log_field_text(out, order[i]->second);
    }
    out += "] ";
    return true;
}

void HttpAccessLogRecord::AddressText::assign(std::string_view from) {
    // An IPv6 address with a zone fits; anything longer is cut rather than overrun.
    size = static_cast<std::uint8_t>(std::min(from.size(), sizeof text));
    std::memcpy(text, from.data(), size);
}

namespace {

// "a.b.c.d" for the last four bytes at `bytes`; returns the end.
char* write_dotted(char* out, const unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            *out++ = '.';
        }
        const unsigned octet = bytes[i];
        if (octet >= 100) {
            *out++ = static_cast<char>('0' + octet / 100);
        }
        if (octet >= 10) {
            *out++ = static_cast<char>('0' + octet / 10 % 10);
        }
        *out++ = static_cast<char>('0' + octet % 10);
    }
    return out;
}

}  // namespace

// The texts http::format_ip makes (plain and unmapped), IPv4 and IPv4-mapped IPv6 addresses
// written by hand: every record of a client over IPv4 has them, and the general path costs
// more than the rest of the record's fields.
void HttpAccessLogRecord::AddressText::assign_ip(const boost::asio::ip::address& address,
                                                 bool unmap) {
    char buffer[32];
    char* end = nullptr;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        end = write_dotted(buffer, bytes.data());
    } else if (address.to_v6().is_v4_mapped()) {
        const auto bytes = address.to_v6().to_bytes();
        end = buffer;
        if (!unmap) {
            static constexpr std::string_view mapped = "::ffff:";
            end = std::copy(mapped.begin(), mapped.end(), end);
        }
        end = write_dotted(end, bytes.data() + 12);
    } else {
        assign(http::format_ip(address, unmap));
        return;
    }
    assign(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

const HttpAccessLogRecord::AddressTexts& HttpAccessLogRecord::address_texts() const {
    std::call_once(address_texts_made_, [this] {
        if (fields_.client) {
            address_texts_.client_ip.assign_ip(fields_.client->ip, false);
            address_texts_.client_ip_canonical.assign_ip(fields_.client->ip, true);
        }
        if (fields_.server) {
            address_texts_.server_ip.assign_ip(fields_.server->ip, false);
            address_texts_.server_ip_canonical.assign_ip(fields_.server->ip, true);
        }
    });
    return address_texts_;
}

namespace {

// The record time's text, kept per thread for the second it was made for: the exporter that
// reads the records writes the same second for many of them in a row.
std::string_view access_log_time_text(std::chrono::system_clock::time_point when,
                                      long utc_offset_seconds) {
    struct Cached {
        std::int64_t second = INT64_MIN;
        long offset = 0;
        std::string text;
    };
    thread_local Cached cached;
    const std::int64_t second =
        std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    if (second != cached.second || utc_offset_seconds != cached.offset) {
        cached.text = format_access_log_time(when, utc_offset_seconds);
        cached.second = second;
        cached.offset = utc_offset_seconds;
    }
    return cached.text;
}

}  // namespace

void HttpAccessLogRecord::visit(observability::AccessLogFieldVisitor& visitor) const {
    const AddressTexts& texts = address_texts();
    const AccessLogFields& f = fields_;
    visitor.record_str("path", f.path);
    visitor.record_str("path_and_query", f.path_and_query);
    visitor.record_str("method", f.method);
    visitor.record_str("version", f.version);
    visitor.record_str("scheme", f.scheme);
    if (f.client) {
        visitor.record_str("client_ip", texts.client_ip.view());
        visitor.record_u64("client_port", f.client->port);
        visitor.record_str("client_ip_canonical", texts.client_ip_canonical.view());
    }
    if (f.server) {
        visitor.record_str("server_ip", texts.server_ip.view());
        visitor.record_u64("server_port", f.server->port);
        visitor.record_str("server_ip_canonical", texts.server_ip_canonical.view());
    }
    visitor.record_str("auth_user", f.auth_user ? std::string_view(*f.auth_user) : "-");
    visitor.record_u64("status", f.status);
    if (f.content_length) {
        visitor.record_u64("content_length", *f.content_length);
    } else {
        visitor.record_str("content_length", "-");
    }
    visitor.record_f64("duration_secs", f.duration_secs);
    visitor.record_str("timestamp", access_log_time_text(f.timestamp, f.utc_offset_seconds));
    visit_headers(visitor, "header_", f.request_headers);
    visit_headers(visitor, "res_header_", f.response_headers);
    if (f.trace_context) {
        visitor.record_str("trace_id", f.trace_context->trace_id_view());
        visitor.record_str("span_id", f.trace_context->span_id_view());
    }
    for (const auto& [name, value] : f.log_fields) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    visitor.record_str(name, v);
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    visitor.record_u64(name, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    visitor.record_f64(name, v);
                } else {
                    visitor.record_bool(name, v);
                }
            },
            value);
    }
}

}  // namespace tarvex::http_server
