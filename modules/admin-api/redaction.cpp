#include "modules/admin-api/redaction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

namespace tarvex::admin_api {

namespace {

// The name fragments that mark a directive as secret. The last five cover credentials that the
// first ten miss (an `authorization` header value, `ask_auth` endpoints, cloud credential and
// service-account files).
constexpr std::array<std::string_view, 14> kSensitiveFragments = {
    "key",           "cert",        "private_key", "password",       "secret",
    "token",         "ticket_keys", "bearer",      "passwd",         "htpasswd",
    "authorization", "credential",  "ask_auth",    "service_account"};

// Names hidden only when they match whole: too short to be a fragment.
constexpr std::array<std::string_view, 1> kSensitiveNames = {"eab"};

constexpr std::array<std::string_view, 5> kCredentialHeaders = {
    "authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key"};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string joined_text(const core::ServerConfigurationValue::InterpolatedParts& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (part.kind == core::InterpolationPart::Kind::String) {
            out += part.text;
        } else {
            out += "{{";
            out += part.text;
            out += "}}";
        }
    }
    return out;
}

boost::json::value argument_json(const core::ServerConfigurationValue& value) {
    switch (value.kind()) {
        case core::ServerConfigurationValue::Kind::String:
            return boost::json::string(redact_url_credentials(*value.as_string()));
        case core::ServerConfigurationValue::Kind::Number:
            return *value.as_number();
        case core::ServerConfigurationValue::Kind::Float: {
            double f = *value.as_float();
            if (!std::isfinite(f))
                return nullptr;
            return f;
        }
        case core::ServerConfigurationValue::Kind::Boolean:
            return *value.as_boolean();
        case core::ServerConfigurationValue::Kind::InterpolatedString:
            return boost::json::string(
                redact_url_credentials(joined_text(*value.as_interpolated())));
    }
    return nullptr;
}

bool names_credential_header(const core::ServerConfigurationValue& value) {
    if (const std::string* s = value.as_string())
        return is_credential_header(*s);
    if (const auto* parts = value.as_interpolated())
        return is_credential_header(joined_text(*parts));
    return false;
}

// A gateway's `environment NAME VALUE` hands a program its credentials (DB_PASSWORD, API_KEY):
// a variable whose name looks secret by the directive-name rule has its value hidden.
bool names_secret_variable(std::string_view directive,
                           const core::ServerConfigurationValue& value) {
    if (directive != "environment")
        return false;
    if (const std::string* s = value.as_string())
        return is_sensitive_name(*s);
    if (const auto* parts = value.as_interpolated())
        return is_sensitive_name(joined_text(*parts));
    return false;
}

}  // namespace

bool is_sensitive_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (std::string_view fragment : kSensitiveFragments) {
        if (lower.find(fragment) != std::string::npos)
            return true;
    }
    for (std::string_view whole : kSensitiveNames) {
        if (lower == whole)
            return true;
    }
    return false;
}

bool is_credential_header(std::string_view name) {
    // A header directive writes "+Name" to add a value and "-Name" to remove the header: the
    // value set is the header's all the same.
    if (!name.empty() && (name.front() == '+' || name.front() == '-'))
        name.remove_prefix(1);
    const std::string lower = ascii_lower(name);
    for (std::string_view header : kCredentialHeaders) {
        if (lower == header)
            return true;
    }
    // A header whose name reads like a credential (X-Auth-Token, X-Goog-Api-Key): a field
    // name, so a path or a sentence that mentions a token hides nothing.
    const bool field_name = !lower.empty() && std::all_of(lower.begin(), lower.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    return field_name && is_sensitive_name(lower);
}

std::string redact_url_credentials(std::string_view text) {
    // The ranges to hide, collected first: a URL may carry another one in its query, and
    // what the outer one hides may lie before or after what the inner one hides.
    std::vector<std::pair<std::size_t, std::size_t>> hidden;
    auto hide = [&](std::size_t from, std::size_t to) {
        if (from < to)
            hidden.emplace_back(from, to);
    };
    for (std::size_t search = 0;;) {
        const std::size_t scheme_end = text.find("://", search);
        if (scheme_end == std::string_view::npos)
            break;
        const std::size_t authority = scheme_end + 3;
        const std::size_t url_end = std::min(text.find_first_of(" \t\r\n", authority), text.size());
        const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), url_end);
        const std::string_view auth = text.substr(authority, authority_end - authority);
        if (const std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
            const std::size_t colon = auth.substr(0, at).find(':');
            // "user:password@": the password. A user information without a colon is one
            // credential (a token: https://TOKEN@host/), hidden whole.
            if (colon == std::string_view::npos)
                hide(authority, authority + at);
            else
                hide(authority + colon + 1, authority + at);
        }
        // Query parameters named like a secret (?token=..., ?api_key=...): their values.
        const std::size_t query = text.find('?', authority_end);
        if (query < url_end) {
            const std::size_t query_end = std::min(text.find('#', query), url_end);
            for (std::size_t param = query + 1; param < query_end;) {
                const std::size_t param_end = std::min(text.find_first_of("&;", param), query_end);
                const std::string_view pair = text.substr(param, param_end - param);
                if (const std::size_t eq = pair.find('=');
                    eq != std::string_view::npos && is_sensitive_name(pair.substr(0, eq)))
                    hide(param + eq + 1, param_end);
                param = param_end + 1;
            }
        }
        search = authority_end;
    }
    if (hidden.empty())
        return std::string(text);
    std::sort(hidden.begin(), hidden.end());
    std::string out;
    std::size_t done = 0;
    for (auto [from, to] : hidden) {
        if (to <= done)
            continue;
        if (from > done) {
            out.append(text.substr(done, from - done));
            out.append(kRedacted);
        }
        // A range that overlaps the one before it extends the part already hidden.
        done = to;
    }
    out.append(text.substr(done));
    return out;
}

boost::json::object redact_configuration_block(const core::ServerConfigurationBlock& block,
                                               bool redact_all) {
    boost::json::object object;
    for (const auto& [name, entries] : *block.directives) {
        if (redact_all || is_sensitive_name(name)) {
            object[name] = kRedacted;
            continue;
        }
        boost::json::array list;
        for (const auto& entry : entries) {
            boost::json::object item;
            boost::json::array args;
            bool hide_rest = false;
            for (std::size_t i = 0; i < entry.args.size(); ++i) {
                if (hide_rest) {
                    args.emplace_back(kRedacted);
                    continue;
                }
                args.push_back(argument_json(entry.args[i]));
                // A header or variable named by its first argument is set to the values after
                // it.
                if (i == 0 && (names_credential_header(entry.args[0]) ||
                               names_secret_variable(name, entry.args[0])))
                    hide_rest = true;
            }
            item["args"] = std::move(args);
            if (entry.children) {
                item["children"] = redact_configuration_block(*entry.children, name == "users");
            }
            list.push_back(std::move(item));
        }
        object[name] = std::move(list);
    }
    return object;
}

}  // namespace tarvex::admin_api
