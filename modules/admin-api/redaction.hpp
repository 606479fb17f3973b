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

// The text with the credentials of the URLs in it replaced by "[redacted]": the password of a
// user information (or the whole user information when it has no password: a token), and the
// values of query parameters named like a secret. The text itself when it holds none.
std::string redact_url_credentials(std::string_view text);

boost::json::object redact_configuration_block(const core::ServerConfigurationBlock& block,
                                               bool redact_all);

}  // namespace tarvex::admin_api
