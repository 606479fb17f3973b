/*
 * Looks up each known directive name in a block, marks it handled in the context and passes its
 * entries to a check function. There are two outcomes: an error built by fail_at, which each
 * caller hands straight up so that the first one ends the check, and a finding appended to
 * context.diagnostics, after which checking goes on. The log shorthands are rewritten as provider
 * blocks and go through the same validate_provider_block as `observability`. Rotation warnings and
 * control-plane findings come last, so they appear only when every check before them has passed.
 */
#include "core/global_validation.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "core/provider_validation.hpp"

namespace tarvex::core {
namespace {

using Entry = ServerConfigurationDirectiveEntry;
using Entries = std::vector<ServerConfigurationDirectiveEntry>;
using ValueKind = ServerConfigurationValue::Kind;

// The messages that are not one of the shared argument-shape forms.
constexpr std::string_view kUnixUnsupported =
    "Unix socket listeners cannot be used with non-Unix systems.";
constexpr std::string_view kLogWithoutRotation =
    "`log` writes to a file without built-in rotation; configure `access_log_rotate_size` or "
    "ensure an external log rotation policy manages it";
constexpr std::string_view kErrorLogWithoutRotation =
    "`error_log` writes to a file without built-in rotation; configure `error_log_rotate_size` "
    "or ensure an external log rotation policy manages it";
// This and the two link id messages are fmt patterns filled through fmt::runtime, so a mismatch
// between placeholders and arguments shows up only when the message is built, not at compile time.
constexpr std::string_view kMetadataNotString =
    "`{}` in `control_plane.metadata` must have a single string value";
constexpr std::string_view kLinkIdNotString = "`{}` in `control_plane.span_links` must be a string";
// Filled in the order name, required length, text found: `span_id`, 16, `abc`.
constexpr std::string_view kLinkIdMalformed =
    "`{}` in `control_plane.span_links` must be exactly {} hex characters, got `{}`";
constexpr std::string_view kSampledNotBoolean =
    "`sampled` in `control_plane.span_links` must be a boolean";

// Sub-directives recognised inside each sub-block; the others are reported as unused.
constexpr std::array<std::string_view, 2> kRuntimeNames{"io_uring", "cpu_affinity"};
// These must match the names check_tcp looks up: a sub-directive checked there but absent here
// would still be reported as unused.
constexpr std::array<std::string_view, 5> kTcpNames{"listen", "send_buf", "recv_buf", "backlog",
                                                    "multipath"};
constexpr std::array<std::string_view, 2> kControlPlaneNames{"metadata", "span_links"};
constexpr std::array<std::string_view, 4> kSpanLinkNames{"trace_id", "span_id", "sampled",
                                                         "attributes"};

// One static block serves every caller, because block_of returns a reference that has to outlive
// the call.
const ServerConfigurationBlock& empty_block() {
    static const ServerConfigurationBlock block;
    return block;
}

// Lets a bare entry be treated like one with an empty block: every lookup in it finds nothing and
// the loops over sub-directives run zero times.
const ServerConfigurationBlock& block_of(const Entry& entry) {
    return entry.children ? *entry.children : empty_block();
}

// Turns an absent name into an empty list, so callers can loop without a null test. The result
// otherwise refers into `block` and is valid only as long as that is. It can be empty, so front()
// needs a check first.
const Entries& entries_of(const ServerConfigurationBlock& block, std::string_view name) {
    static const Entries none;
    const Entries* entries = block.find(name);
    return entries ? *entries : none;
}

// A failed check, placed at the entry that failed it.
tl::unexpected<ValidationError> fail_at(const Entry& entry, std::string message) {
    return validation_error(std::move(message), entry.span);
}

// The scope comes from the context, so a finding is attributed to the block being validated at
// that moment.
void add_finding(ValidationContext& context, DiagnosticKind kind, std::string message,
                 std::optional<ServerConfigurationSpan> span) {
    context.diagnostics.push_back(
        ConfigurationDiagnostic{kind, std::move(message), context.scope, std::move(span)});
}

// Repeated `runtime` entries are checked one by one, and the first wrong shape in any of them ends
// the whole check. The directive takes no arguments itself: `runtime 1` fails with 0 expected and
// 1 found.
ValidationResult check_runtime(const Entries& entries, ValidationContext& context) {
    for (const Entry& entry : entries) {
        if (!entry.args.empty()) {
            return fail_at(entry, argument_count_message("runtime", 0, entry.args.size()));
        }
        const ServerConfigurationBlock& sub = block_of(entry);
        for (const Entry& io_uring : entries_of(sub, "io_uring")) {
            if (!is_empty_or_single_boolean(io_uring)) {
                return fail_at(io_uring,
                               subdirective_signature_mismatch_message("runtime", "io_uring"));
            }
        }
        for (const Entry& affinity : entries_of(sub, "cpu_affinity")) {
            // The condition tests whether a position is present, not its value, so a wrong
            // argument at position 0 is caught too. The number of arguments is not limited here.
            if (auto position = first_argument_not_of_kind(affinity, ValueKind::Number)) {
                return fail_at(affinity, subdirective_argument_type_message(
                                             "runtime", "cpu_affinity", *position));
            }
        }
        // Comes after the shape checks, so an entry that fails one returns before its unused names
        // are reported.
        report_unused_subdirectives(sub, kRuntimeNames, context);
    }
    return {};
}

// Needs no context because its only outcome is success or an error. Every entry is tested, so a
// malformed second one fails even when the first is fine.
ValidationResult check_strict_hosts(const Entries& entries) {
    for (const Entry& entry : entries) {
        if (!is_empty_or_single_boolean(entry)) {
            return fail_at(entry, signature_mismatch_message("strict_hosts"));
        }
    }
    return {};
}

ValidationResult check_tcp(const Entries& entries, ValidationContext& context) {
    for (const Entry& entry : entries) {
        if (!entry.args.empty()) {
            return fail_at(entry, argument_count_message("tcp", 0, entry.args.size()));
        }
        const ServerConfigurationBlock& sub = block_of(entry);
        for (const Entry& listen : entries_of(sub, "listen")) {
            if (auto position = first_argument_not_of_kind(listen, ValueKind::String)) {
                return fail_at(listen,
                               subdirective_argument_type_message("tcp", "listen", *position));
            }
        }
        // These three share one rule, exactly one number, and the loop variable doubles as the
        // name in the message.
        for (std::string_view name : {"send_buf", "recv_buf", "backlog"}) {
            for (const Entry& size : entries_of(sub, name)) {
                // The count must be tested before args[0] is read, as a bare entry has no element
                // there.
                if (size.args.size() != 1) {
                    return fail_at(size, subdirective_argument_count_message("tcp", name, 1,
                                                                             size.args.size()));
                }
                // Tests the kind of the value only; no range is applied here.
                if (!size.args[0].is_number()) {
                    return fail_at(size, subdirective_argument_type_message("tcp", name, 0));
                }
            }
        }
        for (const Entry& multipath : entries_of(sub, "multipath")) {
            if (!is_empty_or_single_boolean(multipath)) {
                return fail_at(multipath,
                               subdirective_signature_mismatch_message("tcp", "multipath"));
            }
        }
        report_unused_subdirectives(sub, kTcpNames, context);
    }
    return {};
}

// `observability` and `console_log`: bare or one boolean, with their own fixed wording.
ValidationResult check_switch_arguments(std::string_view directive, const Entry& entry) {
    // A single argument of the wrong kind gets the type message, while two or more get the count
    // message whatever their kinds. So `console_log "x"` is reported for argument 0, and
    // `console_log true false` for 2 arguments against 1.
    if (entry.args.size() == 1 && !entry.args[0].is_boolean()) {
        return fail_at(entry, unnamed_argument_type_message(0));
    }
    if (entry.args.size() >= 2) {
        return fail_at(entry, argument_count_message(directive, 1, entry.args.size()));
    }
    return {};
}

ValidationResult check_observability(const Entries& entries, ValidationContext& context) {
    for (const Entry& entry : entries) {
        if (auto checked = check_switch_arguments("observability", entry); !checked) {
            return checked;
        }
        // An entry without a block names no provider and yields no sink when read, so there is
        // nothing to hand to a provider validator.
        if (entry.children) {
            // The entry's own block is passed on as it stands, unlike the shorthands, which pass
            // an edited copy.
            if (auto checked = validate_provider_block(*entry.children, context, "observability");
                !checked) {
                return checked;
            }
        }
    }
    return {};
}

// Builds an entry with one string argument, copied from `value`. Its span is not set, since no
// place in the configuration stands behind it.
ServerConfigurationDirectiveEntry synthetic_entry(std::string_view value) {
    ServerConfigurationDirectiveEntry entry;
    entry.args.push_back(ServerConfigurationValue::string(std::string(value)));
    return entry;
}

// The shorthand stands for an observability block of a fixed provider. The path itself plays no
// part in validation: a placeholder stands in for it so that the provider sees a complete block.
ValidationResult check_shorthand_block(const Entry& entry, std::string_view provider,
                                       std::optional<std::string_view> path_directive,
                                       ValidationContext& context) {
    // The block is copied by value because provider and path are added to it below; a bare entry
    // starts from the empty block.
    ServerConfigurationBlock block = block_of(entry);
    DirectiveMap& directives = block.directives_mut();
    // Assignment replaces the whole entry list, so a `provider` written inside the shorthand's
    // block gives way to the fixed one.
    directives["provider"] = {synthetic_entry(provider)};
    if (path_directive) {
        directives[std::string(*path_directive)] = {synthetic_entry("placeholder.log")};
    }
    // Passes the long form's name, so a shorthand is validated under the same label as
    // `observability`.
    return validate_provider_block(block, context, "observability");
}

// An interpolated value counts as text, although its final content is not known during validation.
bool is_text(const ServerConfigurationValue& value) {
    return value.is_string() || value.is_interpolated();
}

// `directive` is the name used in the message, `path_directive` the key under which the provider
// block holds the path: `log` is paired with `access_log`, while `error_log` uses its own name for
// both. An entry may be bare or have one text or boolean argument.
ValidationResult check_file_log(std::string_view directive, std::string_view path_directive,
                                const Entries& entries, ValidationContext& context) {
    for (const Entry& entry : entries) {
        const bool shape_ok =
            entry.args.empty() ||
            (entry.args.size() == 1 && (is_text(entry.args[0]) || entry.args[0].is_boolean()));
        if (!shape_ok)
            return fail_at(entry, signature_mismatch_message(directive));
        if (auto checked = check_shorthand_block(entry, "file", path_directive, context);
            !checked) {
            return checked;
        }
    }
    return {};
}

ValidationResult check_console_log(const Entries& entries, ValidationContext& context) {
    for (const Entry& entry : entries) {
        if (auto checked = check_switch_arguments("console_log", entry); !checked)
            return checked;
        // There is no file, hence no path directive: the provider sees `console` plus whatever the
        // entry's block contains.
        if (auto checked = check_shorthand_block(entry, "console", std::nullopt, context);
            !checked) {
            return checked;
        }
    }
    return {};
}

// Only an entry whose first argument is text names a file here; bare and boolean entries are
// passed over. The presence of the rotation directive is enough to silence the warning, its value
// is not looked at. `log "a.log"` without a block warns, but with `access_log_rotate_size` in its
// block it does not.
void warn_without_rotation(const Entries& entries, std::string_view rotate_directive,
                           std::string_view message, ValidationContext& context) {
    for (const Entry& entry : entries) {
        if (entry.args.empty() || !is_text(entry.args[0]))
            continue;
        if (entry.children && entry.children->has(rotate_directive))
            continue;
        context.diagnostics.push_back(
            config_warning(context, std::string(message), directive_entry_span(entry)));
    }
}

// Both letter cases are accepted, and a prefix such as `0x` is not, because `x` is no hex digit.
bool is_hex_id(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Goes on after each finding, so two malformed entries give two findings. An entry without
// arguments is passed over silently.
void check_link_id(const ServerConfigurationBlock& link, std::string_view name, std::size_t length,
                   ValidationContext& context) {
    for (const Entry& entry : entries_of(link, name)) {
        if (entry.args.empty())
            continue;
        // A null pointer marks a value that is not a string, so it has to be ruled out before *id
        // is read below.
        const std::string* id = entry.args[0].as_string();
        if (id == nullptr) {
            add_finding(context, DiagnosticKind::InvalidConfiguration,
                        fmt::format(fmt::runtime(kLinkIdNotString), name),
                        directive_entry_span(entry));
        } else if (!is_hex_id(*id, length)) {
            add_finding(context, DiagnosticKind::InvalidConfiguration,
                        fmt::format(fmt::runtime(kLinkIdMalformed), name, length, *id),
                        directive_entry_span(entry));
        }
    }
}

void check_span_link(const ServerConfigurationBlock& link, ValidationContext& context) {
    report_unused_subdirectives(link, kSpanLinkNames, context);
    // A byte takes two hex characters, so a 16-byte trace id is 32 long and an 8-byte span id is
    // 16.
    check_link_id(link, "trace_id", 32, context);
    check_link_id(link, "span_id", 16, context);
    // Only the first `sampled` entry is examined, whereas every entry of the two ids is.
    const Entries& sampled = entries_of(link, "sampled");
    if (!sampled.empty()) {
        const Entry& first = sampled.front();
        if (!first.args.empty() && !first.args[0].is_boolean()) {
            add_finding(context, DiagnosticKind::InvalidConfiguration,
                        std::string(kSampledNotBoolean), directive_entry_span(first));
        }
    }
}

// Keys are free-form, so none is reported as unused. They are collected as views into the block's
// map, which must stay unchanged until the loop ends.
void check_metadata(const ServerConfigurationBlock& metadata, ValidationContext& context) {
    std::vector<std::string_view> keys;
    for (const auto& [key, entries] : *metadata.directives) {
        // Dropping names with no entries here is what makes the front() call below valid.
        if (!entries.empty())
            keys.push_back(key);
    }
    // Gives the findings a stable order that does not depend on how the map iterates: keys `b` and
    // `a` are reported as `a`, then `b`.
    std::sort(keys.begin(), keys.end());
    for (std::string_view key : keys) {
        const Entry& first = entries_of(metadata, key).front();
        if (first.args.empty() || !is_text(first.args[0])) {
            add_finding(context, DiagnosticKind::InvalidConfiguration,
                        fmt::format(fmt::runtime(kMetadataNotString), key),
                        directive_entry_span(first));
        }
    }
}

// Control-plane values are read leniently at run time, so malformed ones are reported as
// findings instead of stopping validation.
void check_control_plane(const Entries& entries, ValidationContext& context) {
    for (const Entry& entry : entries) {
        // Only the first entry is read at run time; once one without a block is met, the
        // later ones cannot take effect either.
        if (!entry.children)
            return;
        const ServerConfigurationBlock& plane = *entry.children;
        report_unused_subdirectives(plane, kControlPlaneNames, context);
        const Entries& metadata = entries_of(plane, "metadata");
        // Only the first `metadata` entry is examined, and without a block it has no keys to
        // check.
        if (!metadata.empty() && metadata.front().children) {
            check_metadata(*metadata.front().children, context);
        }
        for (const Entry& link : entries_of(plane, "span_links")) {
            if (link.children)
                check_span_link(*link.children, context);
        }
    }
}

}  // namespace

// The order of the checks decides which error is returned when several directives are malformed:
// with both `tcp` and `log` wrong, the one for `tcp` comes back and `log` is not even marked
// handled.
ValidationResult validate_global_directives(const ServerConfigurationBlock& block,
                                            ValidationContext& context) {
    if (block.directives->empty())
        return {};

    // In any other scope these four names are neither checked nor marked handled here.
    if (context.global_block) {
        if (const Entries* runtime = block.find("runtime")) {
            context.mark_handled("runtime");
            if (auto checked = check_runtime(*runtime, context); !checked)
                return checked;
        }
        if (const Entries* strict_hosts = block.find("strict_hosts")) {
            context.mark_handled("strict_hosts");
            if (auto checked = check_strict_hosts(*strict_hosts); !checked)
                return checked;
        }
        if (const Entries* tcp = block.find("tcp")) {
            context.mark_handled("tcp");
            if (auto checked = check_tcp(*tcp, context); !checked)
                return checked;
        }
        // No Unix-socket listener exists in this server; accepting the directive would silently
        // leave the configured listener missing.
        if (const Entries* unix_listener = block.find("unix")) {
            // The mere presence of `unix` is an error, whatever its arguments. The span is left
            // out when the entry list is empty, since front() would then be invalid.
            return validation_error(
                std::string(kUnixUnsupported),
                unix_listener->empty() ? std::nullopt : unix_listener->front().span);
        }
    }

    // From here on the checks apply to every scope.
    if (const Entries* observability = block.find("observability")) {
        context.mark_handled("observability");
        if (auto checked = check_observability(*observability, context); !checked)
            return checked;
    }
    if (const Entries* log = block.find("log")) {
        context.mark_handled("log");
        if (auto checked = check_file_log("log", "access_log", *log, context); !checked) {
            return checked;
        }
    }
    if (const Entries* error_log = block.find("error_log")) {
        context.mark_handled("error_log");
        if (auto checked = check_file_log("error_log", "error_log", *error_log, context);
            !checked) {
            return checked;
        }
    }
    if (const Entries* console_log = block.find("console_log")) {
        context.mark_handled("console_log");
        if (auto checked = check_console_log(*console_log, context); !checked)
            return checked;
    }
    // Reached only after the shape checks have passed. entries_of supplies an empty list for an
    // absent directive, so no lookup test is needed.
    warn_without_rotation(entries_of(block, "log"), "access_log_rotate_size", kLogWithoutRotation,
                          context);
    warn_without_rotation(entries_of(block, "error_log"), "error_log_rotate_size",
                          kErrorLogWithoutRotation, context);
    if (const Entries* control_plane = block.find("control_plane")) {
        context.mark_handled("control_plane");
        // Returns nothing: problems in this block become findings and the result below is still
        // success.
        check_control_plane(*control_plane, context);
    }
    return {};
}

}  // namespace tarvex::core
