/*
 * Describes forward proxy failures, reports them as log events and request counts, and resolves
 * destination hosts under a deny list of networks. A ForwardProxyError carries a kind, a step and
 * a few details, from which display, label, summary and level derive what the log event shows.
 * resolve_destination tries the host as an address literal first and otherwise sends a system
 * lookup to the runtime stored by capture_forward_proxy_runtime, so that capture must come before
 * the first name lookup. Both resolution paths check the deny list before they return an address.
 */
#include <mutex>

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "modules/http-fproxy/proxy.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_fproxy {

namespace asio = boost::asio;
namespace obs = observability;
using Kind = ForwardProxyError::Kind;
using Step = ForwardProxyError::Step;

namespace {

std::string address_text(const std::optional<asio::ip::address>& address) {
    if (!address)
        return {};
    return address->to_string();
}

}  // namespace

// The meaning of `text` depends on the kind. For BadConnectRequest and MissingHost it is a
// complete message that replaces the default one; for the others it is a part, such as a scheme or
// target, set into a sentence. Code that creates an error must fill it to match.
std::string ForwardProxyError::display() const {
    switch (kind) {
        case Kind::ConnectDisabled:
            return "CONNECT method is disabled for forward proxy";
        case Kind::BadConnectRequest:
            return text.empty() ? std::string("CONNECT request missing authority") : text;
        case Kind::PortDenied:
            return fmt::format("port {} denied by ACL", port);
        case Kind::DomainDenied:
            return fmt::format("domain '{}' denied by domain ACL", text);
        case Kind::UnsupportedScheme:
            return fmt::format("unsupported scheme '{}'", text);
        case Kind::MissingHost:
            return text.empty() ? std::string("missing host in request URI") : text;
        case Kind::DnsResolutionFailed:
            return "can't resolve " + text;
        case Kind::DnsRuntimeUnavailable:
            return "secondary runtime not available for DNS resolution of " + text;
        case Kind::ResolvedIpDenied:
            return fmt::format("host '{}' resolved to denied IP {}", text, address_text(address));
        case Kind::TunnelFailed:
            // The step tells which phase of the tunnel broke. For Upgrade a missing cause has its
            // own message, while the other steps print an empty cause.
            switch (step) {
                case Step::Upgrade:
                    if (!cause)
                        return "no upgrade future for CONNECT " + text;
                    return fmt::format("CONNECT upgrade failed for {}: {}", text, *cause);
                case Step::Connect:
                    return fmt::format("cannot connect to {}: {}", text, cause.value_or(""));
                default:
                    return fmt::format("CONNECT tunnel error for {}: {}", text, cause.value_or(""));
            }
        case Kind::BackendFailed:
            switch (step) {
                case Step::Connect:
                    return fmt::format("cannot connect to {}: {}", text, cause.value_or(""));
                case Step::Handshake:
                    return "HTTP/1 handshake failed: " + cause.value_or("");
                default:
                    return "request to backend failed: " + cause.value_or("");
            }
    }
    return {};
}

// A short fixed code for grouping errors, so several kinds may share one: a denied port and a
// denied domain are both "acl_denied", and a bad CONNECT request and a missing host are both
// "bad_request". The message and the attributes of the log event tell them apart.
std::string_view ForwardProxyError::label() const noexcept {
    switch (kind) {
        case Kind::ConnectDisabled:
            return "connect_disabled";
        case Kind::BadConnectRequest:
            return "bad_request";
        case Kind::PortDenied:
            return "acl_denied";
        case Kind::DomainDenied:
            return "acl_denied";
        case Kind::UnsupportedScheme:
            return "unsupported_scheme";
        case Kind::MissingHost:
            return "bad_request";
        case Kind::DnsResolutionFailed:
            return "dns_unresolved";
        case Kind::DnsRuntimeUnavailable:
            return "dns_unavailable";
        case Kind::ResolvedIpDenied:
            return "dns_denied_ip";
        case Kind::TunnelFailed:
            // A failed connect has the same label here as under BackendFailed; the summary still
            // separates the two.
            return step == Step::Upgrade   ? "upgrade_failed"
                   : step == Step::Connect ? "backend_connect_error"
                                           : "tunnel_error";
        case Kind::BackendFailed:
            return step == Step::Connect     ? "backend_connect_error"
                   : step == Step::Handshake ? "handshake_failed"
                                             : "send_request_failed";
    }
    return "";
}

// Returns views of string literals, which stay valid for the whole run; the log event wraps them
// as FixedText. Host names and causes belong in display instead.
std::string_view ForwardProxyError::summary() const noexcept {
    switch (kind) {
        case Kind::ConnectDisabled:
            return "Forward proxy: CONNECT disabled";
        case Kind::BadConnectRequest:
            return "Forward proxy: bad CONNECT request";
        case Kind::PortDenied:
            return "Forward proxy: port denied by ACL";
        case Kind::DomainDenied:
            return "Forward proxy: domain denied by ACL";
        case Kind::UnsupportedScheme:
            return "Forward proxy: unsupported scheme";
        case Kind::MissingHost:
            return "Forward proxy: missing host";
        case Kind::DnsResolutionFailed:
            return "Forward proxy: DNS resolution failed";
        case Kind::DnsRuntimeUnavailable:
            return "Forward proxy: DNS runtime unavailable";
        case Kind::ResolvedIpDenied:
            return "Forward proxy: resolved IP denied";
        case Kind::TunnelFailed:
            return step == Step::Upgrade   ? "Forward proxy: CONNECT upgrade failed"
                   : step == Step::Connect ? "Forward proxy: connection to target failed"
                                           : "Forward proxy: CONNECT tunnel error";
        case Kind::BackendFailed:
            return step == Step::Connect     ? "Forward proxy: upstream connect failed"
                   : step == Step::Handshake ? "Forward proxy: HTTP/1 handshake failed"
                                             : "Forward proxy: request to backend failed";
    }
    return "";
}

// Failures towards the target or backend count as errors, except a tunnel that breaks in the Copy
// step, after it was set up. That case, refusals by rule and DNS failures are warnings.
std::uint8_t ForwardProxyError::level() const noexcept {
    if (kind == Kind::BackendFailed)
        return obs::log_level::Error;
    if (kind == Kind::TunnelFailed && step != Step::Copy)
        return obs::log_level::Error;
    return obs::log_level::Warn;
}

void log_forward_proxy_error_detached(const obs::SharedObservabilityEmitter& emitter,
                                      const std::optional<http::TraceContext>& trace,
                                      const ForwardProxyError& error) {
    // Leaves before any text is formatted, so an error costs little when nobody takes logs.
    if (!emitter || !emitter->wants_logs())
        return;
    obs::LogEvent event;
    event.level = error.level();
    event.message = error.display();
    event.summary = obs::FixedText(error.summary());
    event.target = "tarvex-http-fproxy";
    event.attributes.push_back({"error.type", obs::FixedText(error.label())});
    // Copies the message set above, so the assignment from display must come first.
    event.attributes.push_back({"error.message", event.message});
    // Puts the detail under a key that fits the kind, because `text` holds different things.
    // ConnectDisabled, BadConnectRequest and MissingHost fall to the default and carry just the
    // two common attributes. For ResolvedIpDenied the address itself appears only in the message.
    switch (error.kind) {
        case Kind::PortDenied:
            event.attributes.push_back(
                {"network.destination.port", static_cast<std::int64_t>(error.port)});
            break;
        case Kind::DomainDenied:
            event.attributes.push_back({"network.destination.name", error.text});
            break;
        case Kind::UnsupportedScheme:
            event.attributes.push_back({"url.scheme", error.text});
            break;
        case Kind::DnsResolutionFailed:
        case Kind::DnsRuntimeUnavailable:
        case Kind::ResolvedIpDenied:
            event.attributes.push_back({"dns.name", error.text});
            break;
        case Kind::TunnelFailed:
            event.attributes.push_back({"forward_proxy.target", error.text});
            break;
        case Kind::BackendFailed:
            event.attributes.push_back({"upstream.address", error.text});
            break;
        default:
            break;
    }
    event.trace_context = trace;
    obs::emit_event(*emitter, std::move(event));
}

// Takes the emitter and trace from the request; code that has no HttpContext at hand calls the
// detached form with its own copies.
void log_forward_proxy_error(http::HttpContext& context, const ForwardProxyError& error) {
    log_forward_proxy_error_detached(context.emitter, http::get_request_trace_context(context),
                                     error);
}

void record_forward_proxy_request(const obs::SharedObservabilityEmitter& emitter,
                                  std::string_view mode, std::string_view result,
                                  std::uint16_t status, std::optional<std::string_view> error_type,
                                  const std::optional<http::TraceContext>& trace) {
    // Asks for sinks rather than for wants_logs, since this event is a metric.
    if (!emitter || emitter->sinks().empty())
        return;
    obs::MetricEvent event;
    event.name = "tarvex.forward_proxy.requests";
    event.unit = "{request}";
    event.description = "Number of forward proxy requests by mode and outcome.";
    event.instrument = obs::InstrumentKind::counter();
    // Each call adds one to the counter, so it should run once per request; the totals by mode,
    // result and status come from the attributes.
    event.value = std::uint64_t{1};
    // Modes, results and error types are fixed texts.
    event.attributes.push_back({"tarvex.forward_proxy.mode", obs::FixedText(mode)});
    event.attributes.push_back({"tarvex.forward_proxy.result", obs::FixedText(result)});
    event.attributes.push_back({"http.response.status_code", static_cast<std::int64_t>(status)});
    // Without an error type the attribute is left out instead of being sent empty.
    if (error_type)
        event.attributes.push_back({"error.type", obs::FixedText(*error_type)});
    event.exemplar_context = trace;
    obs::emit_event(emitter, std::move(event));
}

// ---------------------------------------------------------------------------

namespace {

// These three work together: the once flag admits a single writer, which fills runtime_handle and
// then sets runtime_ready. The handle is not changed afterwards, so readers need no lock.
std::once_flag capture_once;
std::optional<asio::any_io_executor> runtime_handle;
std::atomic<bool> runtime_ready{false};

}  // namespace

std::optional<asio::any_io_executor> forward_proxy_runtime_handle() {
    // The acquire load pairs with the release store in capture_forward_proxy_runtime: a thread
    // that sees true also sees the finished handle. Before the capture the result is empty, which
    // resolve_destination reports as DnsRuntimeUnavailable.
    if (!runtime_ready.load(std::memory_order_acquire))
        return std::nullopt;
    return runtime_handle;
}

void capture_forward_proxy_runtime(asio::any_io_executor secondary) {
    // The first executor stays for good; later calls do nothing and their argument is dropped.
    std::call_once(capture_once, [&] {
        runtime_handle = std::move(secondary);
        // Must follow the assignment: with the flag set first, a reader could copy a half-written
        // handle.
        runtime_ready.store(true, std::memory_order_release);
    });
}

namespace {

using Addresses = std::vector<asio::ip::address>;
using Resolved = tl::expected<Addresses, ForwardProxyError>;

// display puts "can't resolve " in front of this text, which may be a host name or a lookup
// message.
ForwardProxyError resolution_failed(std::string text) {
    ForwardProxyError e;
    e.kind = Kind::DnsResolutionFailed;
    e.text = std::move(text);
    return e;
}

// The system resolver (the hosts file included); blocking, so run on the blocking pool.
Resolved system_lookup(const std::string& host, const std::vector<IpNetwork>& deny) {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike. The stream type keeps getaddrinfo from listing an address once
    // per socket type, and the service "0" is a placeholder, as the port is not read from the
    // results.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found);
    if (rc != 0)
        return tl::unexpected(
            resolution_failed(std::string("DNS lookup failed: ") + ::gai_strerror(rc)));
    Addresses addresses;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            asio::ip::address_v4::bytes_type b;
            // sin_addr is in network byte order, the same order bytes_type expects, so the four
            // bytes are copied without a swap.
            std::memcpy(b.data(), &in->sin_addr, 4);
            addresses.emplace_back(asio::ip::address_v4(b));
        } else if (a->ai_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &in->sin6_addr, 16);
            addresses.emplace_back(asio::ip::address_v6(b));
        }
    }
    ::freeaddrinfo(found);
    if (addresses.empty())
        return tl::unexpected(resolution_failed(host));
    // One denied address refuses the whole host: if the second of three is on the list, the result
    // is an error naming the second, and the first is not returned either. A caller may therefore
    // pick among the returned addresses without checking them again.
    for (const auto& address : addresses)
        if (is_denied(deny, address)) {
            ForwardProxyError e;
            e.kind = Kind::ResolvedIpDenied;
            e.text = host;
            e.address = address;
            return tl::unexpected(e);
        }
    return addresses;
}

// Runs on the captured runtime but moves the blocking lookup to the pool, so the runtime's threads
// stay free. The arguments are taken by value and moved into the job, which keeps them alive while
// the coroutine is suspended. The outer optional is passed on for resolve_destination to judge.
asio::awaitable<std::optional<Resolved>> lookup_task(std::string host,
                                                     std::vector<IpNetwork> deny) {
    auto job = [host = std::move(host), deny = std::move(deny)] {
        return system_lookup(host, deny);
    };
    co_return co_await core::blocking_pool().run(std::move(job));
}

}  // namespace

// Has three outcomes: empty when the host is not a usable literal and needs a lookup, an error
// when the literal is denied, and otherwise a list with that one address.
std::optional<Resolved> resolve_literal(std::string_view host, const std::vector<IpNetwork>& deny) {
    // A bracketed IPv6 literal is read without its brackets.
    std::string_view literal = host;
    // The size test comes first because front and back need a non-empty view. A bracketed text of
    // 5 characters keeps the 3 from index 1 on.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(literal, ec);
    // An IPv6 literal with a scope id is not taken here either; it goes on to the system lookup
    // like a name.
    if (ec || (address.is_v6() && address.to_v6().scope_id() != 0))
        return std::nullopt;
    // Literals skip system_lookup and its check, so the deny list has to be applied here as well.
    if (is_denied(deny, address)) {
        ForwardProxyError e;
        e.kind = Kind::ResolvedIpDenied;
        // Keeps the host as the client wrote it, brackets included.
        e.text = std::string(host);
        e.address = address;
        return Resolved(tl::unexpected(e));
    }
    return Resolved(Addresses{address});
}

// Takes its arguments by value, since a coroutine may outlive the caller's temporaries across a
// suspension.
asio::awaitable<Resolved> resolve_destination(std::string host, std::vector<IpNetwork> deny) {
    // A literal needs no lookup.
    if (auto literal = resolve_literal(host, deny))
        co_return std::move(*literal);
    // Checked after the literal, so address literals still work when no runtime has been captured.
    auto runtime = forward_proxy_runtime_handle();
    if (!runtime) {
        ForwardProxyError e;
        e.kind = Kind::DnsRuntimeUnavailable;
        e.text = host;
        co_return tl::unexpected(e);
    }
    // The task gets a copy, because `host` is still needed for the failure message below.
    std::string name = host;
    auto task = lookup_task(std::move(name), std::move(deny));
    std::optional<Resolved> result;
    try {
        // The task runs on the captured runtime, and this coroutine resumes on its own executor
        // when it ends.
        result = co_await asio::co_spawn(*runtime, std::move(task), asio::use_awaitable);
    } catch (...) {
        // An exception from the task is turned into an empty result, so it shares the failure path
        // below with a lookup that returned nothing, and callers get an error value instead of a
        // throw.
        result.reset();
    }
    if (!result)
        co_return tl::unexpected(resolution_failed("DNS resolution task panicked for " + host));
    // The value may itself be an error from system_lookup, such as a denied address, and is passed
    // on unchanged.
    co_return std::move(*result);
}

}  // namespace tarvex::http_fproxy
