/*
 * Checks every `forward_proxy` entry of a block and the directives nested in it. The validator
 * looks at the entry's own argument and hands a nested block to check_block, which stops at the
 * first error and returns it. Warnings and unknown names do not stop anything: they are appended
 * to the context's diagnostics, and those added before a later error stay there. Custom deny lists
 * are also compared with the built-in one, since writing `deny_ips` replaces it.
 */
#include <algorithm>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/layered_configuration.hpp"
#include "modules/http-fproxy/module.hpp"
#include "modules/http-fproxy/proxy.hpp"

namespace tarvex::http_fproxy {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ValidationContext;
using core::ValidationResult;
using Entries = std::vector<ServerConfigurationDirectiveEntry>;

// Names missing from this table are reported as unused at the end of check_block, so a new nested
// directive needs a row here as well as its own check.
constexpr std::string_view known[] = {"allow_domains", "connect_method", "deny_ips", "allow_ports",
                                      "http_version"};

std::optional<core::ServerConfigurationSpan> entry_span(
    const ServerConfigurationDirectiveEntry& e) {
    return core::directive_entry_span(e);
}

// Tells whether some value of the deny entries blocks one address. A value with a slash is parsed
// as a network and asked whether it covers the address; one without must be equal to it. Values
// that are no string or do not parse are passed over, and a null list covers nothing.
bool covered(const Entries* deny, std::string_view address_text) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(address_text), ec);
    if (ec || !deny)
        return false;
    for (const auto& entry : *deny)
        for (const auto& value : entry.args) {
            const std::string* text = value.as_string();
            if (!text)
                continue;
            if (text->find('/') != std::string::npos) {
                auto network = parse_deny_value(*text);
                if (network && network->covers(address))
                    return true;
            } else {
                auto plain = boost::asio::ip::make_address(*text, ec);
                if (!ec && plain == address)
                    return true;
            }
        }
    return false;
}

// The built-in ranges that no network of a custom list holds whole: a list given to add a range
// replaces the built-in one, and what it leaves out becomes reachable.
std::vector<std::string_view> uncovered_builtin_ranges(const Entries& deny) {
    std::vector<IpNetwork> networks;
    for (const auto& entry : deny)
        for (const auto& value : entry.args)
            if (const std::string* text = value.as_string())
                if (auto network = parse_deny_value(*text))
                    networks.push_back(*network);
    std::vector<std::string_view> missing;
    for (std::string_view text : default_deny_list()) {
        const auto builtin = parse_deny_value(text);
        if (!builtin)
            continue;
        const bool held = std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& n) {
            return n.prefix <= builtin->prefix && n.covers(builtin->address);
        });
        if (!held)
            missing.push_back(text);
    }
    return missing;
}

// The order of the checks decides which error is reported when a block has several. Each section
// takes all entries of its directive, as a name may be written more than once.
ValidationResult check_block(const ServerConfigurationBlock& block, ValidationContext& context) {
    const Entries* domains = block.find("allow_domains");
    if (domains)
        for (const auto& entry : *domains)
            for (std::size_t i = 0; i < entry.args.size(); ++i)
                if (!entry.args[i].is_string())
                    return core::validation_error(
                        fmt::format("Invalid directive 'block': invalid type for 'allow_domains' "
                                    "subdirective at position {}",
                                    i),
                        entry.span);
    // Accepts a bare `connect_method` or a single boolean.
    if (const Entries* connect = block.find("connect_method"))
        for (const auto& entry : *connect)
            if (entry.args.size() > 1 || (entry.args.size() == 1 && !entry.args[0].is_boolean()))
                return core::validation_error(
                    "Invalid directive 'block': argument count or type mismatch in "
                    "'connect_method' subdirective (expected one of the valid signatures)",
                    entry.span);
    // A second pass, made once all domain values are known to be strings. Only a value that is
    // exactly "*" counts, not "*.example.com", and an entry gets one warning however many stars it
    // has.
    if (domains)
        for (const auto& entry : *domains) {
            bool star = false;
            for (const auto& value : entry.args)
                if (const std::string* text = value.as_string(); text && *text == "*")
                    star = true;
            if (star)
                context.diagnostics.push_back(core::config_warning(
                    context,
                    "`allow_domains \"*\"` permits proxying to any public domain; restrict "
                    "forward proxy access to the destinations your clients actually need",
                    entry_span(entry)));
        }
    if (const Entries* deny = block.find("deny_ips")) {
        for (const auto& entry : *deny) {
            if (entry.args.empty())
                return core::validation_error(
                    "The `deny_ips` directive requires at least one IP or CIDR", entry_span(entry));
            for (const auto& value : entry.args) {
                const std::string* text = value.as_string();
                if (!text)
                    return core::validation_error(
                        "Invalid `deny_ips` \u2014 expected string IP/CIDR values",
                        entry_span(entry));
                // The same parser judges the value here and collects the networks for the
                // comparison below, so by then every value is known to parse.
                if (!parse_deny_value(*text))
                    return core::validation_error(
                        fmt::format("Invalid `deny_ips` \u2014 invalid IP or CIDR `{}`", *text),
                        entry_span(entry));
            }
        }
        // The comparison takes all `deny_ips` entries together, so ranges split over several lines
        // are not reported as left out.
        const auto missing = uncovered_builtin_ranges(*deny);
        if (!covered(deny, "127.0.0.1") || !covered(deny, "::1") ||
            !covered(deny, "169.254.169.254") || !missing.empty()) {
            context.diagnostics.push_back(core::config_warning(
                context,
                std::string("Custom `deny_ips` overrides the built-in forward-proxy deny list; "
                            "include loopback and cloud metadata ranges unless this proxy is "
                            "isolated by stronger network controls") +
                    (missing.empty() ? std::string()
                                     : fmt::format("; the built-in ranges it leaves out: {}",
                                                   fmt::join(missing, ", "))),
                entry_span(deny->front())));
            // Addresses the built-in list keeps out become reachable: say so wherever the
            // configuration is checked, not only to `doctor`.
            context.diagnostics.back().shown_outside_doctor = true;
        }
    }
    if (const Entries* ports = block.find("allow_ports"))
        for (const auto& entry : *ports) {
            if (entry.args.empty())
                return core::validation_error(
                    "The `allow_ports` directive requires at least one "
                    "argument",
                    entry_span(entry));
            for (const auto& value : entry.args) {
                const std::int64_t* n = value.as_number();
                if (!n)
                    return core::validation_error("Invalid `allow_ports` \u2014 expected a number",
                                                  entry_span(entry));
                // The test runs on the 64-bit value, before any narrowing to a port. It is
                // stricter than the settings reader, which silently skips a port such as 0 or
                // 70000.
                if (*n < 1 || *n > 65535)
                    return core::validation_error(
                        "Invalid `allow_ports` \u2014 must be between 1 and 65535",
                        entry_span(entry));
            }
        }
    if (const Entries* versions = block.find("http_version"))
        for (const auto& entry : *versions) {
            // Only the first argument is looked at. It must be known to be a string before the
            // pointer below is dereferenced.
            if (entry.args.empty() || !entry.args[0].is_string())
                return core::validation_error("Invalid `http_version` \u2014 expected a string",
                                              entry_span(entry));
            const std::string& text = *entry.args[0].as_string();
            if (text != "1.0" && text != "1.1")
                return core::validation_error("Invalid `http_version` \u2014 expected 1.0 or 1.1",
                                              entry_span(entry));
        }
    // Comes last, so unknown names are reported only for a block whose known directives passed.
    for (const auto& [name, entries] : *block.directives) {
        bool is_known = false;
        for (std::string_view k : known)
            is_known = is_known || name == k;
        if (is_known)
            continue;
        for (const auto& entry : entries) {
            core::ConfigurationDiagnostic d;
            d.kind = core::DiagnosticKind::UnknownDirective;
            d.message = fmt::format("`{}` is unused in the block", name);
            d.scope = context.scope;
            // An entry without a position of its own is reported at the position of the block
            // around it.
            d.span = entry.span ? entry.span : block.span;
            context.diagnostics.push_back(std::move(d));
        }
    }
    return {};
}

}  // namespace

// Returns success when the directive is absent. Otherwise the name is marked handled before any
// check, so it counts as handled even if an entry turns out invalid.
ValidationResult ForwardProxyValidator::validate(const ServerConfigurationBlock& block,
                                                 ValidationContext& context) const {
    const Entries* entries = block.find("forward_proxy");
    if (!entries)
        return {};
    context.mark_handled("forward_proxy");
    for (const auto& entry : *entries) {
        if (entry.args.size() > 1)
            return core::validation_error(
                "The `forward_proxy` directive may have at most one boolean argument",
                entry_span(entry));
        if (entry.args.size() == 1 && !entry.args[0].is_boolean())
            return core::validation_error("Invalid `forward_proxy` \u2014 expected a boolean",
                                          entry_span(entry));
        // Without a nested block, as in `forward_proxy true`, the argument was all there was to
        // check.
        if (!entry.children)
            continue;
        if (auto checked = check_block(*entry.children, context); !checked)
            return checked;
    }
    return {};
}

}  // namespace tarvex::http_fproxy
