#pragma once

// One table per kind of algorithm a `tls` block can name: the written name, what it stands for
// in OpenSSL (TCP) and in GnuTLS (QUIC), and whether a server endpoint may offer it. Every
// mapping of suites and groups reads these tables, so the two TLS stacks cannot drift apart.

#include <array>
#include <string_view>

#include "types/tls/tls_settings.hpp"

namespace tarvex::tls {

struct CipherSuiteInfo {
    std::string_view name;     // as written in the configuration (IANA form)
    bool tls13;                // false: a TLS 1.2 suite
    std::string_view openssl;  // OpenSSL's name
    std::string_view gnutls;   // the GnuTLS priority keyword of its bulk cipher
    bool approved;             // may be offered by a server endpoint
};

struct KxGroupInfo {
    std::string_view name;     // as written in the configuration
    std::string_view openssl;  // empty: this OpenSSL build lacks it
    std::string_view gnutls;   // empty: this GnuTLS build lacks it
    bool approved;
    bool tls13_only;
};

// Server endpoints offer only AES-GCM suites and the NIST curves or ML-KEM based groups.
inline constexpr std::array<CipherSuiteInfo, 9> cipher_suite_table{{
    {"TLS_AES_128_GCM_SHA256", true, "TLS_AES_128_GCM_SHA256", "AES-128-GCM", true},
    {"TLS_AES_256_GCM_SHA384", true, "TLS_AES_256_GCM_SHA384", "AES-256-GCM", true},
    {"TLS_CHACHA20_POLY1305_SHA256", true, "TLS_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305",
     false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", false, "ECDHE-ECDSA-AES128-GCM-SHA256",
     "AES-128-GCM", true},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", false, "ECDHE-ECDSA-AES256-GCM-SHA384",
     "AES-256-GCM", true},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", false, "ECDHE-ECDSA-CHACHA20-POLY1305",
     "CHACHA20-POLY1305", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", false, "ECDHE-RSA-AES128-GCM-SHA256", "AES-128-GCM",
     true},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", false, "ECDHE-RSA-AES256-GCM-SHA384", "AES-256-GCM",
     true},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", false, "ECDHE-RSA-CHACHA20-POLY1305",
     "CHACHA20-POLY1305", false},
}};

// OpenSSL 3.0 and GnuTLS 3.7 have no ML-KEM: those groups are left out where used.
inline constexpr std::array<KxGroupInfo, 5> kx_group_table{{
    {"secp256r1", "P-256", "GROUP-SECP256R1", true, false},
    {"secp384r1", "P-384", "GROUP-SECP384R1", true, false},
    {"x25519", "X25519", "GROUP-X25519", false, false},
    {"x25519mlkem768", "", "", true, false},
    {"mlkem768", "", "", true, true},
}};

inline const CipherSuiteInfo& info(CipherSuiteName suite) {
    return cipher_suite_table[static_cast<std::size_t>(suite)];
}
inline const KxGroupInfo& info(KxGroupName group) {
    return kx_group_table[static_cast<std::size_t>(group)];
}

// What a server offers when the block names no suite, in preference order.
inline constexpr std::array<CipherSuiteName, 6> default_cipher_suites{{
    CipherSuiteName::Tls13Aes256GcmSha384,
    CipherSuiteName::Tls13Aes128GcmSha256,
    CipherSuiteName::EcdheEcdsaAes256GcmSha384,
    CipherSuiteName::EcdheEcdsaAes128GcmSha256,
    CipherSuiteName::EcdheRsaAes256GcmSha384,
    CipherSuiteName::EcdheRsaAes128GcmSha256,
}};

// What a server offers when the block names no group, in preference order.
inline constexpr std::array<KxGroupName, 3> default_kx_groups{{
    KxGroupName::Secp256r1,
    KxGroupName::Secp384r1,
    KxGroupName::X25519MlKem768,
}};

}  // namespace tarvex::tls
