/*
 * Reads KDL text, version 1 or 2, into nodes with entries and children. A recursive-descent Parser
 * handles both grammars, switched by one flag, and moves one byte position through the text; its
 * methods return false on failure, with the first failure kept and turned into line and column at
 * the end. The version comes from a leading marker, or else from trying 2 and then 1. parse_kdl
 * and read_kdl_file return the whole tree, while stream_kdl_file first parses the text to validate
 * it and then again to hand top-level nodes to a sink.
 */
#include "utils/kdl2tarvex/kdl.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>

namespace tarvex::kdl2tarvex {

namespace {

// Children may nest this deep; deeper input is an error, not a risk to the stack.
constexpr int kMaxDepth = 128;
// Larger files are refused before parsing.
constexpr std::size_t kMaxInput = 64u * 1024u * 1024u;

struct Failure {
    std::string message;
    std::size_t offset;
};

// Serves for one run, since pos_ and failure_ are not reset. Parsing methods start at pos_, leave
// it just after what they read, and return false once fail has been called. The text is only
// viewed, so the caller must keep it alive.
class Parser {
  public:
    Parser(std::string_view text, KdlVersion version)
        : text_(text), v1_(version == KdlVersion::V1) {}

    // With a sink, every top-level node is handed to it as soon as it is read and the
    // result stays empty; a sink that returns false stops the parse (its own error wins).
    KdlResult run(const std::function<bool(KdlNode&&)>* sink = nullptr) {
        sink_ = sink;
        std::vector<KdlNode> nodes;
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            pos_ = 3;
        }
        if (!parse_nodes(nodes, 0)) {
            // A stop by the sink leaves failure_ unset, and error_text reads it unconditionally,
            // so this case has to be answered first.
            if (stopped_) {
                return tl::unexpected(std::string());
            }
            return tl::unexpected(error_text());
        }
        if (pos_ < text_.size()) {
            fail("unexpected character");
            return tl::unexpected(error_text());
        }
        return nodes;
    }

  private:
    std::string_view text_;
    bool v1_;
    std::size_t pos_ = 0;
    std::optional<Failure> failure_;
    const std::function<bool(KdlNode&&)>* sink_ = nullptr;
    bool stopped_ = false;

    // Returns false so that callers can write `return fail(...)`. The first failure wins, as later
    // ones only follow from it on the way out. Without `at` it is placed at pos_; callers pass the
    // start of a token to blame the opening, such as the quote of a string that never ends.
    bool fail(std::string message, std::optional<std::size_t> at = std::nullopt) {
        if (!failure_) {
            failure_ = Failure{std::move(message), at.value_or(pos_)};
        }
        return false;
    }

    // Needs failure_ to be set. Lines count line feeds only, so CRLF is one line break. Columns
    // count code points: bytes of the form 10xxxxxx continue a character and add nothing, so in
    // "é=" the "=" is at column 2, not 3.
    std::string error_text() const {
        std::size_t line = 1;
        std::size_t column = 1;
        const std::size_t end = std::min(failure_->offset, text_.size());
        for (std::size_t i = 0; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text_[i]);
            if (c == '\n') {
                ++line;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
               failure_->message;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // substr throws when pos_ is past the end, so pos_ may reach text_.size() but must not exceed
    // it.
    bool starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    // The code point at `at` and its length in bytes; 0 length for invalid UTF-8.
    std::pair<char32_t, std::size_t> code_point(std::size_t at) const {
        if (at >= text_.size()) {
            return {0, 0};
        }
        // Callers must test the length and not the code point, as a NUL byte gives {0, 1}. The
        // lead byte sets the length and the top bits, and each following byte adds six: C3 A9
        // gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        const auto b0 = static_cast<unsigned char>(text_[at]);
        if (b0 < 0x80) {
            return {b0, 1};
        }
        std::size_t len = 0;
        char32_t cp = 0;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
        } else {
            return {0, 0};
        }
        if (at + len > text_.size()) {
            return {0, 0};
        }
        for (std::size_t i = 1; i < len; ++i) {
            const auto b = static_cast<unsigned char>(text_[at + i]);
            if ((b & 0xC0) != 0x80) {
                return {0, 0};
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // The smallest value allowed per length, which refuses overlong forms: C0 AF would decode
        // to 0x2F, below 0x80.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return {0, 0};
        }
        return {cp, len};
    }

    static bool is_newline(char32_t c) {
        return c == '\n' || c == '\r' || c == 0x85 || c == 0x0C || c == 0x2028 || c == 0x2029;
    }
    // The byte order mark (0xFEFF) counts as space between tokens; the vertical tab does so only
    // in version 2.
    bool is_space(char32_t c) const {
        return c == ' ' || c == '\t' || c == 0xFEFF || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000 ||
               (!v1_ && c == 0x0B);
    }
    static bool is_disallowed(char32_t c) {
        return (c <= 0x08) || (c >= 0x0E && c <= 0x1F) || c == 0x7F ||
               (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069);
    }
    bool is_identifier_char(char32_t c) const {
        if (is_space(c) || is_newline(c) || is_disallowed(c)) {
            return false;
        }
        // The sets differ: a version 1 word may hold "#" but not "<", ">" or ",", and in version 2
        // it is the other way round.
        static constexpr std::string_view kV2 = "\\/(){};[]\"#=";
        static constexpr std::string_view kV1 = "\\/(){}<>;[]=,\"";
        if (c < 0x80) {
            const std::string_view set = v1_ ? kV1 : kV2;
            return set.find(static_cast<char>(c)) == std::string_view::npos;
        }
        return true;
    }

    // Consumes one newline (CRLF counts once); false when none is here.
    bool take_newline() {
        // Tested before single characters; otherwise the CR alone would match and the LF would
        // count as a second line break, adding an empty line to a multi-line string.
        if (starts("\r\n")) {
            pos_ += 2;
            return true;
        }
        auto [c, len] = code_point(pos_);
        if (len != 0 && is_newline(c)) {
            pos_ += len;
            return true;
        }
        return false;
    }

    bool take_space() {
        auto [c, len] = code_point(pos_);
        if (len != 0 && is_space(c)) {
            pos_ += len;
            return true;
        }
        return false;
    }

    // Comments nest, so each inner opening needs its own closing before the outer one can end.
    // Stepping by single bytes is enough because neither mark can occur inside a multi-byte
    // character; invalid UTF-8 is therefore not noticed in a comment.
    bool skip_block_comment() {
        const std::size_t start = pos_;
        pos_ += 2;
        int depth = 1;
        while (depth > 0) {
            if (at_end()) {
                return fail("unterminated block comment", start);
            }
            if (starts("/*")) {
                ++depth;
                pos_ += 2;
            } else if (starts("*/")) {
                --depth;
                pos_ += 2;
            } else {
                ++pos_;
            }
        }
        return true;
    }

    // Stops before the line break, which callers may still need, as a line continuation does. An
    // invalid byte is stepped over singly so that the loop cannot stand still.
    void skip_line_comment() {
        while (!at_end()) {
            auto [c, len] = code_point(pos_);
            if (len != 0 && is_newline(c)) {
                return;
            }
            pos_ += len == 0 ? 1 : len;
        }
    }

    // Whitespace, comments and newlines between nodes.
    bool skip_line_space() {
        for (;;) {
            if (take_space() || take_newline()) {
                continue;
            }
            if (starts("//")) {
                skip_line_comment();
                continue;
            }
            if (starts("/*")) {
                if (!skip_block_comment()) {
                    return false;
                }
                continue;
            }
            return true;
        }
    }

    // Whitespace, block comments and line continuations within a node; true in `moved`
    // when anything was skipped.
    bool skip_node_space(bool& moved) {
        moved = false;
        for (;;) {
            if (take_space()) {
                moved = true;
                continue;
            }
            if (starts("/*")) {
                if (!skip_block_comment()) {
                    return false;
                }
                moved = true;
                continue;
            }
            // A continuation is the backslash, spaces, optionally a block comment and a line
            // comment, then the line break. The end of the text serves as the break too.
            if (starts("\\")) {
                const std::size_t start = pos_;
                ++pos_;
                while (take_space()) {
                }
                if (starts("/*")) {
                    if (!skip_block_comment()) {
                        return false;
                    }
                    while (take_space()) {
                    }
                }
                if (starts("//")) {
                    skip_line_comment();
                }
                if (!take_newline() && !at_end()) {
                    return fail("a line continuation must end the line", start);
                }
                moved = true;
                continue;
            }
            return true;
        }
    }

    // Reads nodes until the end of the text or, below the top level, up to a closing brace, which
    // is left for parse_node to consume. A true result therefore does not tell which of the two
    // was met.
    bool parse_nodes(std::vector<KdlNode>& nodes, int depth) {
        for (;;) {
            if (!skip_line_space()) {
                return false;
            }
            if (at_end() || (depth > 0 && starts("}"))) {
                return true;
            }
            bool discard = false;
            // A discarded node is parsed in full and then dropped, so errors in it still count.
            // The version marker passes through here as such a node.
            if (starts("/-")) {
                pos_ += 2;
                if (!skip_line_space()) {
                    return false;
                }
                discard = true;
            }
            KdlNode node;
            if (!parse_node(node, depth)) {
                return false;
            }
            if (discard) {
                continue;
            }
            // Only whole top-level nodes go to the sink; children, at greater depth, are gathered
            // into their parent as usual.
            if (depth == 0 && sink_ != nullptr) {
                if (!(*sink_)(std::move(node))) {
                    stopped_ = true;
                    return false;
                }
                continue;
            }
            nodes.push_back(std::move(node));
        }
    }

    // An annotation is read and thrown away: `(u8)5` is just 5. Version 2 allows space inside the
    // parentheses and after them, version 1 does not.
    bool skip_type_annotation() {
        if (!starts("(")) {
            return true;
        }
        ++pos_;
        bool moved = false;
        if (!v1_ && !skip_node_space(moved)) {
            return false;
        }
        std::string ignored;
        if (!parse_string_value(ignored)) {
            return false;
        }
        if (!v1_ && !skip_node_space(moved)) {
            return false;
        }
        if (!starts(")")) {
            return fail("expected ')' after a type annotation");
        }
        ++pos_;
        if (!v1_ && !skip_node_space(moved)) {
            return false;
        }
        return true;
    }

    // A string in any of its forms (identifier, quoted, raw), for names and annotations.
    bool parse_string_value(std::string& out) {
        KdlValue value;
        const std::size_t start = pos_;
        if (!parse_value(value)) {
            return false;
        }
        if (!value.is_string()) {
            return fail("expected a string", start);
        }
        out = value.string();
        return true;
    }

    // `depth` is the level this node stands on, 0 at the top. After the name the loop takes one
    // entry or children block per turn until something ends the node: a line break, a semicolon, a
    // line comment, the end of the text or the parent's closing brace.
    bool parse_node(KdlNode& node, int depth) {
        if (!skip_type_annotation()) {
            return false;
        }
        if (!parse_string_value(node.name)) {
            return false;
        }
        bool children_seen = false;
        for (;;) {
            bool moved = false;
            if (!skip_node_space(moved)) {
                return false;
            }
            if (at_end()) {
                return true;
            }
            if (starts(";")) {
                ++pos_;
                return true;
            }
            // The brace belongs to the parent and is not consumed, so `{ a; b }` needs no
            // semicolon after b.
            if (starts("}")) {
                if (depth == 0) {
                    return fail("unexpected '}'");
                }
                return true;
            }
            if (starts("//")) {
                skip_line_comment();
                return true;
            }
            if (take_newline()) {
                return true;
            }
            bool discard = false;
            if (starts("/-")) {
                pos_ += 2;
                if (!skip_node_space(moved)) {
                    return false;
                }
                discard = true;
            } else if (!moved && !starts("{")) {
                return fail("expected whitespace before an entry");
            }
            if (starts("{")) {
                // parse_node and parse_nodes call each other, so this limit bounds the recursion:
                // children at level 128 are read, at 129 refused.
                if (depth + 1 > kMaxDepth) {
                    return fail("children nest too deep");
                }
                // A discarded block neither counts as the children nor closes the entries: `a /-{
                // } 1 { }` is accepted.
                if (children_seen && !discard) {
                    return fail("a node has one children block");
                }
                ++pos_;
                std::vector<KdlNode> children;
                if (!parse_nodes(children, depth + 1)) {
                    return false;
                }
                // parse_nodes also succeeds at the end of the text, so a missing brace is noticed
                // here.
                if (!starts("}")) {
                    return fail("expected '}' to close the children");
                }
                ++pos_;
                if (!discard) {
                    node.children = std::move(children);
                    children_seen = true;
                }
                continue;
            }
            if (children_seen) {
                return fail("an entry cannot follow the children");
            }
            KdlEntry entry;
            if (!parse_entry(entry)) {
                return false;
            }
            if (!discard) {
                node.entries.push_back(std::move(entry));
            }
        }
    }

    // A property cannot be told from an argument until its first value has been read, so that
    // value is parsed first and an "=" after it decides. Repeated property names are not merged;
    // parse_node keeps the entries in the order written.
    bool parse_entry(KdlEntry& entry) {
        const bool annotated = starts("(");
        if (!skip_type_annotation()) {
            return false;
        }
        const std::size_t start = pos_;
        KdlValue first;
        if (!parse_value(first)) {
            return false;
        }
        // Version 2 allows space before "=", so it is skipped to look ahead. If no "=" comes, pos_
        // goes back here: in `a b c` the space after b must still be there, or parse_node would
        // refuse c for lack of whitespace.
        std::size_t after = pos_;
        if (!v1_ && first.is_string()) {
            bool moved = false;
            if (!skip_node_space(moved)) {
                return false;
            }
        }
        if (first.is_string() && starts("=")) {
            // An annotation may stand before the value only: `a=(t)1` is accepted, `(t)a=1` is
            // not.
            if (annotated) {
                return fail("a property name cannot have a type annotation", start);
            }
            ++pos_;
            bool moved = false;
            if (!v1_ && !skip_node_space(moved)) {
                return false;
            }
            if (!skip_type_annotation()) {
                return false;
            }
            entry.name = first.string();
            return parse_value(entry.value);
        }
        if (starts("=")) {
            return fail("a property name must be a string");
        }
        pos_ = after;
        entry.value = std::move(first);
        return true;
    }

    bool parse_value(KdlValue& value) {
        if (at_end()) {
            return fail("expected a value");
        }
        if (starts("\"")) {
            std::string s;
            if (!parse_quoted(s)) {
                return false;
            }
            value.value = std::move(s);
            return true;
        }
        if (!v1_ && starts("#")) {
            // Hashes are counted without moving pos_, as `#"` opens a raw string while `#true` has
            // to be read from its hash by parse_keyword.
            std::size_t hashes = 0;
            while (pos_ + hashes < text_.size() && text_[pos_ + hashes] == '#') {
                ++hashes;
            }
            if (pos_ + hashes < text_.size() && text_[pos_ + hashes] == '"') {
                std::string s;
                if (!parse_raw(s, hashes)) {
                    return false;
                }
                value.value = std::move(s);
                return true;
            }
            return parse_keyword(value);
        }
        // Without a quote after the hashes this is no raw string, and `r#x` goes on to be read as
        // a bare word, where version 1 allows "#".
        if (v1_ && (starts("r\"") || starts("r#"))) {
            std::size_t hashes = 0;
            while (pos_ + 1 + hashes < text_.size() && text_[pos_ + 1 + hashes] == '#') {
                ++hashes;
            }
            if (pos_ + 1 + hashes < text_.size() && text_[pos_ + 1 + hashes] == '"') {
                // Steps over the "r" so that parse_raw starts at the first hash, or at the quote,
                // in both versions.
                ++pos_;
                std::string s;
                if (!parse_raw(s, hashes)) {
                    return false;
                }
                value.value = std::move(s);
                return true;
            }
        }
        const char c = text_[pos_];
        const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
        const auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
        // A sign makes a number only with a digit after it: `-5` is a number, `-x` a bare word.
        if (digit(c) || ((c == '+' || c == '-') && digit(next))) {
            return parse_number(value);
        }
        if (c == '.' && digit(next)) {
            return fail("a bare word cannot look like a number");
        }
        return parse_identifier(value);
    }

    bool parse_keyword(KdlValue& value) {
        const std::size_t start = pos_;
        std::size_t end = pos_ + 1;
        // Takes the whole word before comparing, so `#truex` is an unknown keyword and not `#true`
        // followed by x.
        while (end < text_.size()) {
            auto [c, len] = code_point(end);
            if (len == 0 || !is_identifier_char(c)) {
                break;
            }
            end += len;
        }
        const std::string_view word = text_.substr(start, end - start);
        pos_ = end;
        if (word == "#true") {
            value.value = true;
        } else if (word == "#false") {
            value.value = false;
        } else if (word == "#null") {
            value.value = KdlNull{};
        } else if (word == "#inf") {
            value.value = std::numeric_limits<double>::infinity();
        } else if (word == "#-inf") {
            value.value = -std::numeric_limits<double>::infinity();
        } else if (word == "#nan") {
            value.value = std::numeric_limits<double>::quiet_NaN();
        } else {
            return fail("unknown keyword", start);
        }
        return true;
    }

    bool parse_identifier(KdlValue& value) {
        const std::size_t start = pos_;
        while (!at_end()) {
            auto [c, len] = code_point(pos_);
            if (len == 0) {
                return fail("invalid UTF-8");
            }
            if (!is_identifier_char(c)) {
                break;
            }
            pos_ += len;
        }
        const std::string_view word = text_.substr(start, pos_ - start);
        if (word.empty()) {
            auto [c, len] = code_point(pos_);
            if (len == 0) {
                return fail("invalid UTF-8");
            }
            return fail("unexpected character");
        }
        // Version 1 writes these values bare, version 2 refuses the bare forms. A document with `a
        // true` and no marker thus fails as version 2, and parse_kdl goes on to try version 1.
        if (v1_) {
            if (word == "true" || word == "false") {
                value.value = word == "true";
                return true;
            }
            if (word == "null") {
                value.value = KdlNull{};
                return true;
            }
        } else if (word == "true" || word == "false" || word == "null" || word == "inf" ||
                   word == "-inf" || word == "nan") {
            return fail("a keyword must be written with '#'", start);
        }
        value.value = std::string(word);
        return true;
    }

    // Entered with pos_ at a digit, or at a sign with a digit after it. Underscores may separate
    // digits and are dropped. Integers end up in 64 bits through clamp; a decimal point or
    // exponent makes a double, so `1e3` is 1000.0 and not an integer.
    bool parse_number(KdlValue& value) {
        const std::size_t start = pos_;
        bool negative = false;
        if (text_[pos_] == '+' || text_[pos_] == '-') {
            negative = text_[pos_] == '-';
            ++pos_;
        }
        int radix = 10;
        if (starts("0x")) {
            radix = 16;
        } else if (starts("0o")) {
            radix = 8;
        } else if (starts("0b")) {
            radix = 2;
        }
        const auto digit_value = [](char ch) -> int {
            if (ch >= '0' && ch <= '9')
                return ch - '0';
            if (ch >= 'a' && ch <= 'f')
                return ch - 'a' + 10;
            if (ch >= 'A' && ch <= 'F')
                return ch - 'A' + 10;
            return 99;
        };
        // A word character right after the digits spoils the whole number: `12ab` is an error, not
        // 12 and ab.
        const auto finish_check = [&]() {
            if (!at_end()) {
                auto [c, len] = code_point(pos_);
                if (len != 0 && is_identifier_char(c)) {
                    return fail("invalid number", start);
                }
            }
            return true;
        };
        if (radix != 10) {
            pos_ += 2;
            // The first character after the prefix has to be a digit, so `0x1_0` is 16 and `0x_1`
            // an error.
            if (at_end() || digit_value(text_[pos_]) >= radix) {
                return fail("invalid number", start);
            }
            unsigned __int128 magnitude = 0;
            bool wide = false;
            while (!at_end() && (text_[pos_] == '_' || digit_value(text_[pos_]) < radix)) {
                if (text_[pos_] != '_') {
                    // `0xff` goes 15, then 15 * 16 + 15 = 255. The cap at 2^64 keeps the next
                    // multiplication within 128 bits whatever the length, and is still beyond the
                    // 64-bit range, so clamp sees the overflow.
                    magnitude = magnitude * radix + digit_value(text_[pos_]);
                    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) {
                        wide = true;
                        magnitude = static_cast<unsigned __int128>(1) << 64;
                    }
                }
                ++pos_;
            }
            if (!finish_check()) {
                return false;
            }
            value.value = clamp(magnitude, negative, wide);
            return true;
        }
        std::string digits;
        bool is_float = false;
        const auto take_digits = [&]() {
            if (at_end() || digit_value(text_[pos_]) > 9) {
                return false;
            }
            while (!at_end() && (text_[pos_] == '_' || digit_value(text_[pos_]) <= 9)) {
                if (text_[pos_] != '_') {
                    digits.push_back(text_[pos_]);
                }
                ++pos_;
            }
            return true;
        };
        if (negative) {
            digits.push_back('-');
        }
        // The result can be ignored, as the caller saw a digit here. After "." and the exponent
        // that is not known, so `1.` and `1e` fail.
        take_digits();
        if (starts(".")) {
            ++pos_;
            digits.push_back('.');
            is_float = true;
            if (!take_digits()) {
                return fail("invalid number", start);
            }
        }
        if (starts("e") || starts("E")) {
            ++pos_;
            digits.push_back('e');
            is_float = true;
            if (starts("+") || starts("-")) {
                digits.push_back(text_[pos_]);
                ++pos_;
            }
            if (!take_digits()) {
                return fail("invalid number", start);
            }
        }
        if (!finish_check()) {
            return false;
        }
        if (is_float) {
            // A value too large, such as `1e999`, becomes infinity and is not reported.
            value.value = std::strtod(digits.c_str(), nullptr);
            return true;
        }
        unsigned __int128 magnitude = 0;
        bool wide = false;
        for (char ch : digits) {
            if (ch == '-') {
                continue;
            }
            magnitude = magnitude * 10 + (ch - '0');
            if (magnitude > (static_cast<unsigned __int128>(1) << 64)) {
                wide = true;
                magnitude = static_cast<unsigned __int128>(1) << 64;
            }
        }
        value.value = clamp(magnitude, negative, wide);
        return true;
    }

    // Out-of-range integers go to the nearest limit and are no error: 9223372036854775808 becomes
    // 9223372036854775807. On the negative side the magnitude may be one larger, so
    // -9223372036854775808 is exact; negating in 128 bits avoids the overflow that 64 bits would
    // have.
    static std::int64_t clamp(unsigned __int128 magnitude, bool negative, bool) {
        constexpr auto kMax =
            static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
            if (magnitude > kMax + 1) {
                return std::numeric_limits<std::int64_t>::min();
            }
            return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
        }
        if (magnitude > kMax) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return static_cast<std::int64_t>(magnitude);
    }

    // The reverse of code_point: 0xE9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. Surrogates are not
    // refused here; take_escape has done so.
    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Reads the escape after a backslash at pos_ and appends what it stands for.
    bool take_escape(std::string& out) {
        const std::size_t start = pos_;
        ++pos_;
        if (at_end()) {
            return fail("unterminated string", start);
        }
        const char c = text_[pos_];
        switch (c) {
            case 'n':
                out.push_back('\n');
                ++pos_;
                return true;
            case 'r':
                out.push_back('\r');
                ++pos_;
                return true;
            case 't':
                out.push_back('\t');
                ++pos_;
                return true;
            case '\\':
                out.push_back('\\');
                ++pos_;
                return true;
            case '"':
                out.push_back('"');
                ++pos_;
                return true;
            case 'b':
                out.push_back('\b');
                ++pos_;
                return true;
            case 'f':
                out.push_back('\f');
                ++pos_;
                return true;
            default:
                break;
        }
        if (v1_ && c == '/') {
            out.push_back('/');
            ++pos_;
            return true;
        }
        if (!v1_ && c == 's') {
            out.push_back(' ');
            ++pos_;
            return true;
        }
        if (c == 'u') {
            ++pos_;
            if (!starts("{")) {
                return fail("invalid unicode escape", start);
            }
            ++pos_;
            char32_t cp = 0;
            int count = 0;
            while (!at_end() && std::isxdigit(static_cast<unsigned char>(text_[pos_])) &&
                   count < 6) {
                const char h = text_[pos_];
                cp = cp * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                ++count;
                ++pos_;
            }
            if (count == 0 || !starts("}") || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return fail("invalid unicode escape", start);
            }
            ++pos_;
            append_utf8(out, cp);
            return true;
        }
        if (!v1_) {
            // A backslash before whitespace skips all of it, line breaks included.
            bool any = false;
            // With this a long string can be written over several lines: the break and the
            // indentation after it leave no trace in the value.
            while (take_space() || take_newline()) {
                any = true;
            }
            if (any) {
                return true;
            }
        }
        return fail("invalid escape", start);
    }

    bool parse_quoted(std::string& out) {
        const std::size_t start = pos_;
        if (!v1_ && starts("\"\"\"")) {
            pos_ += 3;
            return parse_multiline(out, start, false, 0);
        }
        ++pos_;
        for (;;) {
            if (at_end()) {
                return fail("unterminated string", start);
            }
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!take_escape(out)) {
                    return false;
                }
                continue;
            }
            auto [cp, len] = code_point(pos_);
            if (len == 0) {
                return fail("invalid UTF-8");
            }
            // Version 1 strings may span lines, and their breaks are kept as written.
            if (!v1_ && is_newline(cp)) {
                return fail("a single-line string cannot hold a line break");
            }
            if (is_disallowed(cp)) {
                return fail("a control character must be escaped");
            }
            out.append(text_.substr(pos_, len));
            pos_ += len;
        }
    }

    // pos_ is at the opening quote after `hashes` hash signs (or after the v1 'r').
    bool parse_raw(std::string& out, std::size_t hashes) {
        const std::size_t start = pos_;
        pos_ += hashes;
        if (!v1_ && starts("\"\"\"")) {
            pos_ += 3;
            return parse_multiline(out, start, true, hashes);
        }
        ++pos_;
        // A quote closes the string only with the same number of hashes after it, so `#"a"b"#`
        // holds `a"b`. With no hashes, as in the version 1 form `r"..."`, the next quote ends it.
        const std::string closing = "\"" + std::string(hashes, '#');
        for (;;) {
            if (at_end()) {
                return fail("unterminated raw string", start);
            }
            if (starts(closing)) {
                pos_ += closing.size();
                return true;
            }
            auto [cp, len] = code_point(pos_);
            if (len == 0) {
                return fail("invalid UTF-8");
            }
            if (!v1_ && is_newline(cp)) {
                return fail("a single-line string cannot hold a line break");
            }
            if (is_disallowed(cp)) {
                return fail("a control character cannot stand in a raw string");
            }
            out.append(text_.substr(pos_, len));
            pos_ += len;
        }
    }

    // A KDL 2 multi-line string: a line break after the opening quotes; the closing quotes
    // on a line of their own, whose indentation every content line must begin with.
    bool parse_multiline(std::string& out, std::size_t start, bool raw, std::size_t hashes) {
        // Works in stages, because the indentation to remove is known only at the closing quotes:
        // collect the lines as written, strip the indentation, join them, then decode escapes.
        // Decoding last keeps an escaped space or tab from being taken for indentation.
        if (!take_newline()) {
            return fail("a multi-line string must start on a new line", start);
        }
        const std::string closing = "\"\"\"" + std::string(hashes, '#');
        std::vector<std::string> lines;  // raw text of each line
        std::string current;
        for (;;) {
            if (at_end()) {
                return fail("unterminated multi-line string", start);
            }
            // The backslash and the character after it are copied as a pair, so an escaped quote
            // cannot start the closing quotes. In a raw string the backslash is an ordinary
            // character.
            if (!raw && text_[pos_] == '\\') {
                // Keep escapes as written; they are decoded after the indentation is removed.
                current.push_back('\\');
                ++pos_;
                if (!at_end()) {
                    auto [cp, len] = code_point(pos_);
                    if (len == 0) {
                        return fail("invalid UTF-8");
                    }
                    // The break goes into the current line instead of ending it, so the text after
                    // it need not carry the indentation; take_escape later removes the break with
                    // the whitespace that follows.
                    if (is_newline(cp)) {
                        current.push_back('\n');
                        take_newline();
                    } else {
                        current.append(text_.substr(pos_, len));
                        pos_ += len;
                    }
                }
                continue;
            }
            if (starts(closing)) {
                bool only_space = true;
                // `current` holds what stands before the quotes on their line. It becomes the
                // prefix, so only spaces and tabs may be in it.
                for (char ch : current) {
                    if (ch != ' ' && ch != '\t') {
                        only_space = false;
                    }
                }
                if (!only_space) {
                    return fail(
                        "the closing quotes of a multi-line string need a line of their own");
                }
                pos_ += closing.size();
                const std::string prefix = current;
                std::string body;
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    std::string_view line = lines[i];
                    bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
                    // A line of only spaces and tabs becomes empty and needs no indentation.
                    if (blank) {
                        line = {};
                    } else if (line.substr(0, prefix.size()) != prefix) {
                        return fail(
                            "a multi-line string's line does not start with the closing line's "
                            "indentation",
                            start);
                    } else {
                        line.remove_prefix(prefix.size());
                    }
                    // Breaks go between lines only: with the closing quotes indented by two, "  a"
                    // and "  b" give a, a line feed and b, with none at the end.
                    if (i > 0) {
                        body.push_back('\n');
                    }
                    body.append(line);
                }
                if (raw) {
                    out = std::move(body);
                    return true;
                }
                // A second Parser over the joined text lets take_escape do the decoding. Its
                // positions count within `body`, so its own error is not used and the failure is
                // placed at the opening quotes.
                Parser inner(body, KdlVersion::V2);
                std::string decoded;
                while (!inner.at_end()) {
                    if (inner.text_[inner.pos_] == '\\') {
                        if (!inner.take_escape(decoded)) {
                            return fail("invalid escape in a multi-line string", start);
                        }
                    } else {
                        decoded.push_back(inner.text_[inner.pos_++]);
                    }
                }
                out = std::move(decoded);
                return true;
            }
            auto [cp, len] = code_point(pos_);
            if (len == 0) {
                return fail("invalid UTF-8");
            }
            if (is_newline(cp)) {
                // CRLF and the other line breaks all become a single line feed in the value.
                take_newline();
                lines.push_back(std::move(current));
                current.clear();
                continue;
            }
            if (is_disallowed(cp)) {
                return fail("a control character must be escaped");
            }
            current.append(text_.substr(pos_, len));
            pos_ += len;
        }
    }
};

// "/- kdl-version N" before any other node chooses the version.
std::optional<KdlVersion> version_marker(std::string_view text) {
    // A plain text scan ahead of the parser. `text` is a copy of the view, so cutting it does not
    // touch the caller's. Anything that does not fit gives none and not an error; a comment before
    // the marker is enough for that.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    const auto skip = [&](bool newlines) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                                 (newlines && (text.front() == '\n' || text.front() == '\r')))) {
            text.remove_prefix(1);
        }
    };
    skip(true);
    if (!text.starts_with("/-")) {
        return std::nullopt;
    }
    text.remove_prefix(2);
    skip(false);
    if (!text.starts_with("kdl-version")) {
        return std::nullopt;
    }
    text.remove_prefix(11);
    if (text.empty() || (text.front() != ' ' && text.front() != '\t')) {
        return std::nullopt;
    }
    skip(false);
    if (text.empty() || (text.front() != '1' && text.front() != '2')) {
        return std::nullopt;
    }
    const char digit = text.front();
    text.remove_prefix(1);
    // The digit must stand alone, so `10` or `2x` chooses no version.
    if (!text.empty() && text.front() != ' ' && text.front() != '\t' && text.front() != '\n' &&
        text.front() != '\r' && text.front() != ';') {
        return std::nullopt;
    }
    return digit == '1' ? KdlVersion::V1 : KdlVersion::V2;
}

}  // namespace

KdlResult parse_kdl_version(std::string_view text, KdlVersion version) {
    if (text.size() > kMaxInput) {
        return tl::unexpected(std::string("the document is larger than 64 MiB"));
    }
    return Parser(text, version).run();
}

// A marker settles the version and its errors are final. Otherwise text valid in both versions is
// read as version 2, and when both fail the version 2 error is returned.
KdlResult parse_kdl(std::string_view text) {
    if (auto marker = version_marker(text)) {
        return parse_kdl_version(text, *marker);
    }
    auto v2 = parse_kdl_version(text, KdlVersion::V2);
    if (v2) {
        return v2;
    }
    auto v1 = parse_kdl_version(text, KdlVersion::V1);
    if (v1) {
        return v1;
    }
    return v2;
}

namespace {

tl::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on some systems and fail only on reading, so it
    // is asked about first.
    if (std::filesystem::is_directory(path, ec)) {
        return tl::unexpected(path.string() + ": " + std::generic_category().message(EISDIR));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return tl::unexpected(path.string() + ": " + std::generic_category().message(errno));
    }
    std::string text;
    char chunk[65536];
    // The last, shorter chunk makes read fail but still leaves its bytes counted in gcount; the
    // call after that counts 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxInput) {
            return tl::unexpected(path.string() + ": the file is larger than 64 MiB");
        }
    }
    // Reaching the end sets only the fail and end flags; bad means a real read error.
    if (in.bad()) {
        return tl::unexpected(path.string() + ": " + std::generic_category().message(errno));
    }
    return text;
}

}  // namespace

KdlResult read_kdl_file(const std::filesystem::path& path) {
    // An included named pipe would hold the conversion until something writes to it, a
    // device feed it without end; only files (and the directory error) are read.
    std::error_code ec;
    // A link is followed, so one to a regular file passes. When the status cannot be had, as for a
    // missing file, read_text gives the system's reason.
    if (const auto status = std::filesystem::status(path, ec);
        !ec && status.type() != std::filesystem::file_type::regular &&
        status.type() != std::filesystem::file_type::directory) {
        return tl::unexpected(path.string() + ": not a regular file");
    }
    auto text = read_text(path);
    if (!text) {
        return tl::unexpected(text.error());
    }
    return parse_kdl(*text);
}

// The file is read once and its text parsed two or three times, so the sink sees nodes only from a
// document that is valid to its end. An empty error text means that the sink stopped the run and
// has its own reason. Unlike read_kdl_file, this does not refuse a pipe.
tl::expected<void, std::string> stream_kdl_file(const std::filesystem::path& path,
                                                const std::function<bool(KdlNode&&)>& sink) {
    auto text = read_text(path);
    if (!text) {
        return tl::unexpected(text.error());
    }
    // The version is settled first, reading the nodes without keeping them; then the nodes
    // go to the sink one by one.
    const std::function<bool(KdlNode &&)> drop = [](KdlNode&&) { return true; };
    auto version = version_marker(*text);
    if (version) {
        if (auto checked = Parser(*text, *version).run(&drop); !checked) {
            return tl::unexpected(checked.error());
        }
    } else {
        auto v2 = Parser(*text, KdlVersion::V2).run(&drop);
        if (v2) {
            version = KdlVersion::V2;
        } else if (Parser(*text, KdlVersion::V1).run(&drop)) {
            version = KdlVersion::V1;
        } else {
            return tl::unexpected(v2.error());
        }
    }
    // The same text has already passed with this version, so what can still fail here is the sink
    // returning false.
    auto result = Parser(*text, *version).run(&sink);
    if (!result) {
        return tl::unexpected(result.error());
    }
    return {};
}

}  // namespace tarvex::kdl2tarvex
