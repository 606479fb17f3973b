#pragma once

// One OCSP exchange for one served chain: find the responder in the leaf, POST the request,
// check the answer and work out when to ask again.

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http-client/tls_client.hpp"
#include "modules/ocsp-stapler/ocsp_der.hpp"

namespace tarvex::ocsp_stapler {

// The client settings every exchange of the refresh task shares.
struct OcspHttpClient {
    http_client::TlsClientOptions tls;
};
using SharedOcspHttpClient = std::shared_ptr<const OcspHttpClient>;

// The system roots and the built-in public roots, for clients that trust both.
http_client::SharedCertificateList outbound_trust_roots(std::vector<std::string>* errors = nullptr);

struct OcspFetchResult {
    Bytes response_der;  // the body as received, stapled unchanged
    SystemTime refresh_at;
    std::optional<CertStatusKind> cert_status;
    // The earliest nextUpdate of the response's entries: it is not stapled past this time.
    std::optional<SystemTime> expires_at;
};

struct OcspSkipped {};
using OcspOutcome = std::variant<OcspSkipped, Error, OcspFetchResult>;

boost::asio::awaitable<OcspOutcome> fetch_ocsp_response(std::vector<Bytes> chain,
                                                        SharedOcspHttpClient client);

// The checks of a fetched body, apart from the transport: decoding, signature, entries.
OcspOutcome evaluate_ocsp_response(Bytes body, X509* leaf, X509* issuer, SystemTime now);

// "404 Not Found", "<unknown status code>" for codes without a reason phrase.
std::string status_with_reason(unsigned status);

}  // namespace tarvex::ocsp_stapler
