// A log path template with record values put into it: no value may add, remove or climb a
// directory. The input is a template ("{" marks a record variable) and, after the first NUL,
// the value every variable takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/observability-logfile/log_path.hpp"

using namespace tarvex;

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return out;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string_view templ = input.substr(0, nul);
    std::string value(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

    std::vector<core::InterpolationPart> parts;
    std::string safe;  // the template with every variable as "x"
    std::string literal;
    for (char c : templ) {
        if (c == '{') {
            if (!literal.empty())
                parts.push_back(core::InterpolationPart::literal(literal));
            literal.clear();
            parts.push_back(core::InterpolationPart::variable("accesslog.v"));
            safe += 'x';
        } else {
            literal += c;
            safe += c;
        }
    }
    if (!literal.empty())
        parts.push_back(core::InterpolationPart::literal(literal));

    auto resolved = logfile::resolve_log_path(
        core::ServerConfigurationValue::interpolated(parts),
        [&](std::string_view) -> std::optional<std::string> { return value; });
    if (resolved.outcome != logfile::ResolvedLogPath::Outcome::Path)
        return 0;
    auto want = components(safe);
    auto got = components(resolved.path);
    if (want.size() != got.size())
        std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (want[i] == got[i])
            continue;
        if (got[i].empty() || got[i] == "." || got[i] == "..")
            std::abort();
    }
    return 0;
}
