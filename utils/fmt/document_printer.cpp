#include "utils/fmt/document_printer.hpp"

#include <algorithm>
#include <cmath>

#include "tarvexconf/document_printer.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/unicode.hpp"
#include "tarvexconf/value_text.hpp"
#include "utils/fmt/string_quoting.hpp"

namespace tarvex::formatter {

namespace tc = tarvexconf;

SourceText::SourceText(std::string_view text) {
    chars_.reserve(text.size());
    line_starts_.push_back(0);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        const char32_t c = tc::unicode::decode(text, i, length);
        chars_.push_back(c);
        if (c == U'\n') {
            line_starts_.push_back(chars_.size());
        }
        i += length;
    }
}

std::size_t SourceText::line_length(std::size_t line) const noexcept {
    const std::size_t start = line_starts_[line - 1];
    const std::size_t end = line < line_starts_.size() ? line_starts_[line] - 1 : chars_.size();
    return end - start;
}

std::string indentation(const FormatOptions& options, std::size_t level) {
    if (options.indent_style == IndentStyle::Tabs) {
        return std::string(level, '\t');
    }
    return std::string(level * options.indent_width, ' ');
}

namespace {

// A comment read from a CRLF line keeps the carriage return; every line written ends
// with a line feed alone. All of them go: one left before the line feed written after the
// comment would make that a CRLF line end, which the next read takes off again.
void append_comment(std::string_view text, std::string& out) {
    while (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    out += text;
}

void append_indentation(const FormatOptions& options, std::size_t level, std::string& out) {
    if (options.indent_style == IndentStyle::Tabs) {
        out.append(level, '\t');
    } else {
        out.append(level * options.indent_width, ' ');
    }
}

bool is_blank(char32_t c) noexcept {
    return c == U' ' || c == U'\t' || c == U'\f';
}

bool is_space(char32_t c) noexcept {
    return tc::unicode::is_whitespace(c);
}

// Tokens from `from` up to (not including) `to`, the directive's name being the first.
std::size_t count_tokens(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    std::size_t i = from;
    while (i < to) {
        const char32_t c = chars[i];
        if (is_space(c)) {
            ++i;
        } else if (c == U'"') {
            ++count;
            ++i;
            while (i < to && chars[i] != U'"') {
                i += chars[i] == U'\\' ? 2 : 1;
            }
            ++i;
        } else if (c == U'#') {
            // A comment after an earlier continuation names no value.
            while (i < to && chars[i] != U'\n') {
                ++i;
            }
        } else if (c == U',' || c == U';' || c == U'\\' || c == U'{' || c == U'}') {
            ++i;
        } else {
            ++count;
            while (i < to && !is_space(chars[i]) && chars[i] != U'"' && chars[i] != U'#' &&
                   chars[i] != U',' && chars[i] != U';' && chars[i] != U'\\' && chars[i] != U'{' &&
                   chars[i] != U'}') {
                ++i;
            }
        }
    }
    return count;
}

std::size_t break_index(std::size_t tokens, std::size_t values) {
    if (tokens == 0 || values == 0) {
        return 0;
    }
    return tokens <= values ? tokens - 1 : values - 1;
}

void format_string(const FormatContext& context, const std::string& text, std::uint64_t line,
                   std::uint64_t column, std::string& out, StringPlace place) {
    if (context.analysis.raw_string_positions.contains({line, column})) {
        out += "r\"";
        out += text;
        out += '"';
    } else if (context.options.normalize_quotes) {
        append_quoted_string(out, text, context.options.quote_style, place);
    } else {
        out += '"';
        append_escaped(out, text);
        out += '"';
    }
}

void append_labels(const std::vector<std::string>& labels, std::string& out) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) {
            out += '.';
        }
        out += labels[i];
    }
}

void format_nested(const FormatContext& context, const tc::StatementList& block, std::string& out) {
    FormatContext inner{context.options, context.analysis, context.source, context.level + 1};
    format_block(inner, block, out);
}

void close_block(const FormatContext& context, std::string& out, const TrailingComments& comments,
                 std::size_t index) {
    append_indentation(context.options, context.level, out);
    out += '}';
    write_trailing_comment(comments, index, out);
    out += '\n';
}

}  // namespace

void write_trailing_comment(const TrailingComments& comments, std::size_t index, std::string& out) {
    if (const auto it = comments.find(index); it != comments.end()) {
        out += ' ';
        append_comment(it->second, out);
    }
}

std::vector<std::size_t> continuation_breaks(const FormatContext& context, std::uint64_t line,
                                             std::uint64_t column, std::size_t value_count) {
    std::vector<std::size_t> breaks;
    const PositionSet& continuations = context.analysis.continuation_positions;
    if (continuations.empty() || context.source == nullptr) {
        return breaks;
    }
    const SourceText& source = *context.source;
    if (line < 1 || line > source.line_count() || column < 1 || column > source.line_length(line)) {
        return breaks;
    }
    const std::vector<char32_t>& chars = source.chars();
    const std::size_t start = source.index_of(line, column);
    const std::size_t n = chars.size();
    std::uint64_t cur_line = line;
    std::uint64_t cur_column = column;
    bool in_string = false;
    std::size_t i = start;
    std::size_t tokens = 0;  // from the directive's start up to `counted_to`
    std::size_t counted_to = start;
    // The scan ends where the directive does: at a line end that does not continue it, at
    // its ";", at its "{", or at the "}" that closes the enclosing block.
    while (i < n) {
        const char32_t c = chars[i];
        if (in_string) {
            if (c == U'"') {
                in_string = false;
            } else if (c == U'\\' && i + 1 < n) {
                if (chars[i + 1] == U'\n') {
                    ++cur_line;
                    cur_column = 0;
                } else {
                    ++cur_column;
                }
                ++i;
            } else if (c == U'\n') {
                ++cur_line;
                cur_column = 0;
            }
            ++cur_column;
            ++i;
            continue;
        }
        if (c == U'\n' || c == U';' || c == U'{' || c == U'}' || c == U'#') {
            break;
        }
        if (c == U'"') {
            in_string = true;
        } else if (c == U'\\') {
            std::size_t j = i + 1;
            while (j < n && is_blank(chars[j])) {
                ++j;
            }
            if (j < n && chars[j] == U'#') {
                while (j < n && chars[j] != U'\r' && chars[j] != U'\n') {
                    ++j;
                }
            }
            // Before CR LF the continuation takes the CR and the LF still ends the
            // statement, so only a backslash before a bare LF joins two lines; the output
            // has LF line ends, where a kept break would join what the source kept apart.
            const bool line_end = j < n && chars[j] == U'\n';
            if (line_end && continuations.contains({cur_line, cur_column})) {
                // A backslash outside a string ends any token, so the count up to it is the
                // count up to the previous one plus what lies between: counting from the
                // start at every continuation made a long continued directive quadratic.
                tokens += count_tokens(chars, counted_to, i);
                counted_to = i;
                // The count only grows, and so does the index.
                const std::size_t index = break_index(tokens, value_count);
                if (breaks.empty() || breaks.back() != index) {
                    breaks.push_back(index);
                }
                // Resume on the next line: the line end belongs to the continuation.
                while (j < n && chars[j] != U'\n') {
                    ++j;
                }
                if (j >= n) {
                    break;
                }
                i = j + 1;
                ++cur_line;
                cur_column = 1;
                continue;
            }
        }
        ++cur_column;
        ++i;
    }
    return breaks;
}

namespace {

// A float read from the file stays one: a whole value keeps its ".0" (2.0, not 2), which
// would otherwise read back as an integer, and directives that take only a float (a sampling
// ratio) or only an integer tell the two apart, so formatting a file would change whether it
// loads.
void append_float(double value, std::string& out) {
    // The largest float the parser makes is 2^63, the nearest double to the largest integer
    // part it reads and a fraction; written in full its integer part no longer reads, while
    // that largest integer part with ".0" reads back as the same value.
    if (std::fabs(value) == 0x1p63) {
        out += value < 0 ? "-9223372036854775807.0" : "9223372036854775807.0";
        return;
    }
    const std::size_t start = out.size();
    tc::append_float_text(out, value);
    if (std::isfinite(value) && out.find('.', start) == std::string::npos)
        out += ".0";
}

// A host name or protocol word that was read between brackets ("[1password.com]") may not
// read back as the same when written bare: a word that begins with digits is read as a
// number and a word ("1password.com" as the protocol word "1" and the host "password.com").
// Such a word is written between brackets again. Only the first pattern of a header can be: after
// another pattern a "[" does not parse.
std::string pattern_as_read(std::string_view text) {
    std::string probe(text);
    probe += " {\n}\n";
    auto document = tc::parse_document(probe);
    if (!document || document->statements.size() != 1) {
        return {};
    }
    const auto* block = std::get_if<tc::HostBlock>(&document->statements[0].node);
    if (block == nullptr || block->hosts.size() != 1) {
        return {};
    }
    std::string read;
    tc::write_host_pattern(block->hosts[0], read);
    return read;
}

void write_header_pattern(const tc::HostPattern& pattern, bool first, std::string& out) {
    std::string bare;
    tc::write_host_pattern(pattern, bare);
    if (!first || pattern_as_read(bare) == bare) {
        out += bare;
        return;
    }
    const bool name = std::holds_alternative<tc::HostTarget::Name>(pattern.target.target) &&
                      !std::get<tc::HostTarget::Name>(pattern.target.target).labels.empty();
    const bool protocol = pattern.protocol.has_value() && !pattern.protocol->empty();
    const std::pair<bool, bool> choices[] = {{false, true}, {true, false}, {true, true}};
    for (const auto& [bracket_protocol, bracket_name] : choices) {
        if ((bracket_protocol && !protocol) || (bracket_name && !name)) {
            continue;
        }
        std::string written;
        tc::write_host_pattern(pattern, written, bracket_protocol, bracket_name);
        if (pattern_as_read(written) == bare) {
            out += written;
            return;
        }
    }
    out += bare;
}

}  // namespace

void format_value(const FormatContext& context, const tc::Value& value, std::string& out) {
    switch (value.kind()) {
        case tc::Value::Kind::String:
            format_string(context, std::get<std::string>(value.value), value.line, value.column,
                          out, StringPlace::Value);
            break;
        case tc::Value::Kind::Number:
            out += std::to_string(std::get<std::int64_t>(value.value));
            break;
        case tc::Value::Kind::Float:
            append_float(std::get<double>(value.value), out);
            break;
        case tc::Value::Kind::Boolean:
            out += std::get<bool>(value.value) ? "true" : "false";
            break;
        case tc::Value::Kind::InterpolatedString:
            out += '"';
            for (const tc::StringPart& part : std::get<std::vector<tc::StringPart>>(value.value)) {
                if (const auto* literal = std::get_if<tc::StringPart::Literal>(&part.part)) {
                    append_escaped(out, literal->text);
                } else {
                    // The string's escapes are read before its variables are, so a name
                    // holding a quote or a backslash is escaped like any other text.
                    std::string name;
                    append_labels(std::get<tc::StringPart::Variable>(part.part).labels, name);
                    out += "{{";
                    append_escaped(out, name);
                    out += "}}";
                }
            }
            out += '"';
            break;
    }
}

void format_operand(const FormatContext& context, const tc::MatchOperand& operand, std::string& out,
                    StringPlace place) {
    switch (operand.kind()) {
        case tc::MatchOperand::Kind::Identifier:
            append_labels(std::get<tc::MatchOperand::Identifier>(operand.value).labels, out);
            break;
        case tc::MatchOperand::Kind::String:
            format_string(context, std::get<std::string>(operand.value), operand.line,
                          operand.column, out, place);
            break;
        case tc::MatchOperand::Kind::Integer:
            out += std::to_string(std::get<std::int64_t>(operand.value));
            break;
        case tc::MatchOperand::Kind::Float:
            append_float(std::get<double>(operand.value), out);
            break;
    }
}

bool header_starts_with_word(const tc::HostBlock& host_block) {
    if (host_block.hosts.empty()) {
        return false;
    }
    std::string header;
    write_header_pattern(host_block.hosts.front(), true, header);
    if (header.empty()) {
        return false;
    }
    std::size_t length = 0;
    return tc::unicode::first_invalid_utf8(header) == header.size() &&
           tc::unicode::is_alphabetic(tc::unicode::decode(header, 0, length));
}

void format_statement(const FormatContext& context, const tc::Statement& statement,
                      std::string& out, const TrailingComments& comments, std::size_t index) {
    const FormatOptions& options = context.options;
    const std::size_t level = context.level;
    switch (statement.kind()) {
        case tc::Statement::Kind::Directive: {
            const auto& directive = std::get<tc::Directive>(statement.node);
            const std::vector<std::size_t> breaks = continuation_breaks(
                context, directive.line, directive.column, directive.values.size());
            append_indentation(options, level, out);
            out += directive.name;
            bool quote_next_string = context.keep_apart;
            for (std::size_t i = 0; i < directive.values.size(); ++i) {
                if (std::binary_search(breaks.begin(), breaks.end(), i)) {  // ascending
                    out += " \\\n";
                    append_indentation(options, level, out);
                } else {
                    out += ' ';
                }
                const tc::Value& value = directive.values[i];
                if (quote_next_string && value.kind() == tc::Value::Kind::String &&
                    !context.analysis.raw_string_positions.contains({value.line, value.column})) {
                    out += '"';
                    append_escaped(out, std::get<std::string>(value.value));
                    out += '"';
                    quote_next_string = false;
                    continue;
                }
                format_value(context, value, out);
            }
            if (directive.children) {
                out += " {\n";
                format_nested(context, *directive.children, out);
                append_indentation(options, level, out);
                out += '}';
            } else if (context.terminate && !comments.contains(index)) {
                // A trailing comment already ends the directive, and a ";" before one is
                // an error.
                out += ';';
            }
            write_trailing_comment(comments, index, out);
            out += '\n';
            break;
        }
        case tc::Statement::Kind::HostBlock: {
            const auto& host_block = std::get<tc::HostBlock>(statement.node);
            append_indentation(options, level, out);
            for (std::size_t i = 0; i < host_block.hosts.size(); ++i) {
                if (i > 0) {
                    out += ", ";
                }
                write_header_pattern(host_block.hosts[i], i == 0, out);
            }
            out += " {\n";
            format_nested(context, host_block.block, out);
            close_block(context, out, comments, index);
            break;
        }
        case tc::Statement::Kind::MatchBlock: {
            const auto& match = std::get<tc::MatchBlock>(statement.node);
            append_indentation(options, level, out);
            out += "match ";
            out += match.name;
            out += " {\n";
            for (const tc::MatchCondition& condition : match.conditions) {
                append_indentation(options, level + 1, out);
                format_operand(context, condition.left, out, StringPlace::LeftOperand);
                out += ' ';
                out += tc::match_operator_text(condition.op);
                // A word after the operator on its line reads as a string; only at the start
                // of a line is it a variable name.
                if (condition.right.kind() == tc::MatchOperand::Kind::Identifier) {
                    out += '\n';
                    append_indentation(options, level + 2, out);
                } else {
                    out += ' ';
                }
                format_operand(context, condition.right, out, StringPlace::RightOperand);
                out += '\n';
            }
            close_block(context, out, comments, index);
            break;
        }
        case tc::Statement::Kind::Block: {
            append_indentation(options, level, out);
            out += "{\n";
            format_nested(context, std::get<tc::Block>(statement.node), out);
            close_block(context, out, comments, index);
            break;
        }
        case tc::Statement::Kind::SnippetBlock: {
            const auto& snippet = std::get<tc::SnippetBlock>(statement.node);
            append_indentation(options, level, out);
            out += "snippet ";
            out += snippet.name;
            out += " {\n";
            format_nested(context, snippet.block, out);
            close_block(context, out, comments, index);
            break;
        }
        case tc::Statement::Kind::Comment:
            append_indentation(options, level, out);
            append_comment(std::get<tc::Comment>(statement.node).text, out);
            out += '\n';
            break;
    }
}

namespace {

std::string_view sort_key(const tc::Statement& statement) {
    switch (statement.kind()) {
        case tc::Statement::Kind::Directive:
            return std::get<tc::Directive>(statement.node).name;
        case tc::Statement::Kind::MatchBlock:
            return std::get<tc::MatchBlock>(statement.node).name;
        case tc::Statement::Kind::SnippetBlock:
            return std::get<tc::SnippetBlock>(statement.node).name;
        default:
            return {};
    }
}

// A statement that splices directives into its block where it stands: a snippet reference
// or a bare block. Entries of one directive name keep the order in which they are met, so
// moving another statement across one of these could put a spliced entry before or after the
// block's own and change which one wins.
bool splices_directives(const tc::Statement& statement) {
    switch (statement.kind()) {
        case tc::Statement::Kind::Directive: {
            const std::string& name = std::get<tc::Directive>(statement.node).name;
            return name == "use" || name == "include";
        }
        case tc::Statement::Kind::Block:
            return true;
        default:
            return false;
    }
}

}  // namespace

void format_block(const FormatContext& context, const tc::StatementList& block, std::string& out) {
    std::vector<std::size_t> order(block.statements.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    if (context.options.sort_directives) {
        // Sorted between the statements that splice directives in, which stay where they are.
        auto by_key = [&](std::size_t a, std::size_t b) {
            return sort_key(block.statements[a]) < sort_key(block.statements[b]);
        };
        auto first = order.begin();
        for (auto it = order.begin(); it != order.end(); ++it) {
            if (splices_directives(block.statements[*it])) {
                std::stable_sort(first, it, by_key);
                first = std::next(it);
            }
        }
        std::stable_sort(first, order.end(), by_key);
    }
    FormatContext item = context;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t index = order[k];
        // Blank lines travel with their statement when sorting moves it, but none open a
        // block: the statement written first gets none, or formatting the text again would
        // take them away, and the one first in the source gets none wherever it goes.
        if (!block.blank_lines_before.empty() && k != 0 && index != 0) {
            const auto it = block.blank_lines_before.find(index);
            const std::uint64_t blank = it == block.blank_lines_before.end() ? 0 : it->second;
            out.append(std::min(blank, context.options.max_blank_lines), '\n');
        }
        item.terminate = k + 1 < order.size() &&
                         block.statements[order[k + 1]].kind() == tc::Statement::Kind::Block;
        format_statement(item, block.statements[index], out, block.trailing_comments, index);
    }
}

}  // namespace tarvex::formatter
