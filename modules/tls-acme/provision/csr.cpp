/*
 * Makes a certificate key, writes a private key as PEM and builds the signed request for a list of
 * identifiers, all through OpenSSL. The caller keeps the key and passes it to both private_key_pem
 * and build_csr, neither of which takes ownership. Inside build_csr the names are gathered first,
 * then encoded as one extension, and the signature comes last because it covers everything before
 * it.
 */
#include "modules/tls-acme/provision/csr.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tarvex::tls_acme {

Result<tls::ossl::PkeyPtr> generate_certificate_key(std::string_view kind, std::string_view curve,
                                                    unsigned bits) {
    tls::ossl::PkeyPtr key;
    if (kind == "rsa") {
        key.reset(EVP_RSA_gen(bits));
    } else if (kind == "ed25519") {
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    } else {
        // Any kind other than "rsa" and "ed25519" lands here and is treated as EC. The copy into a
        // string supplies the terminating NUL that a string_view does not promise.
        key.reset(EVP_EC_gen(std::string(curve).c_str()));
    }
    if (!key) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot generate a certificate key")));
    }
    return key;
}

// The key is written without encryption, as no cipher is passed. An empty string signals failure.
std::string private_key_pem(EVP_PKEY* key) {
    tls::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and go away with it, so they are copied out here.
    return std::string(data, static_cast<std::size_t>(size));
}

// The digest must suit the key: Ed25519 hashes internally and needs a null digest, while RSA and
// EC keys take one such as SHA-256.
Result<Bytes> build_csr(EVP_PKEY* key, const std::vector<AcmeIdentifier>& identifiers,
                        const EVP_MD* digest) {
    if (identifiers.empty()) {
        return tl::unexpected(Error("a CSR needs at least one identifier"));
    }
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    // Version 0 is the encoded value for a version 1 request, the only one defined.
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot make a CSR")));
    }
    // X.509 limits a common name to 64 characters. A longer first name is left out of the subject
    // and still appears in the subjectAltName.
    if (identifiers.front().type == "dns" && identifiers.front().value.size() <= 64) {
        X509_NAME* name = X509_REQ_get_subject_name(req.get());
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(identifiers.front().value.c_str()), -1, -1, 0);
    }
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const AcmeIdentifier& id : identifiers) {
        GENERAL_NAME* gn = nullptr;
        if (id.type == "ip") {
            ASN1_OCTET_STRING* ip = a2i_IPADDRESS(id.value.c_str());
            if (ip == nullptr) {
                sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
                ERR_clear_error();
                return tl::unexpected(Error("not an IP address: " + id.value));
            }
            gn = GENERAL_NAME_new();
            // The set0 call hands the address to `gn`, and the push below hands `gn` to the stack,
            // so freeing the stack with its elements releases everything.
            GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
        } else {
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ASN1_STRING_set(dns, id.value.data(), static_cast<int>(id.value.size()));
            gn = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
        }
        sk_GENERAL_NAME_push(names, gn);
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    // The extension holds its own encoding of the names, so they can be freed whether or not the
    // encoding succeeded.
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    if (san == nullptr) {
        sk_X509_EXTENSION_free(exts);
        return tl::unexpected(Error(tls::ossl::last_error("cannot encode the CSR's names")));
    }
    sk_X509_EXTENSION_push(exts, san);
    const int added = X509_REQ_add_extensions(req.get(), exts);
    // The request has stored its own encoding of the extensions, so the stack and `san` are
    // released before the result is checked.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (added != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
        X509_REQ_sign(req.get(), key, digest) <= 0) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot sign the CSR")));
    }
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
    // with OPENSSL_free after the copy.
    const int len = i2d_X509_REQ(req.get(), &der);
    if (len <= 0) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot encode the CSR")));
    }
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

}  // namespace tarvex::tls_acme
