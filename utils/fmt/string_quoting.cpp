/*
 * Decides for one string whether it may stand bare in a configuration text or must go between
 * double quotes, and writes the chosen form. A scan over characters, reserved words and
 * number-like beginnings settles the plain cases; text that passes is set into a tiny probe
 * document, parsed, and kept bare only if the same string comes back. The quoted form escapes a
 * few characters and copies the rest unchanged. No state is kept between calls.
 */
#include "utils/fmt/string_quoting.hpp"

#include <array>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/unicode.hpp"

namespace tarvex::formatter {

namespace {

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool is_quoting_whitespace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Compared with the whole text and with case: "true" and "snippet" get quotes, "True" and
// "snippets" do not.
constexpr std::array<std::string_view, 10> kWords = {"~",  "in",   "==",    "!=",    "!~",
                                                     "~=", "true", "false", "match", "snippet"};

// A leading digit or sign makes the text look like a number unless a "." is the first
// character after the run of digits that follows.
bool looks_like_number(std::string_view text) noexcept {
    // The text must not be empty, since front() has no meaning then; append_quoted_string tests
    // for that before it calls needs_quotes.
    const char first = text.front();
    if (!is_digit(first) && first != '+' && first != '-') {
        return false;
    }
    if (text.size() == 1) {
        return true;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!is_digit(text[i])) {
            return text[i] != '.';
        }
    }
    return true;
}

bool needs_quotes(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
                case '{':
                case '}':
                case '[':
                case ']':
                case '"':
                case '#':
                case ',':
                case ';':
                    return true;
                case '\\':
                    // A bare word ending in a backslash before the line end would be taken
                    // for a line continuation when the output is formatted again.
                    return true;
                default:
                    // Whitespace, and other control characters, which the lexer reads
                    // apart from the word around them.
                    if (is_quoting_whitespace(byte) || byte < 0x20 || byte == 0x7F) {
                        return true;
                    }
            }
            ++i;
            continue;
        }
        // Beyond ASCII the decoded character is tested, not its bytes: C2 A0 decodes to 0xA0, a
        // no-break space, and asks for quotes. The index then moves past the whole character.
        std::size_t length = 1;
        const char32_t c = tarvexconf::unicode::decode(text, i, length);
        if (is_quoting_whitespace(c)) {
            return true;
        }
        i += length;
    }
    for (std::string_view word : kWords) {
        if (text == word) {
            return true;
        }
    }
    return looks_like_number(text);
}

}  // namespace

// Working byte by byte cannot damage a UTF-8 character, as the bytes of a multi-byte one are 0x80
// or above and match no case here. Control characters without a case, such as 0x03, go out raw.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
}

std::string escape_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

bool reads_back_as_bare_string(std::string_view text, StringPlace place) {
    // A statement follows, so that a backslash at the end of the word would continue the
    // line, as it would in the file.
    std::string probe;
    switch (place) {
        case StringPlace::Value:
            probe = "x ";
            probe += text;
            probe += "\ny\n";
            break;
        case StringPlace::LeftOperand:
            probe = "match m {\n    ";
            probe += text;
            probe += " == x\n}\n";
            break;
        case StringPlace::RightOperand:
            probe = "match m {\n    x == ";
            probe += text;
            probe += "\n}\n";
            break;
    }
    auto document = tarvexconf::parse_document(probe);
    if (!document) {
        return false;
    }
    const std::string* read = nullptr;
    // Two statements must come back, the probe's "x" and the "y" after it. Had the text swallowed
    // the line end, "y" would have become part of the first statement.
    if (place == StringPlace::Value) {
        const auto* directive =
            document->statements.size() == 2
                ? std::get_if<tarvexconf::Directive>(&document->statements[0].node)
                : nullptr;
        // A block or a second value means that the text did not stay one word.
        if (directive == nullptr || directive->children || directive->values.size() != 1) {
            return false;
        }
        // Null when the word was read as another type, as "1.5" is; the last line then answers
        // false.
        read = std::get_if<std::string>(&directive->values[0].value);
    } else {
        const auto* match = document->statements.size() == 1
                                ? std::get_if<tarvexconf::MatchBlock>(&document->statements[0].node)
                                : nullptr;
        if (match == nullptr || match->conditions.size() != 1) {
            return false;
        }
        const tarvexconf::MatchCondition& condition = match->conditions[0];
        read = std::get_if<std::string>(place == StringPlace::LeftOperand ? &condition.left.value
                                                                          : &condition.right.value);
    }
    return read != nullptr && *read == text;
}

void append_quoted_string(std::string& out, std::string_view text, QuoteStyle style,
                          StringPlace place) {
    // The order matters: the empty test guards needs_quotes, and the parse, the dearest test, runs
    // only for text that passed the others.
    if (style == QuoteStyle::AlwaysDouble || text.empty() || needs_quotes(text) ||
        !reads_back_as_bare_string(text, place)) {
        out += '"';
        append_escaped(out, text);
        out += '"';
        return;
    }
    out += text;
}

std::string quote_string(std::string_view text, QuoteStyle style, StringPlace place) {
    std::string out;
    append_quoted_string(out, text, style, place);
    return out;
}

}  // namespace tarvex::formatter
