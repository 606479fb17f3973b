/*
 * Connects the log-file exporter to the server: it declares the exporter "file" with the event
 * kinds it takes, creates its validator and module, and supplies the help texts of its directives.
 * The file system given to the loader is handed on to the modules it makes, so a substitute passed
 * in here reaches them all.
 */
#include "modules/observability-logfile/logfile_loader.hpp"

#include "modules/observability-logfile/logfile_module.hpp"
#include "modules/observability-logfile/logfile_validator.hpp"

namespace tarvex::logfile {

namespace obs = observability;

namespace {

// Has to agree with LogFileWriter::handle(), which writes access-log and application records and
// passes over any other event; a kind switched on here alone would be queued and then dropped.
obs::QueueSink::Kinds file_kinds() {
    obs::QueueSink::Kinds kinds;
    kinds.access_log = true;
    kinds.log = true;
    kinds.metric = false;
    kinds.traces = false;
    return kinds;
}

}  // namespace

LogFileLoader::LogFileLoader(std::shared_ptr<LogFileSystem> fs)
    : ProcessExporterLoader(std::make_shared<const obs::ExporterState>("file", file_kinds())),
      fs_(std::move(fs)) {}

std::shared_ptr<core::ProviderValidator> LogFileLoader::make_validator() const {
    return std::make_shared<LogFileValidator>();
}

// The queue, token and registries are moved into the new module, but fs_ is copied, because the
// loader keeps it for later calls.
std::shared_ptr<obs::ProcessExporterModule> LogFileLoader::make_module(
    std::shared_ptr<obs::ObservabilityQueue> queue, std::shared_ptr<core::CancellationToken> token,
    core::TypedRegistriesHandle registries) const {
    return std::make_shared<LogFileModule>(std::move(queue), std::move(token),
                                           std::move(registries), fs_);
}

// These names are plain text, tied to the code only by spelling: LogFileWriter::handle() looks up
// the same eight directives by name, so a renamed directive has to change in both places.
void LogFileLoader::directive_docs(core::DirectiveDocs& docs) {
    static constexpr core::DirectiveDoc entries[] = {
        {"access_log", "access_log <path>",
         "This directive specifies the path to the access log file.", std::nullopt, false,
         std::nullopt},
        {"access_log_rotate_size", "access_log_rotate_size <size>",
         "This directive specifies the maximum size of the access log file before rotation.",
         std::nullopt, false, std::nullopt},
        {"access_log_rotate_keep", "access_log_rotate_keep <count>",
         "This directive specifies the number of rotated access log files to keep.", std::nullopt,
         false, std::nullopt},
        {"error_log", "error_log <path>",
         "This directive specifies the path to the error log file.", std::nullopt, false,
         std::nullopt},
        {"error_log_rotate_size", "error_log_rotate_size <size>",
         "This directive specifies the maximum size of the error log file before rotation.",
         std::nullopt, false, std::nullopt},
        {"error_log_rotate_keep", "error_log_rotate_keep <count>",
         "This directive specifies the number of rotated error log files to keep.", std::nullopt,
         false, std::nullopt},
        {"format", "format { ... }",
         "This directive configures the access log format. Delegates to a log format sub-block "
         "(text or json).",
         std::nullopt, false, std::nullopt},
        {"error_format", "error_format { ... }",
         "This directive configures the error log format. Delegates to a log format sub-block "
         "(text or json).",
         std::nullopt, false, std::nullopt},
    };
    // Files each entry under "observability", the block these directives are documented for.
    for (const auto& doc : entries)
        core::add_directive_doc(docs, "observability", doc);
}

}  // namespace tarvex::logfile
