#pragma once

// The Redis serialization protocol: commands are written as arrays of bulk strings; replies
// are read incrementally, in RESP2 and RESP3, with bounded sizes and nesting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::http_ratelimit::resp {

struct Value {
    enum class Type : std::uint8_t {
        SimpleString,
        Error,
        Integer,
        BulkString,
        Array,
        Null,
        Double,
        Boolean,
        BigNumber,
        Verbatim,
        Map,
        Set,
        Push,
    };
    Type type = Type::Null;
    std::string text;  // strings, errors, big numbers, verbatim text (without its format)
    std::int64_t integer = 0;
    double number = 0;
    bool boolean = false;
    std::vector<Value> elements;  // arrays, sets, pushes; maps as key, value, key, value ...

    bool is_error() const noexcept { return type == Type::Error; }
};

// "*<n>\r\n" and "$<len>\r\n<arg>\r\n" for every argument, appended to `out`.
void encode_command(std::string& out, const std::vector<std::string_view>& args);

struct Limits {
    std::size_t max_bulk = 64 * 1024 * 1024;
    std::size_t max_elements = 1024 * 1024;
    std::size_t max_depth = 32;
    std::size_t max_line = 64 * 1024;
};

// One reply from the front of `input`: the value and the bytes it took, none when more bytes
// are needed, or an error for input that is not RESP (the connection cannot be read further).
struct Parsed {
    Value value;
    std::size_t consumed = 0;
};
Result<std::optional<Parsed>> parse_reply(std::string_view input, const Limits& limits = {});

// The reply as a signed integer: an integer, or decimal text in a simple or bulk string.
Result<std::int64_t> as_integer(const Value& value);

}  // namespace tarvex::http_ratelimit::resp
