/*
 * Builds the document model by recursive descent over tokens that are pulled from a Lexer into a
 * sliding window. Control runs from next_group through statement_group and parse_statement to
 * read_statement, which chooses a parser by the first token; blocks lead back to statement_group.
 * index_ marks the current token, and consumed ones stay in the window until the next top-level
 * group, so references to them hold while a statement is read. A lexer error enters the window as
 * an EOF token and is kept aside in lex_error_. DocumentReader hands out groups one by one,
 * parse_document collects them all.
 */
#include "tarvexconf/parser.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "tarvexconf/unicode.hpp"

namespace tarvex::tarvexconf {
namespace {

using Statements = std::vector<Statement>;

// The position reported is where the given token starts, so callers choose the token the user
// should look at, not always the one just consumed.
tl::unexpected<ParseError> fail(std::string message, const Token& at) {
    return tl::unexpected(ParseError{std::move(message), at.line, at.column});
}

// Empty text answers false, so the converters below refuse a lone sign or an empty piece instead
// of reading it as zero.
bool is_ascii_digits(std::string_view s) noexcept {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A signed 64-bit decimal: an optional sign, then one or more digits.
std::optional<std::int64_t> to_integer(std::string_view text) noexcept {
    // The sign is only remembered here and applied at the end, after the digits have been
    // collected as a negative number.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!is_ascii_digits(text))
        return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        const int digit = c - '0';
        // Division truncates towards zero, which gives the exact lower bound for value. With
        // -922337203685477580 collected so far, the digit 8 still fits and yields the minimum,
        // while the digit 9 moves the bound up to -922337203685477579 and is refused.
        if (value < (kMin + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart: 9223372036854775808 is accepted with a minus in
        // front and refused without one.
        if (value == kMin)
            return std::nullopt;
        value = -value;
    }
    return value;
}

// An unsigned 16-bit decimal with an optional leading '+'.
std::optional<std::uint16_t> to_port(std::string_view text) noexcept {
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (!is_ascii_digits(text))
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after every digit keeps value below 655360 before it can be refused, so digit
        // strings of any length cannot overflow 32 bits. Leading zeros do no harm: 00080 is port
        // 80.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// One IPv4 octet: decimal 0 to 255, leading zeros and a leading '+' allowed.
std::optional<std::uint8_t> to_octet(std::string_view text) noexcept {
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (!is_ascii_digits(text))
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked per digit for the same reason as in to_port. A leading zero does not mean octal:
        // 010 is ten.
        if (value > 255)
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// Splits at every '.', keeping or dropping empty pieces.
std::vector<std::string> split_dots(std::string_view text, bool keep_empty) {
    // For "a..b" this gives a, an empty piece and b when empty pieces are kept, and a and b
    // otherwise. Empty text gives one empty piece or none.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (keep_empty || !piece.empty())
            out.emplace_back(piece);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

// Identifier is missing here, and that is how a directive ends without a line-end token: the lexer
// gives a name at the start of a line that kind, while words after a value on the same line come
// as StringBare.
bool can_start_value(TokenKind k) noexcept {
    switch (k) {
        case TokenKind::Number:
        case TokenKind::StringQuoted:
        case TokenKind::StringRaw:
        case TokenKind::StringBare:
        case TokenKind::Boolean:
        case TokenKind::LBracket:
        case TokenKind::InterpStart:
            return true;
        default:
            return false;
    }
}

// Kinds that keep a host-block header going in the host scan.
bool is_header_word(TokenKind k) noexcept {
    // StringQuoted is not a header word, so a quoted argument is what marks a top-level line as a
    // directive in host_scan.
    switch (k) {
        case TokenKind::Identifier:
        case TokenKind::Number:
        case TokenKind::StringRaw:
        case TokenKind::StringBare:
        case TokenKind::Boolean:
            return true;
        default:
            return false;
    }
}

// The two keywords count as ordinary words where a host label is read between brackets.
bool is_label_kind(TokenKind k) noexcept {
    return is_header_word(k) || k == TokenKind::Match || k == TokenKind::Snippet;
}

}  // namespace

// Reads one text once, from front to back. An error leaves depth_ raised and the lexer read to its
// end, so a parser that has returned one must not be asked for more.
class Parser {
  public:
    // Tokens are read from the lexer as the parser reaches them and dropped again between
    // top-level statements, so a large file never holds its whole token list at once.
    explicit Parser(std::string_view text) : lexer_(text, false) {}

    // The comments before the first statement; once, before the first group.
    void leading_comments(StatementList& list) {
        // These comments go straight into the list, without the blank-line entries that
        // statement_group records for later ones.
        while (current().kind == TokenKind::Comment) {
            list.statements.push_back(comment_statement());
            advance();
        }
    }

    // Appends the next top-level statement group to `list`: false at the end of input. The
    // lexer's first error wins over a parse error, wherever in the text it stands, as when
    // the whole text was tokenised first.
    ParseResult<bool> next_group(StatementList& list) {
        trim();
        if (current().kind == TokenKind::Eof) {
            // EOF may stand for a place the lexer could not read, so the input has really ended
            // only when no error was kept.
            if (lex_error_)
                return tl::unexpected(*lex_error_);
            return false;
        }
        if (auto r = statement_group(list, true); !r) {
            drain();
            if (lex_error_)
                return tl::unexpected(*lex_error_);
            return tl::unexpected(r.error());
        }
        // True can come with nothing added, as when only semicolons were left. The next call then
        // finds EOF and answers false.
        return true;
    }

    ParseResult<Document> document() {
        Document doc;
        leading_comments(doc);
        for (;;) {
            auto more = next_group(doc);
            if (!more)
                return tl::unexpected(std::move(more.error()));
            if (!*more)
                return doc;
        }
    }

  private:
    // A token together with what the parser must remember about it, since the lexer itself keeps
    // nothing about earlier tokens in this mode.
    struct Slot {
        Token token;
        std::uint64_t blank_lines = 0;
        // Whether the host scan that last passed this token was inside brackets there.
        std::uint8_t scan_inside = 0;
    };

    // Whether token `i` exists, lexing up to it; past the EOF token it does not. A lexer
    // error ends the tokens with an EOF of its own and is kept for the caller.
    bool available(std::size_t i) {
        // Token indices are absolute, counted from the start of the text; base_ is the index of
        // the first slot still held. One call may lex several tokens to reach i.
        while (i >= base_ + window_.size()) {
            if (ended_)
                return false;
            auto token = lexer_.next_token();
            Slot slot;
            if (token) {
                slot.token = std::move(*token);
                // The lexer holds this count for its latest token only, so it has to be copied
                // before the next call.
                slot.blank_lines = lexer_.last_blank_lines();
            } else {
                lex_error_ = std::move(token.error());
                // The parser sees an ordinary end of input at the position of the error and stops
                // by its usual rules; next_group later swaps in the real error.
                slot.token.kind = TokenKind::Eof;
                slot.token.line = lex_error_->line;
                slot.token.column = lex_error_->column;
            }
            ended_ = slot.token.kind == TokenKind::Eof;
            window_.push_back(std::move(slot));
        }
        return true;
    }
    Slot& slot(std::size_t i) {
        // Looking past the end gives EOF again, so peek needs no bounds check. The window still
        // holds that token because index_ never moves beyond it.
        if (!available(i))
            i = base_ + window_.size() - 1;  // the EOF token
        return window_[i - base_];
    }
    Token& token(std::size_t i) { return slot(i).token; }

    // Drops the tokens already consumed; only between statements, when no reference into
    // the window is held.
    void trim() {
        // Since indices are absolute, the remembered host scan stays usable after slots have been
        // dropped.
        while (base_ < index_) {
            window_.pop_front();
            ++base_;
        }
    }

    // Reads the rest of the text for a lexer error, keeping nothing.
    void drain() {
        // Tokens read here never reach the window, and ended_ is set without an EOF slot, so no
        // token may be asked for afterwards.
        while (!ended_) {
            auto token = lexer_.next_token();
            if (!token) {
                lex_error_ = std::move(token.error());
                ended_ = true;
            } else if (token->kind == TokenKind::Eof) {
                ended_ = true;
            }
        }
    }

    const Token& current() { return token(index_); }
    const Token& peek(std::size_t ahead = 1) { return token(index_ + ahead); }
    // Consumes the current token; the parser never moves past EOF.
    Token& advance() {
        // The consumed token stays in the window, so the caller may keep the reference and move
        // its text out. At EOF the same token is returned again and again, so every loop that
        // calls this must stop or fail on that kind.
        Token& t = token(index_);
        if (t.kind != TokenKind::Eof)
            ++index_;
        return t;
    }

    // Moves the text out, so the token's text must not be read a second time; its kind and
    // position stay usable for errors. Punctuation and operators carry no text and fail here.
    static ParseResult<std::string> take_text(Token& token) {
        if (!token.text) {
            return fail(fmt::format("Missing token text for {}", token_kind_name(token.kind)),
                        token);
        }
        return std::move(*token.text);
    }

    // Copies the text and consumes nothing; the callers advance afterwards.
    Statement comment_statement() {
        Token& t = token(index_);
        return Statement{Comment{t.text.value_or(std::string()), t.line, t.column}};
    }

    tl::unexpected<ParseError> unexpected_token(const Token& t) {
        return fail(fmt::format("Unexpected token {}, expected 'match', 'identifier', '[', '@', "
                                "'number' or '*'",
                                token_kind_name(t.kind)),
                    t);
    }

    // Reads one statement group into `list`, recording each statement's blank lines and
    // trailing comment under its index: a blank line between a comment and the statement
    // after it is the writer's too.
    ParseResult<void> statement_group(StatementList& list, bool top_level) {
        // Groups nest through blocks, so each takes the counts above the ones it found.
        const std::size_t base = blanks_.size();
        // The destructor shrinks blanks_ on every way out, errors included. If a nested group left
        // its counts behind, the entries of the group around it would no longer line up with its
        // statements.
        struct Pop {
            std::vector<std::uint64_t>& blanks;
            std::size_t base;
            ~Pop() { blanks.resize(base); }
        } pop{blanks_, base};
        auto group = parse_statement(top_level);
        if (!group)
            return tl::unexpected(std::move(group.error()));
        // Happens at a closing brace or at EOF when at most semicolons came before it.
        if (group->empty())
            return {};
        const std::size_t first = list.statements.size();
        for (std::size_t i = 0; i < group->size(); ++i) {
            // parse_statement pushes one count per statement it returns, so the two run in
            // parallel from base on. Zero counts are not stored, and a missing entry means no
            // blank line.
            if (blanks_[base + i] > 0)
                list.blank_lines_before[first + i] = blanks_[base + i];
            // Decided per node type at compile time: types that have the field give its address,
            // the others a null pointer.
            const std::optional<std::string>* trailing = std::visit(
                [](const auto& node) -> const std::optional<std::string>* {
                    if constexpr (requires { node.trailing_comment; }) {
                        return &node.trailing_comment;
                    } else {
                        return nullptr;
                    }
                },
                (*group)[i].node);
            if (trailing != nullptr && trailing->has_value()) {
                // Copied out before the statement is moved below, because trailing points into
                // that statement. The node keeps its own copy.
                list.trailing_comments[first + i] = **trailing;
            }
            list.statements.push_back(std::move((*group)[i]));
        }
        return {};
    }

    // Returns any comments that come first and then at most one statement. Two comment lines
    // followed by "listen 80" make a group of three, so comments travel with the statement they
    // stand above.
    ParseResult<Statements> parse_statement(bool top_level) {
        Statements out;
        for (;;) {
            const Token& t = current();
            switch (t.kind) {
                case TokenKind::Semicolon:
                    advance();
                    continue;
                case TokenKind::Comment:
                    blanks_.push_back(slot(index_).blank_lines);
                    out.push_back(comment_statement());
                    advance();
                    continue;
                case TokenKind::RBrace:
                    // The brace is left for parse_block, whose loop ends on it. At top level there
                    // is no block to close, so it is an error.
                    if (!top_level)
                        return out;
                    return unexpected_token(t);
                case TokenKind::Eof:
                    // At top level comments gathered so far are still returned, and next_group
                    // sees EOF on its next call. Inside a block the closing brace is missing.
                    if (top_level)
                        return out;
                    return fail("Unexpected end of file, expected '}'", t);
                default:
                    break;
            }
            // Must come before read_statement, which moves index_ on and pushes and pops counts
            // for nested blocks above this one.
            blanks_.push_back(slot(index_).blank_lines);
            ParseResult<Statement> statement = read_statement(top_level);
            if (!statement)
                return tl::unexpected(std::move(statement.error()));
            // Only a comment directly after the statement is taken: the lexer gives it this kind
            // when it shares a line with the token before it.
            if (current().kind == TokenKind::TrailingComment) {
                Token& comment = advance();
                std::visit(
                    [&](auto& node) {
                        if constexpr (requires { node.trailing_comment; }) {
                            node.trailing_comment = std::move(comment.text);
                        }
                    },
                    statement->node);
            }
            out.push_back(std::move(*statement));
            return out;
        }
    }

    // Dispatches on the first token. Host blocks exist only at top level; inside a block a word
    // always starts a directive, and a number, a bare word, a boolean or a bracket cannot start
    // anything.
    ParseResult<Statement> read_statement(bool top_level) {
        const Token& t = current();
        switch (t.kind) {
            case TokenKind::LBrace: {
                auto block = parse_block();
                if (!block)
                    return tl::unexpected(std::move(block.error()));
                return Statement{std::move(*block)};
            }
            case TokenKind::Match:
                return parse_match_block();
            case TokenKind::Snippet:
                return parse_snippet_block();
            case TokenKind::Identifier:
                // At top level, log x { } is a host block with protocol log and host x, while log
                // "x" { } is a directive with children, because the quoted string stops the scan.
                if (top_level && host_scan())
                    return parse_host_block();
                return parse_directive();
            case TokenKind::Number:
            case TokenKind::StringBare:
            case TokenKind::Boolean:
            case TokenKind::LBracket:
                if (top_level && host_scan())
                    return parse_host_block();
                return unexpected_token(t);
            default:
                return unexpected_token(t);
        }
    }

    // Whether the tokens from the current one on form a host-block header. The answer of
    // the last scan is reused for later starts that it walked past in the same state, so a
    // long run of word-only directives costs linear time, not quadratic.
    bool host_scan() {
        const std::size_t start = index_;
        // The start must lie strictly before scan_end_: the token there is the one that ended the
        // earlier scan, so beginning at it needs a scan of its own.
        if (scan_valid_ && scan_start_ < start && start < scan_end_ &&
            !slot(start).scan_inside) {
            return scan_result_;
        }
        bool bracket = false;
        std::size_t j = start;
        bool result = false;
        // Walks over words, brackets and semicolons until '{' settles the answer as true, or a
        // token of another kind right after a word or ']' settles it as false. Nothing is
        // consumed, but all tokens passed are now in the window. Running out of tokens also means
        // false.
        for (; available(j); ++j) {
            const TokenKind k = token(j).kind;
            if (k == TokenKind::LBrace) {
                result = true;
                break;
            }
            if (k == TokenKind::LBracket) {
                // Between brackets any token but '{' and the brackets themselves is passed over;
                // read_host_pattern checks the labels later.
                bracket = true;
            } else if (k == TokenKind::RBracket) {
                bracket = false;
            } else if (k == TokenKind::Semicolon || bracket) {
                // passed over
            } else if (j != start && !is_header_word(k) &&
                       (is_header_word(token(j - 1).kind) ||
                        token(j - 1).kind == TokenKind::RBracket ||
                        token(j - 1).kind == TokenKind::Match ||
                        token(j - 1).kind == TokenKind::Snippet)) {
                break;
            }
            // A later scan starting here would begin with the bracket flag set exactly
            // when this token opens a bracket; record where this scan's state differs.
            slot(j).scan_inside = bracket != (k == TokenKind::LBracket);
        }
        scan_valid_ = true;
        scan_start_ = start;
        // On both ways out of the loop j is the first index whose state was not recorded.
        scan_end_ = j;
        scan_result_ = result;
        return result;
    }

    ParseResult<std::string> expect_identifier() {
        Token& t = advance();
        if (t.kind != TokenKind::Identifier) {
            return fail(fmt::format("Expected identifier, got {}", token_kind_name(t.kind)), t);
        }
        return take_text(t);
    }

    ParseResult<Block> parse_block() {
        const Token& open = current();
        if (open.kind != TokenKind::LBrace) {
            return fail(fmt::format("Expected {}, got {}", token_kind_name(TokenKind::LBrace),
                                    token_kind_name(open.kind)),
                        open);
        }
        // Each level of blocks recurses through several functions, so this limit bounds the use of
        // the stack. It is tested before the brace is consumed, and the error points at the brace
        // that goes too deep.
        if (depth_ >= kMaxNestingDepth) {
            return fail(fmt::format("Blocks nested more than {} levels deep", kMaxNestingDepth),
                        open);
        }
        Block block;
        block.line = open.line;
        block.column = open.column;
        advance();
        ++depth_;
        // Cannot run forever on unfinished input, since parse_statement fails at EOF inside a
        // block. A group may also come back empty, with the closing brace now current.
        while (current().kind != TokenKind::RBrace) {
            if (auto r = statement_group(block, false); !r)
                return tl::unexpected(r.error());
        }
        --depth_;
        advance();
        return block;
    }

    ParseResult<Statement> parse_directive() {
        Directive d;
        d.line = current().line;
        d.column = current().column;
        auto name = take_text(advance());
        if (!name)
            return tl::unexpected(std::move(name.error()));
        d.name = std::move(*name);
        while (can_start_value(current().kind)) {
            // The first value may touch the name, as in name"x". Later ones may not, so "x""y" is
            // refused instead of being read as two values.
            if (!d.values.empty() && !current().whitespace_before) {
                return fail("Values must be separated by whitespace", current());
            }
            auto value = read_value();
            if (!value)
                return tl::unexpected(std::move(value.error()));
            d.values.push_back(std::move(*value));
        }
        // No line check is made: a brace on the line after the values still belongs to this
        // directive.
        if (current().kind == TokenKind::LBrace) {
            auto block = parse_block();
            if (!block)
                return tl::unexpected(std::move(block.error()));
            d.children = std::move(*block);
        }
        return Statement{std::move(d)};
    }

    ParseResult<Statement> parse_match_block() {
        MatchBlock m;
        m.line = current().line;
        m.column = current().column;
        advance();
        // The keyword is not a value kind for the lexer, so the name behind it is in word position
        // and arrives as Identifier. Snippet names rely on the same rule.
        auto name = expect_identifier();
        if (!name)
            return tl::unexpected(std::move(name.error()));
        m.name = std::move(*name);
        if (current().kind != TokenKind::LBrace) {
            return fail(fmt::format("Expected {}, got {}", token_kind_name(TokenKind::LBrace),
                                    token_kind_name(current().kind)),
                        current());
        }
        advance();
        for (;;) {
            const TokenKind k = current().kind;
            // The node holds conditions only, so comments on lines of their own are passed over
            // and not kept.
            if (k == TokenKind::Semicolon || k == TokenKind::Comment) {
                advance();
                continue;
            }
            if (k == TokenKind::RBrace) {
                advance();
                break;
            }
            MatchCondition condition;
            // A condition is exactly operand, operator, operand, and that is all that separates
            // one from the next; semicolons between them are optional. EOF ends up here as an
            // invalid operand, which stops the loop.
            auto left = parse_operand();
            if (!left)
                return tl::unexpected(std::move(left.error()));
            auto op = parse_operator();
            if (!op)
                return tl::unexpected(std::move(op.error()));
            auto right = parse_operand();
            if (!right)
                return tl::unexpected(std::move(right.error()));
            m.conditions.push_back({std::move(*left), *op, std::move(*right)});
        }
        return Statement{std::move(m)};
    }

    ParseResult<Statement> parse_snippet_block() {
        SnippetBlock s;
        s.line = current().line;
        s.column = current().column;
        advance();
        auto name = expect_identifier();
        if (!name)
            return tl::unexpected(std::move(name.error()));
        s.name = std::move(*name);
        // The body goes through parse_block, so it counts towards the nesting limit like any other
        // block.
        auto block = parse_block();
        if (!block)
            return tl::unexpected(std::move(block.error()));
        s.block = std::move(*block);
        return Statement{std::move(s)};
    }

    ParseResult<Statement> parse_host_block() {
        HostBlock h;
        h.line = current().line;
        h.column = current().column;
        for (;;) {
            auto pattern = read_host_pattern();
            if (!pattern)
                return tl::unexpected(std::move(pattern.error()));
            h.hosts.push_back(std::move(*pattern));
            const TokenKind k = current().kind;
            // The lexer drops the commas between hosts, so a further word, number or bracket alone
            // means another pattern. Anything else must be the opening brace, which parse_block
            // checks.
            if (k != TokenKind::Identifier && k != TokenKind::Number &&
                k != TokenKind::StringBare && k != TokenKind::LBracket) {
                break;
            }
        }
        auto block = parse_block();
        if (!block)
            return tl::unexpected(std::move(block.error()));
        h.block = std::move(*block);
        return Statement{std::move(h)};
    }

    // ---- directive values ------------------------------------------------------------

    ParseResult<Value> read_value() {
        // The position is saved first, because the token may be consumed and its text moved before
        // the value is built.
        Token& t = current_mut();
        const std::uint64_t line = t.line;
        const std::uint64_t column = t.column;
        const auto located = [&](auto v) { return Value{std::move(v), line, column}; };
        switch (t.kind) {
            case TokenKind::Number: {
                // The reference stays valid through the advance below, as window_ only grows at
                // its back during a statement. After that advance it is the current token.
                const Token& next = peek();
                if (next.kind == TokenKind::LBracket && !next.whitespace_before) {
                    return fail(
                        "Invalid bare string: a number cannot be directly followed by '[' "
                        "without whitespace",
                        t);
                }
                auto text = take_text(advance());
                if (!text)
                    return tl::unexpected(std::move(text.error()));
                if (next.kind == TokenKind::StringBare && next.text && is_dotted_word(*next.text)) {
                    std::string joined = std::move(*text);
                    while (current().kind == TokenKind::StringBare &&
                           !current().whitespace_before) {
                        joined += current().text.value_or(std::string());
                        advance();
                    }
                    return located(std::move(joined));
                }
                auto number = parse_number_value(*text, line, column);
                if (!number)
                    return tl::unexpected(std::move(number.error()));
                // The variant's type carries through: an integer makes a Number value and a double
                // a Float value.
                return std::visit([&](auto n) { return located(n); }, *number);
            }
            case TokenKind::StringRaw: {
                auto text = take_text(advance());
                if (!text)
                    return tl::unexpected(std::move(text.error()));
                // Raw text skips split_interpolation, so braces in it remain plain characters.
                return located(append_brackets(std::move(*text)));
            }
            case TokenKind::StringQuoted:
            case TokenKind::StringBare: {
                Token& token = advance();
                auto text = take_text(token);
                if (!text)
                    return tl::unexpected(std::move(text.error()));
                // The lexer has already resolved the escapes, so the braces are searched for in
                // the decoded text. The token's text is gone by now and only its position is used.
                auto parts = split_interpolation(*text, token);
                if (!parts)
                    return tl::unexpected(std::move(parts.error()));
                // No parts means the text has no opening "{{", and it stays a plain string.
                if (!parts->empty())
                    return located(std::move(*parts));
                return located(append_brackets(std::move(*text)));
            }
            case TokenKind::Boolean: {
                const bool value = t.text && *t.text == "true";
                advance();
                return located(value);
            }
            case TokenKind::LBracket:
                return located(bracket_text(std::string()));
            case TokenKind::InterpStart: {
                advance();
                std::vector<std::string> labels;
                for (;;) {
                    Token& part = advance();
                    if (part.kind == TokenKind::InterpEnd)
                        break;
                    if (part.kind == TokenKind::Identifier && part.text) {
                        labels.push_back(std::move(*part.text));
                    } else if (part.kind == TokenKind::StringBare && part.text) {
                        // The lexer splits a.b into the Identifier a and the bare word .b.
                        // Dropping empty pieces removes the leading dot's, which leaves the labels
                        // a and b.
                        for (auto& label : split_dots(*part.text, false))
                            labels.push_back(std::move(label));
                    } else {
                        // EOF lands here too, so an unclosed pair ends with an error instead of
                        // looping.
                        return fail("Invalid interpolation", part);
                    }
                }
                std::vector<StringPart> parts;
                parts.push_back(StringPart::variable(std::move(labels)));
                return located(std::move(parts));
            }
            default:
                return fail("Unexpected token " + std::string(token_kind_name(t.kind)), t);
        }
    }

    Token& current_mut() { return token(index_); }

    // ".html" or ".2.3": a dot and at least one character after it that is not a digit.
    static bool is_dotted_word(std::string_view text) noexcept {
        if (text.empty() || text[0] != '.')
            return false;
        for (std::size_t i = 1; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9')
                return true;
        return false;
    }

    // arr[0]: a bracket written directly after a string belongs to it.
    std::string append_brackets(std::string text) {
        if (current().kind == TokenKind::LBracket && !current().whitespace_before) {
            return bracket_text(std::move(text));
        }
        return text;
    }

    // From the current '[' through the first ']', then a port the lexer split off and any
    // words glued to it: [::1]:8080/x is one value.
    std::string bracket_text(std::string text) {
        text.push_back('[');
        advance();
        bool closed = false;
        while (current().kind != TokenKind::Eof) {
            Token& t = advance();
            if (t.kind == TokenKind::RBracket) {
                closed = true;
                break;
            }
            if (t.text)
                text += *t.text;
        }
        if (!closed)
            return text;
        text.push_back(']');
        if (current().kind == TokenKind::Number) {
            // The lexer dropped the colon after ']' as a character in word position, so it is put
            // back: [::1] and the Number 8080 become [::1]:8080.
            text.push_back(':');
            text += current().text.value_or(std::string());
            advance();
        }
        while ((current().kind == TokenKind::Number || current().kind == TokenKind::StringBare) &&
               !current().whitespace_before) {
            text += current().text.value_or(std::string());
            advance();
        }
        return text;
    }

    // The parts of a text with {{ name }} pairs, or no parts when it holds none.
    static ParseResult<std::vector<StringPart>> split_interpolation(std::string_view text,
                                                                    const Token& at) {
        std::vector<StringPart> parts;
        if (text.size() < 2)
            return parts;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t open = text.find("{{", pos);
            if (open == std::string_view::npos)
                break;
            // Written only when there is text between two pairs, so no empty literal parts arise.
            // For "a{{ b.c }}d" the parts are the literal a, the variable with labels b and c, and
            // the literal d.
            if (open > pos)
                parts.push_back(StringPart::literal(std::string(text.substr(pos, open - pos))));
            // The search for the end starts behind the opening braces and needs room for at least
            // two more characters.
            const std::size_t close =
                open + 4 <= text.size() ? text.find("}}", open + 2) : std::string_view::npos;
            // The position given is that of the whole string token, not of the braces inside it;
            // the message quotes the text from the braces on.
            if (close == std::string_view::npos) {
                return fail(fmt::format("Expected {{ ... }} pair, got {}", text.substr(open)), at);
            }
            const std::string_view inner = unicode::trim(text.substr(open + 2, close - open - 2));
            // Empty pieces are kept here, so a name with two dots in a row has an empty label in
            // the middle.
            parts.push_back(StringPart::variable(split_dots(inner, true)));
            pos = close + 2;
        }
        if (parts.empty())
            return parts;
        if (pos < text.size())
            parts.push_back(StringPart::literal(std::string(text.substr(pos))));
        return parts;
    }

    // Expects the number token to be consumed already, so that current() is the token that may
    // hold the fraction.
    ParseResult<std::variant<std::int64_t, double>> parse_number_value(std::string_view text,
                                                                       std::uint64_t line,
                                                                       std::uint64_t column) {
        const auto invalid = [&] {
            return tl::unexpected(ParseError{"Invalid number", line, column});
        };
        bool negative = false;
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
            // The sign is kept apart from the integer because zero cannot carry it: in -0.5 the
            // integer part is 0, and the minus is applied to the finished sum.
            negative = text[0] == '-';
            text.remove_prefix(1);
        }
        const auto integer = parse_integer(text);
        if (!integer)
            return invalid();
        const Token& next = current();
        // A lone dot is let in on purpose of the check below: 1. has no fraction digits,
        // parse_integer refuses the empty text, and the number is reported as invalid.
        if (next.kind == TokenKind::StringBare && next.text && !next.text->empty() &&
            (*next.text)[0] == '.' &&
            (next.text->size() == 1 || is_ascii_digits(std::string_view(*next.text).substr(1)))) {
            const std::string digits = next.text->substr(1);
            advance();
            // The fraction is read as a 64-bit integer too, so one with more digits than fit makes
            // the number invalid instead of being rounded.
            const auto fraction = parse_integer(digits);
            if (!fraction)
                return invalid();
            // Dividing by the number of digits written keeps leading zeros in account: 1.05 is 1 +
            // 5 / 100, while 1.5 is 1 + 5 / 10.
            double value =
                static_cast<double>(*integer) +
                static_cast<double>(*fraction) / std::pow(10.0, static_cast<double>(digits.size()));
            return negative ? -value : value;
        }
        // The magnitude was read without a sign and is at most 9223372036854775807, so negating it
        // cannot overflow.
        return negative ? -*integer : *integer;
    }

    static std::optional<std::int64_t> parse_integer(std::string_view text) noexcept {
        return to_integer(text);
    }

    // ---- match conditions ------------------------------------------------------------

    ParseResult<MatchOperand> parse_operand() {
        Token& t = advance();
        MatchOperand operand;
        operand.line = t.line;
        operand.column = t.column;
        switch (t.kind) {
            // The lexer produces this kind for a word that starts a line, which is how the left
            // side becomes a variable name. a.b.c comes as a and .b.c and gives three labels.
            case TokenKind::Identifier: {
                MatchOperand::Identifier id;
                id.labels.push_back(t.text.value_or(std::string()));
                while (current().kind == TokenKind::StringBare && current().text &&
                       !current().text->empty() && (*current().text)[0] == '.') {
                    for (auto& label : split_dots(*advance().text, false))
                        id.labels.push_back(std::move(label));
                }
                operand.value = std::move(id);
                return operand;
            }
            case TokenKind::StringQuoted:
            case TokenKind::StringRaw:
            // A bare word behind an operator on the same line has this kind and is compared as
            // text, with dots kept.
            case TokenKind::StringBare:
                operand.value = t.text.value_or(std::string());
                return operand;
            case TokenKind::Number: {
                const std::string text = t.text.value_or(std::string());
                auto number = parse_number_value(text, t.line, t.column);
                if (!number)
                    return tl::unexpected(std::move(number.error()));
                // Assigning n sets the alternative that fits its type, so 5 stays an integer
                // operand and 5.0 a float one.
                std::visit([&](auto n) { operand.value = n; }, *number);
                return operand;
            }
            default:
                return fail("Invalid operand", t);
        }
    }

    ParseResult<MatchOperator> parse_operator() {
        const Token& t = advance();
        switch (t.kind) {
            case TokenKind::OpEq:
                return MatchOperator::Eq;
            case TokenKind::OpNeq:
                return MatchOperator::NotEq;
            case TokenKind::OpRegex:
                return MatchOperator::Regex;
            case TokenKind::OpNotRegex:
                return MatchOperator::NotRegex;
            case TokenKind::OpIn:
                return MatchOperator::In;
            // After a value on the same line the lexer reads "in" as a bare word and not as OpIn,
            // so the operator has to be recognised by its text here.
            case TokenKind::StringBare:
                if (t.text && *t.text == "in")
                    return MatchOperator::In;
                [[fallthrough]];
            default:
                return fail("Invalid operator", t);
        }
    }

    // ---- host-block headers ----------------------------------------------------------

    ParseResult<HostPattern> read_host_pattern() {
        HostPattern pattern;
        std::vector<std::string> parts;
        const auto port_of = [](std::string_view text,
                                const Token& at) -> ParseResult<std::uint16_t> {
            const auto port = to_port(text);
            if (!port)
                return fail("Invalid port number", at);
            return *port;
        };
        for (;;) {
            // Step 1: the current token adds to the host.
            Token& t = advance();
            bool port_after_bracket = false;
            switch (t.kind) {
                case TokenKind::Identifier:
                case TokenKind::Number:
                case TokenKind::StringRaw:
                case TokenKind::Boolean:
                case TokenKind::Match:
                case TokenKind::Snippet:
                    parts.push_back(t.text.value_or(std::string()));
                    break;
                case TokenKind::StringBare: {
                    const std::string_view text = t.text ? std::string_view(*t.text) : "";
                    std::size_t start = 0;
                    while (start <= text.size()) {
                        const std::size_t cut = text.find_first_of(".,", start);
                        const std::size_t end = cut == std::string_view::npos ? text.size() : cut;
                        const std::string_view piece = text.substr(start, end - start);
                        if (!piece.empty()) {
                            // A colon can only introduce the port here. The piece com:8443 gives
                            // the label com and port 8443; :8080 gives a port and no label;
                            // nothing behind the colon is an invalid port.
                            const std::size_t colon = piece.find(':');
                            if (colon == std::string_view::npos) {
                                parts.emplace_back(piece);
                            } else {
                                if (colon > 0)
                                    parts.emplace_back(piece.substr(0, colon));
                                auto port = port_of(piece.substr(colon + 1), t);
                                if (!port)
                                    return tl::unexpected(std::move(port.error()));
                                pattern.port = *port;
                            }
                        }
                        if (cut == std::string_view::npos)
                            break;
                        start = cut + 1;
                    }
                    break;
                }
                case TokenKind::LBracket: {
                    std::string joined;
                    for (;;) {
                        Token& inner = advance();
                        if (inner.kind == TokenKind::RBracket)
                            break;
                        if (inner.kind == TokenKind::LBracket)
                            continue;
                        // EOF is not a label kind, so an unclosed bracket fails here.
                        if (!is_label_kind(inner.kind))
                            return fail("Invalid host label", inner);
                        // An address can reach the parser in several tokens: 1::2 comes as the
                        // Number 1 and the bare word ::2 and is joined again.
                        joined += inner.text.value_or(std::string());
                    }
                    // Bracketed text is a single label, whatever dots or colons it contains; the
                    // colons are what marks it as an IPv6 address in step 3.
                    parts.assign(1, std::move(joined));
                    // The colon before the port was dropped by the lexer, so a number after ']' is
                    // the port, and the pattern is complete with it.
                    if (current().kind == TokenKind::Number) {
                        Token& number = advance();
                        auto port = port_of(number.text.value_or(std::string()), number);
                        if (!port)
                            return tl::unexpected(std::move(port.error()));
                        pattern.port = *port;
                        port_after_bracket = true;
                    }
                    break;
                }
                default:
                    return fail("Invalid host label", t);
            }
            if (port_after_bracket)
                break;
            // Step 2: does the next token continue this pattern?
            const Token& next = current();
            if (next.kind == TokenKind::Number || next.kind == TokenKind::StringBare) {
                // Several labels cannot be a protocol, so the next word starts a new pattern. In
                // "a.example, b.example" the first pattern ends here with the labels a and
                // example.
                if (parts.size() != 1)
                    break;
                const bool continues = next.kind == TokenKind::StringBare && next.text &&
                                       !next.text->empty() &&
                                       ((*next.text)[0] == '.' || (*next.text)[0] == ':');
                if (!continues) {
                    pattern.protocol = std::move(parts[0]);
                    parts.clear();
                }
                continue;
            }
            if (next.kind == TokenKind::LBracket) {
                // Before a bracket there may be one word at most, and it becomes the protocol. A
                // second protocol or a longer name is refused.
                if (pattern.protocol || parts.size() != 1)
                    return fail("Invalid host label", next);
                pattern.protocol = std::move(parts[0]);
                parts.clear();
                continue;
            }
            break;
        }
        // Step 3: what the parts name.
        const Token& after = current();
        // The order of these tests matters: a name is what remains when the text is neither the
        // wildcard nor an address. Errors point at the token behind the pattern, as its own tokens
        // are already consumed.
        if (parts.size() == 1 && parts[0] == "*") {
            pattern.target.target = HostTarget::Any{};
        } else if (parts.size() == 1 && parts[0].find(':') != std::string::npos) {
            // Bare words are split at their colon, so a label that still holds one came from
            // brackets or from a raw string.
            boost::system::error_code ec;
            // Zone identifiers are not part of a host block's address.
            const auto address = parts[0].find('%') == std::string::npos
                                     ? boost::asio::ip::make_address_v6(parts[0], ec)
                                     : boost::asio::ip::address_v6();
            // ec stays clear when the parse was skipped for a '%', so that character is tested for
            // again.
            if (ec || parts[0].find('%') != std::string::npos) {
                return fail("Invalid IPv6 address", after);
            }
            pattern.target.target = boost::asio::ip::address(address);
        } else if (parts.size() == 4 && is_ipv4(parts)) {
            boost::asio::ip::address_v4::bytes_type bytes{};
            // is_ipv4 has just converted all four parts with success, so the results can be used
            // unchecked.
            for (std::size_t i = 0; i < 4; ++i)
                bytes[i] = *to_octet(parts[i]);
            pattern.target.target = boost::asio::ip::address(boost::asio::ip::address_v4(bytes));
        } else if (parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](const auto& p) {
                       return is_ascii_digits(p);
                   })) {
            return fail("Invalid IPv4 address", after);
        } else {
            pattern.target.target = HostTarget::Name{std::move(parts)};
        }
        return pattern;
    }

    static bool is_ipv4(const std::vector<std::string>& parts) noexcept {
        for (const auto& p : parts)
            if (!to_octet(p))
                return false;
        return true;
    }

    Lexer lexer_;
    // A deque keeps references to its other elements valid when slots are added at the back or
    // removed from the front. The parser holds tokens by reference while it looks ahead, which a
    // vector would break.
    std::deque<Slot> window_;  // tokens base_ onwards
    std::size_t base_ = 0;
    bool ended_ = false;  // the EOF token (or a lexer error) is in the window
    std::optional<ParseError> lex_error_;
    std::size_t index_ = 0;
    // Number of blocks now open; parse_block raises it after the limit test and lowers it at the
    // closing brace.
    std::size_t depth_ = 0;
    // Blank lines before each statement of the groups being read, innermost last.
    std::vector<std::uint64_t> blanks_;

    // The last answer of host_scan and the absolute token range it covers, from its start up to
    // but not including the token where it stopped.
    bool scan_valid_ = false;
    bool scan_result_ = false;
    std::size_t scan_start_ = 0;
    std::size_t scan_end_ = 0;
};

ParseResult<Document> parse_document(std::string_view text) {
    Parser parser(text);
    return parser.document();
}

// The lexer inside keeps a view and no copy, so the text must stay alive as long as the reader.
DocumentReader::DocumentReader(std::string_view text) : parser_(std::make_unique<Parser>(text)) {}
// Defined here because unique_ptr needs the complete Parser type to delete it.
DocumentReader::~DocumentReader() = default;

// Hands out the document piece by piece: first the leading comments, if there are any, then one
// group per call until false or an error.
ParseResult<bool> DocumentReader::next(StatementList& list) {
    if (!started_) {
        started_ = true;
        parser_->leading_comments(list);
        // With no leading comments the first call goes on to the first group. The test looks at
        // the whole list, so the first call expects it to be empty.
        if (!list.statements.empty())
            return true;
    }
    return parser_->next_group(list);
}

}  // namespace tarvex::tarvexconf
