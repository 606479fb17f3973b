#pragma once

// The formatter's whole transformation, from a parsed document to its canonical text.

#include <string>
#include <string_view>

#include "tarvexconf/document.hpp"
#include "tarvexconf/lexer.hpp"
#include "utils/fmt/format_options.hpp"

namespace tarvex::formatter {

// The text of `document`, parsed from `source`, in the canonical layout.
std::string format_document(const tarvexconf::Document& document, std::string_view source,
                            const FormatOptions& options);

// Parses `source` and formats it as format_document does, holding only the top-level
// statements not yet written; the parse error when it does not parse.
tarvexconf::ParseResult<std::string> format_text(std::string_view source,
                                                 const FormatOptions& options);

}  // namespace tarvex::formatter
