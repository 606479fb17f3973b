/*
 * Tests what surrounds the pipeline of a request: deriving its trace identity, numbering its span
 * keys, normalizing its head, advertising HTTP/3, emitting its telemetry and recycling its
 * coroutine frames. The first groups call the helper functions directly. The HandleRequest tests
 * fill an Entry, take inputs from it, run handle_request and read the events back from the sink in
 * the order they came. The frame tests use a small coroutine with the same promise type as the
 * request coroutines and count heap allocations through process-wide switches, which are turned on
 * only around the statements being measured.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "modules/http-server/handler/request_frames.hpp"
#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/handler/request_telemetry.hpp"
#include "modules/http-server/handler/tests/handler_fixture.hpp"
#include "tests/support/counting_new.hpp"

namespace tarvex::http_server::frame_probe {
// A coroutine that takes a Probe gets the promise of the request coroutines, with frames of its
// own.
struct Probe {};
struct Frames {};
}  // namespace tarvex::http_server::frame_probe

// The promise of a coroutine is chosen by its return type and its parameter types, so this applies
// to a function that takes exactly a Probe and an int. It has to come before the definition of
// probed. Changing the parameters there without changing them here would quietly give probed
// Asio's own promise, and the frame tests would no longer measure recycling.
template <typename T>
struct std::coroutine_traits<boost::asio::awaitable<T, boost::asio::any_io_executor>,
                             tarvex::http_server::frame_probe::Probe, int> {
    using promise_type = tarvex::http_server::detail::RecycledAwaitablePromise<
        T, tarvex::http_server::frame_probe::Frames>;
};

namespace tarvex::http_server {
namespace {

using testing::ScriptedStage;
using Stage = ScriptedStage<http::HttpContext>;
namespace obs = observability;
namespace asio = boost::asio;

// Keeps no state and builds the same empty host configuration for every request. As it has no
// error configuration for any status, an error answer is never rerun under another configuration
// in the tests that use it.
class OneConfiguration final : public ConfigurationResolver {
  public:
    std::optional<ConfigurationMatch> resolve(const std::optional<boost::asio::ip::address>&,
                                              std::string_view, std::string_view,
                                              const http::HttpContext&) const override {
        ConfigurationMatch match;
        match.configuration = testing::layers({testing::host_block("")});
        return match;
    }
    std::optional<core::LayeredConfiguration> resolve_error(
        const std::optional<boost::asio::ip::address>&, std::string_view, std::string_view,
        std::uint16_t, const http::HttpContext&) const override {
        return std::nullopt;
    }
    const core::ServerConfigurationBlock* global_layer() const override { return nullptr; }
};

// The ids are in upper case on purpose: the derived trace id is compared with the lower-case form,
// so the table also covers the change of case.
constexpr std::string_view valid_parent = "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01";

TEST(TraceIdentity, FromTrustedTraceparentOrGenerated) {
    struct Case {
        std::string traceparent;
        bool trust;
        bool generate;
        bool wants_traces;
        bool continues;  // the caller's trace id is kept
        bool has_trace;
        std::uint8_t sampled;
    };
    // Only the lowest bit of the flags decides sampling: 02 gives 0, while 01 and 03 give 1. An
    // unknown version such as ff is still accepted. A trace id of 31 digits, flags of one digit
    // and trailing text are each refused, and the request then gets a generated trace instead of
    // the caller's. The last row has nothing to continue and may not generate, so it has no trace.
    const Case cases[] = {
        {std::string(valid_parent), true, true, true, true, true, 1},
        {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-02", true, true, true, true, true,
         0},
        {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-03", true, true, true, true, true,
         1},
        {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true, true, true, true, true,
         1},
        {std::string(valid_parent), false, true, true, false, true, 1},
        {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", true, true, true, false, true,
         1},
        {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1", true, true, true, false, true,
         1},
        {std::string(valid_parent) + "-x", true, true, true, false, true, 1},
        {"", true, false, true, false, false, 0},
    };
    for (const Case& c : cases) {
        http::HeaderMap headers;
        if (!c.traceparent.empty()) {
            headers.append("traceparent", c.traceparent);
        }
        headers.append("baggage", "k=v");
        TraceSettings settings;
        settings.trust_request = c.trust;
        settings.generate = c.generate;
        auto derived = derive_request_trace(headers, settings, c.wants_traces);
        EXPECT_EQ(derived.trace.has_value(), c.has_trace) << c.traceparent;
        // The remaining checks read the trace, so a row that rightly has none ends here.
        if (!derived.trace) {
            continue;
        }
        EXPECT_EQ(derived.trace->trace_id == "4bf92f3577b34da6a3ce929d0e0e4736", c.continues)
            << c.traceparent;
        // A parent is there exactly when the caller's trace is continued; a generated trace starts
        // without one.
        EXPECT_EQ(derived.parent.has_value(), c.continues);
        EXPECT_EQ(derived.trace->sampled, c.sampled) << c.traceparent;
        EXPECT_EQ(derived.trace->trace_id.size(), 32u);
        EXPECT_EQ(derived.trace->span_id.size(), 16u);
        // Baggage depends on trust alone. A trusted request whose traceparent is malformed gets a
        // new trace id and still keeps its "k=v".
        EXPECT_EQ(derived.trace->baggage.has_value(), c.trust) << c.traceparent;
    }
    // Without a sink for traces the request keeps the caller's span id.
    http::HeaderMap headers;
    headers.append("traceparent", std::string(valid_parent));
    // The settings are given by position: sampler, generate, trust_request. With no sink that
    // wants traces there would be no span of this server to refer to, so the caller's span id is
    // passed on, in lower case.
    auto kept = derive_request_trace(headers, {std::nullopt, true, true}, false);
    EXPECT_EQ(kept.trace->span_id, "00f067aa0ba902b7");
}

// Generated ids are lower-case hexadecimal of the full alphabet, and no two requests share one.
TEST(TraceIdentity, GeneratedIdsAreDistinctLowerCaseHex) {
    std::set<std::string> trace_ids;
    std::set<std::string> span_ids;
    std::set<char> digits;
    for (int i = 0; i < 400; ++i) {
        // Empty headers and no trust leave generation as the only source of the ids.
        auto trace = derive_request_trace({}, {std::nullopt, true, false}, true).trace;
        ASSERT_TRUE(trace);
        ASSERT_EQ(trace->trace_id.size(), 32u);
        ASSERT_EQ(trace->span_id.size(), 16u);
        for (char c : std::string(trace->trace_id) + std::string(trace->span_id)) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << int(c);
            digits.insert(c);
        }
        trace_ids.insert(std::string(trace->trace_id));
        span_ids.insert(std::string(trace->span_id));
    }
    // 400 rounds draw 400 * 48 = 19200 digits, so with evenly spread digits the chance that one of
    // the sixteen never shows up is negligible.
    EXPECT_EQ(digits.size(), 16u);
    EXPECT_EQ(trace_ids.size(), 400u);
    EXPECT_EQ(span_ids.size(), 400u);
}

// Every thread generates ids of its own: threads that start together draw none in common.
TEST(TraceIdentity, ThreadsGenerateDistinctIds) {
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    // Sized before the threads start, and each thread appends to its own element only, so no lock
    // is needed. The main thread reads the lists after the joins.
    std::vector<std::vector<std::string>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < per_thread; ++i) {
                auto trace = derive_request_trace({}, {std::nullopt, true, false}, true).trace;
                // Both ids are kept as one string of 32 + 16 characters and taken apart again at
                // position 32 below. Separate sets are needed because a repeated span id would go
                // unnoticed in the joined text.
                drawn[t].push_back(std::string(trace->trace_id) + std::string(trace->span_id));
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<std::string> trace_ids;
    std::set<std::string> span_ids;
    for (const auto& ids : drawn) {
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(per_thread));
        for (const std::string& id : ids) {
            trace_ids.insert(id.substr(0, 32));
            span_ids.insert(id.substr(32));
        }
    }
    EXPECT_EQ(trace_ids.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(span_ids.size(), static_cast<std::size_t>(threads * per_thread));
}

// A generated trace names its ratio in the tracestate only when the ratio lies between the two
// ends: 0.5 gives "ot=0.5", while 0.0 and 1.0 give no tracestate at all.
TEST(TraceIdentity, GeneratedTracestateFollowsTheRatio) {
    const auto with = [](obs::TraceSamplingMode mode, double ratio) {
        obs::TraceSampler sampler;
        sampler.mode = mode;
        sampler.ratio = ratio;
        return derive_request_trace({}, {sampler, true, false}, true).trace;
    };
    EXPECT_EQ(with(obs::TraceSamplingMode::TraceIdRatio, 0.5)->tracestate, "ot=0.5");
    EXPECT_EQ(with(obs::TraceSamplingMode::ParentBasedTraceIdRatio, 0.25)->tracestate, "ot=0.25");
    EXPECT_FALSE(with(obs::TraceSamplingMode::TraceIdRatio, 1.0)->tracestate);
    EXPECT_FALSE(with(obs::TraceSamplingMode::TraceIdRatio, 0.0)->tracestate);
    // The mode wins over the ratio: a ratio of 1.0 does not make AlwaysOff sample.
    EXPECT_EQ(with(obs::TraceSamplingMode::AlwaysOff, 1.0)->sampled, 0);
}

// Span keys of threads drawing at once: every number once in the process, and a thread's keys
// one more than the one before but where it moves on to a new block of numbers.
TEST(SpanKeys, UniqueInTheProcessAndCountingUpOnEachThread) {
    constexpr std::size_t kPerThread = 12000;
    std::vector<std::vector<std::uint64_t>> drawn(3);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < drawn.size(); ++t) {
        // The list is bound by reference and t by value, since t changes in the loop while the
        // threads run.
        threads.emplace_back([&numbers = drawn[t], t] {
            // Each thread draws another kind, so the check for uniqueness below also covers keys
            // of different kinds, whose numbers come from one sequence.
            const std::string kind = t == 0 ? "request" : t == 1 ? "pipeline" : "file_resolve";
            for (std::size_t i = 0; i < kPerThread; ++i) {
                const std::string key(next_span_key(kind));
                // A failed ASSERT returns from this lambda only, not from the test. The thread
                // then leaves a short list behind, which the size check after the joins reports.
                ASSERT_EQ(key.rfind(kind + ":", 0), 0u) << key;
                const std::string digits = key.substr(kind.size() + 1);
                ASSERT_FALSE(digits.empty());
                // A first digit other than 0 rules out padded numbers as well as the number 0
                // itself.
                ASSERT_NE(digits.front(), '0') << key;
                ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << key;
                numbers.push_back(std::stoull(digits));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::uint64_t> all;
    std::size_t jumps = 0;
    for (const auto& numbers : drawn) {
        ASSERT_EQ(numbers.size(), kPerThread);
        all.insert(numbers.begin(), numbers.end());
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            // Numbers missing in between belong to blocks of other threads, so a gap is fine as
            // long as the thread's own numbers keep rising.
            if (numbers[i] != numbers[i - 1] + 1) {
                // A new block: further on in the sequence.
                EXPECT_GT(numbers[i], numbers[i - 1]);
                ++jumps;
            }
        }
    }
    // The set drops duplicates, so 3 * 12000 = 36000 entries mean that no number was given twice
    // across the threads.
    EXPECT_EQ(all.size(), drawn.size() * kPerThread);
    EXPECT_GE(*all.begin(), 1u);
    // A thread's keys come a block at a time: most follow the one before.
    EXPECT_LT(jumps, drawn.size() * kPerThread / 64);
}

// A "request:" key outgrows a string's own buffer at 10^7: at every number up to the largest
// the sequences give, making a key, and keeping it as a request, its events and its child do,
// takes no heap block, and the text is the kind and the number.
TEST(SpanKeys, TakeNoHeapBlockAtAnyNumber) {
    // The starts are chosen so that the number grows by a digit, or passes a power of two, within
    // the nine keys drawn from it. From 9'999'998 the third key is the first with eight digits;
    // from 2^63 - 3 the second round starts at 2^63; from the last one the third key is 10^19, the
    // first with twenty digits.
    for (const std::uint64_t first :
         {std::uint64_t{1}, std::uint64_t{999'998}, std::uint64_t{9'999'998},
          std::uint64_t{999'999'999'999}, (std::uint64_t{1} << 63) - 3,
          std::uint64_t{9'999'999'999'999'999'998u}}) {
        restart_span_key_sequences(first);
        for (std::uint64_t i = 0; i < 3; ++i) {
            tarvex::testing::counted_allocations = 0;
            // Counting covers only the making and copying of keys. The comparisons below build
            // strings with std::to_string, which may allocate, so it is off again before them.
            tarvex::testing::counting_allocations = true;
            const obs::SpanKey request = next_span_key("request");
            const obs::SpanKey pipeline = next_span_key("pipeline");
            const obs::SpanKey resolve = next_span_key("file_resolve");
            const obs::SpanKey error = next_error_pipeline_span_key();
            std::optional<obs::SpanKey> kept = request;
            obs::SpanStartEvent start;
            start.key = pipeline;
            start.parent = obs::LocalParent{*kept};
            obs::CompletedSpanEvent step;
            step.parent_key = start.key;
            tarvex::testing::counting_allocations = false;
            // Read into a local before anything else can change the counter.
            const std::size_t allocations = tarvex::testing::counted_allocations;
            EXPECT_EQ(allocations, 0u) << first + 3 * i;
            // Three kinds share one sequence, which moves on by three each round, and the error
            // pipeline keys have a sequence of their own that moves on by one. Starting from 1,
            // the second round gives request:4, pipeline:5, file_resolve:6 and error-pipeline:2.
            EXPECT_EQ(request, "request:" + std::to_string(first + 3 * i));
            EXPECT_EQ(pipeline, "pipeline:" + std::to_string(first + 3 * i + 1));
            EXPECT_EQ(resolve, "file_resolve:" + std::to_string(first + 3 * i + 2));
            EXPECT_EQ(error, "error-pipeline:" + std::to_string(first + i));
            EXPECT_EQ(std::get<obs::LocalParent>(start.parent).key, request);
            EXPECT_EQ(step.parent_key, pipeline);
        }
    }
}

TEST(MultiplexedHead, HostFromAuthorityAndOneCookie) {
    http::HttpRequest request;
    request.version = http::HttpVersion::Http2;
    request.uri = *http::Uri::parse("https://example.com/x");
    request.headers.append("host", "other.example");
    request.headers.append("cookie", "a=1");
    // This value has bytes outside ASCII. Such a line is left out of the joined cookie, and the
    // lines around it are still joined with "; ".
    request.headers.append("cookie", "bad=\xC3\xA9");
    request.headers.append("cookie", "b=2");
    normalize_multiplexed_head(request);
    EXPECT_EQ(request.headers.find("host"), "example.com");
    EXPECT_EQ(request.headers.count("cookie"), 1u);
    EXPECT_EQ(request.headers.find("cookie"), "a=1; b=2");

    // Whatever Host lines came (none, one, several, in any case), one stays, from the
    // authority, in the first one's place; a lone cookie line stays as it came.
    using Lines = std::vector<std::pair<std::string, std::string>>;
    // Each pair is the header lines that came and the lines expected after. Names are compared
    // without regard to case, and the first Host line keeps its spelling, so "HOST" stays "HOST"
    // with a new value. "hosts" is another header and is left alone. Without any Host line the new
    // one goes to the end.
    const std::vector<std::pair<Lines, Lines>> cases = {
        {{{"cookie", "c=3"}}, {{"cookie", "c=3"}, {"host", "example.com"}}},
        {{{"HOST", "a"}, {"Cookie", "c=3"}, {"host", "b"}},
         {{"HOST", "example.com"}, {"Cookie", "c=3"}}},
        {{{"cookie", " c=3"}, {"hosts", "x"}},
         {{"cookie", " c=3"}, {"hosts", "x"}, {"host", "example.com"}}},
    };
    for (const auto& [in, out] : cases) {
        http::HttpRequest multiplexed;
        multiplexed.version = http::HttpVersion::Http3;
        multiplexed.uri = *http::Uri::parse("https://example.com/x");
        for (const auto& [name, value] : in) {
            multiplexed.headers.append(name, value);
        }
        EXPECT_TRUE(normalize_multiplexed_head(multiplexed));
        Lines lines;
        for (const http::HeaderField& field : multiplexed.headers) {
            lines.emplace_back(field.name, field.value);
        }
        EXPECT_EQ(lines, out) << in.front().first;
    }

    // The version is left at its default here, so the Host header stays as sent even though the
    // URI has an authority.
    http::HttpRequest h1;
    h1.uri = *http::Uri::parse("http://example.com/x");
    h1.headers.append("host", "other.example");
    normalize_multiplexed_head(h1);
    EXPECT_EQ(h1.headers.find("host"), "other.example");
}

// Existing h3 entries are replaced and others are kept in front: "h3=\":8443\", h2=\"alt:443\""
// merged for port 443 keeps only the h2 entry and puts the new advertisement after it. Merging
// what is already there gives the same text again, so repeated merging does not make the header
// grow.
TEST(AltSvc, Merging) {
    const std::string ad = "h3=\":443\", h3-29=\":443\"";
    EXPECT_EQ(merge_alt_svc(std::nullopt, 443), ad);
    EXPECT_EQ(merge_alt_svc(ad, 443), ad);
    EXPECT_EQ(merge_alt_svc("h3=\":8443\", h2=\"alt:443\"", 443), "h2=\"alt:443\", " + ad);
    EXPECT_EQ(merge_alt_svc("h3-29=\":1\"", 443), ad);
    // Each port gets its own advertisement, however the ports alternate.
    EXPECT_EQ(merge_alt_svc(std::nullopt, 8443), "h3=\":8443\", h3-29=\":8443\"");
    EXPECT_EQ(merge_alt_svc(std::nullopt, 443), ad);
    EXPECT_EQ(merge_alt_svc(ad, 8443), "h3=\":8443\", h3-29=\":8443\"");
}

// Inputs taken from an Entry carry copies of its stage list and its emitter, so both have to be
// set up before inputs is called. The telemetry and the log stay here and are read after the
// request. An Entry has to stay in place while its stages are in use, as they write to its log.
struct Entry {
    testing::Telemetry telemetry = testing::make_telemetry();
    std::vector<std::string> log;
    HttpStages stages;

    RequestEntryInputs inputs(std::string_view target) {
        RequestEntryInputs in;
        in.request.uri = *http::Uri::parse(target);
        in.request.headers.append("User-Agent", "test");
        in.request.headers.append("Cookie", "secret=1");
        in.emitter = *telemetry.emitter;
        in.local_address = http::SocketAddress{boost::asio::ip::make_address("127.0.0.1"), 8443};
        // An IPv4 address in its IPv6-mapped form, as a dual-stack socket reports it. Telemetry is
        // expected to name it as plain 10.0.0.9.
        in.remote_address =
            http::SocketAddress{boost::asio::ip::make_address("::ffff:10.0.0.9"), 50000};
        in.port.resolver = std::make_shared<OneConfiguration>();
        in.port.stages = std::make_shared<const HttpStages>(stages);
        return in;
    }
};

TEST(HandleRequest, TelemetryOfACompletedRequest) {
    Entry e;
    // The counter belongs to the whole process and other tests raise it too, so only the
    // difference is checked.
    const auto served = core::server_counters().requests_served.load();
    auto in = e.inputs("/missing");
    in.encrypted = true;
    in.advertise_http3 = true;
    auto response = testing::run(handle_request(std::move(in)));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->headers.find("Server"), "Tarvex");
    // The advertised port is the local port the request came in on, here 8443.
    EXPECT_EQ(response->headers.find("Alt-Svc"), "h3=\":8443\", h3-29=\":8443\"");
    EXPECT_EQ(core::server_counters().requests_served.load(), served + 1);

    std::vector<std::string> order;
    for (const auto& event : e.telemetry.sink->events) {
        if (const auto* m = event.get<obs::MetricEvent>()) {
            order.emplace_back(m->name);
        } else if (event.get<obs::AccessLogEvent>()) {
            order.emplace_back("access");
        } else if (const auto* s = event.get<obs::SpanStartEvent>()) {
            order.push_back("start " + std::string(s->name.view()));
        } else if (const auto* s = event.get<obs::SpanEndEvent>()) {
            order.push_back("end " + std::string(s->name.view()));
        }
    }
    // The sequence is part of what is tested. The request span encloses everything, the active
    // count goes up before the pipeline and down after the error pipeline, and the access record
    // comes before the request span's end.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "start tarvex.request", "http.server.active_requests",
                         "start tarvex.pipeline.execute", "end tarvex.pipeline.execute",
                         "start tarvex.pipeline.execute_error", "end tarvex.pipeline.execute_error",
                         "http.server.active_requests", "http.server.request.duration",
                         "tarvex.http.server.request_count", "access", "end tarvex.request"}));
    auto access = e.telemetry.sink->all<obs::AccessLogEvent>();
    ASSERT_EQ(access.size(), 1u);
    ASSERT_NE(access[0]->entry->trace_context(), nullptr);
    auto ends = e.telemetry.sink->all<obs::SpanEndEvent>();
    // The last end event is that of the request span, as the order above shows, so back() picks
    // it.
    EXPECT_EQ(testing::attribute(ends.back()->attributes, "error.type"), "404");
}

// A request's metric points, as a sink that takes them as events sees them: each metric's
// description, instrument and value, and the attributes in their order with the kind of each
// value, all of them with the request's trace context.
TEST(HandleRequest, TheRequestsMetricPointsDescribeIt) {
    struct Case {
        std::string method;
        http::HttpVersion version;
        bool encrypted;
        std::uint16_t status;
        // Written as name=kind:value, where kind is the index of the alternative the attribute's
        // variant holds. A change of type, such as a status sent as text, therefore fails even
        // when the printed value stays the same.
        std::string attributes;  // of the points at the end
    };
    const Case cases[] = {
        {"GET", http::HttpVersion::Http11, false, 200,
         "http.request.method=1:GET url.scheme=1:http network.protocol.name=1:http "
         "network.protocol.version=1:1.1 http.response.status_code=3:200"},
        {"BREW", http::HttpVersion::Http2, true, 404,
         "http.request.method=1:_other url.scheme=1:https network.protocol.name=1:http "
         "network.protocol.version=1:2 http.response.status_code=3:404 error.type=0:404"},
        {"DELETE", http::HttpVersion::Http10, true, 503,
         "http.request.method=1:DELETE url.scheme=1:https network.protocol.name=1:http "
         "network.protocol.version=1:1.0 http.response.status_code=3:503 error.type=0:503"},
    };
    // What has no text form is read as a 64-bit integer; an attribute of any other kind would
    // throw here and fail the test.
    auto attributes_text = [](const std::vector<obs::Attribute>& attributes) {
        std::string text;
        for (const auto& a : attributes) {
            const std::optional<std::string_view> value = obs::attribute_text(a.value);
            text += (text.empty() ? "" : " ") + std::string(a.name) + "=" +
                    std::to_string(a.value.index()) + ":" +
                    (value ? std::string(*value) : std::to_string(std::get<std::int64_t>(a.value)));
        }
        return text;
    };
    for (const Case& c : cases) {
        Entry e;
        const std::uint16_t status = c.status;
        // Answers with the status of the case and stops, so no other stage has a say in the status
        // that the points report.
        e.stages.push_back(std::make_shared<Stage>("answer", e.log, [status](http::HttpContext& x) {
            http::HttpResponseMessage answer;
            answer.status = status;
            x.response = http::HttpResponse::custom(std::move(answer));
            return core::StageResult(core::StageControl::Stop);
        }));
        auto in = e.inputs("/x");
        in.request.method = c.method;
        in.request.version = c.version;
        in.encrypted = c.encrypted;
        // The caller's trace context is trusted, so the expected trace id is known in advance and
        // the sampled flag is that of the header.
        in.request.headers.append("traceparent", std::string(valid_parent));
        in.trace.trust_request = true;
        auto response = testing::run(handle_request(std::move(in)));
        ASSERT_TRUE(response) << c.method;
        EXPECT_EQ(response->status, c.status);
        auto points = e.telemetry.sink->all<obs::MetricEvent>();
        ASSERT_EQ(points.size(), 4u) << c.method;
        // The active-request points have neither a status nor an error type. Cutting at "
        // http.response" removes both, since error.type comes last in the text.
        const std::string entry_attributes =
            c.attributes.substr(0, c.attributes.find(" http.response"));
        struct Expected {
            std::string_view name, description, unit;
            obs::InstrumentKind::Type type;
            // A reference is enough: both strings it can refer to live until the end of this case.
            const std::string& attributes;
        };
        using Type = obs::InstrumentKind::Type;
        // In the order of emission: the active count going up, the active count going down, the
        // duration, the request count.
        const Expected expected[] = {
            {"http.server.active_requests", "Number of active HTTP server requests.", "{request}",
             Type::UpDownCounter, entry_attributes},
            {"http.server.active_requests", "Number of active HTTP server requests.", "{request}",
             Type::UpDownCounter, entry_attributes},
            {"http.server.request.duration", "Duration of HTTP server requests.", "s",
             Type::Histogram, c.attributes},
            {"tarvex.http.server.request_count", "Number of HTTP server requests.", "{request}",
             Type::Counter, c.attributes},
        };
        for (std::size_t i = 0; i < 4; ++i) {
            const obs::MetricEvent& m = *points[i];
            EXPECT_EQ(m.name, expected[i].name) << c.method << i;
            EXPECT_EQ(m.description, expected[i].description) << c.method << i;
            EXPECT_EQ(m.unit, expected[i].unit) << c.method << i;
            EXPECT_EQ(m.instrument.type, expected[i].type) << c.method << i;
            EXPECT_EQ(attributes_text(m.attributes), expected[i].attributes) << c.method << i;
            ASSERT_TRUE(m.exemplar_context) << c.method << i;
            // Compared without regard to case, because the header was sent in upper case.
            EXPECT_TRUE(boost::iequals(m.exemplar_context->trace_id_view(),
                                       "4bf92f3577b34da6a3ce929d0e0e4736"));
            EXPECT_TRUE(m.exemplar_context->sampled());
            EXPECT_EQ(m.exemplar_context->trace_id_view(),
                      points[0]->exemplar_context->trace_id_view());
            EXPECT_EQ(m.exemplar_context->span_id_view(),
                      points[0]->exemplar_context->span_id_view());
        }
        // The two points of the up-down counter cancel out, so a finished request leaves the
        // active count where it was. Both carry the same attributes; otherwise they would count
        // towards different series and neither would return to zero.
        EXPECT_EQ(std::get<std::int64_t>(points[0]->value), 1);
        EXPECT_EQ(std::get<std::int64_t>(points[1]->value), -1);
        // The duration is in seconds, so the upper bound of 60 would catch a value given in
        // milliseconds or nanoseconds only if the request took long enough; it mainly rules out a
        // wrong starting time.
        EXPECT_GE(std::get<double>(points[2]->value), 0.0);
        EXPECT_LT(std::get<double>(points[2]->value), 60.0);
        EXPECT_EQ(std::get<std::uint64_t>(points[3]->value), 1u);
        ASSERT_TRUE(points[2]->instrument.bucket_boundaries);
        EXPECT_EQ(*points[2]->instrument.bucket_boundaries,
                  (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1,
                                       2.5, 5, 7.5, 10}));
    }
}

// The request span's start describes each request by its own texts and addresses, whichever
// addresses the thread's requests had before.
TEST(HandleRequest, TheRequestSpanStartNamesEachRequestsAddresses) {
    struct Case {
        std::string target;
        std::string local;
        std::uint16_t local_port;
        std::optional<std::string> remote;
        bool encrypted;
        std::string server_address;
        std::optional<std::string> client_address;
        std::string path;
        std::string full;
    };
    // The first case comes back as the last one, after requests with other addresses, so a value
    // remembered from an earlier request would show. The second and third differ in port and in
    // having a client address, which catches a remembered address whose port or absence was not
    // noticed. Mapped addresses are expected in their IPv4 form.
    const Case cases[] = {
        {"/a?b=1", "127.0.0.1", 8443, "::ffff:10.0.0.9", true, "127.0.0.1", "10.0.0.9", "/a",
         "/a?b=1"},
        {"/x", "::1", 80, "10.0.0.10", false, "::1", "10.0.0.10", "/x", "/x"},
        {"/x", "::1", 81, std::nullopt, false, "::1", std::nullopt, "/x", "/x"},
        {"/y", "::ffff:192.0.2.1", 80, "2001:db8::1", false, "192.0.2.1", "2001:db8::1", "/y",
         "/y"},
        {"/a?b=1", "127.0.0.1", 8443, "::ffff:10.0.0.9", true, "127.0.0.1", "10.0.0.9", "/a",
         "/a?b=1"},
    };
    for (const Case& c : cases) {
        Entry e;
        auto in = e.inputs(c.target);
        in.local_address = http::SocketAddress{asio::ip::make_address(c.local), c.local_port};
        // inputs sets a client address by default, so it has to be cleared for the case that has
        // none.
        in.remote_address.reset();
        if (c.remote) {
            in.remote_address = http::SocketAddress{asio::ip::make_address(*c.remote), 50000};
        }
        in.encrypted = c.encrypted;
        ASSERT_TRUE(testing::run(handle_request(std::move(in))));
        auto starts = e.telemetry.sink->all<obs::SpanStartEvent>();
        ASSERT_FALSE(starts.empty());
        const obs::SpanStartEvent& start = *starts.front();
        ASSERT_EQ(start.name.view(), "tarvex.request");
        // A map, as the order of the attributes does not matter here. Comparing it as a whole also
        // finds attributes that should not be there, such as client.address for a request without
        // a remote address.
        std::map<std::string, std::string> dynamic;
        for (const auto& a : start.dynamic_attributes) {
            if (auto text = obs::attribute_text(a.value)) {
                dynamic[a.name] = std::string(*text);
            } else if (const auto* n = std::get_if<std::int64_t>(&a.value)) {
                dynamic[a.name] = std::to_string(*n);
            }
        }
        std::map<std::string, std::string> expected = {
            {"http.request.method", "GET"},
            {"url.path", c.path},
            {"url.scheme", c.encrypted ? "https" : "http"},
            {"server.address", c.server_address},
            {"server.port", std::to_string(c.local_port)},
        };
        if (c.client_address) {
            expected["client.address"] = *c.client_address;
        }
        EXPECT_EQ(dynamic, expected) << c.target << " " << c.local;
        // The full URL is looked up among the other attributes of the span, not among the dynamic
        // ones, and it keeps the query that url.path leaves out.
        EXPECT_EQ(testing::attribute(start.attributes, "url.full"), c.full);
    }
}

// A connection's requests that copy their connection attributes as one kept run give the span
// starts that requests writing them one by one give, attribute for attribute and in order; a
// host too long for a run leaves them one by one.
TEST(HandleRequest, KeptConnectionAttributesAreThoseOfEachRequest) {
    struct Case {
        std::string local;
        std::optional<std::string> remote;
        bool tls;
        std::optional<std::string> host;
    };
    // Between them the cases have each optional part both present and absent: client address, TLS
    // details and host. The last host has 70000 characters, more than the limit of 0xffff = 65535
    // checked below.
    const Case cases[] = {
        {"127.0.0.1", "::ffff:10.0.0.9", false, "example.com"},
        {"::1", "2001:db8::1", true, std::nullopt},
        {"::ffff:192.0.2.1", std::nullopt, true, "a.example"},
        {"10.1.1.1", "10.0.0.10", false, std::string(70000, 'h')},
    };
    const std::string protocol = "TLSv1.3";
    const std::string cipher = "TLS_AES_128_GCM_SHA256";
    auto dynamic_of = [](const obs::SpanStartEvent& start) {
        std::vector<std::string> out;
        for (const auto& a : start.dynamic_attributes) {
            std::string value;
            if (auto text = obs::attribute_text(a.value)) {
                value = std::string(*text);
            } else if (const auto* n = std::get_if<std::int64_t>(&a.value)) {
                value = std::to_string(*n);
            }
            out.push_back(a.name + "=" + value);
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        const http::SocketAddress local{asio::ip::make_address(c.local), 8443};
        std::optional<http::SocketAddress> remote;
        if (c.remote) {
            remote = http::SocketAddress{asio::ip::make_address(*c.remote), 50000};
        }
        // One by one, as every request without a place to keep them writes them.
        Entry each;
        // Two requests with different targets are needed: the first one of a connection makes the
        // kept run, and the second one copies it. Method and path vary with the request and must
        // not come from the run.
        for (const std::string_view target : {"/a?b=1", "/c"}) {
            auto in = each.inputs(target);
            in.local_address = local;
            in.remote_address = remote;
            in.encrypted = c.tls;
            if (c.tls) {
                in.tls = TlsDetails{protocol, cipher};
            }
            in.host = c.host;
            ASSERT_TRUE(testing::run(handle_request(std::move(in))));
        }
        // The same requests of one connection, sharing what they keep.
        Entry kept;
        // Belongs to the connection and is passed to both of its requests. It has to outlive them,
        // like the other locals below whose addresses are handed over.
        ConnectionSpanAttributes attributes;
        const std::shared_ptr<const obs::ObservabilityEmitter> emitter = kept.telemetry.emitter;
        const std::optional<obs::TraceSampler> no_sampler;
        const std::optional<std::string> no_endpoint;
        const std::optional<http::ClientCertificates> no_certificates;
        const obs::SharedControlPlaneMetadata no_metadata;
        const std::shared_ptr<const std::vector<obs::SpanLink>> no_links;
        for (const std::string_view target : {"/a?b=1", "/c"}) {
            RequestEntryInputs in = kept.inputs(target);
            // Made anew for each request, so both start from the same host whatever the first one
            // did with its own.
            std::optional<std::string> host = c.host;
            // The parts point at objects of this scope instead of owning them. That holds because
            // run returns only when the request is done, so nothing is read after the scope ends.
            ASSERT_TRUE(testing::run(handle_request(RequestEntryParts{
                .request = in.request,
                .host = host,
                .emitter = emitter,
                .trace_sampler = no_sampler,
                .local_address = &local,
                .local_endpoint = &no_endpoint,
                .remote_address = remote ? &*remote : nullptr,
                .tls_protocol_version = c.tls ? &protocol : nullptr,
                .tls_cipher_suite = c.tls ? &cipher : nullptr,
                .client_certificates = &no_certificates,
                .encrypted = c.tls,
                .port = in.port,
                .control_plane_metadata = no_metadata,
                .control_plane_span_links = no_links,
                .connection_span_attributes = &attributes,
            })));
            // Set after the first request already, and also when the run turned out not to be
            // usable: the attempt is made once for the connection, not for each request.
            EXPECT_TRUE(attributes.made);
        }
        // A run is made when its texts fit one, and the host alone is too long for that.
        EXPECT_EQ(attributes.usable, !c.host || c.host->size() < 0xffff);
        std::vector<std::vector<std::string>> expected;
        std::vector<std::vector<std::string>> seen;
        for (const auto* start : each.telemetry.sink->all<obs::SpanStartEvent>()) {
            if (start->name.view() == "tarvex.request") {
                expected.push_back(dynamic_of(*start));
            }
        }
        for (const auto* start : kept.telemetry.sink->all<obs::SpanStartEvent>()) {
            if (start->name.view() == "tarvex.request") {
                seen.push_back(dynamic_of(*start));
            }
        }
        // Checked before expected[0] is read below, and it makes sure that the comparison is not
        // one of two empty lists.
        ASSERT_EQ(expected.size(), 2u);
        EXPECT_EQ(seen, expected);
        // The attributes are those of the connection, in their order, after the method and path.
        std::vector<std::string> names;
        // Cut at the first '=', which ends the name even if the value contains one.
        for (const std::string& a : expected[0]) {
            names.push_back(a.substr(0, a.find('=')));
        }
        std::vector<std::string> expected_names = {"http.request.method", "url.path", "url.scheme",
                                                   "server.address", "server.port"};
        if (c.remote) {
            expected_names.push_back("client.address");
        }
        if (c.tls) {
            expected_names.push_back("tls.protocol.version");
            expected_names.push_back("tls.cipher_suite");
        }
        if (c.host) {
            expected_names.push_back("tarvex.host");
        }
        EXPECT_EQ(names, expected_names);
    }
}

// The request span ends at the instant the access-log record gives as the request's time.
TEST(HandleRequest, TheRequestSpanEndsAtItsAccessLogTime) {
    Entry e;
    ASSERT_TRUE(testing::run(handle_request(e.inputs("/missing"))));
    auto access = e.telemetry.sink->all<obs::AccessLogEvent>();
    ASSERT_EQ(access.size(), 1u);
    const auto timestamp = access[0]->entry->timestamp();
    ASSERT_TRUE(timestamp);
    // Brought to the span's unit of nanoseconds, so that the two times can be compared for
    // equality. Two separate readings of the clock would hardly agree to the nanosecond.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp->time_since_epoch());
    std::optional<std::uint64_t> end;
    for (const auto* span : e.telemetry.sink->all<obs::SpanEndEvent>()) {
        if (span->name.view() == "tarvex.request") {
            end = span->time_unix_nano;
        }
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, static_cast<std::uint64_t>(ns.count()));
}

TEST(HandleRequest, OnlyTheEventKindsSomeSinkTakesAreMade) {
    struct Case {
        bool metrics;
        bool access_logs;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {false, true, {"access"}},
        {true,
         false,
         {"http.server.active_requests", "http.server.active_requests",
          "http.server.request.duration", "tarvex.http.server.request_count"}},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        Entry e;
        e.telemetry = testing::make_telemetry(false);
        e.telemetry.sink->metrics = c.metrics;
        e.telemetry.sink->access_logs = c.access_logs;
        // Built again after the sink's flags are set, so that the emitter has not been made from a
        // sink with other settings.
        e.telemetry.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{e.telemetry.sink}, std::nullopt);
        auto response = testing::run(handle_request(e.inputs("/missing")));
        ASSERT_TRUE(response);
        std::vector<std::string> order;
        // Only metrics and access records are collected; span events would not show up in this
        // list.
        for (const auto& event : e.telemetry.sink->events) {
            if (const auto* m = event.get<obs::MetricEvent>()) {
                order.emplace_back(m->name);
            } else if (event.get<obs::AccessLogEvent>()) {
                order.emplace_back("access");
            }
        }
        EXPECT_EQ(order, c.order) << c.metrics << c.access_logs;
        if (c.access_logs) {
            // The record still carries the request's headers.
            auto access = e.telemetry.sink->all<obs::AccessLogEvent>();
            ASSERT_EQ(access.size(), 1u);
            // Keeps only the fields for request and response headers. The other record functions
            // have to be defined, as the visitor's interface asks for them, and do nothing.
            struct Headers final : obs::AccessLogFieldVisitor {
                std::vector<std::string> seen;
                void record_str(std::string_view name, std::string_view value) override {
                    if (name.starts_with("header_") || name.starts_with("res_header_"))
                        seen.push_back(std::string(name) + "=" + std::string(value));
                }
                void record_u64(std::string_view, std::uint64_t) override {}
                void record_f64(std::string_view, double) override {}
                void record_bool(std::string_view, bool) override {}
            } headers;
            access[0]->entry->visit(headers);
            // The header's name appears in lower case with underscores: "User-Agent" becomes
            // "header_user_agent".
            EXPECT_NE(std::find(headers.seen.begin(), headers.seen.end(), "header_user_agent=test"),
                      headers.seen.end());
            // The inputs do send "Cookie: secret=1", so this checks that the cookie is kept out of
            // the record and not merely that none was sent.
            EXPECT_EQ(std::find(headers.seen.begin(), headers.seen.end(), "header_cookie=secret=1"),
                      headers.seen.end());
        }
    }
}

TEST(HandleRequest, WithoutSinksOnlyTheCountAndHeadersRemain) {
    Entry e;
    auto in = e.inputs("/x");
    // An emitter without any sink: the response still has to be finished properly when there is
    // nobody to report to.
    in.emitter = obs::ObservabilityEmitter();
    auto response = testing::run(handle_request(std::move(in)));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->headers.find("Server"), "Tarvex");
    EXPECT_FALSE(response->headers.find("Alt-Svc"));  // plain text: no advertisement
}

TEST(HandleRequest, AbortIsReturnedAsTheError) {
    Entry e;
    e.stages.push_back(std::make_shared<Stage>("abort", e.log, [](http::HttpContext& c) {
        c.response = http::HttpResponse::abort();
        return core::StageResult(core::StageControl::Stop);
    }));
    // The abort comes back to the caller as an error, for which there is no response to send, and
    // the request span still ends, with the error's text as its status.
    auto response = testing::run(handle_request(e.inputs("/x")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Aborted");
    auto ends = e.telemetry.sink->all<obs::SpanEndEvent>();
    EXPECT_EQ(ends.back()->status, "Aborted");
}

TEST(HandleRequest, ServerHeaderLeftToAHeadersRule) {
    Entry e;
    e.stages.push_back(std::make_shared<Stage>("headers", e.log, [](http::HttpContext& c) {
        http::HttpResponseMessage ok;
        ok.headers.append("Server", "custom");
        c.response = http::HttpResponse::custom(std::move(ok));
        // With this flag set the stage's own Server value reaches the client; responses in the
        // other tests carry "Tarvex".
        c.server_header_overridden = true;
        return core::StageResult(core::StageControl::Stop);
    }));
    auto response = testing::run(handle_request(e.inputs("/x")));
    EXPECT_EQ(response->headers.find("Server"), "custom");
}

// Calls its function when the request's context drops it.
struct ContextGone {
    std::function<void()> on_gone;
    explicit ContextGone(std::function<void()> f) : on_gone(std::move(f)) {}
    // A moved-from std::function may still hold something callable. Setting the source to null
    // makes sure that its destructor does not call the function, so the call happens once, when
    // the last holder goes.
    ContextGone(ContextGone&& other) noexcept : on_gone(std::exchange(other.on_gone, nullptr)) {}
    ContextGone& operator=(ContextGone&& other) noexcept {
        on_gone = std::exchange(other.on_gone, nullptr);
        return *this;
    }
    ~ContextGone() {
        if (on_gone) {
            on_gone();
        }
    }
};

// Follows a request that is dropped while it waits. The "mark" stage leaves an object in the
// context that notes how many events there were when the context was destroyed, and the "slow"
// stage keeps the request suspended until the loop goes away.
TEST(HandleRequest, AbandonmentEndsOpenSpansAndTheActiveCount) {
    Entry e;
    // The events there were when the request's context went: the request leaves the
    // active-requests count only after that.
    std::optional<std::size_t> events_when_context_went;
    e.stages.push_back(std::make_shared<Stage>("mark", e.log, [&](http::HttpContext& c) {
        c.extensions.insert(
            ContextGone([&] { events_when_context_went = e.telemetry.sink->events.size(); }));
        return core::StageResult(core::StageControl::Continue);
    }));
    // The delay of 5000 ms is far longer than the 50 ms the loop runs, so the request is still
    // inside this stage when it is dropped.
    e.stages.push_back(std::make_shared<Stage>("slow", e.log, Stage::Behaviour{},
                                               Stage::InverseBehaviour{},
                                               std::chrono::milliseconds(5000)));
    {
        // The inner block ends the life of the loop before the checks. The entry is declared
        // outside it, since destroying the request still emits events to its sink.
        asio::io_context io(1);
        auto task = asio::co_spawn(io, handle_request(e.inputs("/x")), asio::use_future);
        io.run_for(std::chrono::milliseconds(50));
        // Dropping the loop with the request suspended destroys its frame.
    }
    int minus = 0;
    int request_ends = 0;
    int stage_ends = 0;
    ASSERT_TRUE(events_when_context_went);
    std::size_t index = 0;
    for (const auto& event : e.telemetry.sink->events) {
        if (const auto* m = event.get<obs::MetricEvent>();
            m && m->name == "http.server.active_requests" && std::get<std::int64_t>(m->value) < 0) {
            ++minus;
            // An event at index n was emitted when there were n events before it. If the context
            // went with 7 events recorded, the decrement has to be at index 7 or later.
            EXPECT_GE(index, *events_when_context_went);
        }
        ++index;
        if (const auto* end = event.get<obs::SpanEndEvent>()) {
            if (end->name.view() == "tarvex.request") {
                ++request_ends;
            }
            if (end->name.view() == "tarvex.stage.slow") {
                ++stage_ends;
                EXPECT_EQ(end->status, "Pipeline couldn't complete (timeout or error)");
            }
        }
    }
    // The active count goes down exactly once even though the request never finished. The stage's
    // open span is ended with a failure status, while the request span gets no end event and no
    // access record is written.
    EXPECT_EQ(minus, 1);
    EXPECT_EQ(request_ends, 0);
    EXPECT_EQ(stage_ends, 1);
    EXPECT_TRUE(e.telemetry.sink->all<obs::AccessLogEvent>().empty());
}

// Takes no Probe, so it has Asio's own promise. Awaiting it from probed checks that the two kinds
// of coroutine work together.
boost::asio::awaitable<int> doubled(int n) {
    co_return 2 * n;
}

// Awaits an awaitable and an asynchronous operation, and throws for a negative `n`. Its frame
// is as large as those of request handling, beyond what Asio keeps for awaitable frames.
boost::asio::awaitable<int> probed(frame_probe::Probe, int n) {
    // Lives in the coroutine frame and so gives it its size. The value passes through a char, so n
    // has to fit one; the tests use -1 to 60.
    std::array<char, 4096> room;
    room.fill(static_cast<char>(n));
    const int twice = co_await doubled(room.back());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Thrown only after both awaits, so the exception leaves a coroutine that has been suspended
    // and resumed.
    if (n < 0) {
        throw std::runtime_error("negative");
    }
    co_return twice + 1;
}

// A finished request coroutine's frame serves the thread's next call of it, and the coroutine
// awaits, returns and throws as any awaitable does.
TEST(RequestFrames, AFinishedFrameServesTheThreadsNextCall) {
    std::vector<std::size_t> allocations;
    std::vector<int> results;
    std::string failure;
    // The lambda is a coroutine that reaches its captures through the closure object. This
    // temporary lasts until the end of the whole statement, and run returns only after the
    // coroutine is done, so the captures stay valid.
    testing::run([&]() -> asio::awaitable<void> {
        for (int n : {1, 2, 3}) {
            tarvex::testing::counted_allocations = 0;
            tarvex::testing::counting_allocations = true;
            // Calling the coroutine allocates its frame and does not run the body yet. Counting
            // stops before the co_await, so the timer and the inner coroutine do not add to the
            // number.
            asio::awaitable<int> call = probed(frame_probe::Probe{}, n);
            tarvex::testing::counting_allocations = false;
            allocations.push_back(tarvex::testing::counted_allocations);
            // The coroutine finishes here and gives its frame back before the next round asks for
            // one; with two calls alive at once the second could not reuse the first one's frame.
            results.push_back(co_await std::move(call));
        }
        try {
            co_await probed(frame_probe::Probe{}, -1);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    }());
    // Each result is 2 * n + 1, so 1, 2 and 3 give 3, 5 and 7.
    EXPECT_EQ(results, (std::vector<int>{3, 5, 7}));
    EXPECT_EQ(failure, "negative");
    ASSERT_EQ(allocations.size(), 3u);
    // The first call finds nothing kept and takes one block. This counts on the thread having kept
    // no frame of a probe before this test.
    EXPECT_EQ(allocations[0], 1u);
#if !defined(__SANITIZE_ADDRESS__)
    // Sanitized builds allocate every frame, so that a use after free is still seen.
    EXPECT_EQ(allocations[1], 0u);
    EXPECT_EQ(allocations[2], 0u);
#endif
}

// A primary thread hands the frames it kept back to the allocator once it has asked for none
// for a quiet while, and keeps them as long as its calls go on.
TEST(RequestFrames, KeptFramesGoBackAfterAQuietWhile) {
    // The quiet while is a setting shared with other code, so the old value is remembered and put
    // back before the checks, where a failed ASSERT could leave the test early.
    const auto usual_quiet = detail::frame_quiet_while();
    detail::set_frame_quiet_while(std::chrono::milliseconds(300));
    asio::io_context loop(1);
    // Makes this thread count as a primary one whose loop is the one above. It is cleared again
    // before the loop is destroyed, so no pointer to a dead loop remains.
    core::detail::set_current_primary_context(&loop);
    // Frames asked for from the allocator by each call.
    auto call = [](int n) -> asio::awaitable<std::size_t> {
        tarvex::testing::counted_allocations = 0;
        tarvex::testing::counting_allocations = true;
        asio::awaitable<int> started = probed(frame_probe::Probe{}, n);
        tarvex::testing::counting_allocations = false;
        const std::size_t allocated = tarvex::testing::counted_allocations;
        co_await std::move(started);
        co_return allocated;
    };
    std::vector<std::size_t> busy;
    std::size_t after_quiet = 0;
    // Calls that came a quiet while or more after the one before (a stalled machine) may
    // rightly have found their frame handed back: only the others count.
    std::size_t late_calls = 0;
    // Named: the coroutine reaches its captures through it while it runs.
    auto calls = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        auto last = std::chrono::steady_clock::now();
        // Gets the thread its first frame. The count is not kept, since this call may well need a
        // new block.
        co_await call(0);
        // Calls for longer than several quiet whiles, never a quiet while apart.
        for (int n = 1; n <= 60; ++n) {
            // Sixty pauses of at least 10 ms, plus the 1 ms timer inside each call, make at least
            // 660 ms, more than twice the quiet while of 300 ms. A frame handed back by age alone,
            // without regard to its use, would show up as an allocation.
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::use_awaitable);
            const auto now = std::chrono::steady_clock::now();
            // The limit is 50 ms below the quiet while of 300 ms, so a call close to the border
            // counts as late instead of failing the test by chance.
            const bool late = now - last >= std::chrono::milliseconds(250);
            last = now;
            const std::size_t allocated = co_await call(n);
            if (late)
                ++late_calls;
            else
                busy.push_back(allocated);
        }
        // Four times the quiet while, so the frame has gone back by the time of the next call even
        // if the hand-back does not come at the first moment possible.
        pause.expires_after(std::chrono::milliseconds(1200));
        co_await pause.async_wait(asio::use_awaitable);
        after_quiet = co_await call(1);
    };
    auto done = asio::co_spawn(loop, calls(), asio::use_future);
    loop.run();
    core::detail::set_current_primary_context(nullptr);
    detail::set_frame_quiet_while(usual_quiet);
    // Rethrows what the coroutine may have thrown, and does so only after the shared settings are
    // back in place.
    done.get();
    ASSERT_EQ(busy.size() + late_calls, 60u);
    // At least half of the calls have to be in time; otherwise the check for reuse would rest on
    // too few of them.
    ASSERT_GE(busy.size(), 30u) << "the machine stalled too often to tell";
    EXPECT_EQ(after_quiet, 1u) << "the kept frame went back: the next call takes a new one";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(std::count(busy.begin(), busy.end(), 0u), static_cast<long>(busy.size()))
        << "kept while calls go on";
#endif
}

}  // namespace
}  // namespace tarvex::http_server
