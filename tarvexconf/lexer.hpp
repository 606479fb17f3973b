#pragma once

// The first step of reading a native configuration file: the whole text becomes a list of
// tokens. Besides the tokens the lexer records what only it can see and what the formatter
// needs to print a file back: the comments and the blank lines before every token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarvex::tarvexconf {

// The order is part of the format: error messages print a kind by its name.
enum class TokenKind : std::uint8_t {
    Identifier,
    Number,
    StringQuoted,
    StringRaw,
    StringBare,
    Boolean,
    LBrace,
    RBrace,
    LBracket,
    RBracket,
    Semicolon,
    OpEq,
    OpNeq,
    OpRegex,
    OpNotRegex,
    OpIn,
    Match,
    Snippet,
    InterpStart,
    InterpEnd,
    Comment,
    TrailingComment,
    Eof,  // printed as "EOF" (the C library owns the macro of that name)
};

// "Identifier", "LBrace", "EOF" ...
std::string_view token_kind_name(TokenKind kind) noexcept;

struct Token {
    std::optional<std::string> text;
    std::uint64_t line = 1;
    std::uint64_t column = 1;  // in Unicode characters, not bytes
    bool whitespace_before = false;
    TokenKind kind = TokenKind::Eof;
};

// Every failure of the lexer and the parser. The first one ends the reading of the file.
struct ParseError {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    // "Parse error at line {}, column {}: {}"
    std::string to_string() const;
    bool operator==(const ParseError&) const = default;
};

template <typename T>
using ParseResult = tl::expected<T, ParseError>;

class Lexer {
  public:
    // The text must outlive the lexer. It starts on the first character, line 1, column 1.
    explicit Lexer(std::string_view text);
    // A lexer that keeps only the last token's blank-line count (last_blank_lines), for a
    // reader that takes its tokens one at a time and need not hold one entry per token.
    Lexer(std::string_view text, bool keep_blank_lines);

    // The next token, or the first error. After the EOF token has been returned the caller
    // stops; further calls keep returning EOF.
    ParseResult<Token> next_token();

    // One entry per token produced so far: the line breaks before the token, less one.
    const std::vector<std::uint64_t>& blank_lines() const noexcept { return blank_lines_; }
    std::vector<std::uint64_t> take_blank_lines() noexcept { return std::move(blank_lines_); }
    // The entry of the token returned last.
    std::uint64_t last_blank_lines() const noexcept { return last_blank_lines_; }

  private:
    char32_t peek_at(std::size_t offset, std::size_t* length = nullptr) const noexcept;
    char32_t lookahead() const noexcept;
    void advance() noexcept;
    bool skip_line_continuation() noexcept;
    ParseResult<Token> lex_quoted(Token token);
    Token lex_raw(Token token);
    Token lex_comment(Token token, bool line_break);
    Token lex_bare(Token token);
    Token lex_identifier(Token token);
    std::string digit_run();
    Token finish(Token token);
    // Why the text cannot be read at `offset`: a NUL, or a byte that is not UTF-8.
    std::string unreadable_at(std::size_t offset) const;

    std::string_view text_;
    std::size_t valid_end_;  // offset of the first NUL or byte that is not valid UTF-8
    std::size_t pos_ = 0;    // byte offset of the current character
    char32_t current_;
    std::size_t current_length_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t column_ = 1;
    std::optional<TokenKind> previous_kind_;
    std::uint64_t previous_line_ = 0;
    std::vector<std::uint64_t> blank_lines_;
    std::uint64_t last_blank_lines_ = 0;
    bool keep_blank_lines_ = true;
};

struct TokenList {
    std::vector<Token> tokens;  // ends with the EOF token
    std::vector<std::uint64_t> blank_lines;
};

// Tokenises the whole text; the first error is returned without tokens.
ParseResult<TokenList> tokenize(std::string_view text);

}  // namespace tarvex::tarvexconf
