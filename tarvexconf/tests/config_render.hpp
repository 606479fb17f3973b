/*
 * Walks a translated configuration from the top down: render_configuration writes the global
 * block, then each protocol, port and host, and hands every block to render_block, which recurses
 * into nested directives. The block walk appends to one shared string, while the span, operand and
 * value helpers return small pieces for it to join. Ports, hosts, repeated entries and arguments
 * come out in the order in which the configuration yields them.
 */
#pragma once

// A deterministic text form of a translated configuration for golden-file comparisons:
// directive and matcher names sorted, every span written as @file:line:column.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/server_configuration.hpp"

namespace tarvex::tarvexconf::testing {

// A missing span gives "@-" and a span without a file gives, say, "@-:3:5", so the two stay
// distinct in a golden file.
inline std::string render_span(const std::optional<core::ServerConfigurationSpan>& span) {
    if (!span)
        return "@-";
    return fmt::format("@{}:{}:{}", span->file.value_or("-"), span->line, span->column);
}

// The notation keeps kinds apart: an identifier becomes id(name), a string gets quotes, and a
// float gets an f, so 1.5 reads "1.5f".
inline std::string render_operand(const core::MatcherOperand& o) {
    switch (o.kind()) {
        case core::MatcherOperand::Kind::Identifier:
            return "id(" + std::get<core::MatcherOperand::Identifier>(o.value).name + ")";
        case core::MatcherOperand::Kind::String:
            return "\"" + std::get<std::string>(o.value) + "\"";
        case core::MatcherOperand::Kind::Integer:
            return std::to_string(std::get<std::int64_t>(o.value));
        case core::MatcherOperand::Kind::Float:
            return fmt::format("{}f", std::get<double>(o.value));
    }
    return "?";
}

inline std::string render_value(const core::ServerConfigurationValue& v) {
    std::string out;
    switch (v.kind()) {
        case core::ServerConfigurationValue::Kind::String:
            out = "\"" + *v.as_string() + "\"";
            break;
        case core::ServerConfigurationValue::Kind::Number:
            out = std::to_string(*v.as_number());
            break;
        case core::ServerConfigurationValue::Kind::Float:
            out = fmt::format("{}f", *v.as_float());
            break;
        case core::ServerConfigurationValue::Kind::Boolean:
            out = *v.as_boolean() ? "true" : "false";
            break;
        // Parts that are not plain text go in braces: the text a followed by the variable x gives
        // i"a{x}".
        case core::ServerConfigurationValue::Kind::InterpolatedString:
            out = "i\"";
            for (const auto& part : *v.as_interpolated()) {
                out += part.kind == core::InterpolationPart::Kind::String ? part.text
                                                                          : "{" + part.text + "}";
            }
            out += "\"";
            break;
    }
    return out + render_span(v.span);
}

// The caller has already written the start of the first line, so `indent` applies from the second
// line on; the block's contents sit two spaces further in.
inline void render_block(std::string& out, const core::ServerConfigurationBlock& block,
                         const std::string& indent) {
    out += "block " + render_span(block.span) + "\n";
    std::vector<std::string> names;
    for (const auto& [name, m] : block.matchers)
        names.push_back(name);
    std::sort(names.begin(), names.end());
    // Indexed by the numeric value of the operator's enumerator, so the order here must follow
    // that enum.
    static constexpr const char* kOps[] = {"==", "!=", "~", "!~", "in"};
    for (const auto& name : names) {
        const auto& m = block.matchers.at(name);
        out += indent + "  match " + name + " " + render_span(m.span) + ":";
        for (const auto& e : m.exprs)
            out += " " + render_operand(e.left) + " " + kOps[static_cast<int>(e.op)] + " " +
                   render_operand(e.right) + ";";
        out += "\n";
    }
    names.clear();
    for (const auto& [name, entries] : *block.directives)
        names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // Sorting is by name alone: root, index, root prints index first, then both root entries
        // in their stored order.
        for (const auto& entry : block.directives->at(name)) {
            out += indent + "  " + name + " " + render_span(entry.span);
            for (const auto& arg : entry.args)
                out += " " + render_value(arg);
            out += "\n";
            // The nested block's first line needs its indentation here, because render_block does
            // not indent it.
            if (entry.children) {
                out += indent + "    ";
                render_block(out, *entry.children, indent + "    ");
            }
        }
    }
}

inline std::string render_configuration(const core::ServerConfiguration& config) {
    std::string out = "global ";
    render_block(out, *config.global_config, "");
    for (const auto& [protocol, ports] : config.ports) {
        for (const auto& port : ports) {
            out += protocol + " port " + (port.port ? std::to_string(*port.port) : "-") + "\n";
            for (const auto& [filters, block] : port.hosts) {
                out += "  host ip=" + (filters.ip ? filters.ip->to_string() : "-") +
                       " name=" + filters.host.value_or("-") + " ";
                render_block(out, block, "  ");
            }
        }
    }
    return out;
}

}  // namespace tarvex::tarvexconf::testing
