#include "modules/http-server/server/request_entry.hpp"

#include <algorithm>

#include "modules/http-server/handler/head_checks.hpp"
#include "modules/http-server/server/connection_events.hpp"
#include "types/http/extensions.hpp"
#include "types/http/header_map.hpp"
#include "types/http/recycled_block.hpp"
#include "types/tls/tls_algorithms.hpp"

namespace tarvex::http_server {

namespace obs = observability;

namespace {

// The first entry of the list that applies, else the port-wide list, that has
// the part.
template <typename Part>
Part control_plane_part(const HostFilterMap<ObservabilityBackendList>& table,
                        const boost::asio::ip::address& local,
                        const std::optional<std::string>& server_name,
                        Part obs::ControlPlaneConfig::*member) {
    std::optional<std::string> normalized;
    if (server_name)
        normalized = normalize_host_name(*server_name);
    std::string_view name = normalized ? std::string_view(*normalized) : std::string_view();
    auto from = [&](const ObservabilityBackendList* list) -> Part {
        if (list == nullptr || list->empty() || !list->front().control_plane)
            return nullptr;
        return (*list->front().control_plane).*member;
    };
    if (Part found = from(table.lookup(local, name))) {
        return found;
    }
    return from(table.default_value ? &*table.default_value : nullptr);
}

const tls::TlsServerConfig* acceptor_config(const TlsHostEntry* entry,
                                            tls::SharedTlsServerConfig& keep) {
    if (entry == nullptr || !entry->acceptor)
        return nullptr;
    keep = entry->acceptor->server_config();
    return keep.get();
}

// Whether the connection's handshake settled the client as `wanted` asks: a certificate
// counts only where the same authorities checked it, and a host that requires one takes no
// connection without.
bool client_checked_for(const ConnectionContext& c, const tls::ClientAuthentication& wanted) {
    if (!c.peer_certificates)
        return !wanted.required;
    return c.connection_client_auth &&
           (c.connection_client_auth.get() == &wanted ||
            c.connection_client_auth->trust_anchors == wanted.trust_anchors);
}

// Whether `wanted` admits the protocol version and cipher suite the connection's handshake
// settled on: a host with a stricter policy is not reached over a connection that another
// host's policy let through.
bool negotiated_within(const ConnectionContext& c, const tls::TlsServerConfig& wanted) {
    if (!c.tls)
        return true;
    const std::string& version = c.tls->protocol_version;
    std::optional<tls::TlsVersion> negotiated;
    if (version == "TLSv1.3")
        negotiated = tls::TlsVersion::Tls13;
    else if (version == "TLSv1.2")
        negotiated = tls::TlsVersion::Tls12;
    if (!negotiated || *negotiated < wanted.min_version || *negotiated > wanted.max_version)
        return false;
    if (wanted.cipher_suites.empty())
        return true;
    // The configuration holds OpenSSL's names; connections report the standard ones.
    const std::string& suite = c.tls->cipher_suite;
    return std::any_of(wanted.cipher_suites.begin(), wanted.cipher_suites.end(),
                       [&](const std::string& name) {
                           if (name == suite)
                               return true;
                           for (const tls::CipherSuiteInfo& known : tls::cipher_suite_table) {
                               if (known.openssl == name)
                                   return known.name == suite;
                           }
                           return false;
                       });
}

}  // namespace

std::shared_ptr<const tls::ClientAuthentication> client_auth_of(tls::SharedTlsServerConfig config) {
    if (!config || !config->client_auth)
        return nullptr;
    const tls::ClientAuthentication* auth = &*config->client_auth;
    return std::shared_ptr<const tls::ClientAuthentication>(std::move(config), auth);
}

SharedConnectionContext build_connection_context(ConnectionContextInputs in,
                                                 const HttpPortConfiguration& port) {
    auto context = std::make_shared<ConnectionContext>();
    const auto& table = *port.observability;
    context->control_plane_metadata = control_plane_part(
        table, in.server_address.ip, in.server_name, &obs::ControlPlaneConfig::metadata);
    context->control_plane_span_links = control_plane_part(
        table, in.server_address.ip, in.server_name, &obs::ControlPlaneConfig::span_links);
    context->emitter_sampler = in.emitter.sampler();
    context->emitter = std::move(in.emitter);
    context->client_address = in.client_address;
    context->server_address = in.server_address;
    context->server_name = std::move(in.server_name);
    context->peer_certificates = std::move(in.peer_certificates);
    context->tls = std::move(in.tls);
    context->timeout = in.host_options ? in.host_options->timeout : builtin_host_options().timeout;
    context->http_stages = port.http_stages;
    context->file_stages = port.file_stages;
    context->error_stages = port.error_stages;
    context->resolver_tree = port.resolver_tree;
    context->observability = port.observability;
    context->trace_options = port.trace_options;
    context->tls_port = port.tls_port;
    // A plain request is never sent back to the port it arrived on: with a PROXY header the
    // local address is the proxy's, and it may differ from this listener's port, which is the
    // HTTPS port of a port named in the configuration.
    if (!in.encrypted && in.listener_port && context->tls_port == in.listener_port)
        context->tls_port.reset();
    context->https_hosts = port.https_hosts;
    context->encrypted = in.encrypted;
    context->http3 = in.http3;
    context->connection_client_auth = std::move(in.connection_client_auth);
    context->tls_acceptors = port.tls_acceptors;
    return context;
}

std::optional<std::string> settle_request_host(const http::HttpRequest& request,
                                               const std::optional<std::string>& server_name,
                                               bool* host_header_clean) {
    // One pass finds the first line and counts them all.
    const http::HeaderField* field = nullptr;
    std::size_t lines = 0;
    for (const http::HeaderField& line : request.headers) {
        if (is_host_field_name(line.name)) {
            if (field == nullptr) {
                field = &line;
            }
            ++lines;
        }
    }
    const std::optional<std::string_view> authority = request.uri.authority();
    const bool has_authority = authority && !authority->empty();
    // An HTTP/2 or HTTP/3 head's authority, when it has one, becomes its one Host line before
    // the head checks (normalize_multiplexed_head): that value is the one they would repair,
    // and the host the request names. A Host line beside it must not choose another host's
    // settings for a request that every stage, the cache's keys among them, then sees under
    // the authority's name.
    const bool multiplexed =
        request.version == http::HttpVersion::Http2 || request.version == http::HttpVersion::Http3;
    std::optional<HostValueLook> authority_look;
    if (multiplexed && has_authority) {
        authority_look = look_at_host_value(*authority);
    }
    // Each value is looked at once, for whether the head checks would repair it and for the
    // name it gives: a clean plain one names its host without the general rules. A clean value
    // is text.
    HostValueLook field_look;
    bool text = false;
    if (field != nullptr && !authority_look) {
        field_look = look_at_host_value(field->value);
        text = field_look.clean || http::is_text_header_value(field->value);
    }
    if (host_header_clean != nullptr) {
        if (authority_look) {
            *host_header_clean = authority_look->clean;
        } else {
            *host_header_clean = field == nullptr || (text && lines == 1 && field_look.clean);
        }
    }
    if (text) {
        if (field_look.plain_name) {
            return std::string(*field_look.plain_name);
        }
        if (auto name = normalize_host_name(field->value)) {
            return name;
        }
    }
    if (has_authority) {
        if (authority_look && authority_look->plain_name) {
            return std::string(*authority_look->plain_name);
        }
        if (auto name = normalize_host_name(*authority)) {
            return name;
        }
    }
    return server_name;
}

std::optional<std::uint16_t> https_port_for(const ConnectionContext& c,
                                            const std::optional<std::string>& host) {
    if (!c.tls_port || !c.https_hosts || c.encrypted)
        return c.tls_port;
    std::optional<std::string_view> name;
    if (host)
        name = *host;
    if (c.https_hosts->lookup(c.server_address.ip, name) == nullptr)
        return std::nullopt;
    return c.tls_port;
}

namespace {

boost::asio::awaitable<Result<http::HttpResponseMessage>> ready_response(
    http::HttpResponseMessage response) {
    co_return response;
}

// The emitter and trace options for requests that name `host` on this connection.
ConnectionContext::HostChoice choose_for_host(const ConnectionContext& c,
                                              const std::optional<std::string>& host) {
    obs::ObservabilityEmitter emitter =
        host == c.server_name
            ? c.emitter
            : select_connection_emitter(
                  *c.observability, c.server_address.ip,
                  host ? std::optional<std::string_view>(*host) : std::nullopt, c.emitter);

    SharedTraceOptions trace_options;
    if (c.trace_options) {
        std::optional<std::string_view> name;
        if (host)
            name = *host;
        if (const SharedTraceOptions* found = c.trace_options->lookup(c.server_address.ip, name)) {
            trace_options = *found;
        }
    }
    if (!trace_options) {
        static const SharedTraceOptions builtin = std::make_shared<const HttpTraceOptions>();
        trace_options = builtin;
    }
    if (!c.emitter_sampler || !trace_options->sampler ||
        !(*c.emitter_sampler == *trace_options->sampler)) {
        if (!(emitter.sampler() == trace_options->sampler)) {
            emitter = obs::ObservabilityEmitter(emitter.sinks(), trace_options->sampler);
        }
    }
    return ConnectionContext::HostChoice{
        host,
        std::make_shared<const obs::ObservabilityEmitter>(std::move(emitter)),
        std::move(trace_options),
        {}};
}

}  // namespace

EarlyHintsSender::~EarlyHintsSender() {
    if (handle_) {
        handle_->close();
    }
}

std::shared_ptr<http::EarlyHintsHandle> EarlyHintsSender::open_handle() {
    if (handle_) {
        handle_->close();
    }
    handle_ = std::allocate_shared<http::EarlyHintsHandle>(
        http::detail::RecyclingAllocator<http::EarlyHintsHandle>{},
        [this](http::HeaderMap headers) -> Result<void> {
            if (auto failure = early_hints_failure()) {
                return make_error(std::move(*failure));
            }
            send_early_hints(std::move(headers));
            return {};
        });
    return handle_;
}

// Settles everything synchronously and hands back the handler's own awaitable, which owns the
// inputs: no coroutine frame of its own per request.
boost::asio::awaitable<Result<http::HttpResponseMessage>> serve_request(
    http::HttpRequest&& request, SharedConnectionContext connection, const RequestHandler& handler,
    EarlyHintsSender* early_hints, RequestDeadline* deadline) {
    const ConnectionContext& c = *connection;
    if (early_hints != nullptr && !request.early_hints) {
        request.early_hints = early_hints->open_handle();
    }
    bool host_header_clean = false;
    std::optional<std::string> host =
        settle_request_host(request, c.server_name, &host_header_clean);

    // A certificate that a client presented (or did not) for one host says
    // nothing about another, nor does a handshake that one host's TLS policy
    // admitted: a request that names a host asking for client certificates, or
    // refusing the connection's protocol or cipher suite, goes elsewhere unless
    // the connection's handshake settled what that host asks.
    if (c.encrypted && c.tls_acceptors && host && host != c.server_name) {
        tls::SharedTlsServerConfig keep;
        const tls::TlsServerConfig* config =
            acceptor_config(c.tls_acceptors->lookup(c.server_address.ip, *host), keep);
        if (config != nullptr &&
            ((config->client_auth && !client_checked_for(c, *config->client_auth)) ||
             !negotiated_within(c, *config))) {
            http::HttpResponseMessage misdirected;
            misdirected.status = 421;
            misdirected.version = request.version;
            misdirected.headers.append("content-type", "text/plain; charset=utf-8");
            misdirected.body = http::HttpBody::from_buffer("Misdirected Request\n");
            // The request goes here, as a handler would take it.
            [[maybe_unused]] const http::HttpRequest dropped = std::move(request);
            return ready_response(std::move(misdirected));
        }
    }

    if (!c.last_host_choice || c.last_host_choice->host != host) {
        c.last_host_choice = choose_for_host(c, host);
    }
    const ConnectionContext::HostChoice& choice = *c.last_host_choice;
    return handler(RequestArrival{
        .request = request,
        .context = c,
        .connection = connection,
        .choice = choice,
        .host = host,
        .host_header_clean = host_header_clean,
        .early_hints = early_hints,
        .deadline = deadline,
    });
}

HandleRequestInputs handle_request_inputs(const RequestArrival& arrival) {
    const ConnectionContext& c = arrival.context;
    return HandleRequestInputs{
        .request = std::move(arrival.request),
        .emitter = arrival.choice.emitter,
        .trace_options = arrival.choice.trace_options,
        .host = std::move(arrival.host),
        .host_header_clean = arrival.host_header_clean,
        .client_address = c.client_address,
        .server_address = c.server_address,
        .tls = c.tls ? &*c.tls : nullptr,
        .peer_certificates = c.peer_certificates,
        .http_stages = borrowed(c.http_stages),
        .file_stages = borrowed(c.file_stages),
        .error_stages = borrowed(c.error_stages),
        .resolver_tree = borrowed(c.resolver_tree),
        .control_plane_metadata = c.control_plane_metadata,
        .control_plane_span_links = c.control_plane_span_links,
        .timeout = c.timeout,
        .tls_port = https_port_for(c, arrival.host),
        .encrypted = c.encrypted,
        .http3 = c.http3,
        .early_hints = arrival.early_hints,
        .deadline = arrival.deadline,
        .connection = std::move(arrival.connection),
    };
}

}  // namespace tarvex::http_server
