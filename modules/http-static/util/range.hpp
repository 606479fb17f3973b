#pragma once

// Byte ranges of static files: the Range field and the multipart boundary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvex::http_static {

// Inclusive positions.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    bool operator==(const ByteRange&) const = default;
};

// A malformed field: it is ignored and the whole file is sent.
struct RangeInvalid {
    bool operator==(const RangeInvalid&) const = default;
};
// A well-formed field no part of which the file can satisfy: 416.
struct RangeUnsatisfiable {
    bool operator==(const RangeUnsatisfiable&) const = default;
};

using RangeParse = std::variant<std::vector<ByteRange>, RangeInvalid, RangeUnsatisfiable>;

// The ranges of a Range value against a file whose last position is `last_position` (size - 1,
// or 0 for an empty file), sorted and with overlapping ranges merged. Lasts are not clamped to
// the file yet. The first piece that is malformed or unsatisfiable decides for the whole field.
RangeParse parse_byte_ranges(std::string_view value, std::uint64_t last_position);

// 24 lower-case hexadecimal digits of 12 random bytes from the system's strong generator; none
// when the generator cannot be read.
std::optional<std::string> make_multipart_boundary();

}  // namespace tarvex::http_static
