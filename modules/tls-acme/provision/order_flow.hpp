#pragma once

// One certificate from an ACME server: order, HTTP-01 challenges, finalize, download.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <memory>

#include <openssl/evp.h>

#include "modules/tls-acme/provision/acme_client.hpp"

namespace tarvex::tls_acme {

struct ObtainedCertificate {
    std::string chain_pem;  // leaf first
    std::string key_pem;
};

// The client must have its directory loaded and its account set. The CSR is signed with
// `key` and `digest` (null for Ed25519).
boost::asio::awaitable<Result<ObtainedCertificate>> obtain_certificate(
    AcmeClient& client, const std::vector<AcmeIdentifier>& identifiers,
    std::shared_ptr<EVP_PKEY> key, const EVP_MD* digest);

// The identifier an ACME order uses for a host name or address text.
AcmeIdentifier identifier_for(std::string_view name);

}  // namespace tarvex::tls_acme
