/*
 * Decides whether a served leaf may stay in use or a new one is due. judge_certificate first
 * copies the installed fetcher, derives the renewal identifier from the leaf and awaits the
 * authority's window. When there is no fetcher, no identifier or no window, it falls through to
 * certificate_time_valid, which weighs the remaining time against renewal_threshold. The fetcher
 * is process-wide state behind one mutex. The serial is read straight from the DER, because the
 * identifier needs the octets exactly as encoded.
 */
#include "modules/tls-acme/provision/validity.hpp"

#include <mutex>

#include <openssl/x509v3.h>

#include "modules/tls-acme/provision/jws.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/openssl_handles.hpp"

namespace tarvex::tls_acme {

namespace {

std::mutex fetcher_mutex;
// Built on first use, so static initialisation order does not matter. Hold fetcher_mutex while
// touching the returned reference.
RenewalInformationFetcher& fetcher_slot() {
    static RenewalInformationFetcher fetcher;
    return fetcher;
}

// A clock set before 1970 counts as 0.
std::int64_t unix_now() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now < 0 ? 0 : now;
}

// One DER header: tag, then the content's offset and length. Short form and long form with
// one to four length octets; the content must lie inside `der`.
struct DerItem {
    std::uint8_t tag = 0;
    std::size_t content = 0;
    std::size_t length = 0;
};

// Example: octets 30 82 01 0a give tag 0x30; 0x82 announces two length octets, so length = (1 <<
// 8) | 0x0a = 266 and content = at + 4. Tag numbers that need more than one octet are not handled.
std::optional<DerItem> der_item(std::span<const std::uint8_t> der, std::size_t at) {
    if (at + 2 > der.size()) {
        return std::nullopt;
    }
    DerItem item;
    item.tag = der[at];
    std::size_t p = at + 1;
    const std::uint8_t first = der[p++];
    if (first < 0x80) {
        item.length = first;
    } else {
        const std::size_t count = first & 0x7f;
        // A count of 0 is the indefinite form, which DER forbids. Four octets at most keep the
        // shifts within 32 bits.
        if (count == 0 || count > 4 || p + count > der.size()) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < count; ++i) {
            item.length = (item.length << 8) | der[p++];
        }
    }
    item.content = p;
    // p is at most der.size() here, so the subtraction cannot wrap, whereas p + length might where
    // size_t is 32 bits.
    if (item.length > der.size() - p) {
        return std::nullopt;
    }
    return item;
}

}  // namespace

// A 90-day lifetime of 7776000 seconds gives 2592000, so renewal falls due with less than 30 days
// left.
std::int64_t renewal_threshold(std::int64_t lifetime) {
    if (lifetime < 0) {
        return 86400;
    }
    return lifetime / 3;
}

Result<bool> certificate_time_valid(const tls::DerBytes& der, std::int64_t now_unix) {
    auto validity = tls::certificate_validity(der);
    if (!validity) {
        return tl::unexpected(Error("failed to parse x509 certificate"));
    }
    const std::int64_t remaining = validity->not_after - now_unix;
    if (remaining < 0) {
        return false;
    }
    return remaining >= renewal_threshold(validity->not_after - validity->not_before);
}

Result<bool> certificate_time_valid(const tls::DerBytes& der) {
    return certificate_time_valid(der, unix_now());
}

// Walks the outer SEQUENCE, the inner one, then the serial. A sign octet is kept: 02 03 00 87 65
// yields 00 87 65, where a parsed number would lose the leading zero.
std::vector<std::uint8_t> serial_octets_from_der(std::span<const std::uint8_t> der) {
    auto outer = der_item(der, 0);
    if (!outer || outer->tag != 0x30) {
        return {};
    }
    auto tbs = der_item(der, outer->content);
    if (!tbs || tbs->tag != 0x30) {
        return {};
    }
    std::size_t at = tbs->content;
    auto next = der_item(der, at);
    // The version field is optional and sits under context tag 0; version 1 certificates omit it
    // and start with the serial.
    if (next && next->tag == 0xa0) {
        at = next->content + next->length;
        next = der_item(der, at);
    }
    if (!next || next->tag != 0x02) {
        return {};
    }
    return {der.begin() + static_cast<std::ptrdiff_t>(next->content),
            der.begin() + static_cast<std::ptrdiff_t>(next->content + next->length)};
}

Result<RenewalIdentifier> renewal_identifier(const tls::DerBytes& der) {
    tls::ossl::X509Ptr cert = tls::ossl::decode_certificate(der.data(), der.size());
    if (!cert) {
        return tl::unexpected(Error("failed to parse x509 certificate: not a certificate"));
    }
    if (X509_get_ext_count(cert.get()) <= 0) {
        return tl::unexpected(Error("x509 certificate does not have any extensions"));
    }
    std::optional<std::string> key_id;
    for (int i = 0; i < X509_get_ext_count(cert.get()) && !key_id; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_authority_key_identifier) {
            continue;
        }
        // The decoded structure belongs to this loop and is freed below, whether or not it carries
        // a key id.
        auto* aki = static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(ext));
        if (aki == nullptr) {
            continue;
        }
        if (aki->keyid != nullptr) {
            key_id = base64url_encode(std::span<const std::uint8_t>(
                aki->keyid->data, static_cast<std::size_t>(aki->keyid->length)));
        }
        AUTHORITY_KEYID_free(aki);
    }
    if (!key_id) {
        return tl::unexpected(Error("x509 certificate does not have an AKI extension"));
    }
    const auto serial = serial_octets_from_der(der);
    return RenewalIdentifier{std::move(*key_id), base64url_encode(serial)};
}

void set_renewal_information_fetcher(RenewalInformationFetcher fetcher) {
    std::lock_guard lock(fetcher_mutex);
    fetcher_slot() = std::move(fetcher);
}

boost::asio::awaitable<Result<bool>> judge_certificate(const AcmeConfig& config,
                                                       const tls::DerBytes& leaf) {
    // Copied under the lock and called after it is released: a std::mutex must not stay locked
    // over a co_await, which may resume on another thread.
    RenewalInformationFetcher fetcher;
    {
        std::lock_guard lock(fetcher_mutex);
        fetcher = fetcher_slot();
    }
    if (fetcher) {
        // A leaf without a usable identifier is no error here; the lifetime rule decides instead.
        if (auto id = renewal_identifier(leaf)) {
            std::optional<RenewalWindow> window = co_await fetcher(config, *id);
            if (window) {
                // The authority's window moves renewal in time, but never past the end of the
                // certificate: a start beyond it would keep serving an expired certificate and
                // never order a new one.
                auto validity = tls::certificate_validity(leaf);
                if (!validity) {
                    co_return tl::unexpected(Error("failed to parse x509 certificate"));
                }
                co_return std::chrono::system_clock::now() < window->start&& unix_now() <
                    validity->not_after;
            }
        }
    }
    co_return certificate_time_valid(leaf);
}

}  // namespace tarvex::tls_acme
