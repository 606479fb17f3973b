#include "modules/http-proxy/proxy_settings.hpp"

#include <fstream>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::http_proxy {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Files read for upstream TLS, by path. Bounded: the least recently used goes first.
struct FileCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<std::shared_ptr<const std::string>,
                                              std::list<std::string>::iterator>>
        files;
    std::list<std::string> recency;
};
FileCache& file_cache() {
    static auto* c = new FileCache();
    return *c;
}
constexpr std::size_t file_cache_limit = 256;

tl::expected<std::shared_ptr<const std::string>, std::string> read_cached_file(
    const std::string& path) {
    FileCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    if (auto it = c.files.find(path); it != c.files.end()) {
        c.recency.splice(c.recency.begin(), c.recency, it->second.second);
        return it->second.first;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return tl::unexpected(std::string(std::strerror(errno)) + " (os error " +
                              std::to_string(errno) + ")");
    std::ostringstream out;
    out << in.rdbuf();
    auto contents = std::make_shared<const std::string>(out.str());
    c.recency.push_front(path);
    c.files.emplace(path, std::pair{contents, c.recency.begin()});
    while (c.files.size() > file_cache_limit) {
        c.files.erase(c.recency.back());
        c.recency.pop_back();
    }
    return contents;
}

const ServerConfigurationValue* first_arg(const ServerConfigurationBlock& block,
                                          std::string_view name) {
    const auto* entries = block.find(name);
    if (!entries || entries->empty() || entries->front().args.empty())
        return nullptr;
    return &entries->front().args.front();
}

bool flag_value(const ServerConfigurationBlock& block, std::string_view name, bool current) {
    const auto* entries = block.find(name);
    if (!entries || entries->empty())
        return current;
    if (entries->front().args.empty())
        return true;
    if (const bool* b = std::get_if<bool>(&entries->front().args.front().value))
        return *b;
    return true;
}

std::optional<Duration> duration_value(const ServerConfigurationValue& v) {
    if (v.is_boolean())
        return std::nullopt;
    auto d = core::value_as_duration(v);
    if (!d)
        return std::nullopt;
    return *d;
}

std::optional<std::string> text(const ServerConfigurationValue& v,
                                const http::HttpContext& context) {
    return http::interpolate_request_value(v, context);
}

std::optional<std::string> parse_upstream_block(const ServerConfigurationBlock& block,
                                                UpstreamDefinition& up,
                                                const http::HttpContext& context, bool url_kind) {
    std::optional<upstream::CertificateList> cert;
    std::optional<upstream::PemPrivateKey> key;
    if (const auto* v = first_arg(block, "key")) {
        if (auto path = text(*v, context)) {
            auto file = read_cached_file(*path);
            if (!file)
                return "Can't read mTLS private key for reverse proxy: " + file.error();
            auto k = upstream::read_pem_private_key(**file);
            if (!k)
                return "Can't read mTLS private key for reverse proxy: " + k.error();
            key = std::move(*k);
        }
    }
    if (const auto* v = first_arg(block, "cert")) {
        if (auto path = text(*v, context)) {
            auto file = read_cached_file(*path);
            if (!file)
                return "Can't read mTLS certificate for reverse proxy: " + file.error();
            auto c = upstream::read_pem_certificates(**file);
            if (!c)
                return "Can't read mTLS certificate for reverse proxy: " + c.error();
            cert = std::move(*c);
        }
    }
    if (cert && key)
        up.client_identity = std::make_shared<const upstream::UpstreamClientIdentity>(
            upstream::UpstreamClientIdentity{std::move(*cert), std::move(*key)});
    if (url_kind) {
        if (const auto* v = first_arg(block, "unix"))
            if (auto path = text(*v, context))
                up.unix_path = std::move(*path);
        up.logical_dns = flag_value(block, "logical_dns", false);
    }
    if (const auto* v = first_arg(block, "limit"))
        if (const auto* n = v->as_number(); n && *n > 0)
            up.limit = static_cast<std::uint64_t>(*n);
    if (const auto* v = first_arg(block, "weight"))
        if (const auto* n = v->as_number(); n && *n > 0)
            up.weight = static_cast<std::uint32_t>(*n);
    if (const auto* v = first_arg(block, "priority"))
        if (const auto* n = v->as_number())
            up.priority = static_cast<std::uint16_t>(*n);
    if (const auto* v = first_arg(block, "idle_timeout"))
        if (auto d = duration_value(*v))
            up.idle_timeout = *d;
    if (const auto* v = first_arg(block, "connection_timeout")) {
        if (const bool* b = std::get_if<bool>(&v->value)) {
            if (!*b)
                up.connection_timeout.reset();
        } else if (auto d = duration_value(*v)) {
            up.connection_timeout = *d;
        }
    }
    return std::nullopt;
}

std::optional<std::string> parse_request_headers(
    const std::vector<ServerConfigurationDirectiveEntry>& entries, ProxySettings& s,
    const http::HttpContext& context) {
    for (const auto& entry : entries) {
        if (entry.args.empty())
            return std::string("request_header requires at least one argument");
        const std::string* first = entry.args.front().as_string();
        if (!first)
            return std::string("request_header name must be a string");
        auto lower = [](std::string n) {
            for (char& c : n)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            return n;
        };
        auto check = [&](const std::string& name) -> std::optional<std::string> {
            if (!is_header_name(name))
                return "Invalid header name '" + name + "': invalid HTTP header name";
            return std::nullopt;
        };
        if (!first->empty() && first->front() == '-') {
            std::string name = first->substr(1);
            if (auto e = check(name))
                return e;
            s.request_header_remove.push_back(lower(name));
            continue;
        }
        const bool add = !first->empty() && first->front() == '+';
        std::string name = add ? first->substr(1) : *first;
        std::optional<std::string> value;
        if (entry.args.size() > 1)
            value = text(entry.args[1], context);
        if (!value)
            return add ? std::string("request_header +Name requires a value")
                       : std::string("request_header Name requires a value");
        if (auto e = check(name))
            return e;
        (add ? s.request_header_add : s.request_header_set)
            .emplace_back(lower(name), std::move(*value));
    }
    return std::nullopt;
}

std::optional<std::string> parse_proxy_block(const ServerConfigurationBlock& block,
                                             ProxySettings& s, const http::HttpContext& context) {
    if (const auto* entries = block.find("upstream")) {
        for (const auto& entry : *entries) {
            std::optional<std::string> url;
            if (!entry.args.empty())
                url = text(entry.args.front(), context);
            if (!url)
                return std::string("upstream requires a URL argument");
            UpstreamDefinition up;
            up.url = std::move(*url);
            if (entry.children)
                if (auto e = parse_upstream_block(*entry.children, up, context, true))
                    return e;
            s.upstreams.push_back(std::move(up));
        }
    }
    if (const auto* entries = block.find("srv")) {
        for (const auto& entry : *entries) {
            std::optional<std::string> name;
            if (!entry.args.empty())
                name = text(entry.args.front(), context);
            if (!name)
                return std::string("srv requires an SRV record name argument");
            UpstreamDefinition up;
            up.srv_name = std::move(*name);
            if (entry.children)
                if (auto e = parse_upstream_block(*entry.children, up, context, false))
                    return e;
            s.upstreams.push_back(std::move(up));
        }
    }
    if (const auto* v = first_arg(block, "ca")) {
        if (auto path = text(*v, context)) {
            auto loaded = load_ca_certificates(*path);
            if (!loaded)
                return loaded.error();
            s.ca = std::move(*loaded);
        }
    }
    if (const auto* v = first_arg(block, "algorithm")) {
        if (const std::string* name = v->as_string()) {
            static const std::pair<std::string_view, LoadBalancingAlgorithm> names[] = {
                {"random", LoadBalancingAlgorithm::Random},
                {"round_robin", LoadBalancingAlgorithm::RoundRobin},
                {"least_conn", LoadBalancingAlgorithm::LeastConn},
                {"two_random", LoadBalancingAlgorithm::TwoRandom},
                {"p2c_ewma", LoadBalancingAlgorithm::P2cEwma}};
            bool found = false;
            for (const auto& [n, a] : names)
                if (*name == n) {
                    s.algorithm = a;
                    found = true;
                }
            if (!found)
                return "Unsupported load balancing algorithm: " + *name;
        }
    }
    s.keepalive = flag_value(block, "keepalive", s.keepalive);
    s.http2 = flag_value(block, "http2", s.http2);
    s.http2_only = flag_value(block, "http2_only", s.http2_only);
    s.retry_connection = flag_value(block, "retry_connection", s.retry_connection);
    s.intercept_errors = flag_value(block, "intercept_errors", s.intercept_errors);
    s.no_verification = flag_value(block, "no_verification", s.no_verification);
    s.metrics_resolved_ip = flag_value(block, "metrics_resolved_ip", s.metrics_resolved_ip);
    if (const auto* v = first_arg(block, "proxy_header")) {
        if (const std::string* version = v->as_string()) {
            if (*version == "v1")
                s.proxy_header = upstream::ProxyHeaderVersion::V1;
            else if (*version == "v2")
                s.proxy_header = upstream::ProxyHeaderVersion::V2;
            else
                return "Invalid PROXY header version: " + *version;
        }
    }
    if (const auto* v = first_arg(block, "max_retries_per_upstream"))
        if (const auto* n = v->as_number(); n && *n >= 0)
            s.max_retries_per_upstream = static_cast<std::uint32_t>(*n);
    if (const auto* v = first_arg(block, "retry_interval"))
        if (auto d = duration_value(*v))
            s.retry_interval = *d;
    if (const auto* v = first_arg(block, "proxy_concurrent_conns"))
        if (const auto* n = v->as_number())
            s.proxy_concurrent_conns = static_cast<std::uint64_t>(*n);
    if (const auto* entries = block.find("request_header"))
        if (auto e = parse_request_headers(*entries, s, context))
            return e;
    return std::nullopt;
}

}  // namespace

bool is_header_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!token)
            return false;
    }
    return true;
}

void clear_ca_bundle_cache() {
    FileCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    c.files.clear();
    c.recency.clear();
}

tl::expected<upstream::SharedCertificateList, std::string> load_ca_certificates(
    const std::string& path) {
    auto file = read_cached_file(path);
    if (!file)
        return tl::unexpected("Can't read CA bundle for reverse proxy: " + file.error());
    auto certificates = upstream::read_pem_certificates(**file);
    if (!certificates)
        return tl::unexpected("Can't read CA bundle for reverse proxy: " + certificates.error());
    return std::make_shared<const upstream::CertificateList>(std::move(*certificates));
}

SettingsOutcome build_proxy_settings(const http::HttpContext& context) {
    auto entries = core::collect_directive_entries(context.configuration, "proxy");
    if (entries.empty())
        return NotProxied{};
    const ServerConfigurationDirectiveEntry& entry = *entries.front();
    ProxySettings settings;
    for (const auto& arg : entry.args) {
        if (auto url = text(arg, context)) {
            UpstreamDefinition up;
            up.url = std::move(*url);
            settings.upstreams.push_back(std::move(up));
        }
    }
    if (entry.children)
        if (auto error = parse_proxy_block(*entry.children, settings, context))
            return std::move(*error);
    if (settings.upstreams.empty())
        return NotProxied{};
    auto limits = core::collect_directive_entries(context.configuration, "proxy_concurrent_conns");
    if (!limits.empty() && !limits.front()->args.empty())
        if (const auto* n = limits.front()->args.front().as_number())
            settings.proxy_concurrent_conns = static_cast<std::uint64_t>(*n);
    return settings;
}

}  // namespace tarvex::http_proxy
