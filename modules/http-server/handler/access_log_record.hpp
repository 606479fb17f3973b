#pragma once

// The access-log record of one HTTP request: an immutable snapshot that every sink and exporter
// shares and reads through the fields it visits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/http-server/handler/header_pairs.hpp"
#include "types/http/header_map.hpp"
#include "types/http/http_context.hpp"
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

struct AccessLogFields {
    std::string path;
    std::string path_and_query;
    std::string method;
    std::string version;
    std::string scheme;
    std::optional<http::SocketAddress> client;
    std::optional<http::SocketAddress> server;
    std::optional<std::string> auth_user;
    std::uint16_t status = 500;
    std::optional<std::uint64_t> content_length;
    double duration_secs = 0;
    std::chrono::system_clock::time_point timestamp;
    // The local time zone's offset from UTC at `timestamp`, in seconds east.
    long utc_offset_seconds = 0;
    HeaderPairs request_headers;
    HeaderPairs response_headers;
    std::optional<http::TraceContext> trace_context;
    http::RequestLogFields log_fields;
    observability::SharedControlPlaneMetadata control_plane_metadata;
};

class HttpAccessLogRecord final : public observability::HttpAccessLogEntry {
  public:
    explicit HttpAccessLogRecord(AccessLogFields fields);
    // An empty record, for the request to fill in place through fields_to_fill() before it
    // shares the record: the fields (with their inline header lines) are then never moved.
    HttpAccessLogRecord() = default;
    AccessLogFields& fields_to_fill() { return fields_; }

    std::string_view kind() const override { return "http"; }
    void visit(observability::AccessLogFieldVisitor& visitor) const override;
    const http::TraceContext* trace_context() const override {
        return fields_.trace_context ? &*fields_.trace_context : nullptr;
    }
    std::optional<std::chrono::system_clock::time_point> timestamp() const override {
        return fields_.timestamp;
    }
    const observability::SharedControlPlaneMetadata& control_plane_metadata() const override {
        return fields_.control_plane_metadata;
    }
    // Made afresh by each call: exporters write the prefix with append_log_fields instead.
    std::shared_ptr<const observability::LogFieldMap> log_fields() const override;
    bool append_log_fields(std::string& out) const override;

  private:
    // An address as text, held in the record itself: the texts are made by the first reader,
    // on an exporter's thread rather than the request's, and a record is freed on the request's
    // thread, which should free nothing another thread allocated.
    struct AddressText {
        char text[64];
        std::uint8_t size = 0;
        std::string_view view() const { return {text, size}; }
        void assign(std::string_view from);
        // What http::format_ip(address, unmap) gives.
        void assign_ip(const boost::asio::ip::address& address, bool unmap);
    };
    struct AddressTexts {
        AddressText client_ip;
        AddressText client_ip_canonical;
        AddressText server_ip;
        AddressText server_ip_canonical;
    };
    const AddressTexts& address_texts() const;

    AccessLogFields fields_;
    mutable std::once_flag address_texts_made_;
    mutable AddressTexts address_texts_;
};

// The local UTC offset (seconds east) in force at `when`.
long local_utc_offset(std::chrono::system_clock::time_point when);

// "07/Mar/2025:09:05:01 +0100": the time at the given offset, to the second.
std::string format_access_log_time(std::chrono::system_clock::time_point when,
                                   long utc_offset_seconds);

}  // namespace tarvex::http_server
