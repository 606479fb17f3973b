// Connects request entry to request handling proper.

#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {

namespace {

// Not a coroutine itself: it only reshapes the settled request, and the awaitable of
// `handle_request` owns the result, so no extra frame is allocated per request. What the
// connection's context holds is read from it directly.
boost::asio::awaitable<Result<http::HttpResponseMessage>> run_request_handling(
    const RequestArrival& arrival) {
    const ConnectionContext& c = arrival.context;
    const ConnectionContext::HostChoice& choice = arrival.choice;
    const bool wants_traces = choice.emitter && choice.emitter->wants_traces();
    // Built as the argument itself, so it is moved once, into the coroutine's frame.
    return handle_request(RequestEntryInputs{
        .request = std::move(arrival.request),
        .host = std::move(arrival.host),
        .host_header_clean = arrival.host_header_clean,
        .shared_emitter = choice.emitter,
        .trace = choice.trace_options
                     ? TraceSettings{choice.trace_options->sampler, choice.trace_options->generate,
                                     choice.trace_options->trust_request}
                     : TraceSettings{},
        .local_address = c.server_address,
        .remote_address = c.client_address,
        // Only the request's span shows the TLS facts.
        .tls = c.tls && wants_traces ? std::optional<TlsDetails>(
                                           TlsDetails{c.tls->protocol_version, c.tls->cipher_suite})
                                     : std::nullopt,
        .client_certificates = c.peer_certificates,
        .encrypted = c.encrypted,
        .advertise_http3 = c.http3,
        .http3_port = c.http3 ? std::optional<std::uint16_t>(c.server_address.port) : std::nullopt,
        .https_port = c.tls_port,
        .port =
            PortHandles{
                .resolver = borrowed(c.resolver_tree),
                .stages = borrowed(c.http_stages),
                .file_stages = borrowed(c.file_stages),
                .error_stages = borrowed(c.error_stages),
                .timeout =
                    c.timeout ? std::optional<std::chrono::steady_clock::duration>(
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        *c.timeout))
                              : std::nullopt,
                .deadline = arrival.deadline,
                .owner = std::move(arrival.connection),
            },
        .control_plane_metadata = c.control_plane_metadata,
        .control_plane_span_links = c.control_plane_span_links,
    });
}

}  // namespace

SharedRequestHandler request_handling_handler() {
    static const SharedRequestHandler handler =
        std::make_shared<const RequestHandler>(&run_request_handling);
    return handler;
}

}  // namespace tarvex::http_server
