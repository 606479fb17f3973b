// The wire bytes the exporter writes from the events, decoded with the generated classes and
// compared with what the message builders made of the same events: records, spans and whole
// requests, byte for byte.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>
#include <boost/asio/io_context.hpp>

#include "modules/observability-otlp/event_mapping.hpp"
#include "modules/observability-otlp/otlp_settings.hpp"
#include "modules/observability-otlp/otlp_wire.hpp"
#include "modules/observability-otlp/tests/reference_mapping.hpp"

namespace tarvex::otlp {
namespace {

namespace obs = observability;
using google::protobuf::util::MessageDifferencer;
using reference::ReferenceLog;

// Both mappers are given this clock, so the times they stamp are equal and the bytes can be
// compared.
std::uint64_t fixed_clock() {
    return 1'700'000'000'123'456'789ull;
}

// Copies exactly 32 and 16 characters without a terminator, so the texts passed in must be at
// least that long. Baggage and tracestate stay unset for the caller to fill in.
obs::TraceContext context(const char* trace, const char* span, std::uint8_t flags) {
    obs::TraceContext c;
    std::memcpy(c.trace_id.data(), trace, 32);
    std::memcpy(c.span_id.data(), span, 16);
    c.flags = flags;
    return c;
}

constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpan = "00f067aa0ba902b7";

// An access-log record with fields of every kind, long values among them.
class RichAccessLog final : public obs::HttpAccessLogEntry {
  public:
    std::optional<obs::TraceContext> context;
    obs::SharedControlPlaneMetadata metadata;
    std::optional<std::chrono::system_clock::time_point> when;
    // Longer than 127 bytes, so its length takes two bytes: 300 is written as AC 02.
    std::string long_value = std::string(300, 'p');
    std::string_view kind() const override { return "http"; }
    void visit(obs::AccessLogFieldVisitor& v) const override {
        v.record_str("method", "GET");
        v.record_str("path", long_value);
        v.record_str("header_user-agent", "curl/7.88");
        v.record_str("res_header_content-type", "text/html");
        // The same name comes twice, once with text that reads as a number and once with text that
        // does not, so both outcomes of a conversion are covered.
        v.record_str("content_length", "1234");
        v.record_str("content_length", "x");
        v.record_str("client_ip", "::1");
        // Empty values and, two lines down, an empty name: both sides must agree on whether such a
        // field is written or left out.
        v.record_str("route", "");
        v.record_str("app.route", "r2");
        v.record_str("", "empty name");
        v.record_u64("status", 200);
        // Does not fit in a signed 64-bit integer, the only integer type an OTLP attribute value
        // has, so both sides must treat the excess alike.
        v.record_u64("big", ~std::uint64_t{0});
        // Zero is a default that protobuf leaves out of a plain field, but an attribute value is a
        // oneof, where the member that is set is written even when it is zero or false.
        v.record_u64("zero", 0);
        v.record_f64("duration_secs", 0.25);
        // Negative zero equals zero as a number but has its sign bit set, so only the comparison
        // of bytes can tell the two apart.
        v.record_f64("ratio", -0.0);
        v.record_bool("cached", false);
        v.record_bool("hit", true);
    }
    // The pointer leads into this entry and is good only as long as the entry lives and its
    // context is not replaced.
    const obs::TraceContext* trace_context() const override {
        return context ? &*context : nullptr;
    }
    std::optional<std::chrono::system_clock::time_point> timestamp() const override { return when; }
    const obs::SharedControlPlaneMetadata& control_plane_metadata() const override {
        return metadata;
    }
    std::shared_ptr<const obs::LogFieldMap> log_fields() const override { return nullptr; }
};

// A record that gives its fields in pieces as well as one by one, the way request handling's
// record does: the pieces must make the bytes that visiting makes.
class PiecewiseAccessLog final : public obs::HttpAccessLogEntry {
  public:
    obs::AccessLogCoreFields core;
    std::vector<std::pair<std::string, std::string>> request_lines;
    std::vector<std::pair<std::string, std::string>> response_lines;
    std::optional<obs::TraceContext> context;
    obs::SharedControlPlaneMetadata metadata;
    // Off: the header lines are the last fields.
    bool with_log_fields = true;
    std::string_view kind() const override { return "http"; }
    // Must name the same fields in the same order as write_fields, or the two sides get different
    // records. This one also gives the timestamp and the trace ids as fields, which write_fields
    // does not, and still the bytes have to agree.
    void visit(obs::AccessLogFieldVisitor& v) const override {
        v.record_str("path", core.path);
        v.record_str("path_and_query", core.path_and_query);
        v.record_str("method", core.method);
        v.record_str("version", core.version);
        v.record_str("scheme", core.scheme);
        // The flag decides, not the texts: the addresses may be filled in while the flag is off,
        // and then none of the three fields is given.
        if (core.has_client) {
            v.record_str("client_ip", core.client_ip);
            v.record_u64("client_port", core.client_port);
            v.record_str("client_ip_canonical", core.client_ip_canonical);
        }
        if (core.has_server) {
            v.record_str("server_ip", core.server_ip);
            v.record_u64("server_port", core.server_port);
            v.record_str("server_ip_canonical", core.server_ip_canonical);
        }
        v.record_str("auth_user", core.auth_user);
        v.record_u64("status", core.status);
        // A length that is not known is given as the text "-", so this field changes its type from
        // record to record.
        if (core.content_length)
            v.record_u64("content_length", *core.content_length);
        else
            v.record_str("content_length", "-");
        v.record_f64("duration_secs", core.duration_secs);
        v.record_str("timestamp", "07/Mar/2025:09:05:01 +0100");
        // The prefix tells request lines from response lines here; in write_fields the first
        // argument of header_line does that, true meaning a response.
        for (const auto& [name, value] : request_lines)
            v.record_str("header_" + name, value);
        for (const auto& [name, value] : response_lines)
            v.record_str("res_header_" + name, value);
        if (context) {
            v.record_str("trace_id", context->trace_id_view());
            v.record_str("span_id", context->span_id_view());
        }
        log_fields_to(v);
    }
    // RichAccessLog does not override this, so its fields can come only from visit; between them
    // the two classes cover both ways into the mapper.
    bool write_fields(obs::AccessLogFieldWriter& w) const override {
        w.core_fields(core);
        for (const auto& [name, value] : request_lines)
            w.header_line(false, name, value);
        for (const auto& [name, value] : response_lines)
            w.header_line(true, name, value);
        log_fields_to(w);
        return true;
    }
    const obs::TraceContext* trace_context() const override {
        return context ? &*context : nullptr;
    }
    std::optional<std::chrono::system_clock::time_point> timestamp() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    }
    const obs::SharedControlPlaneMetadata& control_plane_metadata() const override {
        return metadata;
    }
    std::shared_ptr<const obs::LogFieldMap> log_fields() const override { return nullptr; }

  private:
    // Takes the visitor type, which the writer passed by write_fields converts to, so both ways
    // end in the very same calls.
    void log_fields_to(obs::AccessLogFieldVisitor& v) const {
        if (!with_log_fields)
            return;
        v.record_str("route", "r1");
        // Repeats the name of a core field, which must not replace or merge with the first one
        // unless the reference does the same.
        v.record_str("path", "a log field under a field's name");
        v.record_u64("app.count", 3);
        v.record_f64("ratio", 0.5);
        v.record_bool("hit", true);
    }
};

// Feeds each event to the exporter's mapper and to the reference, then compares what came out.
// GoogleTest builds a new fixture for each test, so buffers, caches and random generators start
// afresh. The compare functions must run after the mapping and may run more than once, as each
// empties both sides.
struct Both : ::testing::Test {
    // Declared before the two pipeline entries because their buffers are built with its executor;
    // members are initialised in this order and destroyed in reverse. It is never run: the tests
    // take the entries out with try_pop.
    boost::asio::io_context io;
    // Clock and seed are the same as for `old` below. Random ids agree only while both sides also
    // draw them in the same order, so every event has to go to both.
    EventMapper mapper{nullptr, fixed_clock, 42};
    reference::ReferenceMapper old{fixed_clock, 42};
    LogsPipelineEntry logs{
        {}, std::make_shared<LogBuffer>(io.get_executor(), 4096), nullptr, nullptr};
    reference::ReferenceLogs old_logs;
    // The capacity of 4 must equal that of the reference cache, or the two would evict at
    // different moments.
    TracesPipelineEntry traces{
        SpanCache{4}, {}, std::make_shared<SpanBuffer>(io.get_executor(), 4096), nullptr, nullptr};
    reference::ReferenceTraces old_traces{reference::ReferenceSpanCache{4}, {}, nullptr, {}};
    obs::ObservabilityBlockConfig block;

    // Sets the same rules on all four collections; setting only one side would make the outputs
    // differ for no reason in the mapping.
    void rules(std::vector<obs::BaggagePromotionRule> r) {
        logs.baggage_rules = r;
        old_logs.baggage_rules = r;
        traces.baggage_rules = r;
        old_traces.baggage_rules = r;
    }
    // Serves events that bring no control plane metadata of their own.
    void fallback_control_plane(obs::SharedControlPlaneMetadata m) {
        logs.control_plane = m;
        old_logs.control_plane = m;
        traces.control_plane = m;
        old_traces.control_plane = m;
    }

    // Empties the buffer, so a later comparison in the same test sees only what was mapped since.
    std::vector<LogEntry> new_logs() {
        std::vector<LogEntry> out;
        while (auto e = logs.buffer->try_pop())
            out.push_back(std::move(*e));
        return out;
    }
    std::vector<std::string> new_spans() {
        std::vector<std::string> out;
        while (auto e = traces.buffer->try_pop())
            out.push_back(std::move(*e));
        return out;
    }

    // Parsing first shows that the bytes are valid, and the differencer names the field that is
    // wrong, which a mismatch of bytes cannot do. The last check is the strictest: two messages
    // can be equal while their bytes differ, for example in the order of fields. A failed ASSERT
    // leaves only this function, so the caller's loop goes on with the next entry. `i` is just the
    // label of the entry.
    template <typename Message>
    static void expect_same(const std::string& bytes, const Message& expected, std::size_t i) {
        Message decoded;
        ASSERT_TRUE(decoded.ParseFromString(bytes)) << i;
        std::string diff;
        MessageDifferencer differencer;
        // Has to come before Compare, which is the call that fills `diff`.
        differencer.ReportDifferencesToString(&diff);
        EXPECT_TRUE(differencer.Compare(expected, decoded)) << i << ": " << diff;
        EXPECT_EQ(bytes, expected.SerializeAsString()) << i;
    }

    void compare_logs() {
        auto got = new_logs();
        // Without this a test in which neither side produced a record would pass.
        ASSERT_FALSE(got.empty());
        // The loop indexes both lists, so it must stop here if their sizes differ.
        ASSERT_EQ(got.size(), old_logs.records.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].scope, old_logs.records[i].scope) << i;
            expect_same(got[i].record, old_logs.records[i].record, i);
        }
        // The same records as one request.
        Resource resource = build_resource("wire-test");
        std::string request;
        // The writer takes the resource already serialized while the reference takes the message;
        // both come from the same object.
        build_logs_request(resource.SerializeAsString(), got, request);
        // The request function takes the reference records by mutable reference, so they are
        // compared one by one before this call and not used after it. 999 labels the whole request
        // in a failure message.
        expect_same(request, reference::reference_logs_request(resource, old_logs.records), 999);
        // The buffer is already drained, so the reference side is emptied as well to keep the two
        // in step for the next comparison.
        old_logs.records.clear();
    }

    // Works like compare_logs, but the entries are bare span bytes without a scope. Only finished
    // spans arrive here; one still in the cache takes no part in the comparison.
    void compare_spans() {
        auto got = new_spans();
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.size(), old_traces.spans.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            expect_same(got[i], old_traces.spans[i], i);
        Resource resource = build_resource("wire-test");
        std::string request;
        build_traces_request(resource.SerializeAsString(), got, request);
        expect_same(request, reference::reference_traces_request(resource, old_traces.spans), 999);
        old_traces.spans.clear();
    }

    // The mappers share no state, but each must see the events in the same sequence, so these
    // helpers always call both.
    void access(const std::shared_ptr<RichAccessLog>& entry, const OtlpSettings& settings) {
        mapper.map_access_log({entry}, settings, block, logs);
        old.map_access_log({entry}, settings, block, old_logs);
    }
    void log(const obs::LogEvent& event, const OtlpSettings& settings) {
        mapper.map_application_log(event, settings, logs);
        old.map_application_log(event, settings, old_logs);
    }
    void start(const obs::SpanStartEvent& event) {
        mapper.map_span_start(event, traces);
        old.map_span_start(event, old_traces);
    }
    void end(const obs::SpanEndEvent& event) {
        mapper.map_span_end(event, traces);
        old.map_span_end(event, old_traces);
    }
};

TEST_F(Both, AccessLogs) {
    rules({{"tenant", std::nullopt, std::nullopt, std::nullopt}});
    fallback_control_plane(std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"zone", "b"}}));
    OtlpSettings modern;
    OtlpSettings legacy;
    legacy.log_style = LogStyle::Legacy;
    struct Case {
        std::optional<obs::TraceContext> context;
        std::optional<std::string> baggage;
        bool own_metadata;
        bool timestamp;
    };
    // In turn: a sampled context with baggage and metadata of its own; an unsampled one that falls
    // back to the fixture's metadata; a trace id of zeros, which the W3C trace context rules call
    // invalid; and no context at all. Each is written in both styles, which makes eight records.
    const Case cases[] = {
        {context(kTrace, kSpan, 1), "tenant=acme,other=x", true, true},
        {context(kTrace, kSpan, 0), std::nullopt, false, false},
        {context("00000000000000000000000000000000", kSpan, 1), "tenant=a", false, true},
        {std::nullopt, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        auto entry = std::make_shared<RichAccessLog>();
        entry->context = c.context;
        // Baggage is part of the context, so there is nowhere to put it without one.
        if (entry->context && c.baggage)
            entry->context->baggage = c.baggage;
        if (c.own_metadata)
            entry->metadata = std::make_shared<const obs::ControlPlaneMetadata>(
                obs::ControlPlaneMetadata{{"region", "eu"}, {"cluster", std::string(200, 'c')}});
        if (c.timestamp)
            entry->when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
        access(entry, modern);
        access(entry, legacy);
    }
    compare_logs();
}

TEST_F(Both, AccessLogsWrittenInPieces) {
    OtlpSettings modern;
    const std::string long_path(300, 'p');
    struct Case {
        bool client;
        bool server;
        std::optional<std::uint64_t> content_length;
        const char* auth_user;
    };
    // The content length is tried as an ordinary number, as unknown, as the largest 64-bit value
    // and as 0, which must not be taken for unknown. The user is "-", a name or empty.
    const Case cases[] = {
        {true, true, 1024, "-"},
        {false, true, std::nullopt, "alice"},
        {true, false, ~std::uint64_t{0}, "-"},
        {false, false, 0, ""},
    };
    for (const auto& c : cases) {
        auto entry = std::make_shared<PiecewiseAccessLog>();
        obs::AccessLogCoreFields& f = entry->core;
        f.path = long_path;
        f.path_and_query = "/p?q=1";
        f.method = "GET";
        f.version = "HTTP/1.1";
        f.scheme = "https";
        f.has_client = c.client;
        // Set even when has_client is false, so a writer that went by the text instead of the flag
        // would be caught. The plain and the canonical address differ, so mixing them up would
        // show as well.
        f.client_ip = "::ffff:127.0.0.1";
        f.client_ip_canonical = "127.0.0.1";
        f.client_port = 54321;
        f.has_server = c.server;
        f.server_ip = "::1";
        f.server_ip_canonical = "::1";
        f.server_port = 443;
        f.auth_user = c.auth_user;
        f.status = 404;
        f.content_length = c.content_length;
        f.duration_secs = 0.000125;
        // Besides an ordinary name there is one with an underscore, one with a dot and, among the
        // response lines, an empty one, because the name decides which attribute a line becomes.
        entry->request_lines = {{"host", "example.com"},
                                {"user_agent", std::string(200, 'u')},
                                {"x.dotted", "kept under its field name"}};
        entry->response_lines = {{"content_type", "text/plain"}, {"", "empty name"}};
        entry->context = context(kTrace, kSpan, 1);
        mapper.map_access_log({entry}, modern, block, logs);
        old.map_access_log({entry}, modern, block, old_logs);
    }
    compare_logs();
}

// Core fields whose attribute ends on both sides of 127 bytes, the largest whose lengths each take
// a single byte, and numbers of one to ten bytes.
TEST_F(Both, AccessLogCoreFieldsAroundOneByteLengths) {
    OtlpSettings modern;
    std::vector<std::string> texts;
    // Makes 41 texts of 90 to 130 bytes. The letter changes with the length, so a text that ends
    // up in the wrong field is noticed.
    for (std::size_t n = 90; n <= 130; ++n)
        texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
    // Sits on the steps of the varint encoding: 127 takes one byte, 128 and 16383 take two, 16384
    // and 65535 take three, and the largest 64-bit value takes ten.
    const std::uint64_t numbers[] = {0, 127, 128, 16383, 16384, 65535, ~std::uint64_t{0}};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto entry = std::make_shared<PiecewiseAccessLog>();
        obs::AccessLogCoreFields& f = entry->core;
        const std::string& t = texts[i];
        // Runs through the lengths the other way round: the first record pairs 90 bytes with 130,
        // the middle one 110 with 110, the last 130 with 90. Short and long fields thus follow
        // each other in both orders.
        const std::string& u = texts[texts.size() - 1 - i];
        f.path = t;
        f.path_and_query = u;
        f.method = t;
        f.version = u;
        f.scheme = t;
        f.has_client = true;
        f.client_ip_canonical = u;
        // Modulo 6 leaves out the last number, which does not fit in 16 bits; only the content
        // length, with modulo 7, takes it. The shifts by 1 and 2 below give the three small fields
        // different numbers within a record.
        f.client_port = static_cast<std::uint16_t>(numbers[i % 6]);
        f.has_server = true;
        f.server_ip_canonical = t;
        f.server_port = static_cast<std::uint16_t>(numbers[(i + 1) % 6]);
        f.auth_user = u;
        f.status = static_cast<std::uint16_t>(numbers[(i + 2) % 6]);
        f.content_length = numbers[i % 7];
        f.duration_secs = 1.0 / static_cast<double>(i + 1);
        mapper.map_access_log({entry}, modern, block, logs);
        old.map_access_log({entry}, modern, block, old_logs);
    }
    compare_logs();
}

// Header names of every short length, with and without a "." at each place, and values of every
// short length: the bytes written in place are those of the attributes the lines make.
TEST_F(Both, AccessLogHeaderLinesOfEveryLength) {
    OtlpSettings modern;
    auto entry = std::make_shared<PiecewiseAccessLog>();
    entry->core.path = "/";
    entry->core.auth_user = "-";
    for (std::size_t n = 1; n <= 24; ++n) {
        const std::string name(n, static_cast<char>('a' + n % 26));
        // Request values have 0 to 23 bytes. The response values on the next line have 121 to 144,
        // so there the value's own length grows from one byte to two, at n = 8.
        entry->request_lines.push_back({name, std::string(n - 1, 'v')});
        entry->response_lines.push_back({name, std::string(n + 120, 'w')});
        // Puts the dot at each position in turn, the first and the last included. A name of n
        // letters thus gives n + 1 lines each way, 324 each way in all, and they go into a single
        // record.
        for (std::size_t dot = 0; dot < n; ++dot) {
            std::string dotted = name;
            dotted[dot] = '.';
            entry->request_lines.push_back({dotted, "d"});
            entry->response_lines.push_back({dotted, ""});
        }
    }
    mapper.map_access_log({entry}, modern, block, logs);
    old.map_access_log({entry}, modern, block, old_logs);
    compare_logs();
}

// Header lines whose attribute ends on both sides of the largest one whose lengths each take a
// single byte (127 bytes), on either side: those are written by a shorter path. The records end
// with a line of either kind, the trace fields following them, or with the lines of a record
// that has few, none or many.
TEST_F(Both, AccessLogHeaderLinesAroundOneByteLengths) {
    OtlpSettings modern;
    std::vector<std::pair<std::string, std::string>> lines;
    // Lets first the value and then the name carry the length. The dotted name has n - 8 + 7 = n -
    // 1 characters, so it stays close to the plain one. The three kinds make 63 lines.
    for (std::size_t n = 88; n <= 108; ++n) {
        lines.push_back({"host", std::string(n, 'h')});
        lines.push_back({std::string(n, 'n'), "v"});
        lines.push_back({std::string(n - 8, 'n') + ".dotted", "v"});
    }
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                              std::size_t{20}, lines.size()}) {
        for (bool with_log_fields : {false, true}) {
            auto entry = std::make_shared<PiecewiseAccessLog>();
            entry->core.path = "/";
            entry->core.auth_user = "-";
            entry->with_log_fields = with_log_fields;
            entry->context = context(kTrace, kSpan, 1);
            entry->request_lines.assign(lines.begin(), lines.begin() + count);
            // Taken from the back of the list, so the longest lines come first here and last among
            // the request lines. The division rounds down: a count of 1 gives no response line and
            // the record ends with a request line, while 3 gives one.
            entry->response_lines.assign(lines.rbegin(), lines.rbegin() + count / 2);
            mapper.map_access_log({entry}, modern, block, logs);
            old.map_access_log({entry}, modern, block, old_logs);
        }
    }
    compare_logs();
}

TEST_F(Both, ApplicationLogs) {
    rules({{"tenant", std::nullopt, std::nullopt, std::nullopt}});
    OtlpSettings modern;
    OtlpSettings legacy;
    legacy.log_style = LogStyle::Legacy;
    // The last level, 9, is none of the named ones, so the handling of an unknown level is
    // compared too.
    for (std::uint8_t level : {obs::log_level::Error, obs::log_level::Warn, obs::log_level::Info,
                               obs::log_level::Debug, std::uint8_t{9}}) {
        obs::LogEvent event;
        event.level = level;
        // For Info the message is empty while the summary is not, so both sides must agree on what
        // becomes of the text.
        event.message = level == obs::log_level::Info ? "" : "Upstream a failed: refused";
        event.summary = obs::FixedText("Upstream failed");
        event.target = "tarvex-http-proxy";
        // One attribute for each type of value, with text both owned and fixed. A negative integer
        // is sign-extended to 64 bits, so -5 takes ten bytes, and the last text needs a length of
        // two.
        event.attributes.push_back({"upstream", std::string("a")});
        event.attributes.push_back({"fixed", obs::FixedText("text")});
        event.attributes.push_back({"retry", true});
        event.attributes.push_back({"delta", std::int64_t{-5}});
        event.attributes.push_back({"seconds", 1.5});
        event.attributes.push_back({"long", std::string(1000, 'l')});
        // Debug goes without a context, giving a record with no trace ids; Warn gets one whose
        // sampled flag is off.
        if (level != obs::log_level::Debug) {
            event.trace_context = context(kTrace, kSpan, level == obs::log_level::Warn ? 0 : 1);
            event.trace_context->baggage = "tenant=t1";
        }
        log(event, modern);
        log(event, legacy);
    }
    compare_logs();
}

TEST_F(Both, Spans) {
    rules({{"tenant", std::nullopt, std::nullopt, std::nullopt}});
    fallback_control_plane(std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"zone", "b"}}));

    obs::SpanStartEvent root;
    root.key = "request-1";
    root.name = obs::FixedText("tarvex.request");
    root.trace_context = context(kTrace, kSpan, 1);
    root.trace_context->tracestate = "vendor=1";
    root.trace_context->baggage = "tenant=acme";
    root.parent = obs::RemoteParent{kTrace, "1111111111111111", {}, {}};
    root.dynamic_attributes.push_back({"http.request.method", std::string("GET")});
    root.dynamic_attributes.push_back({"server.port", std::int64_t{8080}});
    root.attributes.push_back({"tarvex.stage", obs::FixedText("static")});
    // The link with the malformed trace id stands between two good ones, so treating it
    // differently on the two sides would change the number of links or what follows them. The good
    // ones differ in having attributes or none.
    root.links.push_back({kTrace, "2222222222222222", {{"k", "v"}, {"k2", "v2"}}, true});
    root.links.push_back({"bad", "2222222222222222", {}, true});
    root.links.push_back({kTrace, "3333333333333333", {}, true});
    start(root);

    obs::SpanStartEvent child;
    child.key = "request-1:stage:static";
    child.name = std::string("tarvex.stage.static");
    // Refers to the parent by its key and brings no context of its own, so the root must have been
    // started and still be in the cache at this point.
    child.parent = obs::LocalParent{"request-1"};
    child.control_plane = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"region", "eu"}});
    start(child);

    obs::SpanStartEvent unsampled;
    unsampled.key = "request-2";
    unsampled.name = obs::FixedText("tarvex.request");
    unsampled.trace_context = context("00000000000000000000000000000000", kSpan, 0);
    start(unsampled);

    obs::SpanStartEvent big;
    big.key = "request-3";
    big.name = std::string(200, 'n');
    // The values alone come to 20,000 bytes, past 16383, so the length of this span inside a
    // request takes three bytes.
    for (int i = 0; i < 100; ++i)
        big.attributes.push_back({"attribute", std::string(200, static_cast<char>('a' + i % 26))});
    start(big);

    obs::SpanEndEvent end_child;
    end_child.key = child.key;
    end_child.status = "refused";
    end(end_child);
    obs::SpanEndEvent end_unsampled;
    end_unsampled.key = "request-2";
    // An empty status is not the same as none: the ends of the child, this span and the root cover
    // a text, an empty text and an unset status.
    end_unsampled.status = "";
    end(end_unsampled);
    obs::SpanEndEvent end_root;
    end_root.key = "request-1";
    end_root.attributes.push_back({"http.response.status_code", std::int64_t{200}});
    end_root.attributes.push_back({"ok", true});
    end(end_root);
    // No span was started under this key. It must not yield a span on one side only, which the
    // comparison of sizes would reveal.
    obs::SpanEndEvent stray;
    stray.key = "nothing";
    end(stray);

    // The cache holds four: the fifth start evicts the oldest (request-3), a second start under
    // a key evicts the first.
    for (const char* key : {"a", "b", "c", "d", "b"}) {
        obs::SpanStartEvent s;
        s.key = key;
        s.name = obs::FixedText("work");
        start(s);
    }
    // After the starts above the cache holds a, c, d and the second b, so each of these ends finds
    // its span.
    for (const char* key : {"a", "b", "c", "d"}) {
        obs::SpanEndEvent e;
        e.key = key;
        end(e);
    }
    // Evicted spans must be gone from the cache as well, or something would be left after the last
    // end.
    EXPECT_EQ(traces.cache.size(), 0u);
    compare_spans();
}

// Text attributes of key and value lengths on both sides of where a length no longer fits in
// one byte, on starts, ends and the control plane's: the bytes are the library's.
TEST_F(Both, SpanTextAttributesAroundOneByteLengths) {
    // A text attribute takes k + n + 6 bytes for a key of k and a value of n: a tag and a length
    // each for the key, the value and the text inside it. With k = 60 the limit of 127 is reached
    // at n = 61, and one more byte makes the outer length longer. Keys from 119 to 123 put that
    // step at the shortest values, and longer ones also cross 127 themselves.
    const std::size_t key_sizes[] = {0, 1, 7, 60, 100, 119, 120, 121, 122, 123, 126, 127, 128, 130};
    for (std::size_t k : key_sizes) {
        const std::string key(k, 'k');
        obs::SpanStartEvent s;
        s.key = "span";
        s.name = obs::FixedText("work");
        // The largest key size is 130, so 130 - k never goes below zero, which would wrap round in
        // this unsigned type.
        s.control_plane = std::make_shared<const obs::ControlPlaneMetadata>(
            obs::ControlPlaneMetadata{{std::string(k, 'c'), std::string(130 - k, 'v')}});
        obs::SpanEndEvent e;
        e.key = "span";
        for (std::size_t n = 0; n <= 130; ++n) {
            s.attributes.push_back({key, std::string(n, static_cast<char>('a' + n % 26))});
            s.dynamic_attributes.push_back({key, std::string(n, 'd')});
            e.attributes.push_back({key, std::string(n, 'e')});
        }
        // Started and ended within the same turn, so the key can be used again without evicting
        // anything.
        start(s);
        end(e);
    }
    compare_spans();
}

// Texts from requests may be any bytes, but string fields must hold UTF-8: a receiver that
// checks refuses the whole export over one bad byte, so each byte outside a well-formed
// sequence goes out as "?" (the decoding below fails on anything else).
TEST_F(Both, TextsThatAreNotUtf8GoOutAsUtf8) {
    struct Repair {
        std::string_view in;
        std::string_view out;
    };
    const Repair repairs[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"x\xFFy", "x?y"},
        {"\xC0\xAF", "??"},            // overlong
        {"\xED\xA0\x80", "???"},       // surrogate
        {"\xE2\x82", "??"},            // cut short
        {"\xF4\x90\x80\x80", "????"},  // beyond U+10FFFF
        {"a\x80"
         "b\xC3\xA9",
         "a?b\xC3\xA9"},
    };
    for (const auto& r : repairs)
        EXPECT_EQ(wire::utf8_text(r.in), r.out) << r.in;

    OtlpSettings modern;
    auto entry = std::make_shared<PiecewiseAccessLog>();
    obs::AccessLogCoreFields& f = entry->core;
    // Bad bytes in the core fields, in the header lines below and, for `referer`, at the very end
    // of a long value, since these may be written by different code and each has to make the
    // repair.
    f.path = "/x\xFF\xFEy";
    f.path_and_query = "/x\xFF?q=\xC3";
    f.method = "GET";
    f.version = "HTTP/1.1";
    f.scheme = "http";
    f.auth_user = "\xED\xA0\x80";
    f.status = 200;
    entry->request_lines = {{"user_agent", "probe\xC0\xAF"},
                            {"referer", std::string(200, 'r') + "\xFF"}};
    entry->context = context(kTrace, kSpan, 1);
    mapper.map_access_log({entry}, modern, block, logs);
    old.map_access_log({entry}, modern, block, old_logs);

    obs::LogEvent event;
    event.level = obs::log_level::Warn;
    event.message = "bad \xFF request";
    event.summary = obs::FixedText("Bad request");
    event.target = "tarvex-http-server";
    event.attributes.push_back({"error.message", std::string("\xF5x")});
    log(event, modern);
    compare_logs();

    obs::SpanStartEvent root;
    root.key = "request-1";
    root.name = obs::FixedText("tarvex.request");
    root.trace_context = context(kTrace, kSpan, 1);
    root.trace_context->tracestate = "v=\xFF";
    root.dynamic_attributes.push_back({"url.path", std::string("/\xE2\x82")});
    start(root);
    obs::SpanEndEvent end_event;
    end_event.key = "request-1";
    // The other tests leave the name of an end event unset; here one is given.
    end_event.name = obs::FixedText("tarvex.request");
    end_event.status = std::string("pipeline error: \xFF");
    end_event.attributes.push_back({"http.route", std::string("\x80")});
    end(end_event);
    compare_spans();
}

TEST(WireWriter, NestedLengthsOfEverySize) {
    // A sub-message longer than 127 bytes needs a longer length: the content moves up.
    for (std::size_t n : {0u, 1u, 125u, 126u, 127u, 128u, 16383u, 16384u, 70000u}) {
        // Starts with a byte already in the string, so moving the content must be reckoned from
        // the start of the message and not from that of the string.
        std::string out = "x";
        {
            // The length is known only once the content is written, so it is settled when `nested`
            // goes out of scope. The inner block makes sure this has happened before `out` is
            // compared. With 127 bytes the length is 7F; with 128 it is 80 01, and the content
            // shifts by one.
            wire::Nested nested(out, 3);
            out.append(n, 'y');
        }
        std::string expected = "x";
        wire::put_bytes_always(expected, 3, std::string(n, 'y'));
        EXPECT_EQ(out, expected) << n;
    }
}

// Fields written at the growing cursor, each asking for its bound, come out as the appending
// writers make them, whatever the room made at first: growing keeps what was written before it
// (what the string held before the writer too), and finish() leaves exactly the fields.
TEST(WireWriter, GrowingCursorGivesTheAppendedBytes) {
    std::vector<std::pair<std::string, std::string>> fields;
    // The key length is n % 40, so the longest value, 5000 bytes, goes with an empty key and the
    // one of 300 with a key of 20.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 127u, 128u, 300u, 5000u})
        fields.push_back(
            {std::string(n % 40, 'k'), std::string(n, static_cast<char>('a' + n % 26))});
    // From no room at all, where the first field already has to grow the string, to more than all
    // the fields need, where it need not grow again.
    for (std::size_t room : {0u, 1u, 48u, 200u, 1536u, 100000u}) {
        std::string out = "head";
        wire::GrowingWriter w(out, room);
        std::string expected = "head";
        for (const auto& [key, value] : fields) {
            // The raw writers put bytes at the cursor they are given, so room() is asked for the
            // largest size the field can take before each one. Growing may move the string's
            // storage, so a cursor from an earlier call must not be kept.
            wire::raw_text_attribute(w.room(wire::key_value_bound(key.size(), value.size())), 6, {},
                                     key, value);
            wire::put_string_attribute(expected, 6, key, value);
            w.room(wire::RawWriter::bound(8)).fixed64(1, value.size());
            wire::put_fixed64(expected, 1, value.size());
        }
        // Until this call the string may be longer than what was written, so `out` is read only
        // afterwards.
        w.finish();
        EXPECT_EQ(out, expected) << room;
    }
}

// A reused buffer takes piece after piece, written over what the earlier ones left: each piece
// comes out as the appending writers make it, after a longer piece and after a shorter one,
// whatever the room asked for, and the buffer's bytes past the piece are no part of it.
TEST(WireWriter, ReusedBufferGivesEachPieceAsAppended) {
    for (std::size_t room : {0u, 1u, 48u, 1536u}) {
        // Lives across the pieces, so each writer finds the bytes of the earlier ones; the
        // expected text starts empty for each piece.
        std::string buffer;
        // Goes from a long piece to a short one, then to none, and up again to the longest, 12
        // fields, so both leftovers and growth are met.
        for (std::size_t fields : {7u, 1u, 0u, 3u, 12u, 2u}) {
            wire::GrowingWriter w(buffer, room, wire::GrowingWriter::Reuse{});
            std::string expected;
            for (std::size_t i = 0; i < fields; ++i) {
                const std::string key(i % 5 + 1, static_cast<char>('k' + i));
                // Lengths jump between 0 and 296: field 3 has 111 bytes, field 8 has 296 and field
                // 9 drops back to 33.
                const std::string value(i * 37 % 300, static_cast<char>('a' + i));
                wire::raw_text_attribute(w.room(wire::key_value_bound(key.size(), value.size())), 6,
                                         {}, key, value);
                wire::put_string_attribute(expected, 6, key, value);
            }
            // The piece is read through written() and not from the buffer, which may go on past it
            // with older bytes.
            EXPECT_EQ(w.written(), expected) << room << " " << fields;
            EXPECT_GE(buffer.size(), w.written().size());
        }
    }
}

}  // namespace
}  // namespace tarvex::otlp
