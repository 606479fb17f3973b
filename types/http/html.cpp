#include "types/http/html.hpp"

namespace tarvex::http {

std::string escape_html(std::string_view text) {
    bool plain = true;
    for (char ch : text) {
        if (ch == '&' || ch == '<' || ch == '>' || ch == '"' || ch == '\'') {
            plain = false;
            break;
        }
    }
    if (plain) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char ch : text) {
        switch (ch) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&quot;");
                break;
            case '\'':
                out.append("&#x27;");
                break;
            default:
                out.push_back(ch);
        }
    }
    return out;
}

}  // namespace tarvex::http
