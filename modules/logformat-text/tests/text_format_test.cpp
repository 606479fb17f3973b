/*
 * Tests the pattern parser, the two text formatters, the control-character filter, the float text
 * and the option validator. Most tests walk a table of inputs and expected results. Formatter
 * tests go through render, which fills a LogFormatContext and returns the line, or through
 * render_pattern, which first wraps a pattern in a configuration block. Rendered times come from
 * the clock, so they are matched by shape or cut out before comparing.
 */
#include <gtest/gtest.h>

#include <regex>

#include "modules/logformat-text/access_pattern.hpp"
#include "modules/logformat-text/text_format_validator.hpp"
#include "modules/logformat-text/text_formatters.hpp"
#include "types/observability/tests/access_log_fixture.hpp"
#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::logformat_text {
namespace {

namespace obs = observability;
using namespace obs::testing;
using Kind = AccessPatternToken::Kind;

std::string render(const obs::HttpAccessLogEntry& entry, const core::ServerConfigurationBlock& b) {
    obs::ObservabilityBlockConfig config{b};
    obs::LogFormatContext context;
    context.record = &entry;
    context.block = &config;
    EXPECT_TRUE(TextAccessLogFormatter().format(context));
    return context.output.value_or("<none>");
}

std::string render_pattern(const obs::HttpAccessLogEntry& record, const std::string& pattern) {
    // The pattern becomes the single argument of the block's only directive, so the other options
    // keep their defaults.
    return render(record, block({{"access_pattern", {entry({str(pattern)})}}}));
}

TEST(AccessPattern, ParsesPlaceholdersAndKeepsTheRestLiteral) {
    struct Case {
        std::string pattern;
        AccessPattern tokens;
    };
    // Comparing tokens shows what a rendered line hides: "a%" must give two literals, because the
    // parser closes the pending text at each percent sign. Header names are expected as written,
    // since they are lowered only when the pattern is compiled.
    const std::vector<Case> cases = {
        {"%%", {{Kind::Literal, "%"}}},
        {"a%", {{Kind::Literal, "a"}, {Kind::Literal, "%"}}},
        {"100%!", {{Kind::Literal, "100"}, {Kind::Literal, "%!"}}},
        {"%{Name}x", {{Kind::Literal, "%{Name}x"}}},
        {"x %{Name", {{Kind::Literal, "x "}, {Kind::Literal, "%{Name"}}},
        {"%time", {{Kind::Field, "time"}}},
        {"%t", {{Kind::Time, ""}}},
        {"%{%H:%M}t", {{Kind::Time, "%H:%M"}}},
        {"%status,", {{Kind::Field, "status"}, {Kind::Literal, ","}}},
        {"%5", {{Kind::Literal, "%5"}}},
        {"%{X-Id}i%{Y}o", {{Kind::RequestHeader, "X-Id"}, {Kind::ResponseHeader, "Y"}}},
        {"%{}t", {{Kind::Time, ""}}},
        {"%héllo_2!", {{Kind::Field, "héllo_2"}, {Kind::Literal, "!"}}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_access_pattern(c.pattern), c.tokens) << c.pattern;
}

TEST(TextAccessFormat, RendersPatternCases) {
    auto e = sample_access_entry();
    // This is the key that compiling "%{X-Request-Id}i" yields. No field is added for X-None, so
    // that placeholder renders as "-".
    e->add("header_x_request_id", std::string("rid-7"));
    struct Case {
        std::string pattern;
        std::string line;
    };
    // "%time" is a field the record does not have, hence "-" and not a clock time. Text that forms
    // no placeholder must come out unchanged, even where the parser split it into several
    // literals.
    const std::vector<Case> cases = {
        {"%%", "%"},
        {"a%", "a%"},
        {"100%!", "100%!"},
        {"[%{X-Request-Id}i] [%{X-None}i]", "[rid-7] [-]"},
        {"%{Name}x", "%{Name}x"},
        {"x %{Name", "x %{Name"},
        {"%time", "-"},
        {"%status,", "200,"},
        {"%5", "%5"},
        {"%{Content-Type}o", "text/html"},
        {"%duration_secs %client_port", "2 50000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render_pattern(*e, c.pattern), c.line) << c.pattern;
    EXPECT_TRUE(std::regex_match(render_pattern(*e, "%{%H:%M}t"), std::regex(R"(\d\d:\d\d)")));
    // Without a timestamp_format option a bare "%t" uses the formatter's built-in form: day, month
    // name, year, time of day and zone offset.
    EXPECT_TRUE(
        std::regex_match(render_pattern(*e, "%t"),
                         std::regex(R"(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})")));
}

TEST(TextAccessFormat, DefaultPatternFieldsAndTimestampFormat) {
    auto e = sample_access_entry();
    std::string line = render(*e, block({}));
    // The first "-" after the address is the pattern's own; the second stands for the absent
    // auth_user. The quoted "-" entries are the absent Referer and trace id.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(127\.0\.0\.1 - - \[[^\]]+\] "GET /a\?b=1 HTTP/1\.1" 200 5 "-" )"
                         R"("agent/1" "h\.test" "-")")))
        << line;

    // client_ip is in the pattern but not listed under `fields`, so the collector drops it and its
    // place shows "-".
    auto fields = block({{"access_pattern", {entry({str("%client_ip %method %status")})}},
                         {"fields", {entry({str("method")}), entry({str("status")})}}});
    EXPECT_EQ(render(*e, fields), "- GET 200");

    // The option applies only to the bare "%t"; "%{%Y}t" brings its own format and still prints
    // just the year.
    auto time = block({{"access_pattern", {entry({str("%t|%{%Y}t")})}},
                       {"timestamp_format", {entry({str("%Y-%m-%d %H:%M:%S%.3f")})}}});
    EXPECT_TRUE(std::regex_match(render(*e, time),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|\d{4})")));

    // An argument of the wrong kind falls back to the default. The two lines may be rendered
    // on either side of a second's turn, so their times are left out of the comparison.
    const std::regex time_field(R"(\[[^\]]+\])");
    EXPECT_EQ(std::regex_replace(render(*e, block({{"access_pattern", {entry({num(5)})}}})),
                                 time_field, "[]"),
              std::regex_replace(line, time_field, "[]"));
}

TEST(TextAccessFormat, RemovesControlCharacters) {
    auto e = sample_access_entry();
    // Tab, ESC, newline, DEL and the pair C2 85 must go, while "[31m" is ordinary text once its
    // ESC is gone, and C3 A9 is a letter. The literal is split because a hex escape takes in every
    // hex digit after it: "\x7fe" would be a single escape.
    e->add("header_x", std::string("a\tb\x1b[31mc\nd\x7f"
                                   "e\xc2\x85"
                                   "f\xc3\xa9"));
    EXPECT_EQ(render_pattern(*e, "%{X}i"), "ab[31mcdef\xc3\xa9");
}

TEST(TextAccessFormat, ControlCharactersAnywhereInTheLine) {
    // The control characters U+0080 to U+009F are C2 80 to C2 9F in UTF-8, so C2 9F is removed and
    // C2 A0, just past the range, is kept. A C2 at the very end has no second byte and must stay,
    // without a read past the end.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain line", "plain line"},
        {"\x01"
         "first",
         "first"},
        {"last\x7f", "last"},
        {"caf\xc3\xa9 \xc2\xa0kept", "caf\xc3\xa9 \xc2\xa0kept"},
        {"c1\xc2\x9f", "c1"},
        {"lone \xc2", "lone \xc2"},
        {"\t\n\r", ""},
    };
    for (const auto& [in, expected] : cases) {
        std::string line = in;
        logformat_text::remove_control_characters(line);
        EXPECT_EQ(line, expected) << in;
    }
}

TEST(TextAccessFormat, ControlCharacterAtEveryOffsetOfALongLine) {
    // E2 80 9C holds bytes between 0x80 and 0x9F that are not control characters there; a filter
    // that judged single bytes without their lead byte would damage it.
    const std::pair<std::string, std::string> cases[] = {
        {"\x01", ""},
        {"\x1f", ""},
        {"\x7f", ""},
        {"\xc2\x9f", ""},
        {"\xc2\xa0", "\xc2\xa0"},
        {"\xe2\x80\x9c", "\xe2\x80\x9c"},
        {" ", " "},
    };
    for (const auto& [control, kept] : cases) {
        // The 24 letters are split around the sequence at each point, so it stands at the start,
        // at the end and at every offset between. A filter that scans in blocks would show a
        // mistake at a block edge.
        for (std::size_t at = 0; at <= 24; ++at) {
            std::string line = std::string(at, 'a') + control + std::string(24 - at, 'b');
            logformat_text::remove_control_characters(line);
            EXPECT_EQ(line, std::string(at, 'a') + kept + std::string(24 - at, 'b')) << at;
        }
    }
}

TEST(TextAccessFormat, QuotesAndBackslashesOfValuesAreEscaped) {
    // A value cannot end the quoted field it stands in, whatever it ends with; the pattern's own
    // quotes and backslashes are written as they are.
    const std::pair<std::string, std::string> cases[] = {
        {R"(evil" "-" "forged.host)", R"("evil\" \"-\" \"forged.host")"},
        {R"(a\)", R"("a\\")"},
        {R"(\")", R"("\\\"")"},
        {"plain", R"("plain")"},
    };
    for (const auto& [value, line] : cases) {
        auto e = sample_access_entry();
        // The value is added after the sample entry's own user agent, and the later one is used.
        e->add("header_user_agent", value);
        EXPECT_EQ(render_pattern(*e, R"("%{User-Agent}i")"), line) << value;
    }
    auto e = sample_access_entry();
    e->add("path", std::string(R"(/a"b)"));
    // Only the quote that came from the path gets a backslash; the quote and backslash typed in
    // the pattern do not.
    EXPECT_EQ(render_pattern(*e, R"(%path " \)"), R"(/a\"b " \)");
}

TEST(TextAccessFormat, LaterValueOfARepeatedFieldWins) {
    auto e = sample_access_entry();
    // The sample entry already has status 200, so the record now reports the field twice.
    e->add("status", std::uint64_t{404});
    EXPECT_EQ(render_pattern(*e, "%status"), "404");
}

TEST(TextApplicationFormat, WritesTimeLevelTraceAndTrimmedMessage) {
    obs::LogEvent event;
    event.level = obs::log_level::Warn;
    // The blanks at both ends go, including the ideographic space E3 80 80. The newline and the
    // ESC inside stay, because this formatter trims without filtering control characters.
    event.message = " \t two\nlines\x1b \xe3\x80\x80";
    obs::ObservabilityBlockConfig config;
    obs::LogFormatContext context;
    context.record = &event;
    context.block = &config;
    ASSERT_TRUE(TextApplicationLogFormatter().format(context));
    EXPECT_TRUE(std::regex_match(*context.output,
                                 std::regex("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                            "WARN\\] two\nlines\x1b")))
        << *context.output;

    event.trace_context.emplace();
    std::string id = "0123456789abcdef0123456789abcdef";
    std::copy(id.begin(), id.end(), event.trace_context->trace_id.begin());
    event.message = "m";
    // Cleared so that the check below cannot be met by the line of the first call.
    context.output.reset();
    ASSERT_TRUE(TextApplicationLogFormatter().format(context));
    EXPECT_TRUE(context.output->ends_with("WARN] [trace=" + id + "] m")) << *context.output;
}

TEST(PlainFloat, FewestDigitsWithoutExponent) {
    EXPECT_EQ(obs::plain_float_text(2.0), "2");
    EXPECT_EQ(obs::plain_float_text(0.1), "0.1");
    // Very large and very small values are where an exponent would usually appear; here the digits
    // are written out, so 1.5e-7 becomes 0.00000015.
    EXPECT_EQ(obs::plain_float_text(1e21), "1000000000000000000000");
    EXPECT_EQ(obs::plain_float_text(1.5e-7), "0.00000015");
    EXPECT_EQ(obs::plain_float_text(std::nan("")), "NaN");
    EXPECT_EQ(obs::plain_float_text(-INFINITY), "-inf");
    EXPECT_EQ(obs::plain_float_text(INFINITY), "inf");
}

TEST(TextFormatValidator, ReportsTheFirstFault) {
    struct Case {
        core::ServerConfigurationBlock block;
        std::optional<std::string> error;
        std::vector<std::string> claimed;
    };
    // `claimed` shows how far the check got: with a bad access_pattern the timestamp_format beside
    // it is not claimed. The last case shows that directives without arguments are accepted, and
    // that a clean run claims all three.
    const std::vector<Case> cases = {
        {block({{"fields", {entry({num(5)})}}}),
         "Invalid directive 'fields': argument type mismatch at position 0",
         {"fields"}},
        {block({{"fields", {entry({str("a")}), entry({str("b"), boolean(true)})}}}),
         "Invalid directive 'fields': argument type mismatch at position 1",
         {"fields"}},
        {block({{"access_pattern", {entry({str("a"), str("b")})}},
                {"timestamp_format", {entry({str("x")})}}}),
         "Invalid directive 'access_pattern': expected 1 argument(s), got 2",
         {"access_pattern"}},
        {block({{"access_pattern", {entry({flt(1.5)})}}}),
         "Invalid directive: argument type mismatch at position 0",
         {"access_pattern"}},
        {block({{"timestamp_format", {entry({str("a"), str("b"), str("c")})}}}),
         "Invalid directive 'timestamp_format': expected 1 argument(s), got 3",
         {"timestamp_format"}},
        {block({{"access_pattern", {entry({})}},
                {"fields", {entry({})}},
                {"timestamp_format", {entry({str("%H")})}}}),
         std::nullopt,
         {"access_pattern", "fields", "timestamp_format"}},
    };
    for (const Case& c : cases) {
        core::ValidationContext context;
        auto result = TextFormatValidator().validate(c.block, context);
        if (c.error) {
            // This has to stop the test, since the error is read on the next line and exists only
            // on failure.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *c.error);
        } else {
            EXPECT_TRUE(result);
        }
        std::vector<std::string> claimed(context.handled_directives.begin(),
                                         context.handled_directives.end());
        // The expected names are listed alphabetically, so sorting compares which directives were
        // claimed and not in what order.
        std::sort(claimed.begin(), claimed.end());
        EXPECT_EQ(claimed, c.claimed);
    }
}

}  // namespace
}  // namespace tarvex::logformat_text
