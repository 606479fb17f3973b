// Whatever parses, the formatter must write as text that parses back into the same
// document, and formatting that text again must change nothing; a broken property counts
// as a crash.
#include <cstdint>
#include <string_view>
#include <variant>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/tests/render.hpp"
#include "tarvexconf/unicode.hpp"
#include "utils/fmt/formatter.hpp"

namespace {

using namespace tarvex::tarvexconf;

// Words the language has no escapes for (names, host labels, protocol words, variable
// labels) come out as they were read, and the lexer splits a word of other characters
// differently depending on what precedes it; the properties are asked of documents whose
// words are made of letters, digits, "_" and "-" (or are "*") and are neither empty nor keywords.
bool unwritable_word(std::string_view word) {
    if (word.empty() || word == "in" || word == "match" || word == "snippet" || word == "true" ||
        word == "false") {
        return true;
    }
    for (char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-' || word == "*";
        if (!plain) {
            return true;
        }
    }
    return false;
}

bool unwritable_words(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (unwritable_word(word)) {
            return true;
        }
    }
    return false;
}

// A variable is written between the double braces of a quoted string, escaped like the
// rest of it, so any name reads back except one that the reading splits or trims
// differently: a label holding a "." or "}}", a name with blanks at its ends, or one ending
// in "}", whose last brace the closing "}}" would take.
bool unwritable_variable(const std::vector<std::string>& labels) {
    std::string name;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i].find('.') != std::string::npos || labels[i].find("}}") != std::string::npos) {
            return true;
        }
        name += (i > 0 ? "." : "") + labels[i];
    }
    return unicode::trim(name) != name || name.ends_with('}');
}

bool unwritable_operand(const MatchOperand& operand) {
    const auto* id = std::get_if<MatchOperand::Identifier>(&operand.value);
    return id != nullptr && unwritable_words(id->labels);
}

// The header grammar also reads a one-label host name or a "*" followed by another pattern
// as a protocol word and a host, commas or not, so a header in which such a pattern is not
// the last one (the parse of "a/b. c.test", or of "*" and "htth example.com" on two lines)
// cannot be written on one line, as the formatter writes headers, so that it reads back the
// same. Such documents are only formatted.
bool has_unwritable_text(const StatementList& list) {
    for (const Statement& statement : list.statements) {
        const StatementList* inner = nullptr;
        if (const auto* host = std::get_if<HostBlock>(&statement.node)) {
            for (std::size_t i = 0; i < host->hosts.size(); ++i) {
                const HostPattern& pattern = host->hosts[i];
                if (pattern.protocol && unwritable_word(*pattern.protocol)) {
                    return true;
                }
                const bool last = i + 1 == host->hosts.size();
                if (!last && std::holds_alternative<HostTarget::Any>(pattern.target.target)) {
                    return true;
                }
                // A pattern of no label (what a lone "." after a pattern reads as) is written
                // as nothing.
                const auto* name = std::get_if<HostTarget::Name>(&pattern.target.target);
                if (name != nullptr && (name->labels.empty() || unwritable_words(name->labels) ||
                                        (name->labels.size() <= 1 && !last))) {
                    return true;
                }
                // The lexer passes over a "-" or "_" that begins a statement, and a later
                // protocol word replaces an earlier one ("a -x b" has the protocol word "-x"),
                // so a header that would begin with one cannot be written.
                std::string_view first;
                if (pattern.protocol) {
                    first = *pattern.protocol;
                } else if (name != nullptr && !name->labels.empty()) {
                    first = name->labels.front();
                }
                if (i == 0 && !first.empty() && (first.front() == '-' || first.front() == '_')) {
                    return true;
                }
                // A word that begins with a digit reads back bare as a number and a word, so
                // it is written between brackets, which only a header's first pattern can be.
                const auto digit_first = [](std::string_view word) {
                    return !word.empty() && word.front() >= '0' && word.front() <= '9';
                };
                if (i > 0 && ((pattern.protocol && digit_first(*pattern.protocol)) ||
                              (name != nullptr && !name->labels.empty() &&
                               digit_first(name->labels.front())))) {
                    return true;
                }
            }
            inner = &host->block;
        } else if (const auto* directive = std::get_if<Directive>(&statement.node)) {
            if (unwritable_word(directive->name)) {
                return true;
            }
            for (const Value& value : directive->values) {
                // A plain string holding "{{" (bracketed text can make one) has no quoted
                // form that reads back as a plain string.
                if (const auto* text = std::get_if<std::string>(&value.value);
                    text != nullptr && text->find("{{") != std::string::npos) {
                    return true;
                }
                if (const auto* parts = std::get_if<std::vector<StringPart>>(&value.value)) {
                    for (const StringPart& part : *parts) {
                        const auto* variable = std::get_if<StringPart::Variable>(&part.part);
                        if (variable != nullptr && unwritable_variable(variable->labels)) {
                            return true;
                        }
                    }
                }
            }
            inner = directive->children ? &*directive->children : nullptr;
        } else if (const auto* block = std::get_if<Block>(&statement.node)) {
            inner = block;
        } else if (const auto* snippet = std::get_if<SnippetBlock>(&statement.node)) {
            if (unwritable_word(snippet->name)) {
                return true;
            }
            inner = &snippet->block;
        } else if (const auto* match = std::get_if<MatchBlock>(&statement.node)) {
            if (unwritable_word(match->name)) {
                return true;
            }
            for (const MatchCondition& condition : match->conditions) {
                if (unwritable_operand(condition.left) || unwritable_operand(condition.right)) {
                    return true;
                }
            }
        }
        if (inner != nullptr && has_unwritable_text(*inner)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex;
    if (size == 0) {
        return 0;
    }
    // The first byte picks the options, the rest is the configuration text.
    const std::uint8_t choice = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto document = tarvexconf::parse_document(text);
    formatter::FormatOptions options;
    options.indent_style =
        choice & 1 ? formatter::IndentStyle::Tabs : formatter::IndentStyle::Spaces;
    options.quote_style =
        choice & 2 ? formatter::QuoteStyle::AlwaysDouble : formatter::QuoteStyle::Auto;
    options.normalize_quotes = !(choice & 4);
    options.sort_directives = choice & 8;
    options.max_blank_lines = (choice >> 4) & 3;
    options.indent_width = (choice >> 6) + 1;
    // The program formats a statement at a time: it must write what the whole document
    // gives, and fail with the whole parse's error.
    auto streamed = formatter::format_text(text, options);
    if (!document) {
        if (streamed || streamed.error() != document.error()) {
            __builtin_trap();
        }
        return 0;
    }
    const std::string once = formatter::format_document(*document, text, options);
    if (!streamed || *streamed != once) {
        __builtin_trap();
    }
    if (has_unwritable_text(*document)) {
        return 0;
    }
    auto reparsed = tarvexconf::parse_document(once);
    if (!reparsed) {
        __builtin_trap();
    }
    // Comments read from CRLF lines lose their carriage return in the output, by design.
    if (!options.sort_directives && text.find('\r') == std::string_view::npos &&
        tarvexconf::testing::render(*reparsed) != tarvexconf::testing::render(*document)) {
        __builtin_trap();
    }
    if (formatter::format_document(*reparsed, once, options) != once) {
        __builtin_trap();
    }
    return 0;
}
