/*
 * Decodes certificates and keys with OpenSSL to normalise them, check them and describe them in
 * text. `certified_key_from_pem` is the way in from PEM: it collects the chain, picks the key
 * section and passes it through `signing_key_from_section`, which re-encodes it as PKCS#8. The
 * other functions take DER bytes and decode them afresh on each call, so no OpenSSL object
 * outlives a call. What the calls do share is OpenSSL's per-thread error queue, which several of
 * them clear so that an expected failure is not reported by later TLS work.
 */
#include "types/tls/certificates.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>

#include "types/tls/openssl_handles.hpp"

namespace tarvex::tls {

namespace {

constexpr std::string_view kUnusableKey =
    "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA";

// The label picks the parser, and any label other than the two named ones is read as PKCS#8. Null
// means the bytes did not decode. The d2i functions advance the pointer they are given, hence the
// local `p`.
ossl::PkeyPtr decode_key(const PemSection& section) {
    const unsigned char* p = section.der.data();
    const long size = static_cast<long>(section.der.size());
    if (section.label == "RSA PRIVATE KEY") {
        return ossl::PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size));
    }
    if (section.label == "EC PRIVATE KEY") {
        return ossl::PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size));
    }
    ossl::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size));
    if (!info) {
        return nullptr;
    }
    return ossl::PkeyPtr(EVP_PKCS82PKEY(info.get()));
}

}  // namespace

Result<DerBytes> signing_key_from_section(const PemSection& section) {
    ossl::PkeyPtr key = decode_key(section);
    // A failed decode leaves entries in the error queue. Clearing them here means that
    // `last_error` below can only report the encoding steps.
    ERR_clear_error();
    if (!key) {
        return make_error(std::string(kUnusableKey));
    }
    // PKCS#8 can also carry keys that decode well but cannot sign, such as X25519, so a successful
    // decode is not enough.
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS:
        case EVP_PKEY_EC:
        case EVP_PKEY_ED25519:
        case EVP_PKEY_ED448:
            break;
        default:
            return make_error(std::string(kUnusableKey));
    }
    ossl::Pkcs8Ptr info(EVP_PKEY2PKCS8(key.get()));
    if (!info) {
        return make_error(ossl::last_error(kUnusableKey));
    }
    // The first call, with a null target, only measures the encoding. The second writes it and
    // advances `out`, which is why `out` is separate from the buffer.
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (len <= 0) {
        return make_error(ossl::last_error(kUnusableKey));
    }
    DerBytes der(static_cast<std::size_t>(len));
    unsigned char* out = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    return der;
}

// Stops at the first certificate that does not decode. Signatures, order and validity periods are
// not looked at, and an empty chain passes.
Result<void> check_certificate_chain(const std::vector<DerBytes>& chain) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const unsigned char* p = chain[i].data();
        ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
        if (!cert) {
            return make_error(
                fmt::format("certificate {} of the chain is not a valid X.509 "
                            "certificate: {}",
                            i + 1, ossl::last_error("malformed")));
        }
    }
    return {};
}

// Bytes that do not decode, on either side, count as no match. The null test on the key comes
// first so that OpenSSL is not handed a missing key.
bool private_key_matches_certificate(const DerBytes& pkcs8_key, const DerBytes& certificate) {
    ossl::X509Ptr cert = ossl::decode_certificate(certificate.data(), certificate.size());
    if (!cert) {
        return false;
    }
    const unsigned char* p = pkcs8_key.data();
    ossl::PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8_key.size())));
    bool matches = key && X509_check_private_key(cert.get(), key.get()) == 1;
    // A mismatch also puts an error in the queue, although here it is an ordinary answer.
    ERR_clear_error();
    return matches;
}

Result<CertifiedKey> certified_key_from_pem(std::string_view certificate_pem,
                                            std::string_view key_pem) {
    CertifiedKey key;
    auto certs = read_pem(certificate_pem, [&](PemSection&& section) {
        // Sections with other labels are skipped, so a text that holds both chain and key can be
        // passed for both parameters.
        if (section.label == "CERTIFICATE") {
            key.chain.push_back(std::move(section.der));
        }
        return true;
    });
    if (!certs) {
        return tl::unexpected(certs.error());
    }
    auto found = first_private_key_section(key_pem);
    if (!found) {
        return tl::unexpected(found.error());
    }
    auto signing = signing_key_from_section(*found);
    if (!signing) {
        return tl::unexpected(signing.error());
    }
    key.private_key = std::move(*signing);
    return key;
}

std::optional<CertificateValidity> certificate_validity(const DerBytes& certificate) {
    ossl::X509Ptr cert = ossl::decode_certificate(certificate.data(), certificate.size());
    if (!cert) {
        return std::nullopt;
    }
    auto seconds = [](const ASN1_TIME* t) -> std::optional<std::int64_t> {
        struct tm tm {};
        // The null test is needed because `ASN1_TIME_to_tm` fills in the current time for a null
        // pointer, which would pass for a real bound.
        if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
            return std::nullopt;
        }
        // `timegm` reads the fields as UTC; `mktime` would shift them by the local time zone.
        return static_cast<std::int64_t>(timegm(&tm));
    };
    auto nb = seconds(X509_get0_notBefore(cert.get()));
    auto na = seconds(X509_get0_notAfter(cert.get()));
    if (!nb || !na) {
        return std::nullopt;
    }
    return CertificateValidity{*nb, *na};
}

// The form of `name` picks the check: an address, a concrete host name or a wildcard. An empty
// name is covered by nothing.
bool certificate_covers_name(const DerBytes& certificate, std::string_view name) {
    ossl::X509Ptr cert = ossl::decode_certificate(certificate.data(), certificate.size());
    if (!cert || name.empty()) {
        return false;
    }
    const std::string text(name);
    // The overload with an error code is used because failing to parse is the normal case for a
    // host name and must not throw.
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(text, ec);
    bool covered = false;
    if (!ec) {
        covered = X509_check_ip_asc(cert.get(), text.c_str(), 0) == 1;
    } else if (!name.starts_with("*.")) {
        covered = X509_check_host(cert.get(), text.data(), text.size(), 0, nullptr) == 1;
    } else {
        // The library matches a certificate's wildcard against concrete names only.
        auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
        // `names` is null when the certificate has no subject alternative names, and the loop is
        // then skipped.
        for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !covered; ++i) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
            if (entry->type != GEN_DNS) {
                continue;
            }
            const std::string_view dns(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(entry->d.dNSName)),
                static_cast<std::size_t>(ASN1_STRING_length(entry->d.dNSName)));
            // Compares the whole text without regard to case: `*.Example.com` in the certificate
            // covers `*.example.com`, but `*.com` does not.
            covered = boost::algorithm::iequals(dns, name);
        }
        // The decoded list belongs to this function, and `dns` pointed into it, so it is freed
        // only after the comparisons.
        GENERAL_NAMES_free(names);
    }
    ERR_clear_error();
    return covered;
}

std::string address_text(const boost::asio::ip::address& address) {
    // The family is tested first because `to_v6` throws for an IPv4 address.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
            .to_string();
    }
    return address.to_string();
}

std::string host_label(const std::optional<std::string>& host_name,
                       const std::optional<boost::asio::ip::address>& host_address) {
    // A name that is set but empty is still returned; the address is used only when there is no
    // name.
    if (host_name) {
        return *host_name;
    }
    if (host_address) {
        return address_text(*host_address);
    }
    return {};
}

std::string validity_time_text(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // Converts to UTC into a local buffer, so concurrent calls do not share the static one of
    // `gmtime`. With a four-digit year the text takes 19 characters plus the terminator, well
    // within 32.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace tarvex::tls
