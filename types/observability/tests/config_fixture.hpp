/*
 * Builds configuration values, directive entries, blocks and source positions as nested
 * expressions, so that a test can write a configuration in one statement. The value helpers fill
 * entry(), entries fill block(), and a finished block goes back into entry() as its children,
 * which is how deeper levels are made.
 */
#pragma once

// Small builders for configuration blocks written by hand in tests.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/server_configuration.hpp"

namespace tarvex::observability::testing {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationSpan;
using core::ServerConfigurationValue;

inline ServerConfigurationValue str(std::string s) {
    return ServerConfigurationValue::string(std::move(s));
}
inline ServerConfigurationValue num(std::int64_t n) {
    return ServerConfigurationValue::number(n);
}
inline ServerConfigurationValue flt(double f) {
    return ServerConfigurationValue::floating(f);
}
inline ServerConfigurationValue boolean(bool b) {
    return ServerConfigurationValue::boolean(b);
}

inline ServerConfigurationDirectiveEntry entry(
    std::vector<ServerConfigurationValue> args,
    std::optional<ServerConfigurationBlock> children = {},
    std::optional<ServerConfigurationSpan> span = {}) {
    return {std::move(args), std::move(children), std::move(span)};
}

// block({{"name", {entry(...), entry(...)}}, ...})
inline ServerConfigurationBlock block(
    std::initializer_list<std::pair<std::string, std::vector<ServerConfigurationDirectiveEntry>>>
        directives) {
    ServerConfigurationBlock b;
    auto& map = b.directives_mut();
    for (const auto& [name, entries] : directives) {
        // A name given twice in the list keeps one slot and collects the entries of both, in the
        // order written; the second does not replace the first.
        auto& list = map[name];
        list.insert(list.end(), entries.begin(), entries.end());
    }
    return b;
}

inline ServerConfigurationSpan at(std::uint64_t line, std::uint64_t column = 1) {
    return {line, column, std::string("tarvex.conf")};
}

}  // namespace tarvex::observability::testing
