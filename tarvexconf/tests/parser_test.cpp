/*
 * Feeds short configuration texts to the parser and checks what comes out. The parameterized cases
 * compare one string per input, either the rendered document or the error message, while the
 * single tests look into the tree for positions, blank lines and trailing comments, or push the
 * nesting limit and long inputs. The last test runs the incremental reader beside parse_document
 * and requires the same document or the same first error from both.
 */
#include "tarvexconf/parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvexconf/tests/render.hpp"

namespace tarvex::tarvexconf {
namespace {

// Success and failure both become a string, so one table type serves for both. They cannot be
// confused: a rendered document begins with a brace, an error with "Parse error".
std::string parsed(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc)
        return doc.error().to_string();
    return testing::render(*doc);
}

struct Case {
    const char* input;
    const char* expected;
};

class Parses : public ::testing::TestWithParam<Case> {};

TEST_P(Parses, Document) {
    EXPECT_EQ(parsed(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

// In the rendered form a variable path is written id(a|b) and a host block starts with the word
// host, which shows how each word was classified. Semicolons leave no trace, and neither do
// comments inside a match block. Single quotes are ordinary characters, so 'y' yields a string
// that includes them.
INSTANTIATE_TEST_SUITE_P(
    Statements, Parses,
    ::testing::Values(
        Case{"", "{ }"}, Case{"# a\n# b\n", "{ # a; # b; }"},
        Case{"root /var/www\nindex index.html", "{ root \"/var/www\"; index \"index.html\"; }"},
        // Quoted strings and numbers never start a statement: they continue the directive.
        Case{"root /var/www\n\"more\" 5", "{ root \"/var/www\" \"more\" 5; }"},
        Case{"a 1; b 2", "{ a 1; b 2; }"}, Case{"{}", "{ { }; }"},
        Case{"snippet s {}", "{ snippet s { }; }"},
        // At the top level a word before a brace is a host block; inside, a directive.
        Case{"x { y { z } }", "{ host x { y { z; }; }; }"},
        Case{"h {\n  x {\n    # only a comment\n  }\n}",
             "{ host h { x { # only a comment; }; }; }"},
        Case{"match m {\n  request.method in \"GET\";\n  # why\n  status == 404\n}",
             "{ match m { id(request|method) in \"GET\"; id(status) == 404; }; }"},
        Case{"match m { a ~ r\"^/x\" ; b !~ 'y' ; c != 1.5 }",
             "{ match m { id(a) ~ \"^/x\"; id(b) !~ \"'y'\"; id(c) != 1.5f; }; }"},
        Case{"match m {\n request.header.x-id == \"1\"\n # last\n}",
             "{ match m { id(request|header|x-id) == \"1\"; }; }"},
        // Bare words before a host block belong to its header; a quoted argument stops that.
        Case{"include extra.conf\nexample.com { }",
             "{ host include://extra.conf,example.com { }; }"},
        Case{"include \"extra.conf\"\nexample.com { }",
             "{ include \"extra.conf\"; host example.com { }; }"}));

// The lexer delivers 1.5 as the number 1 and the bare word .5, and the parser joins them, even
// across a space: "1 .5" gives the float 1.5. When the second word is not a fraction, as in "1
// .html", both become strings. Raw strings are not searched for variables, so r"{{x}}" keeps its
// braces. In "{{a}}}" the first two closing braces end the variable and the third is text.
INSTANTIATE_TEST_SUITE_P(
    Values, Parses,
    ::testing::Values(Case{"t 30 1.5 -0.25 1 .5", "{ t 30 1.5f -0.25f 1.5f; }"},
                      Case{"t \"10s\" 404.html 1.2.3 true false",
                           "{ t \"10s\" \"404.html\" \"1.2.3\" true false; }"},
                      Case{"t 9223372036854775807 -9223372036854775807",
                           "{ t 9223372036854775807 -9223372036854775807; }"},
                      Case{"t 1 .html", "{ t \"1\" \".html\"; }"},
                      Case{"t \"{{ request.host }}\" \"a{{ x }}b\" r\"{{x}}\"",
                           "{ t i\"{request|host}\" i\"a{x}b\" \"{{x}}\"; }"},
                      Case{"t \"{{}}\" \"{ }} {{a}}}\"", "{ t i\"{}\" i\"{ }} {a}}\"; }"},
                      Case{"t {{ env.ROOT }}", "{ t i\"{env|ROOT}\"; }"},
                      // The slash after the braces is dropped and html starts a new statement.
                      Case{"t {{env.ROOT}}/html", "{ t i\"{env|ROOT}\"; html; }"},
                      Case{"upstream [::1]:8080 backup", "{ upstream \"[::1]:8080\" \"backup\"; }"},
                      Case{"upstream [::1]:8080/x arr[0] [a",
                           "{ upstream \"[::1]:8080/x\" \"arr[0]\" \"[a\"; }"}));

// A first word without a dot, followed by another host, is taken as the scheme: "localhost
// example.com" is one host, whereas "example.com app.example.com" is two. Four numeric parts make
// an address and three make a name. The parts are read as decimal, so 010.0.0.+1 is 10.0.0.1. The
// colon at the start of ":8080" is dropped by the lexer, which leaves a host named 8080.
INSTANTIATE_TEST_SUITE_P(
    HostHeaders, Parses,
    ::testing::Values(
        Case{"example.com {}", "{ host example.com { }; }"},
        Case{"*.example.com {}", "{ host *.example.com { }; }"},
        Case{"*:8080 {}", "{ host *:8080 { }; }"},
        Case{"127.0.0.1:8443 {}", "{ host ip(127.0.0.1):8443 { }; }"},
        Case{"[::1]:8443 {}", "{ host ip(::1):8443 { }; }"},
        Case{"http example.com {}", "{ host http://example.com { }; }"},
        Case{"https 127.0.0.1 {}", "{ host https://ip(127.0.0.1) { }; }"},
        Case{"example.com app.example.com {}", "{ host example.com,app.example.com { }; }"},
        Case{"example.com, app.example.com {}", "{ host example.com,app.example.com { }; }"},
        Case{"localhost example.com {}", "{ host localhost://example.com { }; }"},
        Case{":8080 {}", "{ host 8080 { }; }"}, Case{"http :8080 {}", "{ host http:8080 { }; }"},
        Case{"1.2.3 {}", "{ host 1.2.3 { }; }"},
        Case{"010.0.0.+1 {}", "{ host ip(10.0.0.1) { }; }"},
        Case{"http [::ffff:1.2.3.4]:80 {}", "{ host http://ip(::ffff:1.2.3.4):80 { }; }"},
        Case{"a.com {} b.com { x }", "{ host a.com { }; host b.com { x; }; }"}));

INSTANTIATE_TEST_SUITE_P(
    Errors, Parses,
    ::testing::Values(
        Case{"}",
             "Parse error at line 1, column 1: Unexpected token RBrace, expected 'match', "
             "'identifier', '[', '@', 'number' or '*'"},
        Case{"example.com {\n  root /x\n",
             "Parse error at line 3, column 1: Unexpected end of "
             "file, expected '}'"},
        Case{"a 1; # c",
             "Parse error at line 1, column 6: Unexpected token TrailingComment, "
             "expected 'match', 'identifier', '[', '@', 'number' or '*'"},
        Case{"example.com { # c\n}",
             "Parse error at line 1, column 15: Unexpected token "
             "TrailingComment, expected 'match', 'identifier', '[', "
             "'@', 'number' or '*'"},
        Case{"\"x\"",
             "Parse error at line 1, column 1: Unexpected token StringQuoted, expected "
             "'match', 'identifier', '[', '@', 'number' or '*'"},
        Case{"5",
             "Parse error at line 1, column 1: Unexpected token Number, expected 'match', "
             "'identifier', '[', '@', 'number' or '*'"},
        Case{"x { 5 }",
             "Parse error at line 1, column 5: Unexpected token Number, expected "
             "'match', 'identifier', '[', '@', 'number' or '*'"},
        Case{"root /var/www\n/other",
             "Parse error at line 2, column 2: Values must be "
             "separated by whitespace"},
        Case{"timeout 10s",
             "Parse error at line 1, column 11: Values must be separated by "
             "whitespace"},
        Case{"t 5[0]",
             "Parse error at line 1, column 3: Invalid bare string: a number cannot "
             "be directly followed by '[' without whitespace"},
        Case{"t \"a{{b\"", "Parse error at line 1, column 3: Expected { ... } pair, got {{b"},
        Case{"t \"x{{}\"", "Parse error at line 1, column 3: Expected { ... } pair, got {{}"},
        Case{"t x{{}", "Parse error at line 1, column 4: Values must be separated by whitespace"},
        Case{"t {{ 5 }}", "Parse error at line 1, column 6: Invalid interpolation"},
        Case{"t {{ a", "Parse error at line 1, column 7: Invalid interpolation"},
        Case{"t 1.", "Parse error at line 1, column 3: Invalid number"},
        Case{"t 9223372036854775808", "Parse error at line 1, column 3: Invalid number"},
        Case{"t -9223372036854775808", "Parse error at line 1, column 3: Invalid number"},
        Case{"t 1.99999999999999999999", "Parse error at line 1, column 3: Invalid number"},
        Case{"match m { a == true }", "Parse error at line 1, column 16: Invalid operand"},
        Case{"match m { a == 1 # c\n}", "Parse error at line 1, column 18: Invalid operand"},
        Case{"match m { a = 1 }", "Parse error at line 1, column 13: Invalid operator"},
        Case{"match m { a }", "Parse error at line 1, column 13: Invalid operator"},
        Case{"match { }", "Parse error at line 1, column 7: Expected identifier, got LBrace"},
        Case{"match m x", "Parse error at line 1, column 9: Expected LBrace, got StringBare"},
        Case{"snippet 5 {}", "Parse error at line 1, column 9: Expected identifier, got Number"},
        Case{"snippet s x", "Parse error at line 1, column 11: Expected LBrace, got StringBare"},
        Case{"256.1.1.1 {}", "Parse error at line 1, column 11: Invalid IPv4 address"},
        Case{"example.com:99999 {}", "Parse error at line 1, column 8: Invalid port number"},
        Case{"example.com: {}", "Parse error at line 1, column 8: Invalid port number"},
        Case{"[zz::1] {}", "Parse error at line 1, column 9: Invalid IPv6 address"},
        Case{"[fe80::1%eth0] {}", "Parse error at line 1, column 16: Invalid IPv6 address"},
        Case{"a.com [::1] {}", "Parse error at line 1, column 7: Invalid host label"},
        Case{"x [a \"q\"] {}", "Parse error at line 1, column 6: Invalid host label"}));

TEST(Parser, RecordsBlankLinesAndTrailingComments) {
    auto doc = parse_document(
        "# head\n\na 1 # one\nb \"v\"\n\n\nc { x # two\n\n  y\n} # three\n{ } # four\n");
    ASSERT_TRUE(doc) << doc.error().to_string();
    // The leading comment is statement 0, so a, b, c and the bare block are 1 to 4. Trailing
    // comments take no index of their own.
    ASSERT_EQ(doc->statements.size(), 5u);
    // Statements with no blank line before them have no entry at all, rather than a zero: b, at
    // index 2, is absent.
    EXPECT_EQ(doc->blank_lines_before,
              (std::unordered_map<std::size_t, std::uint64_t>{{1, 1}, {3, 2}}))
        << "the leading comment gets no count";
    EXPECT_EQ(doc->trailing_comments,
              (std::unordered_map<std::size_t, std::string>{
                  {1, "# one"}, {3, "# three"}, {4, "# four"}}));
    // A trailing comment is kept in two places, in the list's map under the statement's index and
    // on the statement itself, and both have to agree.
    EXPECT_EQ(std::get<Directive>(doc->statements[1].node).trailing_comment, "# one");
    EXPECT_EQ(std::get<Block>(doc->statements[4].node).trailing_comment, "# four");
    const Block& block = std::get<HostBlock>(doc->statements[3].node).block;
    // A block's maps count from its own first statement: x is 0 and y is 1, whatever the index of
    // the block around them.
    EXPECT_EQ(block.trailing_comments,
              (std::unordered_map<std::size_t, std::string>{{0, "# two"}}));
    EXPECT_EQ(block.blank_lines_before, (std::unordered_map<std::size_t, std::uint64_t>{{1, 1}}));
    EXPECT_EQ(std::pair(block.line, block.column), std::pair(std::uint64_t{7}, std::uint64_t{3}));
}

TEST(Parser, KeepsBlankLinesBetweenACommentAndTheStatementAfterIt) {
    auto doc = parse_document("a 1\n# c\n\nb.com {\n  x\n\n  # d\n\n\n  { y }\n  z\n}\n");
    ASSERT_TRUE(doc) << doc.error().to_string();
    // The comment and the block after it belong to one group, yet each has its own count: the
    // blank line stands between them, so it goes to index 2 and the comment at 1 gets no entry.
    EXPECT_EQ(doc->blank_lines_before, (std::unordered_map<std::size_t, std::uint64_t>{{2, 1}}));
    ASSERT_EQ(doc->statements.size(), 3u);
    const Block& block = std::get<HostBlock>(doc->statements[2].node).block;
    ASSERT_EQ(block.statements.size(), 4u);
    // Inside the block, x is 0, the comment 1, the bare block 2 and z 3. The one blank line before
    // the comment and the two after it are counted separately.
    EXPECT_EQ(block.blank_lines_before,
              (std::unordered_map<std::size_t, std::uint64_t>{{1, 1}, {2, 2}}))
        << "the nested block's own group must not disturb the counts of the one around it";
}

TEST(Parser, KeepsPositionsOfStatementsAndValues) {
    auto doc = parse_document("\n  a.com  b.com {\n    root   /x \"y\"\n  }\nmatch m { a == 1 }");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto& host = std::get<HostBlock>(doc->statements[0].node);
    // A host block starts at the first word of its header; the second host and the brace do not
    // move it.
    EXPECT_EQ(std::pair(host.line, host.column), std::pair(std::uint64_t{2}, std::uint64_t{3}));
    const auto& root = std::get<Directive>(host.block.statements[0].node);
    EXPECT_EQ(std::pair(root.line, root.column), std::pair(std::uint64_t{3}, std::uint64_t{5}));
    // Four spaces, the four letters of root and three more spaces put /x at column 12. The quoted
    // value next to it is placed at its opening quote, column 15.
    EXPECT_EQ(std::pair(root.values[0].line, root.values[0].column),
              std::pair(std::uint64_t{3}, std::uint64_t{12}));
    EXPECT_EQ(std::pair(root.values[1].line, root.values[1].column),
              std::pair(std::uint64_t{3}, std::uint64_t{15}));
    const auto& match = std::get<MatchBlock>(doc->statements[1].node);
    EXPECT_EQ(std::pair(match.line, match.column), std::pair(std::uint64_t{5}, std::uint64_t{1}));
    EXPECT_EQ(match.conditions[0].right.column, 16u);
}

TEST(Parser, BoundsNestingDepth) {
    std::string deep;
    // The outermost "a {" is a host block and the ones inside it are directives with children; the
    // limit counts both kinds alike.
    for (std::size_t i = 0; i < kMaxNestingDepth; ++i)
        deep += "a {\n";
    for (std::size_t i = 0; i < kMaxNestingDepth; ++i)
        deep += "}\n";
    EXPECT_TRUE(parse_document(deep)) << "exactly the limit is accepted";

    std::string deeper;
    // This opens 206 blocks and closes none, so the depth error has to come on the way down,
    // before the parser could complain about the end of the text.
    for (std::size_t i = 0; i <= kMaxNestingDepth + 5; ++i)
        deeper += "{ ";
    auto doc = parse_document(deeper);
    ASSERT_FALSE(doc);
    // Each level takes two characters, a brace and a space, so the first brace past the limit, the
    // 201st, stands at column 2 * 200 + 1 = 401.
    EXPECT_EQ(
        doc.error().to_string(),
        fmt::format("Parse error at line 1, column {}: Blocks nested more than {} levels deep",
                    2 * kMaxNestingDepth + 1, kMaxNestingDepth));
}

TEST(Parser, LongRunsOfWordDirectivesStayLinear) {
    // Every top-level word directive starts a host scan over the rest of the file; the
    // parser must not rescan, or this takes minutes.
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "a 1 b\n";
    auto doc = parse_document(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->statements.size(), 200000u);
    // The lines contain no quoted string that would end a header, so a single brace at the very
    // end turns all of them into host words, and the count drops from 200000 to 1.
    text += "x {}";
    doc = parse_document(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->statements.size(), 1u) << "the words ahead of a block form its header";
}

// Read a group at a time, a text gives the document parse_document gives, positions,
// blank lines and trailing comments included, and the same first error: a lexer error
// anywhere wins over a parse error before it.
TEST(DocumentReader, GivesTheDocumentAndErrorOfAWholeParse) {
    // A header of 2000 lines makes one very large group: the reader cannot hand out the first line
    // as a directive, since the brace that decides its meaning comes last.
    const std::string long_header = [] {
        std::string text;
        for (int i = 0; i < 2000; ++i)
            text += "a 1 b\n";
        return text + "x {}\n";
    }();
    // The texts cover empty input, separators alone, comments alone, every kind of block, and
    // errors of both sorts in either position relative to finished statements.
    const std::vector<std::string> texts = {
        "",
        "# a\n# b\n",
        ";;\n;",
        "# lead\n\n\nroot /x  # one\n\n\n# two\nh.example {\n  a 1\n\n  b \"c\" # t\n}  # after\n{ z }\n",
        "a\nb { c }\nd \"x\"\ne { f }\nmatch m { x == 1 }\nsnippet s { y }\n[::1]:80 { q }\n",
        long_header,
        "}\n\"\\q\"\n",           // a parse error, then a lexer error
        "a { b\n}\n}\n\"\\",       // a parse error, then an escape at the end
        "a {\n b\n",                // end of input inside a block
        "a \"x\"\n\xff",           // invalid UTF-8 after a complete statement
        "x { y }\n}\nz 1\n",        // a parse error with nothing after it
    };
    for (const std::string& text : texts) {
        auto whole = parse_document(text);
        // One document collects all the groups of a text. The reader keys blank lines and trailing
        // comments by index in this list, so a fresh list for each call would give different keys
        // from a whole parse.
        Document pieces;
        DocumentReader reader(text);
        std::optional<ParseError> error;
        for (;;) {
            // The result has three outcomes, and their order matters: an error must be ruled out
            // before the bool is read, and a false bool then means the end of the text.
            auto more = reader.next(pieces);
            if (!more) {
                error = more.error();
                break;
            }
            if (!*more)
                break;
        }
        if (whole) {
            // The message after << is evaluated only if the check fails, which is when `error`
            // holds a value, so the empty optional is not dereferenced on success.
            EXPECT_FALSE(error) << text << ": " << error->to_string();
            EXPECT_TRUE(*whole == pieces) << text;
            // Equality already covers the content; comparing the rendered text as well gives a
            // readable difference when the two diverge.
            EXPECT_EQ(testing::render(*whole), testing::render(pieces)) << text;
        } else {
            // On failure the statements collected so far are not compared, because parse_document
            // has no partial document to hold them against.
            ASSERT_TRUE(error) << text;
            EXPECT_EQ(error->to_string(), whole.error().to_string()) << text;
        }
    }
    auto late = parse_document("}\n\"\\q\"\n");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "Parse error at line 2, column 2: Invalid escape sequence \\q");
}

}  // namespace
}  // namespace tarvex::tarvexconf
