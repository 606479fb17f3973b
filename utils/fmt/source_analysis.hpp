#pragma once

// What the parse of a configuration text does not keep but the formatter writes again:
// where raw strings stood, and which backslashes continued a line.

#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace tarvex::formatter {

struct SourcePosition {
    std::uint64_t line = 0;
    std::uint64_t column = 0;  // in characters
    bool operator==(const SourcePosition&) const = default;
};

struct SourcePositionHash {
    std::size_t operator()(const SourcePosition& p) const noexcept {
        return std::hash<std::uint64_t>{}(p.line * 0x9E3779B97F4A7C15ull ^ p.column);
    }
};

using PositionSet = std::unordered_set<SourcePosition, SourcePositionHash>;

struct SourceAnalysis {
    PositionSet raw_string_positions;
    PositionSet continuation_positions;
};

// Never fails; meant for text that has parsed.
SourceAnalysis analyze_source(std::string_view text);

}  // namespace tarvex::formatter
