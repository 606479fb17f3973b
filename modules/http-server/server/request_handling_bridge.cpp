// Connects request entry to request handling proper.

#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {

namespace {

// Not a coroutine itself: it only reshapes the inputs, and the awaitable of `handle_request`
// owns them, so no extra frame is allocated per request.
boost::asio::awaitable<Result<http::HttpResponseMessage>> run_request_handling(
    HandleRequestInputs in) {
    RequestEntryInputs entry;
    entry.request = std::move(in.request);
    entry.host = std::move(in.host);
    entry.emitter = std::move(in.emitter);
    if (in.trace_options) {
        entry.trace = TraceSettings{in.trace_options->sampler, in.trace_options->generate,
                                    in.trace_options->trust_request};
    }
    entry.local_address = in.server_address;
    entry.remote_address = in.client_address;
    if (in.tls)
        entry.tls = TlsDetails{in.tls->protocol_version, in.tls->cipher_suite};
    entry.client_certificates = std::move(in.peer_certificates);
    entry.encrypted = in.encrypted;
    entry.advertise_http3 = in.http3;
    if (in.http3)
        entry.http3_port = in.server_address.port;
    entry.https_port = in.tls_port;
    entry.port.resolver = in.resolver_tree;
    entry.port.stages = in.http_stages;
    entry.port.file_stages = in.file_stages;
    entry.port.error_stages = in.error_stages;
    entry.port.timeout.reset();
    if (in.timeout) {
        entry.port.timeout =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(*in.timeout);
    }
    entry.port.deadline = in.deadline;
    entry.control_plane_metadata = std::move(in.control_plane_metadata);
    entry.control_plane_span_links = std::move(in.control_plane_span_links);
    return handle_request(std::move(entry));
}

}  // namespace

SharedRequestHandler request_handling_handler() {
    static const SharedRequestHandler handler =
        std::make_shared<const RequestHandler>(&run_request_handling);
    return handler;
}

}  // namespace tarvex::http_server
