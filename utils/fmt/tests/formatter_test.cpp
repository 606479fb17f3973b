#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/tests/render.hpp"
#include "utils/fmt/formatter.hpp"
#include "utils/fmt/source_analysis.hpp"
#include "utils/fmt/string_quoting.hpp"

namespace tarvex::formatter {
namespace {

std::string format(std::string_view input, FormatOptions options = {}) {
    auto document = tarvexconf::parse_document(input);
    EXPECT_TRUE(document) << (document ? "" : document.error().to_string()) << "\n" << input;
    if (!document) {
        return {};
    }
    return format_document(*document, input, options);
}

TEST(StringQuoting, BareOrQuoted) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"example.com", "example.com"},
        {"/var/www/html", "/var/www/html"},
        {"/a:b/c", "/a:b/c"},
        {"~abc", R"("~abc")"},  // the parser reads ~ as the match operator
        {"8080", R"("8080")"},
        {"-1", R"("-1")"},
        {"+5", R"("+5")"},
        {"-", R"("-")"},
        {"10s", R"("10s")"},
        {"1.2.3.4", "1.2.3.4"},
        {".5", ".5"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"a b", R"("a b")"},
        {"a,b", R"("a,b")"},
        {"a#b", R"("a#b")"},
        {"a;b", R"("a;b")"},
        {"[::1]", R"("[::1]")"},
        {"a{{b}}", R"("a{{b}}")"},
        {"true", R"("true")"},
        {"snippet", R"("snippet")"},
        {"True", "True"},
        {"snippets", "snippets"},
        {"a\tb\"c", R"("a\tb\"c")"},
        {"nbsp\xC2\xA0x", "\"nbsp\xC2\xA0x\""},
        // Texts the parser would read back as something else than this string.
        {"1.5", R"("1.5")"},
        {"-2.0", R"("-2.0")"},
        {"\\", R"("\\")"},
        {".\\", R"(".\\")"},
        {"\x03x", "\"\x03x\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote_string(c.text, QuoteStyle::Auto), c.written) << c.text;
    }
    EXPECT_EQ(quote_string("word", QuoteStyle::AlwaysDouble), R"("word")");
    EXPECT_EQ(escape_string(std::string("\x01\0x", 3)), std::string("\x01\0x", 3));
}

TEST(StringQuoting, BareTextsReadBackAsTheSameString) {
    std::mt19937 random(7);
    const std::string alphabet = "ab.-+/:1_~\\=!09";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < length; ++i) {
            text += alphabet[random() % alphabet.size()];
        }
        const std::string written = quote_string(text, QuoteStyle::Auto);
        auto document = tarvexconf::parse_document("x " + written);
        ASSERT_TRUE(document) << written;
        const auto& directive = std::get<tarvexconf::Directive>(document->statements[0].node);
        ASSERT_EQ(directive.values.size(), 1u) << written;
        const auto* value = std::get_if<std::string>(&directive.values[0].value);
        ASSERT_NE(value, nullptr) << written;
        EXPECT_EQ(*value, text) << written;
    }
}

TEST(SourceAnalysis, Continuations) {
    struct Case {
        std::string_view text;
        std::vector<SourcePosition> expected;
    };
    const Case cases[] = {
        {"a b \\\n c\n", {{1, 5}}},
        {"a b \\", {}},
        {"a b \\   ", {}},
        {"a b \\  # note\n c\n", {{1, 5}}},
        {"a b \\\r\n c\n", {{1, 5}}},
        {"a b \\x c\n", {}},
        {"a \\\"x\\\n\" c\n", {}},
        {"a \"x \\\n y\" c\n", {}},
        // A comment's quote opens no string, as the lexer reads it.
        {"# \"\na \\\nb\n\"\n", {{2, 3}}},
        {"\xC3\xA9 a \\\nb\n", {{1, 5}}},
    };
    for (const Case& c : cases) {
        const SourceAnalysis analysis = analyze_source(c.text);
        EXPECT_EQ(analysis.continuation_positions.size(), c.expected.size()) << c.text;
        for (const SourcePosition& p : c.expected) {
            EXPECT_TRUE(analysis.continuation_positions.contains(p))
                << c.text << " at " << p.line << ":" << p.column;
        }
    }
    const SourceAnalysis raw = analyze_source("a r\"x\" r\"y\"\nb {\n  c r\"z\"\n}\n");
    EXPECT_EQ(raw.raw_string_positions, (PositionSet{{1, 3}, {1, 8}, {3, 5}}));
}

TEST(Formatter, Layout) {
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    const Case cases[] = {
        {"", ""},
        {"\n  \n", ""},
        {"a 1", "a 1\n"},
        {"\n\na\n\n\n\nb\n", "a\n\n\nb\n"},
        {"{ example.com { root /srv } }", "{\n    example .com {\n        root /srv\n    }\n}\n"},
        {"a.test { b { c } }", "a.test {\n    b {\n        c\n    }\n}\n"},
        {"a {\n}\n", "a {\n}\n"},
        {"a {\n\n\n\n b\n}\n", "a {\n    b\n}\n"},
        {"a {\n b\n\n\n\n c\n}\n", "a {\n    b\n\n\n    c\n}\n"},
        {"a \"x\\\"y\"", "a \"x\\\"y\"\n"},
        {"a r\"x y\"", "a r\"x y\"\n"},
        {"a \"{{env.X}}/\\\"q\"", "a \"{{env.X}}/\\\"q\"\n"},
        // A variable's name is read after the string's escapes: a quote or a backslash in it
        // is written escaped.
        {"a \"{{x\\\"y\\\\z}}\"", "a \"{{x\\\"y\\\\z}}\"\n"},
        {"a {{x\\y}}", "a \"{{x.\\\\y}}\"\n"},
        {"a { b } # after\n", "a {\n    b\n} # after\n"},
        {"{ b } # after\n", "{\n    b\n} # after\n"},
        {"a 1 # note\n", "a 1 # note\n"},
        {"# top\na\n", "# top\na\n"},
        {"a 2.0 0.5", "a 2.0 0.5\n"},
        {"a 9223372036854775807.5 -9223372036854775807.9",
         "a 9223372036854775807.0 -9223372036854775807.0\n"},
        // A whole float stays a float, or a ratio that must be one would stop loading.
        {"match m { x == 3.0 }\nsample { ratio 1.0; n 1 }",
         "match m {\n    x == 3.0\n}\nsample {\n    ratio 1.0\n    n 1\n}\n"},
        {"match m { request.uri.path ~ \"^/api\" }",
         "match m {\n    request.uri.path ~ ^/api\n}\n"},
        {"a b \\\n  c\n", "a b \\\nc\n"},
        {"x { a b \\ # why\n c\n}\n", "x {\n    a b \\\n    c\n}\n"},
        {"a \"x \\\\\" c\n", "a \"x \\\\\" c\n"},
        {"[::1]:8443, b.test {\n}\n", "[::1]:8443, b.test {\n}\n"},
        {"match m { remote.ip == \"127.0.0.1\" }",
         "match m {\n    remote.ip == \"127.0.0.1\"\n}\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        // A blank line between a comment and the statement it stands over stays.
        {"a\n# c\n\nb\n", "a\n# c\n\nb\n"},
        {"x {\n a\n # c\n\n b\n}\n", "x {\n    a\n    # c\n\n    b\n}\n"},
        // Every carriage return before the line end goes, or the next read would drop one more.
        {"a # c\r\r\n# d\r\r\n", "a # c\n# d\n"},
        // A top-level directive stays apart from the host block after it.
        {"log \"stdout\"\nexample.com {\n}\n", "log \"stdout\"\nexample.com {\n}\n"},
        {"log \"stdout\" # c\nexample.com {\n}\n", "log stdout # c\nexample.com {\n}\n"},
        {"log \"stdout\"\n", "log stdout\n"},
        // ... and a directive from the bare block after it.
        {"a.test {\n header;\n {\n }\n}\n", "a.test {\n    header;\n    {\n    }\n}\n"},
        // ... unless a trailing comment ends it, after which a ";" would not parse.
        {"a.test {\n header # c\n {\n }\n}\n", "a.test {\n    header # c\n    {\n    }\n}\n"},
        {"log \"x\";\n{\n}\n", "log \"x\";\n{\n}\n"},
        // ... and from a host block whose header begins with a number, a "*" or a "[", which
        // would be read as more of its values; a header that begins with a word needs no ";".
        {"log \"x\";\n127.0.0.1 {\n}\n", "log \"x\";\n127.0.0.1 {\n}\n"},
        {"log \"x\";*:80 {}", "log \"x\";\n*:80 {\n}\n"},
        {"log \"x\";\n[::1]:8080 {\n}\n", "log \"x\";\n[::1]:8080 {\n}\n"},
        {"log \"x\"\nexample.com {\n}\n", "log \"x\"\nexample.com {\n}\n"},
        // A top-level directive with a block keeps a quoted string, or "l / {" would read
        // back as a host block; an interpolated string keeps it apart already, a float does
        // not, and below the top level no header is read.
        {"l \"/\" {}", "l \"/\" {\n}\n"},
        {"a 1.5 \"x\" {}", "a 1.5 \"x\" {\n}\n"},
        {"a \"{{env.X}}\" \"x\" {}", "a \"{{env.X}}\" x {\n}\n"},
        {"h.test {\n l \"/\" {}\n}", "h.test {\n    l / {\n    }\n}\n"},
        // A host name or protocol word read between brackets keeps them where the bare word
        // would read as a protocol word and another name, and only there.
        {"[1password.com] {}", "[1password.com] {\n}\n"},
        {"h [1i]:8080, [a1] {}", "h [1i]:8080, a1 {\n}\n"},
        {"[1.5] {}", "1.5 {\n}\n"},
        {"1password.com {}", "1 password.com {\n}\n"},
        {"3.5 - {}", "3.5, - {\n}\n"},
        {"[1i] * {}", "[1i] * {\n}\n"},
        {"[1i] [2j] {}", "[1i] [2j] {\n}\n"},
        // A quote in a comment opens no string: the continuation after it is kept.
        {"a b # \"\nc \\\nd;\n", "a b # \"\nc \\\nd\n"},
        // Before CR LF a backslash does not continue the statement.
        {"x {\r\n a b \\\r\n c\r\n}\r\n", "x {\n    a b\n    c\n}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format(c.input), c.output) << c.input;
    }
}

TEST(Formatter, TopLevelDirectiveWithBlockReadsBackAsADirective) {
    // Each of these is a directive with children: a value that is no header word ends the
    // host header before the "{". Written bare, its strings would make it a host block.
    const std::string_view inputs[] = {
        "l \"/\" {}",
        "log r\"a\" \"b\" c {\n x\n}\n",
        "a \"b\" \"c\" {\n}\n",
        "a 7 true \"x\" {}",
        "a 1.5 \"x\" {\n root /x\n}\n",
        "l\"/\" 9223372036854775807.5 -1.5 {}",
        "x.test {\n}\nl \"stdout\" {\n y\n}\nz.test {\n}\n",
    };
    for (std::string_view input : inputs) {
        auto document = tarvexconf::parse_document(input);
        ASSERT_TRUE(document) << input;
        const std::string once = format(input);
        auto again = tarvexconf::parse_document(once);
        ASSERT_TRUE(again) << once;
        EXPECT_EQ(tarvexconf::testing::render(*again), tarvexconf::testing::render(*document))
            << input << "\n->\n"
            << once;
        EXPECT_EQ(format(once), once) << once;
    }
}

// After an operator, a word on the same line reads as a string and only one that starts a
// line as a variable: a condition comparing two variables keeps its line break.
TEST(Formatter, VariableOnTheRightOfAConditionStaysAVariable) {
    const struct {
        std::string_view input;
        std::string_view output;
    } cases[] = {
        {"match m {\n \"en\" in\n request.header.accept_language\n}\n",
         "match m {\n    \"en\" in\n        request.header.accept_language\n}\n"},
        {"x.test {\n match m {\n  a ==\n  b; c == d\n }\n}\n",
         "x.test {\n    match m {\n        a ==\n            b\n        c == d\n    }\n}\n"},
    };
    for (const auto& c : cases) {
        auto document = tarvexconf::parse_document(c.input);
        ASSERT_TRUE(document) << c.input;
        const std::string once = format(c.input);
        EXPECT_EQ(once, c.output);
        auto again = tarvexconf::parse_document(once);
        ASSERT_TRUE(again) << once;
        EXPECT_EQ(tarvexconf::testing::render(*again), tarvexconf::testing::render(*document));
        EXPECT_EQ(format(once), once);
    }
}

TEST(Formatter, Options) {
    FormatOptions tabs;
    tabs.indent_style = IndentStyle::Tabs;
    EXPECT_EQ(format("{ h { a } }", tabs), "{\n\th {\n\t\ta\n\t}\n}\n");

    FormatOptions two;
    two.indent_width = 2;
    EXPECT_EQ(format("h { a }", two), "h {\n  a\n}\n");

    FormatOptions none;
    none.max_blank_lines = 0;
    EXPECT_EQ(format("a.test {\n}\n\n\nb.test {\n c\n\n d\n}\n", none),
              "a.test {\n}\nb.test {\n    c\n    d\n}\n");

    FormatOptions quoted;
    quoted.quote_style = QuoteStyle::AlwaysDouble;
    EXPECT_EQ(format("a word r\"raw\"", quoted), "a \"word\" r\"raw\"\n");

    FormatOptions plain;
    plain.normalize_quotes = false;
    EXPECT_EQ(format("a word", plain), "a \"word\"\n");

    FormatOptions no_newline;
    no_newline.trailing_newline = false;
    EXPECT_EQ(format("a\n", no_newline), "a");
    EXPECT_EQ(format("", no_newline), "");

    FormatOptions sorted;
    sorted.sort_directives = true;
    EXPECT_EQ(format("x {\n b\n # c\n a\n}\n", sorted), "x {\n    # c\n    a\n    b\n}\n");
    // Blank lines and comments travel with their statements, but none open a block: neither
    // the statement sorted first nor the one first in the source gets any, and formatting the
    // output again changes nothing.
    const std::pair<std::string_view, std::string_view> moved[] = {
        {"x {\n b 1 # one\n\n a 2\n}\nz\ny\n", "x {\n    a 2\n    b 1 # one\n}\nz\ny\n"},
        {"x {\n\n c\n\n b\n a\n}\n", "x {\n    a\n\n    b\n    c\n}\n"},
        {"x {\n b\n # c\n\n a\n}\n", "x {\n    # c\n\n    a\n    b\n}\n"},
        // A bare block and a snippet reference splice their directives in where they stand:
        // they stay there, and the statements on each side are sorted apart.
        {"{ {}\n}{n{}\n#\ne#\n\n{}\n}",
         "{\n    {\n    }\n}\n{\n    #\n    e #\n    n {\n    }\n\n    {\n    }\n}\n"},
        {"x {\n d\n c\n use s\n b\n a\n}\n", "x {\n    c\n    d\n    use s\n    a\n    b\n}\n"},
    };
    for (const auto& [input, written] : moved) {
        EXPECT_EQ(format(input, sorted), written) << input;
        EXPECT_EQ(format(written, sorted), written) << input;
    }
}

TEST(Formatter, ContinuationOfOneDirectiveDoesNotBreakItsNeighbours) {
    // A continuation later in the block belongs to its own directive only.
    EXPECT_EQ(format("x {\n a 1 2\n b 3 \\\n 4\n}\n"), "x {\n    a 1 2\n    b 3 \\\n    4\n}\n");
}

// Parsing the output gives the input's document, formatting is idempotent, and the check
// accepts what the formatter wrote: for every configuration of the repository, under every
// combination of the options that change the text.
TEST(Formatter, PropertiesOverRepositoryFiles) {
    std::vector<std::string> inputs;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TARVEX_SOURCE_DIR)) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || entry.path().extension() != ".conf" ||
            path.find("/build") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (tarvexconf::parse_document(text.str())) {
            inputs.push_back(text.str());
        }
    }
    ASSERT_GE(inputs.size(), 5u);
    for (int combination = 0; combination < 32; ++combination) {
        FormatOptions options;
        options.indent_style = combination & 1 ? IndentStyle::Tabs : IndentStyle::Spaces;
        options.quote_style = combination & 2 ? QuoteStyle::AlwaysDouble : QuoteStyle::Auto;
        options.normalize_quotes = !(combination & 4);
        options.sort_directives = combination & 8;
        options.max_blank_lines = combination & 16 ? 0 : 2;
        for (const std::string& input : inputs) {
            auto original = tarvexconf::parse_document(input);
            const std::string once = format_document(*original, input, options);
            auto reparsed = tarvexconf::parse_document(once);
            ASSERT_TRUE(reparsed) << reparsed.error().to_string() << "\n" << once;
            if (!options.sort_directives) {
                EXPECT_EQ(tarvexconf::testing::render(*reparsed),
                          tarvexconf::testing::render(*original))
                    << once;
            }
            EXPECT_EQ(format_document(*reparsed, once, options), once) << once;
        }
    }
}

// The formatter reads a file one top-level statement at a time; the text it writes, and the
// error for a text that does not parse, are those of a whole parse and format_document.
TEST(Formatter, StatementAtATimeMatchesTheWholeDocument) {
    std::vector<std::string> inputs = {
        "",
        "# only\n",
        "# lead\n\n\n\nroot /x  # one\n\n\n\n# two\nh.example {\n  b 2\n  a 1 # t\n}  # after\n",
        "a\n{ z }\nb \"q\"\nc.example { d }\ne\nf { g }\n",
        "a \"x\" \\\n  \"y\"\nr r\"raw\"\n;;\n",
        "}\n\"\\q\"\n",
        "a {\n b\n",
    };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TARVEX_SOURCE_DIR)) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file() && entry.path().extension() == ".conf" &&
            path.find("/build") == std::string::npos) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            inputs.push_back(text.str());
        }
    }
    for (int combination = 0; combination < 4; ++combination) {
        FormatOptions options;
        options.sort_directives = combination & 1;
        options.trailing_newline = !(combination & 2);
        options.max_blank_lines = combination & 2 ? 1 : 2;
        for (const std::string& input : inputs) {
            auto document = tarvexconf::parse_document(input);
            auto streamed = format_text(input, options);
            if (document) {
                ASSERT_TRUE(streamed) << streamed.error().to_string() << "\n" << input;
                EXPECT_EQ(*streamed, format_document(*document, input, options)) << input;
            } else {
                ASSERT_FALSE(streamed) << input;
                EXPECT_EQ(streamed.error().to_string(), document.error().to_string());
            }
        }
    }
}

}  // namespace
}  // namespace tarvex::formatter
