/*
 * Turns parsed documents back into short strings through a set of overloads that call one another.
 * Rendering a statement list renders its statements, which visit their node and in turn render
 * values, operands, host patterns or nested lists. The functions keep no state and leave out line
 * and column numbers, so two documents that differ just in those positions give the same text.
 */
#pragma once

// A compact text form of parsed documents, so that tests compare whole structures in one
// line: directives as `name arg arg { ... }`, strings quoted, floats with an f, interpolated
// strings as i"lit{label|label}", host patterns as proto://target:port.

#include <string>

#include <fmt/format.h>

#include "tarvexconf/document.hpp"

namespace tarvex::tarvexconf::testing {

// The separator goes between labels and not around them, so an empty list gives an empty string.
// Variables and match identifiers pass '|', which keeps the two labels a and b (a|b) distinct from
// a single label a.b.
inline std::string render_labels(const std::vector<std::string>& labels, char sep) {
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0)
            out += sep;
        out += labels[i];
    }
    return out;
}

inline std::string render(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::String:
            return "\"" + std::get<std::string>(v.value) + "\"";
        case Value::Kind::Number:
            return std::to_string(std::get<std::int64_t>(v.value));
        case Value::Kind::Float:
            // The suffix tells a float from an integer even when its value is whole; 1.5 becomes
            // 1.5f.
            return fmt::format("{}f", std::get<double>(v.value));
        case Value::Kind::Boolean:
            return std::get<bool>(v.value) ? "true" : "false";
        case Value::Kind::InterpolatedString: {
            std::string out = "i\"";
            for (const auto& part : std::get<std::vector<StringPart>>(v.value)) {
                if (const auto* lit = std::get_if<StringPart::Literal>(&part.part)) {
                    out += lit->text;
                } else {
                    out += "{" +
                           render_labels(std::get<StringPart::Variable>(part.part).labels, '|') +
                           "}";
                }
            }
            return out + "\"";
        }
    }
    // Reached when the kind matches none of the cases above, so a question mark in a result points
    // to a kind without a rendering here.
    return "?";
}

inline std::string render(const MatchOperand& o) {
    switch (o.kind()) {
        case MatchOperand::Kind::Identifier:
            return "id(" + render_labels(std::get<MatchOperand::Identifier>(o.value).labels, '|') +
                   ")";
        case MatchOperand::Kind::String:
            return "\"" + std::get<std::string>(o.value) + "\"";
        case MatchOperand::Kind::Integer:
            return std::to_string(std::get<std::int64_t>(o.value));
        case MatchOperand::Kind::Float:
            return fmt::format("{}f", std::get<double>(o.value));
    }
    return "?";
}

inline std::string render(const HostPattern& p) {
    std::string out = p.protocol ? *p.protocol + "://" : "";
    if (const auto* name = std::get_if<HostTarget::Name>(&p.target.target)) {
        out += render_labels(name->labels, '.');
    } else if (const auto* ip = std::get_if<boost::asio::ip::address>(&p.target.target)) {
        // The wrapping stops the colons of an IPv6 address from running into the port: ::1 with
        // port 80 gives ip(::1):80.
        out += "ip(" + ip->to_string() + ")";
    } else {
        out += "*";
    }
    if (p.port)
        out += ":" + std::to_string(*p.port);
    return out;
}

// Declared early because statements and statement lists render each other.
inline std::string render(const StatementList& list);

inline std::string render(const Statement& s) {
    // Indexed by the numeric value of a condition's operator, so the strings must stay in the
    // order of that enum.
    static constexpr const char* kOps[] = {"==", "!=", "~", "!~", "in"};
    return std::visit(
        [](const auto& n) -> std::string {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Directive>) {
                std::string out = n.name;
                for (const auto& v : n.values)
                    out += " " + render(v);
                if (n.children)
                    out += " " + render(*n.children);
                return out;
            } else if constexpr (std::is_same_v<T, HostBlock>) {
                std::string out = "host";
                // The first pattern follows a space and later ones a comma, as in host a.com,b.com
                // { }.
                for (std::size_t i = 0; i < n.hosts.size(); ++i)
                    out += (i == 0 ? " " : ",") + render(n.hosts[i]);
                return out + " " + render(n.block);
            } else if constexpr (std::is_same_v<T, MatchBlock>) {
                std::string out = "match " + n.name + " {";
                for (const auto& c : n.conditions)
                    out += " " + render(c.left) + " " + kOps[static_cast<int>(c.op)] + " " +
                           render(c.right) + ";";
                return out + " }";
            } else if constexpr (std::is_same_v<T, SnippetBlock>) {
                return "snippet " + n.name + " " + render(n.block);
            } else if constexpr (std::is_same_v<T, Comment>) {
                return n.text;
            } else {
                return render(static_cast<const StatementList&>(n));
            }
        },
        s.node);
}

// Nested blocks get a closing semicolon too: a directive a followed by b with the child c gives {
// a; b { c; }; }. An empty list gives { }.
inline std::string render(const StatementList& list) {
    std::string out = "{";
    for (const auto& s : list.statements)
        out += " " + render(s) + ";";
    return out + " }";
}

}  // namespace tarvex::tarvexconf::testing
