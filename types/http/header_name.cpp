/*
 * Classifies bytes against the token alphabet and builds name checks on that, with no shared state
 * or locale. is_token and header_name_error both reject empty text and stop at the first bad byte,
 * but the size bound applies in header_name_error alone.
 */
#include "types/http/header_name.hpp"

namespace tarvex::http {

bool is_token_char(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool is_token(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_token_char(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> header_name_error(std::string_view name) noexcept {
    // A name of exactly 1024 bytes still passes; a longer one is refused before its bytes are
    // scanned.
    if (name.empty() || name.size() > kMaxHeaderNameLength) {
        return "invalid HTTP header name";
    }
    for (char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) {
            return "invalid HTTP header name";
        }
    }
    return std::nullopt;
}

std::string lower_header_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            // 'C' (67) becomes 67 - 65 + 97 = 99, 'c'; other bytes stay as they are.
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace tarvex::http
