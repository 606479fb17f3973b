#include "types/http/http_message.hpp"

namespace tarvex::http {

std::string_view http_version_text(HttpVersion version) noexcept {
    switch (version) {
        case HttpVersion::Http09:
            return "HTTP/0.9";
        case HttpVersion::Http10:
            return "HTTP/1.0";
        case HttpVersion::Http11:
            return "HTTP/1.1";
        case HttpVersion::Http2:
            return "HTTP/2.0";
        case HttpVersion::Http3:
            return "HTTP/3.0";
        case HttpVersion::Other:
            break;
    }
    return "unknown";
}

}  // namespace tarvex::http
