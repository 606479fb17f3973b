#pragma once

// One certificate from an ACME server: order, HTTP-01 challenges, finalize, download.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "core/logger.hpp"
#include "modules/tls-acme/provision/acme_client.hpp"
#include "modules/tls-acme/provision/tls_alpn.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::tls_acme {

struct ObtainedCertificate {
    std::string chain_pem;  // leaf first
    std::string key_pem;
};

// How the authority's challenges are answered for one order.
struct ChallengeSettings {
    // "http-01", "tls-alpn-01" or "dns-01".
    std::string kind{"http-01"};
    // For messages: the configuration's names joined with ", ", and "primary" or "fallback".
    std::string domains;
    std::string provider{"primary"};
    // Challenge records, so that peer processes sharing the cache folder can answer too:
    // written before the challenge is set ready, removed after the certificate is in.
    std::function<boost::asio::awaitable<void>(const std::string& token,
                                               const std::string& key_authorization)>
        record_http01;
    std::function<boost::asio::awaitable<void>(const std::string& identifier,
                                               const TlsAlpn01Certificate& certificate)>
        record_tls_alpn01;
    // "http-01" with a token, or "tls-alpn-01" with an identifier.
    std::function<boost::asio::awaitable<void>(const std::string& kind, const std::string& name)>
        remove_record;
    // DNS-01: publishes the TXT record and waits until it is served; removes it again.
    std::function<boost::asio::awaitable<Result<void>>(const std::string& identifier,
                                                       const std::string& key_authorization)>
        publish_dns;
    std::function<boost::asio::awaitable<void>(const std::string& identifier)> remove_dns;
    // Where the flow's log records go: level, summary (a constant naming the kind of record),
    // message and attributes. None: the process logger, message only.
    std::function<void(core::LogLevel, observability::FixedText, std::string,
                       std::vector<observability::Attribute>)>
        log;
};

// The client must have its directory loaded and its account set. The CSR is signed with
// `key` and `digest` (null for Ed25519).
boost::asio::awaitable<Result<ObtainedCertificate>> obtain_certificate(
    AcmeClient& client, const std::vector<AcmeIdentifier>& identifiers,
    std::shared_ptr<EVP_PKEY> key, const EVP_MD* digest, const ChallengeSettings& challenges,
    const std::optional<std::string>& profile = std::nullopt);

// The identifier an ACME order uses for a host name or address text.
AcmeIdentifier identifier_for(std::string_view name);

}  // namespace tarvex::tls_acme
