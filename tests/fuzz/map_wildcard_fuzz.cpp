// Wildcard patterns of `map` rules come from configuration files. The first line of the input is
// a pattern, the rest a filler text: the expression made from a pattern with "*" must compile
// (for a pattern that is valid UTF-8) and must match the pattern with every "*" replaced by the
// filler, as long as the filler holds no line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/http-map/util/map_rules.hpp"
#include "tarvexconf/unicode.hpp"
#include "types/http/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string_view pattern = input.substr(0, cut);
    const std::string_view filler =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    std::optional<std::string> expression = tarvex::http_map::wildcard_to_regex(pattern);
    if (pattern.find('*') == std::string_view::npos) {
        if (expression) {
            std::abort();
        }
        return 0;
    }
    if (!expression || expression->front() != '^' || expression->back() != '$') {
        std::abort();
    }
    if (tarvex::tarvexconf::unicode::first_invalid_utf8(input) != input.size()) {
        return 0;
    }
    auto regex = tarvex::http::CompiledRegex::compile(*expression);
    if (!regex) {
        std::abort();
    }
    std::string text;
    for (char c : pattern) {
        if (c == '*') {
            text.append(filler);
        } else {
            text.push_back(c);
        }
    }
    const bool matches = (*regex)->contains_match(text);
    if (filler.find('\n') == std::string_view::npos && !matches) {
        std::abort();
    }
    return 0;
}
