#include "modules/observability-statsd/statsd_loader.hpp"

#include "modules/observability-statsd/statsd_config.hpp"
#include "modules/observability-statsd/statsd_exporter.hpp"

namespace tarvex::statsd {

namespace obs = observability;

namespace {

obs::QueueSink::Kinds metric_kinds() {
    obs::QueueSink::Kinds kinds;
    kinds.access_log = false;
    kinds.log = false;
    kinds.metric = true;
    kinds.traces = false;
    return kinds;
}

}  // namespace

StatsdLoader::StatsdLoader()
    : GenerationExporterLoader(
          std::make_shared<const obs::ExporterState>("statsd", metric_kinds(), true)) {}

std::shared_ptr<core::ProviderValidator> StatsdLoader::make_validator() const {
    return std::make_shared<StatsdProviderValidator>();
}

std::shared_ptr<core::Module> StatsdLoader::make_module(
    std::shared_ptr<obs::ObservabilityQueue> queue,
    std::shared_ptr<core::CancellationToken> token) const {
    return std::make_shared<StatsdModule>(std::move(queue), std::move(token));
}

void StatsdLoader::directive_docs(core::DirectiveDocs& docs) {
    static constexpr core::DirectiveDoc entries[] = {
        {"host", "host <hostname>",
         "This directive specifies the hostname or IP address of the StatsD server.", std::nullopt,
         false, std::nullopt},
        {"port", "port <number>", "This directive specifies the UDP port of the StatsD server.",
         std::nullopt, false, std::nullopt},
        {"prefix", "prefix <string>",
         "This directive prepends a prefix to all StatsD metric names.", std::nullopt, false,
         std::nullopt},
        {"datadog", "datadog [bool]",
         "This directive enables DogStatsD extensions (tags and the histogram metric type).",
         std::nullopt, false, std::nullopt},
        {"baggage", "baggage { ... }",
         "This directive configures baggage key promotion for StatsD. Contains key blocks with "
         "attribute and max_distinct. Promoted keys are rendered as DogStatsD tags.",
         std::nullopt, false, std::nullopt},
    };
    for (const auto& doc : entries)
        core::add_directive_doc(docs, "observability", doc);
}

}  // namespace tarvex::statsd
