#pragma once

// Access-log patterns: literal text with placeholders for record fields (%name), request and
// response headers (%{Name}i, %{Name}o) and the time (%t, %{format}t).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::logformat_text {

struct AccessPatternToken {
    enum class Kind : std::uint8_t { Field, RequestHeader, ResponseHeader, Time, Literal };
    Kind kind = Kind::Literal;
    // Field name, header name as written, time format (may be empty) or literal text.
    std::string text;

    bool operator==(const AccessPatternToken&) const = default;
};

using AccessPattern = std::vector<AccessPatternToken>;

// A parsed pattern with, per token, the record field it reads: the field name, "header_" or
// "res_header_" and the header name lowered with "-" as "_", or nothing for literals and times.
struct CompiledAccessPattern {
    AccessPattern tokens;
    std::vector<std::string> keys;
    // The distinct keys, in first-use order.
    std::vector<std::string> fields;
    // Per token, the index of its key in `fields`; kNoField for literals and times.
    std::vector<std::size_t> field_of;
    // Per name length (the last entry for every longer name), a bit per index of `fields`
    // with that length: a record's field is compared only with the pattern's fields of its
    // length. Only the first 64 fields have bits; the rest are always compared.
    static constexpr std::size_t kLengthClasses = 32;
    std::array<std::uint64_t, kLengthClasses + 1> fields_by_length{};
};

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

inline constexpr std::string_view kDefaultAccessPattern =
    "%client_ip - %auth_user [%t] \"%method %path_and_query %version\" %status %content_length "
    "\"%{Referer}i\" \"%{User-Agent}i\" \"%{Host}i\" \"%trace_id\"";

// Never fails: whatever is not a placeholder is literal text.
AccessPattern parse_access_pattern(std::string_view pattern);

CompiledAccessPattern compile_access_pattern(std::string_view pattern);

// The compiled pattern, parsed once per distinct text for the life of the process.
std::shared_ptr<const CompiledAccessPattern> cached_access_pattern(std::string_view pattern);

}  // namespace tarvex::logformat_text
