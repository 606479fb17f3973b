/*
 * Turns an Accept-Encoding value into groups of equal weight in descending order. One pass splits
 * the text, a backward pass fills in missing weights, then sorting and merging build the groups.
 * No text is copied at any step.
 */
#include "types/http/accept_encoding.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "types/http/header_map.hpp"

namespace tarvex::http {

namespace {

std::string_view trim(std::string_view s) {
    const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

// The number after "q="; 0 when it does not read as a number. A NaN would break the ordering of
// the groups, so it weighs 0 as well.
double read_weight(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        // from_chars takes no leading plus sign, so it is removed by hand. "+-1" would then read
        // as -1, hence the check that follows.
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return 0.0;
        }
    }
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The whole text must be used up: "0.5x" stops at the x and weighs 0.
    if (text.empty() || ec != std::errc() || ptr != end || std::isnan(value)) {
        return 0.0;
    }
    return value;
}

struct Element {
    std::string_view coding;
    double weight = 1.0;
    bool has_weight = false;
};

}  // namespace

bool AcceptEncodingGroup::contains(std::string_view coding) const noexcept {
    // Binary search works only because the parser sorts each group's codings; a group filled by
    // hand needs the same order.
    return std::binary_search(codings.begin(), codings.end(), coding);
}

Result<AcceptEncodingGroups> parse_accept_encoding(std::string_view value) {
    if (!is_text_header_value(value)) {
        return make_error("Accept-Encoding holds a byte that is not visible ASCII");
    }
    std::vector<Element> elements;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::string_view raw = trim(value.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // One past the size ends the loop after the last element.
        start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;

        Element element;
        const std::size_t semi = raw.find(';');
        element.coding = trim(raw.substr(0, semi));
        if (element.coding.empty()) {
            continue;
        }
        if (semi != std::string_view::npos) {
            std::string_view param = raw.substr(semi + 1);
            param = trim(param.substr(0, param.find(';')));
            element.has_weight = true;
            // The match is exact, so "Q=0.5" and "q =0.5" both weigh 0.
            element.weight = param.size() >= 2 && param.substr(0, 2) == "q="
                                 ? read_weight(param.substr(2))
                                 : 0.0;
        }
        elements.push_back(element);
    }

    // Walking backwards lets an element inherit from its right. In "gzip, br;q=0.5, zstd", zstd
    // gets 1, br has 0.5, and gzip takes 0.5 from br; the result is zstd alone, then br with gzip.
    double following = 1.0;
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        if (it->has_weight) {
            following = it->weight;
        } else {
            it->weight = following;
        }
    }
    std::stable_sort(elements.begin(), elements.end(),
                     [](const Element& a, const Element& b) { return a.weight > b.weight; });

    AcceptEncodingGroups groups;
    for (const Element& element : elements) {
        if (groups.empty() || groups.back().weight != element.weight) {
            groups.push_back(AcceptEncodingGroup{element.weight, {}});
        }
        groups.back().codings.push_back(element.coding);
    }
    // std::unique removes only neighbours, so sorting comes first. A coding sent with two
    // different weights stays in both groups.
    for (AcceptEncodingGroup& group : groups) {
        std::sort(group.codings.begin(), group.codings.end());
        group.codings.erase(std::unique(group.codings.begin(), group.codings.end()),
                            group.codings.end());
    }
    return groups;
}

}  // namespace tarvex::http
