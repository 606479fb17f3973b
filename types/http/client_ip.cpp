/*
 * Works out the client address when proxies report it in a header. read_client_ip_settings finds
 * the configuration entry that applies and client_ip_settings_from_entry turns it into a header
 * choice and a list of networks. choose_client_address takes those settings with the peer and the
 * headers and walks the reported list from its right end, taking forwarded lines apart with the
 * two helpers before it. Nothing is kept between calls.
 */
#include "types/http/client_ip.hpp"

#include <algorithm>

#include "core/layered_configuration.hpp"
#include "types/http/http_context.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::http {

namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
    const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}

// What one list entry means for the walk: Trusted moves on to the entry on its left, Client ends
// it with that address, Unreadable ends it with none.
enum class Step { Trusted, Client, Unreadable };

}  // namespace

std::string_view client_ip_header_name(ClientIpHeader header) noexcept {
    return header == ClientIpHeader::Forwarded ? "forwarded" : "x-forwarded-for";
}

bool ClientIpSettings::is_trusted(const ip::address& address) const noexcept {
    // A socket that serves both families reports IPv4 peers in mapped IPv6 form, which would match
    // no IPv4 network without this step.
    const ip::address a = unmap_ipv4(address);
    return std::any_of(trusted_networks.begin(), trusted_networks.end(),
                       [&](const IpNetwork& n) { return n.contains(a); });
}

// No arguments, a header name that cannot be interpolated or an unknown name gives none. A bad
// proxy argument costs only itself, so settings can come back with no networks at all, and
// is_trusted then answers false for every address.
std::optional<ClientIpSettings> client_ip_settings_from_entry(
    const core::ServerConfigurationDirectiveEntry& entry, const HttpContext& context) {
    if (entry.args.empty()) {
        return std::nullopt;
    }
    auto name = interpolate_request_value(entry.args.front(), context);
    if (!name) {
        return std::nullopt;
    }
    ClientIpSettings settings;
    const std::string lowered = ascii_lower(std::move(*name));
    if (lowered == "x-forwarded-for") {
        settings.header = ClientIpHeader::XForwardedFor;
    } else if (lowered == "forwarded") {
        settings.header = ClientIpHeader::Forwarded;
    } else {
        return std::nullopt;
    }
    if (entry.children) {
        if (const auto* proxies = entry.children->find("trusted_proxy")) {
            for (const auto& proxy : *proxies) {
                for (const auto& arg : proxy.args) {
                    auto text = interpolate_request_value(arg, context);
                    if (!text) {
                        continue;
                    }
                    if (auto network = parse_ip_network(*text)) {
                        settings.trusted_networks.push_back(*network);
                    }
                }
            }
        }
    }
    return settings;
}

std::optional<ClientIpSettings> read_client_ip_settings(const HttpContext& context) {
    auto last =
        core::lookup_layered(context.configuration,
                             [](const core::ServerConfigurationBlock& block)
                                 -> std::optional<const core::ServerConfigurationDirectiveEntry*> {
                                 const auto* entries = block.find("client_ip_from_header");
                                 if (entries == nullptr || entries->empty()) {
                                     return std::nullopt;
                                 }
                                 // The last entry of a layer wins whole: its networks are not
                                 // merged with those of earlier entries.
                                 return &entries->back();
                             });
    if (!last) {
        return std::nullopt;
    }
    return client_ip_settings_from_entry(**last, context);
}

std::vector<std::string_view> split_forwarded_elements(std::string_view value) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    // i runs one past the last character so that the final element, which has no comma after it,
    // is stored too. For "a, b" the comma at 1 stores "a" and sets start to 2, and the pass at i =
    // 4 stores "b".
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            if (value[i] == '"') {
                quoted = !quoted;
                continue;
            }
            if (value[i] != ',' || quoted) {
                continue;
            }
        }
        const std::string_view element = trim(value.substr(start, i - start));
        if (!element.empty()) {
            out.push_back(element);
        }
        start = i + 1;
    }
    return out;
}

std::optional<std::string_view> forwarded_for_value(std::string_view element) noexcept {
    std::size_t start = 0;
    // start equals the size after a trailing semicolon; substr accepts that and gives an empty
    // pair, so nothing throws out of this noexcept function.
    while (start <= element.size()) {
        const std::size_t semi = element.find(';', start);
        const std::string_view pair = trim(element.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (pair.substr(0, 4) == "for=") {
            std::string_view v = trim(pair.substr(4));
            // Quotes go first because the brackets of an IPv6 address sit inside them: "[x]"
            // becomes [x], then x. The size test keeps a lone quote from counting as both ends,
            // which would wrap size - 2 around.
            if (v.size() > 1 && v.front() == '"' && v.back() == '"') {
                v = v.substr(1, v.size() - 2);
            }
            if (v.size() > 1 && v.front() == '[' && v.back() == ']') {
                v = v.substr(1, v.size() - 2);
            }
            return v;
        }
        if (semi == std::string_view::npos) {
            break;
        }
        start = semi + 1;
    }
    return std::nullopt;
}

std::optional<ip::address> choose_client_address(const ClientIpSettings& settings,
                                                 const ip::address& peer,
                                                 const HeaderMap& headers) {
    if (!settings.is_trusted(peer)) {
        return std::nullopt;
    }
    const std::string_view header_name = client_ip_header_name(settings.header);

    // A line we cannot read as text makes the whole list unreadable.
    bool any = false;
    // Every line is checked before the walk starts, because the walk may end at a later line
    // without looking at an earlier one.
    for (const HeaderField& field : headers) {
        if (iequals(field.name, header_name)) {
            if (!is_text_header_value(field.value)) {
                return std::nullopt;
            }
            any = true;
        }
    }
    if (!any) {
        return std::nullopt;
    }

    // Overwritten by each entry that parses, so it is the client when step answers Client and the
    // leftmost address when the walk runs out. It stays empty if the lines hold only blank
    // entries.
    std::optional<ip::address> leftmost;
    // Classifies one entry of the list; `leftmost` follows the walk.
    const auto step = [&](std::optional<std::string_view> text) {
        if (!text) {
            return Step::Unreadable;
        }
        auto address = parse_ip_address(*text);
        if (!address) {
            return Step::Unreadable;
        }
        leftmost = *address;
        return settings.is_trusted(*address) ? Step::Trusted : Step::Client;
    };

    for (auto field = std::make_reverse_iterator(headers.end());
         field != std::make_reverse_iterator(headers.begin()); ++field) {
        if (!iequals(field->name, header_name)) {
            continue;
        }
        const std::string_view line = field->value;
        if (settings.header == ClientIpHeader::XForwardedFor) {
            std::string_view rest = line;
            while (!rest.empty()) {
                const std::size_t comma = rest.rfind(',');
                const std::string_view entry =
                    trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
                // Cuts the entry just read off the right end. For "a, b" the first pass reads b
                // and leaves "a"; the second finds no comma, reads a and leaves nothing, which
                // ends the loop.
                rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
                if (entry.empty()) {
                    continue;
                }
                switch (step(entry)) {
                    case Step::Trusted:
                        continue;
                    case Step::Client:
                        return leftmost;
                    case Step::Unreadable:
                        return std::nullopt;
                }
            }
        } else {
            // Split from the left and then walked backwards: whether a comma is inside quotes can
            // only be told from the quotes before it.
            const auto elements = split_forwarded_elements(line);
            for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
                switch (step(forwarded_for_value(*element))) {
                    case Step::Trusted:
                        continue;
                    case Step::Client:
                        return leftmost;
                    case Step::Unreadable:
                        return std::nullopt;
                }
            }
        }
    }
    return leftmost;
}

}  // namespace tarvex::http
