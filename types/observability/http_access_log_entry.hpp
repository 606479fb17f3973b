#pragma once

// The seam between request handling, which builds one access-log record per request, and the
// log formats and exporters, which read it. Only the interface lives here; request handling
// provides the record itself.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/http/trace_context.hpp"
#include "types/observability/control_plane.hpp"

namespace tarvex::observability {

// The request's W3C trace context, as every event carries it.
using http::TraceContext;

// Receives a record's fields one call at a time, in the record's order, possibly several calls
// under one name. Names and texts are lent for the duration of the call only.
class AccessLogFieldVisitor {
  public:
    virtual ~AccessLogFieldVisitor() = default;
    virtual void record_str(std::string_view name, std::string_view value) = 0;
    virtual void record_u64(std::string_view name, std::uint64_t value) = 0;
    virtual void record_f64(std::string_view name, double value) = 0;
    virtual void record_bool(std::string_view name, bool value) = 0;
};

// The fields every HTTP record has, at once, for readers that write them in one pass instead of
// taking a call per field. Texts are lent for the duration of the call.
struct AccessLogCoreFields {
    std::string_view path;
    std::string_view path_and_query;
    std::string_view method;
    std::string_view version;
    std::string_view scheme;
    bool has_client = false;  // the client's address and port are set
    std::string_view client_ip;
    std::string_view client_ip_canonical;
    std::uint16_t client_port = 0;
    bool has_server = false;
    std::string_view server_ip;
    std::string_view server_ip_canonical;
    std::uint16_t server_port = 0;
    std::string_view auth_user;  // "-" without one
    std::uint16_t status = 0;
    std::optional<std::uint64_t> content_length;  // none: the visitor's "-"
    double duration_secs = 0;
};

// Receives what visit() gives, in its order, in larger pieces: the core fields, then each header
// line (the request's, then the response's) with its name as the field name has it after
// "header_" or "res_header_", then the request's log fields through the visitor's calls. The
// timestamp text and the trace ids are left out: readers have them from the record itself.
class AccessLogFieldWriter : public AccessLogFieldVisitor {
  public:
    virtual void core_fields(const AccessLogCoreFields& fields) = 0;
    virtual void header_line(bool response, std::string_view name, std::string_view value) = 0;
};

using LogFieldMap = std::map<std::string, std::string>;

// The immutable access-log record of one request, shared by every sink and queue that holds
// its event; every operation may be called from any thread.
class HttpAccessLogEntry {
  public:
    virtual ~HttpAccessLogEntry() = default;
    // The kind of record, "http".
    virtual std::string_view kind() const = 0;
    virtual void visit(AccessLogFieldVisitor& visitor) const = 0;
    // Gives the fields to `writer` and returns true; false, giving nothing, for records that
    // only visit.
    virtual bool write_fields(AccessLogFieldWriter& writer) const {
        (void)writer;
        return false;
    }
    // Null when the record carries no trace context.
    virtual const TraceContext* trace_context() const = 0;
    virtual std::optional<std::chrono::system_clock::time_point> timestamp() const = 0;
    // Null when no control-plane metadata applies to the request.
    virtual const SharedControlPlaneMetadata& control_plane_metadata() const = 0;
    // The request's log fields (name to text), null when it has none.
    virtual std::shared_ptr<const LogFieldMap> log_fields() const = 0;
    // Appends what format_log_fields makes of log_fields() ("[a=1 b=2] "); false, appending
    // nothing, when log_fields() is null. Records that keep their fields in another form
    // write them here without building the map.
    virtual bool append_log_fields(std::string& out) const;
    // Asks for the memory that the readers above touch to be brought into this thread's cache,
    // without waiting for it: an exporter calls it for the next record while it maps the
    // current one, so that the record's lines, written on another core, arrive in parallel
    // instead of one miss after another. A hint only; it changes nothing.
    virtual void prefetch() const noexcept {}
};

}  // namespace tarvex::observability
