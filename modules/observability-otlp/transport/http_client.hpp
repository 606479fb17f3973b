#pragma once

// Setting up the transports of one client set: an HTTP transport over the server's outbound
// client or a gRPC channel per signal, and whom they trust: the system's roots plus the
// bundled web PKI roots, or nobody's word at all with `no_verification`.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http-client/tls_client.hpp"
#include "modules/observability-otlp/transport/client.hpp"

namespace tarvex::otlp::transport {

// Trust anchors: DER certificates, the same as one PEM text for the gRPC library.
struct OtlpTrustStore {
    http_client::SharedCertificateList certificates;
    std::string pem;
    std::size_t system_roots = 0;  // how many came from the system
};

// Reads the system's roots afresh ($SSL_CERT_FILE, else the PEM files of $SSL_CERT_DIR, else
// the system bundle) and adds the bundled web PKI roots; warns through the process logger when
// the system's roots are unreadable, empty or unusable.
OtlpTrustStore load_trust_roots();

// Whether a text may be sent as a header or metadata value: no control byte but tab.
bool valid_header_value(std::string_view value) noexcept;

// Whether a text may be sent as gRPC text metadata: visible ASCII and spaces only.
bool valid_metadata_value(std::string_view value) noexcept;

Result<std::shared_ptr<const OtlpHttpTransport>> build_http_transport(
    std::string endpoint, bool json, bool no_verification, std::optional<std::string> authorization,
    bool gzip, const TransportTuning& tuning = {});

Result<std::shared_ptr<const GrpcSignalClient>> build_grpc_client(
    Signal signal, const std::string& endpoint, bool no_verification,
    std::optional<std::string> authorization, bool gzip);

}  // namespace tarvex::otlp::transport
