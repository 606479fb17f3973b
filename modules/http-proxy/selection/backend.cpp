/*
 * Turns an upstream definition into the concrete backends a request can be sent to. A definition
 * is classed by its SRV name, socket path, logical DNS flag and URL host; static kinds are
 * answered here at once, the others wait for the lookups of dns_resolution. A static backend is
 * filled from the definition, marked with its status and transience, and then passed to
 * make_backend, which has to come last because the identity is computed from the fields as they
 * stand. Two small caches per thread hand back backends already made or copied.
 */
#include "modules/http-proxy/selection/backend.hpp"

#include <fmt/format.h>

#include "modules/http-proxy/selection/dns_resolution.hpp"

namespace tarvex::http_proxy::selection {

std::string_view dns_status_name(DnsStatus status) noexcept {
    switch (status) {
        case DnsStatus::Static:
            return "static";
        case DnsStatus::Resolved:
            return "resolved";
        case DnsStatus::Nxdomain:
            return "nxdomain";
        case DnsStatus::DnsError:
            return "dns_error";
        case DnsStatus::LogicalDns:
            return "logical_dns";
    }
    // Reached only with a value outside the enumerators, as each of them returns above.
    return "static";
}

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string();
}

SharedBackend make_backend(UpstreamBackend b) {
    // The separator keeps neighbouring fields from running together, and each optional field has a
    // mark for its absence: no "u:" for an unset socket path (an empty one still has it), "-" for
    // no limit, -1 for no connection timeout. The client identity counts by its address, so two
    // separately made objects with equal content give different backends. The transient flag is
    // left out.
    b.identity = fmt::format(
        "{}\x1f{}{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", b.url,
        b.unix_path ? "u:" : "", b.unix_path.value_or(""),
        b.resolved_addr
            ? fmt::format("{}|{}", address_text(*b.resolved_addr), b.resolved_addr->port())
            : std::string(),
        static_cast<int>(b.dns_status), b.limit ? std::to_string(*b.limit) : std::string("-"),
        b.idle_timeout.count(), b.connection_timeout ? b.connection_timeout->count() : -1,
        static_cast<const void*>(b.client_identity.get()), b.weight, b.priority);
    b.parsed_url = http_client::parse_upstream_url(b.url);
    return std::make_shared<const UpstreamBackend>(std::move(b));
}

// The resolved address, status and identity keep their defaults; the caller sets the first two
// where needed and then calls make_backend.
UpstreamBackend backend_from_definition(const UpstreamDefinition& d) {
    UpstreamBackend b;
    b.limit = d.limit;
    b.idle_timeout = d.idle_timeout;
    b.connection_timeout = d.connection_timeout;
    b.client_identity = d.client_identity;
    b.weight = d.weight;
    b.priority = d.priority;
    b.url = d.url;
    b.unix_path = d.unix_path;
    return b;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lower-cases ASCII letters; other bytes (UTF-8 sequences) stay as they are, which keeps the
// comparison with the ASCII names below exact.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Accepts exactly four decimal parts from 0 to 255 without leading zeros: "0" passes, "01" and
// "256" do not. The limit of three digits keeps v at 999 or less, so it can't overflow.
bool strict_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t dot = s.find('.', at);
        std::string_view part = s.substr(at, dot == std::string_view::npos ? s.npos : dot - at);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        int v = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        at = dot + 1;
    }
    return parts == 4;
}

}  // namespace

bool is_local_upstream_host(std::string_view url) {
    if (url.starts_with("http://"))
        url.remove_prefix(7);
    else if (url.starts_with("https://"))
        url.remove_prefix(8);
    // Without a slash find gives npos and the whole rest stays. "localhost:8080/x" becomes
    // "localhost:8080" here and "localhost" once the port is cut.
    url = url.substr(0, url.find('/'));
    std::string_view host;
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        host = close == std::string_view::npos ? url.substr(1) : url.substr(1, close - 1);
    } else {
        host = url.substr(0, url.find(':'));
    }
    const std::string h = lower(host);
    if (h.empty())
        return false;
    if (strict_ipv4(h))
        return true;
    // Only a bracketed host can still hold a colon, since the other branch cut at the first one.
    // The error code overload makes a malformed address fall through to the name checks instead of
    // throwing.
    if (h.find(':') != std::string::npos) {
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(h, ec);
        if (!ec)
            return true;
    }
    return h == "localhost" || ends_with(h, ".localhost") || ends_with(h, ".localdomain") ||
           ends_with(h, ".localdomain6");
}

// The thread's recently made static backends: a request's definitions are parsed afresh, but
// the backend they stand for is the same one, so it is found again instead of being made.
SharedBackend static_backend(const UpstreamDefinition& d, bool transient) {
    thread_local std::vector<SharedBackend> recent;
    const DnsStatus status = d.logical_dns ? DnsStatus::LogicalDns : DnsStatus::Static;
    // Every setting taken from the definition has to match, or a request would get a backend with
    // another definition's limits or timeouts.
    for (const SharedBackend& b : recent)
        if (b->url == d.url && b->unix_path == d.unix_path && b->dns_status == status &&
            b->weight == d.weight && b->priority == d.priority && b->limit == d.limit &&
            b->idle_timeout == d.idle_timeout && b->connection_timeout == d.connection_timeout &&
            b->client_identity == d.client_identity && b->transient == transient)
            return b;
    UpstreamBackend b = backend_from_definition(d);
    b.dns_status = status;
    b.transient = transient;
    SharedBackend made = make_backend(std::move(b));
    // The front is the backend made longest ago, however recently it was found. Dropping it
    // releases only this thread's reference, so requests still holding it are unaffected.
    if (recent.size() >= 64)
        recent.erase(recent.begin());
    recent.push_back(made);
    return made;
}

SharedBackend thread_copy(const SharedBackend& shared) {
    struct Copy {
        SharedBackend shared;  // held, so that its address stays its own
        SharedBackend local;
    };
    thread_local std::vector<Copy> copies;
    for (const Copy& c : copies)
        if (c.shared == shared)
            return c.local;
    // The copy carries the identity text and parsed URL already computed, so it stands for the
    // same backend in tables keyed by identity.
    auto local = std::make_shared<const UpstreamBackend>(*shared);
    if (copies.size() >= 64)
        copies.erase(copies.begin());
    copies.push_back({shared, local});
    return local;
}

UpstreamKind upstream_kind(const UpstreamDefinition& d) {
    // The order decides when several settings are present: an SRV name wins over a socket path,
    // and a socket path over whatever host the URL names.
    if (d.srv_name)
        return UpstreamKind::Srv;
    if (d.unix_path)
        return UpstreamKind::StaticUnix;
    // A logical DNS definition counts as static even when its URL holds a DNS name; static_backend
    // gives it the LogicalDns status.
    if (d.logical_dns || is_local_upstream_host(d.url))
        return UpstreamKind::Static;
    return UpstreamKind::StrictDns;
}

boost::asio::awaitable<std::vector<SharedBackend>> resolve_upstream(const UpstreamDefinition& d) {
    switch (upstream_kind(d)) {
        case UpstreamKind::Srv:
            co_return co_await resolve_srv_upstream(d);
        case UpstreamKind::StrictDns:
            co_return co_await resolve_strict_dns_upstream(d);
        case UpstreamKind::StaticUnix:
        case UpstreamKind::Static:
            co_return std::vector<SharedBackend>{static_backend(d)};
    }
    co_return std::vector<SharedBackend>{};
}

}  // namespace tarvex::http_proxy::selection
