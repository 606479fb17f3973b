#pragma once

// Accept-Encoding as static files and response compression read it: the client's codings grouped
// by weight, best first. Which coding wins within a group is the caller's preference.

#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::http {

struct AcceptEncodingGroup {
    double weight = 1.0;
    // Coding names as sent (trimmed, case kept), ordered by bytes, without duplicates. They are
    // views into the parsed header value, which must outlive the groups.
    std::vector<std::string_view> codings;

    bool contains(std::string_view coding) const noexcept;
    bool operator==(const AcceptEncodingGroup&) const = default;
};

using AcceptEncodingGroups = std::vector<AcceptEncodingGroup>;

// Splits the value at commas; an element's coding is the text before its first ";". Its weight
// comes from its first parameter: "q=" and a number, any other parameter (or an unreadable
// number) weighing 0. An element without a parameter takes the weight of the nearest element
// after it that has one, or 1 when none follows. Elements are ordered by weight (stable) and
// neighbours of equal weight share a group; weight 0 stays in the result. Empty elements are
// skipped. Fails only when the value holds a byte that is not visible ASCII or tab.
Result<AcceptEncodingGroups> parse_accept_encoding(std::string_view value);

}  // namespace tarvex::http
