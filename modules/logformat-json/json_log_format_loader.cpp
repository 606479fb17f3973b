/*
 * Plugs the JSON formatters into the server under the name "json", once for access logs and once
 * for application logs. Validators are keyed by name and category, while formatters go into one
 * registry per kind, so the same name can serve both without a clash.
 */
#include "modules/logformat-json/json_log_format_loader.hpp"

#include "modules/logformat-json/json_formatters.hpp"
#include "types/observability/log_formatter.hpp"

namespace tarvex::logformat_json {

namespace obs = observability;

namespace {

// Only `fields` belongs to this format; `access_pattern` and `timestamp_format` are left to
// the unused-directive report.
class JsonFormatValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override {
        return obs::validate_log_fields_directive(block, context);
    }
};

}  // namespace

void JsonLogFormatLoader::register_provider_validators(core::ProviderValidators& validators) {
    // One instance serves both categories; it has no members, so nothing can leak from one use to
    // the other.
    auto validator = std::make_shared<JsonFormatValidator>();
    validators[{"json", std::string(obs::kAccessLogFormatCategory)}] = validator;
    validators[{"json", std::string(obs::kApplicationLogFormatCategory)}] = validator;
}

core::TypedRegistriesHandle JsonLogFormatLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    // Each formatter is built once. The factories below hold it by shared pointer and return that
    // same object on every call, so a formatter must stay free of per-record state.
    auto access = std::make_shared<JsonAccessLogFormatter>();
    auto application = std::make_shared<JsonApplicationLogFormatter>();
    core::register_provider<obs::AccessLogFormatRegistry>(
        *registries, "json", [access]() -> std::shared_ptr<obs::LogFormatter> { return access; });
    core::register_provider<obs::ApplicationLogFormatRegistry>(
        *registries, "json",
        [application]() -> std::shared_ptr<obs::LogFormatter> { return application; });
    return registries;
}

void JsonLogFormatLoader::directive_docs(core::DirectiveDocs& docs) {
    core::add_directive_doc(
        docs, "observability",
        {"fields", "fields <name>...",
         "This directive specifies the log field names to include in JSON output. Empty means all "
         "fields.",
         std::nullopt, false, std::nullopt});
}

}  // namespace tarvex::logformat_json
