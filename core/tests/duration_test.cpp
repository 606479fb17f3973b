/*
 * Pins down how duration text and configuration values become nanoseconds, including rounding,
 * limits and exact error texts. parse_duration explains each failure, while value_as_duration
 * accepts several value kinds and merely gives no value when one does not fit. Both clamp results
 * that are too long for nanoseconds instead of letting them wrap.
 */
#include "core/duration.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarvex::core {
namespace {

using std::chrono::nanoseconds;

struct DurationCase {
    std::string_view text;
    std::int64_t nanos;
};

TEST(ParseDuration, ReadsNumbersWithUnits) {
    // A number without a unit counts as seconds, and units ignore case. "1.5h" is 1.5 * 3600 =
    // 5400 s. For the ties, 1/1024 s is 976562.5 ns and goes down to 976562, while 3/1024 s is
    // 2929687.5 ns and goes up to 2929688.
    const DurationCase cases[] = {
        {"90", 90'000'000'000},
        {"90s", 90'000'000'000},
        {"90S", 90'000'000'000},
        {"1.5h", 5'400'000'000'000},
        {"2 d", 172'800'000'000'000},
        {"  10m  ", 600'000'000'000},
        {"10M", 600'000'000'000},
        {"0.5s", 500'000'000},
        {"0.0000000004s", 0},
        // 1/1024 s and 3/1024 s lie exactly halfway between two nanoseconds: ties go to even.
        {"0.0009765625", 976'562},
        {"0.0029296875s", 2'929'688},
        {".5m", 30'000'000'000},
        {"5.", 5'000'000'000},
        {"+3s", 3'000'000'000},
        {"1e2", 100'000'000'000},
        {"2.5E-1s", 250'000'000},
        {"-0", 0},
        {"1e-400", 0},
    };
    for (const auto& c : cases) {
        auto parsed = parse_duration(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(parsed->count(), c.nanos) << c.text;
    }
}

TEST(ParseDuration, LongDurationsAreClampedNotWrapped) {
    // 2^63 seconds is accepted but is far beyond what nanoseconds can count.
    auto parsed = parse_duration("9223372036854775808s");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, nanoseconds::max());
    // A million days are 8.64e19 ns, past the limit of about 9.22e18, although the count of
    // seconds is still small.
    auto years = parse_duration("1000000d");
    ASSERT_TRUE(years);
    EXPECT_EQ(*years, nanoseconds::max());
}

struct ErrorCase {
    std::string_view text;
    std::string_view message;
};

TEST(ParseDuration, ReportsEveryFailure) {
    // Only the last letter is taken as the unit, and it picks the word in the message: "100ms"
    // loses its s, and "100m" is no number, hence "Invalid seconds". The text is quoted after
    // trimming. Finiteness is judged before sign, so "-inf" is not finite rather than negative.
    // 2562047788015216h is 9223372036854777600 s, just above the 2^63 s that the clamping test
    // accepts.
    const ErrorCase cases[] = {
        {"", "Invalid duration '': cannot parse float from empty string"},
        {"   ", "Invalid duration '': cannot parse float from empty string"},
        {"h", "Invalid hours 'h': cannot parse float from empty string"},
        {" m ", "Invalid minutes 'm': cannot parse float from empty string"},
        {"100ms", "Invalid seconds '100ms': invalid float literal"},
        {"abc", "Invalid duration 'abc': invalid float literal"},
        {"1x", "Invalid duration '1x': invalid float literal"},
        {"1,5h", "Invalid hours '1,5h': invalid float literal"},
        {"0x10", "Invalid duration '0x10': invalid float literal"},
        {".", "Invalid duration '.': invalid float literal"},
        {"1e", "Invalid duration '1e': invalid float literal"},
        {"nan(1)", "Invalid duration 'nan(1)': invalid float literal"},
        {"--1", "Invalid duration '--1': invalid float literal"},
        {"1 2d", "Invalid days '1 2d': invalid float literal"},
        {"-5m", "Invalid minutes '-5m': value is negative"},
        {"-0.1", "Invalid duration '-0.1': value is negative"},
        {"infs", "Invalid seconds 'infs': value is not finite"},
        {"INFINITY", "Invalid duration 'INFINITY': value is not finite"},
        {"NaNd", "Invalid days 'NaNd': value is not finite"},
        {"1e400", "Invalid duration '1e400': value is not finite"},
        {"-inf", "Invalid duration '-inf': value is not finite"},
        {"1e19s", "Invalid seconds '1e19s': value is too large"},
        {"2562047788015216h", "Invalid hours '2562047788015216h': value is too large"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_duration(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    }
}

TEST(ValueAsDuration, ReadsEachValueKind) {
    using V = ServerConfigurationValue;
    EXPECT_EQ(value_as_duration(V::number(30)), nanoseconds(30'000'000'000));
    EXPECT_EQ(value_as_duration(V::floating(1.25)), nanoseconds(1'250'000'000));
    EXPECT_EQ(value_as_duration(V::string("2m")), nanoseconds(120'000'000'000));
    // Whole numbers are seconds too, so the largest one is clamped like long text.
    EXPECT_EQ(value_as_duration(V::number(std::numeric_limits<std::int64_t>::max())),
              nanoseconds::max());

    EXPECT_FALSE(value_as_duration(V::number(-1)));
    EXPECT_FALSE(value_as_duration(V::floating(-1.5)));
    EXPECT_FALSE(value_as_duration(V::floating(std::nan(""))));
    EXPECT_FALSE(value_as_duration(V::floating(std::numeric_limits<double>::infinity())));
    // This is 2^64 seconds: too large a floating value is refused, not clamped.
    EXPECT_FALSE(value_as_duration(V::floating(18446744073709551616.0)));
    EXPECT_FALSE(value_as_duration(V::string("100ms")));
    EXPECT_FALSE(value_as_duration(V::boolean(true)));
    // Refused although its only part is a literal that would parse as plain text.
    EXPECT_FALSE(value_as_duration(V::interpolated({InterpolationPart::literal("5s")})));
}

}  // namespace
}  // namespace tarvex::core
