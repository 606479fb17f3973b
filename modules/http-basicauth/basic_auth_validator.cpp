/*
 * Checks the `basic_auth` directives of a block and, in the global block only,
 * `basic_auth_concurrency`. The check descends from validate to each entry, then to its realm,
 * users and brute-force settings. The first error stops the walk and is handed up unchanged
 * through every caller, while warnings are added to the context's diagnostics and let it go on.
 * The helpers keep no state between calls, so one validator object can serve several lists.
 */
#include "modules/http-basicauth/basic_auth_validator.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "platform/password_hash_string.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::http_basicauth {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationSpan;
using core::ServerConfigurationValue;
using core::validation_error;
using core::ValidationResult;

// The error text in check_basic_auth_entry spells these names out again, so a new directive has to
// be added in both places.
constexpr std::string_view kBlockNames[] = {"realm", "users", "brute_force_protection"};
// Repeated by hand in the error text of check_brute_force, which has to change with this list.
constexpr std::string_view kBruteForceNames[] = {"max_attempts", "lockout_duration", "window"};
constexpr std::uint32_t kMaxIterations = std::numeric_limits<int>::max();

// "Invalid `basic_auth` — " and the rest.
std::string invalid(std::string_view rest) {
    return fmt::format("Invalid `basic_auth` \u2014 {}", rest);
}

// The first directive of the block, in file order, whose name is not in `known`.
std::optional<std::string> first_unknown(const ServerConfigurationBlock& block,
                                         std::span<const std::string_view> known) {
    std::optional<std::string> found;
    std::optional<ServerConfigurationSpan> found_span;
    // Orders by line, then column: (3, 9) comes before (4, 1). An entry with a position comes
    // before one without, and two without a position are equal, so neither is earlier.
    auto earlier = [](const std::optional<ServerConfigurationSpan>& a,
                      const std::optional<ServerConfigurationSpan>& b) {
        if (!a || !b) {
            return a.has_value() && !b.has_value();
        }
        return std::pair(a->line, a->column) < std::pair(b->line, b->column);
    };
    // A single pass that keeps the earliest unknown name so far; the name and its span are
    // replaced together, since the next comparison needs both.
    for (const auto& [name, entries] : *block.directives) {
        if (std::find(known.begin(), known.end(), name) != known.end()) {
            continue;
        }
        const auto span = core::directive_span(block, name);
        // When neither position is earlier, the smaller name wins. Without that tie-break the
        // result would depend on the order in which the map is walked: for `foo` and `bar`, both
        // without a position, `bar` is reported either way.
        if (!found || earlier(span, found_span) || (!earlier(found_span, span) && name < *found)) {
            found = name;
            found_span = span;
        }
    }
    return found;
}

// Used for the realm and for each user's hash. Success guarantees that the entry has a first
// argument, which check_users relies on when it reads the hash.
ValidationResult check_text(const ServerConfigurationDirectiveEntry& entry,
                            std::string_view label) {
    const auto span = core::directive_entry_span(entry);
    if (entry.args.empty()) {
        return validation_error(invalid(fmt::format("{} must have a value", label)), span);
    }
    const ServerConfigurationValue& value = entry.args[0];
    if (!value.is_string() && !value.is_interpolated()) {
        return validation_error(invalid(fmt::format("{} must be a string value", label)), span);
    }
    std::string text;
    // The lookup answers nothing for every name, because request values do not exist while a
    // configuration is checked. The bytes tested below are therefore those the value yields
    // without any variable.
    http::append_interpolated(
        value, [](std::string_view) { return std::optional<std::string_view>(); }, text);
    for (char c : text) {
        // Plain char may be signed, and then the bytes of UTF-8 text would be negative and fall
        // under the `< 32` test. As unsigned, 0xC3 is 195 and passes. Tab (9) is allowed; line
        // feed (10), carriage return (13) and delete (127) are refused.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 32 && byte != '\t') || byte == 127) {
            return validation_error(
                invalid(fmt::format("{} is not a valid authentication challenge header value; "
                                    "it must not contain control bytes or line breaks",
                                    label)),
                span);
        }
    }
    return {};
}

// Looks at the type of the first argument only: a string passes here without its text being parsed
// as a duration.
ValidationResult check_duration(const ServerConfigurationDirectiveEntry& entry,
                                std::string_view label) {
    const auto span = core::directive_entry_span(entry);
    if (entry.args.empty()) {
        return validation_error(invalid(fmt::format("{} must have a value", label)), span);
    }
    if (!entry.args[0].is_string() && !entry.args[0].is_number()) {
        return validation_error(
            invalid(
                fmt::format("{} must be a duration string (e.g., '15m', '1h') or a number", label)),
            span);
    }
    return {};
}

// Works in two passes, so that warnings are added only once every entry has proved valid.
ValidationResult check_concurrency(const ServerConfigurationBlock& block,
                                   core::ValidationContext& context) {
    const auto* entries = block.find("basic_auth_concurrency");
    if (entries == nullptr) {
        return {};
    }
    context.mark_handled("basic_auth_concurrency");
    // After this pass each entry has exactly one argument, so the second pass can read `args[0]`
    // without testing again.
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        const auto span = core::directive_entry_span(entry);
        if (entry.args.size() != 1) {
            return validation_error(
                core::argument_count_message("basic_auth_concurrency", 1, entry.args.size()), span);
        }
        const bool* flag = entry.args[0].as_boolean();
        // Accepts a number or `false`; `true` is refused. The range is not tested here: zero and
        // negative numbers pass, and concurrency_limit raises them to 1.
        if (!entry.args[0].is_number() && !(flag != nullptr && !*flag)) {
            return validation_error(core::unnamed_argument_type_message(0), span);
        }
    }
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        // The first pass has refused `true`, so a boolean here can only be `false`.
        if (entry.args[0].is_boolean()) {
            context.diagnostics.push_back(core::config_warning(
                context,
                "`basic_auth_concurrency false` disables the global password-verification "
                "concurrency limit; keep a bounded limit to prevent expensive hash checks from "
                "exhausting resources",
                core::directive_entry_span(entry)));
        }
    }
    return {};
}

// Requires at least one `users` entry, each with a block naming at least one user. A user's line
// must hold a PBKDF2 hash, or an interpolated value that cannot be judged yet.
ValidationResult check_users(const ServerConfigurationDirectiveEntry& basic_auth,
                             const ServerConfigurationBlock& block,
                             core::ValidationContext& context) {
    const auto* users = block.find("users");
    // The missing block has no position of its own, so the error points at the enclosing
    // `basic_auth` entry.
    if (users == nullptr || users->empty()) {
        return validation_error(invalid("missing required `users` block"),
                                core::directive_entry_span(basic_auth));
    }
    for (const ServerConfigurationDirectiveEntry& entry : *users) {
        const auto span = core::directive_entry_span(entry);
        if (!entry.children) {
            return validation_error(invalid("`users` must be a block form: `users {{ ... }}`"),
                                    span);
        }
        if (entry.children->directives->empty()) {
            return validation_error(invalid("`users` block must contain at least one user"), span);
        }
        // Names in byte order, so that the first fault reported is the same on every run.
        std::vector<std::string_view> names;
        // The views point at the keys of the map, which stays unchanged while they are in use.
        for (const auto& [name, lines] : *entry.children->directives) {
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (std::string_view name : names) {
            // The name was taken from this same block, so the lookup finds it. A user given on
            // several lines has each of them checked.
            for (const ServerConfigurationDirectiveEntry& line : *entry.children->find(name)) {
                if (auto checked = check_text(line, fmt::format("user '{}'", name)); !checked) {
                    return checked;
                }
                // The first argument exists, since check_text refuses a line without one. It is a
                // string or an interpolated value, and only the string form gives a pointer here.
                const std::string* hash = line.args[0].as_string();
                if (hash == nullptr) {
                    continue;  // interpolated: known only per request
                }
                // Each of the three prefixes is 15 characters long. Only the prefix decides here,
                // so a plaintext password or a hash of another scheme is refused by the next test.
                const bool pbkdf2 = hash->size() >= 15 && (hash->starts_with("$pbkdf2-sha256$") ||
                                                           hash->starts_with("$pbkdf2-sha384$") ||
                                                           hash->starts_with("$pbkdf2-sha512$"));
                if (!pbkdf2) {
                    return validation_error(invalid(fmt::format(
                        "password for user '{}' must be a hashed value. Supported formats: "
                        "PBKDF2 ($pbkdf2-sha256$, $pbkdf2-sha384$, $pbkdf2-sha512$). Plaintext "
                        "passwords are not allowed for security reasons.",
                        name)));
                }
                // The key derivation takes its count as an int: past that the check fails on
                // every request, a login that could never succeed.
                if (auto parsed = platform::parse_password_hash_string(*hash);
                    parsed && parsed->iterations > kMaxIterations) {
                    // With a 32-bit int, 2,147,483,647 iterations pass and 2,147,483,648 are
                    // refused. The limit applies only to a hash that could be parsed, as the count
                    // is known only then.
                    return validation_error(
                        invalid(fmt::format("password hash for user '{}' asks for {} iterations; "
                                            "at most {} are supported",
                                            name, parsed->iterations, kMaxIterations)),
                        core::directive_entry_span(line));
                }
                context.diagnostics.push_back(core::config_warning(
                    context,
                    fmt::format("Password hash for user '{}' does not use Argon2id; prefer "
                                "Argon2id for new Basic Auth credentials",
                                name),
                    core::directive_entry_span(line)));
            }
        }
    }
    return {};
}

// The flag and the block are looked at independently: an entry that has both gets the warning for
// `false` and still has its block checked.
ValidationResult check_brute_force(const ServerConfigurationDirectiveEntry& entry,
                                   core::ValidationContext& context) {
    if (!entry.args.empty()) {
        // Turning the protection off is permitted, so this adds a warning and does not fail the
        // configuration.
        if (const bool* flag = entry.args[0].as_boolean(); flag && !*flag) {
            context.diagnostics.push_back(core::config_warning(
                context,
                "`brute_force_protection false` disables credential-guessing protection; only "
                "disable it when equivalent protection exists at another layer",
                core::directive_entry_span(entry)));
        }
    }
    if (!entry.children) {
        return {};
    }
    const ServerConfigurationBlock& block = *entry.children;
    // Names come before values. The checks below look settings up by name, so a misspelt
    // `max_attempt 5` would otherwise go unnoticed and its limit never be checked.
    if (auto unknown = first_unknown(block, kBruteForceNames)) {
        return validation_error(
            fmt::format("Invalid `{}` \u2014 unknown directive in brute_force_protection block. "
                        "Recognized directives: max_attempts, lockout_duration, window",
                        *unknown),
            core::directive_span(block, *unknown));
    }
    if (const auto* list = block.find("max_attempts")) {
        // Every repetition of the directive is checked, not just the first.
        for (const ServerConfigurationDirectiveEntry& attempts : *list) {
            const auto span = core::directive_entry_span(attempts);
            if (attempts.args.empty()) {
                return validation_error(invalid("max_attempts must have a value"), span);
            }
            // The pointer is null for a value that is not an integer, so the type has to be
            // settled before the sign is tested. The smallest count accepted is 1.
            const std::int64_t* n = attempts.args[0].as_number();
            if (n == nullptr) {
                return validation_error(invalid("max_attempts must be an integer value"), span);
            }
            if (*n <= 0) {
                return validation_error(invalid("max_attempts must be a positive integer"), span);
            }
        }
    }
    // The name doubles as the label in the error text. With faults in both settings, the one in
    // `lockout_duration` is reported.
    for (std::string_view name : {"lockout_duration", "window"}) {
        if (const auto* list = block.find(name)) {
            for (const ServerConfigurationDirectiveEntry& value : *list) {
                if (auto checked = check_duration(value, name); !checked) {
                    return checked;
                }
            }
        }
    }
    return {};
}

// The order of the steps decides which of several faults is reported: unknown names, then realm,
// users and brute-force protection.
ValidationResult check_basic_auth_entry(const ServerConfigurationDirectiveEntry& entry,
                                        core::ValidationContext& context) {
    // An entry without a block passes as it is; the demand for `users` applies only to the block
    // form.
    if (!entry.children) {
        return {};
    }
    const ServerConfigurationBlock& block = *entry.children;
    if (auto unknown = first_unknown(block, kBlockNames)) {
        return validation_error(
            fmt::format("Invalid `{}` \u2014 unknown directive in basic_auth block. Recognized "
                        "directives: realm, users, brute_force_protection",
                        *unknown),
            core::directive_span(block, *unknown));
    }
    // The realm is optional, but when given it must be text without control bytes.
    if (const auto* realms = block.find("realm")) {
        for (const ServerConfigurationDirectiveEntry& realm : *realms) {
            if (auto checked = check_text(realm, "realm"); !checked) {
                return checked;
            }
        }
    }
    // Called even when the block has no `users`, because check_users is what reports the missing
    // directive.
    if (auto checked = check_users(entry, block, context); !checked) {
        return checked;
    }
    if (const auto* protections = block.find("brute_force_protection")) {
        for (const ServerConfigurationDirectiveEntry& protection : *protections) {
            if (auto checked = check_brute_force(protection, context); !checked) {
                return checked;
            }
        }
    }
    return {};
}

}  // namespace

ValidationResult BasicAuthValidator::validate(const ServerConfigurationBlock& block,
                                              core::ValidationContext& context) const {
    // Elsewhere `basic_auth_concurrency` is neither checked nor marked as handled by this
    // validator.
    if (context.global_block) {
        if (auto checked = check_concurrency(block, context); !checked) {
            return checked;
        }
    }
    // Looked for in every block, the global one included. A block without the directive is valid.
    const auto* entries = block.find("basic_auth");
    if (entries == nullptr) {
        return {};
    }
    context.mark_handled("basic_auth");
    // An error in one entry leaves the later ones unchecked, but warnings already added by earlier
    // entries stay in the diagnostics.
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        if (auto checked = check_basic_auth_entry(entry, context); !checked) {
            return checked;
        }
    }
    return {};
}

}  // namespace tarvex::http_basicauth
