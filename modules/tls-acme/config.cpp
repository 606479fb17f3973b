/*
 * Turns a host's `tls` block into an `AcmeConfig` and keeps the certificate that handshakes are
 * given. `read_acme_config` settles the key algorithm first, because the check of `key_size`
 * depends on whether that algorithm is RSA; these two steps are the ones that can fail the whole
 * read. The other readers answer unusable values with none or a default, so a mistyped `save` or
 * `eab` does not stop the host from being configured. `CertificateSlot` is separate from the
 * parsing: `set` pairs a key with its expiry and swaps the pair in atomically, and `serving`
 * compares that expiry with the wall clock.
 */
#include "modules/tls-acme/config.hpp"

#include <chrono>
#include <limits>

#include "platform/known_folders.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_acme {

// A null key is accepted and empties the slot as far as `get` and `serving` are concerned. The new
// `Held` is filled in completely before it is published and is const afterwards, so a reader
// cannot see one certificate's key with another's expiry.
void CertificateSlot::set(tls::SharedCertifiedKey key) {
    auto held = std::make_shared<Held>();
    // Without readable dates there is nothing to hold against it here; the TLS layer refuses
    // what it cannot use.
    held->not_after = std::numeric_limits<std::int64_t>::max();
    // The front of the chain is taken as the leaf; its end of validity decides, not that of the
    // certificates behind it.
    if (key && !key->chain.empty()) {
        if (auto validity = tls::certificate_validity(key->chain.front())) {
            held->not_after = validity->not_after;
        }
    }
    held->key = std::move(key);
    // `held_` is a plain `shared_ptr`, so its accesses must keep going through the atomic free
    // functions; a direct read or assignment would race with handshakes.
    std::atomic_store(&held_, std::shared_ptr<const Held>(std::move(held)));
}

tls::SharedCertifiedKey CertificateSlot::serving() const {
    // Loaded once into a local: that reference keeps the pair alive and consistent even if `set`
    // swaps in another during this call.
    auto held = std::atomic_load(&held_);
    if (!held || !held->key) {
        return nullptr;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The last second still counts: with `not_after` 1000 the key is served at 1000 and withheld
    // from 1001 on.
    return now <= held->not_after ? held->key : nullptr;
}

std::string contact_uri(std::string_view contact) {
    if (contact.starts_with("mailto:")) {
        return std::string(contact);
    }
    return "mailto:" + std::string(contact);
}

std::optional<ExternalAccountBinding> read_eab(const core::ServerConfigurationBlock& block) {
    const auto* entries = block.find("eab");
    if (entries == nullptr || entries->empty() || entries->front().args.size() < 2) {
        return std::nullopt;
    }
    const auto& args = entries->front().args;
    auto kid = tls::value_as_static_text(args[0]);
    auto key = tls::value_as_static_text(args[1]);
    if (!kid || !key) {
        return std::nullopt;
    }
    // `text` is a view into `*key`, so `key` must stay untouched until the decoding is done.
    std::string_view text = *key;
    // The decoder is handed the unpadded form, so "QUI=" becomes "QUI". A "=" in the middle is
    // left in place for the decoder to judge.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    auto decoded = base64url_decode(text);
    if (!decoded) {
        return std::nullopt;
    }
    return ExternalAccountBinding{std::move(*kid), std::move(*decoded)};
}

std::optional<std::filesystem::path> read_cache_setting(
    const core::ServerConfigurationBlock& block) {
    if (auto folder = tls::directive_string_value(block, "cache")) {
        return std::filesystem::path(*folder);
    }
    if (auto data = platform::local_app_data_folder()) {
        // The subfolder is added to the default alone; a configured `cache` folder is used exactly
        // as written.
        return *data / "tarvex-acme";
    }
    return std::nullopt;
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> read_save_paths(
    const core::ServerConfigurationBlock& block) {
    auto certificate = tls::directive_string_value(block, "save");
    if (!certificate) {
        return std::nullopt;
    }
    // The dereference rests on the lookup above: a value for "save" was just read from this block,
    // so the directive is there.
    const auto& entries = *block.find("save");
    std::filesystem::path cert_path(*certificate);
    if (entries.size() == 1) {
        std::filesystem::path key_path = cert_path;
        // Swaps the last extension and keeps the rest: "certs/site.full.pem" gives
        // "certs/site.full.key".
        key_path.replace_extension("key");
        return std::pair{cert_path, key_path};
    }
    // Entries after the second are ignored. A second line without a usable text yields no paths at
    // all rather than falling back to the derived key path.
    const auto& second = entries[1];
    if (second.args.empty()) {
        return std::nullopt;
    }
    auto key = tls::value_as_static_text(second.args.front());
    if (!key) {
        return std::nullopt;
    }
    return std::pair{cert_path, std::filesystem::path(*key)};
}

// Used for the primary directory and for each `fallback` block alike. Without `directory` the
// member's default URL stays in force.
DirectorySettings read_directory_settings(const core::ServerConfigurationBlock& block) {
    DirectorySettings settings;
    if (auto directory = tls::directive_string_value(block, "directory")) {
        settings.directory_url = std::move(*directory);
    }
    if (auto contact = tls::directive_string_value(block, "contact")) {
        settings.contacts.push_back(contact_uri(*contact));
    }
    settings.eab = read_eab(block);
    settings.profile = tls::directive_string_value(block, "profile");
    return settings;
}

bool switch_value(const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty()) {
        return false;
    }
    const auto& args = entries->front().args;
    if (args.empty()) {
        return true;
    }
    // The pointer is null for an argument that is not a Boolean, which therefore counts as
    // switched on.
    const bool* flag = args.front().as_boolean();
    return flag == nullptr || *flag;
}

namespace {

struct AlgorithmName {
    std::string_view name;
    KeyAlgorithm algorithm;
};

// Read in both directions: name to algorithm when resolving, algorithm to name for display. Names
// must be upper case here, since the configured text is upper-cased before the comparison and a
// lower-case entry would never match.
constexpr AlgorithmName kAlgorithms[] = {
    {"PKCS_RSA_SHA256", KeyAlgorithm::RsaSha256},
    {"PKCS_RSA_SHA384", KeyAlgorithm::RsaSha384},
    {"PKCS_RSA_SHA512", KeyAlgorithm::RsaSha512},
    {"PKCS_ECDSA_P256_SHA256", KeyAlgorithm::EcdsaP256Sha256},
    {"PKCS_ECDSA_P384_SHA384", KeyAlgorithm::EcdsaP384Sha384},
    {"PKCS_ECDSA_P521_SHA256", KeyAlgorithm::EcdsaP521Sha256},
    {"PKCS_ECDSA_P521_SHA384", KeyAlgorithm::EcdsaP521Sha384},
    {"PKCS_ECDSA_P521_SHA512", KeyAlgorithm::EcdsaP521Sha512},
    {"PKCS_ED25519", KeyAlgorithm::Ed25519},
};

bool is_rsa(KeyAlgorithm a) {
    return a == KeyAlgorithm::RsaSha256 || a == KeyAlgorithm::RsaSha384 ||
           a == KeyAlgorithm::RsaSha512;
}

// The result points into `block` and is valid no longer than it. Later entries of the same name
// are not looked at.
const core::ServerConfigurationValue* first_argument(const core::ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return nullptr;
    }
    return &entries->front().args.front();
}

}  // namespace

std::string_view key_algorithm_name(KeyAlgorithm algorithm) {
    for (const AlgorithmName& a : kAlgorithms) {
        if (a.algorithm == algorithm) {
            return a.name;
        }
    }
    return "Unknown";
}

// An explicit `key_algo` wins over what `key_size` implies, and an unknown name is an error
// instead of a silent default. `defaulted` is false just when the algorithm was named in the
// block.
Result<ResolvedKeyAlgorithm> resolve_key_algorithm(const core::ServerConfigurationBlock& block) {
    if (auto text = tls::directive_string_value(block, "key_algo")) {
        std::string upper = *text;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        // Aliases are rewritten to full table names so that they take the same lookup: "rsa"
        // becomes "RSA", then "PKCS_RSA_SHA256".
        if (upper == "RSA") {
            upper = "PKCS_RSA_SHA256";
        } else if (upper == "ECDSA") {
            upper = "PKCS_ECDSA_P256_SHA256";
        }
        for (const AlgorithmName& a : kAlgorithms) {
            if (a.name == upper) {
                return ResolvedKeyAlgorithm{a.algorithm, false, is_rsa(a.algorithm)};
            }
        }
        return tl::unexpected(Error("unsupported private key signature algorithm"));
    }
    const auto* size = first_argument(block, "key_size");
    // The number itself is not judged here: `key_size` 1000 selects RSA, and
    // `resolve_rsa_key_size` then refuses it.
    if (size != nullptr && size->is_number()) {
        return ResolvedKeyAlgorithm{KeyAlgorithm::RsaSha256, true, true};
    }
    return ResolvedKeyAlgorithm{};
}

Result<std::optional<unsigned>> resolve_rsa_key_size(const core::ServerConfigurationBlock& block,
                                                     bool rsa) {
    const auto* size = first_argument(block, "key_size");
    if (size == nullptr || !size->is_number()) {
        return std::optional<unsigned>{};
    }
    // An unsupported size is reported before the algorithm that cannot take one.
    const std::int64_t bits = *size->as_number();
    if (bits != 2048 && bits != 3072 && bits != 4096) {
        return tl::unexpected(Error("unsupported RSA key size"));
    }
    // Ed25519 with 2048 ends here, while Ed25519 with 1000 already failed on the size above.
    if (!rsa) {
        return tl::unexpected(Error("RSA key sizes cannot be used with non-RSA keys"));
    }
    return std::optional<unsigned>(static_cast<unsigned>(bits));
}

// `dns01`, `port` and `account_cache_folder` are not filled in here and keep their defaults, even
// when the challenge is "dns-01".
Result<AcmeConfig> read_acme_config(const core::ServerConfigurationBlock& block,
                                    std::string identifier) {
    AcmeConfig config;
    auto algorithm = resolve_key_algorithm(block);
    if (!algorithm) {
        return tl::unexpected(algorithm.error());
    }
    auto size = resolve_rsa_key_size(block, algorithm->rsa);
    if (!size) {
        return tl::unexpected(size.error());
    }
    config.key_algorithm = *algorithm;
    config.rsa_key_size = *size;
    config.domain_names.push_back(std::move(identifier));
    DirectorySettings primary = read_directory_settings(block);
    config.directory_url = std::move(primary.directory_url);
    config.contacts = std::move(primary.contacts);
    config.eab = std::move(primary.eab);
    config.profile = std::move(primary.profile);
    if (const auto* fallbacks = block.find("fallback")) {
        for (const auto& entry : *fallbacks) {
            if (entry.children) {
                // A fallback is read from its own children alone: contact, account binding and
                // profile are not inherited from the primary. Entries without a block are skipped.
                config.fallbacks.push_back(read_directory_settings(*entry.children));
            }
        }
    }
    if (auto challenge = tls::directive_string_value(block, "challenge")) {
        for (char& c : *challenge) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        // "DNS-01" is accepted as "dns-01" after the lowering above. Other text leaves the
        // member's "http-01" in place.
        if (*challenge == "dns-01" || *challenge == "tls-alpn-01") {
            config.challenge = std::move(*challenge);
        }
    }
    config.no_verification = switch_value(block, "no_verification");
    config.cache_folder = read_cache_setting(block);
    config.save_paths = read_save_paths(block);
    config.post_obtain_command = tls::directive_string_value(block, "post_obtain_command");
    return config;
}

}  // namespace tarvex::tls_acme
