/*
 * Checks the `trace_id_header` entries of one configuration block and returns either an empty
 * result or the first error, with the span of the entry or option at fault. For an entry, its own
 * arguments come first, then `reflect_request`, then `header_name`, and last the report of unknown
 * names, which a failed check therefore never reaches.
 */
#include "modules/http-traceid/trace_id_validator.hpp"

#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"

namespace tarvex::http_traceid {

namespace {

constexpr std::string_view kDirective = "trace_id_header";
// A new option has to be listed here as well as checked below, or it is reported as unused.
constexpr std::string_view kKnown[] = {"reflect_request", "header_name"};

}  // namespace

core::ValidationResult TraceIdHeaderValidator::validate(const core::ServerConfigurationBlock& block,
                                                        core::ValidationContext& context) const {
    const auto* entries = block.find(kDirective);
    // A block without the directive is valid and leaves the context untouched.
    if (entries == nullptr) {
        return {};
    }
    context.mark_handled(kDirective);
    // Stands in for the block of an entry that has none, such as `trace_id_header true`: the
    // lookups below find nothing and need no null test.
    static const core::ServerConfigurationBlock empty;
    for (const core::ServerConfigurationDirectiveEntry& entry : *entries) {
        if (!core::is_empty_or_single_boolean(entry)) {
            return core::validation_error(core::signature_mismatch_message(kDirective), entry.span);
        }
        const core::ServerConfigurationBlock& sub = entry.children ? *entry.children : empty;
        if (const auto* reflect = sub.find("reflect_request")) {
            // Repeated options are all checked, not just the first.
            for (const auto& option : *reflect) {
                if (!core::is_empty_or_single_boolean(option)) {
                    return core::validation_error(core::subdirective_signature_mismatch_message(
                                                      kDirective, "reflect_request"),
                                                  option.span);
                }
            }
        }
        if (const auto* names = sub.find("header_name")) {
            for (const auto& name : *names) {
                // This test has to come before the type test, which calls front() and so needs an
                // argument to be there.
                if (name.args.size() != 1) {
                    return core::validation_error(
                        core::subdirective_argument_count_message(kDirective, "header_name", 1,
                                                                  name.args.size()),
                        name.span);
                }
                // The 0 in the message is the argument's index, not a count.
                if (!name.args.front().is_string()) {
                    return core::validation_error(
                        core::subdirective_argument_type_message(kDirective, "header_name", 0),
                        name.span);
                }
            }
        }
        core::report_unused_subdirectives(sub, kKnown, context);
    }
    return {};
}

}  // namespace tarvex::http_traceid
