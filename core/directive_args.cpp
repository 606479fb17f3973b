#include "core/directive_args.hpp"

#include <algorithm>
#include <vector>

namespace tarvex::core {

void report_unused_subdirectives(const ServerConfigurationBlock& sub,
                                 std::span<const std::string_view> known,
                                 ValidationContext& context) {
    std::vector<std::string_view> unused;
    for (const auto& [name, entries] : *sub.directives) {
        if (std::find(known.begin(), known.end(), name) == known.end())
            unused.push_back(name);
    }
    std::sort(unused.begin(), unused.end());
    for (std::string_view name : unused) {
        for (const auto& entry : *sub.find(name)) {
            context.diagnostics.push_back(ConfigurationDiagnostic{
                DiagnosticKind::UnknownDirective, fmt::format("`{}` is unused in the block", name),
                context.scope, entry.span ? entry.span : sub.span});
        }
    }
}

}  // namespace tarvex::core
