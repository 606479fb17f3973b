/*
 * Checks how conditions are compiled, how they are evaluated against a request, and how the
 * operands turn into text. Most tests go through holds, which compiles a list of expressions with
 * compile_condition_matcher and hands the result to condition_holds together with a context built
 * by context_with. The remaining tests call the building blocks directly: list membership, the
 * text of floats, and the wildcard matcher on host labels. No state is shared between tests, as
 * each builds its own context.
 */
#include "modules/http-server/config/condition.hpp"

#include <gtest/gtest.h>

#include "types/http/http_context.hpp"

namespace tarvex::http_server {
namespace {

using core::MatcherOperand;
using core::MatcherOperator;
using core::ServerConfigurationMatcherExpr;

// The Identifier wrapper sets a variable apart from plain text: var("a") is looked up in the
// context, while str("a") stands for the letter itself.
MatcherOperand var(std::string name) {
    return {MatcherOperand::Identifier{std::move(name)}};
}
MatcherOperand str(std::string text) {
    return {std::move(text)};
}
MatcherOperand num(std::int64_t n) {
    return {n};
}
MatcherOperand flt(double f) {
    return {f};
}

http::HttpContext context_with(std::string path,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::HttpContext context;
    context.request.emplace();
    // The parse result is dereferenced unchecked, so callers must pass a target that Uri::parse
    // accepts; "*" is one too.
    context.request->uri = *http::Uri::parse(path);
    for (auto& [name, value] : headers) {
        context.request->headers.append(name, value);
    }
    return context;
}

bool holds(std::vector<ServerConfigurationMatcherExpr> exprs, const http::HttpContext& context,
           bool negated = false) {
    // Meant for expressions that compile. Patterns that must be refused are given to
    // compile_condition_matcher directly further down.
    auto matcher = compile_condition_matcher(ConditionKey{std::move(exprs), negated});
    EXPECT_TRUE(matcher) << matcher.error().message();
    return condition_holds(*matcher, context);
}

TEST(Conditions, OperatorsAndAbsentValues) {
    // x-pattern holds a pattern that does not compile and x-ok one that does. x-missing and x-none
    // are left out on purpose, so that they read as absent.
    auto context = context_with("/api/x", {{"x-pattern", "(?=x)"}, {"x-ok", "^/api"}});
    struct Case {
        MatcherOperand left;
        MatcherOperator op;
        MatcherOperand right;
        bool expected;
        const char* why;
    };
    const Case cases[] = {
        {var("request.header.x-missing"), MatcherOperator::Eq, str("a"), false, "absent == text"},
        {var("request.header.x-missing"), MatcherOperator::NotEq, str("a"), true, "absent != text"},
        {var("request.header.x-missing"), MatcherOperator::Eq, var("request.header.x-none"), true,
         "absent == absent"},
        {var("request.header.x-missing"), MatcherOperator::NotEq, var("request.header.x-none"),
         false, "absent != absent"},
        {str("a"), MatcherOperator::NotEq, var("request.header.x-none"), true, "text != absent"},
        {var("request.header.x-missing"), MatcherOperator::Regex, str("."), false, "absent ~"},
        {var("request.header.x-missing"), MatcherOperator::NotRegex, str("."), true, "absent !~"},
        {var("request.header.x-missing"), MatcherOperator::In, str("a"), false, "absent in"},
        {str("a"), MatcherOperator::In, var("request.header.x-none"), false, "in absent"},
        {num(10), MatcherOperator::Eq, str("10"), true, "integers compare as text"},
        {num(-3), MatcherOperator::Eq, str("-3"), true, "negative integer"},
        {flt(2.0), MatcherOperator::Eq, str("2"), true, "integral float has no fraction"},
        {flt(0.5), MatcherOperator::Eq, str("0.5"), true, "float"},
        {str("A"), MatcherOperator::Eq, str("a"), false, "case-sensitive"},
        {var("request.uri.path"), MatcherOperator::Regex, str("^/api"), true, "anchored match"},
        {str("/docs/api"), MatcherOperator::Regex, str("^/api"), false, "anchored miss"},
        {str("/docs/api"), MatcherOperator::Regex, str("api"), true, "unanchored"},
        {var("request.uri.path"), MatcherOperator::Regex, var("request.header.x-ok"), true,
         "pattern from a variable"},
        {var("request.uri.path"), MatcherOperator::Regex, var("request.header.x-pattern"), false,
         "invalid pattern from a variable"},
        {var("request.uri.path"), MatcherOperator::NotRegex, var("request.header.x-pattern"), true,
         "invalid pattern from a variable, negated"},
        {str("x1"), MatcherOperator::Regex, num(1), true, "numeric literal pattern"},
    };
    for (const Case& c : cases) {
        // The expression takes both operands first and the operator last, unlike the rows above,
        // which read left to right.
        EXPECT_EQ(holds({{c.left, c.right, c.op}}, context), c.expected) << c.why;
    }
}

TEST(Conditions, ListMembership) {
    struct Case {
        const char* left;
        const char* right;
        bool expected;
    };
    // Items are compared without regard to case or surrounding blanks, Unicode ones included, and
    // empty items are skipped. A q parameter changes the match: "en" is found in "en-US;q=0.8" but
    // not in a bare "en-US". Another parameter does not: "en;level=1" is not "en".
    const Case cases[] = {
        {"en", "fr, EN", true},          {"en", "en;level=1", false},
        {"en", "en-US;q=0.8, fr", true}, {"en", "en-US", false},
        {"en", "fr,,en", true},          {"en", "english, fr", false},
        {"en", "\u00a0en\u3000", true},  {"de", "en;q=0.5", false},
        {"en", "en;q=0.5", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list_contains(c.right, c.left), c.expected) << c.left << " in " << c.right;
    }
}

// The request URI keeps encoded dot segments and encoded slashes (the routing path has them
// removed); a condition on the path reads it as routing and the file lookup do.
TEST(Conditions, PathIsReadWithoutDotSegments) {
    // In "/x/%2E%2E/private/a.html" the encoded dots decode to ".." and take "x" away, which
    // leaves "/private/a.html". Climbing stops at the root, runs of slashes become one, and a
    // segment such as "..c" is an ordinary name.
    const std::pair<const char*, const char*> cases[] = {
        {"/private/a.html", "/private/a.html"},
        {"/%2E/private/a.html", "/private/a.html"},
        {"/x/%2E%2E/private/a.html", "/private/a.html"},
        {"/%2F%2Fprivate/a.html", "/private/a.html"},
        {"/private/%2E/", "/private/"},
        {"/%2E", "/"},
        {"/%2E%2E/%2E%2E/a", "/a"},
        {"/a.b/..c/", "/a.b/..c/"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"*", "*"},
    };
    for (const auto& [uri, path] : cases) {
        EXPECT_TRUE(
            holds({{var("request.uri.path"), str(path), MatcherOperator::Eq}}, context_with(uri)))
            << uri;
    }
}

// The expressions are joined by "and", and negation flips the joined result, not each expression.
// An empty list therefore holds, and its negation does not.
TEST(Conditions, NegationAndShortCircuit) {
    auto context = context_with("/x");
    const ServerConfigurationMatcherExpr is_false{str("a"), str("b"), MatcherOperator::Eq};
    const ServerConfigurationMatcherExpr is_true{str("a"), str("a"), MatcherOperator::Eq};
    EXPECT_FALSE(holds({is_false}, context));
    EXPECT_TRUE(holds({is_false}, context, true));
    EXPECT_FALSE(holds({is_true, is_false}, context));
    EXPECT_TRUE(holds({is_true, is_false}, context, true)) << "if_not: one false is enough";
    EXPECT_FALSE(holds({is_true, is_true}, context, true));
    EXPECT_TRUE(holds({}, context));
    EXPECT_FALSE(holds({}, context, true));
}

TEST(Conditions, LiteralPatternsCompileOnceOrFail) {
    auto ok = compile_condition_matcher(
        ConditionKey{{{var("request.uri.path"), str("^/a+$"), MatcherOperator::Regex}}, false});
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->exprs[0].regex);
    // A variable pattern is compiled at request time only.
    auto late = compile_condition_matcher(ConditionKey{
        {{var("request.uri.path"), var("request.header.p"), MatcherOperator::Regex}}, false});
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->exprs[0].regex);
    // The negated operator matters here: an invalid pattern from a variable makes NotRegex true,
    // so a literal one that slipped through would hold for every request. It has to fail at
    // compile time instead.
    for (const char* pattern : {"(?=x)", "(a)\\1", "(?<!a)b", "[z-a]"}) {
        auto bad = compile_condition_matcher(ConditionKey{
            {{var("request.uri.path"), str(pattern), MatcherOperator::NotRegex}}, false});
        EXPECT_FALSE(bad) << pattern;
    }
}

// The texts carry no exponent and no padding digits, since equality compares text: 2.0 must equal
// "2".
TEST(Conditions, FloatTexts) {
    EXPECT_EQ(float_operand_text(2.0), "2");
    EXPECT_EQ(float_operand_text(-0.25), "-0.25");
    EXPECT_EQ(float_operand_text(1e21), "1000000000000000000000");
    EXPECT_EQ(float_operand_text(0.1), "0.1");
    EXPECT_EQ(float_operand_text(std::nan("")), "NaN");
    EXPECT_EQ(float_operand_text(-INFINITY), "-inf");
}

TEST(Conditions, WildcardTakesTheRunOfLabels) {
    http::HttpContext context;
    KeyViews keys;
    split_host_labels("a.b.example.com", keys);
    // Two of the four labels are left at position 2 and the wildcard takes both. At position 4
    // none is left, so it does not match, which is why "*.example.com" leaves out "example.com"
    // itself.
    auto [holds_at_2, consumed] = matcher_matches(WildcardMatcher{}, keys, 2, context);
    EXPECT_TRUE(holds_at_2);
    EXPECT_EQ(consumed, 2u);
    auto [holds_at_end, none] = matcher_matches(WildcardMatcher{}, keys, 4, context);
    EXPECT_FALSE(holds_at_end);
    EXPECT_EQ(none, 0u);
}

}  // namespace
}  // namespace tarvex::http_server
