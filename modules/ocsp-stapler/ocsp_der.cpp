/*
 * Builds OCSP requests and decodes and checks OCSP responses, using a small bounds-checked DER
 * reader and writer next to OpenSSL. A response passes through decode_ocsp_response for the outer
 * envelope, then decode_basic_response for its payload; the result can then be checked by
 * verify_ocsp_signature and, entry by entry, by check_single_response. Signatures are verified
 * over the received bytes, which read_tlv locates, so the raw DER must be kept together with the
 * decoded object. Failures come back as error results or empty optionals. OpenSSL's error queue is
 * shared by the whole thread, so paths that drop an OpenSSL error usually clear it.
 */
#include "modules/ocsp-stapler/ocsp_der.hpp"

#include <cstring>
#include <ctime>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace tarvex::ocsp_stapler {

namespace {

// Takes the oldest queued OpenSSL error as the text and empties the queue, so that leftovers are
// not blamed on a later failure. The fallback is used when OpenSSL queued nothing.
std::string openssl_reason(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// DER writer: tag, minimal length, contents.
void put_tlv(Bytes& out, std::uint8_t tag, ByteView content) {
    out.push_back(tag);
    const std::size_t n = content.size();
    // Lengths below 128 fit in a single byte. Longer ones need a first byte of 0x80 plus the
    // number of length bytes, then the length itself, high byte first.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        std::uint8_t buf[8];
        int count = 0;
        // Collects the length bytes lowest first, and the loop below writes them in reverse. For
        // 300 (0x012c), buf holds 2c 01, count is 2, and the output is 82 01 2c.
        for (std::size_t v = n; v > 0; v >>= 8)
            buf[count++] = static_cast<std::uint8_t>(v & 0xff);
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        while (count > 0)
            out.push_back(buf[--count]);
    }
    out.insert(out.end(), content.begin(), content.end());
}

Bytes tlv(std::uint8_t tag, ByteView content) {
    Bytes out;
    put_tlv(out, tag, content);
    return out;
}

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string oid_text(const ASN1_OBJECT* oid) {
    char text[128];
    // The last argument asks for the dotted number instead of a name. The return value is the full
    // text length, which can exceed the buffer, hence the cap at 127 characters on the next line.
    int n = OBJ_obj2txt(text, sizeof text, oid, 1);
    return n > 0 ? std::string(text, std::min<std::size_t>(n, sizeof text - 1)) : std::string("?");
}

// Maps a hash OID to its digest, or null if it is not SHA-256, SHA-384 or SHA-512. Both the CertID
// check and the RSA-PSS branch of verify_signature treat null as unsupported, so a case added here
// widens both.
const EVP_MD* certid_digest(const ASN1_OBJECT* oid) {
    switch (OBJ_obj2nid(oid)) {
        case NID_sha256:
            return EVP_sha256();
        case NID_sha384:
            return EVP_sha384();
        case NID_sha512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Starts with room for the largest digest and shrinks to the real size. A failed hash gives an
// empty result.
Bytes digest(const EVP_MD* md, const unsigned char* data, std::size_t size) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(data, size, out.data(), &n, md, nullptr) != 1)
        n = 0;
    out.resize(n);
    return out;
}

// OpenSSL allocates the buffer here, so it is copied and then released with OPENSSL_free. On
// failure there is nothing to release.
std::optional<Bytes> name_der(X509_NAME* name) {
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(name, &der);
    if (n <= 0)
        return std::nullopt;
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Error signature_failure_error(const Error& inner) {
    return Error("OCSP response signature verification failed: " + inner.message());
}

std::string hex_tag(std::uint8_t tag) {
    return fmt::format("0x{:x}", tag);
}

bool same(ByteView a, const Bytes& b) {
    // The size is compared first so that memcmp stays within both buffers, and an empty view skips
    // memcmp because its pointer may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// Reads one element header at an absolute offset and reports where its contents start and end,
// also as offsets into bytes. The end is checked against the whole buffer only, so callers that
// need an element to fill its parent must compare the ends themselves.
Result<Tlv> read_tlv(ByteView bytes, std::uint64_t offset) {
    const std::uint64_t size = bytes.size();
    // The offset test has to come first: the unsigned subtraction would wrap around for an offset
    // past the end.
    if (offset > size || size - offset < 2)
        return make_error("TLV out of bounds at offset {}", offset);
    Tlv t;
    t.tag = bytes[offset];
    const std::uint8_t b = bytes[offset + 1];
    if (b < 0x80) {
        t.length = b;
        t.header_length = 2;
    } else {
        // The low seven bits give the number of length bytes. Zero would mean the indefinite form,
        // which DER does not allow, and more than four is refused, which also keeps the end
        // computed below far from 64-bit overflow.
        const unsigned n = b & 0x7f;
        if (n == 0 || n > 4)
            return make_error("unsupported DER length at offset {}", offset);
        if (size - offset - 2 < n)
            return make_error("TLV length bytes out of bounds");
        // Joins the bytes high first: 82 01 2c has n = 2, giving length 300 and a header of 4
        // bytes.
        std::uint64_t length = 0;
        for (unsigned i = 0; i < n; ++i)
            length = (length << 8) | bytes[offset + 2 + i];
        t.length = length;
        t.header_length = 2 + n;
    }
    t.content_start = offset + t.header_length;
    t.end = t.content_start + t.length;
    if (t.end > size)
        return make_error("TLV content out of bounds: offset {} len {} data len {}", offset,
                          t.length, size);
    return t;
}

// Also serves as the validity test in decode_ocsp_response: 4 is not assigned in OCSP, so it and
// anything above 6 give no name and the response is rejected.
std::optional<std::string_view> ocsp_status_name(std::int64_t status) {
    switch (status) {
        case 0:
            return "Successful";
        case 1:
            return "MalformedRequest";
        case 2:
            return "InternalError";
        case 3:
            return "TryLater";
        case 5:
            return "SigRequired";
        case 6:
            return "Unauthorized";
        default:
            return std::nullopt;
    }
}

// Walks the envelope by offsets, each element starting where the previous one ended or where its
// parent's contents begin. Comparing ends at each level rejects extra bytes after an element that
// should be the last in its parent.
Result<OuterResponse> decode_ocsp_response(ByteView der) {
    auto fail = [](std::string_view field, const std::string& why) {
        return make_error("{}: {}", field, why);
    };
    auto outer = read_tlv(der, 0);
    if (!outer)
        return make_error(outer.error().message());
    if (outer->tag != 0x30)
        return make_error("expected SEQUENCE, got tag {}", hex_tag(outer->tag));
    if (outer->end != der.size())
        return make_error("trailing data after OcspResponse");
    auto status = read_tlv(der, outer->content_start);
    if (!status)
        return fail("OcspResponse.status", status.error().message());
    // Requiring a length of exactly 1 makes the single-byte read below valid; an empty ENUMERATED
    // would have no content byte to read.
    if (status->tag != 0x0a || status->length != 1)
        return fail("OcspResponse.status", "expected ENUMERATED");
    OuterResponse result;
    result.status = der[status->content_start];
    if (!ocsp_status_name(result.status))
        return fail("OcspResponse.status", fmt::format("invalid value {}", result.status));
    // A response may consist of a status alone, as error responses do. It is returned as a success
    // with has_bytes untouched, so callers must look at the status and that flag before using the
    // payload.
    if (status->end == outer->end)
        return result;
    auto explicit_tag = read_tlv(der, status->end);
    if (!explicit_tag || explicit_tag->tag != 0xa0 || explicit_tag->end != outer->end)
        return fail("OcspResponse.response_bytes", "expected [0] ResponseBytes");
    auto bytes = read_tlv(der, explicit_tag->content_start);
    if (!bytes || bytes->tag != 0x30 || bytes->end != explicit_tag->end)
        return fail("OcspResponse.response_bytes", "expected SEQUENCE");
    auto type = read_tlv(der, bytes->content_start);
    if (!type || type->tag != 0x06)
        return fail("ResponseBytes.r#type", "expected OBJECT IDENTIFIER");
    auto octets = read_tlv(der, type->end);
    if (!octets || octets->tag != 0x04 || octets->end != bytes->end)
        return fail("ResponseBytes.response", "expected OCTET STRING");
    // id-pkix-ocsp-basic, 1.3.6.1.5.5.7.48.1.1
    static constexpr std::uint8_t basic_oid[] = {0x2b, 0x06, 0x01, 0x05, 0x05,
                                                 0x07, 0x30, 0x01, 0x01};
    result.has_bytes = true;
    // Another response type is not an error here; it only leaves basic false. The length is
    // compared first so that memcmp cannot run past the OID.
    result.basic = type->length == sizeof basic_oid &&
                   std::memcmp(der.data() + type->content_start, basic_oid, sizeof basic_oid) == 0;
    // Covers the contents of the OCTET STRING without its tag and length, which is the encoding
    // decode_basic_response expects.
    result.response = der.subspan(octets->content_start, octets->length);
    return result;
}

Result<X509Ptr> decode_certificate(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert)
        return make_error(openssl_reason("not an X.509 certificate"));
    // d2i_X509 moves p past what it consumed, so any other position than the end means that bytes
    // follow the certificate.
    if (p != der.data() + der.size())
        return make_error("trailing data after certificate");
    return cert;
}

// Requires the whole input to be one BasicOCSPResponse. The raw bytes are still needed afterwards,
// because verify_ocsp_signature takes them along with the decoded object.
Result<BasicPtr> decode_basic_response(ByteView der) {
    const unsigned char* p = der.data();
    BasicPtr basic(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.size())));
    if (!basic)
        return make_error(openssl_reason("BasicOcspResponse.tbs_response_data: malformed"));
    if (p != der.data() + der.size())
        return make_error("trailing data after BasicOcspResponse");
    return basic;
}

// Encodes an unsigned request for one certificate, with no extensions. The issuer is identified by
// SHA-256 hashes of its subject name and public key, and the leaf by its serial number.
Result<Bytes> build_ocsp_request(X509* leaf, X509* issuer) {
    auto name = name_der(X509_get_subject_name(issuer));
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(issuer);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
    if (!name || key == nullptr || serial == nullptr)
        return make_error("cannot encode the OCSP request: " + openssl_reason("bad certificate"));
    unsigned char* serial_der = nullptr;
    int serial_len = i2d_ASN1_INTEGER(serial, &serial_der);
    if (serial_len <= 0)
        return make_error("cannot encode the OCSP request: serial number");
    // This is already a complete INTEGER with tag and length, so it goes into the CertID below
    // without another tlv call.
    Bytes serial_tlv(serial_der, serial_der + serial_len);
    OPENSSL_free(serial_der);

    // Includes the OID's own tag and length (06 09), so wrapping it in a SEQUENCE yields the whole
    // algorithm identifier, with its parameters left out.
    static constexpr std::uint8_t sha256_oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x01};
    const Bytes name_hash = digest(EVP_sha256(), name->data(), name->size());
    // OpenSSL hands out the BIT STRING's contents without the tag, length and unused-bits byte,
    // and OCSP defines the key hash over exactly those bytes.
    const Bytes key_hash = digest(EVP_sha256(), ASN1_STRING_get0_data(key),
                                  static_cast<std::size_t>(ASN1_STRING_length(key)));
    const Bytes algorithm = tlv(0x30, sha256_oid);
    // The order of hash algorithm, name hash, key hash and serial is fixed by the CertID
    // structure. Each tlv below adds one more enclosing SEQUENCE: Request, requestList, TBSRequest
    // and OCSPRequest.
    const Bytes cert_id =
        tlv(0x30, concat({algorithm, tlv(0x04, name_hash), tlv(0x04, key_hash), serial_tlv}));
    const Bytes request = tlv(0x30, cert_id);
    const Bytes request_list = tlv(0x30, request);
    const Bytes tbs = tlv(0x30, request_list);
    return tlv(0x30, tbs);
}

// Returns the OCSP address from the leaf's authority information access extension, or nothing if
// there is none. An extension that does not parse is skipped and does not fail the lookup.
std::optional<std::string> responder_url(X509* leaf) {
    const int count = X509_get_ext_count(leaf);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(leaf, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_info_access)
            continue;
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        const unsigned char* p = ASN1_STRING_get0_data(value);
        AUTHORITY_INFO_ACCESS* aia =
            d2i_AUTHORITY_INFO_ACCESS(nullptr, &p, ASN1_STRING_length(value));
        if (aia == nullptr) {
            ERR_clear_error();
            continue;
        }
        std::optional<std::string> url;
        for (int j = 0; j < sk_ACCESS_DESCRIPTION_num(aia); ++j) {
            ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, j);
            if (OBJ_obj2nid(ad->method) != NID_ad_OCSP)
                continue;
            if (ad->location->type == GEN_URI) {
                const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
                url.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                            static_cast<std::size_t>(ASN1_STRING_length(uri)));
            }
            // The first OCSP entry decides for this extension, even if its location is not a URI;
            // later entries in it are not tried. The break also leads to the free below, and url
            // holds its own copy of the text.
            break;
        }
        AUTHORITY_INFO_ACCESS_free(aia);
        if (url)
            return url;
    }
    return std::nullopt;
}

std::optional<std::int64_t> asn1_time_seconds(const ASN1_GENERALIZEDTIME* time) {
    // ASN1_TIME_to_tm would convert the current time for a null pointer, so a missing time has to
    // be caught here.
    if (time == nullptr)
        return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1)
        return std::nullopt;
    // The parsed fields are in UTC; timegm reads them that way, where mktime would apply the local
    // time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

// Success means that the entry names this leaf and issuer and that its time window covers now. The
// identity checks come first, so a response for another certificate is reported as a mismatch and
// not as out of date.
Result<void> check_single_response(OCSP_SINGLERESP* single, X509* leaf, X509* issuer,
                                   SystemTime now) {
    // The values read from the id stay owned by single and must not be freed. The const_cast is
    // there because OCSP_id_get0_info takes a non-const pointer.
    const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(single);
    ASN1_OCTET_STRING* name_hash = nullptr;
    ASN1_OBJECT* algorithm = nullptr;
    ASN1_OCTET_STRING* key_hash = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (id == nullptr || OCSP_id_get0_info(&name_hash, &algorithm, &key_hash, &serial,
                                           const_cast<OCSP_CERTID*>(id)) != 1)
        return make_error("Serial number mismatch in OCSP response");
    // The hashes are recomputed with the algorithm the response names, which may differ from the
    // SHA-256 used in build_ocsp_request.
    const EVP_MD* md = certid_digest(algorithm);
    if (md == nullptr)
        return make_error("Unsupported hash algorithm OID in OCSP response: " +
                          oid_text(algorithm));
    auto issuer_name = name_der(X509_get_subject_name(issuer));
    if (!issuer_name || !same({ASN1_STRING_get0_data(name_hash),
                               static_cast<std::size_t>(ASN1_STRING_length(name_hash))},
                              digest(md, issuer_name->data(), issuer_name->size())))
        return make_error("Issuer name hash mismatch in OCSP response");
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(issuer);
    if (key == nullptr || !same({ASN1_STRING_get0_data(key_hash),
                                 static_cast<std::size_t>(ASN1_STRING_length(key_hash))},
                                digest(md, ASN1_STRING_get0_data(key),
                                       static_cast<std::size_t>(ASN1_STRING_length(key)))))
        return make_error("Issuer key hash mismatch in OCSP response");
    if (ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(leaf)) != 0)
        return make_error("Serial number mismatch in OCSP response");
    int reason = 0;
    ASN1_GENERALIZEDTIME *revoked = nullptr, *this_update = nullptr, *next_update = nullptr;
    OCSP_single_get0_status(single, &reason, &revoked, &this_update, &next_update);
    const std::int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto this_s = asn1_time_seconds(this_update);
    // Allows the responder's clock to run up to 60 seconds ahead: with now at 1000, a thisUpdate
    // of 1060 passes and 1061 fails. An unreadable time counts as not current.
    if (!this_s || *this_s > now_s + 60)
        return make_error("OCSP response is not current");
    // nextUpdate is optional, and an entry without it has no upper limit here. When present it
    // gets no tolerance: with now at 1000, 1000 passes and 999 fails.
    if (next_update != nullptr) {
        auto next_s = asn1_time_seconds(next_update);
        if (!next_s || *next_s < now_s)
            return make_error("OCSP response is not current");
    }
    return {};
}

// Verifies a signature over message with the signer's public key. The algorithm identifier selects
// the digest and key family, and the key must then fit that family before any verification starts.
// It serves both OCSP responses and the certificates of delegated responders.
Result<void> verify_signature(const ASN1_BIT_STRING* signature, const X509_ALGOR* algorithm,
                              ByteView message, X509* signer) {
    const ASN1_OBJECT* oid = nullptr;
    int param_type = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(&oid, &param_type, &param, algorithm);
    auto unsupported = [&] {
        return make_error("Unsupported signature algorithm OID: " + oid_text(oid));
    };
    EVP_PKEY* key = X509_get0_pubkey(signer);
    if (key == nullptr)
        return make_error("Signature verification failed");
    const EVP_MD* md = nullptr;
    bool rsa = false, pss = false;
    switch (OBJ_obj2nid(oid)) {
        case NID_sha256WithRSAEncryption:
            md = EVP_sha256(), rsa = true;
            break;
        case NID_sha384WithRSAEncryption:
            md = EVP_sha384(), rsa = true;
            break;
        case NID_sha512WithRSAEncryption:
            md = EVP_sha512(), rsa = true;
            break;
        case NID_rsassaPss: {
            // The hash is the one the signature names in its RSASSA-PSS-params.
            if (param_type != V_ASN1_SEQUENCE || param == nullptr)
                return unsupported();
            const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(param);
            const unsigned char* p = ASN1_STRING_get0_data(seq);
            RSA_PSS_PARAMS* params = d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq));
            if (params == nullptr) {
                ERR_clear_error();
                return unsupported();
            }
            // Without an explicit hash md stays null and the signature is refused as unsupported;
            // the standard's default is not filled in.
            if (params->hashAlgorithm != nullptr) {
                const ASN1_OBJECT* hash = nullptr;
                X509_ALGOR_get0(&hash, nullptr, nullptr, params->hashAlgorithm);
                md = certid_digest(hash);
            }
            // hash points into params, so it has to be turned into md before this call. The digest
            // itself belongs to OpenSSL and stays valid.
            RSA_PSS_PARAMS_free(params);
            if (md == nullptr)
                return unsupported();
            rsa = pss = true;
            break;
        }
        case NID_ecdsa_with_SHA256:
            md = EVP_sha256();
            break;
        case NID_ecdsa_with_SHA384:
            md = EVP_sha384();
            break;
        case NID_ecdsa_with_SHA512:
            md = EVP_sha512();
            break;
        default:
            return unsupported();
    }
    if (rsa) {
        const int id = EVP_PKEY_get_base_id(key);
        const int bits = EVP_PKEY_get_bits(key);
        // Both RSA key types are accepted, from 2048 to 8192 bits inclusive. A key of another
        // family fails here even though the algorithm itself is supported.
        if ((id != EVP_PKEY_RSA && id != EVP_PKEY_RSA_PSS) || bits < 2048 || bits > 8192)
            return make_error("Signature verification failed");
    } else {
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
            return unsupported();
        char curve[64] = {};
        size_t curve_len = 0;
        if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curve_len) != 1)
            return unsupported();
        const std::string_view c(curve, curve_len);
        // The same curve can be reported under its OpenSSL or its NIST name, so both spellings of
        // each are listed.
        if (c != "prime256v1" && c != "P-256" && c != "secp384r1" && c != "P-384" &&
            c != "secp521r1" && c != "P-521")
            return unsupported();
    }
    // pctx is set by EVP_DigestVerifyInit and belongs to ctx, so only ctx is freed. After an
    // earlier failure ok stays false and the remaining steps are skipped, but the cleanup below
    // always runs.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    if (ok && pss) {
        // The salt length is recovered from the signature, and MGF1 uses the same digest as the
        // message, so a signature made with a different MGF1 hash does not verify.
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
    } else if (ok && rsa) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    }
    ok = ok && EVP_DigestVerify(ctx, ASN1_STRING_get0_data(signature),
                                static_cast<std::size_t>(ASN1_STRING_length(signature)),
                                message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    // A failed verification leaves entries in OpenSSL's queue; without this, openssl_reason could
    // later report them for an unrelated failure.
    ERR_clear_error();
    if (!ok)
        return make_error("Signature verification failed");
    return {};
}

// Expects basic to be the decoded form of basic_der, since the signature comes from the object and
// the signed bytes from the buffer.
Result<void> verify_with_signer(ByteView basic_der, OCSP_BASICRESP* basic, X509* signer) {
    auto outer = read_tlv(basic_der, 0);
    if (!outer)
        return tl::unexpected(signature_failure_error(outer.error()));
    if (outer->tag != 0x30)
        return tl::unexpected(signature_failure_error(
            Error("expected outer SEQUENCE (0x30), got " + hex_tag(outer->tag))));
    auto inner = read_tlv(basic_der, outer->content_start);
    if (!inner)
        return tl::unexpected(signature_failure_error(inner.error()));
    if (inner->tag != 0x30)
        return tl::unexpected(signature_failure_error(
            Error("expected tbsResponseData SEQUENCE (0x30), got " + hex_tag(inner->tag))));
    // The signature covers the complete tbsResponseData element, header included, so the view
    // starts at the outer contents and runs to the inner end. With a 4-byte outer header, a 4-byte
    // inner header and 200 content bytes, it is bytes 4 up to 208.
    ByteView message = basic_der.subspan(outer->content_start, inner->end - outer->content_start);
    return verify_signature(OCSP_resp_get0_signature(basic), OCSP_resp_get0_tbs_sigalg(basic),
                            message, signer);
}

// Accepts a response signed by the issuer itself or by a certificate included in the response to
// which the issuer has delegated signing. The first signer that works ends the search.
Result<void> verify_ocsp_signature(ByteView basic_der, OCSP_BASICRESP* basic, X509* issuer,
                                   SystemTime now) {
    auto direct = verify_with_signer(basic_der, basic, issuer);
    if (direct)
        return {};
    // Holds the error to return if no signer works. It starts as the issuer's failure and is
    // replaced only by candidates that the issuer signed and marked for OCSP signing, so unrelated
    // certificates do not hide the cause.
    Error current = direct.error();
    const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
    const std::int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
        X509* candidate = sk_X509_value(certs, i);
        // The delegation is checked over the certificate's TBSCertificate as received.
        unsigned char* der = nullptr;
        const int n = i2d_X509(candidate, &der);
        if (n <= 0)
            continue;
        Bytes bytes(der, der + n);
        OPENSSL_free(der);
        auto outer = read_tlv(bytes, 0);
        if (!outer)
            continue;
        auto tbs = read_tlv(bytes, outer->content_start);
        if (!tbs)
            continue;
        const ASN1_BIT_STRING* sig = nullptr;
        const X509_ALGOR* alg = nullptr;
        X509_get0_signature(&sig, &alg, candidate);
        ByteView tbs_bytes =
            ByteView(bytes).subspan(outer->content_start, tbs->end - outer->content_start);
        // The issuer must have signed the candidate directly; longer chains are not followed.
        if (!verify_signature(sig, alg, tbs_bytes, issuer))
            continue;
        // The flag is tested first because OpenSSL reports all usages as set when the extension is
        // absent, which would let any certificate of this issuer pass the second test.
        if (!(X509_get_extension_flags(candidate) & EXFLAG_XKUSAGE) ||
            !(X509_get_extended_key_usage(candidate) & XKU_OCSP_SIGN))
            continue;
        auto not_before = asn1_time_seconds(X509_get0_notBefore(candidate));
        auto not_after = asn1_time_seconds(X509_get0_notAfter(candidate));
        // Both ends of the validity period are inclusive, and a time that cannot be read counts as
        // outside it.
        if (!not_before || !not_after || now_s < *not_before || now_s > *not_after) {
            current = Error(
                "Delegated OCSP responder certificate is not within its validity "
                "period");
            continue;
        }
        auto delegated = verify_with_signer(basic_der, basic, candidate);
        if (delegated)
            return {};
        current = delegated.error();
    }
    return tl::unexpected(current);
}

// Makes a short name for the first certificate of the chain: its common name if that is found in
// the expected place, else a prefix of its key hash. It cannot fail; the last resort is
// "<unknown>".
std::string certificate_label(const std::vector<Bytes>& chain) {
    if (chain.empty())
        return "<unknown>";
    auto cert = decode_certificate(chain.front());
    if (!cert) {
        ERR_clear_error();
        return "<unknown>";
    }
    X509_NAME* subject = X509_get_subject_name(cert->get());
    const int count = X509_NAME_entry_count(subject);
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        // The set number is the index of the relative distinguished name, so only entries of the
        // first one are looked at. A subject of C=US followed by CN=example stops at the second
        // entry and gets the key hash label.
        if (X509_NAME_ENTRY_set(entry) != 0)
            break;
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName)
            continue;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // A common name in another string type, such as UTF8String, is passed over and the key
        // hash is used.
        if (ASN1_STRING_type(value) == V_ASN1_PRINTABLESTRING)
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                               static_cast<std::size_t>(ASN1_STRING_length(value)));
    }
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert->get());
    if (key == nullptr)
        return "<unknown>";
    // Hashes the contents of the key's BIT STRING, the same bytes that build_ocsp_request uses for
    // the key hash.
    const Bytes hash = digest(EVP_sha256(), ASN1_STRING_get0_data(key),
                              static_cast<std::size_t>(ASN1_STRING_length(key)));
    // digest returns an empty result on failure, and the four bytes read below must exist.
    if (hash.size() < 4)
        return "<unknown>";
    return fmt::format("<SPKI {:02x}{:02x}{:02x}{:02x}>", hash[0], hash[1], hash[2], hash[3]);
}

// Only the first subject alternative name counts. If it is neither a DNS name nor an IP address
// the result is empty, even when a DNS name follows.
std::optional<std::string> primary_san(const Bytes& leaf) {
    auto cert = decode_certificate(leaf);
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<std::string> out;
    if (sk_GENERAL_NAME_num(names) > 0) {
        const GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
        if (first->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = first->d.dNSName;
            out.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns)));
        } else if (first->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = first->d.iPAddress;
            const int n = ASN1_STRING_length(ip);
            // The length is the only sign of the address family: 4 bytes are IPv4 and 16 are IPv6.
            // Any other size gives no result, and inet_ntop never reads past the stored bytes.
            if (n == 4 || n == 16) {
                char text[64];
                if (inet_ntop(n == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text,
                              sizeof text) != nullptr)
                    out.emplace(text);
            }
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

}  // namespace tarvex::ocsp_stapler
