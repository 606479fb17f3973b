#include "tarvexconf/document_printer.hpp"

#include <fmt/format.h>

#include "tarvexconf/value_text.hpp"

namespace tarvex::tarvexconf {

namespace {

constexpr std::string_view kIndent = "    ";

// Writes a fixed indentation before every non-empty line that passes through it; empty
// lines stay empty. Nested bodies pass through one writer per level, so depth n is
// indented 4·n spaces.
class IndentingWriter {
  public:
    explicit IndentingWriter(std::string& sink) : sink_(sink) {}

    void write(std::string_view text) {
        bool first = true;
        for (;;) {
            const std::size_t lf = text.find('\n');
            const std::string_view segment = text.substr(0, lf);
            if (!first) {
                sink_ += '\n';
                line_start_ = true;
            }
            first = false;
            if (!segment.empty()) {
                if (line_start_) {
                    sink_ += kIndent;
                    line_start_ = false;
                }
                sink_ += segment;
            }
            if (lf == std::string_view::npos) {
                return;
            }
            text.remove_prefix(lf + 1);
        }
    }

  private:
    std::string& sink_;
    bool line_start_ = true;
};

// Escapes of a quoted string. The lexer reads exactly these five; any other character it
// takes as written (control characters, NUL, combining marks and format characters
// included), so writing it unchanged is the only form that reads back as the same text.
void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
}

void append_joined(std::string& out, const std::vector<std::string>& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) {
            out += '.';
        }
        out += labels[i];
    }
}

void write_quoted(std::string_view text, std::string& sink) {
    sink += '"';
    append_escaped(sink, text);
    sink += '"';
}

// A plain string value. The parser takes "{{" in a quoted value for the start of an
// interpolation, so a text holding it goes between the delimiters of a raw string, which
// has none, when it can (a raw string cannot hold a double quote). Match operands are
// never interpolated and stay quoted.
void write_string_value(std::string_view text, std::string& sink) {
    if (text.find("{{") != std::string_view::npos && text.find('"') == std::string_view::npos) {
        sink += "r\"";
        sink += text;
        sink += '"';
        return;
    }
    write_quoted(text, sink);
}

void write_child_block(const StatementList& block, std::string& sink) {
    sink += " {\n";
    write_block_body(block, sink);
    sink += '}';
}

}  // namespace

std::string_view match_operator_text(MatchOperator op) noexcept {
    switch (op) {
        case MatchOperator::Eq:
            return "==";
        case MatchOperator::NotEq:
            return "!=";
        case MatchOperator::Regex:
            return "~";
        case MatchOperator::NotRegex:
            return "!~";
        case MatchOperator::In:
            return "in";
    }
    return "==";
}

std::string address_text(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().to_string();
    }
    // The C library writes RFC 5952 text: lower-case groups without leading zeros, the
    // first longest run of zero groups as "::", and IPv4-mapped addresses as ::ffff:a.b.c.d.
    return "[" + address.to_v6().to_string() + "]";
}

std::string interpolation_part_text(const StringPart& part) {
    if (const auto* literal = std::get_if<StringPart::Literal>(&part.part)) {
        return literal->text;
    }
    std::string out = "{{";
    append_joined(out, std::get<StringPart::Variable>(part.part).labels);
    out += "}}";
    return out;
}

void write_value(const Value& value, std::string& sink) {
    switch (value.kind()) {
        case Value::Kind::String:
            write_string_value(std::get<std::string>(value.value), sink);
            break;
        case Value::Kind::Number:
            sink += std::to_string(std::get<std::int64_t>(value.value));
            break;
        case Value::Kind::Float:
            append_float_text(sink, std::get<double>(value.value));
            break;
        case Value::Kind::Boolean:
            sink += std::get<bool>(value.value) ? "true" : "false";
            break;
        case Value::Kind::InterpolatedString:
            sink += '"';
            for (const StringPart& part : std::get<std::vector<StringPart>>(value.value)) {
                // The string's escapes are read before its variables are, so a variable's
                // name is escaped like the literal text around it.
                append_escaped(sink, interpolation_part_text(part));
            }
            sink += '"';
            break;
    }
}

void write_host(const HostTarget& host, std::string& sink) {
    if (const auto* name = std::get_if<HostTarget::Name>(&host.target)) {
        append_joined(sink, name->labels);
    } else if (const auto* address = std::get_if<boost::asio::ip::address>(&host.target)) {
        sink += address_text(*address);
    } else {
        sink += '*';
    }
}

void write_host_pattern(const HostPattern& pattern, std::string& sink, bool bracket_protocol,
                        bool bracket_name) {
    if (pattern.protocol) {
        if (bracket_protocol)
            sink += '[';
        sink += *pattern.protocol;
        if (bracket_protocol)
            sink += ']';
        sink += ' ';
    }
    const bool bracketed =
        bracket_name && std::holds_alternative<HostTarget::Name>(pattern.target.target);
    if (bracketed)
        sink += '[';
    write_host(pattern.target, sink);
    if (bracketed)
        sink += ']';
    if (pattern.port) {
        sink += ':';
        sink += std::to_string(*pattern.port);
    }
}

void write_operand(const MatchOperand& operand, std::string& sink) {
    switch (operand.kind()) {
        case MatchOperand::Kind::Identifier:
            append_joined(sink, std::get<MatchOperand::Identifier>(operand.value).labels);
            break;
        case MatchOperand::Kind::String:
            write_quoted(std::get<std::string>(operand.value), sink);
            break;
        case MatchOperand::Kind::Integer:
            sink += std::to_string(std::get<std::int64_t>(operand.value));
            break;
        case MatchOperand::Kind::Float:
            append_float_text(sink, std::get<double>(operand.value));
            break;
    }
}

void write_condition(const MatchCondition& condition, std::string& sink) {
    write_operand(condition.left, sink);
    sink += ' ';
    sink += match_operator_text(condition.op);
    // A word after the operator on its line reads as a string; only at the start of a line
    // is it a variable name.
    sink += condition.right.kind() == MatchOperand::Kind::Identifier ? "\n    " : " ";
    write_operand(condition.right, sink);
}

void write_directive(const Directive& directive, std::string& sink) {
    sink += directive.name;
    for (const Value& value : directive.values) {
        sink += ' ';
        write_value(value, sink);
    }
    if (directive.children) {
        write_child_block(*directive.children, sink);
    }
}

void write_host_block(const HostBlock& host_block, std::string& sink) {
    for (std::size_t i = 0; i < host_block.hosts.size(); ++i) {
        if (i > 0) {
            sink += ", ";
        }
        write_host_pattern(host_block.hosts[i], sink);
    }
    write_child_block(host_block.block, sink);
}

void write_match_block(const MatchBlock& match_block, std::string& sink) {
    sink += "match ";
    sink += match_block.name;
    sink += " {\n";
    IndentingWriter writer(sink);
    for (const MatchCondition& condition : match_block.conditions) {
        std::string line;
        write_condition(condition, line);
        line += '\n';
        writer.write(line);
    }
    sink += '}';
}

void write_statement(const Statement& statement, std::string& sink) {
    switch (statement.kind()) {
        case Statement::Kind::Directive:
            write_directive(std::get<Directive>(statement.node), sink);
            break;
        case Statement::Kind::HostBlock:
            write_host_block(std::get<HostBlock>(statement.node), sink);
            break;
        case Statement::Kind::MatchBlock:
            write_match_block(std::get<MatchBlock>(statement.node), sink);
            break;
        case Statement::Kind::Block:
            sink += '{';
            sink += '\n';
            write_block_body(std::get<Block>(statement.node), sink);
            sink += '}';
            break;
        case Statement::Kind::SnippetBlock: {
            const auto& snippet = std::get<SnippetBlock>(statement.node);
            sink += "snippet ";
            sink += snippet.name;
            write_child_block(snippet.block, sink);
            break;
        }
        case Statement::Kind::Comment:
            sink += std::get<Comment>(statement.node).text;
            break;
    }
}

void write_block_body(const StatementList& block, std::string& sink) {
    IndentingWriter writer(sink);
    std::string text;
    for (const Statement& statement : block.statements) {
        text.clear();
        write_statement(statement, text);
        text += '\n';
        writer.write(text);
    }
}

}  // namespace tarvex::tarvexconf
