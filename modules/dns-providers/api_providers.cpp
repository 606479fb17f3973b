/*
 * Turns a provider's configuration block into a client that adds and removes DNS records through a
 * service API. register_api_providers installs one factory per kind, and ApiDnsProvider::build
 * picks the builder for its kind and stores an ApiDnsClient in the context. The builders read
 * settings through the small helpers at the top and stop at the first one that is missing or
 * invalid. Afterwards add and remove look up the zone, drop the name's trailing dot and hand the
 * work to the service chosen at build time.
 */
#include "modules/dns-providers/api_providers.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "modules/dns-providers/http_services.hpp"
#include "modules/dns-providers/rfc2136_api.hpp"
#include "platform/base64.hpp"
#include "types/dns/dns_lookup.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::dns_providers {

namespace asio = boost::asio;

namespace {

// Only the first argument of the first entry counts; repeated entries and further arguments are
// ignored. The result points into the stored configuration and is not a copy, so it must not
// outlive that.
const core::ServerConfigurationValue* first_value(const core::ServerConfigurationBlock& block,
                                                  std::string_view key) {
    const auto* entries = block.find(key);
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return nullptr;
    return &entries->front().args.front();
}

std::optional<std::string> optional_text(const core::ServerConfigurationBlock& block,
                                         std::string_view key) {
    const auto* value = first_value(block, key);
    if (value == nullptr)
        return std::nullopt;
    // The variable map is empty, so a placeholder in the setting gets no value from this code.
    return http::value_as_interpolated_string(*value,
                                              std::map<std::string, std::string, std::less<>>{});
}

// A missing setting and one that does not convert to text give the same error. The message names
// the key and the provider kind but not the value, so a secret is not repeated in it.
Result<std::string> required_provider_setting(const core::ServerConfigurationBlock& block,
                                              std::string_view key, std::string_view kind) {
    if (auto text = optional_text(block, key))
        return std::move(*text);
    return make_error("Missing or invalid `{}` for '{}' DNS provider", key, kind);
}

// A value that is not a boolean counts as absent, so the caller's default applies instead of an
// error.
std::optional<bool> optional_bool(const core::ServerConfigurationBlock& block,
                                  std::string_view key) {
    const auto* value = first_value(block, key);
    if (value == nullptr || !value->is_boolean())
        return std::nullopt;
    return *value->as_boolean();
}

// The endpoint variable when set to a non-empty value, else the default.
std::string endpoint(std::string_view variable, std::string fallback) {
    if (variable.empty())
        return fallback;
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    // The variable is read while the provider is being built, so a later change does not reach a
    // service that already exists.
    const char* value = std::getenv(std::string(variable).c_str());
    if (value != nullptr && value[0] != '\0')
        return value;
    return fallback;
}

struct HttpKind {
    std::string_view kind;
    std::string_view variable;
    std::string_view base;
    std::uint32_t min_ttl;
};

// The kind is matched exactly against the provider's kind. The ovh row has an empty base because
// read_http_kind takes its URL from ovh_endpoints, using the `endpoint` setting.
constexpr HttpKind http_kinds[] = {
    {"bunny", "BUNNY_API_ENDPOINT", "https://api.bunny.net", 60},
    {"cloudflare", "CLOUDFLARE_API_ENDPOINT", "https://api.cloudflare.com/client/v4", 60},
    {"desec", "DESEC_API_ENDPOINT", "https://desec.io/api/v1", 60},
    {"digitalocean", "DIGITALOCEAN_API_ENDPOINT", "https://api.digitalocean.com", 60},
    {"dnsimple", "DNSIMPLE_API_ENDPOINT", "https://api.dnsimple.com/v2", 60},
    {"ovh", "OVH_API_ENDPOINT", "", 60},
    {"porkbun", "PORKBUN_API_ENDPOINT", "https://api.porkbun.com/api/json/v3", 600},
    {"spaceship", "SPACESHIP_API_ENDPOINT", "https://spaceship.dev/api/v1", 60},
};

constexpr std::pair<std::string_view, std::string_view> ovh_endpoints[] = {
    {"ovh-eu", "https://eu.api.ovh.com/1.0"},
    {"ovh-ca", "https://ca.api.ovh.com/1.0"},
    {"kimsufi-eu", "https://eu.api.kimsufi.com/1.0"},
    {"kimsufi-ca", "https://ca.api.kimsufi.com/1.0"},
    {"soyoustart-eu", "https://eu.api.soyoustart.com/1.0"},
    {"soyoustart-ca", "https://ca.api.soyoustart.com/1.0"},
};

// Settings per kind: required ones in reading order, and how they are sent.
Result<HttpServiceSettings> read_http_kind(const core::ServerConfigurationBlock& block,
                                           const HttpKind& kind) {
    HttpServiceSettings settings;
    settings.kind = std::string(kind.kind);
    // Stores the value under its key before returning it, so a setting that also ends up in a
    // header is still found in `values`. Errors pass through unchanged and nothing is stored for
    // them.
    auto require = [&](std::string_view key) -> Result<std::string> {
        auto value = required_provider_setting(block, key, kind.kind);
        if (value)
            settings.values.emplace(std::string(key), *value);
        return value;
    };
    std::string base(kind.base);
    const std::string_view k = kind.kind;
    if (k == "bunny") {
        auto key = require("api_key");
        if (!key)
            return tl::unexpected(key.error());
        settings.headers.emplace_back("accesskey", *key);
    } else if (k == "cloudflare") {
        auto key = require("api_key");
        if (!key)
            return tl::unexpected(key.error());
        settings.headers.emplace_back("authorization", "Bearer " + *key);
    } else if (k == "desec") {
        auto token = require("auth_token");
        if (!token)
            return tl::unexpected(token.error());
        settings.headers.emplace_back("authorization", "Token " + *token);
    } else if (k == "digitalocean") {
        auto token = require("auth_token");
        if (!token)
            return tl::unexpected(token.error());
        settings.headers.emplace_back("authorization", "Bearer " + *token);
    } else if (k == "dnsimple") {
        auto token = require("oauth_token");
        if (!token)
            return tl::unexpected(token.error());
        // The account goes into `values` alone and is not sent as a header.
        if (auto account = require("account_id"); !account)
            return tl::unexpected(account.error());
        settings.headers.emplace_back("authorization", "Bearer " + *token);
    } else if (k == "ovh") {
        // These four stay in `values` and no header is made from them here. The list order decides
        // which missing setting is reported first.
        for (std::string_view key :
             {"application_key", "application_secret", "consumer_key", "endpoint"}) {
            if (auto value = require(key); !value)
                return tl::unexpected(value.error());
        }
        // An empty base marks "not found" after the search. The at() lookup cannot throw, because
        // the loop above has already returned if `endpoint` was missing.
        base.clear();
        for (auto [name, url] : ovh_endpoints) {
            if (name == settings.values.at("endpoint"))
                base = std::string(url);
        }
        // Checked before the environment override below, so an unknown endpoint name fails even
        // when OVH_API_ENDPOINT is set.
        if (base.empty())
            return make_error("Invalid OVH endpoint name for 'ovh' DNS provider");
    } else if (k == "porkbun") {
        // As with ovh, both keys are kept in `values` and no header is added.
        for (std::string_view key : {"api_key", "secret_key"}) {
            if (auto value = require(key); !value)
                return tl::unexpected(value.error());
        }
    } else if (k == "spaceship") {
        auto key = require("api_key");
        if (!key)
            return tl::unexpected(key.error());
        auto secret = require("api_secret");
        if (!secret)
            return tl::unexpected(secret.error());
        settings.headers.emplace_back("x-api-key", *key);
        settings.headers.emplace_back("x-api-secret", *secret);
    }
    // Applied last, so a non-empty environment variable replaces the default base, and for ovh the
    // one chosen by name: with "ovh-ca" configured and the variable set, the variable wins.
    settings.base = endpoint(kind.variable, std::move(base));
    return settings;
}

// Checks the server address and resolves it before reading the key settings, so an address problem
// is reported ahead of a key problem. The service gets the resolved address, not the host name; a
// server that moves is picked up by building again.
Result<std::shared_ptr<const ServiceApi>> build_rfc2136(
    const core::ServerConfigurationBlock& block) {
    auto server = required_provider_setting(block, "server", "rfc2136");
    if (!server)
        return tl::unexpected(server.error());
    // The parsed URI holds views into `server`, which must stay alive and unchanged while `uri` is
    // used.
    auto uri = boost::urls::parse_uri(*server);
    if (!uri)
        return make_error("Invalid RFC 2136 server address: {}", uri.error().message());
    const std::string_view scheme = uri->scheme();
    // The comparison is case-sensitive. It also catches an address written without a scheme:
    // "localhost:53" parses with "localhost" as its scheme and ends here.
    if (scheme != "udp" && scheme != "tcp")
        return make_error("Invalid RFC 2136 server address scheme");
    const dns::DnsTransport transport =
        scheme == "udp" ? dns::DnsTransport::Udp : dns::DnsTransport::Tcp;
    if (!uri->has_authority() || uri->encoded_host().empty()) {
        return make_error("Missing RFC 2136 server address hostname");
    }
    // Gives an IPv6 literal without its brackets, the form getaddrinfo accepts.
    std::string host = uri->host_address();
    if (!uri->has_port() || uri->port().empty()) {
        return make_error(
            "Failed to resolve RFC 2136 server address: invalid socket address: no port");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type avoids the same address being listed once per type. It serves TCP
    // as well, since just the address and port are taken from the result.
    hints.ai_socktype = SOCK_DGRAM;
    // The port must be digits; service names are not looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port(uri->port());
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return make_error("Failed to resolve RFC 2136 server address: {}", ::gai_strerror(rc));
    }
    asio::ip::udp::endpoint address;
    bool have = false;
    // Takes the first IPv4 or IPv6 entry in the resolver's order and does not try the others. The
    // bytes are copied into `address` because the list is freed right after the loop, before the
    // check that may return.
    for (addrinfo* a = found; a != nullptr && !have; a = a->ai_next) {
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
            address.resize(a->ai_addrlen);
            std::memcpy(address.data(), a->ai_addr, a->ai_addrlen);
            have = true;
        }
    }
    ::freeaddrinfo(found);
    if (!have)
        return make_error("No RFC 2136 server addresses found");

    auto key_name = required_provider_setting(block, "key_name", "rfc2136");
    if (!key_name)
        return tl::unexpected(key_name.error());
    auto key_secret = required_provider_setting(block, "key_secret", "rfc2136");
    if (!key_secret)
        return tl::unexpected(key_secret.error());
    // TSIG signs with the raw key bytes, so the configured base64 text has to be decoded first.
    auto secret = platform::decode_base64_padded(*key_secret);
    if (!secret)
        return make_error("Failed to decode RFC 2136 key: not canonical padded base64");
    auto algorithm = required_provider_setting(block, "key_algorithm", "rfc2136");
    if (!algorithm)
        return tl::unexpected(algorithm.error());
    std::string upper = *algorithm;
    // Lets "hmac-sha256" match the upper-case names below. The cast matters because toupper is
    // undefined for negative values other than EOF.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::string_view recognised[] = {
        "HMAC-MD5",        "GSS",         "HMAC-SHA1",       "HMAC-SHA224", "HMAC-SHA256",
        "HMAC-SHA256-128", "HMAC-SHA384", "HMAC-SHA384-192", "HMAC-SHA512", "HMAC-SHA512-256"};
    // Known names and usable names are checked apart. "HMAC-FOO" stops here as unsupported, while
    // "HMAC-SHA1" is in the list and fails further down with "Protocol error: Tsig unsupported mac
    // algorithm". Supporting another algorithm needs a branch below as well as an entry here.
    if (std::find(std::begin(recognised), std::end(recognised), upper) == std::end(recognised)) {
        return make_error("Unsupported RFC 2136 TSIG algorithm");
    }
    // TSIG computes its digest over the key name in lower-case wire form, so the name is lowered
    // before it is encoded.
    auto name_wire = dns::encode_name(dns::lower_name(*key_name));
    if (!name_wire)
        return make_error(ApiError(ApiError::Kind::Protocol, name_wire.error()).display());
    dns::TsigKey key;
    if (upper == "HMAC-SHA256") {
        key.algorithm = dns::TsigAlgorithm::HmacSha256;
    } else if (upper == "HMAC-SHA384") {
        key.algorithm = dns::TsigAlgorithm::HmacSha384;
    } else if (upper == "HMAC-SHA512") {
        key.algorithm = dns::TsigAlgorithm::HmacSha512;
    } else {
        return make_error(
            ApiError(ApiError::Kind::Protocol, "Tsig unsupported mac algorithm").display());
    }
    key.name_wire = std::move(*name_wire);
    key.secret.assign(secret->begin(), secret->end());
    // In TSIG the fudge is the clock difference, in seconds, tolerated between signer and
    // verifier.
    key.fudge = 60;
    return std::make_shared<const Rfc2136Api>(address, transport, std::move(key));
}

Result<std::shared_ptr<const ServiceApi>> build_route53(
    const core::ServerConfigurationBlock& block) {
    Route53Settings settings;
    auto id = required_provider_setting(block, "access_key_id", "route53");
    if (!id)
        return tl::unexpected(id.error());
    auto secret = required_provider_setting(block, "secret_access_key", "route53");
    if (!secret)
        return tl::unexpected(secret.error());
    settings.access_key_id = std::move(*id);
    settings.secret_access_key = std::move(*secret);
    // Absent optional settings are handled in two ways: region and endpoint get a default here,
    // while the token, zone id and private_zone_only stay empty, so make_route53 can tell unset
    // from false.
    settings.region = optional_text(block, "region").value_or("us-east-1");
    settings.session_token = optional_text(block, "session_token");
    settings.hosted_zone_id = optional_text(block, "hosted_zone_id");
    settings.private_zone_only = optional_bool(block, "private_zone_only");
    settings.endpoint = optional_text(block, "endpoint").value_or("https://route53.amazonaws.com");
    return make_route53(std::move(settings));
}

Result<std::shared_ptr<const ServiceApi>> build_googlecloud(
    const core::ServerConfigurationBlock& block) {
    GoogleCloudSettings settings;
    auto account = required_provider_setting(block, "service_account_json", "googlecloud");
    if (!account)
        return tl::unexpected(account.error());
    auto project = required_provider_setting(block, "project_id", "googlecloud");
    if (!project)
        return tl::unexpected(project.error());
    settings.service_account_json = std::move(*account);
    settings.project_id = std::move(*project);
    settings.managed_zone = optional_text(block, "managed_zone");
    // Unlike route53's flag, an unset value becomes false here and the distinction is lost.
    settings.private_zone = optional_bool(block, "private_zone").value_or(false);
    settings.impersonate_service_account = optional_text(block, "impersonate_service_account");
    settings.dns_base = "https://dns.googleapis.com/dns/v1";
    settings.iam_base = "https://iamcredentials.googleapis.com/v1";
    auto built = make_googlecloud(std::move(settings));
    // make_googlecloud can fail on its own with an ApiError, which is turned into text to fit this
    // function's error type.
    if (!built)
        return make_error(built.error().display());
    return *built;
}

// The lowest TTL a client will send for the kind. A kind not named here gets 60, so a new one with
// another limit needs its own branch.
std::uint32_t min_ttl_of(std::string_view kind) {
    if (kind == "porkbun")
        return 600;
    if (kind == "rfc2136" || kind == "route53")
        return 1;
    return 60;
}

}  // namespace

Result<void> ApiDnsProvider::build(dns::DnsProviderContext& context) const {
    // Starts out as an error, so a kind that matches no branch and no table row fails with this
    // text.
    Result<std::shared_ptr<const ServiceApi>> service = make_error("unknown DNS API kind");
    if (kind_ == "rfc2136") {
        service = build_rfc2136(context.block);
    } else if (kind_ == "route53") {
        service = build_route53(context.block);
    } else if (kind_ == "googlecloud") {
        service = build_googlecloud(context.block);
    } else {
        for (const HttpKind& kind : http_kinds) {
            if (kind.kind != kind_)
                continue;
            auto settings = read_http_kind(context.block, kind);
            if (!settings)
                return tl::unexpected(settings.error());
            service = make_http_service(std::move(*settings));
        }
    }
    if (!service)
        return tl::unexpected(service.error());
    // Reached only on success; after a failure the context's client is left as it was.
    context.client = std::make_shared<ApiDnsClient>(std::move(*service), min_ttl_of(kind_));
    return {};
}

asio::awaitable<dns::DnsResult> ApiDnsClient::add(const dns::DnsRecordUpdate& update) const {
    auto [relative, zone] = co_await dns::find_zone(update.name);
    (void)relative;
    // Raises a low TTL and keeps a higher one: 300 becomes 600 for porkbun but stays 300 for
    // route53.
    const std::uint32_t ttl = std::max(update.ttl, min_ttl_);
    // Parsed before the service is called, so a malformed value fails without changing any record.
    auto record = parse_record_value(update.record_type, update.value);
    if (!record)
        co_return tl::unexpected(dns::DnsProviderError(record.error()));
    // ApiRecordSet wants the name without a trailing dot; the update is const, so a copy is
    // trimmed.
    std::string name = update.name;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    ApiRecordSet set{std::move(name), {std::move(*record)}, ttl, std::move(zone)};
    // Update comes first because it changes records that exist and fails when there are none.
    // Whatever the reason for its failure, create is tried next with the same set, and if that
    // fails too the caller sees create's error, not update's.
    auto updated = co_await service_->update(set);
    if (updated)
        co_return dns::DnsResult{};
    auto created = co_await service_->create(set);
    if (created)
        co_return dns::DnsResult{};
    co_return tl::unexpected(dns::DnsProviderError(created.error().display()));
}

asio::awaitable<dns::DnsResult> ApiDnsClient::remove(std::string name,
                                                     dns::DnsRecordType type) const {
    auto [relative, zone] = co_await dns::find_zone(name);
    (void)relative;
    // HTTPS has no API type, so it is turned down before the service is called.
    const auto api_type = api_record_type(type);
    if (!api_type)
        co_return tl::unexpected(dns::DnsProviderError("HTTPS record type not supported"));
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    // The service takes the name and zone by reference; both live in this coroutine's frame, which
    // lasts until the awaited call ends.
    auto removed = co_await service_->remove(name, zone, *api_type);
    if (removed)
        co_return dns::DnsResult{};
    co_return tl::unexpected(dns::DnsProviderError(removed.error().display()));
}

// Each factory call makes a new provider. The lambda captures a view, not the characters, so the
// text behind api_kinds must live as long as the registries. A kind added there also needs a
// branch in build or a row in http_kinds.
void register_api_providers(core::TypedRegistries& registries) {
    for (std::string_view kind : api_kinds) {
        dns::register_dns_provider(registries, std::string(kind),
                                   [kind] { return std::make_shared<ApiDnsProvider>(kind); });
    }
}

}  // namespace tarvex::dns_providers
