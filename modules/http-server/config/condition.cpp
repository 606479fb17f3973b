/*
 * Evaluates configuration conditions against a request by turning operands into text and comparing
 * the texts. compile_condition_matcher prepares a key once, with its literal patterns compiled;
 * matcher_matches and condition_holds then run the result for each request. A variable that does
 * not resolve is no error: every operator has a defined answer for it, and != and !~ give exactly
 * the opposite of = and ~, also for missing operands and for patterns that do not compile.
 * list_contains serves the In operator.
 */
#include "modules/http-server/config/condition.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "types/http/http_context.hpp"
#include "types/http/request_variables.hpp"

namespace tarvex::http_server {

using core::MatcherOperand;
using core::MatcherOperator;

re2::RE2::Options condition_regex_options() {
    re2::RE2::Options options;
    // regex_search also compiles patterns taken from request variables, so a bad one could
    // otherwise write to the log on every evaluation.
    options.set_log_errors(false);
    return options;
}

// The text decides comparisons: 3.0 becomes "3" and so equals the integer 3, and 1e21 becomes a 1
// with 21 zeros.
std::string float_operand_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Fixed notation of the largest doubles takes a little over 300 digits.
    std::array<char, 400> buffer{};
    // Very small values need even more room than the largest: 5e-324 takes "0." and 324 digits,
    // which still fits with a sign.
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

std::optional<std::string> literal_operand_text(const MatcherOperand& operand) {
    switch (operand.kind()) {
        case MatcherOperand::Kind::Identifier:
            return std::nullopt;
        case MatcherOperand::Kind::String:
            return std::get<std::string>(operand.value);
        case MatcherOperand::Kind::Integer:
            return std::to_string(std::get<std::int64_t>(operand.value));
        case MatcherOperand::Kind::Float:
            return float_operand_text(std::get<double>(operand.value));
    }
    return std::nullopt;
}

Result<ConditionMatcher> compile_condition_matcher(const ConditionKey& key) {
    ConditionMatcher matcher;
    matcher.negated = key.negated;
    matcher.exprs.reserve(key.exprs.size());
    for (const core::ServerConfigurationMatcherExpr& expr : key.exprs) {
        CompiledMatcherExpr compiled{expr.left, expr.op, expr.right, nullptr};
        // A pattern held in a variable is known only per request; its regex stays null and
        // regex_search compiles it then.
        if ((expr.op == MatcherOperator::Regex || expr.op == MatcherOperator::NotRegex) &&
            expr.right.kind() != MatcherOperand::Kind::Identifier) {
            // The dereference holds because only Identifier operands lack text. A number is a
            // pattern too: 42 searches for "42".
            std::string pattern = *literal_operand_text(expr.right);
            // Shared and const, so copies of the matcher use one compiled pattern; an RE2 object
            // itself cannot be copied.
            auto regex = std::make_shared<const re2::RE2>(pattern, condition_regex_options());
            if (!regex->ok()) {
                return make_error("invalid regular expression '{}': {}", pattern, regex->error());
            }
            compiled.regex = std::move(regex);
        }
        matcher.exprs.push_back(std::move(compiled));
    }
    return matcher;
}

namespace {

constexpr std::string_view request_path_variable = "request.uri.path";

// The path as routing and the file lookup read it: "." segments and empty segments dropped,
// ".." taking the segment before it away (never above the root), a trailing "/" kept. The
// request URI keeps encoded dot segments and encoded slashes, which decode into such segments;
// a condition on the path must not see /./private where routing sees /private. A view of
// `path` when there is nothing to drop, else of `storage`.
std::string_view path_without_dot_segments(std::string_view path, std::string& storage) {
    if (path.empty() || path.front() != '/') {
        return path;
    }
    bool clean = true;
    // Looks for a slash followed by a slash or a dot. A name such as "/.well-known" also takes the
    // slow path, which rebuilds it unchanged.
    for (std::size_t i = 0; clean && i + 1 < path.size(); ++i) {
        if (path[i] == '/' && (path[i + 1] == '/' || path[i + 1] == '.')) {
            clean = false;
        }
    }
    if (clean) {
        return path;
    }
    std::string out;
    out.reserve(path.size() + 1);
    std::size_t start = 0;
    // Rebuilds the path segment by segment: "/a/./b//../c/" grows to "/a", then "/a/b", falls back
    // to "/a" at "..", becomes "/a/c" and gets its final slash after the loop. The bound is <= so
    // that the empty segment after a trailing slash ends the loop normally.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "..") {
            // On an empty result there is no slash to find, so ".." at the root leaves it empty.
            const std::size_t cut = out.rfind('/');
            out.resize(cut == std::string::npos ? 0 : cut);
        } else if (!segment.empty() && segment != ".") {
            out.append("/").append(segment);
        }
        start = end + 1;
    }
    // An empty result stands for the root: "/.." and "//" both become "/", with a single slash
    // added even when the input ends in one.
    if (out.empty() || (path.size() > 1 && path.back() == '/')) {
        out.push_back('/');
    }
    storage = std::move(out);
    return storage;
}

// An operand's text: a view into the request, the configuration or `storage`.
class OperandText {
  public:
    // The view may point into this object and must not outlive it, and a second call may overwrite
    // the text of the first. That is why the free function evaluate keeps one object for each
    // side.
    std::optional<std::string_view> evaluate(const MatcherOperand& operand,
                                             const http::HttpContext& context) {
        switch (operand.kind()) {
            case MatcherOperand::Kind::Identifier: {
                const std::string& name = std::get<MatcherOperand::Identifier>(operand.value).name;
                auto value = http::resolve_request_variable(context, name);
                if (!value) {
                    return std::nullopt;
                }
                std::string_view text;
                if (value->is_borrowed()) {
                    text = value->view();
                } else {
                    storage_ = std::move(*value).to_string();
                    text = storage_;
                }
                if (name == request_path_variable) {
                    // The result gets a buffer of its own because `text` may be a view of
                    // storage_, which is still being read.
                    return path_without_dot_segments(text, path_storage_);
                }
                return text;
            }
            case MatcherOperand::Kind::String:
                return std::string_view(std::get<std::string>(operand.value));
            case MatcherOperand::Kind::Integer: {
                // An int64 takes at most 20 characters with its sign, so digits_ always has room.
                auto r = std::to_chars(digits_.data(), digits_.data() + digits_.size(),
                                       std::get<std::int64_t>(operand.value));
                return std::string_view(digits_.data(), r.ptr - digits_.data());
            }
            case MatcherOperand::Kind::Float:
                storage_ = float_operand_text(std::get<double>(operand.value));
                return std::string_view(storage_);
        }
        return std::nullopt;
    }

  private:
    std::string storage_;
    std::string path_storage_;
    std::array<char, 24> digits_{};
};

// Without a compiled pattern `right` must hold a value; evaluate checks this before both calls.
// PartialMatch finds the pattern anywhere in `left`, so a pattern needs ^ and $ to cover the whole
// text.
bool regex_search(const CompiledMatcherExpr& expr, std::string_view left,
                  std::optional<std::string_view> right, bool& compiled_ok) {
    compiled_ok = true;
    if (expr.regex) {
        return re2::RE2::PartialMatch(re2::StringPiece(left.data(), left.size()), *expr.regex);
    }
    // A pattern from a request variable: compiled for this one evaluation.
    re2::RE2 regex(re2::StringPiece(right->data(), right->size()), condition_regex_options());
    if (!regex.ok()) {
        compiled_ok = false;
        return false;
    }
    return re2::RE2::PartialMatch(re2::StringPiece(left.data(), left.size()), regex);
}

bool evaluate(const CompiledMatcherExpr& expr, const http::HttpContext& context) {
    OperandText left_text;
    OperandText right_text;
    const std::optional<std::string_view> left = left_text.evaluate(expr.left, context);
    // With a compiled pattern the right operand is not consulted.
    const bool needs_right = !(
        (expr.op == MatcherOperator::Regex || expr.op == MatcherOperator::NotRegex) && expr.regex);
    const std::optional<std::string_view> right =
        needs_right ? right_text.evaluate(expr.right, context) : std::nullopt;
    switch (expr.op) {
        case MatcherOperator::Eq:
            // Two missing operands count as equal, while a missing one differs from any present
            // one, even from an empty text.
            if (!left) {
                return !right;
            }
            return right && *left == *right;
        case MatcherOperator::NotEq:
            if (!left) {
                return right.has_value();
            }
            return !right || *left != *right;
        case MatcherOperator::Regex: {
            if (!left || (!expr.regex && !right)) {
                return false;
            }
            bool ok = true;
            const bool found = regex_search(expr, *left, right, ok);
            return ok && found;
        }
        case MatcherOperator::NotRegex: {
            // With no text to search or no pattern there can be no match, so !~ holds where ~
            // fails.
            if (!left || (!expr.regex && !right)) {
                return true;
            }
            bool ok = true;
            const bool found = regex_search(expr, *left, right, ok);
            return !ok || !found;
        }
        case MatcherOperator::In:
            // The right operand is the list and the left one the item; if either is missing the
            // condition fails.
            return left && right && list_contains(*right, *left);
    }
    return false;
}

// The bytes of a Unicode white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) {
        return 1;
    }
    if (s.size() >= 2 && c0 == 0xC2) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        // U+0085 (next line) and U+00A0 (no-break space).
        return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;
    }
    if (s.size() >= 3) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        const auto c2 = static_cast<unsigned char>(s[2]);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) {
            return 3;  // U+1680
        }
        if (c0 == 0xE2 && c1 == 0x80 &&
            ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) {
            return 3;  // U+205F
        }
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) {
            return 3;  // U+3000
        }
    }
    return 0;
}

// Tries suffixes of one to three bytes and accepts one only if the white-space character fills it
// exactly. For "a b" the two-byte suffix starts with a space but is longer than it, so nothing is
// cut.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (leading_space(s.substr(s.size() - n)) == n) {
            return n;
        }
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leading_space(s)) {
        s.remove_prefix(n);
    }
    while (std::size_t n = trailing_space(s)) {
        s.remove_suffix(n);
    }
    return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z only; the bytes of other UTF-8 characters must be identical.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Calls `visit` for empty pieces too: "a," gives "a" and "", and an empty list gives one empty
// piece.
template <typename Visit>
void each_piece(std::string_view list, Visit&& visit) {
    std::size_t begin = 0;
    while (true) {
        const std::size_t comma = list.find(',', begin);
        visit(list.substr(
            begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
        if (comma == std::string_view::npos) {
            return;
        }
        begin = comma + 1;
    }
}

}  // namespace

bool list_contains(std::string_view list, std::string_view item) {
    // A list is weighted if it contains "q=" or if it has commas and no blank piece. Only then are
    // parameters after ";" cut off and language prefixes accepted: "en-US,fr" contains "en", while
    // "en-US" alone or "en-US,,fr" does not.
    bool weighted = list.find("q=") != std::string_view::npos;
    if (!weighted && list.find(',') != std::string_view::npos) {
        weighted = true;
        each_piece(list, [&](std::string_view piece) {
            if (trim(piece).empty()) {
                weighted = false;
            }
        });
    }
    bool found = false;
    each_piece(list, [&](std::string_view piece) {
        // each_piece cannot be stopped early, so the pieces after a match are passed over here.
        if (found) {
            return;
        }
        piece = trim(piece);
        if (!weighted) {
            found = equals_ignoring_ascii_case(piece, item);
            return;
        }
        std::string_view token = trim(piece.substr(0, piece.find(';')));
        // The prefix works one way: "en-US;q=0.8" matches the items "en-US" and "en", but a token
        // "en" does not match the item "en-US".
        found = equals_ignoring_ascii_case(token, item) ||
                equals_ignoring_ascii_case(token.substr(0, token.find('-')), item);
    });
    return found;
}

// The expressions are joined by "and", and the first that fails settles the result. Negation
// applies to the whole: a negated matcher holds as soon as one expression fails. Without
// expressions a plain matcher holds and a negated one does not.
bool condition_holds(const ConditionMatcher& matcher, const http::HttpContext& context) {
    for (const CompiledMatcherExpr& expr : matcher.exprs) {
        if (!evaluate(expr, context)) {
            return matcher.negated;
        }
    }
    return !matcher.negated;
}

std::pair<bool, std::size_t> matcher_matches(const PredicateMatcher& matcher,
                                             std::span<const KeyView> keys, std::size_t position,
                                             const http::HttpContext& context) {
    if (std::holds_alternative<WildcardMatcher>(matcher)) {
        // The wildcard needs at least one host label. With two labels followed by another kind of
        // key, position 0 gives {true, 2} and position 2 gives {false, 0}.
        std::size_t end = position;
        while (end < keys.size() && keys[end].kind == PredicateKeyKind::HostLabel) {
            ++end;
        }
        return {end > position, end - position};
    }
    return {condition_holds(std::get<ConditionMatcher>(matcher), context), 0};
}

}  // namespace tarvex::http_server
