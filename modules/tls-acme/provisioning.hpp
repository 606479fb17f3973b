#pragma once

// Getting one configuration its certificate: from the cache when a usable one is there,
// otherwise from the authority under the cached (or a new) account, then installed and cached.

#include <boost/asio/awaitable.hpp>

#include "modules/tls-acme/config.hpp"

namespace tarvex::tls_acme {

// True when the cache held a certificate for the configuration that is now installed.
boost::asio::awaitable<bool> install_from_cache(const AcmeConfig& config);

// The certificate cache key of the configuration: its names, profile, key choice and primary
// directory.
std::string certificate_key_of(const AcmeConfig& config);

// True when a current certificate is in place: the installed one, or a good cached one just
// installed (a peer may have stored it). An error when the installed one does not parse.
boost::asio::awaitable<Result<bool>> acme_renewal_check(const AcmeConfig& config);

// Whatever the configuration needs: nothing while its certificate is current, else a new one
// under the domain locks and the cache folder's lock file. True when a certificate was
// obtained; false when none was needed or a peer process holds the lock.
boost::asio::awaitable<Result<bool>> acme_provision_configuration(const AcmeConfig& config);

// Installs, writes the `save` files and runs the post-obtain command.
boost::asio::awaitable<Result<void>> install_and_save(const AcmeConfig& config,
                                                      const std::string& chain_pem,
                                                      const std::string& key_pem);

// Writes the `save` files, the chain and the key (mode 0600), each replaced whole; neither
// changes unless both could be written, and the key is in place before the chain.
Result<void> save_certificate_files(const AcmeConfig& config, std::string_view chain_pem,
                                    std::string_view key_pem);

// Installs a PEM chain and key into the configuration's slot.
Result<void> install_certificate(const AcmeConfig& config, std::string_view chain_pem,
                                 std::string_view key_pem);

}  // namespace tarvex::tls_acme
