#pragma once

// Turns the nodes of the older KDL configuration into the native document model: the
// loader (top-level nodes, includes, snippets) and the directive translator (the nodes of
// one block), with the notes and warnings collected on the way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tarvexconf/document.hpp"
#include "utils/kdl2tarvex/kdl.hpp"

namespace tarvex::kdl2tarvex {

struct ConversionMessages {
    std::vector<std::string> notes;     // written at the head of the output
    std::vector<std::string> warnings;  // printed on standard error after the write
};

using SnippetTable = std::map<std::string, std::vector<KdlNode>>;

template <typename T>
using Converted = tl::expected<T, std::string>;

// What one conversion run shares between the loader and the translator: the snippet
// table, the messages, and the files and snippets being expanded, which is how an include
// or a snippet that reaches itself again is caught instead of recursing without end.
struct ConversionContext {
    SnippetTable snippets;
    ConversionMessages messages;
    std::vector<std::filesystem::path> open_files;
    std::vector<std::string> active_snippets;
    // Draws the number of every generated matcher name.
    std::function<std::uint64_t()> random = nullptr;
};

// The statements of one block node's children.
Converted<tarvexconf::Block> translate_block(const std::vector<KdlNode>& nodes,
                                             ConversionContext& context);

// Receives every top-level statement as soon as it is complete, in output order.
using StatementSink = std::function<void(tarvexconf::Statement&&)>;

// The top-level statements of a file's nodes (globals, host blocks, include, snippet, use).
// With a sink, every statement goes to it at once and the returned list stays empty, so
// that a large configuration need not be held whole.
Converted<std::vector<tarvexconf::Statement>> load_kdl_nodes(const std::vector<KdlNode>& nodes,
                                                             ConversionContext& context,
                                                             const StatementSink& sink = nullptr);

// Host patterns from a node name: comma-separated, each with an optional port.
std::vector<tarvexconf::HostPattern> host_patterns(std::string_view name);

// Helpers shared by the directive families.
tarvexconf::Value translate_placeholders(std::string_view text, ConversionMessages& messages);
tarvexconf::MatchOperand placeholder_operand(const tarvexconf::Value& value);
std::string translate_access_pattern(std::string_view text,
                                     const std::optional<std::string>& date_format);
bool uses_backtracking_syntax(std::string_view text);
std::string regex_escape(std::string_view text);

}  // namespace tarvex::kdl2tarvex
