/*
 * Runs validators over a configuration, collects their findings and turns the result into log
 * lines or JSON. One context travels through the whole pass: validators mark directives as handled
 * and add diagnostics to it, and after each block those diagnostics move into the result. The
 * global block comes first, then the scopes listed by the loaders. A validator error ends the pass
 * and makes the result invalid, whereas unclaimed directives are reported without affecting
 * validity.
 */
#include "entrypoint/validation_pass.hpp"

#include <boost/json.hpp>

#include "core/logger.hpp"
#include "core/pretty_json.hpp"

namespace tarvex::entrypoint {
namespace {

using core::ConfigurationDiagnostic;
using core::DiagnosticKind;

// Works per entry, so a name used three times gives three findings, each with its own position. It
// must run after all validators of the block, and callers pass the context's own diagnostics as
// `out`, so don't walk that list in here.
void find_unused_directives(const core::ServerConfigurationBlock& block,
                            const core::ValidationContext& context,
                            std::vector<ConfigurationDiagnostic>& out) {
    for (const auto& [name, entries] : *block.directives) {
        if (context.is_handled(name)) continue;
        for (const auto& entry : entries) {
            out.push_back(ConfigurationDiagnostic{
                DiagnosticKind::UnknownDirective,
                fmt::format("`{}` is unused in the block", name),
                context.scope,
                entry.span ? entry.span : block.span,
            });
        }
    }
}

void move_diagnostics(core::ValidationContext& context, ValidationResult& result) {
    for (auto& d : context.diagnostics) result.diagnostics.push_back(std::move(d));
    // The context is used again for the next block. Without clearing, the moved-from diagnostics
    // would be added to the result once more.
    context.diagnostics.clear();
}

ValidationResult error_result(ValidationResult result, core::ValidationContext& context,
                              const core::ValidationError& error,
                              const core::ServerConfigurationBlock& block) {
    // Findings made before the failure are kept and come ahead of the error.
    move_diagnostics(context, result);
    result.diagnostics.push_back(ConfigurationDiagnostic{
        DiagnosticKind::InvalidConfiguration,
        error.message,
        context.scope,
        error.span ? error.span : block.span,
    });
    result.valid = false;
    return result;
}

boost::json::value span_json(const std::optional<core::ServerConfigurationSpan>& span) {
    if (!span) return nullptr;
    boost::json::object o;
    o["line"] = span->line;
    o["column"] = span->column;
    if (span->file) o["file"] = *span->file;
    else o["file"] = nullptr;
    return o;
}

}  // namespace

ValidationResult validate_configuration(const core::ModuleLoaders& loaders,
                                        const core::ServerConfiguration& configuration,
                                        const core::ConfigurationValidators& validators,
                                        const core::ProtocolValidators& protocol_validators,
                                        std::shared_ptr<const core::ProviderValidators> providers) {
    ValidationResult result;
    const core::ServerConfigurationBlock& global = *configuration.global_config;
    // All three must be empty: a single port, global directive or matcher is enough for the pass
    // to run.
    if (configuration.ports.empty() && global.directives->empty() && global.matchers.empty()) {
        result.valid = false;
        result.diagnostics.push_back(ConfigurationDiagnostic{
            DiagnosticKind::InvalidConfiguration, "Empty configuration provided", {}, {}});
        return result;
    }

    core::ValidationContext context;
    if (providers) context.provider_validators = std::move(providers);

    for (const auto& validator : validators) {
        // Validators get the context by reference and may change it, so these fields are set again
        // before each call. The handled directives are left alone, because the claims of all
        // global validators add up.
        context.global_block = true;
        context.scope.reset();
        auto outcome = validator->validate(global, context);
        if (!outcome) return error_result(std::move(result), context, outcome.error(), global);
    }
    // Must wait until the loop is done, or a directive claimed by a later validator would be
    // reported as unused.
    find_unused_directives(global, context, context.diagnostics);
    move_diagnostics(context, result);

    core::ValidationScopes scopes;
    for (const auto& loader : loaders) loader->collect_validation_scopes(configuration, scopes);
    for (const auto& [protocol, list] : scopes) {
        auto found = protocol_validators.find(protocol);
        // Scopes of a protocol without registered validators are skipped entirely, so their
        // directives aren't reported as unknown.
        if (found == protocol_validators.end()) continue;
        for (const auto& [label, block] : list) {
            // Claims don't carry over between blocks: a tcp claimed in the global block must be
            // claimed again in a host block. Without this line a misplaced directive would go
            // unnoticed.
            context.handled_directives.clear();
            context.global_block = false;
            // The protocol and label are joined with a space, as in "http example.com", and appear
            // in this block's diagnostics.
            context.scope = protocol + " " + label;
            for (const auto& validator : found->second) {
                auto outcome = validator->validate(block, context);
                if (!outcome) {
                    return error_result(std::move(result), context, outcome.error(), block);
                }
            }
            find_unused_directives(block, context, context.diagnostics);
            move_diagnostics(context, result);
        }
    }
    return result;
}

ValidationResult validate_configuration(const core::ModuleLoaders& loaders,
                                        const core::ServerConfiguration& configuration) {
    core::ProtocolValidators protocol_validators;
    core::ConfigurationValidators validators;
    core::ProviderValidators provider_validators;
    // All loaders register before the pass starts, so a scope listed by one loader can be checked
    // by validators from another.
    for (const auto& loader : loaders) {
        loader->register_protocol_validators(protocol_validators);
        loader->register_validators(validators);
        loader->register_provider_validators(provider_validators);
    }
    return validate_configuration(
        loaders, configuration, validators, protocol_validators,
        std::make_shared<const core::ProviderValidators>(std::move(provider_validators)));
}

void remove_best_practice(ValidationResult& result) {
    std::erase_if(result.diagnostics, [](const ConfigurationDiagnostic& d) {
        // Findings marked as shown outside doctor stay. Validity is not recomputed, since removing
        // these doesn't touch the flag.
        return d.kind == DiagnosticKind::BestPracticeViolation && !d.shown_outside_doctor;
    });
}

Result<void> report_diagnostics(const ValidationResult& result, bool success_line) {
    for (const auto& d : result.diagnostics) {
        // The level is checked first so that no text is built for a message that would not be
        // logged.
        if (core::log_enabled(core::LogLevel::Warn)) {
            core::log_message(core::LogLevel::Warn, core::to_string(d));
        }
    }
    // Comes after the loop because the error text refers to the diagnostics above it.
    if (!result.valid) return make_error(kValidationFailed);
    // A valid result can still hold findings such as unknown directives, so validity alone doesn't
    // earn the success line.
    if (success_line && result.diagnostics.empty() && core::log_enabled(core::LogLevel::Info)) {
        core::log_message(core::LogLevel::Info,
                          "All good! Configuration check passed with no issues.");
    }
    return {};
}

std::string diagnostics_to_json(const ValidationResult& result) {
    boost::json::object root;
    root["valid"] = result.valid;
    boost::json::array list;
    for (const auto& d : result.diagnostics) {
        boost::json::object o;
        o["kind"] = core::to_string(d.kind);
        o["message"] = d.message;
        o["span"] = span_json(d.span);
        if (d.scope) o["scope"] = *d.scope;
        else o["scope"] = nullptr;
        list.push_back(std::move(o));
    }
    root["diagnostics"] = std::move(list);
    return core::pretty_json(root);
}

}  // namespace tarvex::entrypoint
