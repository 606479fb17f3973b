/*
 * Tests the `headers` stage by running both of its halves on contexts built from configuration
 * text. make_context parses the layers and the request, upstream builds a back end's answer, and
 * pass runs the request side, puts the answer in place and runs the response side unless the stage
 * stopped. The cases cover rule kinds, layer order, faulty rules, origin matching, preflights,
 * cache times and interpolated origins. Some of them set environment variables of the process,
 * which stay set afterwards.
 */
#include "modules/http-headers/stages/headers_stage.hpp"

#include <cstdlib>

#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_headers {
namespace {

using http_server::testing::host_block;
using http_server::testing::layers;
using http_server::testing::make_telemetry;
using http_server::testing::Telemetry;
namespace obs = observability;

// The defaults describe an ordinary GET, so a test names only what it varies. Headers are appended
// in order, and a repeated name stays repeated.
struct Request {
    std::string method = "GET";
    std::string path = "/page";
    std::vector<std::pair<std::string, std::string>> headers;
};

// A context whose configuration is the given host bodies, outermost first.
std::unique_ptr<http::HttpContext> make_context(std::vector<std::string> bodies,
                                                const Request& request = {}) {
    auto context = std::make_unique<http::HttpContext>();
    std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> blocks;
    for (const std::string& body : bodies)
        blocks.push_back(host_block(body));
    context->configuration = layers(std::move(blocks));
    http::HttpRequest r;
    r.method = request.method;
    // Dereferenced without a check: a test has to give a path that parses.
    r.uri = *http::Uri::parse(request.path);
    for (const auto& [name, value] : request.headers)
        r.headers.append(name, value);
    context->request = std::move(r);
    return context;
}

// Appends rather than sets, so a test can send the same field twice, as with X-Powered-By and Vary
// below.
http::HttpResponse upstream(std::vector<std::pair<std::string, std::string>> headers) {
    http::HttpResponseMessage message;
    for (auto& [name, value] : headers)
        message.headers.append(name, value);
    return http::HttpResponse::custom(std::move(message));
}

// Gives one element per header line, which tells two separate lines from one joined with commas.
std::vector<std::string> values(const http::HeaderMap& headers, std::string_view name) {
    std::vector<std::string> out;
    headers.for_each_value(name, [&](std::string_view v) {
        out.emplace_back(v);
        return true;
    });
    return out;
}

// Runs both halves around a response that `answer` puts in place (or none).
struct Outcome {
    core::StageResult forward;
    std::unique_ptr<http::HttpContext> context;
    // Only for a response that is there and is a full one, or an error status that has a header
    // map. An aborted answer has no headers to return.
    const http::HeaderMap& headers() const {
        if (auto* m = context->response->as_custom())
            return m->headers;
        return *context->response->as_builtin_error()->headers;
    }
};

Outcome pass(std::unique_ptr<http::HttpContext> context,
             std::optional<http::HttpResponse> answer = std::nullopt) {
    HeadersStage stage;
    Outcome out{*stage.run_now(*context), nullptr};
    // An answer is put in place only on Continue, as a stage that stopped has already written its
    // own.
    if (*out.forward == core::StageControl::Continue && answer)
        context->response = std::move(*answer);
    // Mirrors the stage's contract: after Stop the response is checked just as the request side
    // left it.
    if (*out.forward == core::StageControl::Continue)
        apply_response_headers(*context);
    // The context moves last, because both halves above work on it by reference.
    out.context = std::move(context);
    return out;
}

TEST(HeaderRules, SetAppendRemoveAndInterpolation) {
    auto out = pass(make_context({R"(
        header X-Frame-Options DENY
        header +Set-Cookie "b=2"
        header -X-Powered-By
        header -X-Absent
        header X-Path "{{request.uri.path}}"
        header X-Unknown "{{no.such.variable}}"
    )"}),
                    upstream({{"x-frame-options", "SAMEORIGIN"},
                              {"set-cookie", "a=1"},
                              {"X-Powered-By", "one"},
                              {"x-powered-by", "two"}}));
    const http::HeaderMap& h = out.headers();
    // The rule names the field in another case than the answer does, and still replaces its line
    // instead of adding a second one.
    EXPECT_EQ(values(h, "x-frame-options"), std::vector<std::string>{"DENY"});
    // Append keeps the back end's cookie and adds its own line after it.
    EXPECT_EQ(values(h, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // One removal takes both lines, although they were sent in different cases.
    EXPECT_FALSE(h.contains("x-powered-by"));
    EXPECT_EQ(h.find("x-path"), "/page");
    // A header value keeps the placeholder of an unknown variable. Origins are stricter:
    // resolved_origin gives none in that case.
    EXPECT_EQ(h.find("x-unknown"), "{{no.such.variable}}");
    const auto& attributes = *out.context->extensions.get<http::RequestAttributes>();
    // The four are X-Frame-Options, Set-Cookie, X-Path and X-Unknown. The two removals include
    // X-Absent, which matched nothing.
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.headers.set")), 4);
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.headers.unset")), 2);
    EXPECT_FALSE(out.context->server_header_overridden);
}

TEST(HeaderRules, AValueWithALineBreakIsDroppedAndTheOtherRulesStillApply) {
    // The line break arrives through a variable, so parsing cannot see it and the check in
    // apply_response_headers has to.
    setenv("TARVEX_TEST_BROKEN", "a\nb", 1);
    auto out = pass(make_context({R"(
        header X-Broken "{{env.TARVEX_TEST_BROKEN}}"
        header X-Fine yes
    )"}),
                    upstream({}));
    EXPECT_FALSE(out.headers().contains("x-broken"));
    EXPECT_EQ(out.headers().find("x-fine"), "yes");
    // Two, although only X-Fine was written: the dropped rule is counted before its value is
    // checked.
    EXPECT_EQ(std::get<std::int64_t>(
                  out.context->extensions.get<http::RequestAttributes>()->at("tarvex.headers.set")),
              2);
}

TEST(HeaderRules, RemovingOrWritingServerKeepsTheServersOwnHeaderOff) {
    // Two removals in different case and one write. The flag has to be set for each of them,
    // though only the write leaves a Server field behind.
    for (std::string rule : {"header -server", "header -SERVER", "header Server edge"}) {
        auto out = pass(make_context({rule}), upstream({{"Server", "upstream"}}));
        EXPECT_TRUE(out.context->server_header_overridden) << rule;
        EXPECT_EQ(out.headers().count("server"), rule == "header Server edge" ? 1u : 0u) << rule;
    }
}

TEST(HeaderRules, AStatusAnswerOrNoAnswerGetsTheRulesAbortGetsOnlyAttributes) {
    // No answer is given, so the response side has to create the 404 before it can add X-A.
    auto none = pass(make_context({"header X-A one"}));
    ASSERT_NE(none.context->response->as_builtin_error(), nullptr);
    EXPECT_EQ(none.context->response->as_builtin_error()->status, 404);
    EXPECT_EQ(none.headers().find("x-a"), "one");

    // The error brings its own header map, which the rules must extend and not replace.
    auto error = pass(make_context({"header X-A one"}), http::HttpResponse::builtin_error(401, [] {
                          http::HeaderMap h;
                          h.append("WWW-Authenticate", "Basic");
                          return h;
                      }()));
    EXPECT_EQ(error.headers().find("x-a"), "one");
    EXPECT_EQ(error.headers().find("www-authenticate"), "Basic");

    // An abort carries no headers, so nothing is written, but both kinds of rule still show up in
    // the attributes.
    auto aborted = pass(make_context({"header X-A one\nheader -B"}), http::HttpResponse::abort());
    EXPECT_TRUE(aborted.context->response->is_abort());
    const auto& attributes = *aborted.context->extensions.get<http::RequestAttributes>();
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.headers.set")), 1);
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.headers.unset")), 1);
}

// Rules run from the most specific layer outwards, so the host's come last. Its Set replaces the
// location's value, its Append lands after the location's, and its removal undoes the location's
// X-Gone.
TEST(HeaderRules, TheHostLayerBeatsTheLocationLayer) {
    auto out = pass(make_context({"header X-Who host\nheader +X-Both host\nheader -X-Gone",
                                  "header X-Who location\nheader +X-Both location\n"
                                  "header X-Gone set"}),
                    upstream({}));
    EXPECT_EQ(values(out.headers(), "x-who"), std::vector<std::string>{"host"});
    EXPECT_EQ(values(out.headers(), "x-both"), (std::vector<std::string>{"location", "host"}));
    EXPECT_FALSE(out.headers().contains("x-gone"));
}

// Each case starts with a good rule, to show that a later fault discards it as well. The last case
// is a bare "-", whose name is empty once the sign is stripped.
TEST(HeaderRules, ARuleThatDoesNotReadLogsOneErrorAndAppliesNothing) {
    for (auto [rules, message] : std::vector<std::pair<std::string, std::string>>{
             {"header X-Fine yes\nheader 5", "header name must be a string"},
             {"header X-Fine yes\nheader \"+X-Add\"", "header +X-Add requires a value"},
             {"header X-Fine yes\nheader X-Set", "header X-Set requires a value"},
             {"header X-Fine yes\nheader \"bad name\" v",
              "Invalid header name 'bad name': invalid HTTP header name"},
             {"header X-Fine yes\nheader \"-\"",
              "Invalid header name '': invalid HTTP header name"},
         }) {
        // The "*" origin would grant access to any request, so a missing Allow-Origin shows that
        // the fault switches CORS off too.
        auto context = make_context({rules + "\ncors {\n origins \"*\"\n}"});
        Telemetry telemetry = make_telemetry();
        context->emitter = telemetry.emitter;
        auto out = pass(std::move(context), upstream({}));
        EXPECT_FALSE(out.headers().contains("x-fine")) << rules;
        EXPECT_FALSE(out.headers().contains("access-control-allow-origin")) << rules;
        auto logs = telemetry.sink->all<obs::LogEvent>();
        // Exactly one event: the request side logs the fault, and the response side finds no state
        // and adds nothing.
        ASSERT_EQ(logs.size(), 1u) << rules;
        EXPECT_EQ(logs[0]->level, obs::log_level::Error);
        EXPECT_EQ(logs[0]->message, "Failed to apply response headers: " + message);
        // The summary leaves the detail out and is the same for each fault; the detail is in the
        // message and the attribute.
        EXPECT_EQ(logs[0]->summary.view(), "Failed to apply response headers");
        EXPECT_EQ(logs[0]->target, "tarvex-http-headers");
        ASSERT_EQ(logs[0]->attributes.size(), 1u);
        EXPECT_EQ(logs[0]->attributes[0].name, "error.message");
    }
}

// Sets each option once and names one origin exactly, so a grant made from it carries all six
// access-control fields.
constexpr std::string_view cors_block = R"(
    cors {
        origins "https://a.example"
        methods GET POST
        headers X-Token
        credentials
        max_age 600
        expose_headers X-Total
    }
)";

TEST(Cors, AllowedOriginGetsTheGrantOthersOnlyVary) {
    struct Case {
        std::optional<std::string> origin;
        bool granted;
    };
    // The second case differs from the allowed origin by one capital letter and is refused,
    // because origins are compared byte by byte.
    for (const Case& c : std::vector<Case>{{"https://a.example", true},
                                           {"https://A.example", false},
                                           {"https://b.example", false},
                                           {std::nullopt, false}}) {
        Request request;
        if (c.origin)
            request.headers.push_back({"Origin", *c.origin});
        // Two Vary lines in different case, so the merge has to read both and leave a single one.
        auto out = pass(make_context({std::string(cors_block)}, request),
                        upstream({{"Vary", "Accept-Encoding"}, {"vary", "Cookie"}}));
        const http::HeaderMap& h = out.headers();
        // Checked for refused and missing origins as well: the answer depends on Origin whether or
        // not access is granted.
        EXPECT_EQ(values(h, "vary"), std::vector<std::string>{"Accept-Encoding, Cookie, Origin"});
        EXPECT_EQ(h.contains("access-control-allow-origin"), c.granted);
        if (c.granted) {
            EXPECT_EQ(h.find("access-control-allow-origin"), *c.origin);
            EXPECT_EQ(h.find("access-control-allow-credentials"), "true");
            EXPECT_EQ(h.find("access-control-allow-methods"), "GET, POST");
            EXPECT_EQ(h.find("access-control-allow-headers"), "X-Token");
            EXPECT_EQ(h.find("access-control-max-age"), "600");
            EXPECT_EQ(h.find("access-control-expose-headers"), "X-Total");
        }
    }
}

TEST(Cors, AnyOriginLeavesVaryAloneAndNeverSendsCredentials) {
    // No Origin is sent, and "*" is granted all the same. `credentials` is configured on purpose,
    // to show that "*" suppresses it.
    auto out = pass(make_context({"cors {\n origins \"*\"\n credentials\n}"}),
                    upstream({{"vary", "origin"}}));
    EXPECT_EQ(out.headers().find("access-control-allow-origin"), "*");
    EXPECT_FALSE(out.headers().contains("access-control-allow-credentials"));
    // The back end's lower-case token comes back exactly as it was sent.
    EXPECT_EQ(values(out.headers(), "vary"), std::vector<std::string>{"origin"});
}

TEST(Cors, PreflightIsAnsweredAndCountedOnce) {
    // Asks for DELETE, which the block does not list. The stage does not judge the method; it
    // answers with the configured list and leaves the decision to the browser.
    Request request{"OPTIONS",
                    "/api",
                    {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "DELETE"}}};
    auto context = make_context({"header X-Rule yes\n" + std::string(cors_block)}, request);
    Telemetry telemetry = make_telemetry();
    context->emitter = telemetry.emitter;
    // No answer is passed in, so the response checked below can only be the stage's own.
    auto out = pass(std::move(context));
    EXPECT_EQ(*out.forward, core::StageControl::Stop);
    const http::HttpResponseMessage* response = out.context->response->as_custom();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 204);
    EXPECT_TRUE(response->body.is_empty());
    EXPECT_EQ(response->headers.find("access-control-allow-methods"), "GET, POST");
    // The X-Rule entry is valid and would be applied to an ordinary answer; a preflight answer
    // gets CORS fields only.
    EXPECT_FALSE(response->headers.contains("x-rule"));
    // No state may stay behind, or a response side run after Stop would apply the rules to the
    // 204.
    EXPECT_FALSE(out.context->extensions.contains<HeadersRequestState>());
    auto metrics = telemetry.sink->all<obs::MetricEvent>();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0]->name, cors_preflight_metric);
    EXPECT_EQ(metrics[0]->unit, "{request}");
    ASSERT_EQ(metrics[0]->attributes.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(metrics[0]->attributes[0].value), 204);

    // Without Access-Control-Request-Method it is an ordinary request.
    auto plain = pass(make_context({std::string(cors_block)},
                                   {"OPTIONS", "/api", {{"Origin", "https://a.example"}}}),
                      upstream({}));
    EXPECT_EQ(*plain.forward, core::StageControl::Continue);
    EXPECT_EQ(plain.headers().find("access-control-allow-origin"), "https://a.example");
}

// A `cors` directive is enough to have preflights answered, even if it names no origin.
// apply_cors_headers then returns before it writes anything, so the 204 has no fields at all, not
// even Vary or the listed methods.
TEST(Cors, EmptyOriginsOrABareCorsAnswerPreflightsWithoutGrants) {
    Request request{"OPTIONS",
                    "/",
                    {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"}}};
    for (std::string config : {"cors", "cors {\n methods GET\n}"}) {
        auto out = pass(make_context({config}, request));
        EXPECT_EQ(*out.forward, core::StageControl::Stop) << config;
        EXPECT_TRUE(out.context->response->as_custom()->headers.empty()) << config;
    }
}

TEST(Cors, MaxAgeForms) {
    using V = core::ServerConfigurationValue;
    EXPECT_EQ(cors_max_age_seconds(V::number(600)), 600u);
    // The text form goes through the duration parser, while a bare number already counts seconds.
    EXPECT_EQ(cors_max_age_seconds(V::string("10m")), 600u);
    // Fractions are cut off: 600.4 seconds are 600,400,000,000 nanoseconds, and the integer
    // division gives 600.
    EXPECT_EQ(cors_max_age_seconds(V::floating(600.4)), 600u);
    EXPECT_EQ(cors_max_age_seconds(V::string("soon")), std::nullopt);
    EXPECT_EQ(cors_max_age_seconds(V::number(-5)), std::nullopt);
    EXPECT_EQ(cors_max_age_seconds(V::floating(-1.0)), std::nullopt);
    // 4294967295 is the largest 32-bit count. The float gets there by the early return, the
    // integer in the next check by the clamp.
    EXPECT_EQ(cors_max_age_seconds(V::floating(1e300)), 4294967295u);
    EXPECT_EQ(cors_max_age_seconds(V::number(5'000'000'000)), 4294967295u);
    // A value that is no string, integer or float falls through to no cache time.
    EXPECT_EQ(cors_max_age_seconds(V::boolean(true)), std::nullopt);
}

TEST(Cors, InterpolatedOriginsAndTheHostBlockWins) {
    setenv("TARVEX_TEST_ORIGIN", "https://env.example", 1);
    // Clears a value the process may have inherited, so that the variable is really missing.
    unsetenv("TARVEX_TEST_UNSET_ORIGIN");
    // The host's block lists one origin that resolves and one that does not; the second must not
    // spoil the first. The location's "*" must have no effect, as the entries are not merged and
    // the host's is the last one collected.
    auto out = pass(make_context({"cors {\n origins \"{{env.TARVEX_TEST_ORIGIN}}\" "
                                  "\"{{env.TARVEX_TEST_UNSET_ORIGIN}}\"\n}",
                                  "cors {\n origins \"*\"\n}"},
                                 {"GET", "/", {{"Origin", "https://env.example"}}}),
                    upstream({}));
    EXPECT_EQ(out.headers().find("access-control-allow-origin"), "https://env.example");
    auto unset = pass(make_context({"cors {\n origins \"{{env.TARVEX_TEST_UNSET_ORIGIN}}\"\n}"},
                                   {"GET", "/", {{"Origin", "{{env.TARVEX_TEST_UNSET_ORIGIN}}"}}}),
                      upstream({}));
    // The placeholder text that stays names no origin: the request that sends it is granted
    // nothing, and the answer still varies on Origin.
    EXPECT_EQ(unset.headers().find("access-control-allow-origin"), std::nullopt);
    // The unresolved origin leaves `origins` empty, so Vary appears only because
    // `unmatchable_origins` is 1.
    EXPECT_EQ(unset.headers().find("vary"), "Origin");
}

}  // namespace
}  // namespace tarvex::http_headers
