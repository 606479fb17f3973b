/*
 * Runs the two passes of the variables stage directly on a hand-built context, without a pipeline
 * or coroutines. Constructing a VarRun performs the `set_var` pass, and calling log_fields()
 * performs the `log_field` pass on the same context, so variables set by the first are visible to
 * the second. The tests compare the resulting variables, the count of fired rules and the log
 * fields with what a small configuration text should give.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "modules/http-variables/stages/variables_stage.hpp"
#include "tests/support/stage_fixture.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_variables {
namespace {

namespace obs = observability;

using testing::SpanSink;

// One request and its configuration. The path must be one that Uri::parse accepts, because the
// result is dereferenced without a test. `before` holds variables that exist when the stage
// begins.
struct VarRun {
    http::HttpContext context;
    VarRun(std::string_view config, std::string_view path, http::RequestVariables before = {}) {
        context.configuration = testing::host_and_location_layers(config);
        context.variables = std::move(before);
        http::HttpRequest request;
        request.uri = *http::Uri::parse(path);
        request.headers.append("x-present", "here");
        context.request = std::move(request);
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{std::make_shared<SpanSink>()},
            std::nullopt);
        // Has to stay last: the rules read the configuration, the variables and the request
        // assigned above.
        apply_set_var(context);
    }
    std::string var(std::string_view name) const {
        auto it = context.variables.find(name);
        // The marker keeps a variable that was never set apart from one set to empty text.
        return it == context.variables.end() ? "(unset)" : it->second;
    }
    std::int64_t set_count() const {
        // Requires the attribute to have been written, since at() throws when it is missing. A
        // result of 0 thus means that the pass recorded a zero, not that it recorded nothing.
        return std::get<std::int64_t>(
            context.extensions.get<http::RequestAttributes>()->at(kVariablesSetAttribute));
    }
    std::map<std::string, std::string> log_fields() {
        // Changes the context: the pass runs on the call, so fields planted beforehand are seen by
        // it. The std::get below throws for a field that is not text.
        add_log_fields(context);
        std::map<std::string, std::string> out;
        if (const auto* fields = context.extensions.get<http::RequestLogFields>()) {
            for (const auto& [name, value] : *fields) {
                out[std::string(name)] = std::get<std::string>(value);
            }
        }
        return out;
    }
};

TEST(SetVar, RulesOnePerCase) {
    // The less obvious rows: a source that does not exist is tested as empty text, so `^$` matches
    // it; the pattern "(" does not compile and an interpolated pattern is not a plain string, so
    // both rules are dropped; an interpolated value falls back to "1". In the last row the
    // location's rule writes first and the host's second, which leaves "host".
    struct Case {
        std::string_view config;
        std::string_view path;
        std::string_view expected;  // of the variable v
    } cases[] = {
        {"set_var request.uri.path ^/api/ v", "/api/users", "1"},
        {"set_var request.uri.path ^/api/ v", "/home", "(unset)"},
        {"set_var request.uri.path ^/api/ v {\n negate\n}", "/home", "1"},
        {"set_var request.uri.path ^/api/ v {\n negate\n}", "/api/users", "(unset)"},
        {"set_var request.uri.path ^/api/ v {\n negate false\n}", "/api/users", "1"},
        {"set_var request.uri.path ^/api/ v {\n value api\n}", "/api/x", "api"},
        {"set_var request.uri.path ^/api/ v {\n value \"{{x}}\"\n}", "/api/x", "1"},
        {"set_var request.uri.path ^/API/ v", "/api/users", "(unset)"},
        {"set_var request.uri.path ^/API/ v {\n case_insensitive\n}", "/api/users", "1"},
        {"set_var no.such.variable ^$ v", "/", "1"},
        {"set_var request.uri.path \"(\" v", "/", "(unset)"},
        {"set_var request.uri.path \"{{x}}\" v", "/", "(unset)"},
        {"set_var request.uri.path \"\" v", "/", "1"},
        {"set_var request.uri.path / v {\n value a\n}\nset_var request.uri.path / v {\n value "
         "b\n}",
         "/", "b"},
        {"set_var request.uri.path / v {\n value host\n}\nlocation /l {\n set_var "
         "request.uri.path / v {\n value location\n}\n}",
         "/l", "host"},
    };
    for (const Case& c : cases) {
        VarRun run(c.config, c.path);
        EXPECT_EQ(run.var("v"), c.expected) << c.config << " on " << c.path;
    }
}

TEST(SetVar, RulesSeeTheVariablesAsTheStageFoundThem) {
    // Both rules fire, hence the count of 2: the second still sees a as "old" although the first
    // is about to make it "new". Were writes made at once, `^old$` would be tested against "new"
    // and b would stay unset.
    VarRun run("set_var request.uri.path / a {\n value new\n}\nset_var a ^old$ b", "/",
               {{"a", "old"}});
    EXPECT_EQ(run.var("a"), "new");
    EXPECT_EQ(run.var("b"), "1");
    EXPECT_EQ(run.set_count(), 2);

    // With no `set_var` at all the count is still recorded, as 0.
    VarRun none("log_field f request.uri.path", "/");
    EXPECT_EQ(none.set_count(), 0);
}

TEST(LogField, PlainAndInterpolatedSources) {
    ::setenv("TARVEX_LOG_FIELD_TEST", "from-env", 1);
    ::unsetenv("TARVEX_LOG_FIELD_UNSET");
    // A plain source that resolves to nothing drops its field, while an interpolated one keeps the
    // placeholder text. `same` is written twice in one layer and the later entry stays; `outer` is
    // written by the location and then by the host, whose value stays. The field named "{{x}}" is
    // skipped because its name is not a plain string.
    VarRun run(
        "set_var request.uri.path / mark {\n value marked\n}\n"
        "log_field absent request.header.x-missing\n"
        "log_field placeholder \"{{request.header.x-missing}}\"\n"
        "log_field mixed \"v={{mark}}\"\n"
        "log_field env \"{{env.TARVEX_LOG_FIELD_TEST}}/{{env.TARVEX_LOG_FIELD_UNSET}}\"\n"
        "log_field header request.header.x-present\n"
        "log_field same mark\nlog_field same request.header.x-present\n"
        "log_field \"{{x}}\" skipped\n"
        "log_field outer request.header.x-present\n"
        "location /l {\n log_field outer mark\n}",
        "/l");
    // The whole map is compared, so a field that should have been dropped, such as `absent`, fails
    // the test too.
    std::map<std::string, std::string> expected = {
        {"placeholder", "{{request.header.x-missing}}"},
        {"mixed", "v=marked"},
        {"env", "from-env/{{env.TARVEX_LOG_FIELD_UNSET}}"},
        {"header", "here"},
        {"same", "here"},
        {"outer", "here"},
    };
    EXPECT_EQ(run.log_fields(), expected);
}

TEST(LogField, ReplacesAFieldAnotherStageWrote) {
    VarRun run("log_field upstream request.header.x-present", "/");
    // Planted as an integer before the pass runs, so the test shows that the value's type is
    // replaced along with the value: left as it was, it would make log_fields() throw.
    http::request_log_fields_mut(run.context)["upstream"] = std::uint64_t{3};
    EXPECT_EQ(run.log_fields(), (std::map<std::string, std::string>{{"upstream", "here"}}));
}

}  // namespace
}  // namespace tarvex::http_variables
