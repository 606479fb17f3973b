/*
 * Sends TLS metrics through a real emitter into an in-memory sink and checks the name, instrument
 * type, value and attributes of what arrives. Recorder stores the metric events, and the tests
 * read its vector straight after the recording call, so they depend on delivery within that call.
 * For the expiry metric a helper builds signed certificates with a chosen serial number and end
 * date, which lets the table reach negative serials and dates before 1970.
 */
#include "types/tls/tls_metrics.hpp"

#include <gtest/gtest.h>

#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::tls {
namespace {

using namespace testing;
using observability::MetricEvent;

// Keeps metric events and drops other kinds. It has no lock, so events must arrive on the thread
// that reads `metrics`, or be finished before the read.
class Recorder : public observability::ObservabilitySink {
  public:
    // `get` yields null when the event holds another kind. The pointer refers into the by-value
    // parameter, so the metric has to be copied before the call returns.
    void emit(observability::ObservabilityEvent event) override {
        if (auto* m = event.get<MetricEvent>())
            metrics.push_back(*m);
    }
    // Passes a copy of the shared event to `emit`, so both delivery routes end up in the same
    // vector.
    void emit_shared(observability::SharedObservabilityEvent event) override { emit(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return false; }
    std::vector<MetricEvent> metrics;
};

// Turns the attribute list into a map so that comparisons do not depend on attribute order. Each
// value must have a text form, because the optional text is dereferenced directly. If a name
// occurs twice, the later value wins.
std::map<std::string, std::string> attributes(const MetricEvent& m) {
    std::map<std::string, std::string> out;
    for (const auto& a : m.attributes)
        out[std::string(a.name)] = std::string(*observability::attribute_text(a.value));
    return out;
}

// A certificate with the given DER serial contents (ASN.1 INTEGER bytes) and notAfter.
DerBytes certificate(std::vector<std::uint8_t> serial, const char* not_after) {
    // `base` owns the certificate and its key; `x` only borrows the pointer and must not be freed
    // here.
    auto base = make_cert({});
    X509* x = base.cert.get();
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    // Decode the INTEGER from its content bytes, sign bit included.
    std::vector<std::uint8_t> der{0x02, static_cast<std::uint8_t>(serial.size())};
    // The header is the INTEGER tag and a single length byte, so the serial must be shorter than
    // 128 bytes. {0x00, 0xA1} becomes 02 02 00 A1, which is 161. {0xFF, 0x5F} is two's complement
    // for -161.
    der.insert(der.end(), serial.begin(), serial.end());
    const unsigned char* p = der.data();
    // Decodes into the integer already allocated in `n`. The call moves `p` past the bytes it
    // read, which is why it gets a separate pointer.
    d2i_ASN1_INTEGER(&n, &p, static_cast<long>(der.size()));
    // The certificate takes a copy of the integer, so `n` still has to be freed afterwards.
    X509_set_serialNumber(x, n);
    ASN1_INTEGER_free(n);
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), not_after);
    // Signing has to come after the changes, because serial and notAfter are part of the signed
    // data.
    X509_sign(x, base.key.get(), EVP_sha256());
    return to_der(x);
}

TEST(TlsMetrics, ConnectionMetrics) {
    auto sink = std::make_shared<Recorder>();
    auto emitter = std::make_shared<const observability::ObservabilityEmitter>(
        std::vector<std::shared_ptr<observability::ObservabilitySink>>{sink}, std::nullopt);
    // The duration goes in as milliseconds and is recorded in seconds as a double: 1500 ms becomes
    // 1.5.
    record_tls_handshake_duration(emitter, "example.com", std::chrono::milliseconds(1500),
                                  "TLSv1.3", "TLS13_AES_128_GCM_SHA256", handshake_success);
    record_tls_handshake(emitter, global_host_label, handshake_error);
    // The value is a signed change, not a total: -1 stands for one connection closing, hence the
    // up-down counter and the int64 value.
    update_tls_connections_active(emitter, "example.com", -1);
    ASSERT_EQ(sink->metrics.size(), 3u);
    const auto& d = sink->metrics[0];
    EXPECT_EQ(d.name, "tarvex.tls.handshake.duration");
    EXPECT_EQ(d.instrument.type, observability::InstrumentKind::Type::Histogram);
    EXPECT_EQ(std::get<double>(d.value), 1.5);
    EXPECT_EQ(attributes(d),
              (std::map<std::string, std::string>{{"tarvex.host", "example.com"},
                                                  {"tls.protocol.version", "TLSv1.3"},
                                                  {"tls.cipher_suite", "TLS13_AES_128_GCM_SHA256"},
                                                  {"tarvex.tls.handshake.result", "success"}}));
    EXPECT_EQ(sink->metrics[1].name, "tarvex.tls.handshake.total");
    // std::get throws if the variant holds another type, so this also pins the counter to an
    // unsigned value.
    EXPECT_EQ(std::get<std::uint64_t>(sink->metrics[1].value), 1u);
    EXPECT_EQ(attributes(sink->metrics[1])["tarvex.host"], "_global");
    EXPECT_EQ(attributes(sink->metrics[1])["tarvex.tls.handshake.result"], "error");
    EXPECT_EQ(std::get<std::int64_t>(sink->metrics[2].value), -1);
    EXPECT_EQ(sink->metrics[2].instrument.type, observability::InstrumentKind::Type::UpDownCounter);
}

TEST(TlsMetrics, CertificateNotAfter) {
    auto sink = std::make_shared<Recorder>();
    auto emitter = std::make_shared<const observability::ObservabilityEmitter>(
        std::vector<std::shared_ptr<observability::ObservabilitySink>>{sink}, std::nullopt);
    struct Case {
        std::vector<std::uint8_t> serial;
        const char* not_after;
        // No value means that no metric may be sent for this certificate.
        std::optional<std::uint64_t> value;
        std::string serial_text = {};
    };
    // Dates become Unix seconds: the start of 2030 is 1893456000, while 1969-12-31 23:59:59 would
    // be -1 and is reported as 0. Serials become lowercase hex without leading zeros but with
    // inner ones kept: 01 00 0f gives "1000f", 00 A1 gives "a1", and a lone 00 gives "0".
    const std::vector<Case> cases = {
        {{0x00, 0xA1}, "20300101000000Z", 1893456000u, "a1"},
        {{0x00}, "19691231235959Z", 0u, "0"},
        {{0x01, 0x00, 0x0f}, "20300101000000Z", 1893456000u, "1000f"},
        {{0xFF, 0x5F}, "20300101000000Z", std::nullopt},  // negative
    };
    for (const auto& c : cases) {
        // The recorder is shared by the rows, so the size check below needs it emptied first.
        sink->metrics.clear();
        record_certificate_not_after(emitter, "manual", "example.com",
                                     certificate(c.serial, c.not_after));
        if (!c.value) {
            EXPECT_TRUE(sink->metrics.empty());
            continue;
        }
        ASSERT_EQ(sink->metrics.size(), 1u) << c.serial_text;
        const auto& m = sink->metrics[0];
        EXPECT_EQ(m.name, "tarvex.tls.certificate_not_after");
        EXPECT_EQ(m.instrument.type, observability::InstrumentKind::Type::Gauge);
        EXPECT_EQ(std::get<std::uint64_t>(m.value), *c.value);
        EXPECT_EQ(attributes(m), (std::map<std::string, std::string>{
                                     {"tarvex.host", "example.com"},
                                     {"tarvex.tls.provider", "manual"},
                                     {"crypto.certificate.serial_number", c.serial_text}}));
    }
    sink->metrics.clear();
    // These bytes are a well-formed DER sequence holding the integer 1, but not a certificate, so
    // parsing fails and no metric is sent.
    record_certificate_not_after(emitter, "manual", "h", DerBytes{0x30, 0x03, 0x02, 0x01, 0x01});
    EXPECT_TRUE(sink->metrics.empty());

    // Without sinks nothing is built or sent.
    auto silent = std::make_shared<const observability::ObservabilityEmitter>();
    // There is nothing to inspect after these two calls; the test passes if they return normally,
    // also for a null emitter.
    record_tls_handshake(silent, "h", handshake_success);
    record_tls_handshake(nullptr, "h", handshake_success);
}

}  // namespace
}  // namespace tarvex::tls
