/*
 * Ties the `console` exporter into the server: it declares which events the exporter takes, how
 * its configuration block is checked, and which module does the writing. The constructor hands the
 * name and the event kinds to the base loader, and the two factory methods supply the validator
 * and the running module.
 */
#include "modules/observability-consolelog/console_loader.hpp"

#include "core/provider_validation.hpp"
#include "modules/observability-consolelog/console_module.hpp"
#include "types/observability/log_formatter.hpp"

namespace tarvex::consolelog {

namespace obs = observability;

namespace {

// The console's own directive is `format`; the chosen format checks the rest of the block.
class ConsoleValidator final : public core::ProviderValidator {
  public:
    // Holds no state of its own. For a block with `format yaml` and no such format registered, the
    // result is the error "`logformat` provider not found: yaml".
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override {
        return core::validate_provider_subblock(block, context, "format",
                                                obs::kAccessLogFormatCategory, "text");
    }
};

// Has to agree with `console_line`, which makes text from access-log and application records and
// gives nothing for other events.
obs::QueueSink::Kinds console_kinds() {
    obs::QueueSink::Kinds kinds;
    kinds.access_log = true;
    kinds.log = true;
    kinds.metric = false;
    kinds.traces = false;
    return kinds;
}

}  // namespace

ConsoleLoader::ConsoleLoader()
    : ProcessExporterLoader(
          std::make_shared<const obs::ExporterState>("console", console_kinds())) {}

std::shared_ptr<core::ProviderValidator> ConsoleLoader::make_validator() const {
    return std::make_shared<ConsoleValidator>();
}

std::shared_ptr<obs::ProcessExporterModule> ConsoleLoader::make_module(
    std::shared_ptr<obs::ObservabilityQueue> queue, std::shared_ptr<core::CancellationToken> token,
    core::TypedRegistriesHandle registries) const {
    return std::make_shared<ConsoleModule>(std::move(queue), std::move(token),
                                           std::move(registries));
}

void ConsoleLoader::directive_docs(core::DirectiveDocs& docs) {
    core::add_directive_doc(
        docs, "observability",
        {"format", "format { ... }",
         "This directive configures the log format for the console provider. Delegates to a log "
         "format sub-block (text or json).",
         std::nullopt, false, std::nullopt});
}

}  // namespace tarvex::consolelog
