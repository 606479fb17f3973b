/*
 * Checks the HTTP directives of one configuration block at a time. A violation is returned at once
 * as an error, so a run gives at most one, while advice and reports of unused directives collect
 * in `context.diagnostics` and let the run go on. `HttpServerValidator::validate` calls the
 * helpers in a fixed order and leaves the children of `http` to `HttpBlockCheck`. The context also
 * carries the set of handled names, which the helpers extend as they look directives up. Two
 * functions stand outside the anonymous namespace, so that other code can read the same settings
 * by the same rules.
 */
#include "modules/http-server/http_server_validator.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "core/provider_validation.hpp"
#include "modules/http-server/config/condition.hpp"
#include "modules/http-server/config/http_host_options.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/ip_address.hpp"
#include "types/observability/trace_sampler.hpp"

namespace tarvex::http_server {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::validation_error;
using core::ValidationContext;
using core::ValidationResult;
using Entries = std::vector<ServerConfigurationDirectiveEntry>;

constexpr std::string_view kHttp = "http";

// An interpolated value counts as text but may have no literal string, so a caller that goes on to
// `as_string` must still test for null, as `check_allowed_methods` does.
bool is_text(const ServerConfigurationValue& value) {
    return value.is_string() || value.is_interpolated();
}

// Marks the name as handled as soon as it is found, even if a check then refuses one of its
// entries. An absent directive gives null and is not marked.
const Entries* claim(const ServerConfigurationBlock& block, std::string_view name,
                     ValidationContext& context) {
    const Entries* entries = block.find(name);
    if (entries != nullptr) {
        context.mark_handled(name);
    }
    return entries;
}

// The pointer reaches into the block. Null covers three cases at once: no such directive, no
// entry, or a first entry without arguments.
const ServerConfigurationValue* first_argument_of_first_entry(const ServerConfigurationBlock& block,
                                                              std::string_view name) {
    const Entries* entries = block.find(name);
    if (entries == nullptr || entries->empty() || (*entries)[0].args.empty()) {
        return nullptr;
    }
    return &(*entries)[0].args[0];
}

// Only the Boolean `false` counts; a bare directive, the number 0 or the string "false" does not.
bool first_argument_is_false(const ServerConfigurationBlock& block, std::string_view name) {
    const ServerConfigurationValue* value = first_argument_of_first_entry(block, name);
    return value != nullptr && value->is_boolean() && !*value->as_boolean();
}

void add_advisory(ValidationContext& context, std::string message,
                  std::optional<core::ServerConfigurationSpan> span) {
    context.diagnostics.push_back(
        core::config_warning(context, std::move(message), std::move(span)));
}

// T1, T2: none, or one Number or Boolean.
ValidationResult check_default_port(const ServerConfigurationBlock& block, std::string_view name,
                                    ValidationContext& context) {
    const Entries* entries = claim(block, name, context);
    if (entries == nullptr) {
        return {};
    }
    // Each entry is checked although `read_default_port` uses just the first, so a malformed
    // repetition is refused as well.
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        if (entry.args.size() >= 2) {
            return validation_error(core::argument_count_message(name, 1, entry.args.size()),
                                    entry.span);
        }
        if (entry.args.size() == 1 && !entry.args[0].is_number() && !entry.args[0].is_boolean()) {
            return validation_error(core::unnamed_argument_type_message(0), entry.span);
        }
    }
    return {};
}

// Looks at the first entry only, the one that sets the port. 0 and 65535 pass, -1 and 65536 do
// not, and a Boolean has no range to check.
ValidationResult check_default_port_range(const ServerConfigurationBlock& block,
                                          std::string_view name) {
    const ServerConfigurationValue* value = first_argument_of_first_entry(block, name);
    if (value == nullptr) {
        return {};
    }
    if (const std::int64_t* n = value->as_number(); n != nullptr && (*n < 0 || *n > 65535)) {
        // A non-null `value` came from the first entry, so neither the lookup nor the index can
        // miss here.
        return validation_error(fmt::format("{} must be a number between 0 and 65535", name),
                                (*block.find(name))[0].span);
    }
    return {};
}

// T7, T9: exactly one text argument.
ValidationResult check_single_text(const ServerConfigurationBlock& block, std::string_view name,
                                   ValidationContext& context) {
    const Entries* entries = claim(block, name, context);
    if (entries == nullptr) {
        return {};
    }
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        // A bare name is refused here, unlike in `check_optional_boolean`, which accepts it.
        if (entry.args.size() != 1) {
            return validation_error(core::argument_count_message(name, 1, entry.args.size()),
                                    entry.span);
        }
        if (!is_text(entry.args[0])) {
            return validation_error(core::unnamed_argument_type_message(0), entry.span);
        }
    }
    return {};
}

// T11, T12: none or one Boolean.
ValidationResult check_optional_boolean(const ServerConfigurationBlock& block,
                                        std::string_view name, ValidationContext& context) {
    const Entries* entries = claim(block, name, context);
    if (entries == nullptr) {
        return {};
    }
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        if (entry.args.size() >= 2) {
            return validation_error(core::argument_count_message(name, 1, entry.args.size()),
                                    entry.span);
        }
        if (entry.args.size() == 1 && !entry.args[0].is_boolean()) {
            return validation_error(core::unnamed_argument_type_message(0), entry.span);
        }
    }
    return {};
}

// Sub-directives of one `http` entry.
class HttpBlockCheck {
  public:
    HttpBlockCheck(const ServerConfigurationBlock& http, ValidationContext& context)
        : http_(http), context_(context) {}

    // Each check adds the names it covers to `known_`, and the last step reports the
    // sub-directives outside that list. A new sub-directive therefore needs a check, or at least
    // an entry in `known_`, ahead of that step.
    ValidationResult run() {
        if (auto r = check_protocols(); !r)
            return r;
        if (auto r = check_allowed_methods(); !r)
            return r;
        if (auto r = check_timeout(); !r)
            return r;
        // These two are known in the global block only. In other blocks they are not added to
        // `known_` and so end up reported as unused.
        if (context_.global_block) {
            if (auto r = flag("url_sanitize"); !r)
                return r;
            if (auto r = flag("url_reject_backslash"); !r)
                return r;
        }
        if (auto r = flag("h1_enable_early_hints"); !r)
            return r;
        // Accepted without a look at its arguments; being listed is what keeps it out of the
        // unused report.
        known_.push_back("early_hints");
        for (std::string_view name : {"h2_initial_window_size", "h2_max_frame_size",
                                      "h2_max_concurrent_streams", "h2_max_header_list_size"}) {
            if (auto r = single_number(name); !r)
                return r;
        }
        if (auto r = flag("h2_enable_connect_protocol"); !r)
            return r;
        // Runs after `single_number` has settled the form, as it passes over values that are not
        // numbers. Its error has no position, so the message is wrapped again with that of the
        // whole `http` block.
        if (auto r = check_http2_size_ranges(http_); !r) {
            return validation_error(r.error().message, http_.span);
        }
        for (std::string_view name : {"h3_qpack_max_table_capacity", "h3_qpack_blocked_streams",
                                      "h3_max_field_section_size"}) {
            if (auto r = single_number(name); !r)
                return r;
        }
        if (auto r = flag("h3_enable_connect_protocol"); !r)
            return r;
        if (auto r = check_trace(); !r)
            return r;
        if (auto r = check_trace_sampling(); !r)
            return r;
        if (auto r = flag("protocol_proxy"); !r)
            return r;
        // A bare `protocol_proxy` reads as on and draws the advice too; a missing one counts as
        // off.
        if (protocol_proxy_setting(http_).value_or(false)) {
            add_advisory(context_,
                         "`protocol_proxy` trusts client-provided PROXY protocol addresses; enable "
                         "it only on listeners reachable exclusively by trusted load balancers",
                         core::directive_span(http_, "protocol_proxy"));
        }
        // Reached only when every check has passed. The report of unused names needs `known_`
        // complete, so it cannot move up.
        report_advisories();
        core::report_unused_subdirectives(http_, known_, context_);
        return {};
    }

  private:
    // Records the name whether or not the directive is present. `known_` keeps a view and no copy,
    // so the name must outlive this object; the callers pass string literals.
    const Entries* entries(std::string_view name) {
        known_.push_back(name);
        return http_.find(name);
    }

    // Callers run this before they read `e.args[0]`, which would be out of range for an entry
    // without arguments.
    ValidationResult count_rule(std::string_view name, const ServerConfigurationDirectiveEntry& e) {
        if (e.args.size() != 1) {
            return validation_error(
                core::subdirective_argument_count_message(kHttp, name, 1, e.args.size()), e.span);
        }
        return {};
    }

    ValidationResult type_error(std::string_view name, const ServerConfigurationDirectiveEntry& e,
                                std::size_t position = 0) {
        return validation_error(core::subdirective_argument_type_message(kHttp, name, position),
                                e.span);
    }

    ValidationResult flag(std::string_view name) {
        if (const Entries* list = entries(name)) {
            for (const auto& e : *list) {
                if (!core::is_empty_or_single_boolean(e)) {
                    return validation_error(
                        core::subdirective_signature_mismatch_message(kHttp, name), e.span);
                }
            }
        }
        return {};
    }

    ValidationResult single_number(std::string_view name) {
        if (const Entries* list = entries(name)) {
            for (const auto& e : *list) {
                if (auto r = count_rule(name, e); !r)
                    return r;
                if (!e.args[0].is_number())
                    return type_error(name, e);
            }
        }
        return {};
    }

    ValidationResult check_protocols() {
        const Entries* list = entries("protocols");
        if (list == nullptr) {
            return {};
        }
        for (const auto& e : *list) {
            // Takes a list of names, so the error carries the position of the first argument that
            // is not a string.
            if (auto position =
                    core::first_argument_not_of_kind(e, ServerConfigurationValue::Kind::String)) {
                return type_error("protocols", e, *position);
            }
        }
        // With the argument kinds settled for each entry, `read_protocols` judges the names for
        // the block as a whole, and its error is placed at the first entry.
        if (!list->empty()) {
            if (auto set = read_protocols(http_); !set) {
                return validation_error(set.error().message(), (*list)[0].span);
            }
        }
        return {};
    }

    ValidationResult check_allowed_methods() {
        const Entries* list = entries("options_allowed_methods");
        if (list == nullptr) {
            return {};
        }
        for (const auto& e : *list) {
            if (auto r = count_rule("options_allowed_methods", e); !r)
                return r;
            if (!is_text(e.args[0]))
                return type_error("options_allowed_methods", e);
        }
        if (!list->empty()) {
            // Only a literal in the first entry is examined, as an interpolated value has no
            // string yet. Indexing the argument is sound because `count_rule` has passed for each
            // entry.
            if (const std::string* text = (*list)[0].args[0].as_string()) {
                const bool valid = std::all_of(text->begin(), text->end(), [](char c) {
                    // Without the cast, bytes from 128 up would be negative where `char` is signed
                    // and would be refused. As it stands, tab, 32 to 126 and 128 to 255 pass,
                    // while a line feed (10) or DEL (127) fails.
                    const auto b = static_cast<unsigned char>(c);
                    return b == '\t' || (b >= 32 && b <= 126) || b >= 128;
                });
                if (!valid) {
                    return validation_error(
                        "`options_allowed_methods` value is not a valid `Allow` header value; it "
                        "must not contain control bytes or line breaks",
                        (*list)[0].span);
                }
            }
        }
        return {};
    }

    ValidationResult check_timeout() {
        if (const Entries* list = entries("timeout")) {
            for (const auto& e : *list) {
                if (auto r = count_rule("timeout", e); !r)
                    return r;
                const ServerConfigurationValue& v = e.args[0];
                // `false` is the one Boolean accepted, as it switches the timeout off; `true`
                // would give no duration. The content of a string is not parsed here.
                const bool ok = v.is_string() || v.is_number() || v.is_interpolated() ||
                                (v.is_boolean() && !*v.as_boolean());
                if (!ok)
                    return type_error("timeout", e);
            }
        }
        return {};
    }

    ValidationResult check_trace() {
        const Entries* list = entries("trace");
        if (list == nullptr) {
            return {};
        }
        static constexpr std::array<std::string_view, 2> kTraceNames{"generate", "trust_request"};
        for (const auto& e : *list) {
            // An entry without a block is checked as an empty one, so a bare `trace` passes.
            // `empty` is a named object because `child` may refer to it for the rest of the loop
            // body.
            const ServerConfigurationBlock empty;
            const ServerConfigurationBlock& child = e.children ? *e.children : empty;
            for (std::string_view name : kTraceNames) {
                if (const Entries* sub = child.find(name)) {
                    for (const auto& s : *sub) {
                        if (!core::is_empty_or_single_boolean(s)) {
                            return validation_error(
                                core::subdirective_signature_mismatch_message("trace", name),
                                s.span);
                        }
                    }
                }
            }
            // The children of `trace` are measured against their own two names and not against
            // `known_`, which belongs to the `http` block.
            core::report_unused_subdirectives(child, kTraceNames, context_);
        }
        return {};
    }

    ValidationResult check_trace_sampling() {
        if (const Entries* list = entries("trace_sampling")) {
            for (const auto& e : *list) {
                if (auto r = observability::validate_trace_sampling(e, context_); !r) {
                    return validation_error(r.error().message);
                }
            }
        }
        return {};
    }

    void report_advisories() {
        struct Off {
            std::string_view name;
            std::string_view message;
        };
        static constexpr Off kOff[] = {
            {"url_sanitize",
             "`url_sanitize false` disables request path traversal normalization before routing; "
             "keep URL sanitization enabled unless a specific backend requires raw paths"},
            {"url_reject_backslash",
             "`url_reject_backslash false` permits backslashes in request paths; keep rejection "
             "enabled to avoid backend path interpretation issues"},
            {"timeout",
             "`timeout false` disables request pipeline timeouts; configure a bounded timeout to "
             "reduce slow request resource exhaustion"},
        };
        // Looks at the first entry of each name. These are legal settings, so a match adds advice
        // and the block still passes.
        for (const Off& off : kOff) {
            if (first_argument_is_false(http_, off.name)) {
                add_advisory(context_, std::string(off.message),
                             core::directive_span(http_, off.name));
            }
        }
        if (const Entries* list = http_.find("options_allowed_methods")) {
            const http::RequestVariables no_variables;
            for (const auto& e : *list) {
                if (e.args.empty()) {
                    continue;
                }
                // There is no request during validation, so the value is resolved without
                // variables; an entry that gives no text is passed over.
                auto text = http::value_as_interpolated_string(e.args[0], no_variables);
                if (!text) {
                    continue;
                }
                bool risky = false;
                std::string_view rest = *text;
                // Walks the comma-separated list until a risky method turns up, so an entry gets
                // at most one advisory. "GET, Trace" gives "GET", then " Trace", which is trimmed
                // and matches "trace".
                while (!risky) {
                    const std::size_t comma = rest.find(',');
                    // After the last comma `comma` is `npos`, and `substr` then takes everything
                    // that is left as the final piece.
                    std::string_view piece = rest.substr(0, comma);
                    // `std::isspace` is undefined for negative values other than EOF, hence the
                    // cast for bytes above 127.
                    while (!piece.empty() &&
                           std::isspace(static_cast<unsigned char>(piece.front())))
                        piece.remove_prefix(1);
                    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
                        piece.remove_suffix(1);
                    auto same = [&](std::string_view word) {
                        return piece.size() == word.size() &&
                               std::equal(
                                   piece.begin(), piece.end(), word.begin(), [](char a, char b) {
                                       // Only the configured text is lowered, so the word passed
                                       // to `same` has to be in lower case already.
                                       return std::tolower(static_cast<unsigned char>(a)) == b;
                                   });
                    };
                    risky = same("trace") || same("connect");
                    if (comma == std::string_view::npos) {
                        break;
                    }
                    rest.remove_prefix(comma + 1);
                }
                if (risky) {
                    add_advisory(context_,
                                 "`options_allowed_methods` advertises TRACE or CONNECT; avoid "
                                 "exposing methods you do not intentionally support",
                                 core::directive_entry_span(e));
                }
            }
        }
    }

    // Both references must outlive the object; `validate` builds it and calls `run` in a single
    // expression.
    const ServerConfigurationBlock& http_;
    ValidationContext& context_;
    std::vector<std::string_view> known_;
};

// Malformed input is an error, whereas a missing `trusted_proxy` is only advice. After such advice
// the loop goes on, so later entries of the directive are still checked.
ValidationResult check_client_ip(const ServerConfigurationBlock& block,
                                 ValidationContext& context) {
    const Entries* entries = claim(block, "client_ip_from_header", context);
    if (entries == nullptr) {
        return {};
    }
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        const auto entry_span = core::directive_entry_span(entry);
        if (entry.args.size() != 1) {
            return validation_error(
                fmt::format(
                    "Invalid directive 'client_ip_from_header': expected 1 argument, got {}",
                    entry.args.size()),
                entry_span);
        }
        if (!is_text(entry.args[0])) {
            return validation_error(
                "Invalid directive 'client_ip_from_header': argument type mismatch", entry_span);
        }
        if (!entry.children) {
            add_advisory(context,
                         "`client_ip_from_header` should include a nested `trusted_proxy` block so "
                         "untrusted clients cannot spoof forwarded client IP headers",
                         entry.span);
            continue;
        }
        const ServerConfigurationBlock& child = *entry.children;
        // Names in byte order, so that the same configuration always reports the same name.
        std::vector<std::string_view> names;
        for (const auto& [name, _] : *child.directives) {
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (std::string_view name : names) {
            // `trusted_proxy` is the only name allowed in the block, so a misspelt one is refused
            // and not taken for a missing list.
            if (name != "trusted_proxy") {
                return validation_error(
                    fmt::format("Invalid directive 'client_ip_from_header': unknown nested "
                                "directive '{}'",
                                name),
                    entry_span);
            }
        }
        const Entries* proxies = child.find("trusted_proxy");
        if (proxies == nullptr) {
            add_advisory(context,
                         "`client_ip_from_header` should include `trusted_proxy` ranges for the "
                         "reverse proxies allowed to supply client IP headers",
                         entry.span);
            continue;
        }
        // The name was looked up in the nested block without `claim`, so it has to be marked here.
        context.mark_handled("trusted_proxy");
        if (proxies->empty()) {
            add_advisory(context,
                         "`client_ip_from_header` has no trusted proxy ranges, so forwarded client "
                         "IP headers will be ignored",
                         entry.span);
        }
        const http::RequestVariables no_variables;
        for (const ServerConfigurationDirectiveEntry& proxy : *proxies) {
            const auto proxy_span = core::directive_entry_span(proxy);
            if (proxy.args.empty()) {
                return validation_error(
                    "Invalid directive 'trusted_proxy': expected at least one IP or CIDR",
                    proxy_span);
            }
            for (const ServerConfigurationValue& arg : proxy.args) {
                if (!is_text(arg)) {
                    return validation_error(
                        "Invalid directive 'trusted_proxy': argument type mismatch", proxy_span);
                }
                // The address may be interpolated, so it is the resolved text that has to parse as
                // an IP or CIDR, and that text is what the error quotes.
                const std::string text =
                    http::value_as_interpolated_string(arg, no_variables).value_or("");
                if (!http::parse_ip_network(text)) {
                    return validation_error(
                        fmt::format(
                            "Invalid directive 'trusted_proxy': '{}' is not a valid IP or CIDR",
                            text),
                        proxy_span);
                }
                // Both ranges have parsed, so they are legal and draw advice, not an error.
                if (text == "0.0.0.0/0" || text == "::/0") {
                    add_advisory(context,
                                 "`trusted_proxy` trusts every source address; restrict forwarded "
                                 "client IP headers to reverse proxies you control",
                                 proxy.span);
                }
            }
        }
    }
    return {};
}

// A literal pattern the engine rejects would silently disable its block; say so up front.
ValidationResult check_matcher_patterns(
    const core::ServerConfigurationMatcher& matcher, std::string_view name,
    const std::optional<core::ServerConfigurationSpan>& fallback) {
    for (const core::ServerConfigurationMatcherExpr& expr : matcher.exprs) {
        // Operators other than the two regex ones have no pattern to compile. An identifier on the
        // right has no literal text, and skipping it keeps the dereference of
        // `literal_operand_text` below to operands that do.
        if ((expr.op != core::MatcherOperator::Regex &&
             expr.op != core::MatcherOperator::NotRegex) ||
            expr.right.kind() == core::MatcherOperand::Kind::Identifier) {
            continue;
        }
        const std::string pattern = *literal_operand_text(expr.right);
        // RE2 reports a bad pattern through `ok()` and does not throw, so the result has to be
        // asked for. The options affect what it accepts, so they should stay the ones the
        // conditions use.
        re2::RE2 regex(pattern, condition_regex_options());
        if (!regex.ok()) {
            return validation_error(
                fmt::format("Invalid regular expression '{}' in matcher '{}': {}", pattern, name,
                            regex.error()),
                matcher.span ? matcher.span : fallback);
        }
    }
    return {};
}

// T14, T15.
ValidationResult check_conditions(const ServerConfigurationBlock& block, std::string_view name,
                                  ValidationContext& context) {
    if (!core::block_has_directive(block, name)) {
        return {};
    }
    context.mark_handled(name);
    const Entries* entries = block.find(name);
    if (entries == nullptr) {
        return {};
    }
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        const auto span = core::directive_entry_span(entry);
        if (!entry.children) {
            return validation_error(fmt::format("`{}` directive must have a block", name), span);
        }
        // Only a literal name can be looked up, so other entries are passed over once their block
        // has been seen.
        if (entry.args.empty() || !entry.args[0].is_string()) {
            continue;
        }
        const std::string& matcher_name = *entry.args[0].as_string();
        // The search covers this block's own `matchers` and does not climb to an enclosing block.
        auto matcher = block.matchers.find(matcher_name);
        if (matcher == block.matchers.end()) {
            return validation_error(
                fmt::format("Undefined matcher '{}' for `{}` block", matcher_name, name), span);
        }
        // Patterns are compiled by way of the entries that name them, so a matcher which no `if`
        // or `if_not` of this block uses is not examined here.
        if (auto r = check_matcher_patterns(matcher->second, matcher_name, span); !r) {
            return r;
        }
    }
    return {};
}

// T16, T17.
ValidationResult check_needs_block(const ServerConfigurationBlock& block, std::string_view name,
                                   ValidationContext& context) {
    if (!core::block_has_directive(block, name)) {
        return {};
    }
    context.mark_handled(name);
    if (const Entries* entries = block.find(name)) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // An empty block is enough; only an entry with no block at all is refused.
            if (!entry.children) {
                return validation_error(fmt::format("`{}` directive must have a block", name),
                                        core::directive_entry_span(entry));
            }
        }
    }
    return {};
}

// The host name of a host block's scope label ("http port N host NAME", perhaps followed by
// " ip ADDRESS"); none for other labels, nested blocks included, so that each host is told once.
std::optional<std::string> scope_host(const std::optional<std::string>& scope) {
    // `rfind` with position 0 can match only at the start, which makes it a prefix test.
    if (!scope || scope->rfind("http port ", 0) != 0) {
        return std::nullopt;
    }
    const std::size_t at = scope->find(" host ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // " host " has 6 characters. In "http port 80 host a ip ::1", `begin` lands on "a", `end` on
    // the space after it, and `rest` becomes " ip ::1".
    const std::size_t begin = at + 6;
    const std::size_t end = scope->find(' ', begin);
    if (end != std::string::npos) {
        const std::string_view rest = std::string_view(*scope).substr(end);
        // What follows the host must be " ip " and one more word. "http port 80 host a location"
        // fails the first test; "http port 80 host a ip ::1 if" fails the second, because another
        // space follows the address.
        if (rest.rfind(" ip ", 0) != 0 || rest.find(' ', 4) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    std::string host =
        scope->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    for (char& c : host) {
        // Lowered because `is_local_host` compares with lower-case names.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return host;
}

// A nested block (`location`, `if`, `if_not`, `handle_error`) is chosen per request, once its
// connection is set up: TLS and the options that shape a connection never apply inside one,
// whatever they say. Their scope labels are the host's label and the block's name.
bool nested_scope(const std::optional<std::string>& scope) {
    if (!scope) {
        return false;
    }
    for (std::string_view name : {" location", " if", " if_not", " handle_error"}) {
        // Only the end of the label matters, so blocks nested several levels deep match as well.
        // The space at the start of each name keeps a host called "notif" from passing for an `if`
        // block.
        if (scope->size() > name.size() &&
            std::string_view(*scope).substr(scope->size() - name.size()) == name) {
            return true;
        }
    }
    return false;
}

void report_unused_in_nested_block(const ServerConfigurationBlock& block,
                                   ValidationContext& context) {
    // In a host block these options do take effect, so nothing is reported there.
    if (!nested_scope(context.scope)) {
        return;
    }
    auto unused = [&](std::string message, std::optional<core::ServerConfigurationSpan> span) {
        core::ConfigurationDiagnostic d;
        d.kind = core::DiagnosticKind::UnknownDirective;
        d.message = std::move(message);
        d.scope = context.scope;
        d.span = std::move(span);
        context.diagnostics.push_back(std::move(d));
    };
    if (const Entries* tls = block.find("tls")) {
        for (const ServerConfigurationDirectiveEntry& entry : *tls) {
            // `tls false` asks for nothing that the nested block would fail to deliver, so it is
            // not reported.
            if (entry.args.size() == 1 && entry.args[0].is_boolean() &&
                !*entry.args[0].as_boolean())
                continue;
            unused(
                "`tls` is unused in the block: TLS is chosen per host block, when a "
                "connection opens, before any request reaches this block",
                core::directive_entry_span(entry));
        }
    }
    const Entries* http = block.find("http");
    if (http == nullptr || http->empty() || !http->front().children) {
        return;
    }
    // The trace options are read per host block as well, when a request enters.
    static constexpr std::string_view trace_options[] = {"trace", "trace_sampling"};
    // Each entry of a repeated option gets a diagnostic of its own, at its own position. The
    // pointer checks above are what allow `http->front().children` to be dereferenced here.
    auto report = [&](std::string_view name) {
        if (const Entries* entries = http->front().children->find(name)) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                unused(fmt::format("`http.{}` is unused in the block: it is read per host block, "
                                   "when a connection opens or a request enters, not per nested "
                                   "block",
                                   name),
                       core::directive_entry_span(entry));
            }
        }
    };
    for (std::string_view name : connection_option_names)
        report(name);
    for (std::string_view name : trace_options)
        report(name);
}

// Expects a lower-case name, as `scope_host` returns it. ".localhost" has 10 characters, so
// "app.localhost" matches on its last 10, while "mylocalhost" lacks the dot and does not.
bool is_local_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1" ||
           host.rfind("127.", 0) == 0 ||
           (host.size() >= 10 && host.substr(host.size() - 10) == ".localhost");
}

}  // namespace

// Only the first entry counts, and a bare directive means on. The empty result lets a caller tell
// a missing directive from an explicit `false`.
std::optional<bool> protocol_proxy_setting(const ServerConfigurationBlock& http_block) {
    const Entries* entries = http_block.find("protocol_proxy");
    if (entries == nullptr || entries->empty()) {
        return std::nullopt;
    }
    const ServerConfigurationDirectiveEntry& first = (*entries)[0];
    if (first.args.empty()) {
        return true;
    }
    if (const bool* b = first.args[0].as_boolean()) {
        return *b;
    }
    // An argument of another kind also reads as on. In `HttpBlockCheck::run` that cannot occur,
    // because `flag` has already refused it.
    return true;
}

ValidationResult check_http2_size_ranges(const ServerConfigurationBlock& http_block) {
    struct Range {
        std::string_view name;
        std::int64_t low;
        std::int64_t high;
    };
    // The bounds are the ones HTTP/2 sets for these two settings.
    for (const Range& range : {Range{"h2_initial_window_size", 0, 2147483647},
                               Range{"h2_max_frame_size", 16384, 16777215}}) {
        const ServerConfigurationValue* value =
            first_argument_of_first_entry(http_block, range.name);
        // Kinds are not judged here: a missing or non-numeric value is passed over, so the
        // function can be called on a block whose form has not been checked.
        if (value == nullptr || !value->is_number()) {
            continue;
        }
        const std::int64_t n = *value->as_number();
        // Separates values that do not fit an unsigned 32-bit setting from those merely out of
        // range. -1 and 5000000000 get the first message; 100 for `h2_max_frame_size` passes this
        // test and fails the next, with the bounds 16384 and 16777215.
        if (n < 0 || n > 4294967295LL) {
            return validation_error(
                fmt::format("http.{} must be a non-negative integer", range.name));
        }
        if (n < range.low || n > range.high) {
            return validation_error(fmt::format("http.{} must be between {} and {}", range.name,
                                                range.low, range.high));
        }
    }
    return {};
}

// An error ends the run at once, so directives whose turn comes later are not marked as handled in
// that run.
ValidationResult HttpServerValidator::validate(const ServerConfigurationBlock& block,
                                               ValidationContext& context) const {
    if (context.global_block) {
        if (auto r = check_default_port(block, "default_http_port", context); !r)
            return r;
        if (auto r = check_default_port(block, "default_https_port", context); !r)
            return r;
        if (auto r = check_default_port_range(block, "default_http_port"); !r)
            return r;
        if (auto r = check_default_port_range(block, "default_https_port"); !r)
            return r;
        // With just one of them disabled, portless hosts can still be served on the other port, so
        // the advice needs both.
        if (first_argument_is_false(block, "default_http_port") &&
            first_argument_is_false(block, "default_https_port")) {
            add_advisory(
                context,
                "`default_http_port false` and `default_https_port false` disable implicit "
                "listeners for host blocks without explicit ports",
                block.span);
        }
    }
    if (const Entries* tls = claim(block, "tls", context)) {
        for (const ServerConfigurationDirectiveEntry& entry : *tls) {
            const auto& a = entry.args;
            // Three forms are accepted: a bare `tls`, one Boolean, or two texts for certificate
            // and key. A single text is refused.
            const bool ok = a.empty() || (a.size() == 1 && a[0].is_boolean()) ||
                            (a.size() == 2 && is_text(a[0]) && is_text(a[1]));
            if (!ok) {
                return validation_error(core::signature_mismatch_message("tls"), entry.span);
            }
            // Works on a copy, because the arguments may be added to it below and the entry itself
            // is const. An entry without a block starts from an empty one.
            ServerConfigurationBlock provider =
                entry.children ? *entry.children : ServerConfigurationBlock{};
            if (a.size() == 2) {
                // `tls CERT KEY` names the files of a manual block: they are checked as that
                // block's `cert` and `key` are, at this line.
                for (const auto& [name, value] : {std::pair{"cert", &a[0]}, {"key", &a[1]}}) {
                    // A `cert` or `key` written in the block is kept, and the argument of the same
                    // role is then not added.
                    if (!provider.has(name)) {
                        provider.directives_mut()[name].push_back({{*value}, {}, entry.span});
                    }
                }
            }
            if (auto r = core::validate_provider_block(provider, context, "tls", "manual"); !r) {
                return r;
            }
        }
    }
    if (const Entries* http = claim(block, "http", context)) {
        for (const ServerConfigurationDirectiveEntry& entry : *http) {
            if (!entry.args.empty()) {
                return validation_error(core::argument_count_message("http", 0, entry.args.size()),
                                        entry.span);
            }
            // A bare `http` is checked as an empty block, which gives the same path through
            // `HttpBlockCheck` without a null case.
            const ServerConfigurationBlock empty;
            if (auto r = HttpBlockCheck(entry.children ? *entry.children : empty, context).run();
                !r) {
                return r;
            }
        }
    }
    if (auto r = check_single_text(block, "root", context); !r)
        return r;
    if (const Entries* entries = claim(block, "disable_symlinks", context)) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            const auto& a = entry.args;
            // Requires a plain string where `root` also takes an interpolated one, so `is_text`
            // would be too wide here.
            const bool ok = a.empty() || (a.size() == 1 && (a[0].is_boolean() || a[0].is_string()));
            if (!ok) {
                return validation_error(core::signature_mismatch_message("disable_symlinks"),
                                        entry.span);
            }
        }
    }
    if (auto r = check_single_text(block, "admin_email", context); !r)
        return r;
    // The result is not used: the call only marks `index` as handled, and its arguments pass
    // unchecked here.
    claim(block, "index", context);
    if (auto r = check_optional_boolean(block, "trailing_slash_redirect", context); !r)
        return r;
    if (auto r = check_optional_boolean(block, "https_redirect", context); !r)
        return r;
    if (auto r = check_client_ip(block, context); !r)
        return r;
    if (auto r = check_conditions(block, "if", context); !r)
        return r;
    if (auto r = check_conditions(block, "if_not", context); !r)
        return r;
    if (auto r = check_needs_block(block, "location", context); !r)
        return r;
    if (auto r = check_needs_block(block, "handle_error", context); !r)
        return r;
    // The remaining steps concern host blocks and the blocks nested in them, so the global block
    // is finished at this point.
    if (context.global_block) {
        return {};
    }
    report_unused_in_nested_block(block, context);
    if (!block.has("tls")) {
        // `scope_host` gives a name only for a host block's label, so nested blocks and hosts
        // known by address alone draw no advice, and neither do local names.
        if (auto host = scope_host(context.scope); host && !is_local_host(*host)) {
            add_advisory(context,
                         "HTTP-only deployment detected. Ensure TLS termination is performed by an "
                         "upstream proxy or load balancer.",
                         block.span);
        }
    }
    if (const Entries* locations = block.find("location")) {
        std::vector<std::string_view> seen;
        for (const ServerConfigurationDirectiveEntry& entry : *locations) {
            // Paths that are missing or not literal cannot be compared here and take no part in
            // the search for duplicates.
            if (entry.args.empty() || !entry.args[0].is_string()) {
                continue;
            }
            const std::string& path = *entry.args[0].as_string();
            // Paths are compared exactly, so "/a" and "/a/" differ. For "/a", "/b", "/a" the third
            // entry is reported at its own position, and a fourth "/a" would be reported again.
            if (std::find(seen.begin(), seen.end(), path) != seen.end()) {
                add_advisory(context, "`location` block with duplicate pathname: " + path,
                             core::directive_entry_span(entry));
            } else {
                seen.push_back(path);
            }
        }
    }
    return {};
}

}  // namespace tarvex::http_server
