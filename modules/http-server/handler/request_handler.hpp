#pragma once

// Request handling proper: `process_request` checks the head, builds the request's context,
// finds its configuration, runs the pipelines and turns the answer into a response;
// `handle_request` wraps it with what every request needs whatever its protocol (the Host and
// Cookie of HTTP/2 and HTTP/3 heads, the trace identity, the telemetry, Alt-Svc and Server).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/layered_configuration.hpp"
#include "core/result.hpp"
#include "modules/http-server/handler/error_pipeline.hpp"
#include "modules/http-server/handler/file_pipeline.hpp"
#include "modules/http-server/handler/header_pairs.hpp"
#include "modules/http-server/handler/pipeline.hpp"
#include "types/http/http_context.hpp"
#include "types/http/http_message.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/span_key.hpp"
#include "types/observability/trace_sampler.hpp"

namespace tarvex::http_server {

// The configuration that applies to one request, as the port's resolver found it.
struct ConfigurationMatch {
    core::LayeredConfiguration configuration;
    // The matched host pattern's labels joined by "." ("*.example.com"); none when the match
    // involved no host labels.
    std::optional<std::string> host;
    // The path segments of the matched location, outermost first.
    std::vector<std::string> route_segments;
    // Some matched block has `handle_error` blocks for particular statuses.
    bool has_status_error_handlers = false;
};

// The port's configuration lookup as request handling uses it; the port's resolver tree
// implements it.
class ConfigurationResolver {
  public:
    virtual ~ConfigurationResolver() = default;
    virtual std::optional<ConfigurationMatch> resolve(
        const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
        std::string_view path, const http::HttpContext& context) const = 0;
    // The configuration with the `handle_error` blocks for `status` laid over it.
    virtual std::optional<core::LayeredConfiguration> resolve_error(
        const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
        std::string_view path, std::uint16_t status, const http::HttpContext& context) const = 0;
    // The global block, when the port has one.
    virtual const core::ServerConfigurationBlock* global_layer() const = 0;
};

// What request handling takes from the port's state.
struct PortHandles {
    std::shared_ptr<const ConfigurationResolver> resolver;
    std::shared_ptr<const HttpStages> stages;
    std::shared_ptr<const FileStages> file_stages;
    std::shared_ptr<const ErrorStages> error_stages;
    // The pipeline time-out of the host; none for no limit.
    std::optional<std::chrono::steady_clock::duration> timeout = std::chrono::seconds(300);
    // The driver's deadline for the coroutine running the request; null runs the time-out on a
    // coroutine of its own.
    RequestDeadline* deadline = nullptr;
    // Keeps what the handles above point to alive when they do not own it themselves (a
    // connection's requests borrow them from the connection's context).
    std::shared_ptr<const void> owner;
};

struct ProcessRequestInputs {
    // The request's context as its entry made it: the request, the emitter, the request host, the
    // addresses, the scheme and the https port, and in its extensions the trace identity and the
    // client's certificates. Made once in its own place, which the handling's coroutine takes as
    // it is: the request moves into it once, and the context itself never moves. The handling
    // drops it before its outcome is finished. Must be set and hold a request.
    std::unique_ptr<http::HttpContext> context;
    // The Host header needs no repair (the driver's entry checked it).
    bool host_header_clean = false;
    std::optional<std::string> local_endpoint;
    std::optional<observability::SpanKey> request_span_key;
    PortHandles port;
    observability::SharedControlPlaneMetadata control_plane_metadata;
    // The outcome carries the request's log fields; false when nothing would read them.
    bool keep_log_fields = true;
};

struct RequestOutcome {
    // The placeholder until the handling answers, copied rather than built and moved twice.
    static const Error& no_response() {
        static const Error error("no response");
        return error;
    }

    // The response, or the handling error ("Aborted" when a stage aborted the request).
    Result<http::HttpResponseMessage> response{tl::unexpect, no_response()};
    std::optional<std::string> auth_user;
    std::optional<http::SocketAddress> client_address;
    std::optional<http::RequestLogFields> log_fields;
    observability::SharedControlPlaneMetadata control_plane_metadata;
    bool server_header_overridden = false;
    std::optional<std::string> route;
};

boost::asio::awaitable<RequestOutcome> process_request(ProcessRequestInputs inputs);

class HttpAccessLogRecord;
struct ConnectionSpanAttributes;  // request_telemetry.hpp

// What request entry keeps for the end of a request: the telemetry it records once the outcome is
// known, and what the response head gets from the connection. It goes with the request's handling;
// when that is dropped before it completes, the request still leaves the active-requests count.
class RequestEntryFinish {
  public:
    // Provided, so that making one does not clear its storage first.
    RequestEntryFinish() {}
    RequestEntryFinish(RequestEntryFinish&&) noexcept = default;
    RequestEntryFinish& operator=(RequestEntryFinish&&) = delete;
    ~RequestEntryFinish();

    // Records the request and completes the response head.
    Result<http::HttpResponseMessage> operator()(RequestOutcome&& outcome);

    // Request facts computed once at entry when some sink takes metric points: the values of
    // the attributes that all its points begin with.
    struct Metadata {
        observability::FixedText method;
        observability::FixedText scheme;
        observability::FixedText protocol_version;
        // What the three are made of, as MetricPointRef::attributes_key.
        std::uint64_t attributes_key = 0;
    };
    // The +1 of the active-requests count went out and its -1 has not.
    struct ActiveFlag {
        bool on = false;
        ActiveFlag() = default;
        ActiveFlag(ActiveFlag&& other) noexcept : on(std::exchange(other.on, false)) {}
        ActiveFlag& operator=(ActiveFlag&&) = delete;
    };

    std::shared_ptr<const observability::ObservabilityEmitter> shared_emitter;
    bool events = false;
    // Whether `start` was read: something reads the request's duration or its end.
    bool timed = false;
    std::optional<Metadata> metadata;
    std::optional<http::TraceContext> trace_context;
    std::optional<observability::SpanKey> span_key;
    ActiveFlag active;
    std::chrono::steady_clock::time_point start;
    // Made at entry when some sink takes access logs, with the request's part filled in.
    std::shared_ptr<HttpAccessLogRecord> access_record;
    std::optional<http::SocketAddress> local_address;
    std::optional<http::SocketAddress> remote_address;
    bool encrypted = false;
    bool advertise_http3 = false;
    std::optional<std::uint16_t> http3_port;

  private:
    void leave_active();
};

// Request handling's inputs and what turns its outcome into the result, as one argument: made in
// place by the caller, it moves once, into the coroutine's frame.
template <typename Finish>
struct RequestHandling {
    // Provided, so that making one does not clear its storage first.
    RequestHandling() {}
    RequestHandling(RequestHandling&&) noexcept = default;
    RequestHandling& operator=(RequestHandling&&) = delete;

    ProcessRequestInputs inputs;
    Finish finish;
};

// Request handling proper followed by `finish`, which turns the outcome into the result, in one
// coroutine. Instantiated for RequestEntryFinish.
template <typename Finish>
boost::asio::awaitable<std::invoke_result_t<Finish&, RequestOutcome&&>> process_request_then(
    RequestHandling<Finish> handling);
extern template boost::asio::awaitable<Result<http::HttpResponseMessage>>
process_request_then<RequestEntryFinish>(RequestHandling<RequestEntryFinish> handling);

// The host's trace-context settings.
struct TraceSettings {
    std::optional<observability::TraceSampler> sampler;
    bool generate = true;
    bool trust_request = false;
};

struct TlsDetails {
    std::string protocol_version;
    std::string cipher_suite;
};

struct RequestEntryInputs {
    http::HttpRequest request;
    std::optional<std::string> host;
    // The Host header needs no repair (the driver's entry checked it).
    bool host_header_clean = false;
    observability::ObservabilityEmitter emitter;
    // When set, the emitter to use instead of `emitter`, shared as it is.
    std::shared_ptr<const observability::ObservabilityEmitter> shared_emitter;
    TraceSettings trace;
    std::optional<http::SocketAddress> local_address;
    std::optional<std::string> local_endpoint;
    std::optional<http::SocketAddress> remote_address;
    std::optional<TlsDetails> tls;
    std::optional<http::ClientCertificates> client_certificates;
    bool encrypted = false;
    // Responses advertise HTTP/3 (TCP connections of a listener that also serves QUIC).
    bool advertise_http3 = false;
    std::optional<std::uint16_t> http3_port;
    std::optional<std::uint16_t> https_port;
    PortHandles port;
    observability::SharedControlPlaneMetadata control_plane_metadata;
    std::shared_ptr<const std::vector<observability::SpanLink>> control_plane_span_links;
};

// Handles one request a connection driver read; the response to send or the handling error.
// The caller may drop the operation at any time.
boost::asio::awaitable<Result<http::HttpResponseMessage>> handle_request(RequestEntryInputs inputs);

// The same inputs as parts borrowed for the call, for a caller that holds them in places of its
// own (a connection's context): what the handling keeps is moved or copied from them before the
// call returns, so nothing is gathered into inputs first to be taken apart again.
struct RequestEntryParts {
    // Moved into the request's context.
    http::HttpRequest& request;
    std::optional<std::string>& host;
    bool host_header_clean = false;
    // Not null.
    const std::shared_ptr<const observability::ObservabilityEmitter>& emitter;
    const std::optional<observability::TraceSampler>& trace_sampler;
    bool trace_generate = true;
    bool trace_trust_request = false;
    const http::SocketAddress* local_address = nullptr;
    const std::optional<std::string>* local_endpoint = nullptr;
    const http::SocketAddress* remote_address = nullptr;
    // Both set or both null.
    const std::string* tls_protocol_version = nullptr;
    const std::string* tls_cipher_suite = nullptr;
    const std::optional<http::ClientCertificates>* client_certificates = nullptr;
    bool encrypted = false;
    bool advertise_http3 = false;
    std::optional<std::uint16_t> http3_port;
    std::optional<std::uint16_t> https_port;
    // Moved into the handling.
    PortHandles& port;
    const observability::SharedControlPlaneMetadata& control_plane_metadata;
    const std::shared_ptr<const std::vector<observability::SpanLink>>& control_plane_span_links;
    // Where the request span's connection attributes are kept for the requests that share the
    // connection's facts above and this host; null: each request writes its own.
    ConnectionSpanAttributes* connection_span_attributes = nullptr;
};
boost::asio::awaitable<Result<http::HttpResponseMessage>> handle_request(
    const RequestEntryParts& parts);

// The request's trace identity under the host's settings, and the caller's trace when the
// request continues a trusted one.
struct DerivedTrace {
    // Provided, so that making one does not clear the storage of both traces first.
    DerivedTrace() {}
    std::optional<http::RequestTrace> trace;
    std::optional<http::RequestTrace> parent;
};
DerivedTrace derive_request_trace(const http::HeaderMap& headers, const TraceSettings& settings,
                                  bool emitter_wants_traces);

// Host from :authority and one combined Cookie field, for HTTP/2 and HTTP/3 heads. Whether the
// Host header was set.
bool normalize_multiplexed_head(http::HttpRequest& request);

// The Alt-Svc value after adding the HTTP/3 advertisement for `port` to `existing`.
std::string merge_alt_svc(std::optional<std::string_view> existing, std::uint16_t port);

// `options_allowed_methods` for OPTIONS * (default "GET, HEAD, POST, OPTIONS").
std::string options_allowed_methods(const http::HttpContext& context);

}  // namespace tarvex::http_server
