// Replacement templates come from configuration and the text they are expanded against from
// requests. The first byte splits the input into a template and a text; the expansion of the
// first match must hold every byte of the template that is not part of a reference, and the
// replacement must keep the text around the match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/http/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = data[0] % (input.size() + 1);
    const std::string_view replacement = input.substr(0, cut);
    const std::string_view text = input.substr(cut);

    static const auto regex =
        *tarvex::http::CompiledRegex::compile("(?P<first>[a-z]+)(/)?(?P<digits>[0-9]*)");
    tarvex::http::RegexMatch match;
    if (!regex->search(text, match)) {
        return 0;
    }
    std::string expanded;
    tarvex::http::append_expanded(expanded, replacement, match);
    if (replacement.find('$') == std::string_view::npos && expanded != replacement) {
        std::abort();
    }
    std::string replaced;
    if (!tarvex::http::replace_first(replaced, text, *regex, replacement)) {
        std::abort();
    }
    if (replaced.compare(0, match.begin(), text.substr(0, match.begin())) != 0 ||
        replaced.size() < text.size() - (match.end() - match.begin()) ||
        replaced.compare(replaced.size() - (text.size() - match.end()), std::string::npos,
                         text.substr(match.end())) != 0) {
        std::abort();
    }
    return 0;
}
