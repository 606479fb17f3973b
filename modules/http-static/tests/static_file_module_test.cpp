/*
 * Drives the validator with blocks built in memory and compares exact messages, spans, claimed
 * names and warnings, then checks what the module loader registers. The small helpers turn a
 * compact list of directives into the nested block the validator reads. Each validator case gets a
 * new context, because claims and diagnostics pile up in it and would leak into the next case.
 * Message texts are compared in full, so rewording one in the code means changing it here too.
 */
#include <gtest/gtest.h>

#include "modules/http-server/handler/http_error_context.hpp"
#include "modules/http-server/handler/http_file_context.hpp"
#include "modules/http-static/static_file_loader.hpp"
#include "modules/http-static/static_file_validator.hpp"

namespace tarvex::http_static {
namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationSpan;
using core::ServerConfigurationValue;
using V = ServerConfigurationValue;

// Spans differ in the line alone, with column and file name fixed, so comparing a span with
// `at(n)` tells which directive or argument an error points at.
ServerConfigurationSpan at(std::uint64_t line) {
    return ServerConfigurationSpan{line, 1, std::string("site.conf")};
}

struct Directive {
    std::string name;
    std::vector<V> args;
    // Sits last with a default, so cases that do not care about positions can leave it out.
    std::uint64_t line = 1;
};

// Entries are appended under their name. Two directives of the same name become two entries in the
// order given, which the repeated `directory_listing` case depends on.
ServerConfigurationBlock block(std::vector<Directive> directives) {
    ServerConfigurationBlock b;
    for (auto& d : directives) {
        ServerConfigurationDirectiveEntry entry;
        entry.args = std::move(d.args);
        entry.span = at(d.line);
        b.directives_mut()[d.name].push_back(std::move(entry));
    }
    return b;
}

V str(std::string text, std::uint64_t line = 0) {
    return V::string(std::move(text), line ? std::optional(at(line)) : std::nullopt);
}
// The text is a fixed literal, yet the value's kind is interpolated, which is what the validator
// branches on.
V interp(std::string text) {
    return V::interpolated({core::InterpolationPart::literal(std::move(text))});
}

TEST(StaticFileValidator, ArgumentShapes) {
    // No error text means that validation must succeed.
    struct Case {
        std::vector<Directive> directives;
        std::optional<std::string> error;
    };
    // Boolean, cache-control and MIME type errors leave out the directive name. `error_page`
    // errors include it, so those cases spell out their own text.
    const std::string mismatch0 = "Invalid directive: argument type mismatch at position 0";
    std::vector<Case> cases;
    // Five names with four cases each give 20 cases: no argument, a boolean, a string and one
    // argument too many.
    for (std::string name :
         {"compressed", "precompressed", "etag", "directory_listing", "error_page_placeholders"}) {
        cases.push_back({{{name, {}}}, std::nullopt});
        cases.push_back({{{name, {V::boolean(false)}}}, std::nullopt});
        cases.push_back({{{name, {str("on")}}}, mismatch0});
        cases.push_back({{{name, {V::boolean(true), V::boolean(true)}}},
                         "Invalid directive '" + name + "': expected 1 argument(s), got 2"});
    }
    // Pairs worth noting: a carriage return in a plain string fails while a tab and non-ASCII
    // bytes pass, and a line break in interpolated text passes because that text is not examined
    // during validation.
    const std::vector<Case> more = {
        {{{"file_cache_control", {V::boolean(false)}}}, std::nullopt},
        {{{"file_cache_control", {V::boolean(true)}}}, mismatch0},
        {{{"file_cache_control", {V::number(60)}}}, mismatch0},
        {{{"file_cache_control", {str("a"), str("b")}}},
         "Invalid directive 'file_cache_control': expected 1 argument(s), got 2"},
        {{{"file_cache_control", {str("no-cache\r")}}},
         "`file_cache_control` value is not a valid Cache-Control header value; it must not "
         "contain control bytes or line breaks"},
        {{{"file_cache_control", {str("max-age=1\t\xc3\xa9")}}}, std::nullopt},
        {{{"file_cache_control", {interp("a\nb")}}}, std::nullopt},
        {{{"mime_type", {str(".js"), str("text/javascript")}}}, std::nullopt},
        {{{"mime_type", {}}}, std::nullopt},
        {{{"mime_type", {V::number(1), str("text/plain")}}}, mismatch0},
        {{{"mime_type", {str("js"), interp("text/javascript")}}},
         "Invalid directive: argument type mismatch at position 1"},
        {{{"mime_type", {str("js")}}},
         "Invalid directive 'mime_type': expected 2 argument(s), got 1"},
        {{{"mime_type", {str("js"), str("text/\x01")}}},
         "`mime_type` value is not a valid Content-Type header value; it must not contain "
         "control bytes or line breaks"},
        {{{"error_page", {V::number(404), str("/404.html")}}}, std::nullopt},
        {{{"error_page", {str("404"), str("500"), interp("/e.html")}}}, std::nullopt},
        {{{"error_page", {}}}, std::nullopt},
        {{{"error_page", {str("/only.html")}}}, std::nullopt},
        {{{"error_page", {V::number(404), V::boolean(true)}}},
         "Invalid directive 'error_page': argument type mismatch at position 1"},
        {{{"error_page", {V::floating(4.5), str("x")}}},
         "Invalid directive 'error_page': argument type mismatch at position 0"},
        // The first error wins: compressed is checked before mime_type.
        {{{"mime_type", {str("js")}}, {"compressed", {str("yes")}}}, mismatch0},
    };
    cases.insert(cases.end(), more.begin(), more.end());

    StaticFileValidator validator;
    for (const Case& c : cases) {
        core::ValidationContext context;
        auto result = validator.validate(block(c.directives), context);
        // Names the first directive in failure output, since all cases share these assertions.
        const std::string label = c.directives.front().name;
        if (c.error) {
            // Must stop the test here, because the next line reads the error, which exists just
            // when the result failed.
            ASSERT_FALSE(result) << label;
            EXPECT_EQ(result.error().message, *c.error) << label;
        } else {
            EXPECT_TRUE(result) << label << ": " << (result ? "" : result.error().message);
        }
    }
}

TEST(StaticFileValidator, ClaimsAndSpans) {
    StaticFileValidator validator;
    {
        core::ValidationContext context;
        auto result = validator.validate(
            block({{"mime_type", {str("js")}, 7}, {"compressed", {str("yes")}, 3}}), context);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().span, at(3));
        EXPECT_TRUE(context.is_handled("compressed"));
        EXPECT_FALSE(context.is_handled("mime_type")) << "what follows the error stays unclaimed";
    }
    {
        core::ValidationContext context;
        auto result = validator.validate(
            block({{"file_cache_control", {str("x\ny", 9)}, 8}, {"root", {str("/srv")}}}), context);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().span, at(9)) << "the header-value error points at the argument";
        EXPECT_TRUE(context.is_handled("file_cache_control"));
        EXPECT_FALSE(context.is_handled("root"));
    }
    {
        core::ValidationContext context;
        // An empty block succeeds and claims nothing.
        EXPECT_TRUE(validator.validate(ServerConfigurationBlock{}, context));
        EXPECT_TRUE(context.handled_directives.empty());
    }
}

TEST(StaticFileValidator, DirectoryListingAdvice) {
    StaticFileValidator validator;
    const std::string advice =
        "`directory_listing` exposes generated indexes for directories without index files; "
        "enable it only for intentionally public file listings";
    struct Case {
        std::vector<Directive> directives;
        bool warned;
    };
    const Case cases[] = {
        {{{"directory_listing", {}, 4}}, true},
        {{{"directory_listing", {V::boolean(true)}, 4}}, true},
        {{{"directory_listing", {V::boolean(false)}, 4}}, false},
        {{{"directory_listing", {V::boolean(false)}, 4}, {"directory_listing", {}, 5}}, false},
    };
    for (const Case& c : cases) {
        core::ValidationContext context;
        // Set so that the test can see the scope carried over into the diagnostic.
        context.scope = "example.com";
        ASSERT_TRUE(validator.validate(block(c.directives), context));
        // An assertion rather than an expectation, since `front()` below needs an element.
        ASSERT_EQ(context.diagnostics.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            const auto& d = context.diagnostics.front();
            EXPECT_EQ(d.kind, core::DiagnosticKind::BestPracticeViolation);
            EXPECT_EQ(d.message, advice);
            EXPECT_EQ(d.scope, "example.com");
            EXPECT_EQ(d.span, at(4));
        }
    }
}

TEST(StaticFileModuleLoader, RegistersStagesValidatorsAndDocs) {
    StaticFileModuleLoader loader;
    auto registries = std::make_shared<core::TypedRegistries>();
    // The returned registries replace the old pointer, and all lookups below go through the
    // result.
    registries = loader.register_stages(registries);

    auto files = core::registry_get<core::FileStageRegistry>(*registries);
    ASSERT_TRUE(files);
    files->read([](const auto& entries) {
        // Inside the lambda a failed assertion leaves the lambda alone; the rest of the test still
        // runs.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "directory_listing");
        // The two stages name each other from both sides, one before and one after, so either
        // constraint alone fixes their order.
        EXPECT_EQ(entries[0].constraints,
                  std::vector{core::StageConstraint::before("static_file")});
        EXPECT_EQ((*entries[0].factory)()->name(), "directory_listing");
        EXPECT_EQ(entries[1].name, "static_file");
        EXPECT_EQ(entries[1].constraints,
                  std::vector{core::StageConstraint::after("directory_listing")});
        auto stage = (*entries[1].factory)();
        EXPECT_EQ(stage->name(), "static_file");
        // The constraints are held by the registration and by the stage it creates; this keeps the
        // two from drifting apart.
        EXPECT_EQ(stage->constraints(), entries[1].constraints);
    });
    auto errors = core::registry_get<core::ErrorStageRegistry>(*registries);
    ASSERT_TRUE(errors) << "created when no earlier module made it";
    errors->read([](const auto& entries) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "error_page");
        EXPECT_TRUE(entries[0].constraints.empty());
    });

    core::ConfigurationValidators validators;
    core::ProtocolValidators protocol;
    // Both registrations use the same loader object, and the comparison below expects them to hand
    // out the same validator.
    loader.register_validators(validators);
    loader.register_protocol_validators(protocol);
    ASSERT_EQ(validators.size(), 1u);
    // Indexing the map creates an empty list when "http" is absent, so the size has to be asserted
    // before element 0 is read.
    ASSERT_EQ(protocol["http"].size(), 1u);
    EXPECT_EQ(validators[0], protocol["http"][0]) << "one shared validator";

    core::DirectiveDocs docs;
    loader.directive_docs(docs);
    ASSERT_EQ(docs.size(), 1u);
    const auto& top = docs.at(std::nullopt);
    std::vector<std::string_view> names;
    for (const auto& doc : top) {
        names.push_back(doc.name);
        EXPECT_FALSE(doc.global_only);
        // Asserted because the two lines after it dereference the optional.
        ASSERT_TRUE(doc.applicable_protocols);
        EXPECT_EQ(doc.applicable_protocols->size(), 1u);
        EXPECT_EQ(doc.applicable_protocols->front(), "http");
    }
    // The same eight names in the same order as the validator's rule table. The positions used
    // below depend on it: 1 is `precompressed` and 5 is `mime_type`.
    EXPECT_EQ(names,
              (std::vector<std::string_view>{"compressed", "precompressed", "etag",
                                             "directory_listing", "file_cache_control", "mime_type",
                                             "error_page", "error_page_placeholders"}));
    EXPECT_EQ(top[1].description,
              "This directive enables serving pre-compressed static files (.zst, .br, .gz, .zz).");
    EXPECT_EQ(top[5].usage, "mime_type <.ext> <type>");
}

}  // namespace
}  // namespace tarvex::http_static
