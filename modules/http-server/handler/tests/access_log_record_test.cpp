#include "modules/http-server/handler/access_log_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "types/http/ip_address.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_server {
namespace {

struct Call {
    std::string name;
    std::string value;
    bool operator==(const Call&) const = default;
};

class RecordingVisitor final : public observability::AccessLogFieldVisitor {
  public:
    void record_str(std::string_view n, std::string_view v) override {
        calls.push_back({std::string(n), "s:" + std::string(v)});
    }
    void record_u64(std::string_view n, std::uint64_t v) override {
        calls.push_back({std::string(n), "u:" + std::to_string(v)});
    }
    void record_f64(std::string_view n, double v) override {
        calls.push_back({std::string(n), "f:" + std::to_string(v)});
    }
    void record_bool(std::string_view n, bool v) override {
        calls.push_back({std::string(n), v ? "b:true" : "b:false"});
    }
    std::vector<Call> calls;
};

// The "content_length" value a record's visit gives, and the one its pieces give ("u:N" or
// "s:-").
std::pair<std::string, std::string> visited_content_length(const HttpAccessLogRecord& record);

AccessLogFields base_fields() {
    AccessLogFields f;
    f.path = "/a";
    f.path_and_query = "/a?b";
    f.method = "QUERY";
    f.version = "HTTP/2.0";
    f.scheme = "https";
    f.status = 200;
    f.duration_secs = 0.5;
    f.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1741334701));
    f.utc_offset_seconds = 3600;
    return f;
}

TEST(AccessLogRecord, VisitsEveryFieldInOrder) {
    AccessLogFields f = base_fields();
    f.client = http::SocketAddress{*http::parse_ip_address("::ffff:192.0.2.10"), 5555};
    f.server = http::SocketAddress{*http::parse_ip_address("2001:db8::1"), 443};
    f.content_length = 42;
    f.request_headers = {{"User-Agent", "curl"}, {"Cookie", "a=b"},  {"Accept", "x"},
                         {"Accept", "y"},        {"X-Api-Key", "k"}, {"Keep-Alive", "5"}};
    f.response_headers = {{"Set-Cookie", "s"}, {"Content-Type", "text/html"}};
    http::TraceContext trace;
    trace.trace_id.fill('a');
    trace.span_id.fill('b');
    f.trace_context = trace;
    f.log_fields["status"] = std::uint64_t{7};
    HttpAccessLogRecord record(std::move(f));
    RecordingVisitor visitor;
    record.visit(visitor);
    const std::vector<Call> expected = {
        {"path", "s:/a"},
        {"path_and_query", "s:/a?b"},
        {"method", "s:QUERY"},
        {"version", "s:HTTP/2.0"},
        {"scheme", "s:https"},
        {"client_ip", "s:::ffff:192.0.2.10"},
        {"client_port", "u:5555"},
        {"client_ip_canonical", "s:192.0.2.10"},
        {"server_ip", "s:2001:db8::1"},
        {"server_port", "u:443"},
        {"server_ip_canonical", "s:2001:db8::1"},
        {"auth_user", "s:-"},
        {"status", "u:200"},
        {"content_length", "u:42"},
        {"duration_secs", "f:0.500000"},
        {"timestamp", "s:07/Mar/2025:09:05:01 +0100"},
        {"header_user_agent", "s:curl"},
        {"header_accept", "s:x"},
        {"header_accept", "s:y"},
        {"header_keep_alive", "s:5"},
        {"res_header_content_type", "s:text/html"},
        {"trace_id", "s:" + std::string(32, 'a')},
        {"span_id", "s:" + std::string(16, 'b')},
        {"status", "u:7"},
    };
    EXPECT_EQ(visitor.calls, expected);
    EXPECT_EQ(record.kind(), "http");
    EXPECT_EQ(record.timestamp(),
              std::chrono::system_clock::time_point(std::chrono::seconds(1741334701)));
    ASSERT_NE(record.log_fields(), nullptr);
    EXPECT_EQ(record.log_fields()->at("status"), "7");
}

// Turns the pieces back into the calls visit() makes for them.
class PieceRecorder final : public observability::AccessLogFieldWriter {
  public:
    void record_str(std::string_view n, std::string_view v) override { calls.record_str(n, v); }
    void record_u64(std::string_view n, std::uint64_t v) override { calls.record_u64(n, v); }
    void record_f64(std::string_view n, double v) override { calls.record_f64(n, v); }
    void record_bool(std::string_view n, bool v) override { calls.record_bool(n, v); }
    void core_fields(const observability::AccessLogCoreFields& f) override {
        calls.record_str("path", f.path);
        calls.record_str("path_and_query", f.path_and_query);
        calls.record_str("method", f.method);
        calls.record_str("version", f.version);
        calls.record_str("scheme", f.scheme);
        if (f.has_client) {
            calls.record_str("client_ip", f.client_ip);
            calls.record_u64("client_port", f.client_port);
            calls.record_str("client_ip_canonical", f.client_ip_canonical);
        }
        if (f.has_server) {
            calls.record_str("server_ip", f.server_ip);
            calls.record_u64("server_port", f.server_port);
            calls.record_str("server_ip_canonical", f.server_ip_canonical);
        }
        calls.record_str("auth_user", f.auth_user);
        calls.record_u64("status", f.status);
        if (f.content_length)
            calls.record_u64("content_length", *f.content_length);
        else
            calls.record_str("content_length", "-");
        calls.record_f64("duration_secs", f.duration_secs);
    }
    void header_line(bool response, std::string_view name, std::string_view value) override {
        calls.record_str((response ? "res_header_" : "header_") + std::string(name), value);
    }
    RecordingVisitor calls;
};

std::pair<std::string, std::string> visited_content_length(const HttpAccessLogRecord& record) {
    auto length_of = [](const std::vector<Call>& calls) {
        std::string found = "none";
        for (const Call& call : calls) {
            if (call.name == "content_length") {
                found = call.value;
            }
        }
        return found;
    };
    RecordingVisitor visited;
    record.visit(visited);
    PieceRecorder pieces;
    EXPECT_TRUE(record.write_fields(pieces));
    return {length_of(visited.calls), length_of(pieces.calls.calls)};
}

// The pieces hold every call of visit() but the timestamp text and the trace ids, which readers
// take from the record itself.
TEST(AccessLogRecord, FieldsInPiecesAreTheVisitedOnes) {
    std::vector<AccessLogFields> records;
    AccessLogFields full = base_fields();
    full.client = http::SocketAddress{*http::parse_ip_address("::ffff:192.0.2.10"), 5555};
    full.server = http::SocketAddress{*http::parse_ip_address("2001:db8::1"), 443};
    full.content_length = 42;
    full.auth_user = "alice";
    full.request_headers = {{"User-Agent", "curl"},
                            {"Cookie", "a=b"},
                            {"X.Dotted", "d"},
                            {"Accept", "y"},
                            {std::string(300, 'H'), "long name"}};
    full.response_headers = {{"Set-Cookie", "s"}, {"Content-Type", "text/html"}};
    http::TraceContext trace;
    trace.trace_id.fill('a');
    trace.span_id.fill('b');
    full.trace_context = trace;
    full.log_fields["route"] = std::string("r");
    full.log_fields["n"] = std::uint64_t{7};
    full.log_fields["ratio"] = 0.25;
    full.log_fields["hit"] = true;
    records.push_back(full);
    records.push_back(base_fields());  // no addresses, headers, length or trace
    for (AccessLogFields& fields : records) {
        HttpAccessLogRecord record(std::move(fields));
        RecordingVisitor visited;
        record.visit(visited);
        std::vector<Call> want;
        for (const Call& call : visited.calls)
            if (call.name != "timestamp" && call.name != "trace_id" && call.name != "span_id")
                want.push_back(call);
        PieceRecorder pieces;
        ASSERT_TRUE(record.write_fields(pieces));
        EXPECT_EQ(pieces.calls.calls, want);
    }
}

TEST(AccessLogRecord, AbsentFieldsLeaveTheirCallsOut) {
    AccessLogFields f = base_fields();
    f.status = 500;
    HttpAccessLogRecord record(std::move(f));
    RecordingVisitor visitor;
    record.visit(visitor);
    std::vector<std::string> names;
    for (const auto& c : visitor.calls) {
        names.push_back(c.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"path", "path_and_query", "method", "version",
                                               "scheme", "auth_user", "status", "content_length",
                                               "duration_secs", "timestamp"}));
    EXPECT_EQ(visitor.calls[7].value, "s:-");
    EXPECT_EQ(record.trace_context(), nullptr);
    EXPECT_EQ(record.log_fields(), nullptr);
}

TEST(AccessLogRecord, SensitiveHeadersAndContentLength) {
    for (std::string_view name :
         {"cookie", "set-cookie", "authorization", "proxy-authorization", "x-api-key",
          "sec-websocket-key", "x-csrf-token", "x-client-secret", "x-password"}) {
        EXPECT_TRUE(is_sensitive_header(name)) << name;
    }
    for (std::string_view name : {"keep-alive", "user-agent", "", "ke", "toke", "passwor", "secre",
                                  "cooki", "authorizatio", "x-kee-y", "stoken-"}) {
        EXPECT_EQ(is_sensitive_header(name), name == "stoken-") << name;
    }

    EXPECT_EQ(parse_content_length("0"), 0u);
    EXPECT_EQ(parse_content_length("+42"), 42u);
    EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
    for (std::string_view bad : {"", "+", "-", "-1", "4a", " 4", "18446744073709551616"}) {
        EXPECT_FALSE(parse_content_length(bad)) << bad;
    }
}

// Header names in every case, names whose bytes differ only inside, and one name over and over
// among many others: each line's field name and whether it is kept hold in every record, for
// visit() and for the pieces alike.
TEST(AccessLogRecord, HeaderFieldNamesHoldAcrossRecords) {
    struct Case {
        std::string header;
        std::string field;  // empty: the log leaves the line out
    };
    std::vector<Case> cases = {
        {"Content-Type", "content_type"},
        {"CONTENT-TYPE", "content_type"},
        {"content-type", "content_type"},
        {"Cookie", ""},
        {"COOKIE", ""},
        {"cOoKiE", ""},
        {"X-API-KEY", ""},
        {"Monkey", ""},
        {"A-Token-Z", ""},
        {"A-Xxkxx-Z", "a_xxkxx_z"},
        {"A-TOKEN-Z", ""},
        {"a-xxkxx-z", "a_xxkxx_z"},
        {"K", "k"},
        // Pairs of one size that share the bytes the slot of a name is chosen by (the first,
        // the middle and the last), differing elsewhere.
        {"AbCd", "abcd"},
        {"AxCd", "axcd"},
        {"AbxdE", "abxde"},
        {"AcxfE", "acxfe"},
        {"X-Aaaaaa-Bbbbb-Z", "x_aaaaaa_bbbbb_z"},
        {"X-Aaaaaa-Bbbbc-Z", "x_aaaaaa_bbbbc_z"},
        {"X-Aaaaaa-Bbbbbb-Z", "x_aaaaaa_bbbbbb_z"},
        {"X-Abaaaa-Bbbbbb-Z", "x_abaaaa_bbbbbb_z"},
        {"X-" + std::string(43, 'B') + "-", "x_" + std::string(43, 'b') + "_"},
        {"X-" + std::string(44, 'B') + "-", "x_" + std::string(44, 'b') + "_"},
        {"X-" + std::string(45, 'B') + "-", "x_" + std::string(45, 'b') + "_"},
        {"X-" + std::string(45, 'B') + "Key", ""},
        {std::string(300, 'T'), std::string(300, 't')},
    };
    // Enough other names to take every place a thread may keep names in.
    for (int i = 0; i < 600; ++i) {
        cases.push_back({"X-Other-" + std::to_string(i), "x_other_" + std::to_string(i)});
        cases.push_back({"Content-Type", "content_type"});
    }
    for (int round = 0; round < 3; ++round) {
        AccessLogFields f = base_fields();
        std::vector<Call> want;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string value = std::to_string(round) + "/" + std::to_string(i);
            f.request_headers.add(cases[i].header, value);
            if (!cases[i].field.empty())
                want.push_back({"header_" + cases[i].field, "s:" + value});
        }
        for (std::size_t i = 0; i < cases.size(); i += 7) {
            f.response_headers.add(cases[i].header, "r");
            if (!cases[i].field.empty())
                want.push_back({"res_header_" + cases[i].field, "s:r"});
        }
        HttpAccessLogRecord record(std::move(f));
        RecordingVisitor visited;
        record.visit(visited);
        PieceRecorder pieces;
        ASSERT_TRUE(record.write_fields(pieces));
        for (const std::vector<Call>* calls : {&visited.calls, &pieces.calls.calls}) {
            std::vector<Call> headers;
            for (const Call& call : *calls)
                if (call.name.starts_with("header_") || call.name.starts_with("res_header_"))
                    headers.push_back(call);
            EXPECT_EQ(headers, want) << "round " << round;
        }
    }
}

TEST(AccessLogRecord, AddressTextsAreThoseOfFormatIp) {
    for (std::string_view text :
         {"192.0.2.10", "0.0.0.0", "255.255.255.255", "10.0.100.9", "::ffff:192.0.2.10",
          "::ffff:0.0.0.0", "::ffff:1.22.133.4", "2001:db8::1", "::1", "::", "::192.0.2.1",
          "fe80::1:ffff:c000:20a"}) {
        const auto ip = http::parse_ip_address(text);
        ASSERT_TRUE(ip) << text;
        AccessLogFields f = base_fields();
        f.client = http::SocketAddress{*ip, 1};
        f.server = http::SocketAddress{*ip, 2};
        HttpAccessLogRecord record(std::move(f));
        RecordingVisitor visitor;
        record.visit(visitor);
        std::map<std::string, std::string> got;
        for (const Call& call : visitor.calls) {
            got[call.name] = call.value;
        }
        EXPECT_EQ(got["client_ip"], "s:" + http::format_ip(*ip)) << text;
        EXPECT_EQ(got["server_ip"], "s:" + http::format_ip(*ip)) << text;
        EXPECT_EQ(got["client_ip_canonical"], "s:" + http::format_ip(*ip, true)) << text;
        EXPECT_EQ(got["server_ip_canonical"], "s:" + http::format_ip(*ip, true)) << text;
    }
}

TEST(AccessLogRecord, EachRecordWritesItsOwnTime) {
    // Records read one after the other on one thread, some in the same second.
    const std::pair<std::int64_t, long> cases[] = {{1741334701, 3600}, {1741334701, 3600},
                                                   {1741334701, 0},    {1741334702, 0},
                                                   {1741334701, 0},    {1741334701, -5400}};
    for (const auto& [seconds, offset] : cases) {
        AccessLogFields f = base_fields();
        f.timestamp =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(seconds * 1000 + 999));
        f.utc_offset_seconds = offset;
        HttpAccessLogRecord record(std::move(f));
        RecordingVisitor visitor;
        record.visit(visitor);
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
        bool seen = false;
        for (const Call& call : visitor.calls) {
            if (call.name == "timestamp") {
                EXPECT_EQ(call.value, "s:" + format_access_log_time(when, offset));
                seen = true;
            }
        }
        EXPECT_TRUE(seen);
    }
}

TEST(AccessLogRecord, LogFieldPrefixInNameOrder) {
    AccessLogFields f = base_fields();
    f.log_fields["zeta"] = std::string("last");
    f.log_fields["alpha"] = std::uint64_t{7};
    f.log_fields.with_owned_name("Beta") = 0.25;
    f.log_fields["mid"] = true;
    f.log_fields["alpha2"] = std::string("");
    HttpAccessLogRecord record(std::move(f));
    std::string prefix = "kept:";
    ASSERT_TRUE(record.append_log_fields(prefix));
    EXPECT_EQ(prefix, "kept:[Beta=0.25 alpha=7 alpha2= mid=true zeta=last] ");
    // The same text as the map that log_fields() gives.
    EXPECT_EQ(prefix.substr(5), observability::format_log_fields(record.log_fields().get()));

    HttpAccessLogRecord none(base_fields());
    std::string empty;
    EXPECT_FALSE(none.append_log_fields(empty));
    EXPECT_EQ(empty, "");
}

TEST(AccessLogRecord, TimestampUsesTheRecordsOffset) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1738367999));
    // 2025-01-31 23:59:59 UTC; two hours west it is still the 31st, one hour east the 1st.
    EXPECT_EQ(format_access_log_time(t, -7200), "31/Jan/2025:21:59:59 -0200");
    EXPECT_EQ(format_access_log_time(t, 3600), "01/Feb/2025:00:59:59 +0100");
    EXPECT_EQ(format_access_log_time(t, 19800), "01/Feb/2025:05:29:59 +0530");
}

TEST(AccessLogRecord, LocalOffsetFollowsAChangeOnTheNextSecond) {
    // Summer time starts in Berlin at 2025-03-30 01:00:00 UTC: the offset is asked once per
    // second, so the second before and the second of the change each get their own.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const auto change = std::chrono::system_clock::time_point(std::chrono::seconds(1743296400));
    using std::chrono::milliseconds;
    EXPECT_EQ(local_utc_offset(change - milliseconds(1500)), 3600);
    EXPECT_EQ(local_utc_offset(change - milliseconds(1)), 3600);
    EXPECT_EQ(local_utc_offset(change), 7200);
    EXPECT_EQ(local_utc_offset(change + milliseconds(999)), 7200);
    EXPECT_EQ(local_utc_offset(change - milliseconds(1)), 3600);  // time going back
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(AccessLogRecord, HeaderPairsLeaveOutNonTextValues) {
    http::HeaderMap headers;
    headers.append("A", "one");
    headers.append("B", "caf\xC3\xA9");
    headers.append("A", "two");
    EXPECT_EQ(collect_header_pairs(headers), (HeaderPairs{{"A", "one"}, {"A", "two"}}));
}

// A record a request fills in place reads like one made from the same fields: the request
// line's texts as the log writes them, and only the header lines whose value is visible text.
TEST(AccessLogRecord, FilledInPlaceKeepsTextLinesOnly) {
    struct Case {
        std::string value;
        bool kept;
    };
    // Lengths below 4, from 4 to 7, from 8 to 15 and from 16 up take different paths; the odd
    // byte sits first, in the middle and last.
    const std::vector<Case> cases = {
        {"", true},
        {"a\tb", true},
        {"abc\x7f", false},
        {"ab\tcde", true},
        {"a\205bcd", false},
        {"\177b", false},
        {std::string("\0ab", 3), false},
        {"0123456\x1f", false},
        {"\2001234567", false},
        {"1234\1776789", false},
        {"12345\t789abcde", true},
        {"1234567\303\2519abcd", false},
        {"~ !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}", true},
        {std::string(40, 'x') + "\x7f", false},
        {"\x1b" + std::string(40, 'x'), false},
        {std::string(20, 'y') + "\n" + std::string(20, 'y'), false},
        {std::string(300, 'z'), true},
    };
    http::HttpRequest request;
    request.method = "PATCH";
    request.uri = *http::Uri::parse("/p?q=1");
    request.version = http::HttpVersion::Http10;
    http::HeaderMap response;
    AccessLogFields expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "X-" + std::to_string(i);
        request.headers.append(name, cases[i].value);
        response.append(name, cases[i].value);
        if (cases[i].kept) {
            expected.request_headers.add(name, cases[i].value);
            expected.response_headers.add(name, cases[i].value);
        }
    }
    // The first Content-Length line counts, and only when its value is text.
    response.append("Content-Length", "12");
    response.append("content-length", "13");
    expected.response_headers.add("Content-Length", "12");
    expected.response_headers.add("content-length", "13");
    expected.path = "/p";
    expected.path_and_query = "/p?q=1";
    expected.method = "PATCH";
    expected.version = "HTTP/1.0";
    expected.scheme = "https";
    expected.content_length = 12;

    HttpAccessLogRecord filled;
    filled.take_request(request, true);
    filled.take_response_headers(response);
    EXPECT_EQ(visited_content_length(filled),
              std::make_pair(std::string("u:12"), std::string("u:12")));
    RecordingVisitor got;
    filled.visit(got);
    RecordingVisitor want;
    HttpAccessLogRecord(std::move(expected)).visit(want);
    EXPECT_EQ(got.calls, want.calls);

    http::HeaderMap odd_length;
    odd_length.append("Content-Length", "1\x7f");
    odd_length.append("Content-Length", "5");
    HttpAccessLogRecord unknown;
    unknown.take_request(request, false);
    unknown.take_response_headers(odd_length);
    EXPECT_EQ(visited_content_length(unknown),
              std::make_pair(std::string("s:-"), std::string("s:-")));
}

// Texts are copied into a record by their length (a byte loop, two words, two 16-byte moves, a
// call): every length about those edges comes back byte for byte, in the path and in the names
// and values of request and response lines alike.
TEST(AccessLogRecord, FilledInPlaceCopiesEveryLengthWhole) {
    const std::size_t lengths[] = {1,  2,  3,  4,  5,  7,  8,  9,  15, 16,
                                   17, 18, 24, 31, 32, 33, 34, 47, 48, 100};
    // Texts of `n` bytes that differ from one length to the next and within themselves; names
    // are digits after an "x", which no sensitive word holds.
    auto name_of = [](std::size_t n) {
        std::string name = "x";
        for (std::size_t i = 1; i < n; ++i)
            name += static_cast<char>('0' + (i * 7 + n) % 10);
        return name;
    };
    auto value_of = [](std::size_t n, char base) {
        std::string value;
        for (std::size_t i = 0; i < n; ++i)
            value += static_cast<char>(base + (i * 5 + n) % 60);
        return value;
    };
    for (const std::size_t n : lengths) {
        http::HttpRequest request;
        request.method = "GET";
        const std::string path = "/" + value_of(n, 'A').substr(1);
        request.uri = *http::Uri::parse(path);
        http::HeaderMap response;
        std::map<std::string, std::string> want;
        for (const std::size_t m : lengths) {
            request.headers.append(name_of(m), value_of(m + n, '!'));
            response.append(name_of(m), value_of(m * 2 + n, '#'));
            want["header_" + name_of(m)] = "s:" + value_of(m + n, '!');
            want["res_header_" + name_of(m)] = "s:" + value_of(m * 2 + n, '#');
        }
        want["path"] = "s:" + path;
        HttpAccessLogRecord record;
        record.take_request(request, false);
        record.take_response_headers(response);
        RecordingVisitor visited;
        record.visit(visited);
        std::map<std::string, std::string> got;
        for (const Call& call : visited.calls)
            if (want.count(call.name) != 0)
                got[call.name] = call.value;
        EXPECT_EQ(got, want) << "path of " << n << " bytes";
    }
}

// Which Content-Length line a record filled in place reports: the first such line, whatever its
// case, and only when its value is text; lines that are not text, before or after, change
// nothing else; no line at all leaves the length unknown.
TEST(AccessLogRecord, FilledInPlaceContentLengthLines) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> lines;
        std::string visited;  // what visit() gives under "content_length"
    };
    const std::vector<Case> cases = {
        {{}, "s:-"},
        {{{"content-length", "0"}}, "u:0"},
        {{{"CONTENT-LENGTH", "+42"}}, "u:42"},
        {{{"Content-Lengths", "7"}, {"Content-Length", "8"}}, "u:8"},
        // Names of the same size that differ in one byte only, or where the case bit would hide
        // it.
        {{{"content\rlength", "4"}, {"Content-Lengtx", "5"}, {"content-length", "6"}}, "u:6"},
        {{{"Content-Length", "12345678901234567890123"}}, "s:-"},
        {{{"Content-Length", "1234567890123456789"}}, "u:1234567890123456789"},
        {{{"X-Odd", "a\x01b"}, {"Content-Length", "9"}}, "u:9"},
        {{{"Content-Length", "9"}, {"Content-Length", "\x7f"}}, "u:9"},
        {{{"Content-Length", "1\x7f"}, {"Content-Length", "5"}}, "s:-"},
        {{{"Content-Length", "5x"}, {"Content-Length", "5"}}, "s:-"},
        {{{"Content-Length", "18446744073709551616"}}, "s:-"},
        {{{"Content-Length", "18446744073709551615"}}, "u:18446744073709551615"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        http::HttpRequest request;
        request.method = "GET";
        request.uri = *http::Uri::parse("/");
        // A request line named like the response's must not count.
        request.headers.append("Content-Length", "77");
        http::HeaderMap response;
        for (const auto& [name, value] : cases[i].lines) {
            response.append(name, value);
        }
        HttpAccessLogRecord record;
        record.take_request(request, false);
        record.take_response_headers(response);
        EXPECT_EQ(visited_content_length(record),
                  std::make_pair(cases[i].visited, cases[i].visited))
            << "case " << i;
    }
    // Without the response's lines the length stays what the facts say.
    HttpAccessLogRecord facts_only;
    facts_only.facts_to_fill().content_length = 3;
    EXPECT_EQ(visited_content_length(facts_only),
              std::make_pair(std::string("u:3"), std::string("u:3")));
}

// Targets that do not start with "/" or "*" get one; an empty one is "/".
TEST(AccessLogRecord, FilledInPlacePathAndQuery) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a?b", "/a?b"}, {"*", "*"}, {"http://h.example", "/"}, {"http://h.example?x", "/?x"}};
    for (const auto& [target, want] : cases) {
        http::HttpRequest request;
        auto uri = http::Uri::parse(target);
        ASSERT_TRUE(uri) << target;
        request.uri = *uri;
        HttpAccessLogRecord record;
        record.take_request(request, false);
        RecordingVisitor visitor;
        record.visit(visitor);
        ASSERT_GE(visitor.calls.size(), 2u);
        EXPECT_EQ(visitor.calls[1], (Call{"path_and_query", "s:" + want})) << target;
    }
}

}  // namespace
}  // namespace tarvex::http_server

namespace tarvex::http_server {
namespace {

// A record's memory is handed out again once its last holder lets it go, the most recently
// freed first, and shows only what its new request put in: nothing of the request before, not
// even the address texts a reader made for it. A record someone still holds is not handed out.
TEST(AccessLogRecord, ReusedRecordsStartEmpty) {
    http::HttpRequest first;
    first.method = "POST";
    first.uri = *http::Uri::parse("/old?x=1");
    first.headers.append("X-Old", "stale");
    http::HeaderMap first_response;
    first_response.append("Content-Length", "7");
    first_response.append("X-Old-Response", "stale");

    http::HttpRequest second;
    second.method = "GET";
    second.uri = *http::Uri::parse("/new");
    second.headers.append("Accept", "*/*");

    auto fill_first = [&](HttpAccessLogRecord& record) {
        record.take_request(first, true);
        record.take_response_headers(first_response);
        AccessLogFacts& f = record.facts_to_fill();
        f.client = http::SocketAddress{*http::parse_ip_address("192.0.2.1"), 1000};
        f.server = http::SocketAddress{*http::parse_ip_address("192.0.2.2"), 80};
        f.auth_user = "alice";
        f.status = 404;
        http::TraceContext trace;
        trace.trace_id.fill('a');
        trace.span_id.fill('b');
        f.trace_context = trace;
        f.log_fields["k"] = std::string("v");
    };
    auto fill_second = [&](HttpAccessLogRecord& record) {
        record.take_request(second, false);
        record.facts_to_fill().client =
            http::SocketAddress{*http::parse_ip_address("198.51.100.7"), 2000};
        record.facts_to_fill().status = 200;
    };

    // Made on a thread of its own, so that its pool starts empty.
    std::thread([&] {
        std::shared_ptr<HttpAccessLogRecord> held = acquire_access_log_record();
        fill_first(*held);
        RecordingVisitor first_calls;
        held->visit(first_calls);
        const HttpAccessLogRecord* const address = held.get();

        std::shared_ptr<HttpAccessLogRecord> other = acquire_access_log_record();
        EXPECT_NE(other.get(), address);
        RecordingVisitor still;
        held->visit(still);
        EXPECT_EQ(still.calls, first_calls.calls);
        other.reset();
        held.reset();
        EXPECT_EQ(detail::pooled_access_log_records(), 2u);

        std::shared_ptr<HttpAccessLogRecord> reused = acquire_access_log_record();
        EXPECT_EQ(reused.get(), address);
        EXPECT_EQ(detail::pooled_access_log_records(), 1u);
        fill_second(*reused);
        HttpAccessLogRecord fresh;
        fill_second(fresh);
        RecordingVisitor got;
        reused->visit(got);
        RecordingVisitor want;
        fresh.visit(want);
        EXPECT_EQ(got.calls, want.calls);
        EXPECT_EQ(reused->trace_context(), nullptr);
        EXPECT_EQ(reused->log_fields(), nullptr);
    }).join();
}

}  // namespace
}  // namespace tarvex::http_server
