/*
 * Builds syntax trees by hand, prints them, and compares the text with what is expected; several
 * tests also feed the text to parse_document and compare the result with the tree they began with.
 * The small builders below keep the trees short, and text_of turns one statement into a string.
 * Exact text pins the layout, while reading back checks that quoting and escaping lose nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvexconf/document_printer.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/value_text.hpp"

namespace tarvex::tarvexconf {
namespace {

Value string_value(std::string text) {
    return Value{std::move(text)};
}

// Leaving out `children` and passing an empty block are different things: the first prints the
// bare name, as in "gzip", the second prints a pair of braces, as in "tls {\n}".
Statement directive(std::string name, std::vector<Value> values = {},
                    std::optional<Block> children = std::nullopt) {
    Directive d;
    d.name = std::move(name);
    d.values = std::move(values);
    d.children = std::move(children);
    return Statement{std::move(d)};
}

Block block(std::vector<Statement> statements) {
    Block b;
    b.statements = std::move(statements);
    return b;
}

// The labels are the parts between the dots, a wildcard being a label of its own: {"*", "example",
// "org"} with port 8443 prints as *.example.org:8443.
HostPattern name_host(std::vector<std::string> labels, std::optional<std::uint16_t> port = {}) {
    return HostPattern{std::nullopt, HostTarget{HostTarget::Name{std::move(labels)}}, port};
}

// The writer appends to the string it is given, so starting from an empty one yields the statement
// alone, with no line feed after it.
std::string text_of(const Statement& statement) {
    std::string out;
    write_statement(statement, out);
    return out;
}

TEST(DocumentPrinter, Statements) {
    EXPECT_EQ(text_of(directive("gzip")), "gzip");
    EXPECT_EQ(text_of(directive("tls", {}, block({}))), "tls {\n}");

    HostBlock host;
    host.hosts = {name_host({"example", "com"}), name_host({"*", "example", "org"}, 8443)};
    host.block = block({directive("location", {string_value("/api")},
                                  block({directive("root", {string_value("/srv/api")})}))});
    // Each level of nesting adds four spaces, and a closing brace returns to the indentation of
    // the line that opened it.
    EXPECT_EQ(text_of(Statement{host}),
              "example.com, *.example.org:8443 {\n"
              "    location \"/api\" {\n"
              "        root \"/srv/api\"\n"
              "    }\n"
              "}");

    HostBlock v6;
    v6.hosts = {
        name_host({"example", "com"}),
        HostPattern{std::nullopt, HostTarget{boost::asio::ip::make_address("2001:db8::1")}, 8080}};
    // An IPv6 address is put in brackets, since its own colons could not otherwise be told from
    // the one before the port.
    EXPECT_EQ(text_of(Statement{v6}), "example.com, [2001:db8::1]:8080 {\n}");

    const Statement deep = directive(
        "a", {}, block({directive("b", {}, block({directive("c", {}, block({directive("d")}))}))}));
    EXPECT_EQ(text_of(deep), "a {\n    b {\n        c {\n            d\n        }\n    }\n}");

    MatchBlock match;
    match.name = "tarvex2__location_x";
    match.conditions = {
        MatchCondition{MatchOperand{MatchOperand::Identifier{{"request", "uri", "path"}}},
                       MatchOperator::Regex, MatchOperand{std::string("^/api")}}};
    EXPECT_EQ(text_of(Statement{match}),
              "match tarvex2__location_x {\n    request.uri.path ~ \"^/api\"\n}");

    // A variable on the right reads back as one only at the start of a line.
    match.conditions = {MatchCondition{
        MatchOperand{std::string("en")}, MatchOperator::In,
        MatchOperand{MatchOperand::Identifier{{"request", "header", "accept_language"}}}}};
    const std::string in_header = text_of(Statement{match});
    EXPECT_EQ(in_header,
              "match tarvex2__location_x {\n    \"en\" in\n        "
              "request.header.accept_language\n}");
    auto read = parse_document(in_header);
    ASSERT_TRUE(read) << in_header;
    // Comparing the variant itself also checks the kind of operand: had the name come back as a
    // bare string, the two would differ even with the same characters.
    EXPECT_EQ(std::get<MatchBlock>(read->statements.at(0).node).conditions.at(0).right.value,
              match.conditions[0].right.value);
}

TEST(DocumentPrinter, Values) {
    struct Case {
        Value value;
        // A view with a length can hold a NUL. The expected text with one gives its length, 11,
        // explicitly, because a view made from the literal alone would end before the NUL.
        std::string_view text;
    };
    // Doubles are written out without an exponent: 1e-7 becomes 0.0000001, and 1e21 becomes a 1
    // with twenty-one zeros. Text containing "{{" switches to the raw form, where braces have no
    // special meaning.
    const Case cases[] = {
        {string_value("a\n\"b"), R"("a\n\"b")"},
        {string_value("it's"), R"("it's")"},
        // The lexer knows no other escapes: every other character is written as it is.
        {string_value("tab\tnul" + std::string(1, '\0')), std::string_view("\"tab\\tnul\0\"", 11)},
        {string_value("\x01\x7F"), "\"\x01\x7F\""},
        {string_value("e\xCC\x81"), "\"e\xCC\x81\""},            // a grapheme extender
        {string_value("zw\xE2\x80\x8B"), "\"zw\xE2\x80\x8B\""},  // Cf
        {string_value("nb\xC2\xA0"), "\"nb\xC2\xA0\""},          // Zs other than the space
        {string_value("caf\xC3\xA9 ok"), "\"caf\xC3\xA9 ok\""},
        // "{{" in a quoted string would start an interpolation.
        {string_value("/srv/{{x}}"), R"(r"/srv/{{x}}")"},
        {Value{std::int64_t{-42}}, "-42"},
        {Value{2.0}, "2"},
        {Value{0.5}, "0.5"},
        {Value{1e-7}, "0.0000001"},
        {Value{1e21}, "1000000000000000000000"},
        {Value{std::numeric_limits<double>::quiet_NaN()}, "NaN"},
        {Value{-std::numeric_limits<double>::infinity()}, "-inf"},
        {Value{true}, "true"},
        {Value{std::vector<StringPart>{StringPart::literal("/srv/'"),
                                       StringPart::variable({"env", "ROOT"})}},
         R"("/srv/'{{env.ROOT}}")"},
        {Value{std::vector<StringPart>{StringPart::literal("\xCC\x81x\xCC\x81")}},
         "\"\xCC\x81x\xCC\x81\""},
    };
    for (const Case& c : cases) {
        std::string out;
        write_value(c.value, out);
        EXPECT_EQ(out, c.text);
    }
    EXPECT_EQ(interpolation_part_text(StringPart::variable({"env", "HOST"})), "{{env.HOST}}");
}

// Whatever text a string holds, the printed directive and match condition read back as
// that very string.
TEST(DocumentPrinter, StringsReadBackAsTheyWere) {
    // One entry is split into two adjacent literals because a hex escape takes every hex digit
    // that follows it: written in one piece, the f of "first" would become part of \x81.
    const std::string texts[] = {
        "it's",
        "\x01\x1F\x7F",
        "e\xCC\x81",
        "\xCC\x81"
        "first",
        "zw\xE2\x80\x8B",
        "nb\xC2\xA0sp",
        "\xE2\x9D\xA4\xEF\xB8\x8F",
        "\xEE\x80\x80",  // private use
        "line\nsep\xE2\x80\xA8",
        "back\\slash \"quote\"\t\r",
        "/srv/{{x}}",
        "a{{b",
        "}}",
    };
    for (const std::string& text : texts) {
        const std::string printed = text_of(directive("root", {string_value(text)}));
        auto parsed = parse_document(printed);
        ASSERT_TRUE(parsed) << printed << ": " << parsed.error().to_string();
        const auto& root = std::get<Directive>(parsed->statements.at(0).node);
        // A string that ended too early could leave its remainder as further values, so the count
        // is checked before the first value is used.
        ASSERT_EQ(root.values.size(), 1u) << printed;
        // The payloads are compared rather than the whole values, since the parsed value also
        // carries a line and column that the one built here was not given.
        EXPECT_EQ(root.values[0].value, Value{text}.value) << printed;

        // The same text goes through a match condition as well, because operands are a type of
        // their own and are printed and read apart from directive values.
        MatchBlock match;
        match.name = "m";
        match.conditions = {
            MatchCondition{MatchOperand{MatchOperand::Identifier{{"request", "path"}}},
                           MatchOperator::Eq, MatchOperand{text}}};
        const std::string condition = text_of(Statement{match});
        auto read = parse_document(condition);
        ASSERT_TRUE(read) << condition << ": " << read.error().to_string();
        const auto& block = std::get<MatchBlock>(read->statements.at(0).node);
        EXPECT_EQ(block.conditions.at(0).right.value, MatchOperand{text}.value) << condition;
    }
    // The literal parts of an interpolated string keep their characters too.
    const Value mixed{std::vector<StringPart>{
        StringPart::literal("it's \xCC\x81"), StringPart::variable({"request", "host"}),
        StringPart::variable({"a\"b", "c\\d"}), StringPart::literal(std::string("\x02\x01", 2))}};
    // The segments a"b and c\d contain the two characters that matter inside quotes, so variable
    // names must survive escaping as well as the literals do. The two neighbouring variables must
    // also come back as separate parts.
    const std::string printed = text_of(directive("header", {mixed}));
    auto parsed = parse_document(printed);
    ASSERT_TRUE(parsed) << printed << ": " << parsed.error().to_string();
    EXPECT_EQ(std::get<Directive>(parsed->statements.at(0).node).values.at(0).value, mixed.value);
}

TEST(DocumentPrinter, ANulInAStringIsPrintedAsWrittenAndRefusedWhenReadBack) {
    // No escape stands for a NUL: the reader refuses the text it is printed as, at its place,
    // rather than taking a value that the C library would cut short.
    const std::string printed =
        text_of(directive("root", {string_value(std::string("nul\0end", 7))}));
    // The length 14 keeps the comparison going past the NUL: six characters up to the opening
    // quote, then nul, the NUL itself, end and the closing quote. That makes the NUL the tenth
    // character, hence column 10 in the error below.
    EXPECT_EQ(printed, std::string("root \"nul\0end\"", 14));
    auto parsed = parse_document(printed);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().to_string(),
              "Parse error at line 1, column 10: NUL character (U+0000) is not allowed");
}

TEST(DocumentPrinter, Hosts) {
    // Addresses are printed in normalized form: leading zeros go, and of two equally long runs of
    // zeros the first is shortened to "::". IPv4 addresses get no brackets.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"::1", "[::1]"},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
        {"2001:0db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]"},
        {"192.0.2.7", "192.0.2.7"},
    };
    for (const auto& [address, text] : cases) {
        std::string out;
        write_host(HostTarget{boost::asio::ip::make_address(address)}, out);
        EXPECT_EQ(out, text);
    }
    std::string any;
    write_host(HostTarget{HostTarget::Any{}}, any);
    EXPECT_EQ(any, "*");
}

TEST(DocumentPrinter, OutputParsesBack) {
    HostBlock host;
    host.hosts = {name_host({"a", "test"}, 8080)};
    // This string needs three kinds of care at once: the single quote stays as it is, while the
    // double quotes and the line feed have to be escaped.
    host.block = block({directive("root", {string_value("/srv/it's \"x\"\n")}),
                        directive("n", {Value{std::int64_t{3}}, Value{1.25}, Value{false}})});
    auto parsed = parse_document(text_of(Statement{host}));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    const auto& h = std::get<HostBlock>(parsed->statements.at(0).node);
    const auto& root = std::get<Directive>(h.block.statements.at(0).node);
    EXPECT_EQ(std::get<std::string>(root.values.at(0).value), "/srv/it's \"x\"\n");
    const auto& n = std::get<Directive>(h.block.statements.at(1).node);
    // 1.25 has an exact binary form, so plain equality is enough here.
    EXPECT_EQ(std::get<double>(n.values.at(1).value), 1.25);
}

}  // namespace
}  // namespace tarvex::tarvexconf
