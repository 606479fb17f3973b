/*
 * Tests the trace id stage the way a request meets it: a forward pass reads the configuration, an
 * answer is placed in the context, and an inverse pass writes the header. Request holds the
 * context both passes share and reads back the header values and the span attribute. The
 * configuration is parsed from text, so the cases also show how directives are interpreted. They
 * cover the kinds of answer, the choice of the deciding entry and the reflection of the header on
 * demand.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-traceid/stages/trace_id_stage.hpp"
#include "tests/support/stage_fixture.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_traceid {
namespace {

namespace asio = boost::asio;
namespace obs = observability;

constexpr std::string_view kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";

using testing::parse_layer;

// The host block and, when it has one, its first `location` block as the inner layer.
core::LayeredConfiguration layers(std::string_view body, bool with_location = false) {
    auto host = parse_layer(body);
    core::ConfigurationLayers list{host};
    if (with_location) {
        // With with_location set, the body must contain a location block that has children,
        // because its content is dereferenced below.
        const auto* locations = host->find("location");
        EXPECT_TRUE(locations != nullptr && locations->front().children);
        list.push_back(
            std::make_shared<const core::ServerConfigurationBlock>(*locations->front().children));
    }
    return core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(std::move(list)));
}

using testing::SpanSink;

struct Request {
    http::HttpContext context;

    // With traced false the context has no RequestTrace, which is where the stage gets the header
    // value from.
    explicit Request(core::LayeredConfiguration configuration, bool traced = true) {
        context.configuration = std::move(configuration);
        context.request.emplace();
        if (traced) {
            http::RequestTrace trace;
            trace.trace_id = kTraceId;
            trace.span_id = "00f067aa0ba902b7";
            context.extensions.insert(std::move(trace));
        }
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{std::make_shared<SpanSink>()},
            std::nullopt);
    }

    // Both passes, with `answer` (if any) placed in the slot between them.
    void run(std::optional<http::HttpResponse> answer = std::nullopt) {
        TraceIdStage stage;
        auto forward = stage.run_now(context);
        // Checks in turn that the stage decided without a coroutine, that it reported no error,
        // and that the request goes on. A failed ASSERT leaves run only, so the calling test
        // continues after it.
        ASSERT_TRUE(forward && *forward && **forward == core::StageControl::Continue);
        if (answer) {
            context.response = std::move(*answer);
        }
        // The inverse pass is a coroutine and needs a context to run on. io.run() returns when it
        // has finished, so get() does not block.
        asio::io_context io(1);
        auto inverse = asio::co_spawn(io, stage.run_inverse(context), asio::use_future);
        io.run();
        ASSERT_TRUE(inverse.get());
    }

    // Gives null for an empty slot, for an abort and for a built-in error without a header map.
    // The pointer refers into the response, so it must not be kept once the response is replaced.
    const http::HeaderMap* headers() const {
        if (!context.response) {
            return nullptr;
        }
        if (const auto* full = context.response->as_custom()) {
            return &full->headers;
        }
        if (const auto* status = context.response->as_builtin_error()) {
            return status->headers ? &*status->headers : nullptr;
        }
        return nullptr;
    }
    // Collects all values of the name, not just the first, so that a test can tell a replaced
    // header from one that was added beside the old value.
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        if (const auto* h = headers()) {
            h->for_each_value(name, [&](std::string_view v) {
                out.emplace_back(v);
                return true;
            });
        }
        return out;
    }
    bool injected() {
        const auto* attributes = context.extensions.get<http::RequestAttributes>();
        // The count is checked first because at() throws for a missing key.
        return attributes != nullptr && attributes->count(kTraceIdInjectedAttribute) == 1 &&
               std::get<bool>(attributes->at(kTraceIdInjectedAttribute));
    }
};

// Fields are appended, not set, so a name given twice keeps both values. The replacement test
// depends on this.
http::HttpResponse full_response(std::vector<std::pair<std::string, std::string>> fields) {
    http::HttpResponseMessage message;
    for (auto& [name, value] : fields) {
        message.headers.append(name, value);
    }
    return http::HttpResponse::custom(std::move(message));
}

TEST(TraceIdHeaderName, LowerCasesTokensAndRefusesTheRest) {
    EXPECT_EQ(parse_header_name("X-Request-ID"), "x-request-id");
    EXPECT_EQ(parse_header_name("a!#$%&'*+-.^_`|~9"), "a!#$%&'*+-.^_`|~9");
    // The rejected names include a two-byte UTF-8 letter, whose bytes lie outside ASCII and so
    // cannot be part of a token.
    for (std::string_view bad : {"", "x id", "x:id", "x\tid", "\xc3\xa9", "x(y)", "a\"b"}) {
        EXPECT_EQ(parse_header_name(bad), std::nullopt) << bad;
    }
}

TEST(TraceIdStage, AnEmptySlotBecomesTheBuiltIn404CarryingTheHeader) {
    // No answer is passed to run, so the slot is still empty in the inverse pass, which has to
    // create the error answer before it can set a header on it.
    Request r(layers("trace_id_header"));
    r.run();
    ASSERT_TRUE(r.context.response && r.context.response->as_builtin_error());
    EXPECT_EQ(r.context.response->as_builtin_error()->status, 404);
    EXPECT_EQ(r.values("x-tarvex-trace-id"), std::vector<std::string>{std::string(kTraceId)});
    EXPECT_TRUE(r.injected());
}

TEST(TraceIdStage, ReplacesEveryValueAnUpstreamSent) {
    Request r(layers("trace_id_header true"));
    // The two spellings count as one name: both old values go and a single new one remains, while
    // the unrelated field is untouched.
    r.run(
        full_response({{"X-Tarvex-Trace-Id", "upstream"}, {"a", "1"}, {"x-tarvex-trace-id", "2"}}));
    EXPECT_EQ(r.values("x-tarvex-trace-id"), std::vector<std::string>{std::string(kTraceId)});
    EXPECT_EQ(r.values("a"), std::vector<std::string>{"1"});
}

TEST(TraceIdStage, StatusAnswerGetsAHeaderMap) {
    Request r(layers("trace_id_header"));
    r.run(http::HttpResponse::builtin_error(503));
    // A built-in error may come without a header map, in which case the stage creates one before
    // it sets the value.
    EXPECT_EQ(r.values("x-tarvex-trace-id").size(), 1u);
}

TEST(TraceIdStage, AbortWritesNothingButSetsTheAttribute) {
    Request r(layers("trace_id_header"));
    r.run(http::HttpResponse::abort());
    // An abort has no place for headers, yet the attribute is still expected.
    EXPECT_TRUE(r.context.response->is_abort());
    EXPECT_TRUE(r.injected());
}

TEST(TraceIdStage, NoTraceContextNoHeaderNoAttribute) {
    // The directive is on, so the missing trace alone keeps the header and the attribute away.
    Request r(layers("trace_id_header"), false);
    r.run(full_response({}));
    EXPECT_TRUE(r.values("x-tarvex-trace-id").empty());
    EXPECT_FALSE(r.injected());
}

TEST(TraceIdStage, WhichEntryDecides) {
    // The innermost layer with the directive decides, and within one block its last entry wins, so
    // "on" followed by "false" writes nothing. Inside the directive's own block it is the first
    // header_name that counts, hence a and not b. A name with a space, or the number 5, leaves the
    // default name in force. The string "no" is not the Boolean false and so leaves the header on.
    struct Case {
        std::string_view config;
        bool location;
        std::optional<std::string_view> header;  // none: no header at all
    } cases[] = {
        {"trace_id_header false", false, std::nullopt},
        {"trace_id_header\nlocation /x {\n trace_id_header false\n}", true, std::nullopt},
        {"trace_id_header false\nlocation /x {\n trace_id_header\n}", true, "x-tarvex-trace-id"},
        {"trace_id_header\ntrace_id_header false", false, std::nullopt},
        {"trace_id_header false\ntrace_id_header", false, "x-tarvex-trace-id"},
        {"trace_id_header {\n header_name X-Trace\n}", false, "x-trace"},
        {"trace_id_header {\n header_name \"x trace\"\n}", false, "x-tarvex-trace-id"},
        {"trace_id_header {\n header_name 5\n}", false, "x-tarvex-trace-id"},
        {"trace_id_header {\n header_name a\n header_name b\n}", false, "a"},
        {"trace_id_header \"no\"", false, "x-tarvex-trace-id"},
    };
    for (const Case& c : cases) {
        Request r(layers(c.config, c.location));
        r.run(full_response({}));
        if (!c.header) {
            EXPECT_FALSE(r.context.response->as_custom()->headers.contains("x-tarvex-trace-id"))
                << c.config;
            EXPECT_FALSE(r.injected()) << c.config;
        } else {
            EXPECT_EQ(r.values(*c.header), std::vector<std::string>{std::string(kTraceId)})
                << c.config;
        }
    }
}

TEST(TraceIdStage, ReflectionOnlyForExactlyOne) {
    // With reflect_request the header is written only if the request asks with the value 1; a
    // leading space or a second digit already spoils it.
    struct Case {
        std::optional<std::string_view> asked;
        bool header;
    } cases[] = {
        {std::nullopt, false}, {"1", true},   {"true", false},
        {" 1", false},         {"11", false}, {"0", false},
    };
    for (const Case& c : cases) {
        Request r(layers("trace_id_header {\n reflect_request\n}"));
        if (c.asked) {
            // This has to happen before run, since the forward pass reads the request header and
            // stores the outcome.
            r.context.request->headers.append("X-Tarvex-Trace-Reflect", std::string(*c.asked));
        }
        r.run(full_response({}));
        EXPECT_EQ(r.values("x-tarvex-trace-id").size(), c.header ? 1u : 0u)
            << c.asked.value_or("(none)");
    }
    // With reflection switched off the header is written although the request never asked.
    Request off(layers("trace_id_header {\n reflect_request false\n}"));
    off.run(full_response({}));
    EXPECT_EQ(off.values("x-tarvex-trace-id").size(), 1u);
}

}  // namespace
}  // namespace tarvex::http_traceid
