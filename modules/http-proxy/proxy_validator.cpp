/*
 * Checks the `proxy` and `proxy_concurrent_conns` directives of a configuration block and gives
 * back the first error met, or success. Control runs from the validator down through the proxy
 * block to its upstream, SRV, circuit breaker, retry budget and health check blocks, with small
 * shared helpers testing one subdirective each. The context travels along and collects handled
 * directive names and warnings, which do not fail validation by themselves. Order matters: type
 * checks come before code that dereferences the checked values, and a block's unknown names are
 * reported once its own checks have passed.
 */
#include "modules/http-proxy/proxy_validator.hpp"

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "modules/http-proxy/proxy_settings.hpp"

namespace tarvex::http_proxy {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::ValidationContext;
using core::ValidationResult;
using Kind = ServerConfigurationValue::Kind;
using Entries = std::vector<ServerConfigurationDirectiveEntry>;

// Names passed to report_unused_subdirectives for the `proxy` block. The table does not validate a
// value: a new subdirective needs its name here and, separately, a check in validate_proxy_block.
constexpr std::string_view proxy_known[] = {"algorithm",
                                            "affinity",
                                            "ca",
                                            "circuit_breaker",
                                            "retry_connection",
                                            "retry_budget",
                                            "max_retries_per_upstream",
                                            "retry_interval",
                                            "keepalive",
                                            "http2",
                                            "http2_only",
                                            "intercept_errors",
                                            "no_verification",
                                            "proxy_header",
                                            "request_header",
                                            "metrics_resolved_ip",
                                            "proxy_concurrent_conns",
                                            "upstream",
                                            "srv"};
constexpr std::string_view circuit_known[] = {"max_fails",
                                              "window",
                                              "open_duration",
                                              "consecutive_passes",
                                              "record_5xx",
                                              "latency_threshold",
                                              "flapping_transitions",
                                              "flapping_window",
                                              "slow_start"};
constexpr std::string_view budget_known[] = {"max_retry_rate", "max_tokens", "refill_rate"};
// Applies to the block of an `upstream` entry. The `srv` block has its own table, so a name meant
// for both has to be added twice.
constexpr std::string_view upstream_known[] = {
    "active_check", "limit",       "idle_timeout",      "unix", "weight", "priority", "cert", "key",
    "logical_dns",  "dns_servers", "connection_timeout"};
constexpr std::string_view active_known[] = {"uri",
                                             "method",
                                             "interval",
                                             "timeout",
                                             "expect_status",
                                             "response_time_threshold",
                                             "body_match",
                                             "consecutive_fails",
                                             "consecutive_passes",
                                             "no_verification"};
// Differs from the upstream table by lacking `unix` and `logical_dns`, which are therefore not
// known names inside an `srv` block.
constexpr std::string_view srv_known[] = {"limit",  "idle_timeout", "dns_servers",
                                          "weight", "priority",     "cert",
                                          "key",    "active_check", "connection_timeout"};

// The kinds the single-value rule asks for: a String, a Number, or text (a String or an
// InterpolatedString).
enum class Want : std::uint8_t { String, Number, Text };

// Tests the variant held by the value without converting it, so a number written as a quoted
// string does not pass as Number.
bool is_kind(const ServerConfigurationValue& v, Want want) {
    switch (want) {
        case Want::String:
            return v.is_string();
        case Want::Number:
            return v.is_number();
        case Want::Text:
            return v.is_string() || v.is_interpolated();
    }
    return false;
}

// Accepts the same two kinds as Want::Text, for arguments read by position (URLs and header
// values) instead of through single_value.
bool is_text(const ServerConfigurationValue& v) {
    return v.is_string() || v.is_interpolated();
}

// An absent subdirective passes, since find gives null for it. A repeated one has each entry
// checked, and the first bad entry decides the error. The count is tested first, which is what
// makes front() valid in the kind test. With `uri "/a" "/b"` the count is 2, so the argument count
// message is returned. After success, callers may read the single argument without testing for it
// again.
ValidationResult single_value(const ServerConfigurationBlock& block, std::string_view label,
                              std::string_view name, Want want) {
    const Entries* entries = block.find(name);
    if (!entries)
        return {};
    for (const auto& e : *entries) {
        if (e.args.size() != 1)
            return core::validation_error(
                core::subdirective_argument_count_message(label, name, 1, e.args.size()), e.span);
        if (!is_kind(e.args.front(), want))
            return core::validation_error(core::subdirective_argument_type_message(label, name, 0),
                                          e.span);
    }
    return {};
}

// Accepts the bare name or one boolean argument, so both `http2` and `http2 false` pass while
// `http2 "yes"` is refused. Code that later reads the flag has to treat an empty argument list as
// on.
ValidationResult flag(const ServerConfigurationBlock& block, std::string_view label,
                      std::string_view name) {
    const Entries* entries = block.find(name);
    if (!entries)
        return {};
    for (const auto& e : *entries) {
        if (!core::is_empty_or_single_boolean(e))
            return core::validation_error(
                core::subdirective_signature_mismatch_message(label, name), e.span);
    }
    return {};
}

// The minimum is inclusive: `max_fails` with a minimum of 1 refuses 0, while
// `max_retries_per_upstream` with a minimum of 0 accepts it. Unlike single_value, this looks at
// the first argument and does not count the others.
ValidationResult check_minimum_integer(const ServerConfigurationBlock& block, std::string_view name,
                                       std::int64_t minimum) {
    const Entries* entries = block.find(name);
    if (!entries)
        return {};
    for (const auto& e : *entries) {
        // An entry without arguments and one whose first argument is not an integer both end as
        // null, so they share the "expected a number" error.
        const std::int64_t* n = e.args.empty() ? nullptr : e.args.front().as_number();
        if (!n)
            return core::validation_error(fmt::format("Invalid `{}` — expected a number", name),
                                          core::directive_entry_span(e));
        if (*n < minimum)
            return core::validation_error(
                fmt::format("Invalid `{}` — must be >= {}", name, minimum),
                core::directive_entry_span(e));
    }
    return {};
}

// The argument must be a String: a bare number is refused before parsing. Text that does not parse
// is reported with the parser's own message, so the accepted units are decided by
// core::parse_duration and not here.
ValidationResult check_duration_string(const ServerConfigurationBlock& block,
                                       std::string_view name) {
    const Entries* entries = block.find(name);
    if (!entries)
        return {};
    for (const auto& e : *entries) {
        const std::string* text = e.args.empty() ? nullptr : e.args.front().as_string();
        if (!text)
            return core::validation_error(
                fmt::format("Invalid `{}` — expected a duration string", name),
                core::directive_entry_span(e));
        if (auto parsed = core::parse_duration(*text); !parsed)
            return core::validation_error(
                fmt::format("Invalid `{}` duration: {}", name, parsed.error().message()),
                core::directive_entry_span(e));
    }
    return {};
}

// Adds a warning and lets validation go on. A reference to a request header can show up in two
// forms: as a Variable part of an interpolated value, or as literal `{{request.header.` text
// inside a plain String, so both are searched.
void warn_header_interpolation(const ServerConfigurationValue& value,
                               const ServerConfigurationDirectiveEntry& entry,
                               ValidationContext& context) {
    // Gathered in a flag instead of warning inside the loop, so a URL naming two request headers
    // still yields one diagnostic.
    bool fires = false;
    if (const auto* parts =
            std::get_if<ServerConfigurationValue::InterpolatedParts>(&value.value)) {
        for (const auto& part : *parts)
            if (part.kind == core::InterpolationPart::Kind::Variable &&
                part.text.starts_with("request.header."))
                fires = true;
    } else if (const std::string* s = value.as_string()) {
        fires = s->find("{{request.header.") != std::string::npos;
    }
    if (fires)
        context.diagnostics.push_back(core::config_warning(
            context,
            "Proxy upstream URLs interpolate user-controlled request headers; derive upstream "
            "targets from static configuration or trusted server-controlled variables to avoid "
            "SSRF",
            core::directive_entry_span(entry)));
}

// The text of a URL up to its first interpolation: all of it for a plain String.
std::string_view literal_prefix(const ServerConfigurationValue& value) {
    // The view points into `value` and must not outlive it. It stays empty for a value that is
    // neither a String nor interpolated.
    std::string_view text;
    if (const std::string* s = value.as_string()) {
        text = *s;
    } else if (const auto* parts = value.as_interpolated()) {
        // A value with no parts, or one that opens with a variable, has no literal start to judge.
        if (parts->empty() || parts->front().kind != core::InterpolationPart::Kind::String)
            return {};
        text = parts->front().text;
    }
    return text.substr(0, text.find("{{"));
}

// An upstream URL written without its scheme ("127.0.0.1:9000") fails on every request it
// serves. Only what the literal start of the value shows is judged: a scheme that comes from an
// interpolation is the request's to give.
ValidationResult check_upstream_scheme(const ServerConfigurationValue& value,
                                       const ServerConfigurationDirectiveEntry& entry) {
    const std::string_view text = literal_prefix(value);
    const std::string* whole_text = value.as_string();
    // Whether the prefix is the whole URL, with no interpolation after it.
    const bool whole = whole_text && text.size() == whole_text->size();
    // Plain ASCII comparisons keep the result independent of the locale, and bytes above 127 are
    // not taken as letters.
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_scheme_byte = [&](char c) {
        return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    std::size_t n = 0;
    if (!text.empty() && is_alpha(text.front()))
        while (n < text.size() && is_scheme_byte(text[n]))
            ++n;
    // n is at most text.size(), so substr cannot throw, and rest is empty when the scan used up
    // the whole prefix.
    const std::string_view rest = text.substr(n);
    constexpr std::string_view separator = "://";
    if (n > 0 && rest.starts_with(separator))
        return {};
    // What is still to come from an interpolation may complete the scheme.
    if (!whole && (text.empty() || (n > 0 && separator.starts_with(rest))))
        return {};
    // Rebuilds what the user wrote for the message. An interpolated value has no single string, so
    // its parts are joined and the braces put back around variables.
    std::string written = whole_text ? *whole_text : std::string();
    if (const auto* parts = value.as_interpolated())
        for (const auto& part : *parts)
            written += part.kind == core::InterpolationPart::Kind::Variable
                           ? "{{" + part.text + "}}"
                           : part.text;
    return core::validation_error(
        fmt::format("Invalid upstream URL '{}': no scheme; write it as http://HOST[:PORT][/PATH] "
                    "or https://HOST[:PORT][/PATH] (for a Unix socket, http://NAME with `unix` "
                    "and the socket's path in the upstream's block)",
                    written),
        core::directive_entry_span(entry));
}

// The first fault among checks run in order.
template <typename... Checks>
ValidationResult first_fault(Checks&&... checks) {
    // Starts as success, and the fold runs left to right, replacing the result while it is still a
    // success. After the first failure the remaining checks are not called, so they add no
    // diagnostics either. The checks must therefore be passed as callables, not as results already
    // computed. The `, 0` gives both arms of the conditional the same type.
    ValidationResult result;
    ((result ? (result = checks(), 0) : 0), ...);
    return result;
}

ValidationResult validate_active_check(const ServerConfigurationBlock& block,
                                       ValidationContext& context) {
    constexpr std::string_view L = "active_block";
    // Durations and counters go through the check_ helpers, whose messages name just the
    // subdirective, while single_value and flag also put the label L in theirs.
    auto r = first_fault([&] { return single_value(block, L, "uri", Want::String); },
                         [&] { return single_value(block, L, "method", Want::String); },
                         [&] { return check_duration_string(block, "interval"); },
                         [&] { return check_duration_string(block, "timeout"); },
                         [&] { return single_value(block, L, "expect_status", Want::String); },
                         [&] { return check_duration_string(block, "response_time_threshold"); },
                         [&] { return single_value(block, L, "body_match", Want::String); },
                         [&] { return check_minimum_integer(block, "consecutive_fails", 1); },
                         [&] { return check_minimum_integer(block, "consecutive_passes", 1); },
                         [&] { return flag(block, L, "no_verification"); });
    if (!r)
        return r;
    // Runs after the flag check above, so the first entry has either no argument or one boolean.
    // The bare name means on.
    if (const Entries* nv = block.find("no_verification"); nv && !nv->empty()) {
        const auto& e = nv->front();
        const bool on =
            e.args.empty() || (e.args.front().is_boolean() && *e.args.front().as_boolean());
        if (on)
            context.diagnostics.push_back(core::config_warning(
                context,
                "`active_check.no_verification` disables TLS certificate verification for health "
                "checks; keep verification enabled unless probes target a strictly internal "
                "endpoint",
                core::directive_span(block, "no_verification")));
    }
    // Placed after the checks, so a block with a faulty value returns its error without a list of
    // unknown names. Success is returned whatever is reported here.
    core::report_unused_subdirectives(block, active_known, context);
    return {};
}

ValidationResult validate_upstream_block(const ServerConfigurationBlock& block,
                                         ValidationContext& context) {
    constexpr std::string_view L = "block";
    // A nested health check block is validated before the upstream's own values, so its fault is
    // the one returned when both are wrong. An `active_check` without a block is accepted here.
    if (const Entries* checks = block.find("active_check");
        checks && !checks->empty() && checks->front().children) {
        if (auto r = validate_active_check(*checks->front().children, context); !r)
            return r;
    }
    // `idle_timeout false` is a valid setting although it is not a duration, so it has to be let
    // through before check_duration_string, which would refuse a boolean. `idle_timeout true` gets
    // no such exception and fails as not being a duration string.
    auto idle = [&]() -> ValidationResult {
        const Entries* entries = block.find("idle_timeout");
        if (entries && !entries->empty() && !entries->front().args.empty() &&
            entries->front().args.front().is_boolean() &&
            !*entries->front().args.front().as_boolean())
            return {};
        return check_duration_string(block, "idle_timeout");
    };
    // `unix`, `cert` and `key` are checked as Text because they may hold interpolations, whereas
    // `dns_servers` must be a plain String.
    auto r = first_fault([&] { return single_value(block, L, "limit", Want::Number); }, idle,
                         [&] { return single_value(block, L, "unix", Want::Text); },
                         [&] { return single_value(block, L, "weight", Want::Number); },
                         [&] { return single_value(block, L, "priority", Want::Number); },
                         [&] { return single_value(block, L, "cert", Want::Text); },
                         [&] { return single_value(block, L, "key", Want::Text); },
                         [&] { return flag(block, L, "logical_dns"); },
                         [&] { return single_value(block, L, "dns_servers", Want::String); },
                         [&] { return check_duration_string(block, "connection_timeout"); });
    if (!r)
        return r;
    // Unix-domain sockets exist on this platform: `unix` needs no platform rule.
    core::report_unused_subdirectives(block, upstream_known, context);
    return {};
}

// Stops at the first faulty entry, so later upstreams are neither checked nor warned about. An
// `upstream` without a block needs just its URL.
ValidationResult validate_upstream_directives(const ServerConfigurationBlock& proxy,
                                              ValidationContext& context) {
    const Entries* entries = proxy.find("upstream");
    if (!entries)
        return {};
    for (const auto& e : *entries) {
        if (e.args.empty() || !is_text(e.args.front()))
            return core::validation_error("The `upstream` directive requires a URL argument",
                                          core::directive_entry_span(e));
        // Comes before the scheme check so that the warning is recorded even when the same URL is
        // then refused.
        warn_header_interpolation(e.args.front(), e, context);
        if (auto r = check_upstream_scheme(e.args.front(), e); !r)
            return r;
        if (e.children)
            if (auto r = validate_upstream_block(*e.children, context); !r)
                return r;
    }
    return {};
}

// The record name must be a plain String: an interpolated one is refused, unlike the URL of an
// `upstream`.
ValidationResult validate_srv_directives(const ServerConfigurationBlock& proxy,
                                         ValidationContext& context) {
    const Entries* entries = proxy.find("srv");
    if (!entries)
        return {};
    constexpr std::string_view L = "block";
    for (const auto& e : *entries) {
        if (e.args.empty() || !e.args.front().is_string())
            return core::validation_error(
                "The `srv` directive requires an SRV record name argument",
                core::directive_entry_span(e));
        // The record name alone is enough, so an entry without a block is complete and the loop
        // moves on to the next.
        if (!e.children)
            continue;
        const ServerConfigurationBlock& block = *e.children;
        // `limit` must be at least 1 here, and `idle_timeout` has no boolean form, so
        // `idle_timeout false` is refused in this block.
        auto r = first_fault([&] { return check_minimum_integer(block, "limit", 1); },
                             [&] { return check_duration_string(block, "idle_timeout"); },
                             [&] { return single_value(block, L, "dns_servers", Want::String); },
                             [&] { return single_value(block, L, "weight", Want::Number); },
                             [&] { return single_value(block, L, "priority", Want::Number); },
                             [&] { return single_value(block, L, "cert", Want::Text); },
                             [&] { return single_value(block, L, "key", Want::Text); });
        if (!r)
            return r;
        core::report_unused_subdirectives(block, srv_known, context);
    }
    return {};
}

// Takes no context, so it adds no warnings. The caller reports unknown names once this has
// succeeded.
ValidationResult validate_retry_budget(const ServerConfigurationBlock& block) {
    if (const Entries* entries = block.find("max_retry_rate")) {
        for (const auto& e : *entries) {
            if (e.args.empty())
                return core::validation_error(
                    "Invalid `retry_budget.max_retry_rate` — expected a number",
                    core::directive_entry_span(e));
            const auto& v = e.args.front();
            std::optional<double> rate;
            // The kind of number decides the scale. An integer is a percentage, so 20 becomes 0.2
            // and 1 becomes 0.01; a floating value is the rate itself, so 0.2 stays 0.2 and 1.0
            // means all of it. Writing 20.0 is therefore refused as above 1.0, and so is the
            // integer 101, which becomes 1.01.
            if (const auto* n = v.as_number())
                rate = static_cast<double>(*n) / 100.0;
            else if (const auto* f = std::get_if<double>(&v.value))
                rate = *f;
            // Written as a negated range test so that NaN, for which both comparisons are false,
            // is refused too. An argument of another kind leaves `rate` empty and gets the same
            // message.
            if (!rate || !(*rate >= 0.0 && *rate <= 1.0))
                return core::validation_error(
                    "Invalid `retry_budget.max_retry_rate` — must be between 0.0 and 1.0 (or 0-100 "
                    "as percentage)",
                    core::directive_entry_span(e));
        }
    }
    if (auto r = check_minimum_integer(block, "max_tokens", 1); !r)
        return r;
    if (const Entries* entries = block.find("refill_rate")) {
        for (const auto& e : *entries) {
            if (e.args.empty())
                return core::validation_error(
                    "Invalid `retry_budget.refill_rate` — expected a number",
                    core::directive_entry_span(e));
            const auto& v = e.args.front();
            std::optional<double> value;
            // An integer is taken at face value here, not as a percentage: 2 and 2.0 mean the same
            // rate.
            if (const auto* n = v.as_number())
                value = static_cast<double>(*n);
            else if (const auto* f = std::get_if<double>(&v.value))
                value = *f;
            if (!value || !(*value >= 0.0))
                return core::validation_error(
                    "Invalid `retry_budget.refill_rate` — must be non-negative",
                    core::directive_entry_span(e));
        }
    }
    return {};
}

// The first character of the name selects the operation: "-X-A" removes, "+X-A" adds and "X-A"
// replaces. Removal needs no value; the other two need a String or interpolated second argument.
ValidationResult validate_request_headers(const ServerConfigurationBlock& block) {
    const Entries* entries = block.find("request_header");
    if (!entries)
        return {};
    for (const auto& e : *entries) {
        const auto span = core::directive_entry_span(e);
        if (e.args.empty())
            return core::validation_error("request_header requires at least one argument", span);
        const std::string* first = e.args.front().as_string();
        if (!first)
            return core::validation_error("The header name must be a string", span);
        // Read from the original text, because the prefix is stripped from `name` just below.
        const bool remove = !first->empty() && first->front() == '-';
        std::string_view name = *first;
        // Strips one prefix character at most, so that is_header_name judges the name itself. A
        // lone "-" leaves an empty name for it to judge.
        if (!name.empty() && (name.front() == '-' || name.front() == '+'))
            name.remove_prefix(1);
        if (!is_header_name(name))
            return core::validation_error(
                fmt::format("Invalid header name '{}': invalid HTTP header name", name), span);
        if (!remove && (e.args.size() < 2 || !is_text(e.args[1])))
            return core::validation_error(
                "request_header requires a value for add/replace operations", span);
    }
    return {};
}

ValidationResult validate_proxy_block(const ServerConfigurationBlock& block,
                                      ValidationContext& context) {
    constexpr std::string_view L = "block";
    // Must run before the loop below, which dereferences the first argument of each entry as a
    // string without testing it.
    if (auto r = single_value(block, L, "algorithm", Want::String); !r)
        return r;
    if (const Entries* entries = block.find("algorithm")) {
        // A name the balancer does not know fails every request of the scope.
        for (const auto& e : *entries) {
            const std::string& name = *e.args.front().as_string();
            bool known = false;
            std::string names;
            // Goes through the whole table without stopping at a match, since the same pass
            // collects the accepted names for the error text. The comparison is exact, so "Random"
            // is refused.
            for (const auto& [n, a] : load_balancing_algorithms) {
                known = known || name == n;
                names.append(names.empty() ? "" : ", ").append(n);
            }
            if (!known)
                return core::validation_error(
                    fmt::format("Unsupported load balancing algorithm: {} (expected one of {})",
                                name, names),
                    core::directive_entry_span(e));
        }
    }
    // A PROXY header version or an affinity the stage cannot build fails every request of the
    // scope with 500.
    if (const Entries* entries = block.find("proxy_header")) {
        for (const auto& e : *entries) {
            // Judges just the version text. A missing or non-string argument is skipped here and
            // caught by the single_value check on `proxy_header` near the end of the function.
            const std::string* version = e.args.empty() ? nullptr : e.args.front().as_string();
            if (version && *version != "v1" && *version != "v2")
                return core::validation_error(
                    fmt::format("Invalid PROXY header version: {} (expected v1 or v2)", *version),
                    core::directive_entry_span(e));
        }
    }
    if (const Entries* entries = block.find("affinity"); entries && !entries->empty()) {
        // parse_affinity writes its result into a ProxySettings. Validation needs just the error
        // text, so the settings are thrown away. Using the same parser keeps what is accepted here
        // in step with what the settings can be built from.
        ProxySettings scratch;
        if (auto e = parse_affinity(entries->front(), scratch))
            return core::validation_error(*e, core::directive_entry_span(entries->front()));
    }
    if (const Entries* cb = block.find("circuit_breaker");
        cb && !cb->empty() && cb->front().children) {
        const ServerConfigurationBlock& c = *cb->front().children;
        // `slow_start` and the other times must be duration strings, and the three counters start
        // at 1. A subdirective left out passes and keeps its default from CircuitBreakerSettings.
        auto r = first_fault([&] { return check_minimum_integer(c, "max_fails", 1); },
                             [&] { return check_duration_string(c, "window"); },
                             [&] { return check_duration_string(c, "open_duration"); },
                             [&] { return check_minimum_integer(c, "consecutive_passes", 1); },
                             [&] { return flag(c, "cb_block", "record_5xx"); },
                             [&] { return check_duration_string(c, "latency_threshold"); },
                             [&] { return check_minimum_integer(c, "flapping_transitions", 1); },
                             [&] { return check_duration_string(c, "flapping_window"); },
                             [&] { return check_duration_string(c, "slow_start"); });
        if (!r)
            return r;
        core::report_unused_subdirectives(c, circuit_known, context);
    }
    if (auto r = flag(block, L, "retry_connection"); !r)
        return r;
    if (const Entries* rb = block.find("retry_budget");
        rb && !rb->empty() && rb->front().children) {
        if (auto r = validate_retry_budget(*rb->front().children); !r)
            return r;
        core::report_unused_subdirectives(*rb->front().children, budget_known, context);
    }
    // The minimum of 0 lets `max_retries_per_upstream 0` pass, unlike the counters above that
    // start at 1.
    auto r = first_fault(
        [&] { return check_minimum_integer(block, "max_retries_per_upstream", 0); },
        [&] { return check_duration_string(block, "retry_interval"); },
        [&] { return flag(block, L, "keepalive"); }, [&] { return flag(block, L, "http2"); },
        [&] { return flag(block, L, "http2_only"); },
        [&] { return flag(block, L, "intercept_errors"); },
        [&] { return flag(block, L, "no_verification"); });
    if (!r)
        return r;
    // The flag check has already limited this to a bare name or one boolean, so whatever is not an
    // explicit false means on and brings the warning.
    if (const Entries* nv = block.find("no_verification"); nv && !nv->empty()) {
        const auto& e = nv->front();
        const bool off =
            !e.args.empty() && e.args.front().is_boolean() && !*e.args.front().as_boolean();
        if (!off)
            context.diagnostics.push_back(core::config_warning(
                context,
                "`proxy.no_verification` disables TLS certificate verification for HTTPS "
                "upstreams; use it only for testing or tightly controlled internal networks",
                core::directive_span(block, "no_verification")));
    }
    // `r` is known to hold success here and is reused. Headers are checked before upstreams, and
    // upstreams before SRV entries, so a bad header is returned before URL warnings are added.
    r = first_fault([&] { return single_value(block, L, "proxy_header", Want::String); },
                    [&] { return validate_request_headers(block); },
                    [&] { return validate_upstream_directives(block, context); },
                    [&] { return validate_srv_directives(block, context); });
    if (!r)
        return r;
    core::report_unused_subdirectives(block, proxy_known, context);
    return {};
}

}  // namespace

// A block with neither directive passes. Marking a directive as handled happens as soon as it is
// found, before its arguments are checked, so the mark stands even when validation then fails.
ValidationResult ProxyConfigurationValidator::validate(const ServerConfigurationBlock& block,
                                                       ValidationContext& context) const {
    if (const Entries* entries = block.find("proxy_concurrent_conns")) {
        // Claimed in HTTP scopes too: the settings read it from the host's configuration.
        context.mark_handled("proxy_concurrent_conns");
        for (const auto& e : *entries) {
            const std::int64_t* n = e.args.empty() ? nullptr : e.args.front().as_number();
            if (!n)
                return core::validation_error(
                    "Invalid `proxy_concurrent_conns` — expected a number",
                    core::directive_entry_span(e));
            // Zero is accepted; just negative numbers are refused.
            if (*n < 0)
                return core::validation_error(
                    "Invalid `proxy_concurrent_conns` — must be non-negative",
                    core::directive_entry_span(e));
        }
    }
    if (const Entries* entries = block.find("proxy")) {
        context.mark_handled("proxy");
        for (const auto& e : *entries) {
            // `proxy` can be written with a shorthand URL, with a block, with both or with
            // neither. Each form present is checked on its own.
            if (e.args.size() > 1)
                return core::validation_error(
                    "The `proxy` directive may have at most one shorthand upstream argument",
                    core::directive_entry_span(e));
            if (e.args.size() == 1) {
                if (!is_text(e.args.front()))
                    return core::validation_error("Invalid proxy upstream URL — expected a string",
                                                  core::directive_entry_span(e));
                // The shorthand URL stands for an upstream, so it gets the same warning and scheme
                // check, in the same order, as the URL of an `upstream` entry.
                warn_header_interpolation(e.args.front(), e, context);
                if (auto r = check_upstream_scheme(e.args.front(), e); !r)
                    return r;
            }
            if (e.children)
                if (auto r = validate_proxy_block(*e.children, context); !r)
                    return r;
        }
    }
    return {};
}

}  // namespace tarvex::http_proxy
