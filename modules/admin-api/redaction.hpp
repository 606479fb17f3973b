#pragma once

// The configuration as GET /config shows it: a block as a JSON object, with the values of
// directives that carry credentials, keys or certificates, and everything inside a `users`
// block, replaced by "[redacted]".

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/server_configuration.hpp"

namespace tarvex::admin_api {

inline constexpr std::string_view kRedacted = "[redacted]";

// Whether a directive of this name is hidden whole.
bool is_sensitive_name(std::string_view name);

// Whether an argument naming this header hides the arguments after it.
bool is_credential_header(std::string_view name);

// The text with the password of a URL's user information replaced by "[redacted]"; the text
// itself when it holds no such URL.
std::string redact_url_password(std::string_view text);

boost::json::object redact_configuration_block(const core::ServerConfigurationBlock& block,
                                               bool redact_all);

}  // namespace tarvex::admin_api
