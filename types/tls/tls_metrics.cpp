#include "types/tls/tls_metrics.hpp"

#include <string>

#include <openssl/bn.h>

#include "types/tls/openssl_handles.hpp"

namespace tarvex::tls {

namespace {

using observability::Attribute;
using observability::InstrumentKind;
using observability::MetricEvent;

bool has_sinks(const observability::SharedObservabilityEmitter& emitter) {
    return emitter && !emitter->sinks().empty();
}

// Lower-case hexadecimal magnitude without leading zeros; none for a negative number.
std::optional<std::string> serial_hex(const ASN1_INTEGER* serial) {
    if (serial == nullptr || ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) {
        return std::nullopt;
    }
    static constexpr char digits[] = "0123456789abcdef";
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    const int length = ASN1_STRING_length(serial);
    std::string hex;
    for (int i = 0; i < length; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    std::size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : hex.substr(first);
}

// The result texts are constants; anything else a caller passes is copied.
observability::AttributeValue result_value(std::string_view result) {
    if (result == handshake_success)
        return observability::FixedText(handshake_success);
    if (result == handshake_error)
        return observability::FixedText(handshake_error);
    return std::string(result);
}

}  // namespace

void record_tls_handshake(const observability::SharedObservabilityEmitter& emitter,
                          std::string_view host, std::string_view result) {
    if (!has_sinks(emitter)) {
        return;
    }
    MetricEvent metric;
    metric.name = "tarvex.tls.handshake.total";
    metric.description = "Total TLS handshake attempts";
    metric.unit = "{handshake}";
    metric.instrument = InstrumentKind::counter();
    metric.value = std::uint64_t{1};
    metric.attributes = {Attribute{"tarvex.host", std::string(host)},
                         Attribute{"tarvex.tls.handshake.result", result_value(result)}};
    observability::emit_event(emitter, std::move(metric));
}

void update_tls_connections_active(const observability::SharedObservabilityEmitter& emitter,
                                   std::string_view host, std::int64_t delta) {
    if (!has_sinks(emitter)) {
        return;
    }
    MetricEvent metric;
    metric.name = "tarvex.tls.connections.active";
    metric.description = "Currently open TLS connections";
    metric.unit = "{connection}";
    metric.instrument = InstrumentKind::up_down_counter();
    metric.value = delta;
    metric.attributes = {Attribute{"tarvex.host", std::string(host)}};
    observability::emit_event(emitter, std::move(metric));
}

void record_tls_handshake_duration(const observability::SharedObservabilityEmitter& emitter,
                                   std::string_view host, std::chrono::nanoseconds duration,
                                   std::string_view protocol_version, std::string_view cipher_suite,
                                   std::string_view result) {
    if (!has_sinks(emitter)) {
        return;
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanos = (duration - whole).count();
    MetricEvent metric;
    metric.name = "tarvex.tls.handshake.duration";
    metric.description = "TLS handshake latency";
    metric.unit = "s";
    metric.instrument = InstrumentKind::histogram();
    metric.value = static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
    metric.attributes = {Attribute{"tarvex.host", std::string(host)},
                         Attribute{"tls.protocol.version", std::string(protocol_version)},
                         Attribute{"tls.cipher_suite", std::string(cipher_suite)},
                         Attribute{"tarvex.tls.handshake.result", result_value(result)}};
    observability::emit_event(emitter, std::move(metric));
}

void record_certificate_not_after(const observability::SharedObservabilityEmitter& emitter,
                                  std::string_view provider, std::string_view host,
                                  const DerBytes& certificate) {
    if (!has_sinks(emitter)) {
        return;
    }
    ossl::X509Ptr cert = ossl::decode_certificate(certificate.data(), certificate.size());
    if (!cert) {
        return;
    }
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
        return;
    }
    const std::int64_t not_after = static_cast<std::int64_t>(timegm(&tm));
    auto serial = serial_hex(X509_get0_serialNumber(cert.get()));
    if (!serial) {
        return;
    }
    MetricEvent metric;
    metric.name = "tarvex.tls.certificate_not_after";
    metric.description = "Certificate `notAfter` field as Unix epoch seconds";
    metric.unit = "s";
    metric.instrument = InstrumentKind::gauge();
    metric.value = static_cast<std::uint64_t>(not_after < 0 ? 0 : not_after);
    metric.attributes = {Attribute{"tarvex.host", std::string(host)},
                         Attribute{"tarvex.tls.provider", std::string(provider)},
                         Attribute{"crypto.certificate.serial_number", std::move(*serial)}};
    observability::emit_event(emitter, std::move(metric));
}

}  // namespace tarvex::tls
