/*
 * Turns the global block's `admin` directive into an AdminApiConfig. read_admin_settings takes the
 * first `admin` entry, starts from the struct's defaults and overrides what the subdirectives
 * give. Text arguments pass through argument_text, and a `listen` text then through
 * parse_socket_address. Bad values are not reported here: they leave the default in place, so the
 * error has to come from the validator, which calls the same two helpers.
 */
#include "modules/admin-api/admin_api_config.hpp"

#include <charconv>
#include <map>

#include "types/http/interpolation.hpp"

namespace tarvex::admin_api {

namespace asio = boost::asio;

// Splits host from port according to the first character, then accepts only address literals and
// decimal digits. For "[::1]:8081" the bracket closes at index 4, so the host is characters 1 to 3
// and the port starts at index 6. An unbracketed "::1:8081" is split at its last colon and fails,
// since "::1" is no IPv4 address.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // Five digits at most keep the number below 100000, so it cannot overflow before the range
    // check. "00080" gives 80, while "000080" is refused for its length.
    if (port_text.empty() || port_text.size() > 5)
        return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535)
        return std::nullopt;
    boost::system::error_code ec;
    asio::ip::address address;
    const std::string host_text(host);
    if (v6) {
        auto a = asio::ip::make_address_v6(host_text, ec);
        if (ec)
            return std::nullopt;
        address = a;
    } else {
        auto a = asio::ip::make_address_v4(host_text, ec);
        if (ec)
            return std::nullopt;
        address = a;
    }
    return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) {
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    }
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

std::optional<std::string> argument_text(const core::ServerConfigurationValue& value) {
    static const std::map<std::string, std::string, std::less<>> no_variables;
    return http::value_as_interpolated_string(value, no_variables);
}

std::vector<std::string> unresolved_variables(const core::ServerConfigurationValue& value) {
    std::vector<std::string> names;
    const auto* parts = value.as_interpolated();
    if (parts == nullptr)
        return names;
    for (const auto& part : *parts) {
        if (part.kind != core::InterpolationPart::Kind::Variable)
            continue;
        // For "env.TOKEN" the name looked up is "TOKEN"; a bare "env." has nothing to look up and
        // counts as unresolved. A name used twice is listed twice.
        const std::string_view name = part.text;
        // Only environment variables resolve here, as argument_text reads them.
        if (name.size() > 4 && name.substr(0, 4) == "env." &&
            http::environment_variable(name.substr(4)))
            continue;
        names.emplace_back(name);
    }
    return names;
}

namespace {

const core::ServerConfigurationDirectiveEntry* first_entry(
    const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

// On unless the first entry's first argument is the boolean false: an absent switch, a bare
// `health` and `health true` all give true.
bool read_switch(const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entry = first_entry(block, name);
    if (entry == nullptr || entry->args.empty())
        return true;
    const bool* b = entry->args.front().as_boolean();
    return b == nullptr || *b;
}

}  // namespace

std::optional<AdminApiConfig> read_admin_settings(const core::ServerConfigurationBlock& global) {
    const auto* admin = first_entry(global, "admin");
    if (admin == nullptr)
        return std::nullopt;
    // `admin false` switches the API off, as if the directive were absent.
    if (!admin->args.empty()) {
        if (const bool* on = admin->args.front().as_boolean(); on != nullptr && !*on)
            return std::nullopt;
    }
    AdminApiConfig settings;
    static const core::ServerConfigurationBlock empty;
    // A bare `admin` has no children; the static empty block stands in for them, each lookup
    // misses and the defaults remain.
    const core::ServerConfigurationBlock& block = admin->children ? *admin->children : empty;

    if (const auto* listen = first_entry(block, "listen"); listen && !listen->args.empty()) {
        if (auto text = argument_text(listen->args.front())) {
            if (auto endpoint = parse_socket_address(*text))
                settings.listen = *endpoint;
        }
    }
    if (const auto* token = first_entry(block, "auth_token"); token && !token->args.empty()) {
        // An argument kind without text would leave the token at none, which means no
        // authentication; the validator refuses such arguments. With "{{env.ADMIN_TOKEN}}" unset,
        // the list gets "env.ADMIN_TOKEN" and the token ends up empty, not none.
        settings.auth_token = argument_text(token->args.front());
        settings.unresolved_token_variables = unresolved_variables(token->args.front());
        // A token whose variable is missing would be the placeholder text written in the
        // configuration, which anyone who can read it knows: nothing is accepted instead.
        if (settings.auth_token && !settings.unresolved_token_variables.empty())
            settings.auth_token = std::string();
    }
    settings.health = read_switch(block, "health");
    settings.status = read_switch(block, "status");
    settings.config = read_switch(block, "config");
    settings.reload = read_switch(block, "reload");
    settings.reload_get = read_switch(block, "reload_get");
    settings.runtime = read_switch(block, "runtime");
    return settings;
}

}  // namespace tarvex::admin_api
