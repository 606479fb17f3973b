#pragma once

// Span keys and request-error records shared by the request entry, the pipelines and the early
// rejection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/http/http_context.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_server {

inline constexpr observability::FixedText request_log_target = "tarvex-http-server";
inline constexpr observability::FixedText request_error_summary = "Request error";

// The request span's attributes that a connection's requests naming one host share (the
// scheme, the server's and the client's addresses, the TLS facts and the host), written once as
// a run of span-record attributes (observability::append_attribute_run) that each request's span
// start copies. Kept by the caller beside what it was made from, and dropped with it.
struct ConnectionSpanAttributes {
    std::string run;
    std::uint16_t count = 0;
    bool made = false;    // tried: `usable` says whether a run could be made
    bool usable = false;  // false: too long a text for a run
};

// "{kind}:{n}" with n from the process-wide span-key sequence (starting at 1), which numbers
// every request, pipeline and file-resolution span of the process. Each thread takes the
// numbers a block at a time: a thread's keys count up by one within its block, and no two keys
// of the process share a number. The kinds the server names are short enough for the key to
// lie inline at any number.
observability::SpanKey next_span_key(std::string_view kind);
// "error-pipeline:{n}" from the error pipeline's own sequence.
observability::SpanKey next_error_pipeline_span_key();
// Tests only: both sequences go on from `next`, and so do the calling thread's next keys (other
// threads first use up the numbers they took).
void restart_span_key_sequences(std::uint64_t next);

// The attributes of a request-error record: "error.type", "error.message" when given, the
// client's address and port, the server's address and port, and the local endpoint's name.
std::vector<observability::Attribute> request_error_attributes(
    observability::FixedText error_type, std::optional<std::string_view> error_message,
    const std::optional<http::SocketAddress>& local_address,
    const std::optional<http::SocketAddress>& remote_address,
    std::optional<std::string_view> local_endpoint);

// One ERROR record "Request error" of target tarvex-http-server.
void log_request_error(const observability::ObservabilityEmitter& emitter, std::string message,
                       std::optional<http::TraceContext> trace,
                       std::vector<observability::Attribute> attributes);

// A request answered 5xx by a failure of its pipeline (a stage or back end that failed, a
// setting that cannot be built): written once through the process logger at WARN when no sink
// records application logs, so the journal of a server without an error log still says why.
void journal_request_failure(const observability::ObservabilityEmitter& emitter,
                             std::string_view message);

// The trace context of a stored trace identity; none when there is none (or it is malformed).
std::optional<http::TraceContext> trace_context_of(const http::RequestTrace* trace);

}  // namespace tarvex::http_server
