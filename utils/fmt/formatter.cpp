#include "utils/fmt/formatter.hpp"

#include <algorithm>
#include <optional>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/unicode.hpp"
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
//
// A top-level directive with a block parsed as one, not as a host block, for the same
// reason: a quoted string among its values is no header word and ended the header before
// the "{". Unless an interpolated string, always written quoted, still does, one of its
// strings is written quoted again, or "name value {" would read back as a host block. A
// float does not end the header: it is read as a number and a word beginning with ".".
bool must_keep_apart(const tarvexconf::StatementList& list, std::size_t index) {
    if (const auto* directive = std::get_if<tarvexconf::Directive>(&list.statements[index].node);
        directive != nullptr && directive->children) {
        return std::none_of(directive->values.begin(), directive->values.end(),
                            [](const tarvexconf::Value& v) {
                                return v.kind() == tarvexconf::Value::Kind::InterpolatedString;
                            });
    }
    if (index + 1 >= list.statements.size() || !is_childless_directive(list.statements[index]) ||
        list.trailing_comments.contains(index)) {
        return false;
    }
    const tarvexconf::Statement& next = list.statements[index + 1];
    return next.kind() == tarvexconf::Statement::Kind::HostBlock ||
           next.kind() == tarvexconf::Statement::Kind::Block || is_childless_directive(next);
}

// Writes the top-level statement `index` of `list`, which holds every statement after it
// that decides how it is written (the next one, when there is one); `first` is whether it
// is the first of the file.
void format_top_statement(FormatContext& context, const tarvexconf::StatementList& list,
                          std::size_t index, bool first, std::string& out) {
    // The top level keeps its order; only blank lines between statements are capped, and
    // none are kept before the first.
    if (!first) {
        const auto it = list.blank_lines_before.find(index);
        const std::uint64_t blank = it == list.blank_lines_before.end() ? 0 : it->second;
        out.append(std::min(blank, context.options.max_blank_lines), '\n');
    }
    context.keep_apart = must_keep_apart(list, index);
    context.terminate = false;
    if (index + 1 < list.statements.size()) {
        const tarvexconf::Statement& next = list.statements[index + 1];
        const auto* host_block = std::get_if<tarvexconf::HostBlock>(&next.node);
        context.terminate = next.kind() == tarvexconf::Statement::Kind::Block ||
                            (host_block != nullptr && !header_starts_with_word(*host_block));
    }
    format_statement(context, list.statements[index], out, list.trailing_comments, index);
}

void finish(const FormatOptions& options, std::string& out) {
    if (!options.trailing_newline && !out.empty() && out.back() == '\n') {
        out.pop_back();
    }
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
    for (std::size_t i = 0; i < document.statements.size(); ++i) {
        format_top_statement(context, document, i, i == 0, out);
    }
    finish(options, out);
    return out;
}

tarvexconf::ParseResult<std::string> format_text(std::string_view source,
                                                 const FormatOptions& options) {
    // The analysis reads only text that is UTF-8; other text fails to parse, at the latest
    // where the bad byte stands, and what was written before that is dropped.
    const SourceAnalysis analysis = tarvexconf::unicode::first_invalid_utf8(source) == source.size()
                                        ? analyze_source(source)
                                        : SourceAnalysis{};
    std::optional<SourceText> text;
    if (!analysis.continuation_positions.empty()) {
        text.emplace(source);
    }
    FormatContext context{options, analysis, text ? &*text : nullptr, 0};
    std::string out;
    out.reserve(source.size() + source.size() / 8);
    // Only the statements not yet written are held: a statement is written once the next
    // one, which decides how it ends, has been read.
    tarvexconf::DocumentReader reader(source);
    tarvexconf::StatementList window;
    bool first = true;
    for (;;) {
        auto more = reader.next(window);
        if (!more) {
            return tl::unexpected(std::move(more.error()));
        }
        std::size_t ready = window.statements.size();
        if (*more && ready > 0) {
            --ready;
        }
        for (std::size_t i = 0; i < ready; ++i) {
            format_top_statement(context, window, i, first, out);
            first = false;
        }
        if (!*more) {
            break;
        }
        if (ready > 0) {
            // Keep the last statement, under index 0, with its own blank lines and comment.
            tarvexconf::StatementList rest;
            const std::size_t last = window.statements.size() - 1;
            rest.statements.push_back(std::move(window.statements[last]));
            if (auto it = window.trailing_comments.find(last);
                it != window.trailing_comments.end()) {
                rest.trailing_comments.emplace(0, std::move(it->second));
            }
            if (auto it = window.blank_lines_before.find(last);
                it != window.blank_lines_before.end()) {
                rest.blank_lines_before.emplace(0, it->second);
            }
            window = std::move(rest);
        }
    }
    finish(options, out);
    return out;
}

}  // namespace tarvex::formatter
