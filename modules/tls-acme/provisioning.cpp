/*
 * Keeps a configuration's certificate current: checks the one in the slot, then the cached one,
 * and orders a new one only when neither will do. acme_provision_configuration drives the cycle,
 * and repeats the check once it holds the domain locks and, where a folder is configured, the lock
 * shared with peers. An order tries the primary directory and then the fallbacks, and its result
 * is cached before it is installed and saved. New, cached and peer-made pairs alike pass through
 * install_certificate, which validates them before they reach the slot.
 */
#include "modules/tls-acme/provisioning.hpp"

#include <arpa/inet.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "modules/tls-acme/acme_log.hpp"
#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/dist_lock.hpp"
#include "modules/tls-acme/provision/acme_error.hpp"
#include "modules/tls-acme/provision/csr.hpp"
#include "modules/tls-acme/provision/keyed_lock.hpp"
#include "modules/tls-acme/provision/order_flow.hpp"
#include "modules/tls-acme/provision/post_obtain.hpp"
#include "modules/tls-acme/provision/validity.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/tls_metrics.hpp"

namespace tarvex::tls_acme {

namespace {

// The problem type on which order_from drops the cached account and retries.
constexpr std::string_view kAccountMissing = "urn:ietf:params:acme:error:accountDoesNotExist";

http_client::TlsClientOptions client_tls(const AcmeConfig& config) {
    http_client::TlsClientOptions tls;
    tls.no_verification = config.no_verification;
    return tls;
}

// The cached account for this directory and contact list, or a new one, cached.
boost::asio::awaitable<Result<std::shared_ptr<AcmeClient>>> acquire_account(
    const AcmeConfig& config, const DirectorySettings& directory) {
    // order_from computes the same key for its lock and for removing a forgotten account, so both
    // places must build it from the same contacts and URL.
    const std::string key = account_cache_key(directory.contacts, directory.directory_url);
    // Accounts may live in a folder of their own. With neither folder set, nothing is remembered
    // and every call registers a new account.
    const std::optional<std::filesystem::path>& account_folder =
        config.account_cache_folder ? config.account_cache_folder : config.cache_folder;
    if (account_folder) {
        // An unreadable entry, bad base64url or a bad key all end in an empty or failed
        // account_key and fall through to registration. The empty Error is a filler that is not
        // reported.
        if (auto bytes = co_await cache_get(*account_folder, key)) {
            auto credentials = read_account_credentials(*bytes);
            auto der = credentials ? base64url_decode(credentials->key_pkcs8) : std::nullopt;
            auto account_key =
                der ? AccountKey::from_pkcs8(*der) : Result<AccountKey>(tl::unexpected(Error("")));
            if (account_key) {
                auto client = std::make_shared<AcmeClient>(
                    directory.directory_url, client_tls(config),
                    std::make_shared<const AccountKey>(std::move(*account_key)));
                // A directory that cannot be loaded is returned as the error rather than taken as
                // a sign of a bad account, so an outage leaves the cached entry alone.
                if (auto loaded = co_await client->load_directory(); !loaded) {
                    co_return tl::unexpected(loaded.error());
                }
                // The stored id takes the place of a registration request, so new_account is not
                // called on this path.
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
    // Loading must come before new_account, since the directory is what tells an ACME client where
    // to register.
    if (auto loaded = co_await client->load_directory(); !loaded) {
        co_return tl::unexpected(loaded.error());
    }
    auto url = co_await client->new_account(directory.contacts, directory.eab);
    if (!url) {
        co_return tl::unexpected(Error(
            fmt::format("Failed to create ACME account: {}",
                        describe_acme_error(url.error().full_message(), client->last_problem()))));
    }
    acme_log(core::LogLevel::Info, "ACME account created",
             fmt::format("ACME account created at {}: {}", directory.directory_url, *url),
             {{"tarvex.acme.directory", directory.directory_url},
              {"tarvex.acme.contact",
               directory.contacts.empty() ? std::string("none") : directory.contacts.front()},
              {"tarvex.acme.profile", directory.profile.value_or(std::string())}});
    // A failed save is only logged: the account works for this order, but the next call will not
    // find it in the folder and registers another.
    if (account_folder) {
        const AccountCredentials credentials{*url, base64url_encode(client->key().to_pkcs8()),
                                             directory.directory_url};
        if (auto saved =
                co_await cache_put(*account_folder, key, write_account_credentials(credentials));
            !saved) {
            acme_log(core::LogLevel::Warn, "ACME account cache save failed",
                     fmt::format("ACME account cache save failed: {}", saved.error().message()),
                     {{"error.message", saved.error().message()}});
        }
    }
    co_return client;
}

}  // namespace

// The suffix keeps certificates made with different settings in separate cache entries, so a
// changed setting leads to a new order instead of reusing the old pair. With profile "short", a
// defaulted algorithm and an RSA size of 4096 it is ";short;4096"; with nothing set it is empty.
// An algorithm chosen explicitly is appended even if it equals the default.
std::string certificate_key_of(const AcmeConfig& config) {
    std::string suffix;
    if (config.profile) {
        suffix += ';' + *config.profile;
    }
    if (!config.key_algorithm.defaulted) {
        suffix += ';';
        suffix += key_algorithm_name(config.key_algorithm.algorithm);
    }
    if (config.rsa_key_size) {
        suffix += ';' + std::to_string(*config.rsa_key_size);
    }
    return certificate_cache_key(config.domain_names, suffix, config.directory_url);
}

namespace {

// kind and curve steer key generation; digest goes with the key to obtain_certificate.
struct CertificateKeyKind {
    std::string_view kind;
    std::string_view curve;
    const EVP_MD* digest;
};

// The digest is chosen apart from the curve, which is why P-521 appears with three of them. The
// return after the switch handles a value outside the enumerators as P-256 with SHA-256.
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
            // Ed25519 does its own hashing, and OpenSSL expects a null digest for it.
            return {"ed25519", "", nullptr};
    }
    return {"ec", "P-256", EVP_sha256()};
}

std::vector<AcmeIdentifier> identifiers_of(const AcmeConfig& config) {
    std::vector<AcmeIdentifier> out;
    for (const std::string& name : config.domain_names) {
        out.push_back(identifier_for(name));
    }
    return out;
}

// The separator goes between names only: {"a.com", "b.com"} with ", " gives "a.com, b.com", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += names[i];
    }
    return out;
}

// The post-obtain command's limit: a hung program is killed rather than left running.
constexpr auto kPostObtainLimit = std::chrono::minutes(5);

// Failures are logged and not returned, because the certificate is already installed and saved by
// then. Both post_obtain_command and save_paths are dereferenced without a test, so the caller
// must have checked them, as install_and_save does.
boost::asio::awaitable<void> run_post_obtain_command(const AcmeConfig& config,
                                                     const std::string& domains) {
    acme_log(core::LogLevel::Info, "ACME post-obtain command started",
             fmt::format("Post-obtain command started for {}", domains),
             {{"tarvex.acme.domains", domains}});
    // An empty result means malformed quoting, while an empty list means that the command held no
    // words. Either way nothing is started.
    auto words = split_shell_words(*config.post_obtain_command);
    if (!words) {
        acme_log(core::LogLevel::Warn, "ACME post-obtain command malformed",
                 fmt::format("Post-obtain command has malformed quoting for {}", domains),
                 {{"tarvex.acme.domains", domains}});
        co_return;
    }
    if (words->empty()) {
        acme_log(core::LogLevel::Warn, "ACME post-obtain command empty",
                 fmt::format("Post-obtain command is empty for {}", domains),
                 {{"tarvex.acme.domains", domains}});
        co_return;
    }
    // Names are joined with a bare comma for the program, unlike the ", " used in log lines, so a
    // script can split on one character.
    std::vector<std::string> environment{
        "TARVEX_ACME_DOMAIN=" + joined(config.domain_names, ","),
        "TARVEX_ACME_CERT_PATH=" + config.save_paths->first.string(),
        "TARVEX_ACME_KEY_PATH=" + config.save_paths->second.string()};
    // Provisioning waits here until the program ends or the limit kills it. Outcomes other than a
    // failed start and a timeout leave no log line in this function.
    PostObtainOutcome outcome = co_await run_post_obtain_program(
        std::move(*words), std::move(environment),
        std::chrono::duration_cast<std::chrono::milliseconds>(kPostObtainLimit));
    if (outcome.kind == PostObtainOutcome::Kind::StartFailed) {
        acme_log(core::LogLevel::Warn, "ACME post-obtain command failed",
                 fmt::format("Post-obtain command failed for {}: {}", domains, outcome.error),
                 {{"tarvex.acme.domains", domains}, {"error.message", outcome.error}});
    } else if (outcome.kind == PostObtainOutcome::Kind::TimedOut) {
        acme_log(core::LogLevel::Warn, "ACME post-obtain command timed out",
                 fmt::format("Post-obtain command for {} did not finish within 5 minutes and was "
                             "killed",
                             domains),
                 {{"tarvex.acme.domains", domains}});
    }
}

// Where challenge records and lock files go: the cache folder, when there is one.
const std::optional<std::filesystem::path>& record_folder_of(const AcmeConfig& config) {
    // The account folder wins when both are set. The result refers into config, so config must
    // outlive it. Certificates themselves are cached under cache_folder only, so the two can be in
    // different places.
    return config.account_cache_folder ? config.account_cache_folder : config.cache_folder;
}

// Gathers the hooks that the order flow calls to publish and withdraw challenge answers. Without a
// folder the record hooks stay empty, and without a dns01 section so do the DNS ones.
ChallengeSettings challenge_settings(const AcmeConfig& config) {
    ChallengeSettings settings;
    settings.kind = config.challenge;
    if (const auto& folder = record_folder_of(config)) {
        const std::filesystem::path dir = *folder;
        // The hooks are coroutine lambdas, so their captures live in the closure and not in the
        // coroutine frame: the settings object must stay alive until a started hook has finished.
        // The folder is captured by value, which frees the hooks from config.
        settings.record_http01 = [dir](
                                     const std::string& token,
                                     const std::string& key_auth) -> boost::asio::awaitable<void> {
            // The record carries its own expiry, counted from now. The outcome of the write is
            // discarded, so a failure here does not stop the order.
            const std::string bytes = write_http01_challenge_file(
                Http01ChallengeFile{key_auth, unix_now_seconds() + kChallengeRecordLifetime});
            (void)co_await cache_put(dir, http01_challenge_key(token), bytes);
        };
        settings.record_tls_alpn01 =
            [dir](const std::string& identifier,
                  const TlsAlpn01Certificate& certificate) -> boost::asio::awaitable<void> {
            const std::string bytes = write_tls_alpn01_challenge_file(
                TlsAlpn01ChallengeFile{certificate.certificate_pem, certificate.private_key_pem,
                                       unix_now_seconds() + kChallengeRecordLifetime});
            (void)co_await cache_put(dir, tls_alpn01_challenge_key(identifier), bytes);
        };
        settings.remove_record = [dir](const std::string& kind,
                                       const std::string& name) -> boost::asio::awaitable<void> {
            // Any kind other than "tls-alpn-01" is treated as an HTTP-01 token, so a new record
            // kind needs its own branch.
            const std::string key =
                kind == "tls-alpn-01" ? tls_alpn01_challenge_key(name) : http01_challenge_key(name);
            // Removing a file can block, so it runs on the blocking pool; the job carries copies
            // of the folder and key.
            auto job = [dir, key] {
                cache_remove_file(dir, key);
                return true;
            };
            (void)co_await core::blocking_pool().run(job);
        };
    }
    if (config.dns01) {
        settings.publish_dns = config.dns01->publish;
        settings.remove_dns = config.dns01->remove;
    }
    return settings;
}

// Every call generates a new private key, so a retry after a lost account and each fallback
// directory order with a key of their own. RSA keys get 2048 bits when no size is configured.
boost::asio::awaitable<Result<ObtainedCertificate>> order_once(AcmeClient& client,
                                                               const AcmeConfig& config,
                                                               const DirectorySettings& directory,
                                                               std::string_view provider) {
    const CertificateKeyKind key_kind = certificate_key_kind(config.key_algorithm.algorithm);
    auto key =
        generate_certificate_key(key_kind.kind, key_kind.curve, config.rsa_key_size.value_or(2048));
    if (!key) {
        co_return tl::unexpected(key.error());
    }
    // release() gives up the first owner's claim, leaving the shared pointer as the one that frees
    // the key with EVP_PKEY_free.
    std::shared_ptr<EVP_PKEY> shared(key->release(), EVP_PKEY_free);
    ChallengeSettings challenges = challenge_settings(config);
    challenges.domains = joined(config.domain_names, ", ");
    challenges.provider = std::string(provider);
    challenges.log = acme_log;
    // The identifiers, key and challenge settings are locals of this coroutine, so they last until
    // the awaited order has finished.
    const std::vector<AcmeIdentifier> ids = identifiers_of(config);
    co_return co_await obtain_certificate(client, ids, shared, key_kind.digest, challenges,
                                          directory.profile);
}

}  // namespace

// Installs, then writes the `save` files on the blocking pool and runs the post-obtain
// command. A file that cannot be written is returned as the error, with the certificate
// already in service.
boost::asio::awaitable<Result<void>> install_and_save(const AcmeConfig& config,
                                                      const std::string& chain_pem,
                                                      const std::string& key_pem) {
    // Installing comes first because it also validates: a pair that is refused here does not
    // overwrite the files of the previous one.
    if (auto installed = install_certificate(config, chain_pem, key_pem); !installed) {
        co_return installed;
    }
    if (!config.save_paths) {
        co_return Result<void>{};
    }
    // config is captured by reference and read on a pool thread, so it must outlive the job; this
    // coroutine waits for the job before going on. The PEM texts are copied.
    auto job = [&config, chain_pem, key_pem] {
        return save_certificate_files(config, chain_pem, key_pem);
    };
    // Two layers of failure: an empty optional means that the job gave no result at all, while the
    // inner Result is what saving the files reported.
    std::optional<Result<void>> saved = co_await core::blocking_pool().run(job);
    if (!saved) {
        co_return tl::unexpected(Error("background task failed"));
    }
    if (!*saved) {
        co_return std::move(*saved);
    }
    // Reached only with save_paths set and both files in place, so the paths handed to the command
    // name the new pair.
    if (config.post_obtain_command) {
        co_await run_post_obtain_command(config, joined(config.domain_names, ", "));
    }
    co_return Result<void>{};
}

Result<void> save_certificate_files(const AcmeConfig& config, std::string_view chain_pem,
                                    std::string_view key_pem) {
    if (!config.save_paths) {
        return {};
    }
    // Both files are written out whole before either takes its name, so a failed write leaves
    // the old pair as it was; the key takes its name first, so a program woken by the new
    // certificate (the file watchers look at) finds its key already in place.
    auto certificate = prepare_file(config.save_paths->first, chain_pem, 0644);
    if (!certificate) {
        return tl::unexpected(certificate.error());
    }
    // Mode 0600 keeps the private key to its owner, while 0644 lets other users read the chain.
    auto key = prepare_file(config.save_paths->second, key_pem, 0600);
    if (!key) {
        // The certificate is prepared but not yet placed, so it has to be discarded here or its
        // temporary file would be left behind.
        discard(*certificate);
        return tl::unexpected(key.error());
    }
    if (auto placed = put_in_place(*key); !placed) {
        discard(*certificate);
        return placed;
    }
    return put_in_place(*certificate);
}

namespace {

// A DNS name is covered by a subject alternative name equal to it, letter case aside; a name
// of one label more than a wildcard's suffix is covered by that wildcard too.
bool san_covers_dns_name(const X509* certificate, std::string_view name) {
    // A null list means that there is no usable subject alternative name extension, and nothing is
    // covered; the subject's common name is not consulted. The list is owned here and freed before
    // returning.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        return false;
    }
    // The casts matter: tolower on a negative char is undefined behaviour.
    auto equal = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    bool covered = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !covered; ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        if (entry->type != GEN_DNS) {
            continue;
        }
        // Built from the stored length rather than up to a terminator, so an embedded zero byte
        // cannot make a longer name look like a shorter one.
        const std::string_view san(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(entry->d.dNSName)),
            static_cast<std::size_t>(ASN1_STRING_length(entry->d.dNSName)));
        if (equal(san, name)) {
            covered = true;
        } else if (san.starts_with("*.") && !name.starts_with("*.")) {
            // With "*.example.com", the name "a.example.com" is cut at its first dot and
            // "example.com" matches. "a.b.example.com" leaves "b.example.com" and "example.com"
            // leaves "com", so neither matches. dot > 0 refuses an empty first label. A wanted
            // name that is itself a wildcard needs an equal entry.
            const std::size_t dot = name.find('.');
            covered = dot != std::string_view::npos && dot > 0 &&
                      equal(name.substr(dot + 1), san.substr(2));
        }
    }
    GENERAL_NAMES_free(names);
    return covered;
}

// True when the certificate names every identifier the configuration asks for.
bool certificate_covers(const tls::DerBytes& der, const std::vector<std::string>& wanted) {
    // d2i_X509 moves the pointer it is given, hence the separate p.
    const unsigned char* p = der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (certificate == nullptr) {
        return false;
    }
    bool covered = true;
    for (const std::string& name : wanted) {
        unsigned char address[16];
        // inet_pton only sorts addresses from DNS names; the 16 bytes hold either address family
        // and are not used further. X509_check_ip_asc returns 1 for a match, 0 for none and a
        // negative value on error, so anything but 1 counts as not covered.
        const bool ip = ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
                        ::inet_pton(AF_INET6, name.c_str(), address) == 1;
        if (ip ? X509_check_ip_asc(certificate, name.c_str(), 0) != 1
               : !san_covers_dns_name(certificate, name)) {
            covered = false;
            break;
        }
    }
    X509_free(certificate);
    return covered;
}

// A stored or downloaded pair can be wrong in ways that only show in handshakes: a key of
// another certificate, a certificate for other names, one that ran out while the server was
// down.
Result<void> check_installable(const tls::CertifiedKey& key,
                               const std::vector<std::string>& names) {
    // The empty test has to come first, since front() is used here and in the checks below.
    if (key.chain.empty() ||
        !tls::private_key_matches_certificate(key.private_key, key.chain.front())) {
        return tl::unexpected(Error("the certificate and its private key do not match"));
    }
    if (!certificate_covers(key.chain.front(), names)) {
        return tl::unexpected(
            Error(fmt::format("the certificate does not cover {}", joined(names, ", "))));
    }
    auto validity = tls::certificate_validity(key.chain.front());
    if (!validity) {
        return tl::unexpected(Error("failed to parse x509 certificate"));
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Only expiry is tested, not the renewal threshold: a certificate that is due but still valid
    // can be installed and served while its successor is ordered.
    if (validity->not_after < now) {
        return tl::unexpected(Error("the certificate has expired"));
    }
    return {};
}

}  // namespace

Result<void> install_certificate(const AcmeConfig& config, std::string_view chain_pem,
                                 std::string_view key_pem) {
    auto key = tls::certified_key_from_pem(chain_pem, key_pem);
    if (!key) {
        return tl::unexpected(key.error());
    }
    // Everything up to here works on a local key, so a pair that fails to parse or does not fit
    // leaves the slot with the certificate it had.
    if (auto fits = check_installable(*key, config.domain_names); !fits) {
        return fits;
    }
    auto shared = std::make_shared<const tls::CertifiedKey>(std::move(*key));
    // The key is shared as const, so it is not altered once handed over; a renewal sets a new
    // object instead.
    config.slot->set(shared);
    if (!shared->chain.empty()) {
        // The expiry is recorded for the leaf, under the first configured name even if the
        // certificate covers several.
        tls::record_certificate_not_after(
            acme_emitter(), "acme",
            config.domain_names.empty() ? std::string_view() : config.domain_names.front(),
            shared->chain.front());
    }
    return {};
}

// Serves a stored pair without asking whether it is due for renewal. Every failure becomes false,
// including a failed write of the saved files after the slot has been set, so false does not mean
// that the slot is unchanged.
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
        co_return false;
    }
    acme_log(core::LogLevel::Info, "ACME cached certificate installed",
             fmt::format("Installed cached ACME certificate for {}", config.domain_names.front()),
             {{"tarvex.acme.domains", joined(config.domain_names, ", ")}});
    co_return true;
}

// True means that nothing needs ordering, either because the slot's certificate is good or because
// a good cached one was just installed. False asks for an order. An error comes from a slot
// certificate that cannot be judged or from a failed installation.
boost::asio::awaitable<Result<bool>> acme_renewal_check(const AcmeConfig& config) {
    if (auto current = config.slot->get(); current && !current->chain.empty()) {
        auto good = co_await judge_certificate(config, current->chain.front());
        if (!good) {
            co_return tl::unexpected(good.error());
        }
        if (*good) {
            co_return true;
        }
    }
    // Also reached when the slot's certificate is due: a peer sharing the folder may have renewed
    // it already, which saves an order.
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
    auto parsed = tls::certified_key_from_pem(data->certificate_chain_pem, data->private_key_pem);
    // A damaged, mismatched or expired entry, or one for other names, is treated like a missing
    // one; the order that follows writes the same cache key anew.
    if (!parsed || parsed->chain.empty() || !check_installable(*parsed, config.domain_names)) {
        co_return false;
    }
    // The slot may already hold this very certificate (it was due): only a different, good
    // one counts.
    if (auto current = config.slot->get();
        current && !current->chain.empty() && current->chain.front() == parsed->chain.front()) {
        co_return false;
    }
    // Unlike for the slot's certificate, a failed judgement counts as not good here, so it leads
    // to an order and not to an error.
    auto good = co_await judge_certificate(config, parsed->chain.front());
    if (!good || !*good) {
        co_return false;
    }
    auto installed =
        co_await install_and_save(config, data->certificate_chain_pem, data->private_key_pem);
    if (!installed) {
        co_return tl::unexpected(installed.error());
    }
    acme_log(core::LogLevel::Info, "ACME cached certificate installed",
             fmt::format("Installed cached ACME certificate for {}", config.domain_names.front()),
             {{"tarvex.acme.domains", joined(config.domain_names, ", ")}});
    co_return true;
}

// One directory: its account (cached or new), then the order, with one new account when
// the authority forgot the cached one (a reset test CA, a deleted account).
boost::asio::awaitable<Result<ObtainedCertificate>> order_from(const AcmeConfig& config,
                                                               const DirectorySettings& directory,
                                                               std::string_view provider,
                                                               bool& account_failed) {
    // The account is fetched under its lock, but the order runs outside it. If the authority no
    // longer knows the account, the lock is taken again to settle which account is current, and
    // the order is tried once more. account_failed is set only when the first fetch of the account
    // fails, which lets order_and_install word its error accordingly.
    const std::string account_key = account_cache_key(directory.contacts, directory.directory_url);
    Result<std::shared_ptr<AcmeClient>> client = tl::unexpected(Error("no account"));
    {
        // Without the lock, two configurations with the same contacts and directory could both
        // miss the cache and register separately. The scope ends before the order, so their orders
        // need not wait for each other.
        KeyedLockGuard guard = co_await account_key_locks().acquire(account_key);
        client = co_await acquire_account(config, directory);
    }
    if (!client) {
        account_failed = true;
        acme_log(core::LogLevel::Warn, "ACME account creation failed",
                 fmt::format("Failed to create account on {} provider: {}", provider,
                             client.error().full_message()),
                 {{"tarvex.acme.domains", joined(config.domain_names, ", ")},
                  {"tarvex.acme.provider", std::string(provider)},
                  {"error.message", client.error().full_message()}});
        co_return tl::unexpected(client.error());
    }
    auto obtained = co_await order_once(**client, config, directory, provider);
    // The retry needs all of these: a failed order, a recorded problem of exactly this type, and a
    // cache folder. Otherwise the first error stands.
    if (!obtained && (*client)->last_problem() &&
        (*client)->last_problem()->type == kAccountMissing && config.cache_folder) {
        KeyedLockGuard guard = co_await account_key_locks().acquire(account_key);
        // Another provisioning, perhaps a peer process sharing the folder, may already have
        // made the new account: use it rather than delete it and make one more.
        const std::string forgotten = (*client)->account_url();
        const std::filesystem::path account_folder =
            config.account_cache_folder ? *config.account_cache_folder : *config.cache_folder;
        // Read again under the lock, as the entry may have changed since the order began.
        auto bytes = co_await cache_get(account_folder, account_key);
        auto cached = bytes ? read_account_credentials(*bytes)
                            : Result<AccountCredentials>(tl::unexpected(Error("")));
        // If the order failed with account A and the entry still says A, or cannot be read, it is
        // removed and the next call registers a new account. If it now says B, it stays and B is
        // loaded.
        if (!cached || cached->id == forgotten) {
            acme_log(core::LogLevel::Warn, "ACME account recreated",
                     fmt::format("ACME account not found on server for {}, recreating",
                                 directory.directory_url),
                     {{"tarvex.acme.domains", joined(config.domain_names, ", ")},
                      {"tarvex.acme.directory", directory.directory_url}});
            const std::filesystem::path folder = account_folder;
            auto job = [folder, account_key] {
                cache_remove_file(folder, account_key);
                return true;
            };
            (void)co_await core::blocking_pool().run(job);
        }
        // Still under the lock, so that removing the old entry and storing the new account are one
        // step for other tasks in this process.
        client = co_await acquire_account(config, directory);
        // Released by hand, because the guard's scope would otherwise last through the second
        // order.
        guard.release();
        if (!client) {
            co_return tl::unexpected(client.error());
        }
        obtained = co_await order_once(**client, config, directory, provider);
    }
    if (!obtained) {
        // client may have been replaced by the retry, so the problem described belongs to the
        // attempt whose error is returned.
        co_return tl::unexpected(
            Error(describe_acme_error(obtained.error().full_message(), (*client)->last_problem())));
    }
    co_return obtained;
}

namespace {

// The certificate from the first directory that gives one, installed and cached.
boost::asio::awaitable<Result<void>> order_and_install(const AcmeConfig& config) {
    // The primary directory is always in the list, so the loop runs at least once and the initial
    // error is only a filler.
    std::vector<DirectorySettings> directories;
    directories.push_back(
        DirectorySettings{config.directory_url, config.contacts, config.eab, config.profile});
    directories.insert(directories.end(), config.fallbacks.begin(), config.fallbacks.end());
    Result<ObtainedCertificate> obtained = tl::unexpected(Error("no ACME directory"));
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const std::string_view provider = i == 0 ? "primary" : "fallback";
        bool account_failed = false;
        obtained = co_await order_from(config, directories[i], provider, account_failed);
        if (obtained) {
            break;
        }
        // A failure before the last directory just moves on to the next, and only the last error
        // is returned. An account failure goes back as it is, order_from having logged it with its
        // provider; other errors get the provider added.
        if (i + 1 == directories.size()) {
            if (account_failed) {
                co_return tl::unexpected(obtained.error());
            }
            co_return tl::unexpected(
                Error(fmt::format("Error provisioning certificate from {} provider: {}", provider,
                                  obtained.error().full_message())));
        }
    }
    // Cached first: a peer process, or this one after a restart, finds it even when writing
    // the `save` files fails below.
    if (config.cache_folder) {
        // Chain and key are stored in one record, so a reader cannot pair the key of one order
        // with the chain of another.
        const std::string bytes = write_certificate_cache_data(
            CertificateCacheData{obtained->chain_pem, obtained->key_pem});
        // A failed cache write is only a warning, because the certificate can still be installed
        // from memory.
        if (auto saved =
                co_await cache_put(*config.cache_folder, certificate_key_of(config), bytes);
            !saved) {
            acme_log(
                core::LogLevel::Warn, "ACME certificate cache save failed",
                fmt::format("Failed to save ACME certificate cache: {}", saved.error().message()),
                {{"error.message", saved.error().message()}});
        }
    }
    if (auto installed = co_await install_and_save(config, obtained->chain_pem, obtained->key_pem);
        !installed) {
        co_return tl::unexpected(installed.error());
    }
    co_return Result<void>{};
}

}  // namespace

// True is returned only after a new certificate was ordered and installed. False covers a current
// certificate, one taken from the cache, and a peer at work on the same order.
boost::asio::awaitable<Result<bool>> acme_provision_configuration(const AcmeConfig& config) {
    auto current = co_await acme_renewal_check(config);
    if (!current) {
        co_return tl::unexpected(current.error());
    }
    if (*current) {
        co_return false;
    }
    // The guards are collected one by one while the earlier ones stay held, so the names must come
    // in an order common to all configurations and without repeats: one task holding a and waiting
    // for b, against another holding b and waiting for a, would never finish. They are held until
    // this coroutine ends.
    std::vector<KeyedLockGuard> domain_guards;
    for (const std::string& name : normalised_domain_names(config.domain_names)) {
        domain_guards.push_back(co_await certificate_domain_locks().acquire(name));
    }
    const std::string domains = joined(config.domain_names, ", ");
    // The prefix keeps the lock's name apart from the certificate entry with the same key, which
    // can be in the same folder.
    const std::string lock_key = "lock_" + certificate_key_of(config);
    std::shared_ptr<DistLockGuard> lock;
    // With no folder there is nothing to share with peers, and the domain guards alone keep orders
    // in this process apart.
    if (const auto& folder = record_folder_of(config)) {
        DistLockOutcome outcome = co_await acme_dist_lock(std::chrono::seconds(5), *folder,
                                                          lock_key, domains, config.directory_url);
        auto count = [&](observability::FixedText name, observability::FixedText description) {
            acme_count(name, description, "{lock}",
                       {{"tarvex.acme.domains", domains}, {"tarvex.acme.lock_key", lock_key}});
        };
        // A lock that cannot be taken does not stop the order. Tasks in this process are still
        // held apart by the domain guards, but a peer may order at the same time.
        if (auto* error = std::get_if<Error>(&outcome)) {
            acme_log(core::LogLevel::Warn, "ACME lock acquisition failed",
                     fmt::format("Failed to acquire ACME provisioning lock for {}, proceeding "
                                 "without it: {}",
                                 domains, error->message()),
                     {{"tarvex.acme.domains", domains}, {"error.message", error->message()}});
        } else {
            // Both outcomes carry the flag, since a stale lock can be broken and then still be won
            // by a peer.
            const bool broke = std::holds_alternative<DistLockAcquired>(outcome)
                                   ? std::get<DistLockAcquired>(outcome).broke_stale
                                   : std::get<DistLockPeerHolds>(outcome).broke_stale;
            if (broke) {
                acme_log(core::LogLevel::Warn, "ACME lock stale, broken",
                         fmt::format("Broke a stale ACME provisioning lock for {}; a previous "
                                     "holder likely crashed",
                                     domains),
                         {{"tarvex.acme.domains", domains}, {"tarvex.acme.lock_key", lock_key}});
                count("tarvex.acme.lock_breaks_total", "Stale ACME provisioning locks broken");
            }
            // No waiting for the peer: a later call finds its certificate through
            // acme_renewal_check if the cache folder is shared.
            if (std::holds_alternative<DistLockPeerHolds>(outcome)) {
                acme_log(core::LogLevel::Debug, "ACME provisioning skipped, peer holds lock",
                         fmt::format("Skipping ACME provisioning for {}: a peer holds the "
                                     "provisioning lock",
                                     domains),
                         {{"tarvex.acme.domains", domains}});
                count("tarvex.acme.lock_contention_total",
                      "ACME provisioning cycles skipped due to peer-held locks");
                co_return false;
            }
            count("tarvex.acme.lock_acquired_total", "ACME provisioning locks acquired");
            lock = std::get<DistLockAcquired>(outcome).guard;
        }
    }
    // A peer may have stored a new certificate while this process waited for the lock.
    current = co_await acme_renewal_check(config);
    // Releasing is an awaited call, which a destructor cannot make, so each way out from here on
    // has to do it explicitly. An error in the check gives up the lock too.
    if (!current || *current) {
        co_await release_dist_lock(lock);
        if (!current) {
            co_return tl::unexpected(current.error());
        }
        co_return false;
    }
    auto done = co_await order_and_install(config);
    // Released before the result is examined, so a failed order does not keep peers out. On
    // success the cache has already been written, and a peer that gets the lock next can find the
    // certificate there.
    co_await release_dist_lock(lock);
    if (!done) {
        co_return tl::unexpected(done.error());
    }
    co_return true;
}

}  // namespace tarvex::tls_acme
