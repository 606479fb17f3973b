/*
 * Turns a brace-written tree of directives into a configuration block, filing each directive's
 * arguments and position under its name and calling itself for the children, so that tests can
 * build configurations without parsing text.
 */
#pragma once

// Configuration blocks for the tests, written as nested lists of directives.

#include <optional>
#include <string>
#include <vector>

#include "core/server_configuration.hpp"

namespace tarvex::otlp {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using V = ServerConfigurationValue;

struct Directive;
using Block = std::vector<Directive>;
struct Directive {
    std::string name;
    std::vector<V> args;
    std::optional<Block> children;
};

inline ServerConfigurationBlock make_block(const Block& directives, std::uint64_t line = 1) {
    ServerConfigurationBlock block;
    block.span = core::ServerConfigurationSpan{line, 1, std::nullopt};
    auto& map = block.directives_mut();
    std::uint64_t n = line;
    for (const auto& d : directives) {
        ServerConfigurationDirectiveEntry entry;
        entry.args = d.args;
        entry.span = core::ServerConfigurationSpan{++n, 3, std::nullopt};
        if (d.children)
            entry.children = make_block(*d.children, n * 100);
        map[d.name].push_back(std::move(entry));
    }
    return block;
}

inline V s(std::string text) {
    return V::string(std::move(text));
}
inline V num(std::int64_t n) {
    return V::number(n);
}
inline V b(bool v) {
    return V::boolean(v);
}

}  // namespace tarvex::otlp
