#pragma once

// The formatter's printer: writes parsed statements in the canonical layout while keeping
// what the source showed of raw strings, line continuations, blank lines and trailing
// comments.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvexconf/document.hpp"
#include "utils/fmt/format_options.hpp"
#include "utils/fmt/source_analysis.hpp"
#include "utils/fmt/string_quoting.hpp"

namespace tarvex::formatter {

// The source as characters, split into lines at line feeds (a carriage return stays at the
// end of its line); continuation breaks are found by looking at it again.
class SourceText {
  public:
    explicit SourceText(std::string_view text);

    std::size_t line_count() const noexcept { return line_starts_.size(); }
    // Characters of the 1-based line, without its line feed.
    std::size_t line_length(std::size_t line) const noexcept;
    // Index into chars() of the 1-based line and column.
    std::size_t index_of(std::size_t line, std::size_t column) const noexcept {
        return line_starts_[line - 1] + column - 1;
    }
    const std::vector<char32_t>& chars() const noexcept { return chars_; }

  private:
    std::vector<char32_t> chars_;
    std::vector<std::size_t> line_starts_;
};

struct FormatContext {
    const FormatOptions& options;
    const SourceAnalysis& analysis;
    // Made only when the source has line continuations: only they need it looked at again.
    const SourceText* source;
    std::size_t level = 0;
    // The directive being written must not read as the start of a host block header: its
    // first plain string is written quoted.
    bool keep_apart = false;
    // A bare block, or a host block whose header begins with no word, is written next: the
    // directive ends with ";" (unless a trailing comment ends it), or the block would be read
    // as its children, the header as its values.
    bool terminate = false;
};

using TrailingComments = std::unordered_map<std::size_t, std::string>;

std::string indentation(const FormatOptions& options, std::size_t level);
void write_trailing_comment(const TrailingComments& comments, std::size_t index, std::string& out);

// Appends the statement's lines, each ending with a line feed.
void format_statement(const FormatContext& context, const tarvexconf::Statement& statement,
                      std::string& out, const TrailingComments& comments, std::size_t index);
// Appends the statements of a nested block at context.level, with blank lines and the
// optional sorting.
void format_block(const FormatContext& context, const tarvexconf::StatementList& block,
                  std::string& out);
void format_operand(const FormatContext& context, const tarvexconf::MatchOperand& operand,
                    std::string& out, StringPlace place);
void format_value(const FormatContext& context, const tarvexconf::Value& value, std::string& out);

// Whether the host block's header is written beginning with a word, which at the start of a
// line begins a statement; a number, a "*" or a "[" there would be read as one more value of
// a directive on the line before.
bool header_starts_with_word(const tarvexconf::HostBlock& host_block);

// The value indices before which a directive starting at (line, column) breaks its line.
std::vector<std::size_t> continuation_breaks(const FormatContext& context, std::uint64_t line,
                                             std::uint64_t column, std::size_t value_count);

}  // namespace tarvex::formatter
