/*
 * Tidies the text of a URL: it merges runs of slashes, resolves dot segments and finds parent
 * segments. `remove_dot_segments` asks `dot_kind` about each segment of the path and keeps a stack
 * of those that survive. The functions share no state; `collapse_slashes` edits its argument in
 * place, while `remove_dot_segments` returns a new string.
 */
#include "modules/http-rewrite/url_paths.hpp"

#include <vector>

namespace tarvex::http_rewrite {

namespace {

// Moves `at` past one dot, plain or encoded, and leaves it alone on failure, so `dot_kind` can
// tell whether dots fill the whole segment.
bool is_dot(std::string_view s, std::size_t& at) noexcept {
    if (at < s.size() && s[at] == '.') {
        ++at;
        return true;
    }
    if (at + 2 < s.size() && s[at] == '%' && s[at + 1] == '2' &&
        (s[at + 2] == 'e' || s[at + 2] == 'E')) {
        at += 3;
        return true;
    }
    return false;
}

// 1 for ".", 2 for "..", 0 for any other segment.
int dot_kind(std::string_view segment) noexcept {
    // Three dots are enough to rule a segment out: "..." counts 3 and gives 0, while ".a" counts 1
    // with text left over and also gives 0.
    std::size_t at = 0;
    int dots = 0;
    while (dots < 3 && is_dot(segment, at)) {
        ++dots;
    }
    return at == segment.size() && dots <= 2 ? dots : 0;
}

}  // namespace

bool collapse_slashes(std::string& url) {
    std::size_t first = url.find("//");
    if (first == std::string::npos) {
        return false;
    }
    // `out` never passes `in`, so no unread character is overwritten. In "/a//b" `first` is 2, the
    // slash at 3 is dropped and "b" moves from 4 to 3.
    std::size_t out = first + 1;
    for (std::size_t in = first + 1; in < url.size(); ++in) {
        if (url[in] == '/' && url[out - 1] == '/') {
            continue;
        }
        url[out++] = url[in];
    }
    url.resize(out);
    return true;
}

std::optional<std::string> remove_dot_segments(std::string_view url) {
    const std::size_t query_at = url.find('?');
    const std::string_view path = url.substr(0, query_at);
    const std::string_view query =
        query_at == std::string_view::npos ? std::string_view() : url.substr(query_at);
    // Without a "." or a "%2" in the path there can be no dot segment; dots in the query do not
    // matter.
    if (path.find('.') == std::string_view::npos && path.find("%2") == std::string_view::npos) {
        return std::string(url);
    }
    std::vector<std::string_view> out;
    std::size_t begin = path.empty() ? 0 : 1;  // after the leading "/"
    for (;;) {
        std::size_t end = path.find('/', begin);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = path.size();
        }
        const std::string_view segment = path.substr(begin, end - begin);
        switch (dot_kind(segment)) {
            case 1:
                // A final "." leaves an empty segment, which keeps the trailing slash: "/a/b/."
                // becomes "/a/b/".
                if (last) {
                    out.emplace_back();
                }
                break;
            case 2:
                if (out.empty()) {
                    return std::nullopt;
                }
                out.pop_back();
                if (last) {
                    out.emplace_back();
                }
                break;
            default:
                out.push_back(segment);
        }
        if (last) {
            break;
        }
        begin = end + 1;
    }
    std::string result;
    result.reserve(url.size());
    for (std::string_view segment : out) {
        result.push_back('/');
        result.append(segment);
    }
    if (result.empty()) {
        result = "/";
    }
    result.append(query);
    return result;
}

// The path may lack a leading "/". Only literal dots count here, not "%2e".
bool has_parent_segment(std::string_view path) noexcept {
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = path.find('/', begin);
        std::string_view segment = path.substr(
            begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (segment == "..") {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        begin = end + 1;
    }
}

}  // namespace tarvex::http_rewrite
