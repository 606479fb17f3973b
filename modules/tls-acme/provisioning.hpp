#pragma once

// Getting one configuration its certificate: from the cache when a usable one is there,
// otherwise from the authority under the cached (or a new) account, then installed and cached.

#include <boost/asio/awaitable.hpp>

#include "modules/tls-acme/config.hpp"

namespace tarvex::tls_acme {

// True when the cache held a certificate for the configuration that is now installed.
boost::asio::awaitable<bool> install_from_cache(const AcmeConfig& config);

// Orders, installs and caches a certificate.
boost::asio::awaitable<Result<void>> provision(const AcmeConfig& config);

// Writes the `save` files: the chain, then the key (mode 0600), each replaced whole.
Result<void> save_certificate_files(const AcmeConfig& config, std::string_view chain_pem,
                                    std::string_view key_pem);

// Installs a PEM chain and key into the configuration's slot.
Result<void> install_certificate(const AcmeConfig& config, std::string_view chain_pem,
                                 std::string_view key_pem);

}  // namespace tarvex::tls_acme
