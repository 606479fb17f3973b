// Accept-Encoding comes from any client: every text gives one of the five codings, and a coding
// other than identity only when the client named it (or sent "*").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/http/content_coding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvex::http::Coding;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const Coding coding = tarvex::http::negotiate_content_coding(text);
    if (coding != Coding::Identity && text != "*" &&
        text.find(tarvex::http::coding_name(coding)) == std::string_view::npos) {
        std::abort();
    }
    // The old-browser rule reads the same kind of text.
    (void)tarvex::http::excluded_by_user_agent(text, text);
    return 0;
}
