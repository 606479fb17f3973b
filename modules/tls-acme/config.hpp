#pragma once

// One host's ACME configuration, read from its `tls` block, and the state it shares with the
// host's certificate resolver: the installed certificate and the last failure.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/server_configuration.hpp"
#include "modules/tls-acme/provision/acme_client.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_acme {

inline constexpr std::string_view kDefaultDirectoryUrl =
    "https://acme-v02.api.letsencrypt.org/directory";

// The installed certificate, swapped whole; read on every handshake without a lock.
class CertificateSlot {
  public:
    // What was installed last, expired or not: what renewal judges.
    tls::SharedCertifiedKey get() const {
        auto held = std::atomic_load(&held_);
        return held ? held->key : nullptr;
    }
    // What handshakes get: the installed certificate while it is within its validity, else
    // nothing. A renewal that keeps failing must not leave an expired certificate in service.
    tls::SharedCertifiedKey serving() const;
    void set(tls::SharedCertifiedKey key);

  private:
    struct Held {
        tls::SharedCertifiedKey key;
        std::int64_t not_after = 0;  // Unix seconds: the leaf's end of validity
    };
    std::shared_ptr<const Held> held_;
};

class FailureHint {
  public:
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void set(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// The signature algorithm of the certificate's key.
enum class KeyAlgorithm : std::uint8_t {
    RsaSha256,
    RsaSha384,
    RsaSha512,
    EcdsaP256Sha256,
    EcdsaP384Sha384,
    EcdsaP521Sha256,
    EcdsaP521Sha384,
    EcdsaP521Sha512,
    Ed25519,
};
std::string_view key_algorithm_name(KeyAlgorithm algorithm);

struct ResolvedKeyAlgorithm {
    KeyAlgorithm algorithm = KeyAlgorithm::EcdsaP256Sha256;
    bool defaulted = true;
    bool rsa = false;
};
// `key_algo` (case-insensitive; "RSA" and "ECDSA" are aliases), else RSA when `key_size` is a
// number, else ECDSA P-256. ML-DSA names are refused: the TLS library has no ML-DSA.
Result<ResolvedKeyAlgorithm> resolve_key_algorithm(const core::ServerConfigurationBlock& block);
// 2048, 3072 or 4096 for RSA algorithms; none when `key_size` is absent or not a number.
Result<std::optional<unsigned>> resolve_rsa_key_size(const core::ServerConfigurationBlock& block,
                                                     bool rsa);

// One ACME directory with the account details used there.
struct DirectorySettings {
    std::string directory_url{kDefaultDirectoryUrl};
    std::vector<std::string> contacts;
    std::optional<ExternalAccountBinding> eab;
    // The authority's certificate profile to order under.
    std::optional<std::string> profile;
};

// `directory`, `contact` and `eab` of a block (the `tls` block or a `fallback` block).
DirectorySettings read_directory_settings(const core::ServerConfigurationBlock& block);

// DNS-01 answers through the configuration's DNS provider: publish the TXT record for an
// identifier and wait until it is served; remove it again.
struct Dns01Answerer {
    std::function<boost::asio::awaitable<Result<void>>(const std::string& identifier,
                                                       const std::string& key_authorization)>
        publish;
    std::function<boost::asio::awaitable<void>(const std::string& identifier)> remove;
};

struct AcmeConfig {
    std::vector<std::string> domain_names;
    std::string directory_url{kDefaultDirectoryUrl};
    std::vector<std::string> contacts;
    std::optional<ExternalAccountBinding> eab;
    std::optional<std::string> profile;
    // Tried in turn when the primary (the three fields above) fails, in file order.
    std::vector<DirectorySettings> fallbacks;
    // "http-01", "tls-alpn-01" or "dns-01"; any other text means http-01.
    std::string challenge{"http-01"};
    bool no_verification = false;
    // None: records live in memory only and are lost on restart.
    std::optional<std::filesystem::path> cache_folder;
    // Where `save` writes the certificate chain and its key.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> save_paths;
    // Set for "dns-01" when the `dns` block names a provider.
    std::shared_ptr<const Dns01Answerer> dns01;
    // Run after a certificate is installed and written to the `save` files.
    std::optional<std::string> post_obtain_command;
    ResolvedKeyAlgorithm key_algorithm;
    std::optional<unsigned> rsa_key_size;
    std::shared_ptr<CertificateSlot> slot = std::make_shared<CertificateSlot>();
    std::shared_ptr<FailureHint> failure_hint = std::make_shared<FailureHint>();
    // Failed attempts in a row and the earliest time of the next one; kept by the
    // provisioning passes, which run on one strand.
    unsigned failed_attempts = 0;
    std::chrono::steady_clock::time_point next_attempt{};
    // The port of the host block; names issued on demand are known per (name, port).
    std::uint16_t port = 0;
    // Where the account lives when it is not `cache_folder` (names issued on demand keep their
    // certificates in a folder of their own and share the block's account).
    std::optional<std::filesystem::path> account_cache_folder;
};

// "mailto:" goes in front of a contact that lacks it.
std::string contact_uri(std::string_view contact);

// The external account binding of an `eab` entry (key id, base64url key with optional "="
// padding); none when the entry is absent or its key is not base64url.
std::optional<ExternalAccountBinding> read_eab(const core::ServerConfigurationBlock& block);

// The `cache` folder, else "tarvex-acme" in the local application-data folder.
std::optional<std::filesystem::path> read_cache_setting(
    const core::ServerConfigurationBlock& block);

// One `save` line: the key path is the certificate path with the extension "key"; a second
// line names the key path.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> read_save_paths(
    const core::ServerConfigurationBlock& block);

// Switch value: missing is false; no argument or any argument but the Boolean false is true.
bool switch_value(const core::ServerConfigurationBlock& block, std::string_view name);

Result<AcmeConfig> read_acme_config(const core::ServerConfigurationBlock& block,
                                    std::string identifier);

}  // namespace tarvex::tls_acme
