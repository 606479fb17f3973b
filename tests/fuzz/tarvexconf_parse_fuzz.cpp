// Any input must either parse or give a located error, and whatever parses must translate
// or give an error: never a crash, a hang or a sanitizer report.
#include <cstdint>
#include <string_view>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = tarvex::tarvexconf::parse_document(text);
    if (!doc) {
        if (doc.error().line == 0 || doc.error().column == 0)
            __builtin_trap();
        return 0;
    }
    std::vector<tarvex::tarvexconf::LoadedStatement> statements;
    for (auto& statement : doc->statements)
        statements.push_back({"fuzz.conf", std::move(statement)});
    (void)tarvex::tarvexconf::translate_configuration(statements);
    return 0;
}
