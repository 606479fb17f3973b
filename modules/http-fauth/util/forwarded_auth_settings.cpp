/*
 * Reads the auth_to entries that apply to a request into records, interpolating values from that
 * request, so the result holds for this request only. The collector walks the layered
 * configuration and hands each entry to read_entry, which takes the URL from the argument or the
 * child block and then the block's options. An entry may end the walk: by an error, by `auth_to
 * false`, or by its `last` flag. Some malformed options are passed over while others fail the
 * whole collection, so check which kind an option is before changing it.
 */
#include "modules/http-fauth/util/forwarded_auth_settings.hpp"

#include <fmt/format.h>

#include "core/layered_configuration.hpp"
#include "types/http/header_name.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::http_fauth {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Only the first entry of a repeated directive counts; a missing name and an empty list both give
// nullptr.
const ServerConfigurationDirectiveEntry* first_entry(const ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

const ServerConfigurationValue* first_argument(const ServerConfigurationBlock& block,
                                               std::string_view name) {
    const auto* entry = first_entry(block, name);
    return entry == nullptr || entry->args.empty() ? nullptr : &entry->args[0];
}

// Present with no argument or a non-Boolean one: true; a Boolean: its value; absent: false.
bool flag(const ServerConfigurationBlock& block, std::string_view name) {
    const auto* entry = first_entry(block, name);
    if (entry == nullptr) {
        return false;
    }
    if (entry->args.empty()) {
        return true;
    }
    const bool* value = entry->args[0].as_boolean();
    return value == nullptr || *value;
}

// Milliseconds: decimal digits, optionally after one "+"; none on any other text or overflow.
std::optional<std::uint64_t> parse_millis(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Also catches a lone "+", which is empty once the sign is removed; a second sign, as in
    // "++5", fails the digit test below.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap. With value
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string header_name_fault(std::string_view name, std::string_view reason) {
    return fmt::format("Invalid header name '{}': {}", name, reason);
}

Result<void> read_request_headers(const ServerConfigurationBlock& block,
                                  const http::HttpContext& context, ForwardedAuthSettings& record) {
    const auto* entries = block.find("request_header");
    if (entries == nullptr) {
        return {};
    }
    // The first character of the name selects the action: "+X-A" adds, "-X-A" removes, "X-A"
    // replaces. Any bad entry fails the whole read, unlike a bad name under copy, which is
    // skipped.
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        if (entry.args.empty()) {
            return make_error("request_header requires at least one argument");
        }
        const std::string* text = entry.args[0].as_string();
        if (text == nullptr) {
            return make_error("request_header name must be a string");
        }
        std::string_view name = *text;
        // front() on an empty string is undefined, so an empty name gets a NUL sign and is handled
        // as a replacement.
        const char sign = name.empty() ? '\0' : name.front();
        if (sign == '+' || sign == '-') {
            name.remove_prefix(1);
        }
        std::optional<std::string> value;
        // A removal needs no value, so a second argument after "-Name" is ignored and not
        // interpolated. For the other forms, value stays empty if the argument is missing or its
        // interpolation yields nothing.
        if (sign != '-' && entry.args.size() >= 2) {
            value = http::interpolate_request_value(entry.args[1], context);
        }
        if (sign == '+' && !value) {
            return make_error("request_header +Name requires a value");
        }
        if (sign != '+' && sign != '-' && !value) {
            return make_error("request_header Name requires a value");
        }
        // The name is checked without its sign, and after the value, so an entry with both
        // problems reports the missing value.
        if (auto reason = http::header_name_error(name)) {
            return make_error(header_name_fault(name, *reason));
        }
        // Names are stored in lower case, the sign already removed; the list they land in carries
        // the action.
        std::string lower = http::lower_header_name(name);
        if (sign == '+') {
            record.additions.emplace_back(std::move(lower), std::move(*value));
        } else if (sign == '-') {
            record.removals.push_back(std::move(lower));
        } else {
            record.replacements.emplace_back(std::move(lower), std::move(*value));
        }
    }
    return {};
}

// One record from one entry; none for an entry of `auth_to false`.
Result<std::optional<ForwardedAuthSettings>> read_entry(
    const ServerConfigurationDirectiveEntry& entry, const http::HttpContext& context, bool& last) {
    ForwardedAuthSettings record;
    std::optional<std::string> url;
    if (!entry.args.empty()) {
        const ServerConfigurationValue& argument = entry.args[0];
        if (const std::string* text = argument.as_string()) {
            url = *text;
        } else if (argument.is_interpolated()) {
            url = http::interpolate_request_value(argument, context);
        } else if (const bool* value = argument.as_boolean()) {
            // An engaged result holding an empty optional means "switched off", which the
            // collector must tell apart from an error. `auth_to true` goes on with no URL, so the
            // child block has to supply one.
            if (!*value) {
                return std::optional<ForwardedAuthSettings>();
            }
        } else {
            return make_error("auth_to backend URL must be a string");
        }
    }
    if (entry.children) {
        const ServerConfigurationBlock& block = *entry.children;
        // The argument wins: url in the block is read only when the argument gave none.
        if (!url) {
            if (const auto* value = first_argument(block, "url")) {
                url = http::interpolate_request_value(*value, context);
            }
        }
        if (const auto* value = first_argument(block, "unix")) {
            record.unix_path = http::interpolate_request_value(*value, context);
        }
        // A limit with no argument or several is ignored, as is one that is not a number.
        if (const auto* limit = first_entry(block, "limit"); limit && limit->args.size() == 1) {
            // A limit below one admits no connection at all; it is read as no limit.
            if (const std::int64_t* n = limit->args[0].as_number(); n && *n >= 1) {
                record.limit = static_cast<std::uint64_t>(*n);
            }
        }
        if (const auto* idle = first_entry(block, "idle_timeout"); idle && idle->args.size() == 1) {
            const ServerConfigurationValue& value = idle->args[0];
            // Accepts a non-negative number, a string of digits, or false for the default.
            // Anything else, such as true, -1 or "5s", leaves millis empty and the record's
            // idle_timeout untouched.
            std::optional<std::uint64_t> millis;
            if (const std::int64_t* n = value.as_number(); n && *n >= 0) {
                millis = static_cast<std::uint64_t>(*n);
            } else if (const std::string* text = value.as_string()) {
                millis = parse_millis(*text);
            } else if (const bool* b = value.as_boolean(); b && !*b) {
                millis = static_cast<std::uint64_t>(kDefaultIdleTimeout.count());
            }
            // The string form can reach UINT64_MAX, which does not fit the signed count of
            // milliseconds; values above INT64_MAX are ignored.
            if (millis && *millis <= static_cast<std::uint64_t>(INT64_MAX)) {
                record.idle_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*millis));
            }
        }
        record.no_verification = flag(block, "no_verification");
        if (const auto* copies = block.find("copy")) {
            for (const ServerConfigurationDirectiveEntry& copy : *copies) {
                // One copy line may list several names and the directive may be repeated; all are
                // gathered in order, and those that are not valid header names are left out.
                for (const ServerConfigurationValue& name : copy.args) {
                    const std::string* text = name.as_string();
                    if (text != nullptr && !http::header_name_error(*text)) {
                        record.copy.push_back(http::lower_header_name(*text));
                    }
                }
            }
        }
        if (auto read = read_request_headers(block, context, record); !read) {
            return tl::unexpected(read.error());
        }
        // Written only when there is a child block, so the caller must initialise last to false.
        last = flag(block, "last");
        record.intercept_errors = flag(block, "intercept_errors");
        record.append_uri = flag(block, "append_uri");
    }
    // Checked after the block because the URL may come from there; a bad request_header is
    // therefore reported before a missing URL.
    if (!url) {
        return make_error("auth_to directive requires a backend URL");
    }
    record.backend_url = std::move(*url);
    return std::optional(std::move(record));
}

}  // namespace

// Returns the records in the order the entries are visited, which is the order in which the
// backends are asked. No entries gives an empty list, not an error.
Result<std::vector<ForwardedAuthSettings>> collect_forwarded_auth_settings(
    const http::HttpContext& context) {
    std::vector<ForwardedAuthSettings> records;
    std::optional<Error> fault;
    bool done = false;
    core::for_each_directive_entry(context.configuration, "auth_to",
                                   [&](const ServerConfigurationDirectiveEntry& entry) {
                                       // The visitor returns nothing and so cannot stop the walk;
                                       // done turns the remaining calls into no-ops.
                                       if (done) {
                                           return;
                                       }
                                       bool last = false;
                                       auto record = read_entry(entry, context, last);
                                       if (!record) {
                                           // One unreadable entry voids the whole result: the
                                           // records already gathered are dropped and only the
                                           // error is returned.
                                           fault = record.error();
                                           done = true;
                                           return;
                                       }
                                       if (!*record) {
                                           // Also discards what earlier entries added: visiting A,
                                           // then false, then B yields no records. If A carries
                                           // `last`, the false is never read and A remains.
                                           records.clear();  // auth_to false: nobody is asked
                                           done = true;
                                           return;
                                       }
                                       records.push_back(std::move(**record));
                                       // The record is already stored, so `last` keeps its own
                                       // entry and cuts off only those after it.
                                       done = last;
                                   });
    if (fault) {
        return tl::unexpected(std::move(*fault));
    }
    return records;
}

}  // namespace tarvex::http_fauth
