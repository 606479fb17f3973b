/*
 * Pins down the JSON form of a server configuration from the writing and the reading side. One
 * rich model is written and read back, one small model is compared with its complete text, and
 * hand-written documents go to the reader alone to check accepted forms, error messages and the
 * nesting limit. Small builders wrap a fragment in a short valid document, so the column of an
 * error can be counted from a known prefix. The reader returns either a model or an error that
 * carries its message, line and column.
 */
#include "core/configuration_json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvex::core {
namespace {

using Span = ServerConfigurationSpan;

// A null file gives a span that has a position but no file, which is different from having no span
// at all.
Span at(std::uint64_t line, std::uint64_t column, const char* file = "/etc/tarvex/main.conf") {
    return Span{line, column, file ? std::optional<std::string>(file) : std::nullopt};
}

// Leaves children unset. An entry that owns a nested block is built by hand, as the location entry
// below is.
ServerConfigurationDirectiveEntry entry(std::vector<ServerConfigurationValue> args,
                                        std::optional<Span> span = {}) {
    return ServerConfigurationDirectiveEntry{std::move(args), std::nullopt, std::move(span)};
}

// A model that uses every record, variant and optional field.
ServerConfiguration rich_model() {
    ServerConfigurationBlock inner;
    inner.directives_mut()["root"].push_back(
        entry({ServerConfigurationValue::string("/srv/www", at(5, 10))}, at(5, 5)));
    inner.span = at(4, 3);

    ServerConfigurationBlock global;
    auto& d = global.directives_mut();
    d["strict_hosts"].push_back(
        entry({ServerConfigurationValue::boolean(false, at(1, 14))}, at(1, 1)));
    // Three occurrences keep their order; one has no arguments.
    d["header"].push_back(
        entry({ServerConfigurationValue::string("a \"quoted\"\\ \t\x01 \xc3\xa9/")}));
    d["header"].push_back(entry({}));
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
    // fit a signed literal before the minus is applied.
    d["header"].push_back(entry({ServerConfigurationValue::number(-9223372036854775807 - 1),
                                 ServerConfigurationValue::number(42, at(9, 1, nullptr))}));
    // Values that lose their identity if the writer rounds or shortens carelessly: 0.1 has no
    // exact binary form, 5e-324 is the smallest positive double, and 3.0 must keep its fraction in
    // the text.
    d["ratio"].push_back(entry(
        {ServerConfigurationValue::floating(0.1), ServerConfigurationValue::floating(1e300),
         ServerConfigurationValue::floating(-2.5e-8), ServerConfigurationValue::floating(5e-324),
         ServerConfigurationValue::floating(3.0)}));
    d["greeting"].push_back(entry({ServerConfigurationValue::interpolated(
        {InterpolationPart::literal("hello "), InterpolationPart::variable("env.USER"),
         InterpolationPart::variable("request.uri")},
        at(7, 2))}));
    d["empty"];  // a name with an empty list stays as it is
    ServerConfigurationDirectiveEntry location;
    location.args.push_back(ServerConfigurationValue::string("/static"));
    // Copies the block, span included, so the model holds a directive nested one level down.
    location.children = inner;
    location.span = at(4, 1);
    d["location"].push_back(location);

    ServerConfigurationMatcher m;
    m.exprs.push_back({MatcherOperand{MatcherOperand::Identifier{"request.method"}},
                       MatcherOperand{std::string("GET")}, MatcherOperator::Eq});
    // The explicit types choose the variant alternative: std::int64_t makes an integer operand,
    // 1.5 a floating one. Both must come back as the same alternative for the models to compare
    // equal.
    m.exprs.push_back(
        {MatcherOperand{std::int64_t{-3}}, MatcherOperand{1.5}, MatcherOperator::NotEq});
    m.exprs.push_back({MatcherOperand{std::string("a")}, MatcherOperand{std::string("^b")},
                       MatcherOperator::Regex});
    m.exprs.push_back({MatcherOperand{std::string("a")}, MatcherOperand{std::string("c")},
                       MatcherOperator::NotRegex});
    m.exprs.push_back({MatcherOperand{std::string("a")}, MatcherOperand{std::string("abc")},
                       MatcherOperator::In});
    m.span = at(2, 1);
    global.matchers["is_get"] = m;
    // A matcher with no expressions and no span, the emptiest form the type allows.
    global.matchers["never"] = ServerConfigurationMatcher{};

    ServerConfiguration config;
    // Makes a constant copy of the block, so directives and matchers have to be filled in before
    // this point; later changes to global would not reach the configuration.
    config.global_config = std::make_shared<const ServerConfigurationBlock>(global);

    ServerConfigurationBlock host;
    host.directives_mut()["root"].push_back(entry({ServerConfigurationValue::string("/srv")}));
    host.span = at(10, 1);
    ServerConfigurationPort with_port;
    with_port.port = 8080;
    // A host is a pair of filters and block. This one sets both filters, the next only the
    // address, and the one under without_port neither.
    with_port.hosts.push_back(
        {ServerConfigurationHostFilters{boost::asio::ip::make_address("::1"), "example.com"},
         host});
    with_port.hosts.push_back(
        {ServerConfigurationHostFilters{boost::asio::ip::make_address("10.0.0.1"), std::nullopt},
         ServerConfigurationBlock{}});
    ServerConfigurationPort without_port;
    without_port.hosts.push_back({ServerConfigurationHostFilters{}, ServerConfigurationBlock{}});
    config.ports["http"] = {with_port, without_port};
    // Differs from "http" only in case and has an empty list, so the keys must be kept
    // case-sensitive and the empty list must not be dropped.
    config.ports["HTTP"] = {};
    // Port 0 is a value and must not be confused with the absent port of without_port.
    config.ports["https"] = {ServerConfigurationPort{0, {}}};
    return config;
}

TEST(ConfigurationJson, RichModelRoundTrips) {
    const ServerConfiguration model = rich_model();
    const std::string text = write_configuration_json(model);
    auto back = read_configuration_json(text);
    // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(back) << back.error().message;
    // The reader builds a global block of its own, so this equality has to compare the blocks'
    // contents and not the shared pointers.
    EXPECT_EQ(*back, model);
    // Strings escape quotes, backslashes and control characters and keep UTF-8 as it is.
    EXPECT_NE(text.find(R"("a \"quoted\"\\ \t\u0001 )"
                        "\xc3\xa9"
                        R"(/")"),
              std::string::npos);
    EXPECT_NE(text.find("\"ip\": \"::1\""), std::string::npos);
    // A whole number in a float keeps ".0" in the text.
    EXPECT_NE(text.find("3.0,"), std::string::npos);
    // Protocol words in byte order.
    EXPECT_LT(text.find("\"HTTP\""), text.find("\"http\""));
    // The closing quote is part of the search text, so the search for "http" cannot stop inside
    // "https".
    EXPECT_LT(text.find("\"http\""), text.find("\"https\""));
}

// Compares the whole text, so a change in indentation, key order or the treatment of absent values
// fails here. A round trip would miss such a change, because the reader accepts other layouts as
// well.
TEST(ConfigurationJson, WriterLayout) {
    ServerConfigurationBlock global;
    global.directives_mut()["strict_hosts"].push_back(entry(
        {ServerConfigurationValue::boolean(false, at(1, 14, "/c.conf"))}, at(1, 1, "/c.conf")));
    ServerConfiguration config;
    config.global_config = std::make_shared<const ServerConfigurationBlock>(global);
    ServerConfigurationBlock host;
    host.span = at(3, 1, "/c.conf");
    // The address filter is left out on purpose: an absent optional appears as null and is not
    // omitted.
    config.ports["http"].push_back(ServerConfigurationPort{
        8080, {{ServerConfigurationHostFilters{std::nullopt, "example.com"}, host}}});
    // Each level indents by two spaces, empty maps stay on one line as {}, and the text ends at
    // the last brace without a newline.
    EXPECT_EQ(write_configuration_json(config), R"({
  "global_config": {
    "directives": {
      "strict_hosts": [
        {
          "args": [
            {
              "Boolean": [
                false,
                {
                  "line": 1,
                  "column": 14,
                  "file": "/c.conf"
                }
              ]
            }
          ],
          "children": null,
          "span": {
            "line": 1,
            "column": 1,
            "file": "/c.conf"
          }
        }
      ]
    },
    "matchers": {},
    "span": null
  },
  "ports": {
    "http": [
      {
        "port": 8080,
        "hosts": [
          [
            {
              "ip": null,
              "host": "example.com"
            },
            {
              "directives": {},
              "matchers": {},
              "span": {
                "line": 3,
                "column": 1,
                "file": "/c.conf"
              }
            }
          ]
        ]
      }
    ]
  }
})");
}

// JSON has no notation for NaN or infinity. The writer still produces a valid document, but the
// value is lost, and the reader refuses null where a float belongs instead of inventing a number.
TEST(ConfigurationJson, NonFiniteFloatIsWrittenAsNullAndDoesNotReadBack) {
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        ServerConfigurationBlock global;
        global.directives_mut()["x"].push_back(entry({ServerConfigurationValue::floating(v)}));
        ServerConfiguration config;
        config.global_config = std::make_shared<const ServerConfigurationBlock>(global);
        const std::string text = write_configuration_json(config);
        // The sixteen spaces are eight levels of two: root, global block, directives, the list for
        // x, the entry, its args, the value object and the pair.
        EXPECT_NE(text.find("\"Float\": [\n                null,"), std::string::npos) << text;
        auto back = read_configuration_json(text);
        ASSERT_FALSE(back);
        // rfind with start position 0 can only match at the beginning, so this tests for a prefix
        // and leaves the exact position open.
        EXPECT_EQ(back.error().message.rfind("invalid type: null, expected f64 at line ", 0), 0u)
            << back.error().message;
    }
}

// The shortest valid block, 31 characters long. Only the two maps are required; the span may be
// missing.
constexpr std::string_view kBlock = R"({"directives":{},"matchers":{}})";

std::string document(std::string_view global = kBlock, std::string_view ports = "{}") {
    // Doubled braces are literal braces to fmt and a single {} takes an argument. Inserted text is
    // not scanned again, so fragments may hold braces freely. With the defaults the result is 17 +
    // 31 + 9 + 2 + 1 = 60 characters.
    return fmt::format(R"({{"global_config":{},"ports":{}}})", global, ports);
}

// The first directive argument of the global block: the argument starts at column 47.
std::string with_argument(std::string_view arg) {
    // The prefix before the argument is 46 characters. In {"Number":[1.5,null]} the number begins
    // 11 characters after the opening brace, at column 58, and ends at column 60, where its error
    // is reported.
    return fmt::format(
        R"({{"global_config":{{"directives":{{"d":[{{"args":[{}]}}]}},"matchers":{{}}}},"ports":{{}}}})",
        arg);
}

// Places one host pair in an "http" entry without a port, which is allowed because the port is
// optional.
std::string with_host(std::string_view pair) {
    return document(kBlock, fmt::format(R"({{"http":[{{"hosts":[{}]}}]}})", pair));
}

TEST(ConfigurationJson, AcceptedForms) {
    // Unknown keys, the array form of records, null for optional fields, whitespace around.
    auto a = read_configuration_json(
        " \r\n\t[ {\"directives\": {}, \"zz\": [1, {\"q\": null}], \"matchers\": {}}, {} ]\n ");
    // In the array form fields go by position: the global block first, then the ports. The unknown
    // key "zz" is skipped together with its nested value.
    ASSERT_TRUE(a) << a.error().message;

    // The port names form a map, so a repeated key replaces the earlier list. A repeated field of
    // a record is an error instead, as the `line` case among the malformed documents shows.
    auto b = read_configuration_json(
        document(kBlock, R"({"http":[],"http":[{"port":null,"hosts":[]}]})"));
    ASSERT_TRUE(b) << b.error().message;
    ASSERT_EQ(b->ports.at("http").size(), 1u);  // the later key wins
    EXPECT_FALSE(b->ports.at("http")[0].port);

    auto c = read_configuration_json(with_argument(R"({"String":["x",[3,9,null]]})"));
    ASSERT_TRUE(c) << c.error().message;
    const auto& arg = c->global_config->find("d")->at(0).args.at(0);
    // The array [3,9,null] fills line, column and file in that order, and null leaves the file
    // unset.
    EXPECT_EQ(arg.span, (Span{3, 9, std::nullopt}));

    auto d = read_configuration_json(with_host(
        R"([{"ip":"::1"},{"directives":{},"matchers":{"m":{"exprs":[{"op":{"Eq":null},"right":{"Float":2},"left":{"Identifier":"x"}}]}}}])"));
    // The operator may be written as a map from its name to null as well as a bare string, and
    // record fields may come in any order, here with the operator first.
    ASSERT_TRUE(d) << d.error().message;
    const auto& host = d->ports.at("http")[0].hosts.at(0);
    EXPECT_EQ(host.first.ip->to_string(), "::1");
    const auto& expr = host.second.matchers.at("m").exprs.at(0);
    EXPECT_EQ(expr.op, MatcherOperator::Eq);
    // The document says 2 without a fraction. A float field accepts an integer and converts it,
    // whereas an integer field refuses 1.5.
    EXPECT_EQ(expr.right, MatcherOperand{2.0});

    // "\u" escapes, surrogate pairs included.
    auto e =
        read_configuration_json(with_argument(R"({"String":["\u00e9\ud83d\ude00\n\/",null]})"));
    ASSERT_TRUE(e) << e.error().message;
    // The pair d83d, de00 joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600,
    // which takes four bytes in UTF-8. The escaped slash becomes a plain one.
    EXPECT_EQ(*e->global_config->find("d")->at(0).args.at(0).as_string(),
              "\xc3\xa9\xf0\x9f\x98\x80\n/");

    // A skipped value may nest deeper than the model may.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // The 300 nested arrays sit under an unknown key, placed before the required fields, so the
    // reader must get past them and still find the rest.
    auto f = read_configuration_json(R"({"x":)" + deep + R"(,"global_config":)" +
                                     std::string(kBlock) + R"(,"ports":{}})");
    ASSERT_TRUE(f) << f.error().message;
}

// Pairs a complete input with the complete message expected, position included.
struct BadCase {
    std::string document;
    std::string message;
};

// Positions count from column 1 and name the character at which reading stopped. In {"a":[1 2]}
// the second number stands in column 9, so the missing comma is reported there. At the end of
// input the column is that of the last character, hence 0 for empty text. A wrong type is noticed
// after the value has been read, so null reports column 4, and a missing field shows only at the
// record's closing brace.
TEST(ConfigurationJson, MalformedDocuments) {
    // The large integers mark two borders. 9223372036854775808 is 2^63: still an integer, but too
    // big for i64, so the value is invalid. 18446744073709551616 is 2^64, beyond 64 bits, so it is
    // taken as floating point and the type is wrong. 1e400 exceeds a double and is refused, not
    // turned into infinity.
    const BadCase cases[] = {
        // syntax
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {document() + " x", "trailing characters at line 1 column 62"},
        {document() + " {}", "trailing characters at line 1 column 62"},
        {R"({"global_config" 1})", "expected `:` at line 1 column 18"},
        {R"({"global_config":tru})", "expected ident at line 1 column 21"},
        {R"({"global_config":{"directives":{},"matchers":{},})",
         "trailing comma at line 1 column 49"},
        {R"({"a":[1,2,}])", "expected value at line 1 column 11"},
        {R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[" + std::string(kBlock) + " {}]", "expected `,` or `]` at line 1 column 34"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"a":01})", "invalid number at line 1 column 7"},
        {R"({"a":-x})", "invalid number at line 1 column 7"},
        {R"({"a":1.})", "invalid number at line 1 column 8"},
        {R"({"a":nul})", "expected ident at line 1 column 9"},
        {R"({"a":nu)", "EOF while parsing a value at line 1 column 7"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a)", "EOF while parsing a string at line 1 column 3"},
        {R"({"a\u12)", "EOF while parsing a string at line 1 column 7"},
        {R"({"\q":1})", "invalid escape at line 1 column 4"},
        {R"({"\u12g4":1})", "invalid escape at line 1 column 8"},
        {R"({"\ud800x":1})", "unexpected end of hex escape at line 1 column 9"},
        {R"({"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"({"\ud800\u0041":1})", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"\u0000":1})", "NUL character (U+0000) is not allowed at line 1 column 8"},
        {R"({"a\ud800\udc00\u0000":1})",
         "NUL character (U+0000) is not allowed at line 1 column 21"},
        {"{\"a\x01\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {with_argument(R"({"Float":[1e400,null]})"), "number out of range at line 1 column 61"},
        // records
        {"1", "invalid type: integer `1`, expected struct ServerConfiguration at line 1 column 1"},
        {"null", "invalid type: null, expected struct ServerConfiguration at line 1 column 4"},
        {R"("x")",
         "invalid type: string \"x\", expected struct ServerConfiguration at line 1 column 3"},
        {R"({"ports":{}})", "missing field `global_config` at line 1 column 12"},
        {R"({"global_config":{"directives":{}},"ports":{}})",
         "missing field `matchers` at line 1 column 34"},
        {R"({"global_config":{},"ports":{}})", "missing field `directives` at line 1 column 19"},
        {R"({"global_config":[{},{}],"ports":{}})",
         "invalid length 2, expected struct ServerConfigurationBlock with 3 elements at line 1 "
         "column 24"},
        {document(R"({"directives":[],"matchers":{}})"),
         "invalid type: sequence, expected a map at line 1 column 31"},
        {document(kBlock, R"({"http":{}})"),
         "invalid type: map, expected a sequence at line 1 column 65"},
        // values
        {with_argument(R"("String")"),
         "invalid type: unit variant, expected tuple variant at line 1 column 54"},
        {with_argument(R"("Nope")"),
         "unknown variant `Nope`, expected one of `String`, `Number`, `Float`, `Boolean`, "
         "`InterpolatedString` at line 1 column 52"},
        {with_argument("1"), "expected value at line 1 column 47"},
        {with_argument(R"({"Number":[1.5,null]})"),
         "invalid type: floating point `1.5`, expected i64 at line 1 column 60"},
        {with_argument(R"({"Number":[9223372036854775808,null]})"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 76"},
        {with_argument(R"({"Number":[18446744073709551616,null]})"),
         "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 77"},
        {with_argument(R"({"Float":[null,null]})"),
         "invalid type: null, expected f64 at line 1 column 60"},
        {with_argument(R"({"String":["a"]})"),
         "invalid length 1, expected tuple variant ServerConfigurationValue::String with 2 "
         "elements at "
         "line 1 column 61"},
        {with_argument(R"({"String":"a"})"),
         "invalid type: string \"a\", expected tuple variant ServerConfigurationValue::String at "
         "line 1 "
         "column 59"},
        {with_argument(R"({"String":["a",null,1]})"), "trailing characters at line 1 column 67"},
        {with_argument(R"({"String":["a",null],"x":1})"), "expected value at line 1 column 66"},
        {with_argument(R"({"Boolean":["yes",null]})"),
         "invalid type: string \"yes\", expected a boolean at line 1 column 63"},
        {with_argument(R"({"InterpolatedString":[[{"Var":"x"}],null]})"),
         "unknown variant `Var`, expected `String` or `Variable` at line 1 column 76"},
        {with_argument(R"({"InterpolatedString":[["String"],null]})"),
         "invalid type: unit variant, expected newtype variant at line 1 column 78"},
        {with_argument(R"({"String":["a",[1,2]]})"),
         "invalid length 2, expected struct ServerConfigurationSpan with 3 elements at line 1 "
         "column 66"},
        {with_argument(R"({"String":["a",{"line":1,"line":2}]})"),
         "duplicate field `line` at line 1 column 77"},
        {with_argument(R"({"String":["a",{"line":-1,"column":1}]})"),
         "invalid value: integer `-1`, expected usize at line 1 column 71"},
    };
    for (const auto& c : cases) {
        auto r = read_configuration_json(c.document);
        // Stops at the first document that is accepted by mistake, because there would be no error
        // to read below.
        ASSERT_FALSE(r) << c.document;
        EXPECT_EQ(r.error().message, c.message) << c.document;
    }
}

// Walks the records below a port. The port must be an integer from 0 to 65535, so 65536, -1 and
// even 80.0 fail; an address must be a literal without a zone suffix; a host must have exactly two
// elements. Variant names are matched exactly, and an unknown one lists the names that would have
// been accepted.
TEST(ConfigurationJson, MalformedHostsAndMatchers) {
    // Positions past these documents' first lines are not the point here: compare the message.
    const std::pair<std::string, std::string> cases[] = {
        {with_host(R"([{"ip":"example.com"},{"directives":{},"matchers":{}}])"),
         "invalid IP address syntax"},
        {with_host(R"([{"ip":"fe80::1%lo"},{"directives":{},"matchers":{}}])"),
         "invalid IP address syntax"},
        {with_host(R"([{"ip":1},{"directives":{},"matchers":{}}])"),
         "invalid type: integer `1`, expected IP address"},
        {with_host(R"([{}])"), "invalid length 1, expected a tuple of size 2"},
        {with_host(R"({})"), "invalid type: map, expected a tuple of size 2"},
        {with_host(R"([{},{"directives":{},"matchers":{}},{}])"), "trailing characters"},
        {document(kBlock, R"({"http":[{"port":65536,"hosts":[]}]})"),
         "invalid value: integer `65536`, expected u16"},
        {document(kBlock, R"({"http":[{"port":-1,"hosts":[]}]})"),
         "invalid value: integer `-1`, expected u16"},
        {document(kBlock, R"({"http":[{"port":80.0,"hosts":[]}]})"),
         "invalid type: floating point `80.0`, expected u16"},
        {document(kBlock, R"({"http":[{"port":"80","hosts":[]}]})"),
         "invalid type: string \"80\", expected u16"},
        {document(kBlock, R"({"http":[{"port":80}]})"), "missing field `hosts`"},
        {with_host(
             R"([{},{"directives":{},"matchers":{"m":{"exprs":[{"left":{"Identifier":1},"right":{"String":"x"},"op":"Eq"}]}}}])"),
         "invalid type: integer `1`, expected a string"},
        {with_host(
             R"([{},{"directives":{},"matchers":{"m":{"exprs":[{"left":{"Identifier":"a"},"right":{"Bool":"x"},"op":"Eq"}]}}}])"),
         "unknown variant `Bool`, expected one of `Identifier`, `String`, `Integer`, `Float`"},
        {with_host(
             R"([{},{"directives":{},"matchers":{"m":{"exprs":[{"left":{"Identifier":"a"},"right":"String","op":"Eq"}]}}}])"),
         "invalid type: unit variant, expected newtype variant"},
        {with_host(
             R"([{},{"directives":{},"matchers":{"m":{"exprs":[{"left":{"Identifier":"a"},"right":{"String":"x"},"op":"Like"}]}}}])"),
         "unknown variant `Like`, expected one of `Eq`, `NotEq`, `Regex`, `NotRegex`, `In`"},
        {with_host(
             R"([{},{"directives":{},"matchers":{"m":{"exprs":[{"left":{"Identifier":"a"},"right":{"String":"x"}}]}}}])"),
         "missing field `op`"},
        {with_host(
             R"([{},{"directives":{},"matchers":{"m":{"exprs":[{"left":{"Identifier":"a"},"right":{"String":"x"},"op":{"In":1}}]}}}])"),
         "invalid type: integer `1`, expected unit"},
    };
    for (const auto& [doc, message] : cases) {
        auto r = read_configuration_json(doc);
        ASSERT_FALSE(r) << doc;
        // Adding the start of the position text makes sure the message ends where expected, so a
        // longer message with the same beginning does not pass.
        EXPECT_EQ(r.error().message.rfind(message + " at line 1 column ", 0), 0u)
            << doc << "\n"
            << r.error().message;
        // Line and column are also available as numbers. The documents have no line breaks, so the
        // line is always 1, and each error comes after at least one character.
        EXPECT_EQ(r.error().line, 1u);
        EXPECT_GT(r.error().column, 0u);
    }
}

// Global block with child blocks nested `levels` deep.
std::string nested_children(int levels) {
    std::string block = std::string(kBlock);
    for (int k = 0; k < levels; ++k) {
        // Builds from the inside out: the text so far becomes the child of a new block. Every pass
        // adds four levels, namely the block, its directives map, the list for d and the entry.
        block = R"({"directives":{"d":[{"args":[],"children":)" + block + R"(}]},"matchers":{}})";
    }
    return document(block);
}

TEST(ConfigurationJson, NestingLimit) {
    // 31 nested child blocks reach level 127; one more crosses level 128.
    auto ok = read_configuration_json(nested_children(31));
    // The document, the global block and its directives map make 3 levels, so 31 passes give 3 +
    // 31 * 4 = 127.
    EXPECT_TRUE(ok) << ok.error().message;
    // One more pass would need 3 + 32 * 4 = 131 levels. The reader must give up with an error at
    // the limit, however well formed the rest is.
    auto deep = read_configuration_json(nested_children(32));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message.rfind("recursion limit exceeded at line 1 column ", 0), 0u)
        << deep.error().message;
}

}  // namespace
}  // namespace tarvex::core
