#include "modules/http-server/server/tcp_connection.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/server_counters.hpp"
#include "modules/http-server/handler/deadline.hpp"
#include "modules/http-server/server/connection_events.hpp"
#include "modules/http-server/server/driver_settings.hpp"
#include "modules/http-server/server/http1_driver.hpp"
#include "modules/http-server/server/http2_driver.hpp"
#include "modules/http-server/server/tls_openssl.hpp"
#include "modules/http-server/util/proxy_protocol.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace obs = observability;
using boost::system::error_code;

namespace {

http::SocketAddress socket_address(const tcp::endpoint& e) {
    return {e.address(), e.port()};
}

std::string client_text(const tcp::endpoint& e) {
    return fmt::format("{}:{}", canonical_ip_text(e.address()), e.port());
}

// Undoes the registration of a token callback when the connection ends, however
// it ends.
struct TokenHook {
    std::shared_ptr<core::CancellationToken> token;
    core::CancellationToken::CallbackId id = 0;
    TokenHook(std::shared_ptr<core::CancellationToken> t, core::CancellationToken::CallbackId i)
        : token(std::move(t)), id(i) {}
    TokenHook(TokenHook&& other) noexcept : token(std::move(other.token)), id(other.id) {
        other.id = 0;
    }
    TokenHook& operator=(TokenHook&&) = delete;
    ~TokenHook() {
        if (token && id != 0)
            token->remove_callback(id);
    }
};

bool mentions_resolution(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // OpenSSL reports a resolver that found no certificate as a failed certificate callback.
    return lowered.find("resolve") != std::string::npos ||
           lowered.find("resolution") != std::string::npos ||
           lowered.find("cert cb error") != std::string::npos;
}

std::string tls_error_text(const error_code& ec) {
    if (ec == beast::error::timeout)
        return "TLS handshake timed out";
    if (ec == asio::error::operation_aborted)
        return "connection closed by the server";
    return ec.message();
}

// Runs the protocol driver chosen for the connection and reports how it ended.
template <typename Stream>
asio::awaitable<void> run_driver(Stream& stream, bool http2, const HttpHostOptions& options,
                                 GracefulShutdown& shutdown, SharedConnectionContext context,
                                 const SharedRequestHandler& handler) {
    Result<void> outcome;
    if (http2) {
        Http2StreamErrorReporter reporter(
            context->emitter,
            tcp::endpoint(context->client_address.ip, context->client_address.port),
            tcp::endpoint(context->server_address.ip, context->server_address.port));
        // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries
        // twice when the coroutine resumes.
        const Http2Settings settings = http2_settings(options);
        StreamErrorReporter report_stream_error = [reporter](std::string_view error) {
            reporter(error);
        };
        outcome = co_await run_http2_connection(stream, settings, shutdown, context, handler,
                                                std::move(report_stream_error));
    } else {
        // The driver runs on a coroutine of its own, bound to the connection's request deadline,
        // so that a request's time-out cancels what that request awaits without a spawn per
        // request.
        beast::flat_buffer buffer;
        auto executor = co_await asio::this_coro::executor;
        auto deadline = std::make_shared<RequestDeadline>(executor);
        // Its pending wait holds the object: let go of it however the driver ends.
        RequestDeadline::CloseOnExit close_deadline{*deadline};
        outcome = co_await asio::co_spawn(
            executor,
            run_http1_connection(stream, buffer, http1_settings(options), shutdown, context,
                                 *handler, deadline.get()),
            asio::bind_cancellation_slot(deadline->slot(), asio::use_awaitable));
    }
    if (!outcome) {
        tcp::endpoint client(context->client_address.ip, context->client_address.port);
        tcp::endpoint server(context->server_address.ip, context->server_address.port);
        std::string message = outcome.error().message();
        log_server_error(
            context->emitter,
            fmt::format("{} connection error (client: {}): {}", http2 ? "HTTP/2" : "HTTP/1",
                        client_text(client), message),
            connection_error_attributes("tcp_connection_error", message, client, server));
    }
}

void report_driver_error(const ConnectionContext& context, bool http2, const Error& error) {
    tcp::endpoint client(context.client_address.ip, context.client_address.port);
    tcp::endpoint server(context.server_address.ip, context.server_address.port);
    std::string message = error.message();
    log_server_error(
        context.emitter,
        fmt::format("{} connection error (client: {}): {}", http2 ? "HTTP/2" : "HTTP/1",
                    client_text(client), message),
        connection_error_attributes("tcp_connection_error", message, client, server));
}

// What a plain connection owns once its protocol is known: the coroutine that accepted it has
// ended by then (its frame, made for every kind of connection, is much larger than one
// protocol needs).
struct PlainConnection {
    PlainConnection(PlainStream stream, SharedPortConfiguration port_configuration,
                    std::shared_ptr<GracefulShutdown> graceful, TokenHook port_token,
                    TokenHook stop_token, SharedConnectionContext connection,
                    SharedRequestHandler request_handler)
        : port(std::move(port_configuration)),
          shutdown(std::move(graceful)),
          port_hook(std::move(port_token)),
          stop_hook(std::move(stop_token)),
          plain(std::move(stream)),
          context(std::move(connection)),
          handler(std::move(request_handler)) {}
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;
    ~PlainConnection() {
        error_code ignored;
        plain.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    core::OpenConnectionGuard counted;
    SharedPortConfiguration port;
    std::shared_ptr<GracefulShutdown> shutdown;
    TokenHook port_hook;
    TokenHook stop_hook;
    PlainStream plain;
    SharedConnectionContext context;
    SharedRequestHandler handler;
};

// Until a driver takes the shutdown request over, it cancels what the connection awaits.
void cancel_on_shutdown(const std::shared_ptr<PlainConnection>& connection) {
    connection->shutdown->on_request([weak = std::weak_ptr<PlainConnection>(connection)] {
        if (auto c = weak.lock()) {
            error_code ignored;
            c->plain.socket().cancel(ignored);
        }
    });
}

asio::awaitable<void> serve_plain_http2(std::shared_ptr<PlainConnection> connection,
                                        Http2Settings settings) {
    PlainConnection& c = *connection;
    Http2StreamErrorReporter reporter(
        c.context->emitter, tcp::endpoint(c.context->client_address.ip, c.context->client_address.port),
        tcp::endpoint(c.context->server_address.ip, c.context->server_address.port));
    // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice
    // when the coroutine resumes.
    StreamErrorReporter report_stream_error = [reporter](std::string_view error) {
        reporter(error);
    };
    SharedConnectionContext context = c.context;
    SharedRequestHandler handler = c.handler;
    Result<void> outcome = co_await run_http2_connection(c.plain, settings, *c.shutdown, context,
                                                         handler, std::move(report_stream_error));
    if (!outcome)
        report_driver_error(*c.context, true, outcome.error());
}

// A plain HTTP/1 connection between its requests is only this object, the socket's wait for
// readability (with a plain completion handler) and its timers: the coroutines that serve
// requests run while bytes come in and end when the connection falls idle.
struct ParkedHttp1Connection : PlainConnection {
    ParkedHttp1Connection(PlainStream stream, SharedPortConfiguration port_configuration,
                          std::shared_ptr<GracefulShutdown> graceful, TokenHook port_token,
                          TokenHook stop_token, const HttpHostOptions& options,
                          SharedConnectionContext connection, SharedRequestHandler request_handler)
        : PlainConnection(std::move(stream), std::move(port_configuration), std::move(graceful),
                          std::move(port_token), std::move(stop_token), std::move(connection),
                          std::move(request_handler)),
          settings(http1_settings(options)),
          deadline(std::make_shared<RequestDeadline>(plain.get_executor())),
          loop(make_http1_loop_state(plain)) {}
    ~ParkedHttp1Connection() {
        // Its pending wait holds the deadline: let go of it.
        deadline->close();
    }

    // Runs the requests that are there (or resumes the wait that found none) on a coroutine
    // bound to the request deadline, as long as bytes keep coming.
    static void serve(std::shared_ptr<ParkedHttp1Connection> self,
                      std::optional<error_code> resumed) {
        ParkedHttp1Connection& connection = *self;
        auto executor = connection.plain.get_executor();
        if (resumed) {
            // Each spawn gets a deadline (and a cancellation slot) of its own: a slot that
            // a spawn has been bound to is not bound to another.
            connection.deadline->close();
            connection.deadline = std::make_shared<RequestDeadline>(executor);
        }
        auto slot = connection.deadline->slot();
        // The wait begins only once the coroutine has ended.
        auto parked = [self](std::exception_ptr, bool park) mutable {
            if (!park)
                return;
            auto& socket = self->plain.socket();
            socket.async_wait(tcp::socket::wait_read,
                              [self = std::move(self)](const error_code& ec) mutable {
                                  serve(std::move(self), ec);
                              });
        };
        asio::co_spawn(executor, burst(self, resumed),
                       asio::bind_cancellation_slot(slot, std::move(parked)));
    }

    // True when the connection parks.
    static asio::awaitable<bool> burst(std::shared_ptr<ParkedHttp1Connection> self,
                                       std::optional<error_code> resumed) {
        ParkedHttp1Connection& c = *self;
        Result<bool> outcome =
            co_await run_http1_until_idle(c.plain, c.buffer, *c.loop, c.settings, *c.shutdown,
                                          c.context, *c.handler, c.deadline.get(), resumed);
        if (!outcome) {
            report_driver_error(*c.context, false, outcome.error());
            co_return false;
        }
        co_return *outcome;
    }

    Http1Settings settings;
    beast::flat_buffer buffer;
    std::shared_ptr<RequestDeadline> deadline;
    std::shared_ptr<Http1LoopState> loop;
};

}  // namespace

asio::awaitable<void> drive_tcp_connection(TcpConnectionHandOver handover) {
    core::OpenConnectionGuard counted;
    const HttpPortConfiguration& port = *handover.port;
    auto executor = co_await asio::this_coro::executor;
    PlainStream plain(std::move(handover.socket));

    // A reload (the port token) or the server's stop (the stop token) asks the
    // connection to finish gracefully; before a driver runs, that ends the
    // current phase.
    auto shutdown = std::make_shared<GracefulShutdown>();
    shutdown->on_request([&plain] {
        error_code ignored;
        plain.socket().cancel(ignored);
    });
    auto hook = [weak = std::weak_ptr<GracefulShutdown>(shutdown), executor] {
        asio::post(executor, [weak] {
            if (auto s = weak.lock())
                s->request();
        });
    };
    TokenHook port_hook{port.port_token, port.port_token ? port.port_token->on_cancel(hook) : 0};
    TokenHook stop_hook{handover.stop_token,
                        handover.stop_token ? handover.stop_token->on_cancel(hook) : 0};

    tcp::endpoint client, server;
    bool addresses_known = false;
    std::optional<std::uint16_t> listener_port;
    if (port.protocol_proxy) {
        plain.expires_after(pre_protocol_phase_timeout);
        ProxyHeaderResult header = co_await read_proxy_header(plain);
        plain.expires_never();
        if (!header) {
            std::string message = header.error().message;
            if (header.error().kind == ProxyHeaderError::Kind::Io && shutdown->requested()) {
                message = "connection closed by the server";
            } else if (header.error().kind == ProxyHeaderError::Kind::Io &&
                       message == boost::system::error_code(beast::error::timeout).message()) {
                message = "timed out waiting for the PROXY protocol header";
            }
            obs::ObservabilityEmitter emitter =
                build_port_emitter(*port.observability, port.trace_sampler);
            log_server_error(emitter, "Failed to read PROXY protocol header: " + message,
                             {{"error.type", obs::FixedText("tcp_proxy_protocol_error")},
                              {"error.message", message}});
            count_connection_error(emitter, "tcp", "proxy_protocol");
            co_return;
        }
        if (header->has_value()) {
            client = (*header)->first;
            server = (*header)->second;
            addresses_known = true;
            error_code ec;
            tcp::endpoint local = plain.socket().local_endpoint(ec);
            if (!ec)
                listener_port = local.port();
        }
    }
    if (!addresses_known) {
        error_code ec;
        client = plain.socket().remote_endpoint(ec);
        if (ec) {
            log_server_error(build_port_emitter(*port.observability, port.trace_sampler),
                             "Failed to get remote address",
                             {{"error.type", obs::FixedText("tcp_remote_addr_error")}});
            co_return;
        }
        server = plain.socket().local_endpoint(ec);
        if (ec) {
            log_server_error(build_port_emitter(*port.observability, port.trace_sampler),
                             "Failed to get local address",
                             {{"error.type", obs::FixedText("tcp_local_addr_error")}});
            co_return;
        }
    }

    const obs::ObservabilityEmitter default_emitter({}, port.trace_sampler);
    obs::ObservabilityEmitter emitter = select_connection_emitter(
        *port.observability, server.address(), std::nullopt, default_emitter);

    if (!port.tls_acceptors) {
        HttpHostOptions options =
            lookup_host_options(*port.host_options, server.address(), std::nullopt);
        bool http2 = options.protocols.h2c;
        if (!http2 && !options.protocols.h1) {
            log_server_error(emitter,
                             fmt::format("Plain TCP listener requires HTTP/1.x or h2c support "
                                         "(client: {})",
                                         client_text(client)),
                             address_attributes("tcp_http1_required", client, server));
            co_return;
        }
        SharedConnectionContext context = build_connection_context(
            ConnectionContextInputs{.emitter = std::move(emitter),
                                    .client_address = socket_address(client),
                                    .server_address = socket_address(server),
                                    .encrypted = false,
                                    .host_options = &options,
                                    .http3 = handover.http3,
                                    .listener_port = listener_port},
            port);
        if (!http2) {
            auto parked = std::make_shared<ParkedHttp1Connection>(
                std::move(plain), handover.port, shutdown, std::move(port_hook),
                std::move(stop_hook), options, std::move(context), std::move(handover.handler));
            cancel_on_shutdown(parked);
            ParkedHttp1Connection::serve(std::move(parked), std::nullopt);
            co_return;
        }
        auto held = std::make_shared<PlainConnection>(
            std::move(plain), handover.port, shutdown, std::move(port_hook), std::move(stop_hook),
            std::move(context), std::move(handover.handler));
        cancel_on_shutdown(held);
        asio::co_spawn(executor, serve_plain_http2(std::move(held), http2_settings(options)),
                       asio::detached);
        co_return;
    }

    // TLS: the client hello is read first; its server name chooses the host.
    const HostFilterMap<TlsHostEntry>& acceptors = *port.tls_acceptors;
    std::string host_label;
    HandshakeSelection selection;
    selection.choose = [&](const std::optional<std::string>& raw) -> tls::SharedTlsAcceptor {
        const TlsHostEntry* entry = nullptr;
        if (raw) {
            // Server names are compared without regard to case: the table holds them in lower
            // case.
            std::optional<std::string> name = normalize_host_name(*raw);
            entry = acceptors.lookup(server.address(),
                                     name ? std::optional<std::string_view>(*name) : std::nullopt);
        } else {
            entry = acceptors.lookup_by_address(server.address());
            if (entry == nullptr && acceptors.default_value)
                entry = &*acceptors.default_value;
        }
        if (entry == nullptr)
            return nullptr;
        host_label = entry->host_label;
        return entry->acceptor;
    };
    TlsStream stream(std::move(plain), front_ssl_context());
    shutdown->on_request([&stream] {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().cancel(ignored);
    });
    attach_handshake_selection(stream.native_handle(), &selection);
    stream.expires_after(pre_protocol_phase_timeout);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    attach_handshake_selection(stream.native_handle(), nullptr);

    std::optional<std::string> server_name;
    if (selection.raw_name)
        server_name = normalize_host_name(*selection.raw_name);
    std::optional<std::string_view> name_view;
    if (server_name)
        name_view = *server_name;

    if (ec) {
        std::string error =
            selection.context_error.empty() ? tls_error_text(ec) : selection.context_error;
        if (!selection.hello_seen) {
            log_server_error(
                emitter,
                fmt::format("Failed to start TLS handshake (client: {}) {}", client_text(client),
                            error),
                connection_error_attributes("tcp_tls_handshake_error", error, client, server));
            count_connection_error(emitter, "tcp", "tls_handshake");
            co_return;
        }
        obs::ObservabilityEmitter tls_emitter = select_connection_emitter(
            *port.observability, server.address(), name_view, default_emitter);
        std::string message = fmt::format("Failed to start TLS handshake (client: {}): {}",
                                          client_text(client), error);
        auto attributes =
            connection_error_attributes("tcp_tls_handshake_error", error, client, server);
        if (!selection.acceptor) {
            log_server_error(tls_emitter, std::move(message), std::move(attributes));
            co_return;
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                       selection.handshake_start)
                             .count();
        if (mentions_resolution(error)) {
            if (auto hint = selection.acceptor->failure_hint()) {
                message += "\nPossible cause: " + *hint;
                attributes.push_back({"tarvex.error.possible_cause", *hint});
            }
        }
        log_server_error(tls_emitter, std::move(message), std::move(attributes));
        count_connection_error(tls_emitter, "tcp", "tls_handshake");
        record_tls_handshake_duration(tls_emitter, host_label, elapsed, "unknown", "unknown",
                                      "error");
        record_tls_handshake(tls_emitter, host_label, "error");
        co_return;
    }

    SSL* ssl = stream.native_handle();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - selection.handshake_start)
            .count();
    TlsFacts facts{protocol_version_label(ssl), cipher_suite_label(ssl)};
    obs::ObservabilityEmitter tls_emitter = select_connection_emitter(
        *port.observability, server.address(), name_view, default_emitter);
    record_tls_handshake_duration(tls_emitter, host_label, elapsed, facts.protocol_version,
                                  facts.cipher_suite, "success");
    record_tls_handshake(tls_emitter, host_label, "success");
    update_tls_connections_active(tls_emitter, host_label, +1);
    struct ActiveGauge {
        const obs::ObservabilityEmitter& emitter;
        const std::string& label;
        ~ActiveGauge() { update_tls_connections_active(emitter, label, -1); }
    } gauge{tls_emitter, host_label};

    const unsigned char* alpn_data = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(ssl, &alpn_data, &alpn_length);
    std::string_view alpn(reinterpret_cast<const char*>(alpn_data), alpn_length);
    if (selection.acceptor->after_handshake(alpn) == tls::AcceptOutcome::Nothing) {
        co_return;
    }
    HttpHostOptions options = lookup_host_options(
        *port.host_options, server.address(),
        selection.raw_name ? std::optional<std::string_view>(*selection.raw_name) : std::nullopt);
    bool http2 = alpn == "h2";
    if (!http2 && !options.protocols.h1) {
        log_server_error(tls_emitter,
                         fmt::format("TLS connection did not negotiate a supported HTTP protocol "
                                     "(client: {})",
                                     client_text(client)),
                         address_attributes("tcp_tls_protocol_error", client, server));
        co_return;
    }
    tls::SharedTlsServerConfig config = selection.acceptor->server_config();
    std::optional<http::ClientCertificates> peer;
    if (auto chain = peer_certificate_chain(ssl))
        peer = http::ClientCertificates{std::move(*chain)};
    SharedConnectionContext context = build_connection_context(
        ConnectionContextInputs{
            .emitter = tls_emitter,
            .client_address = socket_address(client),
            .server_address = socket_address(server),
            .encrypted = true,
            .server_name = server_name,
            .tls = std::move(facts),
            .peer_certificates = std::move(peer),
            .host_options = &options,
            // Only a host that HTTP/3 serves is advertised over it.
            .http3 = handover.http3 && options.protocols.h3,
            .connection_host_requires_client_auth = config && config->client_auth.has_value(),
        },
        port);
    co_await run_driver(stream, http2, options, *shutdown, std::move(context), handover.handler);
    // Say goodbye properly, but do not wait long for a peer that does not answer.
    stream.expires_after(std::chrono::seconds(1));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace tarvex::http_server
