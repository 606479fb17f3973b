/*
 * Issues certificates for local hosts, signed by a certificate authority kept as "ca.crt" and
 * "ca.key" in a folder. A request turns host name and address into a name set, whose hash names
 * the cached leaf files. A cached leaf that passes the checks is returned at once; otherwise the
 * authority is loaded or created and signs a new leaf. Nothing is kept in memory between calls, so
 * the folder is the only shared state. Failing to save a file is logged and does not fail the
 * request.
 */
#include "modules/tls-local/local_certificate_authority.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "core/logger.hpp"
#include "platform/known_folders.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/openssl_handles.hpp"
#include "types/tls/pem.hpp"
#include "types/tls/private_files.hpp"
#include "types/tls/tls_metrics.hpp"

namespace tarvex::tls_local {

namespace {

using core::LogLevel;
namespace ossl = tls::ossl;

constexpr std::string_view kCaName = "Tarvex Local Root CA";
constexpr std::string_view kLeafName = "Tarvex Local TLS";
// Certificates start one day in the past, so that a client whose clock runs somewhat behind
// accepts a new one.
constexpr std::int64_t kBackdate = 86400;
constexpr std::int64_t kCaLifetime = 315360000;   // 3650 days
constexpr std::int64_t kLeafLifetime = 31536000;  // 365 days
constexpr std::int64_t kRenewBefore = 86400;

// Errors about the authority get this prefix where they arise. The leaf prefix is added once, in
// local_certificate_for_host.
constexpr std::string_view kCaFailure = "CA certificate generation failed: ";
constexpr std::string_view kLeafFailure = "Leaf certificate generation failed: ";

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined. The callers pass
// 13, 16, 17, 21 and 32.
std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// SipHash with one compression and three finalisation rounds, key of sixteen zero bytes.
std::uint64_t siphash13(const std::string& data) {
    std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull,
                  v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Assembles the word with its lowest byte first on any machine: the bytes 01 02 followed
        // by six zeros give 0x0201. The hash names files, so it must not depend on the host's byte
        // order.
        for (int k = 7; k >= 0; --k)
            m = (m << 8) | bytes[i + static_cast<std::size_t>(k)];
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final word has the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below. For 10 bytes, i stops at 8, bytes 8 and 9 fill the low 16 bits and the top byte is
    // 0x0a.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k)
        last |= std::uint64_t{bytes[i + k]} << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    // Marks the start of finalisation, which sets these rounds apart from those that take in data.
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

tls::DerBytes sha256(const unsigned char* data, std::size_t size) {
    tls::DerBytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data, size, digest.data());
    return digest;
}

tls::DerBytes public_key_info_der(EVP_PKEY* key) {
    // The first call, with a null output, only returns the length. The second writes the bytes and
    // advances the pointer it is given, which is why it gets the copy p. to_der and pkcs8_der work
    // the same way.
    int len = i2d_PUBKEY(key, nullptr);
    tls::DerBytes der(static_cast<std::size_t>(len > 0 ? len : 0));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    return der;
}

// The key's public bytes: the uncompressed point of an EC key, the SubjectPublicKeyInfo of
// any other.
tls::DerBytes public_key_bytes(EVP_PKEY* key) {
    std::size_t len = 0;
    // Asks for the length first and for the bytes second. Key types without this parameter fail
    // here and take the fallback below.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &len) == 1) {
        tls::DerBytes point(len);
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                            point.size(), &len) == 1) {
            point.resize(len);
            return point;
        }
    }
    // The failed query leaves an entry in OpenSSL's error queue, which a later openssl_reason
    // could report as the cause of something unrelated.
    ERR_clear_error();
    return public_key_info_der(key);
}

// The serial comes from the public key, so one key always gives the same serial and a new key
// gives a new one. No counter has to be stored.
bool set_serial_from_key(X509* cert, EVP_PKEY* key) {
    tls::DerBytes bytes = public_key_bytes(key);
    tls::DerBytes digest = sha256(bytes.data(), bytes.size());
    digest.resize(20);
    // Clearing the top bit keeps the number positive and its encoding within the 20 bytes X.509
    // allows. A first byte of 0xc3 becomes 0x43; left alone, it would need a leading zero byte, 21
    // in all.
    digest[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(digest.data(), 20, nullptr);
    ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    // BN_to_ASN1_INTEGER made its own copy, and X509_set_serialNumber copies too, so both
    // temporaries are freed here whatever the outcome.
    BN_free(bn);
    bool ok = serial != nullptr && X509_set_serialNumber(cert, serial) == 1;
    ASN1_INTEGER_free(serial);
    return ok;
}

ossl::NamePtr common_name(std::string_view text) {
    ossl::NamePtr name(X509_NAME_new());
    X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()), -1, 0);
    return name;
}

// The span is one day longer than the lifetime: a leaf runs from now minus 1 day to now plus 365
// days, 366 days in all.
bool set_validity(X509* cert, std::int64_t now, std::int64_t lifetime) {
    return ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(now - kBackdate)) &&
           ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(now + lifetime));
}

std::string openssl_reason(std::string_view fallback) {
    return ossl::last_error(fallback);
}

tls::DerBytes to_der(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    tls::DerBytes der(static_cast<std::size_t>(len > 0 ? len : 0));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

// Gives the unencrypted PKCS#8 form, the same one load_authority reads back.
std::optional<tls::DerBytes> pkcs8_der(EVP_PKEY* key) {
    ossl::Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
    if (!info) {
        return std::nullopt;
    }
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    tls::DerBytes der(static_cast<std::size_t>(len > 0 ? len : 0));
    unsigned char* p = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
    return der;
}

// The authority used for one build: its key and the digest its signatures use (none for
// Ed25519).
struct Authority {
    ossl::PkeyPtr key;
    // Null is what X509_sign expects for Ed25519, which does its own hashing; other key types need
    // a digest here.
    const EVP_MD* digest = nullptr;
    // The subject of the authority's certificate, which leaves name as their issuer.
    ossl::NamePtr name = common_name(kCaName);
};

struct PemPair {
    std::string certificate;
    std::string key;
};

// Makes a self-signed P-256 certificate, with the same name as subject and issuer. The authority
// gets its key and digest only after both PEM texts could be encoded; on failure it is left as it
// was. Its default name already equals the subject used here.
Result<PemPair> create_authority(Authority& authority) {
    ossl::PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        return make_error(fmt::format("{}{}", kCaFailure, openssl_reason("key generation failed")));
    }
    ossl::X509Ptr cert(X509_new());
    const std::int64_t now = now_seconds();
    ossl::NamePtr name = common_name(kCaName);
    tls::DerBytes spki = public_key_info_der(key.get());
    tls::DerBytes ski = sha256(spki.data(), spki.size());
    ASN1_OCTET_STRING* ski_value = ASN1_OCTET_STRING_new();
    // The identifier is the first 20 bytes of the SHA-256 digest of the public key information.
    ASN1_OCTET_STRING_set(ski_value, ski.data(), 20);
    BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
    // Marks the certificate as an authority; without it clients reject the leaves it signs. The
    // extension is added as critical below.
    constraints->ca = 0xff;
    // The steps stop at the first failure. Signing comes last because the signature covers the
    // fields and extensions set before it.
    const bool built =
        cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        set_serial_from_key(cert.get(), key.get()) &&
        X509_set_subject_name(cert.get(), name.get()) == 1 &&
        X509_set_issuer_name(cert.get(), name.get()) == 1 &&
        set_validity(cert.get(), now, kCaLifetime) && X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, ski_value, 0,
                          X509V3_ADD_DEFAULT) == 1 &&
        X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints, 1, X509V3_ADD_DEFAULT) ==
            1 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    // X509_add1_ext_i2d encodes the values into the certificate and does not take them over, so
    // they are freed on success and failure alike.
    ASN1_OCTET_STRING_free(ski_value);
    BASIC_CONSTRAINTS_free(constraints);
    auto key_der = built ? pkcs8_der(key.get()) : std::nullopt;
    if (!built || !key_der) {
        return make_error(fmt::format("{}{}", kCaFailure, openssl_reason("signing failed")));
    }
    PemPair pem{tls::pem_encode("CERTIFICATE", to_der(cert.get())),
                tls::pem_encode("PRIVATE KEY", *key_der)};
    authority.key = std::move(key);
    authority.digest = EVP_sha256();
    return pem;
}

// Reads the first PEM section, which must hold an unencrypted PKCS#8 key, and picks the digest for
// signing by key type. The key may be an operator's own, so Ed25519, RSA and three EC curves are
// accepted and other types are refused.
Result<void> load_authority(const std::string& key_text, Authority& authority) {
    std::optional<tls::PemSection> first;
    auto read = tls::read_pem(key_text, [&](tls::PemSection&& section) {
        first = std::move(section);
        return false;
    });
    if (!read) {
        return make_error(fmt::format("{}{}", kCaFailure, "PEM error: " + read.error().message()));
    }
    if (!first) {
        return make_error(fmt::format("{}{}", kCaFailure, "PEM error: no items found"));
    }
    const unsigned char* p = first->der.data();
    ossl::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(first->der.size())));
    ossl::PkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    // Parse failures are reported with a fixed text, so OpenSSL's own entries are dropped before
    // they can show up in a later message.
    ERR_clear_error();
    const std::string parse_failure = fmt::format("{}Could not parse key pair", kCaFailure);
    if (!key) {
        return make_error(parse_failure);
    }
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_ED25519:
            authority.digest = nullptr;
            break;
        case EVP_PKEY_RSA:
            authority.digest = EVP_sha256();
            break;
        case EVP_PKEY_EC: {
            char curve[64] = {};
            std::size_t len = 0;
            if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve,
                                               sizeof curve, &len) != 1) {
                ERR_clear_error();
                return make_error(parse_failure);
            }
            const std::string_view c(curve, len);
            // The group name can be the OpenSSL or the NIST spelling, so both are matched. The
            // digest grows with the curve: P-256 signs with SHA-256, P-384 with SHA-384, P-521
            // with SHA-512.
            if (c == "prime256v1" || c == "P-256") {
                authority.digest = EVP_sha256();
            } else if (c == "secp384r1" || c == "P-384") {
                authority.digest = EVP_sha384();
            } else if (c == "secp521r1" || c == "P-521") {
                authority.digest = EVP_sha512();
            } else {
                return make_error(parse_failure);
            }
            break;
        }
        default:
            return make_error(parse_failure);
    }
    // The key is handed over last, so a refused key never ends up in the authority.
    authority.key = std::move(key);
    return {};
}

// A subject alternative name per name: an IP address where the name reads as one.
Result<GENERAL_NAMES*> alternative_names(const NameSet& names) {
    // The caller owns the returned list and must free it together with its entries. On the error
    // path the list is freed here.
    GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
    for (const std::string& name : names) {
        unsigned char addr[16];
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (::inet_pton(AF_INET, name.c_str(), addr) == 1 ||
            ::inet_pton(AF_INET6, name.c_str(), addr) == 1) {
            const int len = name.find(':') == std::string::npos ? 4 : 16;
            ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(ip, addr, len);
            // The set0 call takes over the string, so it is freed with the entry and not
            // separately. The same goes for the DNS name below.
            GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
        } else {
            for (unsigned char c : name) {
                // A DNS entry is an IA5String, which holds ASCII only. One name with a byte of
                // 0x80 or above fails the whole list, so an international name has to arrive in
                // its "xn--" form.
                if (c >= 0x80) {
                    GENERAL_NAME_free(entry);
                    sk_GENERAL_NAME_pop_free(list, GENERAL_NAME_free);
                    return make_error("Invalid SAN entry");
                }
            }
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        }
        sk_GENERAL_NAME_push(list, entry);
    }
    return list;
}

void warn_unsaved(std::string_view what, const Error& error) {
    core::log_message(LogLevel::Warn,
                      fmt::format("Failed to save {} to cache (they will be regenerated on "
                                  "restart): {}",
                                  what, error.message()));
}

// Makes a new P-256 key for each leaf, signs the leaf with the authority, caches both as files and
// returns them. The certificate text holds the leaf alone, without the authority, which clients
// are expected to have imported.
Result<tls::CertifiedKey> issue_local_leaf(const std::filesystem::path& directory,
                                           const Authority& authority, const NameSet& names,
                                           const std::string& stem,
                                           const observability::SharedObservabilityEmitter& emitter,
                                           const std::string& label) {
    auto san = alternative_names(names);
    if (!san) {
        return tl::unexpected(san.error());
    }
    // Frees the list on each way out of the function; adding the extension only encodes a copy of
    // it.
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> san_owner(
        *san, [](GENERAL_NAMES* n) { sk_GENERAL_NAME_pop_free(n, GENERAL_NAME_free); });
    ossl::PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        return make_error(openssl_reason("key generation failed"));
    }
    ossl::X509Ptr cert(X509_new());
    ossl::NamePtr subject = common_name(kLeafName);
    bool built = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                 set_serial_from_key(cert.get(), key.get()) &&
                 X509_set_issuer_name(cert.get(), authority.name.get()) == 1 &&
                 X509_set_subject_name(cert.get(), subject.get()) == 1 &&
                 set_validity(cert.get(), now_seconds(), kLeafLifetime) &&
                 X509_set_pubkey(cert.get(), key.get()) == 1;
    // Without names the extension is left out, because X.509 does not allow an empty list of
    // alternative names.
    if (built && !names.empty()) {
        built = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, san_owner.get(), 0,
                                  X509V3_ADD_DEFAULT) == 1;
    }
    // The authority's key signs here, not the leaf's own key that was set above. The digest is
    // null for an Ed25519 authority.
    built = built && X509_sign(cert.get(), authority.key.get(), authority.digest) > 0;
    auto key_der = built ? pkcs8_der(key.get()) : std::nullopt;
    if (!built || !key_der) {
        return make_error(openssl_reason("signing failed"));
    }
    const std::string cert_pem = tls::pem_encode("CERTIFICATE", to_der(cert.get()));
    const std::string key_pem = tls::pem_encode("PRIVATE KEY", *key_der);
    auto saved = tls::write_file_with_mode(directory / (stem + ".crt"), cert_pem, 0644);
    // The key is written only after the certificate was saved. If it then fails, an older key file
    // may lie beside the new certificate; cached_leaf compares the two and refuses such a pair.
    if (saved) {
        saved = tls::write_file_with_mode(directory / (stem + ".key"), key_pem, 0600);
    }
    if (!saved) {
        warn_unsaved("leaf certificate and key", saved.error());
    }
    // Built from the texts just made and not from the files, so the leaf can be served even when
    // saving failed.
    auto certified = tls::certified_key_from_pem(cert_pem, key_pem);
    if (!certified) {
        return tl::unexpected(certified.error());
    }
    if (!certified->chain.empty()) {
        tls::record_certificate_not_after(emitter, "local", label, certified->chain.front());
    }
    return certified;
}

// The first certificate of a "ca.crt" text, decoded; null when it holds none.
ossl::X509Ptr first_certificate(const std::string& text) {
    std::optional<tls::DerBytes> der;
    (void)tls::read_pem(text, [&](tls::PemSection&& section) {
        // Returning true moves on to the next section, so a key or other block in front of the
        // certificate does no harm.
        if (section.label != "CERTIFICATE") {
            return true;
        }
        der = std::move(section.der);
        return false;
    });
    ossl::X509Ptr cert = der ? ossl::decode_certificate(der->data(), der->size()) : nullptr;
    ERR_clear_error();
    return cert;
}

// Leaves are signed with "ca.key" and verified by clients against "ca.crt", the file operators
// import: a pair torn apart (one of them replaced, or restored from another backup) would
// give leaves no client can verify, so it is refused rather than used or made anew over the
// operator's files.
Result<void> check_authority_pair(const std::filesystem::path& directory,
                                  const std::string& cert_text, Authority& authority) {
    ossl::X509Ptr cert = first_certificate(cert_text);
    if (!cert) {
        return make_error(
            fmt::format("{}\"{}\" holds no certificate; restore the authority's "
                        "certificate or remove both \"ca.crt\" and \"ca.key\" to "
                        "create a new authority",
                        kCaFailure, (directory / "ca.crt").string()));
    }
    // Borrowed from the certificate, which must outlive it, so it is not freed.
    EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
    // Compares the public parts. Only 1 means equal; 0 and the negative results for differing or
    // unsupported types count as a mismatch.
    const bool same = public_key != nullptr && EVP_PKEY_eq(public_key, authority.key.get()) == 1;
    ERR_clear_error();
    if (!same) {
        return make_error(fmt::format(
            "{}the key in \"{}\" does not belong to the certificate in "
            "\"{}\"; restore the matching pair or remove both files to "
            "create a new authority",
            kCaFailure, (directory / "ca.key").string(), (directory / "ca.crt").string()));
    }
    // Clients find the authority of a leaf by its issuer name: an authority whose certificate
    // carries another name than ours (one the operator made) must be named as it is.
    authority.name.reset(X509_NAME_dup(X509_get_subject_name(cert.get())));
    if (!authority.name) {
        return make_error(fmt::format("{}{}", kCaFailure, openssl_reason("out of memory")));
    }
    return {};
}

// Whether the authority certificate on disk, the one operators import, signed `leaf`. A
// leaf of an authority that was replaced since would not be trusted by clients.
bool issued_by_stored_authority(const std::filesystem::path& directory, const tls::DerBytes& leaf) {
    auto text = tls::read_whole_file(directory / "ca.crt");
    if (!text) {
        return false;
    }
    ossl::X509Ptr ca = first_certificate(*text);
    ossl::X509Ptr cert = ossl::decode_certificate(leaf.data(), leaf.size());
    EVP_PKEY* ca_key = ca ? X509_get0_pubkey(ca.get()) : nullptr;
    // A good signature is not enough: the leaf's issuer must also equal the authority's subject,
    // since clients look the authority up by that name. A leaf signed with the same key under
    // another name is issued anew.
    const bool signed_by =
        cert && ca_key != nullptr && X509_verify(cert.get(), ca_key) == 1 &&
        X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())) == 0;
    ERR_clear_error();
    return signed_by;
}

// A cached leaf worth serving: it parses, its key is its own, the stored authority issued it
// and it has enough validity left.
std::optional<tls::CertifiedKey> cached_leaf(const std::filesystem::path& directory,
                                             const std::string& stem) {
    auto cert_text = tls::read_whole_file(directory / (stem + ".crt"));
    auto key_text = tls::read_whole_file(directory / (stem + ".key"));
    if (!cert_text || !key_text) {
        return std::nullopt;
    }
    auto certified = tls::certified_key_from_pem(*cert_text, *key_text);
    // The order matters: the emptiness test has to come before the calls that take the front of
    // the chain.
    if (!certified || certified->chain.empty() ||
        !tls::private_key_matches_certificate(certified->private_key, certified->chain.front()) ||
        !issued_by_stored_authority(directory, certified->chain.front())) {
        return std::nullopt;
    }
    const auto validity = tls::certificate_validity(certified->chain.front());
    const std::int64_t now = now_seconds();
    // A leaf issued while the clock ran ahead is refused by clients until its start: the clock
    // has been set back since, so it is issued anew.
    if (!validity || validity->not_after < now || validity->not_before > now ||
        now > local_leaf_renewal_time(certified->chain.front())) {
        return std::nullopt;
    }
    // Moved out because the private key travels with the chain and the local result is not needed
    // any more.
    return std::move(*certified);
}

bool usable_folder(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it points to a writable
    // directory.
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(folder.c_str(), W_OK) == 0;
}

}  // namespace

// Collects the names a leaf must cover. Either argument may be missing; with neither, the set is
// empty and the leaf gets no alternative names.
NameSet local_name_set(const std::optional<std::string>& host_name,
                       const std::optional<boost::asio::ip::address>& host_address) {
    NameSet names;
    if (host_name) {
        names.insert(*host_name);
    }
    if (host_address) {
        names.insert(tls::address_text(*host_address));
    }
    if (names.count("localhost") || names.count("127.0.0.1") || names.count("::1")) {
        names.insert({"localhost", "127.0.0.1", "::1"});
    }
    return names;
}

// The same names must give the same stem on every start, or cached leaves are not found again.
// This relies on NameSet iterating in an order that depends only on its contents.
std::string leaf_cache_stem(const NameSet& names) {
    std::string message;
    for (const std::string& name : names) {
        message += name;
        // The byte 0xff does not occur in UTF-8 text, so it separates names without ambiguity:
        // "ab", "c" and "a", "bc" would otherwise both hash as "abc".
        message.push_back('\xff');
    }
    return fmt::format("{:x}", siphash13(message));
}

std::filesystem::path local_ca_directory() {
    // The same folder on every start, so that the authority survives a restart and its
    // certificate needs to be trusted once only.
    if (auto data = platform::make_local_app_data_folder(); data && usable_folder(*data)) {
        return *data / "tarvex-local-tls";
    }
    // Without a folder of its own the authority lives in a new private temporary folder,
    // created atomically so that nobody can take its name first.
    std::error_code ec;
    // Made absolute, so the result still points to the same folder if the working directory
    // changes later.
    std::filesystem::path temp = std::filesystem::absolute(platform::temporary_folder(), ec);
    if (!ec) {
        std::string pattern = (temp / ".tmpXXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
        // afterwards.
        if (::mkdtemp(pattern.data()) != nullptr) {
            return pattern;
        }
    }
    // The last resort is relative to the working directory, so the authority is found again only
    // when the process starts in the same place.
    return ".tarvex-local-tls";
}

// Gives the time, in seconds since the epoch, after which a leaf should be replaced. cached_leaf
// stops serving a leaf once this time has passed.
std::int64_t local_leaf_renewal_time(const tls::DerBytes& leaf) {
    const auto validity = tls::certificate_validity(leaf);
    if (!validity) {
        // The smallest value lies before any current time, so a leaf whose validity cannot be read
        // is due at once.
        return std::numeric_limits<std::int64_t>::min();
    }
    const std::int64_t lifetime = validity->not_after - validity->not_before;
    // Renewal is due one day before the end, or at half the lifetime if that is shorter. A leaf
    // made here, valid for 366 days, is due 364 days after issue; one valid for 10 hours is due 5
    // hours before its end.
    const std::int64_t threshold =
        lifetime >= 0 && lifetime / 2 < kRenewBefore ? lifetime / 2 : kRenewBefore;
    return validity->not_after - threshold;
}

Result<tls::CertifiedKey> local_certificate_for_host(
    const std::filesystem::path& ca_directory, const std::optional<std::string>& host_name,
    const std::optional<boost::asio::ip::address>& host_address,
    const observability::SharedObservabilityEmitter& emitter) {
    const NameSet names = local_name_set(host_name, host_address);
    const std::string label = tls::host_label(host_name, host_address);
    const std::string stem = leaf_cache_stem(names);
    // A hit returns without reading "ca.key". The "ca.crt" file is still read on this path,
    // because cached_leaf checks the leaf against it.
    if (auto cached = cached_leaf(ca_directory, stem)) {
        tls::record_certificate_not_after(emitter, "local", label, cached->chain.front());
        return std::move(*cached);
    }

    Authority authority;
    auto ca_cert = tls::read_whole_file(ca_directory / "ca.crt");
    auto ca_key = tls::read_whole_file(ca_directory / "ca.key");
    if (ca_cert && ca_key) {
        if (auto loaded = load_authority(*ca_key, authority); !loaded) {
            return tl::unexpected(loaded.error());
        }
        // Has to follow load_authority, as it compares the certificate with the key loaded there.
        // It also sets the issuer name from the certificate on disk.
        if (auto paired = check_authority_pair(ca_directory, *ca_cert, authority); !paired) {
            return tl::unexpected(paired.error());
        }
    } else {
        auto created = create_authority(authority);
        if (!created) {
            return tl::unexpected(created.error());
        }
        auto saved = tls::write_file_with_mode(ca_directory / "ca.crt", created->certificate, 0644);
        if (saved) {
            saved = tls::write_file_with_mode(ca_directory / "ca.key", created->key, 0600);
        }
        if (!saved) {
            warn_unsaved("CA certificate and key", saved.error());
        }
    }
    // Reached only when a new leaf is about to be issued, so requests answered from the cache do
    // not repeat this message.
    core::log_message(LogLevel::Info,
                      fmt::format("Local CA certificate can be found in \"{}\". Import the CA "
                                  "certificate into your system trust store to trust the "
                                  "generated certificates.",
                                  (ca_directory / "ca.crt").string()));
    // By now the authority has its key, digest and issuer name, whichever branch filled them in.
    auto leaf = issue_local_leaf(ca_directory, authority, names, stem, emitter, label);
    if (!leaf) {
        return make_error(fmt::format("{}{}", kLeafFailure, leaf.error().message()));
    }
    return leaf;
}

}  // namespace tarvex::tls_local
