#include "modules/tls-acme/provisioning.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/provision/csr.hpp"
#include "modules/tls-acme/provision/order_flow.hpp"
#include "types/tls/certificates.hpp"

namespace tarvex::tls_acme {

namespace {

constexpr std::string_view kAccountMissing = "urn:ietf:params:acme:error:accountDoesNotExist";

upstream::TlsClientOptions client_tls(const AcmeConfig& config) {
    upstream::TlsClientOptions tls;
    tls.no_verification = config.no_verification;
    return tls;
}

// The cached account for this directory and contact list, or a new one, cached.
boost::asio::awaitable<Result<std::shared_ptr<AcmeClient>>> acquire_account(
    const AcmeConfig& config, const DirectorySettings& directory) {
    const std::string key = account_cache_key(directory.contacts, directory.directory_url);
    const std::optional<std::filesystem::path>& account_folder =
        config.account_cache_folder ? config.account_cache_folder : config.cache_folder;
    if (account_folder) {
        if (auto bytes = co_await cache_get(*account_folder, key)) {
            auto credentials = read_account_credentials(*bytes);
            auto der = credentials ? base64url_decode(credentials->key_pkcs8) : std::nullopt;
            auto account_key =
                der ? AccountKey::from_pkcs8(*der) : Result<AccountKey>(tl::unexpected(Error("")));
            if (account_key) {
                auto client = std::make_shared<AcmeClient>(
                    directory.directory_url, client_tls(config),
                    std::make_shared<const AccountKey>(std::move(*account_key)));
                if (auto loaded = co_await client->load_directory(); !loaded) {
                    co_return tl::unexpected(loaded.error());
                }
                client->set_account_url(credentials->id);
                co_return client;
            }
        }
    }
    auto account_key = AccountKey::generate();
    if (!account_key) {
        co_return tl::unexpected(account_key.error());
    }
    auto client =
        std::make_shared<AcmeClient>(directory.directory_url, client_tls(config),
                                     std::make_shared<const AccountKey>(std::move(*account_key)));
    if (auto loaded = co_await client->load_directory(); !loaded) {
        co_return tl::unexpected(loaded.error());
    }
    auto url = co_await client->new_account(directory.contacts, directory.eab);
    if (!url) {
        co_return tl::unexpected(Error("Failed to create ACME account", url.error()));
    }
    core::log_message(core::LogLevel::Info,
                      fmt::format("ACME account created at {}: {}", directory.directory_url, *url));
    if (account_folder) {
        const AccountCredentials credentials{*url, base64url_encode(client->key().to_pkcs8()),
                                             directory.directory_url};
        if (auto saved = co_await cache_put(*account_folder, key,
                                            write_account_credentials(credentials));
            !saved) {
            core::log_message(
                core::LogLevel::Warn,
                fmt::format("ACME account cache save failed: {}", saved.error().message()));
        }
    }
    co_return client;
}

std::string certificate_key_of(const AcmeConfig& config) {
    std::string suffix;
    if (!config.key_algorithm.defaulted) {
        suffix += ';';
        suffix += key_algorithm_name(config.key_algorithm.algorithm);
    }
    if (config.rsa_key_size) {
        suffix += ';' + std::to_string(*config.rsa_key_size);
    }
    return certificate_cache_key(config.domain_names, suffix, config.directory_url);
}

struct CertificateKeyKind {
    std::string_view kind;
    std::string_view curve;
    const EVP_MD* digest;
};

CertificateKeyKind certificate_key_kind(KeyAlgorithm algorithm) {
    switch (algorithm) {
        case KeyAlgorithm::RsaSha256:
            return {"rsa", "", EVP_sha256()};
        case KeyAlgorithm::RsaSha384:
            return {"rsa", "", EVP_sha384()};
        case KeyAlgorithm::RsaSha512:
            return {"rsa", "", EVP_sha512()};
        case KeyAlgorithm::EcdsaP256Sha256:
            return {"ec", "P-256", EVP_sha256()};
        case KeyAlgorithm::EcdsaP384Sha384:
            return {"ec", "P-384", EVP_sha384()};
        case KeyAlgorithm::EcdsaP521Sha256:
            return {"ec", "P-521", EVP_sha256()};
        case KeyAlgorithm::EcdsaP521Sha384:
            return {"ec", "P-521", EVP_sha384()};
        case KeyAlgorithm::EcdsaP521Sha512:
            return {"ec", "P-521", EVP_sha512()};
        case KeyAlgorithm::Ed25519:
            return {"ed25519", "", nullptr};
    }
    return {"ec", "P-256", EVP_sha256()};
}

boost::asio::awaitable<Result<ObtainedCertificate>> order_once(AcmeClient& client,
                                                               const AcmeConfig& config,
                                                               std::vector<AcmeIdentifier> ids) {
    const CertificateKeyKind key_kind = certificate_key_kind(config.key_algorithm.algorithm);
    auto key = generate_certificate_key(key_kind.kind, key_kind.curve, config.rsa_key_size.value_or(2048));
    if (!key) {
        co_return tl::unexpected(key.error());
    }
    std::shared_ptr<EVP_PKEY> shared(key->release(), EVP_PKEY_free);
    co_return co_await obtain_certificate(client, ids, shared, key_kind.digest);
}

std::vector<AcmeIdentifier> identifiers_of(const AcmeConfig& config) {
    std::vector<AcmeIdentifier> out;
    for (const std::string& name : config.domain_names) {
        out.push_back(identifier_for(name));
    }
    return out;
}

// Installs, then writes the `save` files on the blocking pool; a file that cannot be written
// leaves the certificate in service and is reported.
boost::asio::awaitable<Result<void>> install_and_save(const AcmeConfig& config,
                                                      const std::string& chain_pem,
                                                      const std::string& key_pem) {
    if (auto installed = install_certificate(config, chain_pem, key_pem); !installed) {
        co_return installed;
    }
    if (!config.save_paths) {
        co_return Result<void>{};
    }
    auto job = [&config, chain_pem, key_pem] {
        return save_certificate_files(config, chain_pem, key_pem);
    };
    std::optional<Result<void>> saved = co_await core::blocking_pool().run(job);
    if (!saved || !*saved) {
        core::log_message(
            core::LogLevel::Warn,
            fmt::format("Cannot save the ACME certificate of {}: {}", config.domain_names.front(),
                        saved ? saved->error().message() : "background task failed"));
    }
    co_return Result<void>{};
}

}  // namespace

Result<void> save_certificate_files(const AcmeConfig& config, std::string_view chain_pem,
                                    std::string_view key_pem) {
    if (!config.save_paths) {
        return {};
    }
    if (auto written = write_file_atomically(config.save_paths->first, chain_pem, 0644); !written) {
        return written;
    }
    return write_file_atomically(config.save_paths->second, key_pem, 0600);
}

Result<void> install_certificate(const AcmeConfig& config, std::string_view chain_pem,
                                 std::string_view key_pem) {
    auto key = tls::certified_key_from_pem(chain_pem, key_pem);
    if (!key) {
        return tl::unexpected(key.error());
    }
    config.slot->set(std::make_shared<const tls::CertifiedKey>(std::move(*key)));
    config.failure_hint->set(std::nullopt);
    return {};
}

boost::asio::awaitable<bool> install_from_cache(const AcmeConfig& config) {
    if (!config.cache_folder) {
        co_return false;
    }
    auto bytes = co_await cache_get(*config.cache_folder, certificate_key_of(config));
    if (!bytes) {
        co_return false;
    }
    auto data = read_certificate_cache_data(*bytes);
    if (!data) {
        co_return false;
    }
    auto installed =
        co_await install_and_save(config, data->certificate_chain_pem, data->private_key_pem);
    if (!installed) {
        core::log_message(core::LogLevel::Warn,
                          fmt::format("Cached ACME certificate for {} is unusable: {}",
                                      config.domain_names.front(), installed.error().message()));
        co_return false;
    }
    core::log_message(core::LogLevel::Info, fmt::format("Installed cached ACME certificate for {}",
                                                        config.domain_names.front()));
    co_return true;
}

// One directory: its account (cached or new), then the order, with one new account when
// the authority forgot the cached one (a reset test CA, a deleted account).
boost::asio::awaitable<Result<ObtainedCertificate>> order_from(const AcmeConfig& config,
                                                               const DirectorySettings& directory,
                                                               std::string_view provider,
                                                               bool& account_failed) {
    auto client = co_await acquire_account(config, directory);
    if (!client) {
        account_failed = true;
        core::log_message(core::LogLevel::Warn,
                          fmt::format("Failed to create account on {} provider: {}", provider,
                                      client.error().full_message()));
        co_return tl::unexpected(client.error());
    }
    auto obtained = co_await order_once(**client, config, identifiers_of(config));
    if (!obtained && (*client)->last_problem() &&
        (*client)->last_problem()->type == kAccountMissing && config.cache_folder) {
        core::log_message(core::LogLevel::Info,
                          fmt::format("The ACME account at {} no longer exists; creating a new one",
                                      directory.directory_url));
        cache_remove_file(config.account_cache_folder ? *config.account_cache_folder
                                                      : *config.cache_folder,
                          account_cache_key(directory.contacts, directory.directory_url));
        client = co_await acquire_account(config, directory);
        if (!client) {
            co_return tl::unexpected(client.error());
        }
        obtained = co_await order_once(**client, config, identifiers_of(config));
    }
    co_return obtained;
}

boost::asio::awaitable<Result<void>> provision(const AcmeConfig& config) {
    // Answering these challenges is not built yet: say so rather than order with another.
    if (config.challenge != "http-01") {
        co_return tl::unexpected(
            Error(fmt::format("the {} challenge is not supported by this server yet; use http-01",
                              config.challenge)));
    }
    std::vector<DirectorySettings> directories;
    directories.push_back(DirectorySettings{config.directory_url, config.contacts, config.eab});
    directories.insert(directories.end(), config.fallbacks.begin(), config.fallbacks.end());
    Result<ObtainedCertificate> obtained = tl::unexpected(Error("no ACME directory"));
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const std::string_view provider = i == 0 ? "primary" : "fallback";
        bool account_failed = false;
        obtained = co_await order_from(config, directories[i], provider, account_failed);
        if (obtained) {
            break;
        }
        if (i + 1 == directories.size()) {
            if (account_failed) {
                co_return tl::unexpected(obtained.error());
            }
            co_return tl::unexpected(
                Error(fmt::format("Error provisioning certificate from {} "
                                  "provider: {}",
                                  provider, obtained.error().full_message())));
        }
    }
    if (auto installed = co_await install_and_save(config, obtained->chain_pem, obtained->key_pem);
        !installed) {
        co_return tl::unexpected(Error("the issued certificate is unusable", installed.error()));
    }
    core::log_message(core::LogLevel::Info,
                      fmt::format("Obtained ACME certificate for {}", config.domain_names.front()));
    if (config.cache_folder) {
        const std::string bytes = write_certificate_cache_data(
            CertificateCacheData{obtained->chain_pem, obtained->key_pem});
        if (auto saved =
                co_await cache_put(*config.cache_folder, certificate_key_of(config), bytes);
            !saved) {
            core::log_message(
                core::LogLevel::Warn,
                fmt::format("ACME certificate cache save failed: {}", saved.error().message()));
        }
    }
    co_return Result<void>{};
}

}  // namespace tarvex::tls_acme
