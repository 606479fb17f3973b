#pragma once

// Whether a certificate is still current: by the authority's renewal information when it
// offers a window, otherwise by the share of its lifetime that remains.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_acme {

struct AcmeConfig;

// The certificate identifier of RFC 9773: base64url of the authority key identifier's key id,
// "." is not included; the two texts are kept apart.
struct RenewalIdentifier {
    std::string key_identifier;
    std::string serial;
};

struct RenewalWindow {
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::optional<std::string> explanation_url;
};

// Good while at least a third of the lifetime remains (a day when the validity dates are
// reversed); an expired certificate is never good. An error when the DER is not a certificate.
Result<bool> certificate_time_valid(const tls::DerBytes& der, std::int64_t now_unix);
Result<bool> certificate_time_valid(const tls::DerBytes& der);

// The renewal threshold in seconds for a lifetime in seconds.
std::int64_t renewal_threshold(std::int64_t lifetime);

Result<RenewalIdentifier> renewal_identifier(const tls::DerBytes& der);
// The content octets of the certificate's serial INTEGER, taken from the DER as encoded; empty
// when the DER does not have the certificate's shape.
std::vector<std::uint8_t> serial_octets_from_der(std::span<const std::uint8_t> der);

// Asks the authority for the suggested renewal window; none when it has none to give. Unset
// until a renewal-information client is installed, which makes every judgement fall back to
// the lifetime rule.
using RenewalInformationFetcher =
    std::function<boost::asio::awaitable<std::optional<RenewalWindow>>(const AcmeConfig&,
                                                                       const RenewalIdentifier&)>;
void set_renewal_information_fetcher(RenewalInformationFetcher fetcher);

// Good, not good, or an error when the leaf does not parse.
boost::asio::awaitable<Result<bool>> judge_certificate(const AcmeConfig& config,
                                                       const tls::DerBytes& leaf);

}  // namespace tarvex::tls_acme
