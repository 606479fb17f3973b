#pragma once
// The conditions of `if` and `if_not` blocks, and the host-label wildcard: the two kinds of
// keys that a lookup evaluates instead of comparing.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "modules/http-server/config/predicate_key.hpp"

namespace tarvex::http {
struct HttpContext;
}

namespace tarvex::http_server {

// One comparison with its literal pattern compiled once.
struct CompiledMatcherExpr {
    core::MatcherOperand left;
    core::MatcherOperator op = core::MatcherOperator::Eq;
    core::MatcherOperand right;
    // Only for ~ and !~ with a literal right operand.
    std::shared_ptr<const re2::RE2> regex;
};

struct ConditionMatcher {
    std::vector<CompiledMatcherExpr> exprs;
    bool negated = false;
};

struct WildcardMatcher {};

using PredicateMatcher = std::variant<WildcardMatcher, ConditionMatcher>;

// The evaluable form of a Condition key; fails when a literal pattern does not compile, with
// the pattern and the engine's reason.
Result<ConditionMatcher> compile_condition_matcher(const ConditionKey& key);

// Whether the matcher holds at `position`, and how many keys it consumes (the wildcard takes
// the whole run of host labels there; a condition takes none).
std::pair<bool, std::size_t> matcher_matches(const PredicateMatcher& matcher,
                                             std::span<const KeyView> keys, std::size_t position,
                                             const http::HttpContext& context);

bool condition_holds(const ConditionMatcher& matcher, const http::HttpContext& context);

// The text of a literal operand (Identifier operands have none).
std::optional<std::string> literal_operand_text(const core::MatcherOperand& operand);

// The shortest decimal text that reads back as the value, never with an exponent.
std::string float_operand_text(double value);

// Membership of `item` in a plain or weighted (q=) comma-separated list.
bool list_contains(std::string_view list, std::string_view item);

// RE2's options for patterns of conditions: case-sensitive, errors not logged.
re2::RE2::Options condition_regex_options();

}  // namespace tarvex::http_server
