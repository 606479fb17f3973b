// Request paths come straight from clients: canonicalisation must give a result or an error for
// any bytes, and a result must be a rooted path no longer than the input whose decoded form has
// no dot segment left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-server/util/canonicalize_url.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_form(std::string_view input, std::string_view form) {
    if (input == "*") {
        check(form == "*");
        return;
    }
    check(!form.empty() && form.front() == '/');
    check(form.size() <= input.size());
    std::size_t start = 1;
    while (start <= form.size()) {
        std::size_t end = form.find('/', start);
        if (end == std::string_view::npos) {
            end = form.size();
        }
        const std::string_view segment = form.substr(start, end - start);
        check(segment != "." && segment != "..");
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto result = tarvex::http_server::canonicalize_url(input);
    if (!result) {
        check(!tarvex::http_server::canonical_path_error_text(result.error()).empty());
        return 0;
    }
    check_form(input, result->decoded.view());
    check(result->encoded.view().size() <= input.size() || input == "*");
    return 0;
}
