#include "modules/http-replace/replace_validator.hpp"

#include <fmt/format.h>

#include "core/layered_configuration.hpp"

namespace tarvex::http_replace {

namespace {

using core::ServerConfigurationDirectiveEntry;
using core::ValidationResult;

ValidationResult check_replace(const ServerConfigurationDirectiveEntry& entry,
                               core::ValidationContext& context) {
    const auto span = core::directive_entry_span(entry);
    if (entry.args.size() < 2) {
        return core::validation_error(
            "The `replace` directive must have at least two arguments: the searched string and "
            "the replacement string",
            span);
    }
    if (!entry.args[0].is_string())
        return core::validation_error("The searched string in `replace` must be a string", span);
    if (!entry.args[1].is_string())
        return core::validation_error("The replacement string in `replace` must be a string", span);
    if (!entry.children)
        return {};
    for (const auto& [name, entries] : *entry.children->directives) {
        for (const ServerConfigurationDirectiveEntry& child : entries) {
            if (name != "once") {
                context.diagnostics.push_back(core::ConfigurationDiagnostic{
                    core::DiagnosticKind::UnknownDirective,
                    fmt::format("`{}` is unused in the block", name), context.scope,
                    core::directive_entry_span(child)});
                continue;
            }
            if (child.args.size() == 1 && !child.args[0].is_boolean()) {
                return core::validation_error("The `once` option must have a boolean argument",
                                              core::directive_entry_span(child));
            }
            if (child.args.size() > 1) {
                return core::validation_error(
                    "The `once` option must have exactly one boolean argument",
                    core::directive_entry_span(child));
            }
        }
    }
    return {};
}

}  // namespace

ValidationResult ReplaceValidator::validate(const core::ServerConfigurationBlock& block,
                                            core::ValidationContext& context) const {
    if (const auto* entries = block.find("replace")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (auto r = check_replace(entry, context); !r)
                return r;
        }
        context.mark_handled("replace");
    }
    if (const auto* entries = block.find("replace_last_modified")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            const auto span = core::directive_entry_span(entry);
            if (entry.args.size() == 1 && !entry.args[0].is_boolean()) {
                return core::validation_error(
                    "The `replace_last_modified` directive must have a boolean argument", span);
            }
            if (entry.args.size() > 1) {
                return core::validation_error(
                    "The `replace_last_modified` directive must have exactly one boolean argument",
                    span);
            }
        }
        context.mark_handled("replace_last_modified");
    }
    if (const auto* entries = block.find("replace_filter_types")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            const auto span = core::directive_entry_span(entry);
            if (entry.args.empty()) {
                return core::validation_error(
                    "The `replace_filter_types` directive must have at least one MIME type "
                    "argument",
                    span);
            }
            for (const core::ServerConfigurationValue& arg : entry.args) {
                if (!arg.is_string()) {
                    return core::validation_error(
                        "Each MIME type in `replace_filter_types` must be a string", span);
                }
            }
        }
        context.mark_handled("replace_filter_types");
    }
    return {};
}

}  // namespace tarvex::http_replace
