#pragma once

// The exporter settings of one `otlp` observability block, read anew for every queued message,
// and the pipeline key that tells which running pipelines those settings belong to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_configuration.hpp"
#include "types/observability/baggage.hpp"

namespace opentelemetry::proto::resource::v1 {
class Resource;
}

namespace tarvex::otlp {

inline constexpr std::string_view kDefaultServiceName = "tarvex";
inline constexpr std::uint64_t kDefaultBatchSize = 512;
inline constexpr std::chrono::seconds kDefaultExportInterval{5};
inline constexpr std::chrono::seconds kDefaultReadInterval{30};
inline constexpr std::chrono::seconds kExportTimeout{30};
inline constexpr std::size_t kBufferCapacity = 2048;

enum class LogStyle : std::uint8_t { Modern, Legacy };

struct OtlpSignalSettings {
    std::optional<std::uint64_t> export_batch_size;
    std::string endpoint;
    std::string protocol;
    std::optional<std::string> authorization;
    std::optional<std::chrono::nanoseconds> export_interval;
    std::optional<std::chrono::nanoseconds> read_interval;
    bool gzip = false;
    std::optional<bool> exemplars;
    std::optional<bool> native_histograms;
};

struct OtlpSettings {
    std::optional<OtlpSignalSettings> logs;
    std::optional<OtlpSignalSettings> metrics;
    std::optional<OtlpSignalSettings> traces;
    std::string service_name{kDefaultServiceName};
    std::vector<observability::BaggagePromotionRule> baggage_rules;
    // The block's top-level `authorization`, used by signals without one of their own.
    std::optional<std::string> authorization;
    bool no_verification = false;
    LogStyle log_style = LogStyle::Modern;
};

// The settings of `logs`, `metrics` or `traces`; none when the first entry has no string endpoint.
std::optional<OtlpSignalSettings> read_signal_settings(const core::ServerConfigurationBlock& block,
                                                       std::string_view signal);

// "grpc" for an endpoint URI whose port is 4317, "http/protobuf" otherwise.
std::string default_protocol(std::string_view endpoint);

// The rules of the first `baggage` entry, for every signal they name.
std::vector<observability::BaggagePromotionRule> read_baggage_rules(
    const core::ServerConfigurationBlock& block);

OtlpSettings read_otlp_settings(const core::ServerConfigurationBlock& block);

// `no_verification`: absent or with an argument that is not a boolean, verification stays on; a
// bare `no_verification` turns it off, a boolean says which.
bool read_no_verification(const core::ServerConfigurationBlock& block);

// Equal settings give equal keys, different ones different keys. The baggage rules are not part
// of it; the exporter-level authorization is, so that a rotated credential takes effect.
std::string signal_key(const std::optional<OtlpSignalSettings>& signal, bool metrics);
std::string pipeline_key(const OtlpSettings& settings);

// service.name, process.pid and process.start_time (now, in whole seconds).
opentelemetry::proto::resource::v1::Resource build_resource(std::string_view service_name);

}  // namespace tarvex::otlp
