/*
 * Walks a fixed table of directive rules over one configuration block and returns at the first
 * entry whose arguments have the wrong shape. Later passes look up single directives again and
 * rely on those shapes being settled: two check text that ends up in response headers, and the
 * last adds a warning to the context. Errors travel back in the result, while claimed directive
 * names and warnings collect in the caller's context, so a failed run leaves behind the claims
 * made before the error.
 */
#include "modules/http-static/static_file_validator.hpp"

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_static {

namespace {

using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::ValidationResult;
using Kind = ServerConfigurationValue::Kind;

// What one directive's entries must look like.
enum class Shape : std::uint8_t { OptionalBoolean, CacheControl, MimeType, ErrorPage };

struct DirectiveRule {
    std::string_view name;
    Shape shape;
};

// The order here is behaviour: it decides which of several mistakes is reported and which
// directives are already claimed by then. A new directive needs a row here, or it is neither
// claimed nor checked.
constexpr DirectiveRule rules[] = {
    {"compressed", Shape::OptionalBoolean},
    {"precompressed", Shape::OptionalBoolean},
    {"etag", Shape::OptionalBoolean},
    {"directory_listing", Shape::OptionalBoolean},
    {"file_cache_control", Shape::CacheControl},
    {"mime_type", Shape::MimeType},
    {"error_page", Shape::ErrorPage},
    {"error_page_placeholders", Shape::OptionalBoolean},
};

// Looks at one entry alone, so repeated directives are each judged separately. An empty result
// means the entry passed.
ValidationResult check_entry(const DirectiveRule& rule,
                             const ServerConfigurationDirectiveEntry& entry) {
    const auto& args = entry.args;
    const auto span = entry.span;
    switch (rule.shape) {
        case Shape::OptionalBoolean:
            if (args.size() > 1)
                return core::validation_error(
                    core::argument_count_message(rule.name, 1, args.size()), span);
            // A bare directive has no arguments and passes. Its meaning is left to the code that
            // reads it.
            if (args.size() == 1 && !args[0].is_boolean())
                return core::validation_error(core::unnamed_argument_type_message(0), span);
            return {};
        case Shape::CacheControl:
            if (args.size() > 1)
                return core::validation_error(
                    core::argument_count_message(rule.name, 1, args.size()), span);
            if (args.size() == 1) {
                const ServerConfigurationValue& v = args[0];
                const bool* flag = v.as_boolean();
                // The one boolean accepted is `false`. A null flag means the value is not a
                // boolean, so `true` and numbers both end in the type error.
                const bool ok = v.is_string() || v.is_interpolated() || (flag && !*flag);
                if (!ok)
                    return core::validation_error(core::unnamed_argument_type_message(0), span);
            }
            return {};
        case Shape::MimeType:
            // No arguments or exactly two pass; a single one is a count error that names 2 as the
            // expected number.
            if (args.empty())
                return {};
            if (args.size() != 2)
                return core::validation_error(
                    core::argument_count_message(rule.name, 2, args.size()), span);
            for (std::size_t i = 0; i < 2; ++i) {
                if (!args[i].is_string())
                    return core::validation_error(core::unnamed_argument_type_message(i), span);
            }
            return {};
        case Shape::ErrorPage:
            // Any number of arguments is accepted, none included. Just floats and booleans are
            // refused, and the error names the position, so `404 true` fails at position 1.
            for (std::size_t i = 0; i < args.size(); ++i) {
                const Kind kind = args[i].kind();
                if (kind == Kind::Float || kind == Kind::Boolean)
                    return core::validation_error(core::argument_type_message(rule.name, i), span);
            }
            return {};
    }
    // Each shape returns above; this covers a value outside the enum and gives every path a
    // result.
    return {};
}

}  // namespace

ValidationResult check_header_value(std::string_view label, std::string_view value,
                                    std::optional<core::ServerConfigurationSpan> span,
                                    std::string_view header_name) {
    if (http::is_writable_header_value(value))
        return {};
    return core::validation_error(
        fmt::format("{} value is not a valid {} header value; it must not contain control bytes "
                    "or line breaks",
                    label, header_name),
        std::move(span));
}

ValidationResult StaticFileValidator::validate(const core::ServerConfigurationBlock& block,
                                               core::ValidationContext& context) const {
    // Leaves before any name is claimed, so the context stays untouched.
    if (block.directives->empty())
        return {};

    for (const DirectiveRule& rule : rules) {
        const auto* entries = block.find(rule.name);
        if (entries == nullptr)
            continue;
        // The claim comes before the check, so a directive that fails is still marked as handled,
        // while those further down the table are not.
        context.mark_handled(rule.name);
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (auto checked = check_entry(rule, entry); !checked)
                return checked;
        }
    }

    // The header text is taken from the first entry; further entries have had the shape check
    // alone.
    if (const auto* entries = block.find("file_cache_control"); entries && !entries->empty()) {
        const auto& first = entries->front();
        if (!first.args.empty()) {
            // Null for `false` and for interpolated values, which therefore skip the header check.
            if (const std::string* text = first.args[0].as_string()) {
                if (auto checked = check_header_value("`file_cache_control`", *text,
                                                      first.args[0].span, "Cache-Control");
                    !checked)
                    return checked;
            }
        }
    }
    if (const auto* entries = block.find("mime_type")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // Entries without arguments passed the shape check, so this test keeps the index 1
            // below in range.
            if (entry.args.size() < 2)
                continue;
            if (const std::string* type = entry.args[1].as_string()) {
                if (auto checked = check_header_value("`mime_type`", *type, entry.args[1].span,
                                                      "Content-Type");
                    !checked)
                    return checked;
            }
        }
    }
    // The first entry decides. No argument counts as enabled: a bare directive or `true` warns,
    // and `false` does not. The warning does not fail the validation.
    if (const auto* entries = block.find("directory_listing"); entries && !entries->empty()) {
        const auto& first = entries->front();
        const bool* flag = first.args.empty() ? nullptr : first.args[0].as_boolean();
        if (!(flag && !*flag)) {
            context.diagnostics.push_back(core::config_warning(
                context,
                "`directory_listing` exposes generated indexes for directories without index "
                "files; enable it only for intentionally public file listings",
                core::directive_entry_span(first)));
        }
    }
    return {};
}

}  // namespace tarvex::http_static
