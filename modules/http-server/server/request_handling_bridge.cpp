// Connects request entry to request handling proper.

#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {

namespace {

const std::optional<observability::TraceSampler> no_sampler;

// Not a coroutine itself: it only hands the settled request over, and the awaitable of
// `handle_request` owns the result, so no extra frame is allocated per request. What the
// connection's context holds is read from it in place: request handling copies what it keeps.
boost::asio::awaitable<Result<http::HttpResponseMessage>> run_request_handling(
    const RequestArrival& arrival) {
    const ConnectionContext& c = arrival.context;
    const ConnectionContext::HostChoice& choice = arrival.choice;
    const HttpTraceOptions* trace = choice.trace_options.get();
    PortHandles port{
        .resolver = borrowed(c.resolver_tree),
        .stages = borrowed(c.http_stages),
        .file_stages = borrowed(c.file_stages),
        .error_stages = borrowed(c.error_stages),
        .timeout =
            c.timeout
                ? std::optional<std::chrono::steady_clock::duration>(
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(*c.timeout))
                : std::nullopt,
        .deadline = arrival.deadline,
        .owner = std::move(arrival.connection),
    };
    return handle_request(RequestEntryParts{
        .request = arrival.request,
        .host = arrival.host,
        .host_header_clean = arrival.host_header_clean,
        .emitter = choice.emitter,
        .trace_sampler = trace != nullptr ? trace->sampler : no_sampler,
        .trace_generate = trace != nullptr ? trace->generate : TraceSettings{}.generate,
        .trace_trust_request =
            trace != nullptr ? trace->trust_request : TraceSettings{}.trust_request,
        .local_address = &c.server_address,
        .remote_address = &c.client_address,
        .tls_protocol_version = c.tls ? &c.tls->protocol_version : nullptr,
        .tls_cipher_suite = c.tls ? &c.tls->cipher_suite : nullptr,
        .client_certificates = &c.peer_certificates,
        .encrypted = c.encrypted,
        .advertise_http3 = c.http3,
        .http3_port = c.http3 ? std::optional<std::uint16_t>(c.server_address.port) : std::nullopt,
        .https_port = https_port_for(c, arrival.host),
        .port = port,
        .control_plane_metadata = c.control_plane_metadata,
        .control_plane_span_links = c.control_plane_span_links,
        // The choice is made again when the host changes, and the rest is the connection's.
        .connection_span_attributes = &choice.span_attributes,
    });
}

}  // namespace

SharedRequestHandler request_handling_handler() {
    static const SharedRequestHandler handler =
        std::make_shared<const RequestHandler>(&run_request_handling);
    return handler;
}

}  // namespace tarvex::http_server
