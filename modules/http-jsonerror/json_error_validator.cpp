/*
 * Checks the shape of `json_errors` entries before their values are used: the entry's own
 * arguments first, then the block below it, if there is one. The first malformed argument ends the
 * check with an error that carries the span of the entry at fault. Unknown sub-directive names
 * take another path: they are added to the context as diagnostics and do not make the result fail.
 */
#include "modules/http-jsonerror/json_error_validator.hpp"

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"

namespace tarvex::http_jsonerror {

namespace {

using core::ServerConfigurationDirectiveEntry;
using core::ValidationResult;

constexpr std::string_view directive = "json_errors";

// `format` and `type_uri`: exactly one plain string.
ValidationResult check_single_string(const core::ServerConfigurationBlock& block,
                                     std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr)
        return {};
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        const auto span = core::directive_entry_span(entry);
        // The count is tested first, so `args[0]` is read only when it exists: `format` with no
        // argument fails here, with 1 expected and 0 given.
        if (entry.args.size() != 1) {
            return core::validation_error(
                core::subdirective_argument_count_message(directive, name, 1, entry.args.size()),
                span);
        }
        // Only the type is tested; the text itself is not compared with the format names the stage
        // knows.
        if (!entry.args[0].is_string()) {
            return core::validation_error(
                core::subdirective_argument_type_message(directive, name, 0), span);
        }
    }
    return {};
}

ValidationResult check_child_block(const core::ServerConfigurationBlock& block,
                                   core::ValidationContext& context) {
    // Unknown names first: they are reported whatever fault the known ones have.
    for (const auto& [name, entries] : *block.directives) {
        // A new sub-directive must be listed here as well, or it is reported as unused even if it
        // is checked below.
        if (name == "format" || name == "type_uri" || name == "trace_id")
            continue;
        // A name written twice gives two diagnostics, each with its own span.
        for (const ServerConfigurationDirectiveEntry& entry : entries) {
            context.diagnostics.push_back(
                core::ConfigurationDiagnostic{core::DiagnosticKind::UnknownDirective,
                                              fmt::format("`{}` is unused in the block", name),
                                              context.scope, core::directive_entry_span(entry)});
        }
    }
    if (auto r = check_single_string(block, "format"); !r)
        return r;
    if (auto r = check_single_string(block, "type_uri"); !r)
        return r;
    if (const auto* entries = block.find("trace_id")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (!core::is_empty_or_single_boolean(entry)) {
                return core::validation_error(
                    core::subdirective_signature_mismatch_message(directive, "trace_id"),
                    core::directive_entry_span(entry));
            }
        }
    }
    return {};
}

}  // namespace

ValidationResult JsonErrorValidator::validate(const core::ServerConfigurationBlock& block,
                                              core::ValidationContext& context) const {
    const auto* entries = block.find(directive);
    if (entries == nullptr)
        return {};
    // Done before the loop, so the directive is marked as handled even when one of its entries
    // then fails.
    context.mark_handled(directive);
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        if (!core::is_empty_or_single_boolean(entry)) {
            return core::validation_error(core::signature_mismatch_message(directive),
                                          core::directive_entry_span(entry));
        }
        if (entry.children) {
            if (auto r = check_child_block(*entry.children, context); !r)
                return r;
        }
    }
    return {};
}

}  // namespace tarvex::http_jsonerror
