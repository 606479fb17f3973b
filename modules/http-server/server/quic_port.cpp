/*
 * Turns a port's host tables into QUIC TLS configurations and into the view a QUIC listener works
 * from. build_quic_configs makes one configuration for lookups without an address and one per
 * listed address; their callbacks pick the certificate and client authentication from the server
 * name during the handshake. quic_port_view_source returns a function that wraps the current port
 * configuration in a cached view. The view's callbacks hold that same configuration, so a
 * connection that keeps its view keeps its settings when a reload installs another one. Requests
 * pass through the view's handler to serve_request, sharing one context per connection.
 */
#include "modules/http-server/server/quic_port.hpp"

#include <mutex>

#include "modules/http-server/server/connection_events.hpp"
#include "modules/http-server/server/driver_settings.hpp"
#include "modules/http-server/server/http_date.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
namespace obs = tarvex::observability;

namespace {

// The certificate of the host a handshake reaches through `address` and the server name.
QuicCertificateResolver host_resolver(std::shared_ptr<const HostFilterMap<TlsHostEntry>> acceptors,
                                      std::shared_ptr<const HostFilterMap<HttpHostOptions>> options,
                                      std::optional<asio::ip::address> address) {
    // The captured shared pointers keep both tables alive as long as the TLS configuration uses
    // the resolver. The address is fixed when the resolver is built, since the callback receives
    // the server name alone. A null result means there is no certificate to offer.
    return [acceptors, options,
            address](std::optional<std::string_view> raw) -> SharedQuicCertificate {
        // Server names are compared without regard to case: the table holds them in lower case.
        std::optional<std::string> normalized;
        if (raw)
            normalized = normalize_host_name(*raw);
        // `name` is a view into `normalized`, which therefore has to stay in scope until the
        // resolver has been asked. Without a server name it stays empty and the lookup goes by
        // address alone.
        std::optional<std::string_view> name;
        if (normalized)
            name = *normalized;
        const TlsHostEntry* entry = acceptors->lookup(address, name);
        if (entry == nullptr || !entry->acceptor)
            return nullptr;
        // A host with HTTP/3 switched off gets no certificate here, even though its TLS entry
        // exists.
        if (!lookup_host_options(*options, address, name).protocols.h3)
            return nullptr;
        tls::SharedTlsServerConfig config = entry->acceptor->server_config();
        if (!config || !config->resolver)
            return nullptr;
        // The host's own resolver expects a ClientHello, so one is built with the two facts that
        // matter here: the normalized server name and "h3" as the protocol.
        tls::ClientHello hello;
        hello.server_name = name;
        hello.alpn = {"h3"};
        return config->resolver->resolve(hello);
    };
}

// The host's TLS settings, for a server name as the client sent it.
tls::SharedTlsServerConfig host_tls_config(const HostFilterMap<TlsHostEntry>& acceptors,
                                           const std::optional<asio::ip::address>& address,
                                           std::optional<std::string_view> raw) {
    std::optional<std::string> normalized;
    if (raw)
        normalized = normalize_host_name(*raw);
    std::optional<std::string_view> name;
    if (normalized)
        name = *normalized;
    const TlsHostEntry* entry = acceptors.lookup(address, name);
    if (entry == nullptr || !entry->acceptor)
        return nullptr;
    return entry->acceptor->server_config();
}

// The client certificates that the host a handshake reaches asks for, as on TCP.
QuicClientAuthResolver host_client_auth(
    std::shared_ptr<const HostFilterMap<TlsHostEntry>> acceptors,
    std::optional<asio::ip::address> address) {
    return [acceptors, address](std::optional<std::string_view> raw)
               -> std::shared_ptr<const tls::ClientAuthentication> {
        tls::SharedTlsServerConfig config = host_tls_config(*acceptors, address, raw);
        if (!config || !config->client_auth)
            return nullptr;
        // The aliasing constructor points at client_auth inside the configuration while sharing
        // ownership of the whole, so the configuration cannot be freed while the result is in use.
        return std::shared_ptr<const tls::ClientAuthentication>(config, &*config->client_auth);
    };
}

tcp::endpoint tcp_endpoint(const std::optional<http::SocketAddress>& a) {
    if (!a)
        return {};
    return tcp::endpoint(a->ip, a->port);
}

// Stored in the connection's facts->server_state and cast back without a check, so nothing of
// another type may be put there.
struct QuicConnectionState {
    SharedConnectionContext context;
};

}  // namespace

Result<std::shared_ptr<const QuicConfigs>> build_quic_configs(
    const std::shared_ptr<const HostFilterMap<TlsHostEntry>>& acceptors,
    const std::shared_ptr<const HostFilterMap<HttpHostOptions>>& host_options) {
    // Without TLS acceptors there is nothing to build: the call succeeds with a null pointer,
    // which callers must tell from an error.
    if (!acceptors)
        return std::shared_ptr<const QuicConfigs>();
    auto configs = std::make_shared<QuicConfigs>();
    // Used without a local address: the lookups of this configuration go by server name alone.
    auto general = make_quic_server_config(host_resolver(acceptors, host_options, std::nullopt),
                                           std::nullopt, QuicTransportProfile::Port,
                                           host_client_auth(acceptors, std::nullopt));
    if (!general)
        return tl::unexpected(general.error());
    configs->general = *general;
    auto add = [&](const asio::ip::address& address) -> Result<void> {
        if (configs->by_local_address.count(address))
            return {};
        auto config = make_quic_server_config(host_resolver(acceptors, host_options, address),
                                              std::nullopt, QuicTransportProfile::Port,
                                              host_client_auth(acceptors, address));
        if (!config)
            return tl::unexpected(config.error());
        configs->by_local_address[address] = *config;
        return {};
    };
    // The first failure ends the build, so a partly filled set is never returned.
    for (const auto& [address, entry] : acceptors->by_address)
        if (auto r = add(address); !r)
            return tl::unexpected(r.error());
    for (const auto& [address, tree] : acceptors->by_address_and_host)
        if (auto r = add(address); !r)
            return tl::unexpected(r.error());
    return std::shared_ptr<const QuicConfigs>(std::move(configs));
}

// The returned function may be called from several threads. Its copies share one cache through the
// shared pointer, so they hand out the same view.
QuicPortViewSource quic_port_view_source(SharedPortState state, SharedRequestHandler handler) {
    struct Cache {
        std::mutex lock;
        // Weak, but the cached view's callbacks own the same configuration, so it stays alive
        // while that view is cached. An address reused by a newer configuration therefore cannot
        // pass for the old one in the comparison below.
        std::weak_ptr<const HttpPortConfiguration> port;
        std::shared_ptr<const QuicPortView> view;
    };
    auto cache = std::make_shared<Cache>();
    return [state, handler, cache]() -> std::shared_ptr<const QuicPortView> {
        SharedPortConfiguration port = state->load();
        std::lock_guard guard(cache->lock);
        // Two calls that load configuration A share one view; after a reload to B, the next call
        // finds a different pointer and builds again. The cached view of A is released then, while
        // connections still holding it keep it alive.
        if (cache->view && cache->port.lock() == port)
            return cache->view;
        auto view = std::make_shared<QuicPortView>();
        view->quic_configs = port->quic_configs;
        view->port_token = port->port_token;
        // As long as an HTTP/1.x connection may take to send a head, and an HTTP/2 one may
        // stay without a stream.
        view->request_head_timeout = connection_idle_timeout();
        view->idle_timeout = connection_idle_timeout();
        // Looks the options up for the given address and name and fills in defaults where the host
        // sets none: 65536 for the field section size and 0 for both QPACK values. A table
        // capacity of 0 means the QPACK dynamic table is not used.
        view->host_settings = [port](const std::optional<asio::ip::address>& ip,
                                     std::optional<std::string_view> name) {
            HttpHostOptions options = lookup_host_options(*port->host_options, ip, name);
            Http3Settings s;
            s.max_field_section_size = options.h3_max_field_section_size.value_or(65536);
            s.qpack_max_table_capacity = options.h3_qpack_max_table_capacity.value_or(0);
            s.qpack_blocked_streams = options.h3_qpack_blocked_streams.value_or(0);
            s.enable_connect_protocol = options.h3_enable_connect_protocol;
            return s;
        };
        // The lambda is a coroutine, and its captures live in the lambda object rather than in the
        // coroutine frame. The view must therefore outlive the awaitable, and so must whatever
        // `deadline` points to. The request and the facts are taken by value and live in the
        // frame.
        view->handler =
            [port, handler](
                http::HttpRequest request, std::shared_ptr<const QuicConnectionFacts> facts,
                RequestDeadline* deadline) -> asio::awaitable<Result<http::HttpResponseMessage>> {
            // The connection context is settled once, with the connection's first request,
            // and kept with the connection's facts.
            if (!facts->server_state) {
                std::optional<asio::ip::address> server_ip;
                if (facts->server)
                    server_ip = facts->server->ip;
                std::optional<std::string> name;
                if (facts->server_name)
                    name = normalize_host_name(*facts->server_name);
                // The emitter is narrowed in three steps, each the default for the next: the
                // port's, the one for the server address, then the one for address and server
                // name. Without a server name the last step repeats the address lookup.
                obs::ObservabilityEmitter fallback =
                    build_port_emitter(*port->observability, port->trace_sampler);
                obs::ObservabilityEmitter conn_emitter = select_connection_emitter(
                    *port->observability, server_ip, std::nullopt, fallback);
                obs::ObservabilityEmitter emitter = select_connection_emitter(
                    *port->observability, server_ip,
                    name ? std::optional<std::string_view>(*name) : std::nullopt, conn_emitter);
                std::optional<std::string_view> raw;
                if (facts->server_name)
                    raw = *facts->server_name;
                HttpHostOptions options = lookup_host_options(*port->host_options, server_ip, raw);
                // host_tls_config normalizes the name itself, so it gets the name as sent. Without
                // acceptors the result is null.
                tls::SharedTlsServerConfig tls_config =
                    port->tls_acceptors ? host_tls_config(*port->tls_acceptors, server_ip, raw)
                                        : nullptr;
                auto s = std::make_shared<QuicConnectionState>();
                s->context = build_connection_context(
                    ConnectionContextInputs{
                        .emitter = std::move(emitter),
                        .client_address = facts->client,
                        .server_address = facts->server.value_or(http::SocketAddress{}),
                        .encrypted = true,
                        .server_name = name,
                        .tls = TlsFacts{facts->tls_version, facts->cipher_suite},
                        .peer_certificates = facts->client_certificates,
                        .host_options = &options,
                        .http3 = false,
                        .connection_client_auth = client_auth_of(tls_config),
                    },
                    *port);
                // There is no co_await between the test for server_state and this store, so
                // requests of one connection that take turns on one thread cannot build the
                // context twice.
                facts->server_state = s;
            }
            auto s = std::static_pointer_cast<const QuicConnectionState>(facts->server_state);
            // A failed result is passed on unchanged, and a Date header the handler has already
            // set is kept.
            Result<http::HttpResponseMessage> result =
                co_await serve_request(std::move(request), s->context, *handler, nullptr, deadline);
            // As over TCP: an origin with a clock dates its responses.
            if (result && !result->headers.find("date"))
                result->headers.set("Date", std::string(current_http_date()));
            co_return result;
        };
        // Holds the configuration too, so events of a connection on an older view go to the
        // emitters that were set up for it.
        view->report = [port](const QuicConnectionEvent& event) {
            std::optional<asio::ip::address> server_ip;
            if (event.server)
                server_ip = event.server->ip;
            // The connection's emitter, chosen by the server address alone; once the handshake
            // has named a host, the one of that host, with the connection's as its default.
            obs::ObservabilityEmitter emitter = select_connection_emitter(
                *port->observability, server_ip, std::nullopt,
                build_port_emitter(*port->observability, port->trace_sampler));
            std::optional<std::string> name;
            if (event.server_name)
                name = normalize_host_name(*event.server_name);
            // An event without a server name, such as one from before the name is known, stays
            // with the emitter chosen by address.
            if (name)
                emitter =
                    select_connection_emitter(*port->observability, server_ip,
                                              std::optional<std::string_view>(*name), emitter);
            // Accept errors take their own path: the log entry carries no endpoints, and the error
            // is also counted as "http3_accept". The return keeps them from being logged a second
            // time below.
            if (event.error_type == "quic_accept_error") {
                log_server_error(emitter, event.message,
                                 {{"error.type", obs::FixedText("quic_accept_error")},
                                  {"error.message", event.error_message}});
                count_connection_error(emitter, "quic", "http3_accept");
                return;
            }
            // Other errors are logged with both endpoints; an address the event lacks appears as
            // the default endpoint.
            log_server_error(emitter, event.message,
                             connection_error_attributes(event.error_type, event.error_message,
                                                         tcp_endpoint(event.client),
                                                         tcp_endpoint(event.server)));
        };
        // Stored last and still under the lock, so other threads see either the old pair or a
        // finished view with its matching configuration. The view is handed out as const and is
        // not changed after this.
        cache->port = port;
        cache->view = view;
        return view;
    };
}

}  // namespace tarvex::http_server
