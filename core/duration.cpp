/*
 * Turns configuration values into nanoseconds. Text goes through parse_duration, which trims it,
 * splits off a unit letter, has parse_float read the rest and scales the result to seconds;
 * numbers and floats skip the text steps. Fractional amounts end in seconds_to_nanos, the one
 * place that rounds, and results too long for the type are clamped there or, for whole numbers, in
 * value_as_duration.
 */
#include "core/duration.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace tarvex::core {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// `lower` must already be in lower case, since only `text` is folded; the folding covers ASCII
// letters and ignores the locale.
bool equals_ignore_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a decimal floating-point number: an optional sign, digits with an optional fraction
// (not both sides empty), an optional exponent, or inf, infinity or nan in any case. Nothing
// else is accepted: no hexadecimal, no surrounding text. The error is the parser's message.
Result<double> parse_float(std::string_view text) {
    if (text.empty()) {
        return make_error("cannot parse float from empty string");
    }
    auto invalid = [] { return make_error("invalid float literal"); };
    // The sign is taken off here and applied at the end, because std::from_chars does not accept a
    // leading plus.
    bool negative = false;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (equals_ignore_case(body, "nan")) {
        return std::numeric_limits<double>::quiet_NaN();
    }

    std::size_t i = 0;
    std::size_t int_digits = 0;
    // "0012" has four integer digits but two significant ones. The distinction matters only when
    // the number does not fit a double and its size must be judged from the digits.
    std::size_t int_significant = 0;  // integer digits after leading zeros
    while (i < body.size() && is_digit(body[i])) {
        if (int_significant > 0 || body[i] != '0') {
            ++int_significant;
        }
        ++int_digits;
        ++i;
    }
    std::size_t frac_digits = 0;
    // Zeros between the point and the first nonzero digit: "0.0005" gives 3.
    std::size_t frac_leading_zeros = 0;
    bool frac_nonzero = false;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            if (!frac_nonzero) {
                if (body[i] == '0') {
                    ++frac_leading_zeros;
                } else {
                    frac_nonzero = true;
                }
            }
            ++frac_digits;
            ++i;
        }
    }
    // A digit on either side of the point is enough: "5." and ".5" pass, while ".", "+" and "e5"
    // are refused.
    if (int_digits == 0 && frac_digits == 0) {
        return invalid();
    }
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            exponent_negative = body[i] == '-';
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            // Growth stops once the exponent reaches ten digits, so it stays far inside 64 bits
            // however many digits are written. The remaining digits are still consumed, so a huge
            // exponent counts as out of range and not as a syntax error.
            if (exponent < 1'000'000'000) {
                exponent = exponent * 10 + (body[i] - '0');
            }
            ++exponent_digits;
            ++i;
        }
        if (exponent_digits == 0) {
            return invalid();
        }
        if (exponent_negative) {
            exponent = -exponent;
        }
    }
    // Anything left over, such as the "x" in "1.5x", makes the whole text invalid.
    if (i != body.size()) {
        return invalid();
    }

    double value = 0.0;
    auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone when it does not fit; decide by the magnitude.
        const bool zero = int_significant == 0 && !frac_nonzero;
        // The magnitude is the power of ten just above the first nonzero digit. "1e400" gives 1 +
        // 400 = 401 and becomes infinity; "0.001e-400" gives -400 - 2 = -402 and becomes zero.
        std::int64_t magnitude = int_significant > 0
                                     ? static_cast<std::int64_t>(int_significant) + exponent
                                     : exponent - static_cast<std::int64_t>(frac_leading_zeros);
        value = (!zero && magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return invalid();
    }
    return negative ? -value : value;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// x seconds (finite, not negative) as nanoseconds, rounded to the nearest with ties to even;
// clamped to the longest representable duration.
std::chrono::nanoseconds seconds_to_nanos(long double seconds) {
    long double nanos = std::nearbyint(seconds * static_cast<long double>(kNanosPerSecond));
    // The comparison must come before the cast, as converting a floating-point value outside the
    // int64 range is undefined behaviour.
    if (nanos >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // The word serves twice: it appears in the error messages, and as long as it still reads
    // "duration" it shows that no unit letter was found.
    std::string_view unit_word = "duration";
    std::int64_t unit_seconds = 1;
    std::string_view number = trimmed;
    if (!trimmed.empty()) {
        switch (trimmed.back()) {
            case 'h':
            case 'H':
                unit_word = "hours";
                unit_seconds = 3600;
                break;
            case 'm':
            case 'M':
                unit_word = "minutes";
                unit_seconds = 60;
                break;
            case 's':
            case 'S':
                unit_word = "seconds";
                unit_seconds = 1;
                break;
            case 'd':
            case 'D':
                unit_word = "days";
                unit_seconds = 86400;
                break;
            default:
                break;
        }
        if (unit_word != "duration") {
            // The second trim allows a space before the unit: "2 d" leaves "2", which becomes
            // 172800 seconds. "1.5h" leaves "1.5", which becomes 5400 seconds.
            number = trim(trimmed.substr(0, trimmed.size() - 1));
        }
    }

    Result<double> parsed = parse_float(number);
    if (!parsed) {
        return make_error("Invalid {} '{}': {}", unit_word, trimmed, parsed.error().message());
    }
    const double x = *parsed;
    // Infinity arrives here both from the words "inf" and "infinity" and from a number too big for
    // a double, such as "1e400".
    if (!std::isfinite(x)) {
        return make_error("Invalid {} '{}': value is not finite", unit_word, trimmed);
    }
    if (x < 0) {
        return make_error("Invalid {} '{}': value is negative", unit_word, trimmed);
    }
    const long double seconds = static_cast<long double>(x) * unit_seconds;
    // The limit is 2^63 seconds, not nanoseconds. "300000d" is 25920000000 seconds, which passes
    // and is clamped to the maximum, while "1e19" is refused.
    if (seconds > 9223372036854775808.0L) {
        return make_error("Invalid {} '{}': value is too large", unit_word, trimmed);
    }
    return seconds_to_nanos(seconds);
}

std::optional<std::chrono::nanoseconds> value_as_duration(const ServerConfigurationValue& value) {
    if (const std::int64_t* n = value.as_number()) {
        // A negative count is no duration, as for every other form.
        if (*n < 0) {
            return std::nullopt;
        }
        // The quotient is 9223372036, the largest whole count of seconds whose nanoseconds fit in
        // 64 bits. Without this test, the conversion below would overflow for 9223372037 and
        // above.
        if (*n > std::chrono::nanoseconds::max().count() / kNanosPerSecond) {
            return std::chrono::nanoseconds::max();
        }
        return std::chrono::seconds(*n);
    }
    if (const double* x = value.as_float()) {
        // The upper bound is 2^64 seconds: 1e10 passes and is clamped, while 2e19 gives none.
        // Testing for finiteness first also removes NaN, which would slip through both
        // comparisons.
        if (!std::isfinite(*x) || *x < 0 || *x >= 18446744073709551616.0) {
            return std::nullopt;
        }
        return seconds_to_nanos(static_cast<long double>(*x));
    }
    if (const std::string* s = value.as_string()) {
        auto parsed = parse_duration(*s);
        if (!parsed) {
            return std::nullopt;
        }
        return *parsed;
    }
    return std::nullopt;
}

}  // namespace tarvex::core
