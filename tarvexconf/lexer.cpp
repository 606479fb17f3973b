/*
 * Turns configuration text into tokens on demand. next_token skips whitespace and line
 * continuations, counts blank lines, then picks a helper from the current and the following
 * character. How a word is read also depends on the kind and line of the token before it, which
 * finish records. Reading goes through peek_at and advance, which keep byte offset, decoded
 * character, line and column in step. The end of the text and unreadable bytes show up as two
 * special characters that advance never passes, so EOF or the error repeats on further calls.
 * tokenize runs one lexer to the end.
 */
#include "tarvexconf/lexer.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tarvexconf/unicode.hpp"

namespace tarvex::tarvexconf {
namespace {

// Past the last character, and at the first byte that is not UTF-8.
constexpr char32_t kEnd = 0x110000;
// Unicode stops at 0x10FFFF, so neither value can be confused with a decoded character.
constexpr char32_t kInvalid = 0x110001;

bool is_digit(char32_t c) noexcept {
    return c >= '0' && c <= '9';
}
bool is_line_break(char32_t c) noexcept {
    return c == '\r' || c == '\n';
}
// What ends a bare word besides whitespace. Dots, colons, slashes and '=' are not here, so in
// "root /srv/a.b;" the argument /srv/a.b stays one word and the semicolon becomes its own token.
bool is_word_delimiter(char32_t c) noexcept {
    switch (c) {
        case '"':
        case '#':
        case ',':
        case ';':
        case '[':
        case ']':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

// Kinds after which a word on the same line is an argument, not a statement name.
bool is_value_kind(TokenKind k) noexcept {
    // LBracket is listed but RBracket is not. In [::1]:8080 the text ::1 is therefore one bare
    // word, while the colon after ']' stands in word position, is dropped, and 8080 comes out as a
    // Number.
    switch (k) {
        case TokenKind::Identifier:
        case TokenKind::Number:
        case TokenKind::StringQuoted:
        case TokenKind::StringRaw:
        case TokenKind::StringBare:
        case TokenKind::Boolean:
        case TokenKind::LBracket:
        case TokenKind::OpEq:
        case TokenKind::OpNeq:
        case TokenKind::OpRegex:
        case TokenKind::OpNotRegex:
        case TokenKind::OpIn:
            return true;
        default:
            return false;
    }
}

// Indexed by the numeric value of TokenKind, so a new kind needs its name at the same position
// here; the compiler does not notice a swapped pair.
constexpr std::array<std::string_view, 23> kKindNames = {
    "Identifier", "Number",          "StringQuoted", "StringRaw",
    "StringBare", "Boolean",         "LBrace",       "RBrace",
    "LBracket",   "RBracket",        "Semicolon",    "OpEq",
    "OpNeq",      "OpRegex",         "OpNotRegex",   "OpIn",
    "Match",      "Snippet",         "InterpStart",  "InterpEnd",
    "Comment",    "TrailingComment", "EOF"};

}  // namespace

std::string_view token_kind_name(TokenKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view("Unknown");
}

std::string ParseError::to_string() const {
    return fmt::format("Parse error at line {}, column {}: {}", line, column, message);
}

Lexer::Lexer(std::string_view text) : Lexer(text, true) {}

// A NUL ends the text where it reaches the C library (a path, a command, a header value cut
// short): the text is read up to it, like up to a byte that is not UTF-8, and no further.
Lexer::Lexer(std::string_view text, bool keep_blank_lines)
    : text_(text),
      valid_end_(std::min(unicode::first_invalid_utf8(text), text.find('\0'))),
      keep_blank_lines_(keep_blank_lines) {
    // Every reader expects the current character to be loaded already, so the first one is fetched
    // here without moving pos_.
    current_ = peek_at(0, &current_length_);
}

std::string Lexer::unreadable_at(std::size_t offset) const {
    // Meant for an offset where peek_at answered kInvalid; there, whatever is not a NUL must be a
    // bad byte sequence.
    if (offset < text_.size() && text_[offset] == '\0')
        return "NUL character (U+0000) is not allowed";
    return "Invalid UTF-8 sequence";
}

// The offset is absolute and in bytes. Both special characters have length 0. The size is tested
// first, so running off the end gives kEnd whatever valid_end_ holds.
char32_t Lexer::peek_at(std::size_t offset, std::size_t* length) const noexcept {
    std::size_t n = 0;
    char32_t c;
    if (offset >= text_.size()) {
        c = kEnd;
    } else if (offset >= valid_end_) {
        c = kInvalid;
    } else {
        c = unicode::decode(text_, offset, n);
    }
    if (length != nullptr)
        *length = n;
    return c;
}

char32_t Lexer::lookahead() const noexcept {
    if (current_ == kEnd || current_ == kInvalid)
        return current_;
    return peek_at(pos_ + current_length_);
}

void Lexer::advance() noexcept {
    if (current_ == kEnd || current_ == kInvalid)
        return;
    // Only a line feed starts a new line. A CR merely takes up a column, so CR LF counts as one
    // line end.
    if (current_ == '\n') {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    pos_ += current_length_;
    current_ = peek_at(pos_, &current_length_);
}

// At a backslash: skips a line continuation (backslash, blanks, an optional comment, one
// CR or LF) and answers true, or leaves everything as it was and answers false.
bool Lexer::skip_line_continuation() noexcept {
    // Looking ahead with a local offset instead of advance means a failed match has nothing to
    // undo. The backslash is then handled like any other character of a word.
    std::size_t offset = pos_ + current_length_;
    std::size_t chars = 1;
    std::size_t n = 0;
    char32_t c = peek_at(offset, &n);
    while (c != kEnd && c != kInvalid && unicode::is_whitespace(c) && !is_line_break(c)) {
        offset += n;
        ++chars;
        c = peek_at(offset, &n);
    }
    if (c == '#') {
        while (c != kEnd && c != kInvalid && !is_line_break(c)) {
            offset += n;
            ++chars;
            c = peek_at(offset, &n);
        }
    }
    if (!is_line_break(c))
        return false;
    // One step more than chars, for the line break itself. With a backslash, a blank, "# x" and
    // LF, chars is 5 and six steps are taken, each keeping line_ and column_ right.
    for (std::size_t i = 0; i <= chars; ++i)
        advance();
    return true;
}

std::string Lexer::digit_run() {
    std::string out;
    while (is_digit(current_)) {
        out.push_back(static_cast<char>(current_));
        advance();
    }
    return out;
}

// Records the context by which the next word or comment is classified. The line kept is the one
// the token starts on.
Token Lexer::finish(Token token) {
    previous_kind_ = token.kind;
    previous_line_ = token.line;
    return token;
}

ParseResult<Token> Lexer::lex_quoted(Token token) {
    std::string text;
    advance();  // the opening quote
    for (;;) {
        // The text so far is still returned as a string; the next call to next_token meets the
        // same spot and answers with EOF or the error.
        if (current_ == kEnd || current_ == kInvalid)
            break;  // unterminated: ends here
        if (current_ == '"') {
            advance();
            break;
        }
        if (current_ == '\\') {
            const std::uint64_t line = line_;
            const std::uint64_t column = column_;
            const char32_t escaped = lookahead();
            if (escaped == kEnd) {
                return tl::unexpected(
                    ParseError{"Invalid escape sequence at end of file", line, column});
            }
            // The column is moved on by one to point at the unreadable character rather than the
            // backslash.
            if (escaped == kInvalid) {
                return tl::unexpected(
                    ParseError{unreadable_at(pos_ + current_length_), line, column + 1});
            }
            switch (escaped) {
                case '"':
                    text.push_back('"');
                    break;
                case '\\':
                    text.push_back('\\');
                    break;
                case 'n':
                    text.push_back('\n');
                    break;
                case 'r':
                    text.push_back('\r');
                    break;
                case 't':
                    text.push_back('\t');
                    break;
                default: {
                    std::string shown = "Invalid escape sequence \\";
                    unicode::append_utf8(shown, escaped);
                    return tl::unexpected(ParseError{std::move(shown), line, column});
                }
            }
            advance();
            advance();
            continue;
        }
        text.append(text_.substr(pos_, current_length_));
        advance();
    }
    token.kind = TokenKind::StringQuoted;
    token.text = std::move(text);
    return finish(std::move(token));
}

// No escapes are read here, so a backslash stays a backslash and the first double quote always
// ends the text.
Token Lexer::lex_raw(Token token) {
    std::string text;
    advance();  // r
    advance();  // "
    while (current_ != kEnd && current_ != kInvalid && current_ != '"') {
        text.append(text_.substr(pos_, current_length_));
        advance();
    }
    if (current_ == '"')
        advance();
    token.kind = TokenKind::StringRaw;
    token.text = std::move(text);
    return finish(std::move(token));
}

Token Lexer::lex_comment(Token token, bool line_break) {
    const std::size_t start = pos_;
    while (current_ != kEnd && current_ != kInvalid && current_ != '\n')
        advance();
    token.text = std::string(text_.substr(start, pos_ - start));
    // The line_break test is needed besides the line numbers: a lone CR separates lines for
    // next_token but leaves line_ unchanged.
    token.kind = previous_kind_ && previous_line_ == token.line && !line_break
                     ? TokenKind::TrailingComment
                     : TokenKind::Comment;
    // A comment never decides how the next word is read.
    return token;
}

Token Lexer::lex_bare(Token token) {
    const std::size_t start = pos_;
    advance();
    while (current_ != kEnd && current_ != kInvalid && !unicode::is_whitespace(current_) &&
           !is_word_delimiter(current_)) {
        advance();
    }
    std::string text(text_.substr(start, pos_ - start));
    // Only true and false are special among arguments. The words in, match and snippet stay plain
    // strings here and become keywords only in lex_identifier.
    token.kind = text == "true" || text == "false" ? TokenKind::Boolean : TokenKind::StringBare;
    token.text = std::move(text);
    return finish(std::move(token));
}

// Stops at the first dot or colon, so example.com:80 at the start of a line gives the Identifier
// example and then the bare word .com:80.
Token Lexer::lex_identifier(Token token) {
    const std::size_t start = pos_;
    advance();
    while (current_ != kEnd && current_ != kInvalid &&
           (current_ == '-' || current_ == '_' || unicode::is_alphanumeric(current_))) {
        advance();
    }
    std::string text(text_.substr(start, pos_ - start));
    if (text == "in") {
        token.kind = TokenKind::OpIn;
    } else if (text == "true" || text == "false") {
        token.kind = TokenKind::Boolean;
    } else if (text == "match") {
        token.kind = TokenKind::Match;
    } else if (text == "snippet") {
        token.kind = TokenKind::Snippet;
    } else {
        token.kind = TokenKind::Identifier;
    }
    token.text = std::move(text);
    return finish(std::move(token));
}

ParseResult<Token> Lexer::next_token() {
    for (;;) {
        bool whitespace = false;
        bool line_break = false;
        std::uint64_t line_feeds = 0;
        for (;;) {
            if (current_ != kEnd && current_ != kInvalid && unicode::is_whitespace(current_)) {
                if (is_line_break(current_))
                    line_break = true;
                // Blank lines are counted by line feeds only, so that a file with CR LF
                // line ends keeps the same layout as one with LF line ends.
                if (current_ == '\n')
                    ++line_feeds;
                advance();
                whitespace = true;
            } else if (current_ == '\\' && skip_line_continuation()) {
                // The break eaten here sets neither line_break nor line_feeds, so after a
                // backslash and LF the next word is still an argument.
                whitespace = true;
            } else {
                break;
            }
        }
        // Three line feeds in a row enclose two blank lines. Zero is kept apart because the
        // unsigned subtraction would wrap.
        last_blank_lines_ = line_feeds == 0 ? 0 : line_feeds - 1;
        if (keep_blank_lines_)
            blank_lines_.push_back(last_blank_lines_);

        Token token;
        token.line = line_;
        token.column = column_;
        token.whitespace_before = whitespace;

        // The operators, braces, brackets and semicolons built here carry no text. The token is
        // moved out, so this may run once per pass.
        const auto single = [&](TokenKind kind, int length) {
            for (int i = 0; i < length; ++i)
                advance();
            token.kind = kind;
            return finish(std::move(token));
        };
        const char32_t c = current_;
        const char32_t p = lookahead();
        switch (c) {
            case kInvalid:
                return tl::unexpected(ParseError{unreadable_at(pos_), line_, column_});
            case kEnd:
                token.kind = TokenKind::Eof;
                previous_kind_ = TokenKind::Eof;
                previous_line_ = token.line;
                return token;
            case '!':
                if (p == '=')
                    return single(TokenKind::OpNeq, 2);
                if (p == '~')
                    return single(TokenKind::OpNotRegex, 2);
                break;
            case '"':
                return lex_quoted(std::move(token));
            case '#':
                return lex_comment(std::move(token), line_break);
            // After a value a star opens a longer bare word such as *.html. Elsewhere it stands
            // alone, so *:8080 splits into * and :8080.
            case '*':
                if (previous_kind_ && is_value_kind(*previous_kind_) && !line_break)
                    break;
                advance();
                token.kind = TokenKind::StringBare;
                token.text = "*";
                return finish(std::move(token));
            case '+':
            // A sign counts only when a digit follows. The plus is dropped and the minus kept: +5
            // has the text 5, -5 the text -5.
            case '-':
                if (is_digit(p)) {
                    advance();
                    token.kind = TokenKind::Number;
                    token.text = c == '-' ? "-" + digit_run() : digit_run();
                    return finish(std::move(token));
                }
                break;
            case ';':
                return single(TokenKind::Semicolon, 1);
            case '=':
                if (p == '=')
                    return single(TokenKind::OpEq, 2);
                break;
            case '[':
                return single(TokenKind::LBracket, 1);
            case ']':
                return single(TokenKind::RBracket, 1);
            case 'r':
                if (p == '"')
                    return lex_raw(std::move(token));
                break;
            case '{':
                // A doubled brace is taken as one token in any position, so two blocks closing in
                // a row need whitespace between their braces.
                return p == '{' ? single(TokenKind::InterpStart, 2) : single(TokenKind::LBrace, 1);
            case '}':
                return p == '}' ? single(TokenKind::InterpEnd, 2) : single(TokenKind::RBrace, 1);
            case '~':
                return single(TokenKind::OpRegex, 1);
            default:
                // A number ends at the first non-digit: 1.5 gives the Number 1 and the bare word
                // .5, which the parser puts together.
                if (is_digit(c)) {
                    token.kind = TokenKind::Number;
                    token.text = digit_run();
                    return finish(std::move(token));
                }
                break;
        }

        // Word handling: a statement name where a statement can start, an argument after
        // a value on the same line.
        const bool word_position =
            c == ',' || !previous_kind_ || !is_value_kind(*previous_kind_) || line_break;
        if (!word_position)
            return lex_bare(std::move(token));
        if (unicode::is_alphabetic(c))
            return lex_identifier(std::move(token));
        // Any other character in word position is dropped (the colon of :8080, commas
        // between names) and reading starts over, forgetting the whitespace before it.
        if (keep_blank_lines_)
            blank_lines_.pop_back();
        // previous_kind_ is left alone, so the word after a dropped comma is judged by the token
        // before the comma.
        advance();
    }
}

ParseResult<TokenList> tokenize(std::string_view text) {
    Lexer lexer(text);
    TokenList out;
    for (;;) {
        auto token = lexer.next_token();
        if (!token)
            return tl::unexpected(std::move(token.error()));
        const bool end = token->kind == TokenKind::Eof;
        out.tokens.push_back(std::move(*token));
        if (end)
            break;
    }
    // Aligned with out.tokens by index, EOF included, because a dropped character takes its entry
    // back out.
    out.blank_lines = lexer.take_blank_lines();
    return out;
}

}  // namespace tarvex::tarvexconf
