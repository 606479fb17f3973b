#pragma once

#include <cstdint>

namespace tarvex::formatter {

enum class IndentStyle : std::uint8_t { Spaces, Tabs };
enum class QuoteStyle : std::uint8_t { Auto, AlwaysDouble };

// What the printer reads of the command line; built once, never changed.
struct FormatOptions {
    std::uint64_t indent_width = 4;
    std::uint64_t max_blank_lines = 2;
    IndentStyle indent_style = IndentStyle::Spaces;
    QuoteStyle quote_style = QuoteStyle::Auto;
    bool normalize_quotes = true;
    bool trailing_newline = true;
    bool sort_directives = false;
};

}  // namespace tarvex::formatter
