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

using LogFieldMap = std::map<std::string, std::string>;

// The immutable access-log record of one request, shared by every sink and queue that holds
// its event; every operation may be called from any thread.
class HttpAccessLogEntry {
  public:
    virtual ~HttpAccessLogEntry() = default;
    // The kind of record, "http".
    virtual std::string_view kind() const = 0;
    virtual void visit(AccessLogFieldVisitor& visitor) const = 0;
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
};

}  // namespace tarvex::observability
