/*
 * Converts a ServerConfiguration to and from JSON text. Reading goes through a recursive-descent
 * Reader that fills the model directly, with one cursor into the text and a nesting budget shared
 * by its methods. A problem is thrown as a Fault carrying line and column, and
 * read_configuration_json turns it into the returned error. Writing goes the other way in two
 * steps: the *_json functions build a Boost.JSON tree from the model, then pretty lays it out with
 * two-space indentation. Both directions share the variant name tables, whose order ties JSON tags
 * to the model's variant indexes and enum values.
 */
#include "core/configuration_json.hpp"

#include "core/configuration_adapter.hpp"
#include "core/pretty_json.hpp"

#include <locale.h>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace tarvex::core {

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers shared by the reader's messages.

// A binary64 written as plain decimal digits (no exponent), the shortest digits that read back
// to the same value, with ".0" added when there is no fraction: "1.0", "0.0000001",
// "18446744073709552000.0".
std::string describe_float(double v) {
    // NaN and the infinities have no exponent part, so they must leave before the code below looks
    // for the 'e'.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    // The shortest scientific form of a double takes about two dozen characters at most, so 64
    // bytes always suffice and the to_chars error code needs no check.
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Scientific form splits at 'e' into a mantissa and a decimal exponent. Dropping the point
    // from the mantissa gives the bare digits, with the point understood after the first one: 1.5
    // becomes "1.5e+00", so digits are "15" and the exponent is 0.
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    // from_chars takes a leading '-' but not a leading '+', so the plus sign has to be stepped
    // over; otherwise the exponent would stay 0 for large values.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    if (exponent >= 0) {
        // An exponent of n puts n + 1 digits before the point. For 18446744073709552000.0 there
        // are 17 digits and the exponent is 19, so int_len is 20 and three zeros are appended
        // before ".0".
        const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        out += "0.";
        // With a negative exponent the first digit stands -exponent places after the point, so one
        // zero fewer goes in between. 1e-7 gives "0.", six zeros and "1": "0.0000001".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// A string as the messages quote it: in double quotes with quotes, backslashes and control
// characters escaped.
std::string describe_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xc2 && i + 1 < s.size() &&
                           static_cast<unsigned char>(s[i + 1]) < 0xa0) {
                    // C1 control characters (U+0080 to U+009F)
                    out += fmt::format("\\u{{{:x}}}",
                                       (static_cast<unsigned char>(s[i + 1]) & 0x3f) | 0x80);
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Words the list of accepted names for an "unknown variant" message: one name stands alone, two
// are joined by "or", and a longer list follows "one of", as in "one of `Eq`, `NotEq`, ...". Each
// name is put in backquotes.
std::string variant_list(std::span<const std::string_view> names) {
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Appends one code point as one to four UTF-8 bytes: the lead byte carries the length and the top
// bits, each further byte six more bits. U+00E9 becomes c3 a9 (0xe9 >> 6 is 3, 0xe9 & 0x3f is
// 0x29). Surrogate values are not checked here; parse_escape rejects or combines them before
// calling.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// ---------------------------------------------------------------------------------------------
// The reader: a recursive-descent parser that reads straight into the model, so that every
// fault names what was being read and where.

struct Fault {
    std::string message;
    std::uint64_t line;
    std::uint64_t column;
};

// A number in the narrowest form that holds it: non-negative integers are unsigned, integers
// written with '-' are signed, and anything with a fraction or exponent, or too large for 64 bits,
// is a double. The typed readers decide from the alternative which values they accept.
struct ParsedNumber {
    std::variant<std::uint64_t, std::int64_t, double> value;
};

// One field of a record. `required` matters only for the object form; in the array form an element
// must be there for each field, optional ones included.
struct FieldSpec {
    std::string_view name;
    bool required;
};

// The order of these names is part of the logic. value_json and operand_json index the first two
// tables with the model variant's index(), and the reader's switches use the same positions, so a
// reordered or inserted name must be matched by the model's alternatives and by the switches.
constexpr std::string_view kValueVariants[] = {"String", "Number", "Float", "Boolean",
                                               "InterpolatedString"};
constexpr std::string_view kOperandVariants[] = {"Identifier", "String", "Integer", "Float"};
constexpr std::string_view kPartVariants[] = {"String", "Variable"};
// The position in this table is cast to MatcherOperator in read_operator and back to an index in
// block_json, so the names must stand in the order of the enumerators' values.
constexpr std::string_view kOperatorVariants[] = {"Eq", "NotEq", "Regex", "NotRegex", "In"};

// Reads one document, once. Methods move the shared cursor i_ forward and throw a Fault on the
// first problem. Most readers skip white space before their value but not after it, so whoever
// comes next does the skipping.
class Reader {
  public:
    // Keeps only a view, so the text has to outlive the reader.
    explicit Reader(std::string_view text) : s_(text) {}

    ServerConfiguration read_document() {
        ServerConfiguration config;
        static constexpr FieldSpec fields[] = {{"global_config", true}, {"ports", true}};
        // The lambda gets the index of the field in `fields`, so the order of the table and the
        // branches belong together. Since both fields are required, a normal return means that
        // global_config has been set.
        read_record("ServerConfiguration", fields, [&](std::size_t k) {
            if (k == 0) {
                config.global_config =
                    std::make_shared<const ServerConfigurationBlock>(read_block());
            } else {
                config.ports.clear();
                read_map([&](std::string key) {
                    std::vector<ServerConfigurationPort> ports;
                    read_seq([&] { ports.push_back(read_port()); });
                    // A repeated key in `ports` replaces the earlier list; it is neither merged
                    // nor refused, unlike a repeated record field, which is a fault.
                    config.ports.insert_or_assign(std::move(key), std::move(ports));
                });
            }
        });
        // After the outer value only white space may follow, so "{...} x" is refused at the x.
        if (whitespace())
            throw peek_error("trailing characters");
        return config;
    }

  private:
    // ----- positions and faults

    Fault fault_at(std::size_t index, std::string message) const {
        std::uint64_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t k = 0; k < index; ++k) {
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return Fault{std::move(message), line, index - line_start};
    }
    // At the last byte read.
    Fault error(std::string message) const { return fault_at(i_, std::move(message)); }
    // At the byte about to be read.
    Fault peek_error(std::string message) const {
        return fault_at(std::min(i_ + 1, s_.size()), std::move(message));
    }

    // Used when the value has the wrong kind, such as a string where a number belongs;
    // invalid_value below is for the right kind with an unacceptable value, such as 70000 for a
    // u16. Both report the last byte consumed.
    Fault invalid_type(std::string_view found, std::string_view expected) const {
        return error(fmt::format("invalid type: {}, expected {}", found, expected));
    }
    Fault invalid_value(std::string_view found, std::string_view expected) const {
        return error(fmt::format("invalid value: {}, expected {}", found, expected));
    }

    // ----- bytes

    bool at_end() const { return i_ >= s_.size(); }
    // Callers must have ruled out the end of the text, through at_end or whitespace, before they
    // peek or eat.
    char peek_char() const { return s_[i_]; }
    void eat() { ++i_; }

    // Skips white space; returns the next byte, if any, without consuming it.
    std::optional<char> whitespace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                return c;
            ++i_;
        }
        return std::nullopt;
    }

    // Called on each opening bracket that is read into the model, before it is consumed, so the
    // fault points at the bracket itself. The budget starts at 128 and reaching 0 is the fault,
    // hence 127 open levels pass and the 128th is refused. This bounds the recursion, because
    // blocks contain entries that contain blocks.
    void enter() {
        if (--remaining_depth_ == 0)
            throw peek_error("recursion limit exceeded");
    }
    // Must pair with enter on each normal return. A throw skips it, which does no harm because a
    // reader is not used again after a fault.
    void leave() { ++remaining_depth_; }

    // Checks the rest of a literal after its first letter, for example "rue" after 't'. What comes
    // after the literal is not looked at: in "nullx" the x is left for the next structural check
    // to refuse.
    void parse_ident(std::string_view rest) {
        for (char expected : rest) {
            if (at_end())
                throw error("EOF while parsing a value");
            const char c = s_[i_++];
            if (c != expected)
                throw error("expected ident");
        }
    }

    // ----- scalars

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // After an optional '-' has been consumed.
    ParsedNumber parse_number(bool positive, bool ignore) {
        // For a negative number the '-' is already behind the cursor, so the start goes back one
        // byte to include the sign in the text handed to to_double.
        const std::size_t start = positive ? i_ : i_ - 1;
        if (at_end())
            throw error("EOF while parsing a value");
        const char first = s_[i_++];
        // A leading zero must stand alone: "0" and "0.5" pass, while "01" is refused at the 1.
        if (first == '0') {
            if (!at_end() && is_digit(peek_char()))
                throw peek_error("invalid number");
        } else if (is_digit(first)) {
            while (!at_end() && is_digit(peek_char()))
                eat();
        } else {
            throw error("invalid number");
        }
        bool is_float = false;
        if (!at_end() && peek_char() == '.') {
            eat();
            if (at_end())
                throw peek_error("EOF while parsing a value");
            if (!is_digit(peek_char()))
                throw peek_error("invalid number");
            while (!at_end() && is_digit(peek_char()))
                eat();
            is_float = true;
        }
        if (!at_end() && (peek_char() == 'e' || peek_char() == 'E')) {
            eat();
            if (!at_end() && (peek_char() == '+' || peek_char() == '-'))
                eat();
            if (at_end())
                throw error("EOF while parsing a value");
            if (!is_digit(s_[i_++]))
                throw error("invalid number");
            while (!at_end() && is_digit(peek_char()))
                eat();
            is_float = true;
        }
        // A skipped number is checked for its grammar only. Leaving before the conversion means
        // that 1e999 under an unknown key is accepted, whereas in a field that is read it is out
        // of range.
        if (ignore)
            return {};
        const std::string_view text = s_.substr(start, i_ - start);
        if (!is_float) {
            // Integers are converted without their sign, as an unsigned magnitude, so that the
            // full ranges of both 64-bit types can be tested without signed overflow.
            const std::string_view digits = positive ? text : text.substr(1);
            std::uint64_t magnitude = 0;
            auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (ec == std::errc() && ptr == digits.data() + digits.size()) {
                if (positive)
                    return {magnitude};
                // A signed 64-bit integer reaches one further below zero than above, so a
                // magnitude of exactly 2^63 is still allowed. Negating in unsigned arithmetic and
                // then casting gives the minimum value for it, where negating a signed value would
                // overflow.
                if (magnitude <= (std::uint64_t{1} << 63)) {
                    return {static_cast<std::int64_t>(0 - magnitude)};
                }
            }
        }
        // Reached by numbers with a fraction or exponent and by integers that do not fit:
        // 18446744073709551616 is one above the unsigned maximum and becomes a double instead of
        // failing here. Only overflow to infinity is a fault; a tiny value may round to zero.
        const double v = to_double(text);
        if (std::isinf(v))
            throw error("number out of range");
        return {v};
    }

    static double to_double(std::string_view text) {
        // strtod follows the process locale; the C locale keeps '.' the decimal point.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        // strtod needs a terminated string, while the view points into the middle of the document.
        const std::string copy(text);
        return strtod_l(copy.c_str(), nullptr, c_locale);
    }

    // Reads a number, or reports whatever else stands there as an invalid type with `expected` as
    // the wanted kind. The typed number readers go through it and then narrow the result.
    ParsedNumber read_number_or(std::string_view expected) {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p == '-') {
            eat();
            return parse_number(false, false);
        }
        if (is_digit(*p))
            return parse_number(true, false);
        throw peek_invalid_type(expected);
    }

    // Returns an integer from 0 to `max`. With a `max` of 65535, 70000 gives "invalid value:
    // integer `70000`, expected u16", while 8080.0 is an invalid type, since a float is refused
    // even when it is whole.
    std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max) {
        const ParsedNumber n = read_number_or(expected);
        if (auto* u = std::get_if<std::uint64_t>(&n.value)) {
            if (*u > max)
                throw invalid_value(fmt::format("integer `{}`", *u), expected);
            return *u;
        }
        if (auto* i = std::get_if<std::int64_t>(&n.value)) {
            // "-0" arrives as a signed 0 and is accepted as 0; other signed values are negative
            // and refused. No comparison with `max` is needed for that one value.
            if (*i < 0)
                throw invalid_value(fmt::format("integer `{}`", *i), expected);
            return static_cast<std::uint64_t>(*i);
        }
        throw invalid_type(
            fmt::format("floating point `{}`", describe_float(std::get<double>(n.value))),
            expected);
    }

    std::int64_t read_i64() {
        const ParsedNumber n = read_number_or("i64");
        if (auto* u = std::get_if<std::uint64_t>(&n.value)) {
            // The unsigned form reaches beyond the signed range, so 9223372036854775808 is refused
            // here where a plain cast would turn it negative.
            if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw invalid_value(fmt::format("integer `{}`", *u), "i64");
            }
            return static_cast<std::int64_t>(*u);
        }
        if (auto* i = std::get_if<std::int64_t>(&n.value))
            return *i;
        throw invalid_type(
            fmt::format("floating point `{}`", describe_float(std::get<double>(n.value))), "i64");
    }

    // Integers are accepted for a float, so 5 reads as 5.0. Those beyond 2^53 may be rounded to
    // the nearest double.
    double read_f64() {
        const ParsedNumber n = read_number_or("f64");
        if (auto* u = std::get_if<std::uint64_t>(&n.value))
            return static_cast<double>(*u);
        if (auto* i = std::get_if<std::int64_t>(&n.value))
            return static_cast<double>(*i);
        return std::get<double>(n.value);
    }

    bool read_bool() {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p == 't') {
            eat();
            parse_ident("rue");
            return true;
        }
        if (*p == 'f') {
            eat();
            parse_ident("alse");
            return false;
        }
        throw peek_invalid_type("a boolean");
    }

    // After the opening quote has been consumed. With `ignore`, lone surrogates are accepted
    // and nothing is kept.
    std::string parse_string(bool ignore = false) {
        std::string out;
        for (;;) {
            if (at_end())
                throw error("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                eat();
                // Raw bytes are copied as they come, so the finished string is checked once as a
                // whole. The closing quote has been consumed by then, and the fault points at it,
                // not at the bad byte.
                if (!ignore && !is_valid_utf8(out))
                    throw error("invalid unicode code point");
                return out;
            }
            if (c == '\\') {
                eat();
                parse_escape(out, ignore);
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                // Consuming the byte first makes the fault point at the control character itself.
                // Line breaks and tabs in a string are therefore only possible as escapes.
                eat();
                throw error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            out += c;
            eat();
        }
    }

    std::uint32_t hex_escape() {
        if (s_.size() - i_ < 4) {
            // Moving the cursor to the end places the fault at the end of the text instead of at
            // the 'u'.
            i_ = s_.size();
            throw error("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        const std::string_view digits = s_.substr(i_, 4);
        i_ += 4;
        for (char d : digits) {
            // Each digit adds four bits at the low end, so "00e9" builds up to 0xe9. The cursor is
            // already past the four digits, which is why a bad digit is reported at the last of
            // them.
            v <<= 4;
            if (d >= '0' && d <= '9') {
                v |= static_cast<std::uint32_t>(d - '0');
            } else if (d >= 'a' && d <= 'f') {
                v |= static_cast<std::uint32_t>(d - 'a' + 10);
            } else if (d >= 'A' && d <= 'F') {
                v |= static_cast<std::uint32_t>(d - 'A' + 10);
            } else {
                throw error("invalid escape");
            }
        }
        return v;
    }

    // Handles what follows a backslash that has been consumed and appends the character it stands
    // for. The short escapes return from the switch; only 'u' leaves it and goes on to the
    // hexadecimal part.
    void parse_escape(std::string& out, bool ignore) {
        if (at_end())
            throw error("EOF while parsing a string");
        const char c = s_[i_++];
        switch (c) {
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case '/':
                out += '/';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:
                throw error("invalid escape");
        }
        const std::uint32_t n1 = hex_escape();
        // When skipping, the four digits are checked but their value is not, so the second half of
        // a surrogate pair is simply met as an escape of its own. This return must come before the
        // checks below, which would refuse values that a skipped string may hold.
        if (ignore)
            return;
        // The value would be cut there on its way into the C library (a root of
        // "/srv/www\u0000/etc" serving /srv/www), as a raw NUL would in the native language.
        if (n1 == 0)
            throw error("NUL character (U+0000) is not allowed");
        if (n1 >= 0xdc00 && n1 <= 0xdfff)
            throw error("lone leading surrogate in hex escape");
        if (n1 < 0xd800 || n1 > 0xdbff) {
            append_utf8(out, n1);
            return;
        }
        for (char expected : {'\\', 'u'}) {
            if (at_end())
                throw error("EOF while parsing a string");
            if (s_[i_++] != expected)
                throw error("unexpected end of hex escape");
        }
        const std::uint32_t n2 = hex_escape();
        if (n2 < 0xdc00 || n2 > 0xdfff)
            throw error("lone leading surrogate in hex escape");
        append_utf8(out, (((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
    }

    std::string read_string(std::string_view expected = "a string") {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p != '"')
            throw peek_invalid_type(expected);
        eat();
        return parse_string();
    }

    // Reads `null` (returning false) or leaves the input alone (returning true).
    bool present() {
        // At the end of the text this also returns true, which leaves the end-of-file fault to the
        // reader called next. Optional fields call it first, so null and an absent field have the
        // same result.
        const auto p = whitespace();
        if (p && *p == 'n') {
            eat();
            parse_ident("ull");
            return false;
        }
        return true;
    }

    // Describes the value at the input for an invalid-type message, reading scalars as it goes.
    Fault peek_invalid_type(std::string_view expected) {
        // The fault is returned, not thrown, so callers write `throw peek_invalid_type(...)`. A
        // malformed scalar throws its own fault from inside instead: "trux" is reported as
        // "expected ident", not as a wrong type. Arrays and objects are not consumed, so their
        // position is the last byte before the bracket.
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        switch (*p) {
            case 'n':
                eat();
                parse_ident("ull");
                return invalid_type("null", expected);
            case 't':
                eat();
                parse_ident("rue");
                return invalid_type("boolean `true`", expected);
            case 'f':
                eat();
                parse_ident("alse");
                return invalid_type("boolean `false`", expected);
            case '"': {
                eat();
                const std::string text = parse_string();
                return invalid_type(fmt::format("string {}", describe_string(text)), expected);
            }
            case '[':
                return invalid_type("sequence", expected);
            case '{':
                return invalid_type("map", expected);
            default:
                break;
        }
        if (*p == '-' || is_digit(*p)) {
            const bool positive = *p != '-';
            if (!positive)
                eat();
            const ParsedNumber n = parse_number(positive, false);
            std::string found;
            if (auto* u = std::get_if<std::uint64_t>(&n.value)) {
                found = fmt::format("integer `{}`", *u);
            } else if (auto* i = std::get_if<std::int64_t>(&n.value)) {
                found = fmt::format("integer `{}`", *i);
            } else {
                found =
                    fmt::format("floating point `{}`", describe_float(std::get<double>(n.value)));
            }
            return invalid_type(found, expected);
        }
        // Nothing that can start a JSON value stands here, so the fault concerns the syntax and
        // `expected` is not mentioned.
        return peek_error("expected value");
    }

    // ----- objects and arrays

    // The next key of an object whose '{' has been consumed, or nothing at its '}' (which is
    // left for end_object).
    std::optional<std::string> next_key(bool& first) {
        // `first` belongs to the caller, starts as true and is cleared by the first key; it tells
        // whether a comma must come before the key. The result is empty only at '}', so an empty
        // string is still a key and does not end the caller's loop.
        auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing an object");
        if (*p == '}')
            return std::nullopt;
        if (*p == ',' && !first) {
            eat();
            p = whitespace();
        } else if (first) {
            first = false;
        } else {
            throw peek_error("expected `,` or `}`");
        }
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p == '"') {
            eat();
            return parse_string();
        }
        // Reached after a comma, as in {"a":1,}. It gets its own message because '}' would have
        // been accepted before that comma.
        if (*p == '}')
            throw peek_error("trailing comma");
        throw peek_error("key must be a string");
    }

    void object_colon() {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing an object");
        if (*p != ':')
            throw peek_error("expected `:`");
        eat();
    }

    void end_object() {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing an object");
        if (*p == '}') {
            eat();
            return;
        }
        if (*p == ',')
            throw peek_error("trailing comma");
        throw peek_error("trailing characters");
    }

    // Whether another element follows in an array whose '[' has been consumed.
    bool next_element(bool& first) {
        // Follows the same comma rule as next_key but does not read the element. On true the
        // cursor is at the element's first byte, and the caller has to consume exactly that
        // element before asking again; on false the ']' is left for end_array.
        auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a list");
        if (*p == ']')
            return false;
        if (*p == ',' && !first) {
            eat();
            p = whitespace();
        } else if (first) {
            first = false;
        } else {
            throw peek_error("expected `,` or `]`");
        }
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p == ']')
            throw peek_error("trailing comma");
        return true;
    }

    void end_array() {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a list");
        if (*p == ']') {
            eat();
            return;
        }
        // The callers with a fixed number of elements can arrive here with more input left. The
        // comma is consumed to tell the two cases apart: [a,b,] is a trailing comma, whereas
        // [a,b,c] for two elements is reported as trailing characters at the c.
        if (*p == ',') {
            eat();
            const auto q = whitespace();
            if (q && *q == ']')
                throw peek_error("trailing comma");
        }
        throw peek_error("trailing characters");
    }

    // Skips one value of any shape; nesting here is not limited.
    void ignore_value() {
        // Holds the opening bracket of each container still open. Keeping it on the heap instead
        // of recursing means that deep nesting under an unknown key does not use up the call
        // stack. For {"a":[1,2]} it grows to "{[", drops to "{" at ']' and is empty at '}', which
        // ends the skip.
        std::vector<char> stack;
        for (;;) {
            auto p = whitespace();
            if (!p)
                throw peek_error("EOF while parsing a value");
            bool opened = false;
            switch (*p) {
                case 'n':
                    eat();
                    parse_ident("ull");
                    break;
                case 't':
                    eat();
                    parse_ident("rue");
                    break;
                case 'f':
                    eat();
                    parse_ident("alse");
                    break;
                case '-':
                    eat();
                    parse_number(false, true);
                    break;
                case '"':
                    eat();
                    parse_string(true);
                    break;
                case '[':
                case '{':
                    eat();
                    stack.push_back(*p);
                    opened = true;
                    break;
                default:
                    if (is_digit(*p)) {
                        parse_number(true, true);
                        break;
                    }
                    throw peek_error("expected value");
            }
            // A comma may only follow a complete value. Straight after an opening bracket there is
            // none yet, so "[,1]" is not taken as a separator and fails as a missing value in the
            // next round.
            bool accept_comma = !opened;
            if (stack.empty())
                return;
            // Close every container that ends here, then move to the next member.
            for (;;) {
                const char frame = stack.back();
                const auto q = whitespace();
                if (!q) {
                    throw peek_error(frame == '[' ? "EOF while parsing a list"
                                                  : "EOF while parsing an object");
                }
                if (*q == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
                    eat();
                    stack.pop_back();
                    if (stack.empty())
                        return;
                    // The container just closed is itself a complete value in its parent, so a
                    // comma or the parent's own closing bracket may follow.
                    accept_comma = true;
                    continue;
                }
                if (accept_comma) {
                    throw peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                }
                break;
            }
            // In an object the key and colon have to be consumed here, because the outer loop
            // expects to start at a value. Arrays go straight back to it.
            if (stack.back() == '{') {
                const auto k = whitespace();
                if (!k)
                    throw peek_error("EOF while parsing an object");
                if (*k != '"')
                    throw peek_error("key must be a string");
                eat();
                parse_string(true);
                object_colon();
            }
        }
    }

    // A record: an object keyed by field names (any order, unknown keys skipped) or an array of
    // every field in declared order.
    template <typename ReadField>
    void read_record(std::string_view name, std::span<const FieldSpec> fields,
                     ReadField&& read_field) {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p == '{') {
            enter();
            eat();
            // Records which known fields have come, for the duplicate and the missing checks.
            // Unknown keys are not recorded, so they may repeat freely.
            std::vector<bool> seen(fields.size(), false);
            bool first = true;
            while (auto key = next_key(first)) {
                std::size_t k = 0;
                while (k < fields.size() && fields[k].name != *key)
                    ++k;
                if (k == fields.size()) {
                    object_colon();
                    ignore_value();
                    continue;
                }
                if (seen[k])
                    throw error(fmt::format("duplicate field `{}`", fields[k].name));
                seen[k] = true;
                object_colon();
                read_field(k);
            }
            end_object();
            leave();
            // The check runs after '}' was consumed, so a missing field is reported at the end of
            // its object. Only the first one in declared order is named. Optional fields that did
            // not come keep the model's default.
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (!seen[k] && fields[k].required) {
                    throw error(fmt::format("missing field `{}`", fields[k].name));
                }
            }
            return;
        }
        if (*p == '[') {
            enter();
            eat();
            bool first = true;
            // In the array form position replaces the name, so optional fields have to be written
            // too, as null if need be. A span is [3,7,null]; [3,7] fails with "invalid length 2,
            // expected struct ServerConfigurationSpan with 3 elements".
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (!next_element(first)) {
                    end_array();
                    throw error(
                        fmt::format("invalid length {}, expected struct {} with {} elements", k,
                                    name, fields.size()));
                }
                read_field(k);
            }
            end_array();
            leave();
            return;
        }
        throw peek_invalid_type(fmt::format("struct {}", name));
    }

    template <typename ReadEntry>
    void read_map(ReadEntry&& read_entry) {
        // Hands each key to `read_entry` with the cursor after the colon; the callback has to
        // consume exactly one value. Repeated keys are passed on as they come, so what happens to
        // them is up to the callback, and the ones here let the last win.
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p != '{')
            throw peek_invalid_type("a map");
        enter();
        eat();
        bool first = true;
        while (auto key = next_key(first)) {
            object_colon();
            read_entry(std::move(*key));
        }
        end_object();
        leave();
    }

    template <typename ReadElement>
    void read_seq(ReadElement&& read_element) {
        // `read_element` takes no index and must consume one element per call. An empty array is
        // fine and calls it zero times.
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p != '[')
            throw peek_invalid_type("a sequence");
        enter();
        eat();
        bool first = true;
        while (next_element(first))
            read_element();
        end_array();
        leave();
    }

    // A fixed-length array (a tuple): `read_element(k)` for each of `count` elements.
    template <typename ReadElement>
    void read_tuple(std::string_view expected, std::string_view length_text, std::size_t count,
                    ReadElement&& read_element) {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p != '[')
            throw peek_invalid_type(expected);
        enter();
        eat();
        bool first = true;
        // A short array fails here with the number of elements found, a long one in end_array. On
        // return `read_element` has thus run exactly once for each index, in ascending order.
        for (std::size_t k = 0; k < count; ++k) {
            if (!next_element(first)) {
                end_array();
                throw error(fmt::format("invalid length {}, expected {}", k, length_text));
            }
            read_element(k);
        }
        end_array();
        leave();
    }

    // ----- tagged unions

    std::size_t variant_index(const std::string& name,
                              std::span<const std::string_view> names) const {
        // Names are compared exactly, including case. A miss lists the choices: "unknown variant
        // `Foo`, expected `String` or `Variable`".
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k] == name)
                return k;
        }
        throw error(fmt::format("unknown variant `{}`, expected {}", name, variant_list(names)));
    }

    // Reads the start of an externally tagged union. Returns the variant index and whether it
    // came in object form (then the payload follows and close_variant must be called).
    std::pair<std::size_t, bool> open_variant(std::span<const std::string_view> names) {
        const auto p = whitespace();
        if (!p)
            throw peek_error("EOF while parsing a value");
        if (*p == '{') {
            // The union's object counts as one nesting level, which stays open while the payload
            // is read; close_variant gives it back. The plain string form opens no level, so
            // close_variant must not be called for it.
            enter();
            eat();
            const std::string name = read_string("variant identifier");
            const std::size_t k = variant_index(name, names);
            object_colon();
            return {k, true};
        }
        if (*p == '"') {
            eat();
            const std::string name = parse_string();
            return {variant_index(name, names), false};
        }
        throw peek_error("expected value");
    }

    void close_variant() {
        leave();
        // The object may hold a single tag, so anything but '}' after the payload is a fault, a
        // comma with a second tag included.
        const auto p = whitespace();
        if (!p)
            throw error("EOF while parsing an object");
        if (*p != '}')
            throw error("expected value");
        eat();
    }

    // ----- the model

    std::optional<ServerConfigurationSpan> read_optional_span() {
        // The outer caller has already matched the field or tuple position, so this covers only
        // the choice between null and a span.
        if (!present())
            return std::nullopt;
        return read_span();
    }

    ServerConfigurationSpan read_span() {
        ServerConfigurationSpan span;
        static constexpr FieldSpec fields[] = {{"line", true}, {"column", true}, {"file", false}};
        read_record("ServerConfigurationSpan", fields, [&](std::size_t k) {
            // Line and column are read with the full 64-bit range, so no value that parses as an
            // unsigned integer is refused.
            constexpr auto usize_max = std::numeric_limits<std::uint64_t>::max();
            if (k == 0) {
                span.line = read_unsigned("usize", usize_max);
            } else if (k == 1) {
                span.column = read_unsigned("usize", usize_max);
            } else {
                span.file.reset();
                if (present())
                    span.file = read_string();
            }
        });
        return span;
    }

    ServerConfigurationBlock read_block() {
        ServerConfigurationBlock block;
        static constexpr FieldSpec fields[] = {
            {"directives", true}, {"matchers", true}, {"span", false}};
        read_record("ServerConfigurationBlock", fields, [&](std::size_t k) {
            if (k == 0) {
                // The directives are collected in a local map because the block holds them through
                // a pointer to const: once stored they can no longer be changed. The field is
                // required, so a block that was read successfully has this pointer set, and
                // block_json relies on it.
                DirectiveMap directives;
                read_map([&](std::string name) {
                    std::vector<ServerConfigurationDirectiveEntry> entries;
                    read_seq([&] { entries.push_back(read_entry()); });
                    directives.insert_or_assign(std::move(name), std::move(entries));
                });
                block.directives = std::make_shared<const DirectiveMap>(std::move(directives));
            } else if (k == 1) {
                block.matchers.clear();
                read_map([&](std::string name) {
                    auto matcher = read_matcher();
                    block.matchers.insert_or_assign(std::move(name), std::move(matcher));
                });
            } else {
                block.span = read_optional_span();
            }
        });
        return block;
    }

    ServerConfigurationDirectiveEntry read_entry() {
        ServerConfigurationDirectiveEntry entry;
        static constexpr FieldSpec fields[] = {
            {"args", true}, {"children", false}, {"span", false}};
        read_record("ServerConfigurationDirectiveEntry", fields, [&](std::size_t k) {
            if (k == 0) {
                entry.args.clear();
                read_seq([&] { entry.args.push_back(read_value()); });
            } else if (k == 1) {
                entry.children.reset();
                // Here the model nests: a directive entry may hold a whole block, which holds
                // further entries. The depth budget in enter is what ends this recursion on
                // extreme input.
                if (present())
                    entry.children = read_block();
            } else {
                entry.span = read_optional_span();
            }
        });
        return entry;
    }

    ServerConfigurationValue read_value() {
        // A value has the form {"Number":[80,null]}: a tag, then a pair of payload and span. The
        // span may be null but not left out, since the tuple needs both elements. A bare "Number"
        // is refused because there is no payload.
        auto [k, object_form] = open_variant(kValueVariants);
        if (!object_form)
            throw invalid_type("unit variant", "tuple variant");
        const std::string expected =
            fmt::format("tuple variant ServerConfigurationValue::{}", kValueVariants[k]);
        ServerConfigurationValue value;
        read_tuple(expected, expected + " with 2 elements", 2, [&](std::size_t e) {
            if (e == 1) {
                value.span = read_optional_span();
                return;
            }
            // The tag alone picks the reader, and no conversion between kinds is tried, except
            // that Float takes whole numbers. Each case has to store the type that stands at the
            // same index in the model's variant, or writing would use another tag.
            switch (k) {
                case 0:
                    value.value = read_string();
                    break;
                case 1:
                    value.value = read_i64();
                    break;
                case 2:
                    value.value = read_f64();
                    break;
                case 3:
                    value.value = read_bool();
                    break;
                default: {
                    ServerConfigurationValue::InterpolatedParts parts;
                    read_seq([&] { parts.push_back(read_part()); });
                    value.value = std::move(parts);
                }
            }
        });
        close_variant();
        return value;
    }

    InterpolationPart read_part() {
        // A part is a tag with a bare string, such as {"Variable":"name"}, without the pair and
        // span that a value has.
        auto [k, object_form] = open_variant(kPartVariants);
        if (!object_form)
            throw invalid_type("unit variant", "newtype variant");
        // Elements of a braced initializer are evaluated in order, and the string is consumed
        // here, before close_variant looks for the '}'.
        InterpolationPart part{
            k == 0 ? InterpolationPart::Kind::String : InterpolationPart::Kind::Variable,
            read_string()};
        close_variant();
        return part;
    }

    ServerConfigurationMatcher read_matcher() {
        ServerConfigurationMatcher matcher;
        static constexpr FieldSpec fields[] = {{"exprs", true}, {"span", false}};
        read_record("ServerConfigurationMatcher", fields, [&](std::size_t k) {
            if (k == 0) {
                matcher.exprs.clear();
                read_seq([&] { matcher.exprs.push_back(read_expr()); });
            } else {
                matcher.span = read_optional_span();
            }
        });
        return matcher;
    }

    ServerConfigurationMatcherExpr read_expr() {
        ServerConfigurationMatcherExpr expr;
        static constexpr FieldSpec fields[] = {{"left", true}, {"right", true}, {"op", true}};
        read_record("ServerConfigurationMatcherExpr", fields, [&](std::size_t k) {
            if (k == 0) {
                expr.left = read_operand();
            } else if (k == 1) {
                expr.right = read_operand();
            } else {
                expr.op = read_operator();
            }
        });
        return expr;
    }

    MatcherOperand read_operand() {
        auto [k, object_form] = open_variant(kOperandVariants);
        if (!object_form)
            throw invalid_type("unit variant", "newtype variant");
        MatcherOperand operand;
        // Identifier and String both carry text, so the tag is all that tells them apart;
        // Identifier is wrapped in its own type to keep the difference in the model.
        switch (k) {
            case 0:
                operand.value = MatcherOperand::Identifier{read_string()};
                break;
            case 1:
                operand.value = read_string();
                break;
            case 2:
                operand.value = read_i64();
                break;
            default:
                operand.value = read_f64();
                break;
        }
        close_variant();
        return operand;
    }

    MatcherOperator read_operator() {
        // An operator has no payload and may come as "Eq" or as {"Eq":null}. In the object form
        // the null has to be there and close_variant has to follow, to consume the '}' and give
        // back the nesting level.
        auto [k, object_form] = open_variant(kOperatorVariants);
        if (object_form) {
            const auto p = whitespace();
            if (!p)
                throw peek_error("EOF while parsing a value");
            if (*p != 'n')
                throw peek_invalid_type("unit");
            eat();
            parse_ident("ull");
            close_variant();
        }
        return static_cast<MatcherOperator>(k);
    }

    ServerConfigurationPort read_port() {
        ServerConfigurationPort port;
        static constexpr FieldSpec fields[] = {{"port", false}, {"hosts", true}};
        read_record("ServerConfigurationPort", fields, [&](std::size_t k) {
            if (k == 0) {
                port.port.reset();
                if (present()) {
                    // The limit of 65535 makes the narrowing cast lossless. Null or an absent
                    // field leaves the port empty, which is distinct from 0, a value accepted as a
                    // number.
                    port.port = static_cast<std::uint16_t>(read_unsigned("u16", 65535));
                }
                return;
            }
            port.hosts.clear();
            read_seq([&] {
                // Each host is a two-element array of filters and block. The locals are filled one
                // per element, and as read_tuple either delivers both or throws, a half-read host
                // is never added.
                ServerConfigurationHostFilters filters;
                ServerConfigurationBlock block;
                read_tuple("a tuple of size 2", "a tuple of size 2", 2, [&](std::size_t e) {
                    if (e == 0) {
                        filters = read_filters();
                    } else {
                        block = read_block();
                    }
                });
                port.hosts.emplace_back(std::move(filters), std::move(block));
            });
        });
        return port;
    }

    ServerConfigurationHostFilters read_filters() {
        ServerConfigurationHostFilters filters;
        static constexpr FieldSpec fields[] = {{"ip", false}, {"host", false}};
        read_record("ServerConfigurationHostFilters", fields, [&](std::size_t k) {
            if (k == 0) {
                filters.ip.reset();
                if (present())
                    filters.ip = read_ip();
            } else {
                filters.host.reset();
                if (present()) {
                    // Looked up by its lower-case form, like the native language's host names.
                    filters.host = read_string();
                    // Only the ASCII letters change, byte by byte, which leaves multi-byte UTF-8
                    // intact. "Example.COM" is stored as "example.com", and writing the model out
                    // again gives the lower-case form.
                    for (char& c : *filters.host) {
                        if (c >= 'A' && c <= 'Z')
                            c = static_cast<char>(c - 'A' + 'a');
                    }
                }
            }
        });
        return filters;
    }

    boost::asio::ip::address read_ip() {
        const std::string text = read_string("IP address");
        boost::system::error_code ec;
        // Plain addresses only: no zone index and nothing around the address.
        auto address = boost::asio::ip::make_address(text, ec);
        // The address parser itself accepts an IPv6 zone such as fe80::1%eth0, so the '%' has to
        // be looked for separately.
        if (ec || text.find('%') != std::string::npos || text.empty()) {
            throw error("invalid IP address syntax");
        }
        return address;
    }

    std::string_view s_;
    // The number of bytes consumed so far, and so the index of the next one. It never passes
    // s_.size(), on which the subtraction in hex_escape depends: each step forward comes after a
    // check that enough input is left.
    std::size_t i_ = 0;
    // Levels still available, one more than may be open at once; see enter.
    int remaining_depth_ = 128;
};

// ---------------------------------------------------------------------------------------------
// The writer: the model becomes a Boost.JSON tree (objects keep insertion order, so record keys
// come out in declared order), which is then pretty-printed.

namespace json = boost::json;

json::value span_json(const std::optional<ServerConfigurationSpan>& span) {
    // A missing span is written as null, not left out. That matters inside a value's pair, where
    // the reader requires the second element to be present.
    if (!span)
        return nullptr;
    json::object o;
    o["line"] = span->line;
    o["column"] = span->column;
    o["file"] = span->file ? json::value(*span->file) : json::value(nullptr);
    return o;
}

// Builds the one-key object that open_variant and close_variant read: {"name":payload}.
json::value tagged(std::string_view name, json::value payload) {
    json::object o;
    o[name] = std::move(payload);
    return o;
}

// Declared ahead because entries and blocks contain each other: entry_json calls block_json for
// children, and block_json calls entry_json for each directive entry.
json::value block_json(const ServerConfigurationBlock& block);

json::value value_json(const ServerConfigurationValue& value) {
    json::array pair;
    // Picks the JSON form by the stored type at compile time. Integers, doubles and booleans go in
    // unchanged and keep their JSON kind, which later lets pretty route a double through
    // write_double and print 1 as 1.0.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ServerConfigurationValue::InterpolatedParts>) {
                json::array parts;
                for (const auto& part : v) {
                    parts.push_back(
                        tagged(part.kind == InterpolationPart::Kind::String ? "String" : "Variable",
                               json::value(part.text)));
                }
                pair.push_back(std::move(parts));
            } else if constexpr (std::is_same_v<T, std::string>) {
                pair.push_back(json::value(v));
            } else {
                pair.push_back(v);
            }
        },
        value.value);
    pair.push_back(span_json(value.span));
    // The tag comes from the index of the active alternative, so the table's order has to match
    // the model. A port number 80 without a span comes out as {"Number":[80,null]}.
    return tagged(kValueVariants[value.value.index()], std::move(pair));
}

json::value operand_json(const MatcherOperand& operand) {
    // Unlike a value, an operand's payload is bare, with no pair and no span: {"Integer":5}.
    json::value payload = std::visit(
        [](const auto& v) -> json::value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MatcherOperand::Identifier>) {
                return json::value(v.name);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return json::value(v);
            } else {
                return v;
            }
        },
        operand.value);
    return tagged(kOperandVariants[operand.value.index()], std::move(payload));
}

json::value entry_json(const ServerConfigurationDirectiveEntry& entry) {
    json::object o;
    json::array args;
    for (const auto& a : entry.args)
        args.push_back(value_json(a));
    // The three keys are inserted in the order of the reader's field table, and children and span
    // are written as null when empty, which the reader takes back as absent.
    o["args"] = std::move(args);
    o["children"] = entry.children ? block_json(*entry.children) : json::value(nullptr);
    o["span"] = span_json(entry.span);
    return o;
}

json::value block_json(const ServerConfigurationBlock& block) {
    json::object o;
    json::object directives;
    // `directives` is dereferenced without a check, so a block built by hand must have it set
    // before it is written.
    for (const auto& [name, entries] : *block.directives) {
        json::array list;
        for (const auto& e : entries)
            list.push_back(entry_json(e));
        directives[name] = std::move(list);
    }
    o["directives"] = std::move(directives);
    json::object matchers;
    for (const auto& [name, matcher] : block.matchers) {
        json::object m;
        json::array exprs;
        for (const auto& e : matcher.exprs) {
            json::object x;
            x["left"] = operand_json(e.left);
            x["right"] = operand_json(e.right);
            // The operator's numeric value indexes the name table and is written as a plain
            // string, the shorter of the two forms that read_operator accepts.
            x["op"] = json::value(kOperatorVariants[static_cast<std::size_t>(e.op)]);
            exprs.push_back(std::move(x));
        }
        m["exprs"] = std::move(exprs);
        m["span"] = span_json(matcher.span);
        matchers[name] = std::move(m);
    }
    o["matchers"] = std::move(matchers);
    o["span"] = span_json(block.span);
    return o;
}

json::value configuration_json(const ServerConfiguration& config) {
    json::object o;
    // global_config must not be null here. A configuration from the reader meets this, as the
    // field is required there.
    o["global_config"] = block_json(*config.global_config);
    json::object ports;
    for (const auto& [protocol, list] : config.ports) {
        json::array out;
        for (const auto& port : list) {
            json::object p;
            p["port"] = port.port ? json::value(*port.port) : json::value(nullptr);
            json::array hosts;
            for (const auto& [filters, block] : port.hosts) {
                json::object f;
                f["ip"] = filters.ip ? json::value(filters.ip->to_string()) : json::value(nullptr);
                f["host"] = filters.host ? json::value(*filters.host) : json::value(nullptr);
                // Filters and block go out as a two-element array, the tuple form that read_port
                // expects for each host.
                hosts.push_back(json::array{std::move(f), block_json(block)});
            }
            p["hosts"] = std::move(hosts);
            out.push_back(std::move(p));
        }
        ports[protocol] = std::move(out);
    }
    o["ports"] = std::move(ports);
    return o;
}

// The layout of every JSON document the program prints: plain decimals for moderate
// exponents, otherwise d.ddde-7 with no leading zeros in the exponent, and 1 written 1.0 so
// that a Float stays recognisable as one.
void write_double(std::string& out, double v) {
    append_json_double(v, out);
}

// Appends `v` at the current end of `out`, without indenting its first line: the caller has
// already written the indent or the key. `indent` is the column of the enclosing line, used for
// the closing bracket, with members two spaces further in.
void pretty(std::string& out, const json::value& v, std::size_t indent) {
    switch (v.kind()) {
        case json::kind::object: {
            const auto& o = v.get_object();
            if (o.empty()) {
                // Empty containers stay on one line. Without this return they would be spread over
                // two lines with nothing between the brackets.
                out += "{}";
                return;
            }
            out += "{\n";
            std::size_t n = 0;
            for (const auto& member : o) {
                out.append(indent + 2, ' ');
                // The key goes through the serializer so that it is quoted and escaped like a
                // string value.
                out += json::serialize(json::string_view(member.key()));
                out += ": ";
                pretty(out, member.value(), indent + 2);
                // The separator depends on whether more members follow, so the last one gets only
                // a line break and no trailing comma.
                out += ++n < o.size() ? ",\n" : "\n";
            }
            out.append(indent, ' ');
            out += '}';
            return;
        }
        case json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (std::size_t k = 0; k < a.size(); ++k) {
                out.append(indent + 2, ' ');
                pretty(out, a[k], indent + 2);
                out += k + 1 < a.size() ? ",\n" : "\n";
            }
            out.append(indent, ' ');
            out += ']';
            return;
        }
        // Doubles are kept away from the serializer used for the other scalars, because Boost.JSON
        // writes them in exponent form, 1.0 as 1E0.
        case json::kind::double_:
            write_double(out, v.get_double());
            return;
        default:
            out += json::serialize(v);
            return;
    }
}

}  // namespace

tl::expected<ServerConfiguration, ConfigurationJsonError> read_configuration_json(
    std::string_view text) {
    try {
        return Reader(text).read_document();
    } catch (Fault& f) {
        return tl::unexpected(ConfigurationJsonError{
            fmt::format("{} at line {} column {}", f.message, f.line, f.column), f.line, f.column});
    }
}

std::string write_configuration_json(const ServerConfiguration& configuration) {
    // The text ends at the closing brace, without a line break after it.
    std::string out;
    pretty(out, configuration_json(configuration), 0);
    return out;
}

}  // namespace tarvex::core
