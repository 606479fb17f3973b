/*
 * Holds the checks on directive arguments and block names that need no template. Wherever names
 * are reported or returned, they are first gathered from the block and then sorted, so results do
 * not depend on the order in which the block stores them.
 */
#include "core/directive_args.hpp"

#include <algorithm>
#include <vector>

#include "core/layered_configuration.hpp"

namespace tarvex::core {

// The views point at the block's own keys, so they must not be used after the block's directives
// change or go away.
std::vector<std::string_view> sorted_directive_names(const ServerConfigurationBlock& block) {
    std::vector<std::string_view> names;
    for (const auto& [name, entries] : *block.directives) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

ValidationResult check_boolean_option(const ServerConfigurationDirectiveEntry& entry,
                                      std::string_view name, std::string_view block_name) {
    if (entry.args.size() > 1) {
        return validation_error(
            fmt::format("Invalid `{}` inside {} block — must have zero or one argument", name,
                        block_name),
            directive_entry_span(entry));
    }
    // The count check above leaves zero or one argument, so args[0] is read only when it exists
    // and a bare entry passes.
    if (entry.args.size() == 1 && !entry.args[0].is_boolean()) {
        return validation_error(
            fmt::format("Invalid `{}` inside {} block — must be a boolean", name, block_name),
            directive_entry_span(entry));
    }
    return {};
}

void report_unused_subdirectives(const ServerConfigurationBlock& sub,
                                 std::span<const std::string_view> known,
                                 ValidationContext& context) {
    std::vector<std::string_view> unused;
    for (const auto& [name, entries] : *sub.directives) {
        // A linear search, so `known` may come in any order.
        if (std::find(known.begin(), known.end(), name) == known.end())
            unused.push_back(name);
    }
    std::sort(unused.begin(), unused.end());
    for (std::string_view name : unused) {
        // The name was taken from this same block, so find has entries to return and the result is
        // dereferenced unchecked.
        for (const auto& entry : *sub.find(name)) {
            context.diagnostics.push_back(ConfigurationDiagnostic{
                DiagnosticKind::UnknownDirective, fmt::format("`{}` is unused in the block", name),
                context.scope, entry.span ? entry.span : sub.span});
        }
    }
}

}  // namespace tarvex::core
