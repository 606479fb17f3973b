/*
 * Collects the positions of raw strings and line continuations, which the printer needs to keep
 * them. Two independent passes read the text: one lets the lexer name the raw strings, the other
 * walks the characters itself, following strings and comments so that a backslash inside them is
 * not taken for a continuation. The walk counts lines and columns from 1, in characters rather
 * than bytes, and expects valid UTF-8.
 */
#include "utils/fmt/source_analysis.hpp"

#include "tarvexconf/lexer.hpp"
#include "tarvexconf/unicode.hpp"

namespace tarvex::formatter {

namespace {

// Line ends are left out because reaching one is what makes a backslash a continuation; skipping
// them as whitespace would miss it.
bool is_blank(char32_t c) noexcept {
    return c != U'\r' && c != U'\n' && tarvexconf::unicode::is_whitespace(c);
}

// Stops quietly at a lexer error and keeps the positions found before it.
void find_raw_strings(std::string_view text, PositionSet& out) {
    tarvexconf::Lexer lexer(text);
    for (;;) {
        auto token = lexer.next_token();
        if (!token || token->kind == tarvexconf::TokenKind::Eof) {
            return;
        }
        if (token->kind == tarvexconf::TokenKind::StringRaw) {
            out.insert({token->line, token->column});
        }
    }
}

// Decodes the text as it goes: a copy of a large file as an array of characters would cost
// four bytes per byte of input.
class CharCursor {
  public:
    explicit CharCursor(std::string_view text) : text_(text) {}
    bool at_end(std::size_t at) const noexcept { return at >= text_.size(); }
    // The character at byte offset `at` and the offset of the next one.
    char32_t get(std::size_t at, std::size_t& next) const noexcept {
        // ASCII is one byte and skips the decoder; otherwise decode sets the length. The offset
        // must be below the size and on a character's first byte, which moving by "next" ensures.
        std::size_t length = 1;
        const unsigned char byte = static_cast<unsigned char>(text_[at]);
        const char32_t c = byte < 0x80 ? byte : tarvexconf::unicode::decode(text_, at, length);
        next = at + length;
        return c;
    }

  private:
    std::string_view text_;
};

void find_continuations(std::string_view text, PositionSet& out) {
    const CharCursor chars(text);
    // Kept across line ends, so a string spanning several lines stays open until its closing
    // quote.
    bool in_string = false;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    std::size_t i = 0;
    std::size_t next = 0;
    while (!chars.at_end(i)) {
        const char32_t c = chars.get(i, next);
        if (c == U'\n') {
            ++line;
            column = 1;
            i = next;
            continue;
        }
        if (in_string) {
            if (c == U'"') {
                in_string = false;
                ++column;
                i = next;
            } else if (c == U'\\') {
                // The backslash hides the character after it.
                std::size_t after = next;
                if (!chars.at_end(next)) {
                    // An escaped quote must not close the string, and an escaped line feed must
                    // still advance the line, or later positions would be one line off.
                    const char32_t hidden = chars.get(next, after);
                    if (hidden == U'\n') {
                        ++line;
                        column = 1;
                    } else {
                        column += 2;
                    }
                } else {
                    column += 2;
                }
                i = after;
            } else {
                ++column;
                i = next;
            }
            continue;
        }
        if (c == U'"') {
            in_string = true;
            ++column;
            i = next;
            continue;
        }
        // A comment runs to the line end: a quote in it opens no string, or the line
        // continuations after it would go unseen.
        if (c == U'#') {
            std::size_t after = next;
            while (!chars.at_end(i)) {
                const char32_t d = chars.get(i, after);
                // The line end is not consumed: the main loop takes it and counts the line.
                if (d == U'\r' || d == U'\n') {
                    break;
                }
                ++column;
                i = after;
            }
            continue;
        }
        if (c == U'\\') {
            std::size_t j = next;
            std::uint64_t skipped = 1;  // characters from the backslash to j
            std::size_t after = j;
            char32_t d = 0;
            while (!chars.at_end(j) && is_blank(d = chars.get(j, after))) {
                j = after;
                ++skipped;
            }
            if (!chars.at_end(j) && chars.get(j, after) == U'#') {
                while (!chars.at_end(j)) {
                    d = chars.get(j, after);
                    if (d == U'\r' || d == U'\n') {
                        break;
                    }
                    j = after;
                    ++skipped;
                }
            }
            // At the end of the text no line follows, so nothing is stored.
            if (!chars.at_end(j)) {
                d = chars.get(j, after);
                if (d == U'\r' || d == U'\n') {
                    out.insert({line, column});
                    column += skipped;
                    i = j;
                    continue;
                }
            }
        }
        // Also reached by a backslash with no line end behind it. It counts as one character, and
        // what was looked at after it is scanned again, so a quote there still opens a string.
        ++column;
        i = next;
    }
}

}  // namespace

SourceAnalysis analyze_source(std::string_view text) {
    SourceAnalysis analysis;
    find_raw_strings(text, analysis.raw_string_positions);
    find_continuations(text, analysis.continuation_positions);
    return analysis;
}

}  // namespace tarvex::formatter
