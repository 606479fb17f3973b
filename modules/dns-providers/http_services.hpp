#pragma once

// The hosted DNS services, each a thin adapter over its public HTTP API.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "modules/dns-providers/api_client.hpp"

namespace tarvex::dns_providers {

// What the build hands to a service's adapter: the HTTPS endpoint (base URL and default
// headers) and the kind's further values by setting name.
struct HttpServiceSettings {
    std::string kind;
    std::string base;
    HttpApi::Headers headers;
    std::map<std::string, std::string, std::less<>> values;
};

// For bunny, cloudflare, desec, digitalocean, dnsimple, ovh, porkbun and spaceship.
std::shared_ptr<const ServiceApi> make_http_service(HttpServiceSettings settings);

struct GoogleCloudSettings {
    std::string service_account_json;
    std::string project_id;
    std::optional<std::string> managed_zone;
    bool private_zone = false;
    std::optional<std::string> impersonate_service_account;
    std::string dns_base;
    std::string iam_base;
};
// Fails with the account key's problem (not JSON, no e-mail or key, a key that does not load).
ApiResult<std::shared_ptr<const ServiceApi>> make_googlecloud(GoogleCloudSettings settings);

struct Route53Settings {
    std::string access_key_id;
    std::string secret_access_key;
    std::string region = "us-east-1";
    std::optional<std::string> session_token;
    std::optional<std::string> hosted_zone_id;
    std::optional<bool> private_zone_only;
    std::string endpoint;
};
std::shared_ptr<const ServiceApi> make_route53(Route53Settings settings);

}  // namespace tarvex::dns_providers
