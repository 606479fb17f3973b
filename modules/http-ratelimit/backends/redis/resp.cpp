/*
 * Writes Redis commands as length-prefixed arrays and decodes replies from a byte buffer.
 * parse_reply starts a Reader at offset 0 and calls its recursive read, which takes the type byte,
 * then one line, then the body or the nested elements that line announces. The Reader's offset
 * `at` is shared by all nesting levels and moves forward as pieces are accepted. Nothing is kept
 * between calls, so a caller holding a partial reply must keep its bytes and parse again from the
 * front once more have arrived.
 */
#include "modules/http-ratelimit/backends/redis/resp.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tarvex::http_ratelimit::resp {

// Lengths are byte counts, so an argument may itself contain CRLF or zero bytes. The arguments GET
// and k become "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". As the text is appended, several commands can be
// gathered in one buffer.
void encode_command(std::string& out, const std::vector<std::string_view>& args) {
    fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size());
    for (std::string_view arg : args) {
        fmt::format_to(std::back_inserter(out), "${}\r\n", arg.size());
        out.append(arg).append("\r\n");
    }
}

namespace {

// Cursor over one input buffer. It holds a view and a reference, so both the bytes and the limits
// must outlive it. A false or empty result from its methods means either malformed input, with
// `error` set, or input that ends too early, with `error` empty.
struct Reader {
    std::string_view input;
    std::size_t at = 0;
    const Limits& limits;
    bool short_input = false;
    std::optional<Error> error;

    // Keeps the first error, and returns false so that a bool method can end with `return
    // fail(...)`.
    bool fail(std::string message) {
        if (!error) {
            error = Error(std::move(message));
        }
        return false;
    }

    // The line from `at` to the next CRLF, moving past it.
    std::optional<std::string_view> line() {
        const std::size_t end = input.find("\r\n", at);
        if (end == std::string_view::npos) {
            // Without this bound, a peer that never sends CRLF would have the caller buffering
            // forever. Up to max_line bytes the line may still be completed, so that case is not
            // an error.
            if (input.size() - at > limits.max_line) {
                fail("reply line too long");
            } else {
                short_input = true;
            }
            return std::nullopt;
        }
        if (end - at > limits.max_line) {
            fail("reply line too long");
            return std::nullopt;
        }
        std::string_view text = input.substr(at, end - at);
        at = end + 2;
        return text;
    }

    std::optional<std::int64_t> number(std::string_view text) {
        std::int64_t value = 0;
        if (text.empty()) {
            fail("empty number in reply");
            return std::nullopt;
        }
        // from_chars stops at the first character it can't use, so `end` must be compared too:
        // "12a" would otherwise pass as 12. A value outside 64 bits is reported through `ec`.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) {
            // Quotes at most 32 characters, as the text may be as long as max_line.
            fail(fmt::format("invalid number in reply: {}", text.substr(0, 32)));
            return std::nullopt;
        }
        return value;
    }

    // Decodes one value at `at` and recurses for the elements of aggregates. On false, `out` may
    // be partly filled and `at` may stand in the middle of a reply, so neither can be used to
    // resume. The outermost value has depth 0, hence a max_depth of 32 admits depths 0 to 32.
    bool read(Value& out, std::size_t depth) {
        if (depth > limits.max_depth) {
            return fail("reply nested too deeply");
        }
        if (at >= input.size()) {
            short_input = true;
            return false;
        }
        const char marker = input[at++];
        // Each type has a first line ending in CRLF: it is the whole payload for simple types, and
        // a length or count for bulk strings and aggregates.
        auto text = line();
        if (!text) {
            return false;
        }
        switch (marker) {
            case '+':
                out.type = Value::Type::SimpleString;
                out.text = *text;
                return true;
            case '-':
                out.type = Value::Type::Error;
                out.text = *text;
                return true;
            case ':': {
                auto n = number(*text);
                if (!n) {
                    return false;
                }
                out.type = Value::Type::Integer;
                out.integer = *n;
                return true;
            }
            case '_':
                if (!text->empty()) {
                    return fail("invalid null in reply");
                }
                out.type = Value::Type::Null;
                return true;
            case '#':
                if (*text != "t" && *text != "f") {
                    return fail("invalid boolean in reply");
                }
                out.type = Value::Type::Boolean;
                out.boolean = *text == "t";
                return true;
            case ',': {
                out.type = Value::Type::Double;
                if (*text == "inf") {
                    out.number = INFINITY;
                } else if (*text == "-inf") {
                    out.number = -INFINITY;
                } else if (*text == "nan") {
                    out.number = NAN;
                } else {
                    double value = 0;
                    auto [end, ec] =
                        std::from_chars(text->data(), text->data() + text->size(), value);
                    // Refuses trailing characters, and also values out of range for a double, such
                    // as 1e999.
                    if (ec != std::errc() || end != text->data() + text->size()) {
                        return fail("invalid double in reply");
                    }
                    out.number = value;
                }
                return true;
            }
            case '(':
                if (text->empty()) {
                    return fail("invalid big number in reply");
                }
                // Stays text because the number may not fit in 64 bits.
                out.type = Value::Type::BigNumber;
                out.text = *text;
                return true;
            case '$':
            case '!':
            case '=': {
                auto n = number(*text);
                if (!n) {
                    return false;
                }
                // "$-1\r\n" is the RESP2 null. It has to be recognised before the negative lengths
                // are refused, and it has no body to skip.
                if (*n == -1 && marker == '$') {
                    out.type = Value::Type::Null;
                    return true;
                }
                // Checked before waiting for the body, so an oversized length is refused from its
                // header alone instead of after the bytes have been buffered.
                if (*n < 0 || static_cast<std::uint64_t>(*n) > limits.max_bulk) {
                    return fail("invalid bulk length in reply");
                }
                const auto size = static_cast<std::size_t>(*n);
                // The two extra bytes are the closing CRLF. For "$3\r\nfoo" three bytes are left
                // but five are needed, so the reply is incomplete.
                if (input.size() - at < size + 2) {
                    short_input = true;
                    return false;
                }
                if (input.substr(at + size, 2) != "\r\n") {
                    return fail("bulk string not terminated in reply");
                }
                std::string_view body = input.substr(at, size);
                at += size + 2;
                if (marker == '$') {
                    out.type = Value::Type::BulkString;
                    out.text = body;
                } else if (marker == '!') {
                    out.type = Value::Type::Error;
                    out.text = body;
                } else {
                    // A verbatim body starts with a three-character format and a colon:
                    // "txt:hello" is stored as "hello".
                    if (body.size() < 4 || body[3] != ':') {
                        return fail("invalid verbatim string in reply");
                    }
                    out.type = Value::Type::Verbatim;
                    out.text = body.substr(4);
                }
                return true;
            }
            case '*':
            case '~':
            case '>':
            case '%':
            case '|': {
                auto n = number(*text);
                if (!n) {
                    return false;
                }
                if (*n == -1 && marker == '*') {
                    out.type = Value::Type::Null;
                    return true;
                }
                const bool pairs = marker == '%' || marker == '|';
                if (*n < 0 || static_cast<std::uint64_t>(*n) > limits.max_elements) {
                    return fail("invalid aggregate length in reply");
                }
                // Maps and attributes announce pairs, so "%2" is followed by four values. The
                // limit above applies to the announced number, before doubling.
                const std::size_t count = static_cast<std::size_t>(*n) * (pairs ? 2 : 1);
                // Every element takes at least three bytes: never reserve beyond the input.
                std::vector<Value> elements;
                // The count is only a claim by the sender: "*1000000\r\n" with nothing after it
                // reserves a single element.
                elements.reserve(std::min(count, (input.size() - at) / 3 + 1));
                for (std::size_t i = 0; i < count; ++i) {
                    Value element;
                    if (!read(element, depth + 1)) {
                        return false;
                    }
                    elements.push_back(std::move(element));
                }
                // The attribute's elements had to be parsed to move `at` past them, and are then
                // dropped. Reading on with depth + 1 makes a long run of attributes hit max_depth
                // instead of growing the stack without bound.
                if (marker == '|') {
                    // Attributes describe the reply that follows them; it is the value.
                    return read(out, depth + 1);
                }
                out.type = marker == '*'   ? Value::Type::Array
                           : marker == '~' ? Value::Type::Set
                           : marker == '>' ? Value::Type::Push
                                           : Value::Type::Map;
                out.elements = std::move(elements);
                return true;
            }
            default:
                // The cast keeps a byte such as 0xff from being formatted as a negative number
                // where char is signed.
                return fail(fmt::format("unexpected reply type byte 0x{:02x}",
                                        static_cast<unsigned char>(marker)));
        }
    }
};

}  // namespace

// `consumed` covers just the first reply: for ":5\r\n+OK\r\n" it is 4, and the caller drops those
// bytes before parsing the next one.
Result<std::optional<Parsed>> parse_reply(std::string_view input, const Limits& limits) {
    Reader reader{input, 0, limits};
    Parsed parsed;
    if (reader.read(parsed.value, 0)) {
        parsed.consumed = reader.at;
        return std::optional<Parsed>(std::move(parsed));
    }
    // read returned false: with an error recorded the stream is malformed, otherwise more bytes
    // are needed.
    if (reader.error) {
        return tl::unexpected(*reader.error);
    }
    return std::optional<Parsed>();
}

// Text must be a decimal number from end to end: "7" gives 7, while "7.0" and an empty string are
// refused. Other types, error and null replies included, give the same incompatible-type error.
Result<std::int64_t> as_integer(const Value& value) {
    if (value.type == Value::Type::Integer) {
        return value.integer;
    }
    if (value.type == Value::Type::BulkString || value.type == Value::Type::SimpleString) {
        std::int64_t n = 0;
        const std::string& t = value.text;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) {
            return n;
        }
    }
    return tl::unexpected(Error("Response was of incompatible type: expected an integer"));
}

}  // namespace tarvex::http_ratelimit::resp
