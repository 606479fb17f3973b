#include "utils/fmt/source_analysis.hpp"

#include <vector>

#include "tarvexconf/lexer.hpp"
#include "tarvexconf/unicode.hpp"

namespace tarvex::formatter {

namespace {

std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        out.push_back(tarvexconf::unicode::decode(text, i, length));
        i += length;
    }
    return out;
}

bool is_blank(char32_t c) noexcept {
    return c != U'\r' && c != U'\n' && tarvexconf::unicode::is_whitespace(c);
}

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

void find_continuations(std::string_view text, PositionSet& out) {
    const std::vector<char32_t> chars = characters(text);
    const std::size_t n = chars.size();
    bool in_string = false;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = chars[i];
        if (c == U'\n') {
            ++line;
            column = 1;
            ++i;
            continue;
        }
        if (in_string) {
            if (c == U'"') {
                in_string = false;
                ++column;
                ++i;
            } else if (c == U'\\') {
                if (i + 1 < n && chars[i + 1] == U'\n') {
                    ++line;
                    column = 1;
                } else {
                    column += 2;
                }
                i += 2;
            } else {
                ++column;
                ++i;
            }
            continue;
        }
        if (c == U'"') {
            in_string = true;
            ++column;
            ++i;
            continue;
        }
        if (c == U'\\') {
            std::size_t j = i + 1;
            while (j < n && is_blank(chars[j])) {
                ++j;
            }
            if (j < n && chars[j] == U'#') {
                while (j < n && chars[j] != U'\r' && chars[j] != U'\n') {
                    ++j;
                }
            }
            if (j < n && (chars[j] == U'\r' || chars[j] == U'\n')) {
                out.insert({line, column});
                column += j - i;
                i = j;
                continue;
            }
        }
        ++column;
        ++i;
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
