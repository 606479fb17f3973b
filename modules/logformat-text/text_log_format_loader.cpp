/*
 * Makes the `text` log format available to the access and the application log categories.
 * Validators are stored under a pair of provider name and category, while formatters go as
 * factories into a separate registry for each category. The directive docs are added under
 * "observability".
 */
#include "modules/logformat-text/text_log_format_loader.hpp"

#include "modules/logformat-text/text_format_validator.hpp"
#include "modules/logformat-text/text_formatters.hpp"
#include "types/observability/log_formatter.hpp"

namespace tarvex::logformat_text {

namespace obs = observability;

void TextLogFormatLoader::register_provider_validators(core::ProviderValidators& validators) {
    // Both categories point to this one validator, so it has to handle the configuration of
    // either.
    auto validator = std::make_shared<TextFormatValidator>();
    validators[{"text", std::string(obs::kAccessLogFormatCategory)}] = validator;
    validators[{"text", std::string(obs::kApplicationLogFormatCategory)}] = validator;
}

core::TypedRegistriesHandle TextLogFormatLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    // The formatters hold no state: one of each serves every record.
    auto access = std::make_shared<TextAccessLogFormatter>();
    auto application = std::make_shared<TextApplicationLogFormatter>();
    // The factory hands out the captured instance instead of building a new one, and its shared
    // pointer keeps the formatter alive after this function returns.
    core::register_provider<obs::AccessLogFormatRegistry>(
        *registries, "text", [access]() -> std::shared_ptr<obs::LogFormatter> { return access; });
    core::register_provider<obs::ApplicationLogFormatRegistry>(
        *registries, "text",
        [application]() -> std::shared_ptr<obs::LogFormatter> { return application; });
    return registries;
}

void TextLogFormatLoader::directive_docs(core::DirectiveDocs& docs) {
    // Static storage lets the entries outlive this call.
    static constexpr core::DirectiveDoc entries[] = {
        {"fields", "fields <name>...",
         "This directive specifies the log field names to include in text output. Empty means "
         "all fields.",
         std::nullopt, false, std::nullopt},
        {"access_pattern", "access_pattern <pattern>",
         "This directive specifies the access log format pattern for text output.", std::nullopt,
         false, std::nullopt},
        {"timestamp_format", "timestamp_format <format>",
         "This directive specifies the timestamp format for text log output.", std::nullopt, false,
         std::nullopt},
    };
    for (const auto& doc : entries)
        core::add_directive_doc(docs, "observability", doc);
}

}  // namespace tarvex::logformat_text
