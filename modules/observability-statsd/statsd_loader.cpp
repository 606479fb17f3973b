/*
 * Registers the exporter under the provider name "statsd" and supplies the help text for its
 * directives. The loading itself is inherited from the base class template.
 */
#include "modules/observability-statsd/statsd_loader.hpp"

namespace tarvex::statsd {

StatsdLoader::StatsdLoader() : MetricGenerationExporterLoader("statsd") {}

void StatsdLoader::directive_docs(core::DirectiveDocs& docs) {
    // Each entry gives a directive's name, syntax and description first. `baggage` is listed here
    // although the validator handles it apart from the single-argument directives.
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
    // All entries are filed under "observability", the block in which these directives are
    // written.
    for (const auto& doc : entries)
        core::add_directive_doc(docs, "observability", doc);
}

}  // namespace tarvex::statsd
