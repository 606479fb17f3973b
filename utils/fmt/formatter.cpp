#include "utils/fmt/formatter.hpp"

#include <algorithm>

#include "utils/fmt/document_printer.hpp"
#include "utils/fmt/source_analysis.hpp"

namespace tarvex::formatter {

std::string format_document(const tarvexconf::Document& document, std::string_view source,
                            const FormatOptions& options) {
    const SourceAnalysis analysis = analyze_source(source);
    const SourceText text(source);
    const FormatContext context{options, analysis, text, 0};
    std::string out;
    out.reserve(source.size() + source.size() / 8);
    // The top level keeps its order; only blank lines between statements are capped, and
    // none are kept before the first.
    for (std::size_t i = 0; i < document.statements.size(); ++i) {
        if (i > 0) {
            const auto it = document.blank_lines_before.find(i);
            const std::uint64_t blank = it == document.blank_lines_before.end() ? 0 : it->second;
            out.append(std::min(blank, options.max_blank_lines), '\n');
        }
        format_statement(context, document.statements[i], out, document.trailing_comments, i);
    }
    if (!options.trailing_newline && !out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

}  // namespace tarvex::formatter
