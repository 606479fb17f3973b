/*
 * Checks the `rate_limit` and `rate_limit_backend` directives and turns a rule block into a
 * RateLimitRule. Validation walks every entry of a directive and stops at the first problem,
 * returning an error with the place it was found. Reading is separate and lenient: it looks at the
 * first entry of each directive and falls back to a default where a value is missing or unusable.
 * Both sides share parse_rate_limit_key, so they agree on which keys exist. A change to a
 * directive usually has to be made in the name table, the checks and the reader together.
 */
#include "modules/http-ratelimit/rate_limit_config.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "modules/http-ratelimit/backends/rate_limit_backend.hpp"

namespace tarvex::http_ratelimit {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::validation_error;
using core::ValidationResult;

// Matching is exact and case-sensitive. "request.header.X-Api" gives the header name "X-Api" with
// its case kept.
std::optional<RateLimitKeyType> parse_rate_limit_key(std::string_view text) {
    constexpr std::string_view header_prefix = "request.header.";
    if (text == "remote_address") {
        return RateLimitKeyType{RateLimitKeyType::Kind::RemoteAddress, {}};
    }
    if (text == "uri") {
        return RateLimitKeyType{RateLimitKeyType::Kind::Uri, {}};
    }
    // Strictly longer than the prefix, so that "request.header." with no name after it is refused.
    if (text.size() > header_prefix.size() &&
        text.substr(0, header_prefix.size()) == header_prefix) {
        return RateLimitKeyType{RateLimitKeyType::Kind::Header,
                                std::string(text.substr(header_prefix.size()))};
    }
    return std::nullopt;
}

// Text made from the numbers that shape the buckets and from the key. With rate 10, burst 5 and a
// TTL of 600 it starts "cap:15|rate:10|ttl:600", the capacity being rate plus burst. deny_status,
// throttle and log_rejections are not part of it, so rules that differ only in those have equal
// signatures.
std::string RateLimitRule::signature() const {
    std::string_view kind = key.kind == RateLimitKeyType::Kind::RemoteAddress ? "ip"
                            : key.kind == RateLimitKeyType::Kind::Uri
                                ? "uri"
                                : std::string_view(key.header);
    return fmt::format("cap:{}|rate:{}|ttl:{}|max:{}|key:{}", rate + burst, rate, bucket_ttl,
                       max_buckets, kind);
}

namespace {

// The first argument of the directive's first entry, or null when the directive is absent or bare.
// Later entries of a repeated directive are not looked at. The pointer refers into the block and
// must not outlive it.
const ServerConfigurationValue* first_arg(const ServerConfigurationBlock& block,
                                          std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return nullptr;
    }
    return &entries->front().args[0];
}

// Absent: false; a boolean: its value; present otherwise: true.
bool optional_flag(const ServerConfigurationBlock& block, std::string_view name) {
    if (!block.has(name)) {
        return false;
    }
    const ServerConfigurationValue* value = first_arg(block, name);
    const bool* flag = value ? value->as_boolean() : nullptr;
    // A bare `throttle` has no argument to read and counts as switched on.
    return flag == nullptr || *flag;
}

// The time to live in whole seconds, from an integer, a float or a duration text. A missing value,
// or one that can't be used as a duration, becomes 600.
std::uint64_t read_bucket_ttl(const ServerConfigurationValue* value) {
    if (value == nullptr) {
        return 600;
    }
    if (const std::int64_t* n = value->as_number()) {
        return static_cast<std::uint64_t>(*n);
    }
    if (const double* f = value->as_float()) {
        // NaN, infinities and negative values must be caught before the cast, as converting them
        // to an unsigned integer is undefined.
        if (!std::isfinite(*f) || *f < 0) {
            return 600;
        }
        // The cap stays below the largest 64-bit unsigned value, about 1.84e19, which keeps the
        // cast defined. Fractions are cut off: 2.9 becomes 2.
        return static_cast<std::uint64_t>(std::min(*f, 1.8e19));
    }
    if (const std::string* text = value->as_string()) {
        auto parsed = core::parse_duration(*text);
        // duration_cast truncates, so a parsed duration of less than one second gives 0.
        return parsed ? static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(*parsed).count())
                      : 600;
    }
    return 600;
}

}  // namespace

// Builds a rule from a `rate_limit` entry, or nothing when the entry has no block, its block is
// empty, or `rate` is missing, not an integer or not positive. Other directives can't make it
// fail: a value out of range leaves the rule's default in place.
std::optional<RateLimitRule> read_rate_limit_rule(const ServerConfigurationDirectiveEntry& entry) {
    if (!entry.children || entry.children->directives->empty()) {
        return std::nullopt;
    }
    const ServerConfigurationBlock& block = *entry.children;
    const ServerConfigurationValue* rate = first_arg(block, "rate");
    const std::int64_t* rate_value = rate ? rate->as_number() : nullptr;
    if (rate_value == nullptr || *rate_value <= 0) {
        return std::nullopt;
    }
    RateLimitRule rule;
    rule.rate = static_cast<std::uint64_t>(*rate_value);
    if (const ServerConfigurationValue* burst = first_arg(block, "burst")) {
        // The sign is tested before the cast, since -1 would otherwise turn into an enormous
        // burst.
        if (const std::int64_t* n = burst->as_number(); n && *n >= 0) {
            rule.burst = static_cast<std::uint64_t>(*n);
        }
    }
    if (const ServerConfigurationValue* key = first_arg(block, "key")) {
        if (const std::string* text = key->as_string()) {
            // Text that names no known key gives a default-constructed key type instead of
            // dropping the rule.
            rule.key = parse_rate_limit_key(*text).value_or(RateLimitKeyType{});
        }
    }
    if (const ServerConfigurationValue* status = first_arg(block, "deny_status")) {
        // The range test also guarantees that the value fits the 16-bit field.
        if (const std::int64_t* n = status->as_number(); n && *n >= 100 && *n <= 599) {
            rule.deny_status = static_cast<std::uint16_t>(*n);
        }
    }
    rule.bucket_ttl = read_bucket_ttl(first_arg(block, "bucket_ttl"));
    if (const ServerConfigurationValue* max = first_arg(block, "max_buckets")) {
        if (const std::int64_t* n = max->as_number(); n && *n > 0) {
            rule.max_buckets = static_cast<std::uint64_t>(*n);
        }
    }
    rule.throttle = optional_flag(block, "throttle");
    rule.log_rejections = optional_flag(block, "log_rejections");
    return rule;
}

namespace {

// The directives accepted inside a `rate_limit` block. A name missing here is rejected as unknown,
// even if the reader handles it.
constexpr std::string_view kRuleNames[] = {"rate",        "burst",      "key",
                                           "deny_status", "bucket_ttl", "max_buckets",
                                           "zone",        "throttle",   "log_rejections"};
constexpr std::string_view kBackendNames[] = {"type", "url", "key_prefix", "timeout", "fail_open"};

// Common wording for the messages below, with the name in backquotes and a dash before the reason:
// Invalid `rate` — must be >= 1.
std::string invalid(std::string_view name, std::string_view reason) {
    return fmt::format("Invalid `{}` \u2014 {}", name, reason);
}

// An absent directive passes, so a required one needs its own presence check. An entry with no
// argument fails as not being an integer. Every repeated entry is checked, not just the one the
// reader uses.
ValidationResult integer_at_least(const ServerConfigurationBlock& block, std::string_view name,
                                  std::int64_t minimum) {
    if (const auto* entries = block.find(name)) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            const std::int64_t* n = entry.args.empty() ? nullptr : entry.args[0].as_number();
            if (n == nullptr) {
                return validation_error(invalid(name, "must be an integer value"),
                                        core::directive_entry_span(entry));
            }
            if (*n < minimum) {
                return validation_error(invalid(name, fmt::format("must be >= {}", minimum)),
                                        core::directive_entry_span(entry));
            }
        }
    }
    return {};
}

// Both modes ask for exactly one string and no nested block; `global` decides the order of the
// tests and the wording about the block. An entry with two arguments and a block is reported for
// its argument count in global mode, and for its block otherwise.
ValidationResult check_zone_entries(const ServerConfigurationBlock& block, bool global) {
    if (const auto* entries = block.find("zone")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            const auto span = core::directive_entry_span(entry);
            if (global) {
                if (entry.args.size() != 1) {
                    return validation_error(
                        invalid("zone", "expected exactly one string argument (the zone name)"),
                        span);
                }
                if (!entry.args[0].is_string()) {
                    return validation_error(invalid("zone", "expected a string value"), span);
                }
                if (entry.children) {
                    return validation_error(
                        invalid("zone", "zone definition should not have a nested block"), span);
                }
            } else {
                if (entry.children) {
                    return validation_error(
                        invalid("zone", "expected a string argument, not a block"), span);
                }
                if (entry.args.size() != 1) {
                    return validation_error(
                        invalid("zone", "expected exactly one string argument (the zone name)"),
                        span);
                }
                if (!entry.args[0].is_string()) {
                    return validation_error(invalid("zone", "expected a string value"), span);
                }
            }
        }
    }
    return {};
}

// A flag without an argument is accepted, matching optional_flag, which reads it as true.
ValidationResult check_flag(const ServerConfigurationBlock& block, std::string_view name) {
    if (const auto* entries = block.find(name)) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (!entry.args.empty() && !entry.args[0].is_boolean()) {
                return validation_error(invalid(name, "expected a boolean value"),
                                        core::directive_entry_span(entry));
            }
        }
    }
    return {};
}

// Checks one rule block. `owner` is the entry holding the block and supplies a position when the
// block has none of its own. `allow_zone` decides whether `zone` counts as a known directive.
ValidationResult check_rule_block(const ServerConfigurationBlock& block,
                                  const ServerConfigurationDirectiveEntry& owner, bool allow_zone) {
    // Unknown names come before the test for `rate`, so a block with `rates 10` is reported for
    // the misspelt directive and not for a missing one.
    for (const auto& [name, entries] : *block.directives) {
        const bool known =
            std::find(std::begin(kRuleNames), std::end(kRuleNames), name) != std::end(kRuleNames) &&
            (allow_zone || name != "zone");
        if (!known) {
            return validation_error(invalid(name, "unknown directive in rate_limit block"),
                                    core::directive_span(block, name));
        }
    }
    if (!block.has("rate")) {
        return validation_error(invalid("rate_limit", "missing required `rate` directive"),
                                block.span ? block.span : core::directive_entry_span(owner));
    }
    // The presence test above is still needed, because integer_at_least passes when the directive
    // is absent. The minimum of 1 matches the reader, which gives no rule for a rate of 0; a burst
    // of 0 is valid.
    if (auto r = integer_at_least(block, "rate", 1); !r)
        return r;
    if (auto r = integer_at_least(block, "burst", 0); !r)
        return r;
    if (const auto* entries = block.find("key")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // A `key` without an argument is let through; the reader then finds no first argument
            // and keeps the rule's default key. A bare `deny_status` below is treated the same
            // way.
            if (entry.args.empty()) {
                continue;
            }
            const std::string* text = entry.args[0].as_string();
            if (text == nullptr) {
                return validation_error(invalid("key", "must be a string value"),
                                        core::directive_entry_span(entry));
            }
            // The same parser the reader uses, so a key accepted here is not replaced by the
            // default later.
            if (!parse_rate_limit_key(*text)) {
                return validation_error(
                    invalid("key", fmt::format("must be one of: remote_address, uri, "
                                               "request.header.<name> (got '{}')",
                                               *text)),
                    core::directive_entry_span(entry));
            }
        }
    }
    if (const auto* entries = block.find("deny_status")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (entry.args.empty()) {
                continue;
            }
            const std::int64_t* n = entry.args[0].as_number();
            if (n == nullptr) {
                return validation_error(invalid("deny_status", "must be an integer value"),
                                        core::directive_entry_span(entry));
            }
            if (*n < 100 || *n > 599) {
                return validation_error(
                    invalid("deny_status", "must be a valid HTTP status code (100-599)"),
                    core::directive_entry_span(entry));
            }
        }
    }
    if (auto r = integer_at_least(block, "bucket_ttl", 1); !r)
        return r;
    if (auto r = integer_at_least(block, "max_buckets", 1); !r)
        return r;
    if (auto r = check_flag(block, "throttle"); !r)
        return r;
    if (auto r = check_flag(block, "log_rejections"); !r)
        return r;
    return check_zone_entries(block, false);
}

// Accepts integers from 0 up, finite floats from 0 to just under 9.2e9, and text that
// parse_duration understands. Zero is allowed in both numeric forms.
bool valid_timeout(const ServerConfigurationValue& value) {
    if (const std::int64_t* n = value.as_number()) {
        return *n >= 0;
    }
    if (const double* f = value.as_float()) {
        return std::isfinite(*f) && *f >= 0 && *f < 9.2e9;
    }
    if (const std::string* text = value.as_string()) {
        return core::parse_duration(*text).has_value();
    }
    return false;
}

// Checks one `rate_limit_backend` entry: its shape first, then unknown names, then each
// directive's values. The result is the first failure met in that order.
ValidationResult check_backend(const ServerConfigurationDirectiveEntry& entry) {
    const auto span = core::directive_entry_span(entry);
    if (!entry.children) {
        return validation_error(invalid("rate_limit_backend",
                                        "expected a block with `type`, `url`, `key_prefix`, "
                                        "`timeout` and `fail_open` directives"),
                                span);
    }
    if (!entry.args.empty()) {
        return validation_error(
            invalid("rate_limit_backend", "expected no arguments, only a block"), span);
    }
    const ServerConfigurationBlock& block = *entry.children;
    for (const auto& [name, entries] : *block.directives) {
        if (std::find(std::begin(kBackendNames), std::end(kBackendNames), name) ==
            std::end(kBackendNames)) {
            return validation_error(invalid(name, "unknown directive in rate_limit_backend block"),
                                    core::directive_span(block, name));
        }
    }
    // Stays empty when there is no `type` line, and an empty optional does not compare equal to
    // Redis, so `url` is then not demanded.
    std::optional<RateLimitBackendKind> kind;
    if (const auto* entries = block.find("type")) {
        for (const ServerConfigurationDirectiveEntry& line : *entries) {
            const auto at = core::directive_entry_span(line);
            if (line.args.empty()) {
                return validation_error(invalid("type", "must be one of: memory, redis"), at);
            }
            const std::string* text = line.args[0].as_string();
            if (text == nullptr) {
                return validation_error(invalid("type", "must be a string value"), at);
            }
            auto parsed = parse_backend_kind(*text);
            if (!parsed) {
                return validation_error(
                    invalid("type", fmt::format("must be one of: memory, redis (got '{}')", *text)),
                    at);
            }
            if (line.children) {
                return validation_error(invalid("type", "expected a string argument, not a block"),
                                        at);
            }
            // Each `type` line overwrites the one before, so the last decides whether `url` is
            // required: `type redis` followed by `type memory` does not need one.
            kind = parsed;
        }
    }
    if (const auto* entries = block.find("url")) {
        for (const ServerConfigurationDirectiveEntry& line : *entries) {
            const auto at = core::directive_entry_span(line);
            if (line.args.size() != 1 || !line.args[0].is_string()) {
                return validation_error(
                    invalid("url", "expected exactly one string argument (the Redis/Valkey URL)"),
                    at);
            }
            if (line.children) {
                return validation_error(invalid("url", "expected a string argument, not a block"),
                                        at);
            }
            std::string lowered = *line.args[0].as_string();
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // rfind with position 0 can only match at the start, which makes it a prefix test that
            // doesn't search the rest of the URL.
            if (lowered.rfind("redis://", 0) != 0 && lowered.rfind("rediss://", 0) != 0 &&
                lowered.rfind("valkey://", 0) != 0) {
                return validation_error(
                    invalid("url", "must start with redis://, rediss:// or valkey://"), at);
            }
        }
    }
    // Placed after the `type` loop because it needs the final kind. It is reported at the whole
    // entry, as there is no `url` line to point to.
    if (kind == RateLimitBackendKind::Redis && !block.has("url")) {
        return validation_error(
            invalid("rate_limit_backend", "`url` is required when `type redis` is set"), span);
    }
    if (const auto* entries = block.find("key_prefix")) {
        for (const ServerConfigurationDirectiveEntry& line : *entries) {
            if (line.args.size() != 1 || !line.args[0].is_string()) {
                return validation_error(
                    invalid("key_prefix", "expected exactly one string argument"),
                    core::directive_entry_span(line));
            }
        }
    }
    if (const auto* entries = block.find("timeout")) {
        for (const ServerConfigurationDirectiveEntry& line : *entries) {
            if (line.args.empty() || !valid_timeout(line.args[0])) {
                return validation_error(
                    invalid("timeout",
                            "must be milliseconds (like 200) or a duration (like \"2s\")"),
                    core::directive_entry_span(line));
            }
        }
    }
    if (const auto* entries = block.find("fail_open")) {
        for (const ServerConfigurationDirectiveEntry& line : *entries) {
            // A bare `fail_open` passes, as the rule flags do in check_flag.
            if (!line.args.empty() && !line.args[0].is_boolean()) {
                return validation_error(invalid("fail_open", "expected a boolean value"),
                                        core::directive_entry_span(line));
            }
        }
    }
    return {};
}

}  // namespace

// Validates both directives in one block, `rate_limit` first. Each is marked as handled as soon as
// it is found, before its entries are checked, so the mark says the name is known to this module
// and not that its contents are valid.
ValidationResult RateLimitValidator::validate(const ServerConfigurationBlock& block,
                                              core::ValidationContext& context) const {
    if (const auto* entries = block.find("rate_limit")) {
        context.mark_handled("rate_limit");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // An entry without a block holds no rule to check, and read_rate_limit_rule gives
            // nothing for it.
            if (!entry.children) {
                continue;
            }
            const ServerConfigurationBlock& rule = *entry.children;
            // In a global block, the presence of `zone` selects the zone checks. Without it the
            // block is checked as a plain rule, with `zone` left out of the known names; outside
            // the global block `zone` is allowed beside the other directives.
            if (context.global_block && rule.has("zone")) {
                if (auto r = check_zone_entries(rule, true); !r)
                    return r;
                continue;
            }
            if (auto r = check_rule_block(rule, entry, !context.global_block); !r)
                return r;
        }
    }
    if (const auto* entries = block.find("rate_limit_backend")) {
        context.mark_handled("rate_limit_backend");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (auto r = check_backend(entry); !r)
                return r;
        }
    }
    return {};
}

}  // namespace tarvex::http_ratelimit
