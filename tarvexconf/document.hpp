#pragma once

// The document model of one parsed native configuration file. It keeps what the file says
// and, for the formatter, the blank lines before every statement and the comment that
// trails it. The server's adapter, the formatter and the converter all share it; the
// converter builds documents by hand, so every record is plain, constructible data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarvex::tarvexconf {

// One piece of an interpolated string: literal text, or a variable given by its dotted
// name's labels ({{ env.HOME }} is the labels env and HOME).
struct StringPart {
    struct Literal {
        std::string text;
        bool operator==(const Literal&) const = default;
    };
    struct Variable {
        std::vector<std::string> labels;
        bool operator==(const Variable&) const = default;
    };
    std::variant<Literal, Variable> part;

    static StringPart literal(std::string text) { return {Literal{std::move(text)}}; }
    static StringPart variable(std::vector<std::string> labels) {
        return {Variable{std::move(labels)}};
    }
    bool is_literal() const noexcept { return part.index() == 0; }
    bool operator==(const StringPart&) const = default;
};

// One directive argument, with the position of the token it was built from.
struct Value {
    enum class Kind : std::uint8_t { String, Number, Float, Boolean, InterpolatedString };
    std::variant<std::string, std::int64_t, double, bool, std::vector<StringPart>> value;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    bool operator==(const Value&) const = default;
};

// The target of one host pattern: a name by its labels (app.example.com is app, example,
// com), an IPv4 or IPv6 address, or any host (written *).
struct HostTarget {
    struct Name {
        std::vector<std::string> labels;
        bool operator==(const Name&) const = default;
    };
    struct Any {
        bool operator==(const Any&) const = default;
    };
    std::variant<Name, boost::asio::ip::address, Any> target;
    bool operator==(const HostTarget&) const = default;
};

struct HostPattern {
    std::optional<std::string> protocol;  // absent: the translation's default
    HostTarget target;
    std::optional<std::uint16_t> port;
    bool operator==(const HostPattern&) const = default;
};

enum class MatchOperator : std::uint8_t { Eq, NotEq, Regex, NotRegex, In };

struct MatchOperand {
    enum class Kind : std::uint8_t { Identifier, String, Integer, Float };
    struct Identifier {
        std::vector<std::string> labels;
        bool operator==(const Identifier&) const = default;
    };
    std::variant<Identifier, std::string, std::int64_t, double> value;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    bool operator==(const MatchOperand&) const = default;
};

struct MatchCondition {
    MatchOperand left;
    MatchOperator op = MatchOperator::Eq;
    MatchOperand right;
    bool operator==(const MatchCondition&) const = default;
};

struct Statement;

// A list of statements with its layout: the comment that trailed a statement on its last
// line (text from '#' on, without the line end) and the blank lines before it (only counts
// above zero are stored), both keyed by the statement's index in `statements`.
struct StatementList {
    std::vector<Statement> statements;
    std::unordered_map<std::size_t, std::string> trailing_comments;
    std::unordered_map<std::size_t, std::uint64_t> blank_lines_before;
    bool operator==(const StatementList&) const;
};

// A brace-delimited body; its position is that of the opening brace. As a statement of
// its own (a bare block) it keeps the comment that trails its closing brace, so that the
// formatter writes it back.
struct Block : StatementList {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::optional<std::string> trailing_comment;
    bool operator==(const Block&) const;
};

// One parsed file: the top-level statements.
struct Document : StatementList {};

struct Directive {
    std::string name;
    std::vector<Value> values;
    std::optional<Block> children;
    std::uint64_t line = 0;  // of the name
    std::uint64_t column = 0;
    std::optional<std::string> trailing_comment;
    bool operator==(const Directive&) const = default;
};

struct HostBlock {
    std::vector<HostPattern> hosts;  // at least one
    Block block;
    std::uint64_t line = 0;  // of the first header token
    std::uint64_t column = 0;
    std::optional<std::string> trailing_comment;
    bool operator==(const HostBlock&) const = default;
};

struct MatchBlock {
    std::string name;
    std::vector<MatchCondition> conditions;
    std::uint64_t line = 0;  // of the match keyword
    std::uint64_t column = 0;
    std::optional<std::string> trailing_comment;
    bool operator==(const MatchBlock&) const = default;
};

struct SnippetBlock {
    std::string name;
    Block block;
    std::uint64_t line = 0;  // of the snippet keyword
    std::uint64_t column = 0;
    std::optional<std::string> trailing_comment;
    bool operator==(const SnippetBlock&) const = default;
};

struct Comment {
    std::string text;  // starts with '#'
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    bool operator==(const Comment&) const = default;
};

struct Statement {
    enum class Kind : std::uint8_t {
        Directive,
        HostBlock,
        MatchBlock,
        Block,
        SnippetBlock,
        Comment
    };
    std::variant<Directive, HostBlock, MatchBlock, Block, SnippetBlock, Comment> node;

    Kind kind() const noexcept { return static_cast<Kind>(node.index()); }
    bool operator==(const Statement&) const = default;
};

inline bool StatementList::operator==(const StatementList& other) const {
    return statements == other.statements && trailing_comments == other.trailing_comments &&
           blank_lines_before == other.blank_lines_before;
}
inline bool Block::operator==(const Block& other) const {
    return static_cast<const StatementList&>(*this) == other && line == other.line &&
           column == other.column && trailing_comment == other.trailing_comment;
}

}  // namespace tarvex::tarvexconf
