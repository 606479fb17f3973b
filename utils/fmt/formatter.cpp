#include "utils/fmt/formatter.hpp"

#include <algorithm>
#include <optional>

#include "utils/fmt/document_printer.hpp"
#include "utils/fmt/source_analysis.hpp"

namespace tarvex::formatter {

namespace {

bool is_childless_directive(const tarvexconf::Statement& statement) {
    const auto* directive = std::get_if<tarvexconf::Directive>(&statement.node);
    return directive != nullptr && !directive->children;
}

// At the top level, words on the lines before a host block's "{" are read as its header,
// across line ends; a directive that parsed apart from a following header or word
// directive did so because a quoted value stopped that reading, so one of its strings is
// written quoted again. A trailing comment stops the reading too.
bool must_keep_apart(const tarvexconf::Document& document, std::size_t index) {
    if (index + 1 >= document.statements.size() ||
        !is_childless_directive(document.statements[index]) ||
        document.trailing_comments.contains(index)) {
        return false;
    }
    const tarvexconf::Statement& next = document.statements[index + 1];
    return next.kind() == tarvexconf::Statement::Kind::HostBlock ||
           next.kind() == tarvexconf::Statement::Kind::Block || is_childless_directive(next);
}

}  // namespace

std::string format_document(const tarvexconf::Document& document, std::string_view source,
                            const FormatOptions& options) {
    const SourceAnalysis analysis = analyze_source(source);
    std::optional<SourceText> text;
    if (!analysis.continuation_positions.empty()) {
        text.emplace(source);
    }
    FormatContext context{options, analysis, text ? &*text : nullptr, 0};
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
        context.keep_apart = must_keep_apart(document, i);
        // At the top level a trailing comment already ends the directive, and a ";" after
        // a word that could start a header is an error.
        context.terminate =
            i + 1 < document.statements.size() &&
            document.statements[i + 1].kind() == tarvexconf::Statement::Kind::Block &&
            !document.trailing_comments.contains(i);
        format_statement(context, document.statements[i], out, document.trailing_comments, i);
    }
    if (!options.trailing_newline && !out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

}  // namespace tarvex::formatter
