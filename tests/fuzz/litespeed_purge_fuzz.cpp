// X-LiteSpeed-Purge comes from back ends: any values give a list of purge instructions without
// a crash, and every selector is a piece of a value, trimmed, never a line break, and empty when
// it names the whole cache. The input is split at newlines into the header's values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/http-cache/stage/purge.hpp"

using namespace tarvex::http_cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tarvex::http::HeaderMap headers;
    std::vector<std::string> values;
    while (true) {
        const std::size_t nl = text.find('\n');
        values.emplace_back(text.substr(0, nl));
        headers.append(values.size() % 3 == 0 ? "X-LiteSpeed-Purge" : "x-litespeed-purge",
                       values.back());
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    for (const PurgeInstruction& instruction : parse_litespeed_purge(headers)) {
        if (instruction.selectors.empty())
            std::abort();
        for (const PurgeSelector& selector : instruction.selectors) {
            const std::string& t = selector.text;
            if (selector.kind == PurgeSelector::Kind::All) {
                if (!t.empty())
                    std::abort();
                continue;
            }
            if (t.find_first_of("\r\n") != std::string::npos)
                std::abort();
            if (!t.empty() &&
                (t.front() == ' ' || t.front() == '\t' || t.back() == ' ' || t.back() == '\t'))
                std::abort();
            bool found = false;
            for (const std::string& value : values)
                found = found || value.find(t) != std::string::npos;
            if (!found)
                std::abort();
        }
    }
    return 0;
}
