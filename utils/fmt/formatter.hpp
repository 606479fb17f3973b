#pragma once

// The formatter's whole transformation, from a parsed document to its canonical text.

#include <string>
#include <string_view>

#include "tarvexconf/document.hpp"
#include "utils/fmt/format_options.hpp"

namespace tarvex::formatter {

// The text of `document`, parsed from `source`, in the canonical layout.
std::string format_document(const tarvexconf::Document& document, std::string_view source,
                            const FormatOptions& options);

}  // namespace tarvex::formatter
