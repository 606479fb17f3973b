/*
 * Turns a Range value into sorted, disjoint byte ranges, and separately makes the boundary for
 * multipart answers. The parser trims the value, checks the unit, then reads one comma-separated
 * piece at a time and leaves at the first bad one, so sorting and merging run only on a list that
 * is good throughout. No state is kept between calls.
 */
#include "modules/http-static/util/range.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace tarvex::http_static {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Decimal digits with one optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

RangeParse parse_byte_ranges(std::string_view value, std::uint64_t last_position) {
    value = trim(value);
    // The unit matches in any case, but "=" must follow it directly: "BYTES=0-1" passes, "bytes
    // =0-1" does not.
    if (value.size() <= 5 || !ascii_iequals(value.substr(0, 5), "bytes") || value.size() < 6 ||
        value[5] != '=')
        return RangeInvalid{};
    std::string_view rest = trim(value.substr(6));
    if (rest.empty())
        return RangeInvalid{};

    std::vector<ByteRange> ranges;
    while (true) {
        const std::size_t comma = rest.find(',');
        std::string_view piece = trim(rest.substr(0, comma));
        const std::size_t hyphen = piece.find('-');
        // Exactly one hyphen is required. An empty piece has none, so a trailing comma as in
        // "0-1," makes the whole field invalid.
        if (hyphen == std::string_view::npos ||
            piece.find('-', hyphen + 1) != std::string_view::npos)
            return RangeInvalid{};
        std::string_view left = trim(piece.substr(0, hyphen));
        std::string_view right = trim(piece.substr(hyphen + 1));
        if (left.empty()) {
            auto count = number(right);
            if (!count)
                return RangeInvalid{};
            if (*count == 0)
                return RangeUnsatisfiable{};
            // A suffix counts from the end: with last position 9, "-3" gives 7 to 9. A count above
            // the last position starts at 0, which also keeps the subtraction from wrapping.
            const std::uint64_t first = *count > last_position ? 0 : last_position - *count + 1;
            ranges.push_back({first, last_position});
        } else {
            auto first = number(left);
            if (!first)
                return RangeInvalid{};
            if (right.empty()) {
                if (*first > last_position)
                    return RangeUnsatisfiable{};
                ranges.push_back({*first, last_position});
            } else {
                auto last = number(right);
                if (!last)
                    return RangeInvalid{};
                if (*first > last_position || *last < *first)
                    return RangeUnsatisfiable{};
                ranges.push_back({*first, *last});
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }

    std::stable_sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
        return a.first != b.first ? a.first < b.first : a.last < b.last;
    });
    std::vector<ByteRange> merged;
    merged.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
        // Sorting by first position makes it enough to compare with the last merged range. 0-5 and
        // 5-9 share a byte and become 0-9; 0-4 and 5-9 only touch and stay apart.
        if (!merged.empty() && r.first <= merged.back().last) {
            // The maximum matters for a nested range: 2-3 after 0-9 must not shorten it to 0-3.
            merged.back().last = std::max(merged.back().last, r.last);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

std::optional<std::string> make_multipart_boundary() {
    unsigned char bytes[12];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // The call may be interrupted or return fewer bytes than asked, so the loop goes on from
        // what is already filled.
        ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // No strong source: no predictable boundary either.
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(24);
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

}  // namespace tarvex::http_static
