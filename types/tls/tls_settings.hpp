#pragma once

// The TLS directives every certificate provider shares, written inside a host's `tls` block:
// their names and arguments, the checks every provider's validator runs, and the reading of a
// block into `TlsSettings`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::tls {

// Configurable cipher suites; the value is the row of the suite table (tls_algorithms.hpp).
enum class CipherSuiteName : std::uint8_t {
    Tls13Aes128GcmSha256 = 0,
    Tls13Aes256GcmSha384 = 1,
    Tls13Chacha20Poly1305Sha256 = 2,
    EcdheEcdsaAes128GcmSha256 = 3,
    EcdheEcdsaAes256GcmSha384 = 4,
    EcdheEcdsaChacha20Poly1305Sha256 = 5,
    EcdheRsaAes128GcmSha256 = 6,
    EcdheRsaAes256GcmSha384 = 7,
    EcdheRsaChacha20Poly1305Sha256 = 8,
};

// Configurable key-exchange groups; the value is the row of the group table.
enum class KxGroupName : std::uint8_t {
    Secp256r1 = 0,
    Secp384r1 = 1,
    X25519 = 2,
    X25519MlKem768 = 3,
    MlKem768 = 4,
};

enum class TlsVersionSetting : std::uint8_t { Unset, Tls12, Tls13 };

struct ClientAuthCa {
    enum class Kind : std::uint8_t { System, WebPki, File };
    Kind kind = Kind::WebPki;
    std::string path;  // File only

    bool operator==(const ClientAuthCa&) const = default;
};

struct TlsSettings {
    std::vector<CipherSuiteName> cipher_suites;  // file order, duplicates kept; empty: defaults
    std::vector<KxGroupName> ecdh_curves;        // the same
    TlsVersionSetting min_version = TlsVersionSetting::Unset;  // unset reads as TLS 1.2
    TlsVersionSetting max_version = TlsVersionSetting::Unset;  // unset reads as TLS 1.3
    std::optional<std::string> cert;
    std::optional<std::string> key;
    ClientAuthCa client_auth_ca;
    bool client_auth = false;
    bool client_auth_required = false;  // never true while client_auth is off
    bool ocsp = true;
};

// The exact written names, matched byte for byte.
std::optional<CipherSuiteName> cipher_suite_from_name(std::string_view name);
std::optional<KxGroupName> kx_group_from_name(std::string_view name);
TlsVersionSetting tls_version_from_text(std::string_view text);
ClientAuthCa client_auth_ca_from_text(std::string_view text);

// The value as text: a plain string unchanged, an interpolation with `env.` variables read from
// the environment and every other variable left as written; none for numbers and booleans.
std::optional<std::string> value_as_static_text(const core::ServerConfigurationValue& value);

// The first argument of the directive's first entry as text (see value_as_static_text).
std::optional<std::string> directive_string_value(const core::ServerConfigurationBlock& block,
                                                  std::string_view name);

// Never fails: whatever it cannot use keeps its default.
TlsSettings parse_tls_settings(const core::ServerConfigurationBlock& block);

// The shared checks, stopping at the first faulty entry. Every shared directive name found in
// the block is marked handled before any entry is checked.
core::ValidationResult validate_tls_directives(const core::ServerConfigurationBlock& block,
                                               core::ValidationContext& context);

// The shared directive names, in the order they are checked.
std::span<const std::string_view> tls_directive_names();

}  // namespace tarvex::tls
