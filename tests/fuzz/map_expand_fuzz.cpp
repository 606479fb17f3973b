// The result texts of `map` regex rules come from configuration files and the texts they are
// matched against from requests. The first line of the input is the result template, the rest
// the matched text: expansion never fails, a template without "$" comes out unchanged, and a
// reference never inserts more than the text it was matched against.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/http-map/util/map_rules.hpp"
#include "types/http/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto regex = *tarvex::http::CompiledRegex::compile("(a+)(b)?(c*)|(x)");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string_view result = input.substr(0, cut);
    const std::string_view text =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    tarvex::http::RegexMatch match;
    if (!regex->search(text, match)) {
        return 0;
    }
    std::string out;
    tarvex::http_map::expand_captures(out, result, match);
    if (result.find('$') == std::string_view::npos && out != result) {
        std::abort();
    }
    std::size_t references = 0;
    for (char c : result) {
        references += c == '$';
    }
    if (out.size() > result.size() + references * text.size()) {
        std::abort();
    }
    return 0;
}
