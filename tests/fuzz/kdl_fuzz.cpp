// Any input must parse as KDL 1 or 2 or give a located error, and whatever parses must
// convert or give an error: never a crash, a hang or a sanitizer report. Whatever text the
// converted strings hold, the printer writes only escapes the native lexer reads. (Text that
// has no native form, such as a host name holding a ':' or a '{{' beside a double quote, the
// program refuses when the output does not read back as what was converted.)
#include <cstdint>
#include <string_view>

#include "tarvexconf/document_printer.hpp"
#include "tarvexconf/parser.hpp"
#include "utils/kdl2tarvex/converter_program.hpp"
#include "utils/kdl2tarvex/kdl.hpp"
#include "utils/kdl2tarvex/translator.hpp"

using namespace tarvex::kdl2tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (KdlVersion version : {KdlVersion::V1, KdlVersion::V2}) {
        auto nodes = parse_kdl_version(text, version);
        if (!nodes && !nodes.error().starts_with("line ")) {
            __builtin_trap();
        }
    }
    auto nodes = parse_kdl(text);
    if (!nodes) {
        return 0;
    }
    // Includes would read the file system; everything else converts in memory.
    std::erase_if(*nodes, [](const KdlNode& node) { return node.name == "include"; });
    ConversionContext context;
    context.random = [] { return std::uint64_t{1}; };
    if (auto statements = load_kdl_nodes(*nodes, context)) {
        const std::string text = conversion_text(*statements, context.messages);
        auto read = tarvex::tarvexconf::parse_document(text);
        if (!read && read.error().message.starts_with("Invalid escape sequence")) {
            __builtin_trap();
        }
        // The program's own check of every statement it writes.
        for (const auto& statement : *statements) {
            std::string printed;
            tarvex::tarvexconf::write_statement(statement, printed);
            (void)read_back_error(statement, printed);
        }
    }
    return 0;
}
