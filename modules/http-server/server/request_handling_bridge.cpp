// Connects request entry to request handling proper.

#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {

namespace {

// Not a coroutine itself: it only reshapes the inputs, and the awaitable of `handle_request`
// owns them, so no extra frame is allocated per request.
boost::asio::awaitable<Result<http::HttpResponseMessage>> run_request_handling(
    HandleRequestInputs&& in) {
    const bool wants_traces = in.emitter && in.emitter->wants_traces();
    // Built as the argument itself, so it is moved once, into the coroutine's frame.
    return handle_request(RequestEntryInputs{
        .request = std::move(in.request),
        .host = std::move(in.host),
        .host_header_clean = in.host_header_clean,
        .shared_emitter = std::move(in.emitter),
        .trace = in.trace_options
                     ? TraceSettings{in.trace_options->sampler, in.trace_options->generate,
                                     in.trace_options->trust_request}
                     : TraceSettings{},
        .local_address = in.server_address,
        .remote_address = in.client_address,
        // Only the request's span shows the TLS facts.
        .tls = in.tls && wants_traces ? std::optional<TlsDetails>(TlsDetails{
                                            in.tls->protocol_version, in.tls->cipher_suite})
                                      : std::nullopt,
        .client_certificates = std::move(in.peer_certificates),
        .encrypted = in.encrypted,
        .advertise_http3 = in.http3,
        .http3_port =
            in.http3 ? std::optional<std::uint16_t>(in.server_address.port) : std::nullopt,
        .https_port = in.tls_port,
        .port =
            PortHandles{
                .resolver = std::move(in.resolver_tree),
                .stages = std::move(in.http_stages),
                .file_stages = std::move(in.file_stages),
                .error_stages = std::move(in.error_stages),
                .timeout =
                    in.timeout
                        ? std::optional<std::chrono::steady_clock::duration>(
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  *in.timeout))
                        : std::nullopt,
                .deadline = in.deadline,
                .owner = std::move(in.connection),
            },
        .control_plane_metadata = std::move(in.control_plane_metadata),
        .control_plane_span_links = std::move(in.control_plane_span_links),
    });
}

}  // namespace

SharedRequestHandler request_handling_handler() {
    static const SharedRequestHandler handler =
        std::make_shared<const RequestHandler>(&run_request_handling);
    return handler;
}

}  // namespace tarvex::http_server
