#pragma once

// The single entry point of the native configuration language's parser, shared by the
// server's adapter and the formatter.

#include <cstddef>
#include <memory>
#include <string_view>

#include "tarvexconf/document.hpp"
#include "tarvexconf/lexer.hpp"

namespace tarvex::tarvexconf {

// Blocks may nest this deep; deeper input is an error rather than a risk to the stack.
inline constexpr std::size_t kMaxNestingDepth = 200;

// Parses the top-level statements up to the end of input, taking tokens from the lexer as
// it goes. A lexer error anywhere in the text is the error returned, even when a parse
// error comes before it. No partial document on error.
ParseResult<Document> parse_document(std::string_view text);

class Parser;

// The same parse, one top-level statement group at a time, for a reader that handles each
// statement and lets it go: a large file never needs its whole document in memory. The
// statements, their blank lines and trailing comments are those parse_document gives, and
// so is the first error; what was read before an error is the caller's to throw away.
class DocumentReader {
  public:
    // The text must outlive the reader.
    explicit DocumentReader(std::string_view text);
    ~DocumentReader();
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;

    // Appends the next group (the comments before a statement, and the statement) to
    // `list`, keyed by its index there; false at the end of the text.
    ParseResult<bool> next(StatementList& list);

  private:
    std::unique_ptr<Parser> parser_;
    bool started_ = false;
};

}  // namespace tarvex::tarvexconf
