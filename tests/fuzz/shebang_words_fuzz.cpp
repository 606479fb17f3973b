// Interpreter lines of CGI scripts are split into words by the shell's rules: any line must give
// words or a refusal, never a crash; words never hold more bytes than the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-cgi/util/cgi_configuration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto words = tarvex::http_cgi::split_shell_words(text);
    if (words) {
        std::size_t total = 0;
        for (const auto& w : *words)
            total += w.size();
        if (total > text.size())
            std::abort();
    }
    return 0;
}
