#include "tarvexconf/lexer.hpp"

#include <gtest/gtest.h>

namespace tarvex::tarvexconf {
namespace {

// Tokens as "Kind(text)", a leading '~' when no whitespace stood before the token, the EOF
// token left out.
std::string render(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens)
        return "error: " + tokens.error().to_string();
    std::string out;
    for (std::size_t i = 0; i < tokens->tokens.size(); ++i) {
        const Token& t = tokens->tokens[i];
        if (t.kind == TokenKind::Eof)
            break;
        if (!out.empty())
            out += ' ';
        if (i > 0 && !t.whitespace_before)
            out += '~';
        out += token_kind_name(t.kind);
        if (t.text)
            out += "(" + *t.text + ")";
    }
    return out;
}

struct LexCase {
    const char* input;
    const char* tokens;
};

class LexerTokens : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerTokens, ProducesTokens) {
    EXPECT_EQ(render(GetParam().input), GetParam().tokens) << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Words, LexerTokens,
    ::testing::Values(
        LexCase{"root /var/www\nindex a",
                "Identifier(root) StringBare(/var/www) Identifier(index) StringBare(a)"},
        // The slash at the start of the line is dropped together with the line break.
        LexCase{"root /var/www\n/other",
                "Identifier(root) StringBare(/var/www) ~StringBare(other)"},
        LexCase{"a; b", "Identifier(a) ~Semicolon Identifier(b)"},
        LexCase{"request.uri.path", "Identifier(request) ~StringBare(.uri.path)"},
        LexCase{"*.example.com", "StringBare(*) ~StringBare(.example.com)"},
        LexCase{"[::1]:8443", "LBracket ~StringBare(::1) ~RBracket ~Number(8443)"},
        LexCase{"x -5 +5", "Identifier(x) Number(-5) Number(5)"},
        LexCase{"server_name-2 x", "Identifier(server_name-2) StringBare(x)"},
        // A dropped character takes the whitespace before it along.
        LexCase{"{ _x }", "LBrace ~Identifier(x) RBrace"},
        LexCase{"ü-mlaut", "Identifier(ü-mlaut)"},
        LexCase{"in\nmatch\nsnippet\ntrue", "OpIn(in) Match(match) Snippet(snippet) Boolean(true)"},
        LexCase{"a in match", "Identifier(a) StringBare(in) StringBare(match)"},
        LexCase{"a in b", "Identifier(a) StringBare(in) StringBare(b)"},
        LexCase{"1.5 10s", "Number(1) ~StringBare(.5) Number(10) ~StringBare(s)"},
        LexCase{"a b*c *", "Identifier(a) StringBare(b*c) StringBare(*)"},
        LexCase{"a, b c,d", "Identifier(a) StringBare(b) StringBare(c) ~StringBare(d)"}));

INSTANTIATE_TEST_SUITE_P(
    Punctuation, LexerTokens,
    ::testing::Values(LexCase{"a == b != c ~ d !~ e",
                              "Identifier(a) OpEq StringBare(b) OpNeq StringBare(c) OpRegex "
                              "StringBare(d) OpNotRegex StringBare(e)"},
                      LexCase{"a {{ b }} }}",
                              "Identifier(a) InterpStart Identifier(b) InterpEnd InterpEnd"},
                      LexCase{"a { b { c }}",
                              "Identifier(a) LBrace Identifier(b) LBrace Identifier(c) InterpEnd"},
                      LexCase{"a \"x\\ty\\\"\\\\\\n\" r\"raw\\n\"",
                              "Identifier(a) StringQuoted(x\ty\"\\\n) StringRaw(raw\\n)"},
                      LexCase{"a \"open", "Identifier(a) StringQuoted(open)"},
                      LexCase{"a r\"open", "Identifier(a) StringRaw(open)"},
                      LexCase{"a \"two\nlines\"", "Identifier(a) StringQuoted(two\nlines)"}));

INSTANTIATE_TEST_SUITE_P(
    CommentsAndContinuations, LexerTokens,
    ::testing::Values(
        LexCase{"# first\nfoo bar # note\n# own line",
                "Comment(# first) Identifier(foo) StringBare(bar) TrailingComment(# note) "
                "Comment(# own line)"},
        LexCase{"a # crlf\r\n", "Identifier(a) TrailingComment(# crlf\r)"},
        LexCase{"value a \\\n  more", "Identifier(value) StringBare(a) StringBare(more)"},
        LexCase{"value a \\  # why\n  more", "Identifier(value) StringBare(a) StringBare(more)"},
        // With CR LF the continuation takes the CR; the LF is then a line break.
        LexCase{"value a \\\r\n  more", "Identifier(value) StringBare(a) Identifier(more)"},
        // A backslash that does not end a line is an ordinary character.
        LexCase{"a \\x", "Identifier(a) StringBare(\\x)"}));

std::pair<std::uint64_t, std::uint64_t> pos(std::uint64_t l, std::uint64_t c) {
    return {l, c};
}

TEST(Lexer, PositionsCountCharactersAndLineFeeds) {
    auto tokens = tokenize("é x\r\n  ü\n\"a\nb\" c");
    ASSERT_TRUE(tokens);
    const auto& t = tokens->tokens;
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(pos(t[1].line, t[1].column), pos(1, 3)) << "x after a 2-byte é";
    EXPECT_EQ(pos(t[2].line, t[2].column), pos(2, 3));
    EXPECT_EQ(pos(t[3].line, t[3].column), pos(3, 1));
    EXPECT_EQ(pos(t[4].line, t[4].column), pos(4, 4)) << "string spans lines";
    auto plus = tokenize("x +5");
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->tokens[1].column, 3u) << "a number's position is that of its sign";
}

TEST(Lexer, BlankLinesCountLineFeedsBeforeEachToken) {
    const auto blank = [](std::string_view text) {
        auto tokens = tokenize(text);
        EXPECT_TRUE(tokens);
        return tokens ? tokens->blank_lines : std::vector<std::uint64_t>{};
    };
    EXPECT_EQ(blank("a\n\n\nb"), (std::vector<std::uint64_t>{0, 2, 0}));
    EXPECT_EQ(blank("a\nb"), (std::vector<std::uint64_t>{0, 0, 0}));
    // Carriage returns do not count, so CR LF files keep the layout of LF files.
    EXPECT_EQ(blank("a\r\nb\r\n\r\nc"), (std::vector<std::uint64_t>{0, 0, 1, 0}));
    // The line end after a continuation is not a blank line; a dropped character leaves
    // no entry of its own.
    EXPECT_EQ(blank("a \\\n\nb"), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(blank("a\n\n:8080"), (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(Lexer, CommentsDoNotChangeHowTheNextWordIsRead) {
    // After "a b # c" the next line's word is still in word position because of the line
    // break, and after a comment on its own line the previous token stays in force.
    EXPECT_EQ(render("a b\n# c\nd"), "Identifier(a) StringBare(b) Comment(# c) Identifier(d)");
    EXPECT_EQ(render("{ # c\n}"), "LBrace TrailingComment(# c) RBrace");
}

struct LexError {
    const char* input;
    const char* error;
};

class LexerErrors : public ::testing::TestWithParam<LexError> {};

TEST_P(LexerErrors, ReportsLocatedError) {
    EXPECT_EQ(render(GetParam().input), std::string("error: ") + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    All, LexerErrors,
    ::testing::Values(
        LexError{"a \"x\\q\"", "Parse error at line 1, column 5: Invalid escape sequence \\q"},
        LexError{"a\n  \"ab\\",
                 "Parse error at line 2, column 6: Invalid escape sequence at end of file"},
        LexError{"a \"\\é\"", "Parse error at line 1, column 4: Invalid escape sequence \\é"},
        // Invalid UTF-8 anywhere, with the position of the offending byte.
        LexError{"a\nbé \xff", "Parse error at line 2, column 4: Invalid UTF-8 sequence"},
        LexError{"a \"x\xc3\x28\"", "Parse error at line 1, column 5: Invalid UTF-8 sequence"},
        LexError{"# \xed\xa0\x80", "Parse error at line 1, column 3: Invalid UTF-8 sequence"},
        LexError{"a \"\\\xff\"", "Parse error at line 1, column 5: Invalid UTF-8 sequence"}));

// A NUL would cut the value where it reaches the C library: refused wherever it stands, at
// its own position.
TEST(Lexer, RefusesNulAnywhere) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"root \"/srv/www\0/etc\"\n"s, "line 1, column 15"},
        {"root r\"/srv\0\"\n"s, "line 1, column 12"},
        {"root /srv\0/etc\n"s, "line 1, column 10"},
        {"a b\nc\0 d\n"s, "line 2, column 2"},
        {"\0root /srv\n"s, "line 1, column 1"},
        {"a \"\\\0\"\n"s, "line 1, column 5"},
        {"# note\0\nroot /srv\n"s, "line 1, column 7"},
    };
    for (const auto& [input, place] : cases) {
        EXPECT_EQ(render(input),
                  "error: Parse error at " + place + ": NUL character (U+0000) is not allowed")
            << render(input);
    }
}

TEST(Lexer, KeepsReturningEofAfterTheEnd) {
    Lexer lexer("a");
    ASSERT_EQ(lexer.next_token()->kind, TokenKind::Identifier);
    EXPECT_EQ(lexer.next_token()->kind, TokenKind::Eof);
    EXPECT_EQ(lexer.next_token()->kind, TokenKind::Eof);
}

}  // namespace
}  // namespace tarvex::tarvexconf
