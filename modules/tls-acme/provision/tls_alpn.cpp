/*
 * Builds the self-signed certificate that answers a tls-alpn-01 challenge, and converts between IP
 * addresses and their reverse DNS names. The certificate is assembled field by field, signed last,
 * written to PEM and read back as a key ready for serving. The two name functions are inverses for
 * canonical addresses, and both return no value for input they can't read.
 */
#include "modules/tls-acme/provision/tls_alpn.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "modules/tls-acme/provision/csr.hpp"
#include "types/tls/certificates.hpp"

namespace tarvex::tls_acme {

namespace {

std::optional<std::string> pem_of(X509* cert) {
    tls::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return std::nullopt;
    }
    // The memory BIO keeps ownership of data, so the bytes are copied into the string before bio
    // is destroyed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Adds the text of OpenSSL's last error to what, so call it right after the failing call.
Error openssl_error(std::string_view what) {
    return Error(tls::ossl::last_error(std::string(what)));
}

}  // namespace

Result<TlsAlpn01Certificate> build_tls_alpn01_certificate(std::string_view identifier,
                                                          std::string_view key_authorization) {
    auto key = generate_certificate_key("ec", "P-256", 0);
    if (!key) {
        return tl::unexpected(key.error());
    }
    tls::ossl::X509Ptr cert(X509_new());
    // Versions count from zero: 2 is v3, needed for the two extensions below.
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        return tl::unexpected(openssl_error("cannot make the challenge certificate"));
    }
    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
        return tl::unexpected(openssl_error("cannot make a serial number"));
    }
    // With the top bit clear the serial fits in 16 octets; otherwise DER would need a leading zero
    // octet to keep it positive.
    serial_bytes[0] &= 0x7f;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Starting an hour in the past tolerates a peer whose clock runs behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("ACME challenge"), -1, -1, 0);
    // Subject and issuer are the same, as the certificate is signed with its own key.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key->get());

    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* gn = nullptr;
    const std::string id(identifier);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(id, ec);
    if (!ec) {
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(id.c_str());
        if (ip != nullptr) {
            gn = GENERAL_NAME_new();
            // The set0 call hands ip over to gn, and the push below hands gn to names, so freeing
            // names releases the lot.
            GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
        }
    } else {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        ASN1_STRING_set(dns, id.data(), static_cast<int>(id.size()));
        gn = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    // gn is still null when the address parsed above but OpenSSL couldn't convert it.
    if (gn == nullptr) {
        sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
        return tl::unexpected(Error("cannot name " + id + " in the challenge certificate"));
    }
    sk_GENERAL_NAME_push(names, gn);
    // The call encodes names into the certificate, so the list is freed here whether or not it
    // succeeded.
    const bool san_added =
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    if (!san_added) {
        return tl::unexpected(openssl_error("cannot add the subject alternative name"));
    }

    // acmeIdentifier: critical, its value the DER of an OCTET STRING of the digest.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()),
           key_authorization.size(), digest);
    // Tag 04 and length 32 are written by hand, then the digest follows, giving 34 bytes.
    unsigned char value[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
    std::copy(digest, digest + SHA256_DIGEST_LENGTH, value + 2);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, value, sizeof value);
    // The 1 marks the extension critical. oid and data are copied into it, so both are freed right
    // after.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, data);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(data);
    // X509_add_ext stores a copy too, and freeing a null ext does nothing, so one free serves both
    // outcomes.
    const bool ext_added = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ext_added) {
        return tl::unexpected(openssl_error("cannot add the acmeIdentifier extension"));
    }
    // Signing covers the names, dates and extensions, so it has to follow all of them.
    if (X509_sign(cert.get(), key->get(), EVP_sha256()) == 0) {
        return tl::unexpected(openssl_error("cannot sign the challenge certificate"));
    }
    auto cert_pem = pem_of(cert.get());
    const std::string key_pem = private_key_pem(key->get());
    if (!cert_pem || key_pem.empty()) {
        return tl::unexpected(openssl_error("cannot write the challenge certificate"));
    }
    // Reading the PEM back yields the form used for serving, from the same text that is returned.
    auto certified = tls::certified_key_from_pem(*cert_pem, key_pem);
    if (!certified) {
        return tl::unexpected(certified.error());
    }
    return TlsAlpn01Certificate{std::move(*cert_pem), key_pem,
                                std::make_shared<const tls::CertifiedKey>(std::move(*certified))};
}

std::optional<std::string> reverse_name(std::string_view address) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) {
        return std::nullopt;
    }
    std::string out;
    if (ip.is_v4()) {
        auto bytes = ip.to_v4().to_bytes();
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
            out += std::to_string(*it) + ".";
        }
        return out + "in-addr.arpa";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    auto bytes = ip.to_v6().to_bytes();
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        // The low nibble goes first, so b8 becomes 8.b.
        out += kHex[*it & 0xf];
        out += '.';
        out += kHex[*it >> 4];
        out += '.';
    }
    return out + "ip6.arpa";
}

std::optional<std::string> address_of_reverse_name(std::string_view name) {
    // The labels below are views into this copy, so it must not change after the case and final
    // dot are dealt with.
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (!lower.empty() && lower.back() == '.') {
        lower.pop_back();
    }
    auto labels = [](std::string_view text) {
        std::vector<std::string_view> out;
        std::size_t start = 0;
        // Running to i == size emits the last label as well. Two dots in a row give an empty
        // label, which the callers refuse.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == '.') {
                out.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        return out;
    };
    std::string_view view(lower);
    if (view.ends_with(".in-addr.arpa")) {
        auto parts = labels(view.substr(0, view.size() - 13));
        if (parts.size() != 4) {
            return std::nullopt;
        }
        std::string text;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            if (it->empty() || it->size() > 3 ||
                it->find_first_not_of("0123456789") != std::string_view::npos) {
                return std::nullopt;
            }
            text += std::string(*it) + (it + 1 == parts.rend() ? "" : ".");
        }
        boost::system::error_code ec;
        auto ip = boost::asio::ip::make_address_v4(text, ec);
        // Printing the address again and comparing refuses other spellings of the same number,
        // such as 01 for 1.
        if (ec || ip.to_string() != text) {
            return std::nullopt;
        }
        return text;
    }
    if (view.ends_with(".ip6.arpa")) {
        auto parts = labels(view.substr(0, view.size() - 9));
        if (parts.size() != 32) {
            return std::nullopt;
        }
        boost::asio::ip::address_v6::bytes_type bytes{};
        for (std::size_t i = 0; i < 32; ++i) {
            // The last label is the most significant nibble, so i counts from the end. For
            // 2001:db8::1 the first two are 2 and 0, and bytes[0] becomes 20 in hex.
            const std::string_view nibble = parts[31 - i];
            if (nibble.size() != 1 || !std::isxdigit(static_cast<unsigned char>(nibble[0]))) {
                return std::nullopt;
            }
            // Letters were lowered above, so subtracting 'a' covers both cases.
            const int v = std::isdigit(static_cast<unsigned char>(nibble[0]))
                              ? nibble[0] - '0'
                              : nibble[0] - 'a' + 10;
            bytes[i / 2] = static_cast<unsigned char>(bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
        }
        // Gives the compressed form, 2001:db8::1 rather than all eight groups.
        return boost::asio::ip::address_v6(bytes).to_string();
    }
    return std::nullopt;
}

}  // namespace tarvex::tls_acme
