#pragma once

// The access-log record of one HTTP request: an immutable snapshot that every sink and exporter
// shares and reads through the fields it visits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "modules/http-server/handler/header_pairs.hpp"
#include "types/http/header_map.hpp"
#include "types/http/http_context.hpp"
#include "types/http/http_message.hpp"
#include "types/observability/http_access_log_entry.hpp"

namespace tarvex::http_server {

// One (name, value) pair per header line, in order; values that are not visible text are left
// out.
HeaderPairs collect_header_pairs(const http::HeaderMap& headers);

// A Content-Length value as a number: digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;

// Whether a header is kept out of access logs: its lower-cased name contains "password",
// "secret", "cookie", "key", "token" or "authorization".
bool is_sensitive_header(std::string_view lower_case_name) noexcept;

// What a record holds besides its texts: numbers, addresses and what the handling added.
struct AccessLogFacts {
    std::optional<http::SocketAddress> client;
    std::optional<http::SocketAddress> server;
    std::optional<std::string> auth_user;
    std::uint16_t status = 500;
    std::optional<std::uint64_t> content_length;
    double duration_secs = 0;
    std::chrono::system_clock::time_point timestamp;
    // The local time zone's offset from UTC at `timestamp`, in seconds east.
    long utc_offset_seconds = 0;
    std::optional<http::TraceContext> trace_context;
    http::RequestLogFields log_fields;
    observability::SharedControlPlaneMetadata control_plane_metadata;
};

// Every field of a record, for records made in one go.
struct AccessLogFields : AccessLogFacts {
    std::string path;
    std::string path_and_query;
    std::string method;
    std::string version;
    std::string scheme;
    HeaderPairs request_headers;
    HeaderPairs response_headers;
};

class HttpAccessLogRecord final : public observability::HttpAccessLogEntry {
  public:
    explicit HttpAccessLogRecord(AccessLogFields fields);
    // An empty record, for a request to fill in place: take_request() when it starts,
    // take_response_headers() and facts_to_fill() when it ends, before it shares the record.
    // Every text goes into one buffer held inside the record, so the whole record is one
    // allocation for the usual request. Provided, so that making one (make_shared,
    // allocate_shared) does not clear its whole storage first: a new record writes only the
    // lines it uses.
    HttpAccessLogRecord() {}

    // The request line's parts and the request's header lines (those whose value is visible
    // text), as the access log writes them.
    void take_request(const http::HttpRequest& request, bool encrypted);
    // The response's header lines (those whose value is visible text), and the Content-Length
    // value of the first such header when that value is text.
    void take_response_headers(const http::HeaderMap& headers);
    AccessLogFacts& facts_to_fill() { return facts_; }

    std::string_view kind() const override { return "http"; }
    void visit(observability::AccessLogFieldVisitor& visitor) const override;
    bool write_fields(observability::AccessLogFieldWriter& writer) const override;
    const http::TraceContext* trace_context() const override {
        return facts_.trace_context ? &*facts_.trace_context : nullptr;
    }
    std::optional<std::chrono::system_clock::time_point> timestamp() const override {
        return facts_.timestamp;
    }
    const observability::SharedControlPlaneMetadata& control_plane_metadata() const override {
        return facts_.control_plane_metadata;
    }
    // Made afresh by each call: exporters write the prefix with append_log_fields instead.
    std::shared_ptr<const observability::LogFieldMap> log_fields() const override;
    bool append_log_fields(std::string& out) const override;
    void prefetch() const noexcept override;

  private:
    // An address as text, held in the record itself: the texts are made by the first reader,
    // on an exporter's thread rather than the request's, and a record is freed on the request's
    // thread, which should free nothing another thread allocated.
    struct AddressText {
        char text[64];
        // Set only when the text is made: a new record leaves these lines alone.
        std::uint8_t size;
        std::string_view view() const { return {text, size}; }
        void assign(std::string_view from);
    };
    struct AddressTexts {
        AddressText client_ip;
        AddressText client_ip_canonical;
        AddressText server_ip;
        AddressText server_ip_canonical;
    };
    static void assign_ip_texts(AddressText& plain, AddressText& canonical,
                                const boost::asio::ip::address& address);
    const AddressTexts& address_texts() const;

    // A text of the record: `size` bytes at `offset` in text_.
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct Line {
        std::uint32_t offset;
        std::uint32_t name_size;
        std::uint32_t value_size;
    };
    Span append(std::string_view text);
    std::string_view view(Span span) const { return {text_.data() + span.offset, span.size}; }
    static std::size_t header_bytes(const http::HeaderMap& headers) noexcept;
    // Copies every line of `headers` to text_ from `at`, which has room for them and for
    // kCopySlack bytes beyond; the response's first Content-Length line is marked in
    // length_line_.
    template <bool Response>
    void write_lines(const http::HeaderMap& headers, std::size_t at);
    // What a line's copy may write past its end, overwritten by the next text or cut off.
    static constexpr std::size_t kCopySlack = 16;
    // The first text Content-Length response line's value once take_response_headers() ran
    // and found one; otherwise the facts'.
    std::optional<std::uint64_t> content_length() const noexcept;
    void visit_lines(observability::AccessLogFieldVisitor& visitor, std::string_view prefix,
                     std::size_t from, std::size_t to) const;
    // Calls `take(name, value)` for each line of [from, to) that the log keeps, `name` being the
    // header name as a field name has it (valid for the call only).
    template <typename Take>
    void each_line(std::size_t from, std::size_t to, Take&& take) const;
    void visit_log_fields(observability::AccessLogFieldVisitor& visitor) const;

    // Room for the request line, the usual request headers and the usual response headers.
    static constexpr std::size_t kInlineText = 1536;
    boost::container::small_vector<char, kInlineText> text_;
    boost::container::small_vector<Line, 24> lines_;
    // lines_ holds the request's lines first, then the response's, every line as it came:
    // readers skip those whose value is not text.
    std::uint32_t request_lines_ = 0;
    static constexpr std::uint32_t kNoLine = UINT32_MAX;
    // The first Content-Length line among the response's, when take_response_headers() ran.
    std::uint32_t length_line_ = kNoLine;
    Span path_;
    Span path_and_query_;
    Span method_;
    Span version_;
    Span scheme_;
    AccessLogFacts facts_;
    // 0 while the address texts are not made, 1 while a reader makes them, 2 once they are.
    mutable std::atomic<std::uint8_t> address_texts_state_{0};
    mutable AddressTexts address_texts_;
};

// An empty record for a request on the calling thread. The memory of records freed on the thread
// that made them (readers hand their events back to it) stays with that thread and is used
// again, the most recently freed first: the record a request fills is memory this thread
// touched last, not whatever block the allocator hands out.
std::shared_ptr<HttpAccessLogRecord> acquire_access_log_record();

namespace detail {
// Freed records' blocks the calling thread keeps for reuse (for tests).
std::size_t pooled_access_log_records();
}  // namespace detail

// The local UTC offset (seconds east) in force at `when`.
long local_utc_offset(std::chrono::system_clock::time_point when);

// "07/Mar/2025:09:05:01 +0100": the time at the given offset, to the second.
std::string format_access_log_time(std::chrono::system_clock::time_point when,
                                   long utc_offset_seconds);

}  // namespace tarvex::http_server
