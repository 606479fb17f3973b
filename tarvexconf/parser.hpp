#pragma once

// The single entry point of the native configuration language's parser, shared by the
// server's adapter and the formatter.

#include <cstddef>
#include <string_view>

#include "tarvexconf/document.hpp"
#include "tarvexconf/lexer.hpp"

namespace tarvex::tarvexconf {

// Blocks may nest this deep; deeper input is an error rather than a risk to the stack.
inline constexpr std::size_t kMaxNestingDepth = 200;

// Tokenises the whole text (a lexer error is returned before anything is parsed), then
// parses the top-level statements up to the end of input. No partial document on error.
ParseResult<Document> parse_document(std::string_view text);

}  // namespace tarvex::tarvexconf
