#pragma once
// Where the HTTP/1.x, HTTP/2 and HTTP/3 drivers hand each request to request
// handling: the connection context that a connection settles once, the inputs
// of one request, and `serve_request`, which settles what depends on the
// request's own host before calling the request handler.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "modules/http-server/config/http_host_options.hpp"
#include "modules/http-server/handler/request_telemetry.hpp"
#include "modules/http-server/server/port_configuration.hpp"
#include "types/http/early_hints.hpp"
#include "types/http/http_context.hpp"
#include "types/http/http_message.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_server {

// The negotiated protocol version label ("TLSv1.3") and cipher suite of a TLS
// connection.
struct TlsFacts {
    std::string protocol_version;
    std::string cipher_suite;
};

class RequestDeadline;

// A 103 Early Hints response that request handling may send ahead of the final
// response. Present on connections whose protocol and options allow it.
class EarlyHintsSender {
  public:
    // Closes the handle of the last request: a stage still holding it learns that the
    // connection (or stream) is gone instead of reaching a sender that no longer exists.
    virtual ~EarlyHintsSender();
    // Queues one informational response; it goes out before the final response.
    virtual void send_early_hints(http::HeaderMap headers) = 0;
    // Why hints can no longer be sent (the connection failed), or none.
    virtual std::optional<std::string> early_hints_failure() const { return std::nullopt; }

    // A handle for the request about to be served, put into the request itself; the previous
    // request's handle is closed.
    std::shared_ptr<http::EarlyHintsHandle> open_handle();

  private:
    std::shared_ptr<http::EarlyHintsHandle> handle_;
};

// What a connection settled once and every request of it reads. Shared by the
// connection's driver and its requests, all on the connection's thread.
struct ConnectionContext {
    observability::ObservabilityEmitter emitter;
    std::optional<observability::TraceSampler> emitter_sampler;
    http::SocketAddress client_address;
    http::SocketAddress server_address;
    std::optional<std::string> server_name;  // normalised TLS server name
    std::optional<http::ClientCertificates> peer_certificates;
    std::optional<TlsFacts> tls;
    std::optional<std::chrono::nanoseconds> timeout;
    std::shared_ptr<const HttpStageList> http_stages;
    std::shared_ptr<const FileStageList> file_stages;
    std::shared_ptr<const ErrorStageList> error_stages;
    std::shared_ptr<const ConfigurationResolver> resolver_tree;
    std::shared_ptr<const HostFilterMap<ObservabilityBackendList>> observability;
    std::shared_ptr<const HostFilterMap<SharedTraceOptions>> trace_options;
    observability::SharedControlPlaneMetadata control_plane_metadata;
    std::shared_ptr<const std::vector<observability::SpanLink>> control_plane_span_links;
    std::optional<std::uint16_t> tls_port;
    // The port's HTTPS hosts (see HttpPortConfiguration::https_hosts).
    std::shared_ptr<const HostFilterMap<bool>> https_hosts;
    bool encrypted = false;
    bool http3 = false;  // the listener also serves HTTP/3 (responses may advertise it)
    // The client certificates that the host the TLS server name chose asks for, and so the
    // authorities that checked the client's certificate; none when that host asks for none.
    std::shared_ptr<const tls::ClientAuthentication> connection_client_auth;
    // The port's acceptors, to tell whether a request's own host asks for client
    // certificates.
    std::shared_ptr<const HostFilterMap<TlsHostEntry>> tls_acceptors;

    // What the last request's host chose: a connection's requests mostly name one host, and
    // the choice depends on nothing else that changes during the connection.
    struct HostChoice {
        std::optional<std::string> host;
        // Shared by the requests, as by the stages of each.
        std::shared_ptr<const observability::ObservabilityEmitter> emitter;
        SharedTraceOptions trace_options;
        // The request span's attributes of the connection and this host, made by the first
        // traced request that names it.
        mutable ConnectionSpanAttributes span_attributes;
    };
    mutable std::optional<HostChoice> last_host_choice;
};
using SharedConnectionContext = std::shared_ptr<const ConnectionContext>;

struct ConnectionContextInputs {
    observability::ObservabilityEmitter emitter;
    http::SocketAddress client_address;
    http::SocketAddress server_address;
    bool encrypted = false;
    std::optional<std::string> server_name;
    std::optional<TlsFacts> tls;
    std::optional<http::ClientCertificates> peer_certificates;
    const HttpHostOptions* host_options = nullptr;
    bool http3 = false;
    std::shared_ptr<const tls::ClientAuthentication> connection_client_auth;
    // The port of the listener the connection was accepted on, when a PROXY header named
    // another local address.
    std::optional<std::uint16_t> listener_port;
};

// The client-certificate settings of a host's TLS configuration, held through it.
std::shared_ptr<const tls::ClientAuthentication> client_auth_of(tls::SharedTlsServerConfig config);

// The HTTPS port a plain request for `host` may be redirected to: none when the port's HTTPS
// port serves no TLS for the host.
std::optional<std::uint16_t> https_port_for(const ConnectionContext& connection,
                                            const std::optional<std::string>& host);

// Builds the context with both control-plane parts looked up for the
// connection's address and server name.
SharedConnectionContext build_connection_context(ConnectionContextInputs inputs,
                                                 const HttpPortConfiguration& port);

// The inputs of one call of a handler that takes them whole. The stage lists and the resolver
// are borrowed from the connection's context (`connection` keeps them alive).
struct HandleRequestInputs {
    http::HttpRequest request;
    std::shared_ptr<const observability::ObservabilityEmitter> emitter;
    SharedTraceOptions trace_options;
    std::optional<std::string> host;
    // The Host header was found in no need of repair while the host was settled (see
    // `settle_request_host`), so the head checks need not look at it again.
    bool host_header_clean = false;
    http::SocketAddress client_address;
    http::SocketAddress server_address;
    const TlsFacts* tls = nullptr;
    std::optional<http::ClientCertificates> peer_certificates;
    std::shared_ptr<const HttpStageList> http_stages;
    std::shared_ptr<const FileStageList> file_stages;
    std::shared_ptr<const ErrorStageList> error_stages;
    std::shared_ptr<const ConfigurationResolver> resolver_tree;
    observability::SharedControlPlaneMetadata control_plane_metadata;
    std::shared_ptr<const std::vector<observability::SpanLink>> control_plane_span_links;
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::uint16_t> tls_port;
    bool encrypted = false;
    bool http3 = false;
    // Null unless the connection may send 103 responses.
    EarlyHintsSender* early_hints = nullptr;
    // The driver's deadline for the coroutine running the request, or null.
    RequestDeadline* deadline = nullptr;
    // Keeps the connection's context (and so every handle above) alive for the
    // request.
    SharedConnectionContext connection;
};

// One request as `serve_request` settled it, for the handler to take what it needs before it
// returns its awaitable: everything here lives only until then.
struct RequestArrival {
    http::HttpRequest& request;
    // The connection's context, and the handle that keeps it alive (the handler may take it).
    const ConnectionContext& context;
    SharedConnectionContext& connection;
    const ConnectionContext::HostChoice& choice;
    std::optional<std::string>& host;
    bool host_header_clean = false;
    EarlyHintsSender* early_hints = nullptr;
    RequestDeadline* deadline = nullptr;
};

// A handle to what `owned` points to that does not share its ownership: for what the
// connection's context owns, which outlives the requests that travel with the context.
template <typename T>
std::shared_ptr<const T> borrowed(const std::shared_ptr<const T>& owned) noexcept {
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), owned.get());
}

// The inputs of a handler that takes them whole, built from what `serve_request` settled.
HandleRequestInputs handle_request_inputs(const RequestArrival& arrival);

// Request handling: the response to send, or an error for the driver. Request handling proper
// is a plain function called directly on the settled request; any other callable (a test's
// handler) gets the inputs whole through a std::function.
class RequestHandler {
  public:
    using Response = boost::asio::awaitable<Result<http::HttpResponseMessage>>;
    using Direct = Response (*)(const RequestArrival& arrival);
    using Function = std::function<Response(HandleRequestInputs inputs)>;

    explicit RequestHandler(Direct direct) noexcept : direct_(direct) {}
    template <typename F>
    requires(!std::same_as<std::decay_t<F>, RequestHandler> &&
             std::is_constructible_v<Function, F&&>) RequestHandler(F&& function)
        : function_(std::forward<F>(function)) {}

    Response operator()(const RequestArrival& arrival) const {
        return direct_ != nullptr ? direct_(arrival) : function_(handle_request_inputs(arrival));
    }

  private:
    Direct direct_ = nullptr;
    Function function_;
};
using SharedRequestHandler = std::shared_ptr<const RequestHandler>;

// The handler that runs requests through request handling proper (`handle_request`).
SharedRequestHandler request_handling_handler();

// Settles the request's host, emitter and trace options, then runs `handler`, which takes from
// `request` what it keeps before this returns: the request is not moved once more on the way.
boost::asio::awaitable<Result<http::HttpResponseMessage>> serve_request(
    http::HttpRequest&& request, SharedConnectionContext connection, const RequestHandler& handler,
    EarlyHintsSender* early_hints, RequestDeadline* deadline = nullptr);

// The request host: the Host header (when it is text), else the target's
// authority, else the connection's server name. An HTTP/2 or HTTP/3 request with an authority
// names its host by it alone, as its Host header becomes that authority. `host_header_clean`, when
// given, tells whether the head checks would leave the Host header as they get it: at most one
// line, text, without upper case letters or a trailing dot. For HTTP/2 and HTTP/3 that header is
// the one line their authority makes (`normalize_multiplexed_head`), which request entry then need
// not look at again; false when unsure.
std::optional<std::string> settle_request_host(const http::HttpRequest& request,
                                               const std::optional<std::string>& server_name,
                                               bool* host_header_clean = nullptr);

}  // namespace tarvex::http_server
