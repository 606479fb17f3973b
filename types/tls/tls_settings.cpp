/*
 * Turns a parsed `tls` block into checked and then typed settings, in two passes that share no
 * state. Validation looks only at the shape of each entry, that is the count and kind of its
 * arguments, and returns the first fault with its place. Parsing resolves text, looks names up in
 * the algorithm tables and silently passes over what it cannot use, so a wrong value is reported
 * only if validation has run on the same block. Both passes find entries by directive name, so the
 * order of different directives in the block does not affect the settings.
 */
#include "types/tls/tls_settings.hpp"

#include <array>

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "types/http/interpolation.hpp"
#include "types/tls/tls_algorithms.hpp"

namespace tarvex::tls {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::ValidationContext;
using core::ValidationResult;

// Holds the same names in the same order as the rules in validate_tls_directives. The two lists
// are separate, so a new directive has to be added to both.
constexpr std::array<std::string_view, 11> kDirectiveNames{
    "cert",           "key",          "client_auth", "client_auth_required",
    "client_auth_ca", "cipher_suite", "ecdh_curve",  "min_version",
    "max_version",    "ocsp",         "ticket_keys",
};

// Each name here also has its own check in validate_ticket_keys_block; this list is what the final
// report of unused names goes by.
constexpr std::array<std::string_view, 4> kTicketKeySubdirectives{"file", "auto_rotate",
                                                                  "rotation_interval", "max_keys"};

// Looks at the kind of the value only. An interpolation passes without being resolved, so what it
// expands to is not known during validation.
bool is_text(const ServerConfigurationValue& value) {
    return value.is_string() || value.is_interpolated();
}

// A missing directive and an empty entry list both give null. The pointer refers into the block,
// so it must not outlive it.
const ServerConfigurationDirectiveEntry* first_entry(const ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

// True unless the first argument of the first entry is the boolean false.
bool switched_on(const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.empty()) {
        return true;
    }
    // An argument that is not a boolean counts as on: `ocsp` and `ocsp true` give true, and only
    // `ocsp false` gives false. Refusing other kinds is left to validation.
    const bool* b = entry.args[0].as_boolean();
    return b == nullptr || *b;
}

// Shapes of one entry; an empty optional means the entry is fine.
using Check = std::optional<std::string> (*)(std::string_view name,
                                             const ServerConfigurationDirectiveEntry& entry);

std::optional<std::string> one_text(std::string_view name,
                                    const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.size() != 1) {
        return core::argument_count_message(name, 1, entry.args.size());
    }
    if (!is_text(entry.args[0])) {
        // The 0 is the zero-based index of the argument at fault.
        return core::unnamed_argument_type_message(0);
    }
    return std::nullopt;
}

// Written bare, the directive keeps its default.
std::optional<std::string> none_or_one_text(std::string_view name,
                                            const ServerConfigurationDirectiveEntry& entry) {
    // Two or more arguments fall through to one_text, so the message then names one expected
    // argument although none is accepted too.
    return entry.args.empty() ? std::nullopt : one_text(name, entry);
}

// The validator calls this only for entries that have arguments, so there the count message arises
// for two or more, not for none.
std::optional<std::string> one_boolean(std::string_view name,
                                       const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.size() != 1) {
        return core::argument_count_message(name, 1, entry.args.size());
    }
    if (!entry.args[0].is_boolean()) {
        return core::unnamed_argument_type_message(0);
    }
    return std::nullopt;
}

// An entry without arguments passes, since the loop has nothing to refuse; parsing then skips such
// an entry or keeps the default.
std::optional<std::string> all_text(std::string_view name,
                                    const ServerConfigurationDirectiveEntry& entry) {
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
        if (!is_text(entry.args[i])) {
            return core::argument_type_message(name, i);
        }
    }
    return std::nullopt;
}

std::optional<std::string> none_or_boolean(std::string_view name,
                                           const ServerConfigurationDirectiveEntry& entry) {
    // A wrong count and a wrong kind give the same signature message, unlike in one_boolean, which
    // tells them apart.
    if (!core::is_empty_or_single_boolean(entry)) {
        return core::signature_mismatch_message(name);
    }
    return std::nullopt;
}

// The `ticket_keys` child block; unknown names are reported once the known ones passed.
ValidationResult validate_ticket_keys_block(const ServerConfigurationBlock& sub,
                                            const ServerConfigurationDirectiveEntry& owner,
                                            ValidationContext& context) {
    constexpr std::string_view kName = "ticket_keys";
    // Places the error at the faulty inner entry rather than at the `ticket_keys` entry around it.
    auto fail = [](std::string message, const ServerConfigurationDirectiveEntry& entry) {
        return core::validation_error(std::move(message), core::directive_entry_span(entry));
    };
    // Names are checked in a fixed order, not in file order: with a bad `max_keys` written above a
    // bad `file`, the `file` fault is the one returned.
    if (const auto* entries = sub.find("file")) {
        for (const auto& entry : *entries) {
            if (entry.args.size() != 1) {
                return fail(
                    core::subdirective_argument_count_message(kName, "file", 1, entry.args.size()),
                    entry);
            }
            if (!is_text(entry.args[0])) {
                return fail(core::subdirective_argument_type_message(kName, "file", 0), entry);
            }
        }
    }
    if (const auto* entries = sub.find("auto_rotate")) {
        for (const auto& entry : *entries) {
            if (!core::is_empty_or_single_boolean(entry)) {
                return fail(core::subdirective_signature_mismatch_message(kName, "auto_rotate"),
                            entry);
            }
        }
    }
    if (const auto* entries = sub.find("rotation_interval")) {
        for (const auto& entry : *entries) {
            if (entry.args.size() != 1) {
                return fail(core::subdirective_argument_count_message(kName, "rotation_interval", 1,
                                                                      entry.args.size()),
                            entry);
            }
            const auto& value = entry.args[0];
            // Both a text and a bare number are accepted; whether the text reads as an interval is
            // not examined here.
            if (!(is_text(value) || value.is_number())) {
                return fail(core::subdirective_argument_type_message(kName, "rotation_interval", 0),
                            entry);
            }
        }
    }
    if (const auto* entries = sub.find("max_keys")) {
        for (const auto& entry : *entries) {
            if (entry.args.size() != 1) {
                return fail(core::subdirective_argument_count_message(kName, "max_keys", 1,
                                                                      entry.args.size()),
                            entry);
            }
            // An interpolated value is refused here, unlike for `file` and `rotation_interval`.
            // The size of the number is not checked.
            if (!entry.args[0].is_number()) {
                return fail(core::subdirective_argument_type_message(kName, "max_keys", 0), entry);
            }
        }
    }
    // Entries without a span of their own are placed at the `ticket_keys` entry.
    ServerConfigurationBlock placed = sub;
    // The span is set on a copy because the block is const, and a span the block already has is
    // kept.
    if (!placed.span) {
        placed.span = core::directive_entry_span(owner);
    }
    core::report_unused_subdirectives(placed, kTicketKeySubdirectives, context);
    return {};
}

}  // namespace

// The row index becomes the enum value, so the table rows and the enumerators must stay in the
// same order: a match in row 2 gives Tls13Chacha20Poly1305Sha256. Moving a row alone would make a
// name select another suite.
std::optional<CipherSuiteName> cipher_suite_from_name(std::string_view name) {
    for (std::size_t i = 0; i < cipher_suite_table.size(); ++i) {
        if (cipher_suite_table[i].name == name) {
            return static_cast<CipherSuiteName>(i);
        }
    }
    return std::nullopt;
}

// Depends on row order as the suite lookup does: row 4 must be MlKem768. A match says that the
// name is known, not that the group is available on this host.
std::optional<KxGroupName> kx_group_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kx_group_table.size(); ++i) {
        if (kx_group_table[i].name == name) {
            return static_cast<KxGroupName>(i);
        }
    }
    return std::nullopt;
}

TlsVersionSetting tls_version_from_text(std::string_view text) {
    if (text == "TLSv1.2") {
        return TlsVersionSetting::Tls12;
    }
    if (text == "TLSv1.3") {
        return TlsVersionSetting::Tls13;
    }
    // Other spellings, such as "tlsv1.3" in lower case, end here and read the same as a directive
    // that was not written.
    return TlsVersionSetting::Unset;
}

ClientAuthCa client_auth_ca_from_text(std::string_view text) {
    if (text == "system") {
        return {ClientAuthCa::Kind::System, {}};
    }
    if (text == "webpki") {
        return {ClientAuthCa::Kind::WebPki, {}};
    }
    // Whatever is not one of the two exact keywords is taken as a path, so "System" with a capital
    // names a file. The path is not opened or checked here.
    return {ClientAuthCa::Kind::File, std::string(text)};
}

std::optional<std::string> value_as_static_text(const ServerConfigurationValue& value) {
    // The map stays empty, so no variable gets a value from it; being static, it is built once and
    // shared by all calls.
    static const std::map<std::string, std::string, std::less<>> no_variables;
    return http::value_as_interpolated_string(value, no_variables);
}

// An absent directive, a bare one and a first argument that is not text all give an empty
// optional, so callers cannot tell them apart. Entries after the first are ignored.
std::optional<std::string> directive_string_value(const ServerConfigurationBlock& block,
                                                  std::string_view name) {
    const auto* entry = first_entry(block, name);
    if (entry == nullptr || entry->args.empty()) {
        return std::nullopt;
    }
    return value_as_static_text(entry->args[0]);
}

// Reads `client_auth` before `client_auth_required`, because the second depends on the first.
// `ticket_keys` is not read into the settings.
TlsSettings parse_tls_settings(const ServerConfigurationBlock& block) {
    TlsSettings settings;
    settings.cert = directive_string_value(block, "cert");
    settings.key = directive_string_value(block, "key");
    // Unlike the single-valued directives, each entry counts and adds at most one suite, from its
    // first argument: two lines naming suites A and B give the list A, B.
    if (const auto* entries = block.find("cipher_suite")) {
        for (const auto& entry : *entries) {
            if (entry.args.empty()) {
                continue;
            }
            if (auto text = value_as_static_text(entry.args[0])) {
                if (auto suite = cipher_suite_from_name(*text)) {
                    settings.cipher_suites.push_back(*suite);
                }
            }
        }
    }
    if (const auto* entries = block.find("ecdh_curve")) {
        for (const auto& entry : *entries) {
            if (entry.args.empty()) {
                continue;
            }
            if (auto text = value_as_static_text(entry.args[0])) {
                if (auto group = kx_group_from_name(*text)) {
                    settings.ecdh_curves.push_back(*group);
                }
            }
        }
    }
    if (auto text = directive_string_value(block, "min_version")) {
        settings.min_version = tls_version_from_text(*text);
    }
    if (auto text = directive_string_value(block, "max_version")) {
        settings.max_version = tls_version_from_text(*text);
    }
    if (const auto* entry = first_entry(block, "client_auth")) {
        settings.client_auth = switched_on(*entry);
    }
    // Once client authentication is on, a certificate is required unless switched off:
    // `client_auth` alone gives true, and adding `client_auth_required false` gives false. With
    // `client_auth` off or absent, `client_auth_required` is not looked at and the field stays
    // false.
    if (settings.client_auth) {
        const auto* entry = first_entry(block, "client_auth_required");
        settings.client_auth_required = entry == nullptr || switched_on(*entry);
    }
    // Read even when client authentication is off, so a set value does not mean that clients are
    // checked.
    if (auto text = directive_string_value(block, "client_auth_ca")) {
        settings.client_auth_ca = client_auth_ca_from_text(*text);
    }
    if (const auto* entry = first_entry(block, "ocsp")) {
        settings.ocsp = switched_on(*entry);
    }
    return settings;
}

ValidationResult validate_tls_directives(const ServerConfigurationBlock& block,
                                         ValidationContext& context) {
    struct Rule {
        std::string_view name;
        Check check;
    };
    // The order of the rows decides which fault is reported: a bad `cert` is returned before a bad
    // `ocsp`, even if `ocsp` stands first in the file. A null check marks the two switches whose
    // boolean may be left out.
    static constexpr std::array<Rule, 11> rules{{
        {"cert", one_text},
        {"key", one_text},
        {"client_auth", nullptr},
        {"client_auth_required", nullptr},
        {"client_auth_ca", all_text},
        {"cipher_suite", all_text},
        {"ecdh_curve", all_text},
        {"min_version", none_or_one_text},
        {"max_version", none_or_one_text},
        {"ocsp", none_or_boolean},
        {"ticket_keys", none_or_boolean},
    }};
    // All shared names are claimed first, so that a fault in one does not make the others
    // read as unknown directives.
    for (const Rule& rule : rules) {
        if (block.has(rule.name)) {
            context.mark_handled(rule.name);
        }
    }
    for (const Rule& rule : rules) {
        const auto* entries = block.find(rule.name);
        if (entries == nullptr) {
            continue;
        }
        for (const auto& entry : *entries) {
            std::optional<std::string> fault;
            if (rule.check != nullptr) {
                fault = rule.check(rule.name, entry);
            } else if (!entry.args.empty()) {
                // A bare `client_auth` means on, so the boolean may be left out.
                fault = one_boolean(rule.name, entry);
            }
            if (fault) {
                return core::validation_error(std::move(*fault), core::directive_entry_span(entry));
            }
            // Runs after the entry's own arguments have passed, and for each `ticket_keys` entry.
            // An entry without a child block is checked as an empty one, which has no inner
            // entries to fault.
            if (rule.name == "ticket_keys") {
                const ServerConfigurationBlock empty;
                auto result = validate_ticket_keys_block(entry.children ? *entry.children : empty,
                                                         entry, context);
                if (!result) {
                    return result;
                }
            }
        }
    }
    return {};
}

std::span<const std::string_view> tls_directive_names() {
    // The array has static storage, so the returned span stays valid for the whole run.
    return kDirectiveNames;
}

}  // namespace tarvex::tls
