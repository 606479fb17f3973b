#pragma once

// The SCGI request head: a netstring of NUL-separated name and value pairs, CONTENT_LENGTH first.

#include <string>

#include "modules/http-cgi/util/gateway_environment.hpp"

namespace tarvex::http_scgi {

std::string encode_scgi_head(const http_cgi::GatewayEnvironment& environment);

}  // namespace tarvex::http_scgi
