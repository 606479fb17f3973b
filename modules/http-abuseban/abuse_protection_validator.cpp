/*
 * Checks the two directives of this module while a configuration is read, and stops at the first
 * error it meets. The validator goes through the `abuse_protection` and `abuse_event` entries of a
 * block and hands a nested protection block to check_protection_block, which passes each part on
 * to a smaller check. Errors travel back up as the returned result, which every caller tests and
 * passes on. Advice takes another path: it is appended to the diagnostics of the shared context
 * and leaves the result untouched, so a block can be valid and still draw a remark.
 */
#include "modules/http-abuseban/abuse_protection_validator.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/ip_address.hpp"

namespace tarvex::http_abuseban {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::validation_error;
using core::ValidationResult;

// The directives a protection block may hold. A name missing here is refused before any other
// check sees it, so a new directive needs its entry here as well as its own check.
constexpr std::string_view kBlockNames[] = {"allowlist",
                                            "ban_duration",
                                            "log_rejections",
                                            "rate_limit_threshold",
                                            "brute_force_threshold",
                                            "custom_threshold",
                                            "error_rate_threshold"};

// Builds the common form of the messages, so that `events` with the reason "must be >= 1" reads:
// Invalid `events` — must be >= 1.
std::string invalid(std::string_view name, std::string_view reason) {
    return fmt::format("Invalid `{}` \u2014 {}", name, reason);
}

// Records advice against the entry's place in the configuration. It returns nothing because advice
// must not fail the validation; the caller simply carries on.
void best_practice(core::ValidationContext& context, std::string message,
                   const ServerConfigurationDirectiveEntry& entry) {
    context.diagnostics.push_back({core::DiagnosticKind::BestPracticeViolation, std::move(message),
                                   context.scope, core::directive_entry_span(entry)});
}

bool known(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Looks at the first argument only. An entry without arguments and one whose argument is not a
// number share the null pointer, and so the same message.
ValidationResult check_events(const ServerConfigurationDirectiveEntry& entry) {
    const std::int64_t* n = entry.args.empty() ? nullptr : entry.args[0].as_number();
    if (n == nullptr) {
        return validation_error(invalid("events", "must be an integer value"),
                                core::directive_entry_span(entry));
    }
    // The registry bans once the number of counted events is no longer below this value, so 1 bans
    // on the first event and a smaller number could mean nothing more.
    if (*n < 1) {
        return validation_error(invalid("events", "must be >= 1"),
                                core::directive_entry_span(entry));
    }
    return {};
}

// Accepts a directive that is absent, since it may be optional; a caller that requires it has to
// test for its presence itself. Where the directive is repeated, each of its lines must start with
// a duration.
ValidationResult check_durations(const ServerConfigurationBlock& block, std::string_view name) {
    if (const auto* entries = block.find(name)) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (entry.args.empty() || !core::value_as_duration(entry.args[0])) {
                return validation_error(invalid(name, "must be a duration value"),
                                        core::directive_entry_span(entry));
            }
        }
    }
    return {};
}

// Checks a threshold in which both `events` and `window` are required. The owner's name is used
// only in the messages, which lets the three kinds of threshold share this code.
ValidationResult check_threshold(const ServerConfigurationBlock& block, std::string_view owner) {
    if (block.directives->empty()) {
        return validation_error(invalid(owner, "missing required `events` directive"));
    }
    // Unknown names are looked for before missing ones, so a block that holds only a misspelt
    // `event` is reported for that name and its place, not for lacking `events`.
    for (const auto& [name, entries] : *block.directives) {
        if (name != "events" && name != "window") {
            return validation_error(
                invalid(name, fmt::format("unknown directive in {} block", owner)),
                core::directive_span(block, name));
        }
    }
    const auto* events = block.find("events");
    if (events == nullptr) {
        return validation_error(invalid(owner, "missing required `events` directive"));
    }
    for (const ServerConfigurationDirectiveEntry& entry : *events) {
        if (auto checked = check_events(entry); !checked) {
            return checked;
        }
    }
    // Needed because check_durations lets an absent directive pass.
    if (!block.has("window")) {
        return validation_error(invalid(owner, "missing required `window` directive"));
    }
    return check_durations(block, "window");
}

// Takes codes written as strings, each a decimal number from 100 to 599. One bad code refuses the
// whole line, and the message quotes it as it was written.
ValidationResult check_status_codes(const ServerConfigurationDirectiveEntry& entry) {
    const auto span = core::directive_entry_span(entry);
    if (entry.args.empty()) {
        return validation_error(invalid("status_codes", "expected at least one status code"), span);
    }
    for (const ServerConfigurationValue& arg : entry.args) {
        const std::string* text = arg.as_string();
        if (text == nullptr) {
            return validation_error(invalid("status_codes", "expected string status code values"),
                                    span);
        }
        // std::from_chars does not take a leading plus sign, so one is removed first: `+404` is
        // read as 404, while `++404` still has a sign left and is refused.
        std::string_view digits = *text;
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        // Sixteen bits hold every valid code. A number beyond them, such as `70000`, makes
        // from_chars report an error and is called invalid, while `600` fits and gets the message
        // about the range below.
        std::uint16_t value = 0;
        const bool all_digits =
            !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
            return validation_error(
                invalid("status_codes", fmt::format("invalid status code `{}`", *text)), span);
        }
        if (value < 100 || value > 599) {
            return validation_error(
                invalid("status_codes",
                        fmt::format("status code `{}` must be between 100 and 599", *text)),
                span);
        }
    }
    return {};
}

// Checks the names first and then the values, directive by directive. The order decides which of
// several mistakes is reported, as the first one ends the check.
ValidationResult check_protection_block(const ServerConfigurationBlock& block,
                                        core::ValidationContext& context) {
    for (const auto& [name, entries] : *block.directives) {
        if (!known(kBlockNames, name)) {
            return validation_error(invalid(name, "unknown directive in abuse_protection block"),
                                    core::directive_span(block, name));
        }
    }
    if (auto checked = check_durations(block, "ban_duration"); !checked) {
        return checked;
    }
    if (const auto* entries = block.find("log_rejections")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // The directive may stand without a value; a value that is given must be a boolean.
            if (!entry.args.empty() && !entry.args[0].is_boolean()) {
                return validation_error(invalid("log_rejections", "expected a boolean value"),
                                        core::directive_entry_span(entry));
            }
        }
    }
    for (std::string_view owner :
         {"rate_limit_threshold", "brute_force_threshold", "custom_threshold"}) {
        if (const auto* entries = block.find(owner)) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                // An entry without a nested block has nothing to check here. An empty nested block
                // is different: check_threshold refuses it for the missing `events`.
                if (entry.children) {
                    if (auto checked = check_threshold(*entry.children, owner); !checked) {
                        return checked;
                    }
                }
            }
        }
    }
    if (const auto* entries = block.find("error_rate_threshold")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // Unlike the other thresholds, this one may be left empty, and each of its directives
            // may be absent. Only what is written gets checked.
            if (!entry.children || entry.children->directives->empty()) {
                continue;
            }
            const ServerConfigurationBlock& sub = *entry.children;
            for (const auto& [name, lines] : *sub.directives) {
                if (name != "events" && name != "window" && name != "status_codes") {
                    return validation_error(
                        invalid(name, "unknown directive in error_rate_threshold block"),
                        core::directive_span(sub, name));
                }
            }
            if (const auto* events = sub.find("events")) {
                for (const ServerConfigurationDirectiveEntry& line : *events) {
                    if (auto checked = check_events(line); !checked) {
                        return checked;
                    }
                }
            }
            if (auto checked = check_durations(sub, "window"); !checked) {
                return checked;
            }
            if (const auto* codes = sub.find("status_codes")) {
                for (const ServerConfigurationDirectiveEntry& line : *codes) {
                    if (auto checked = check_status_codes(line); !checked) {
                        return checked;
                    }
                }
            }
        }
    }
    if (const auto* entries = block.find("allowlist")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            const auto span = core::directive_entry_span(entry);
            if (entry.args.empty()) {
                return validation_error(invalid("allowlist", "expected at least one IP or CIDR"),
                                        span);
            }
            for (const ServerConfigurationValue& arg : entry.args) {
                const std::string* text = arg.as_string();
                if (text == nullptr) {
                    return validation_error(invalid("allowlist", "expected string IP/CIDR values"),
                                            span);
                }
                // Parsing comes before the advice below, so a malformed text ends the check as an
                // error.
                if (!http::parse_ip_network(*text)) {
                    return validation_error(
                        invalid("allowlist", fmt::format("invalid IP or CIDR `{}`", *text)), span);
                }
                // A network of prefix length 0 contains every address of its family. That is
                // allowed, so it earns advice and the loop goes on to the next value.
                if (*text == "::/0" || *text == "0.0.0.0/0") {
                    best_practice(context,
                                  "`allowlist` exempts every source address from abuse "
                                  "protection; restrict it to known trusted clients",
                                  entry);
                }
            }
        }
    }
    return {};
}

}  // namespace

// An empty block returns at once. Otherwise each directive found is marked as handled before its
// entries are checked, so the mark is set even when one of them turns out to be wrong.
ValidationResult AbuseProtectionValidator::validate(const ServerConfigurationBlock& block,
                                                    core::ValidationContext& context) const {
    if (block.directives->empty()) {
        return {};
    }
    if (const auto* entries = block.find("abuse_protection")) {
        context.mark_handled("abuse_protection");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (!entry.args.empty()) {
                // The pointer is null for a value that is not a boolean, so it is tested before it
                // is read. Only an explicit false draws the advice.
                if (const bool* flag = entry.args[0].as_boolean(); flag && !*flag) {
                    best_practice(context,
                                  "`abuse_protection false` disables IP banning for repeated "
                                  "abuse events; keep it enabled unless another layer handles "
                                  "abusive clients",
                                  entry);
                }
            }
            // The nested block is checked even when the entry itself says false, so mistakes in a
            // disabled block still come to light.
            if (entry.children) {
                if (auto checked = check_protection_block(*entry.children, context); !checked) {
                    return checked;
                }
            }
        }
    }
    if (const auto* entries = block.find("abuse_event")) {
        context.mark_handled("abuse_event");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (entry.args.size() != 1) {
                return validation_error(
                    core::argument_count_message("abuse_event", 1, entry.args.size()),
                    core::directive_entry_span(entry));
            }
            const ServerConfigurationValue& arg = entry.args[0];
            const bool* flag = arg.as_boolean();
            // A string or the boolean false is accepted. `true` is refused along with numbers,
            // because it gives no event to report.
            if (!arg.is_string() && !(flag && !*flag)) {
                return validation_error("Invalid directive: argument type mismatch at position 0",
                                        core::directive_entry_span(entry));
            }
        }
    }
    return {};
}

}  // namespace tarvex::http_abuseban
