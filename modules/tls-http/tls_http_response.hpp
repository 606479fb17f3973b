#pragma once

// The certificate endpoint's JSON record: {"certificate": PEM, "private_key": PEM}, or the
// array ["<key PEM>", "<certificate PEM>"]. Other members are skipped.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::tls_http {

struct TlsHttpResponse {
    std::string certificate;
    std::string private_key;
};

// Errors end in " at line L column C", the position where reading stopped. Nesting deeper than
// 128 levels in a skipped member is refused.
Result<TlsHttpResponse> parse_tls_http_response(std::string_view text);

}  // namespace tarvex::tls_http
