/*
 * Pins down the exact bytes of the JSON log output, from single strings and floats up to complete
 * access and application records. The writer tests call the append functions directly, while the
 * format tests fill a LogFormatContext and compare or match the whole line. Several also parse the
 * result with boost::json, so an expectation that is not itself valid JSON fails too.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <regex>

#include "modules/logformat-json/json_formatters.hpp"
#include "modules/logformat-json/json_writer.hpp"
#include "types/observability/tests/access_log_fixture.hpp"
#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::logformat_json {
namespace {

namespace obs = observability;
using namespace obs::testing;

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

std::string render(const obs::HttpAccessLogEntry& record, const core::ServerConfigurationBlock& b) {
    obs::ObservabilityBlockConfig config{b};
    obs::LogFormatContext context;
    context.record = &record;
    context.block = &config;
    EXPECT_TRUE(JsonAccessLogFormatter().format(context));
    return context.output.value_or("<none>");
}

TEST(JsonWriter, EscapesStrings) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The explicit length 4 keeps the NUL byte in the input. The literals around \xff are split
    // because a following `b` would be read as another hex digit. The last case is an encoded
    // surrogate, which yields one U+FFFD for each of its three bytes.
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x1b\x01\x1f\0", 4), R"("\u001b\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"é☃😀", "\"é☃😀\""},
        {"a\xff"
         "b\xc3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_string(c.in), c.out) << c.in;
        EXPECT_NO_THROW(boost::json::parse(c.out));
    }
}

// Long runs are scanned several bytes at a time: a byte that needs handling is found wherever
// it sits in the run.
TEST(JsonWriter, EscapesAtEveryOffsetOfALongRun) {
    // The last three need no escape: a two-byte character, 0x7f and the space sit at the edges of
    // what the scan may treat as special.
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"},   {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"}, {"\n", "\\n"}, {"\xff", "\xEF\xBF\xBD"},
        {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"}, {" ", " "},
    };
    for (const auto& [special, escaped] : specials) {
        // The 24 filler bytes make up three scan words, so the special byte visits each position
        // in a word. At 9, for example, one full word of `a` is taken, the second word is refused,
        // and the byte loop copies one more `a` before the escape.
        for (std::size_t at = 0; at <= 24; ++at) {
            const std::string in = std::string(at, 'a') + special + std::string(24 - at, 'b');
            const std::string expected =
                "\"" + std::string(at, 'a') + escaped + std::string(24 - at, 'b') + "\"";
            EXPECT_EQ(json_string(in), expected) << "byte " << at;
        }
    }
}

TEST(JsonWriter, WritesFloatsInTheirShortestForm) {
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {-3.5, "-3.5"},
        {1e300, "1e+300"},
        {123456789.0, "123456789.0"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {INFINITY, "null"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_json_float(out, c.value);
        EXPECT_EQ(out, c.text);
        // The values written as null have no number to read back, so the round trip covers finite
        // ones only.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(boost::json::parse(out).to_number<double>(), c.value);
        }
    }
}

TEST(JsonAccessFormat, AllFieldsInKeyOrder) {
    auto e = sample_access_entry();
    e->add("header_host", std::string("later.test")).add("header_x", std::string("a\"\n\x1b/"));
    // A NaN field is left out of an access record altogether, so `bad` must not appear in the
    // line. An application attribute behaves differently and becomes null.
    e->add("bad", std::nan(""));
    std::string line = render(*e, block({}));
    EXPECT_EQ(line,
              R"({"auth_user":"-","client_ip":"127.0.0.1","client_port":50000,"content_length":5,)"
              R"("duration_secs":2.0,"header_host":"later.test","header_user_agent":"agent/1",)"
              R"("header_x":"a\"\n\u001b/","method":"GET","path":"/a","path_and_query":"/a?b=1",)"
              R"("res_header_content_type":"text/html","scheme":"http","status":200,)"
              R"("timestamp":"07/Mar/2025:09:05:01 +0100","version":"HTTP/1.1"})");
    EXPECT_NO_THROW(boost::json::parse(line));
}

// Keys that share their first eight bytes or are prefixes of each other, in an order far from
// sorted, with repeats: byte order, and of a repeated key the value given last.
TEST(JsonAccessFormat, KeysInByteOrderLastValueWins) {
    // `header_b`, `header_ba` and `header_bb` agree in their first eight bytes, so the prefix
    // number cannot order them and the full keys are compared. `header` and `header_` are shorter
    // and test the zero padding. `header_b` is given as 2, 5 and 12, of which 12 must remain.
    const std::vector<std::pair<std::string, std::string>> given = {
        {"res_header_z", "1"}, {"header_b", "2"},   {"res_header_a", "3"}, {"header_", "4"},
        {"header_b", "5"},     {"header", "6"},     {"header_bb", "7"},    {"a", "8"},
        {"res_header_a", "9"}, {"header_ba", "10"}, {"z", "11"},           {"header_b", "12"}};
    auto e = std::make_shared<FakeAccessLogEntry>();
    // std::map supplies the expected result independently: it sorts its strings by byte and
    // assignment replaces an earlier value.
    std::map<std::string, std::string> want;
    for (const auto& [key, value] : given) {
        e->add(key, value);
        want[key] = value;
    }
    std::string expected = "{";
    for (const auto& [key, value] : want)
        expected += (expected.size() > 1 ? ",\"" : "\"") + key + "\":\"" + value + "\"";
    expected += "}";
    EXPECT_EQ(render(*e, block({})), expected);
}

TEST(JsonAccessFormat, FieldsChooseMembers) {
    auto e = sample_access_entry();
    // `status` is listed before `method`, yet the output has `method` first: the list selects
    // members and does not order them.
    EXPECT_EQ(render(*e, block({{"fields", {entry({str("status"), str("method")})}}})),
              R"({"method":"GET","status":200})");
    // Naming a field the record lacks is no error; the line is then an empty object.
    EXPECT_EQ(render(*e, block({{"fields", {entry({str("nosuch")})}}})), "{}");
}

TEST(JsonApplicationFormat, SixMembersAndNoMessage) {
    obs::LogEvent event;
    event.level = obs::log_level::Error;
    event.message = "secret message";
    event.summary = obs::FixedText("Summary");
    event.target = "tarvex-test";
    // The key `a` comes twice with different string types, and the later one must win. The NaN
    // must turn into null rather than vanish.
    event.attributes = {{"b", std::int64_t{-3}},
                        {"a", std::string("x")},
                        {"f", std::nan("")},
                        {"t", true},
                        {"a", obs::FixedText("later")}};
    obs::ObservabilityBlockConfig config;
    obs::LogFormatContext context;
    context.record = &event;
    context.block = &config;
    ASSERT_TRUE(JsonApplicationLogFormatter().format(context));
    // regex_match has to cover the whole output, so a stray member such as the message would fail
    // it. Thirteen digits fit a millisecond clock from 2001 until 2286.
    EXPECT_TRUE(std::regex_match(
        *context.output,
        std::regex(R"(\{"attributes":\{"a":"later","b":-3,"f":null,"t":true\},"level":"ERROR",)"
                   R"("summary":"Summary","target":"tarvex-test","timestamp":\d{13},)"
                   R"("trace_context":null\})")))
        << *context.output;

    event.attributes.clear();
    event.trace_context.emplace();
    std::string trace = "0123456789abcdef0123456789abcdef";
    std::copy(trace.begin(), trace.end(), event.trace_context->trace_id.begin());
    // Bytes of 0xff are not valid UTF-8, so id_json gives null for the span while the trace id
    // beside it is written normally.
    event.trace_context->span_id.fill('\xff');
    event.trace_context->flags = 1;
    // Clearing the output makes sure the checks below see what the second call wrote and not the
    // first line.
    context.output.reset();
    ASSERT_TRUE(JsonApplicationLogFormatter().format(context));
    EXPECT_NE(context.output->find(R"("attributes":{},)"), std::string::npos);
    EXPECT_TRUE(context.output->ends_with(
        R"("trace_context":{"sampled":true,"span_id":null,"trace_id":")" + trace + "\"}}"))
        << *context.output;
}

}  // namespace
}  // namespace tarvex::logformat_json
