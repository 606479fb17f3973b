#include "modules/http-fcgi/util/fastcgi_configuration.hpp"

#include "core/layered_configuration.hpp"
#include "modules/http-cgi/util/cgi_configuration.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::http_fcgi {

namespace {

const core::ServerConfigurationDirectiveEntry* first_entry(const core::ServerConfigurationBlock& b,
                                                           std::string_view name) {
    const auto* entries = b.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

bool flag_of(const core::ServerConfigurationDirectiveEntry* entry, bool absent) {
    if (entry == nullptr)
        return absent;
    if (!entry->args.empty()) {
        if (const bool* b = entry->args[0].as_boolean())
            return *b;
    }
    return true;
}

}  // namespace

std::optional<FastCgiConfiguration> parse_fastcgi_entry(
    const core::ServerConfigurationDirectiveEntry& entry, bool is_php,
    const http::HttpContext& context) {
    std::optional<std::string> candidate;
    if (!entry.args.empty()) {
        candidate = http::interpolate_request_value(entry.args[0], context);
        if (!candidate) {
            if (const bool* b = entry.args[0].as_boolean(); b && !*b)
                return std::nullopt;
        }
    }
    FastCgiConfiguration out;
    out.pass = !is_php;
    if (is_php)
        out.extensions.insert(".php");
    if (!entry.children) {
        if (!candidate)
            return std::nullopt;
        out.backend = std::move(*candidate);
        return out;
    }
    const core::ServerConfigurationBlock& block = *entry.children;
    if (candidate) {
        out.backend = std::move(*candidate);
    } else if (const auto* backend = first_entry(block, "backend");
               backend && !backend->args.empty()) {
        auto text = http::interpolate_request_value(backend->args[0], context);
        if (!text)
            return std::nullopt;
        out.backend = std::move(*text);
    } else {
        return std::nullopt;
    }
    if (const auto* limit = first_entry(block, "limit"); limit && limit->args.size() == 1) {
        if (const std::int64_t* n = limit->args[0].as_number())
            out.limit = *n;
    }
    out.environment = http_cgi::read_environment_entries(&block, context);
    if (!is_php) {
        if (const auto* entries = block.find("extension")) {
            for (const auto& e : *entries) {
                for (const auto& arg : e.args) {
                    if (const std::string* text = arg.as_string()) {
                        std::string lower(*text);
                        for (char& c : lower)
                            if (c >= 'A' && c <= 'Z')
                                c = static_cast<char>(c - 'A' + 'a');
                        out.extensions.insert(std::move(lower));
                    }
                }
            }
        }
        out.pass = flag_of(first_entry(block, "pass"), true);
    }
    out.keepalive = flag_of(first_entry(block, "keepalive"), false);
    return out;
}

std::vector<std::optional<FastCgiConfiguration>> collect_fastcgi_configurations(
    const http::HttpContext& context) {
    std::vector<std::optional<FastCgiConfiguration>> out;
    for (const auto* entry : core::collect_directive_entries(context.configuration, "fcgi_php")) {
        out.push_back(parse_fastcgi_entry(*entry, true, context));
    }
    for (const auto* entry : core::collect_directive_entries(context.configuration, "fcgi")) {
        out.push_back(parse_fastcgi_entry(*entry, false, context));
    }
    return out;
}

}  // namespace tarvex::http_fcgi
