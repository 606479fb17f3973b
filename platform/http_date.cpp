/*
 * Converts between Unix seconds and the date text of HTTP headers. Parsing tries three layouts in
 * turn, each with a fresh Cursor over the whole text, and hands the fields to assemble, which
 * checks their ranges and counts the seconds. Formatting goes the other way, splitting the seconds
 * into days and time of day and turning the days into a date. Both directions use the same day
 * arithmetic, in which years begin on 1 March.
 */
#include "platform/http_date.hpp"

#include <array>

namespace tarvex::platform {

namespace {

constexpr std::array<std::string_view, 7> short_days = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_days = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count towards the year before, which puts the leap day at the very end
    // of a year.
    y -= m <= 2;
    // Rounds down for negative years too, so that yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. For 6 November the month index is 8, giving (153 * 8 + 2) / 5 + 6 - 1 =
    // 250.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // 1994-11-06 gives 4 * 146097 + 144155 - 719468 = 9075.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, by the same eras and March-based years.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365: day 144155 of an era gives (144155 - 98 + 3
    // - 0) / 365 = 394.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year they belong to.
    return {y + (m <= 2), m, d};
}

bool leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month indexes the table, so it must be 1 to 12.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : lengths[m - 1];
}

// A small cursor over the text; every reader consumes exactly what it accepts.
struct Cursor {
    std::string_view s;

    // Case matters. On a mismatch nothing is consumed, so name can try its next candidate at the
    // same place; a text that is too short simply compares unequal.
    bool literal(std::string_view text) {
        if (s.substr(0, text.size()) != text)
            return false;
        s.remove_prefix(text.size());
        return true;
    }
    // Exactly `count` digits.
    std::optional<unsigned> digits(std::size_t count) {
        if (s.size() < count)
            return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
        }
        s.remove_prefix(count);
        return value;
    }
    // Returns the index of the first name that matches, counted from 0, so callers add 1 for a
    // month.
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i]))
                return static_cast<unsigned>(i);
        }
        return std::nullopt;
    }
};

std::optional<std::int64_t> assemble(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                     unsigned minute, unsigned second) {
    // The month is tested before days_in_month uses it as an index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    // A leap second reads as the next second's start, which is what the clock shows.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// "HH:MM:SS"
bool time_of_day(Cursor& c, unsigned& h, unsigned& m, unsigned& s) {
    auto hh = c.digits(2);
    if (!hh || !c.literal(":"))
        return false;
    auto mm = c.digits(2);
    if (!mm || !c.literal(":"))
        return false;
    auto ss = c.digits(2);
    if (!ss)
        return false;
    // The outputs are set only once all three parts have been read.
    h = *hh;
    m = *mm;
    s = *ss;
    return true;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<std::int64_t> parse_imf(std::string_view text) {
    Cursor c{text};
    unsigned h, mi, s;
    // "Sun" also matches the start of "Sunday", but the comma then fails, which leaves the long
    // form to parse_rfc850.
    if (!c.name(short_days) || !c.literal(", "))
        return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.literal(" "))
        return std::nullopt;
    auto month = c.name(months);
    if (!month || !c.literal(" "))
        return std::nullopt;
    auto year = c.digits(4);
    if (!year || !c.literal(" ") || !time_of_day(c, h, mi, s) || !c.literal(" GMT") || !c.s.empty())
        return std::nullopt;
    return assemble(*year, *month + 1, *day, h, mi, s);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<std::int64_t> parse_rfc850(std::string_view text) {
    Cursor c{text};
    unsigned h, mi, s;
    if (!c.name(long_days) || !c.literal(", "))
        return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.literal("-"))
        return std::nullopt;
    auto month = c.name(months);
    if (!month || !c.literal("-"))
        return std::nullopt;
    auto year = c.digits(2);
    if (!year || !c.literal(" ") || !time_of_day(c, h, mi, s) || !c.literal(" GMT") || !c.s.empty())
        return std::nullopt;
    // Two-digit years from 70 up belong to the 1900s, the rest to the 2000s: 94 is 1994 and 69 is
    // 2069.
    const std::int64_t full_year = *year < 70 ? 2000 + *year : 1900 + *year;
    return assemble(full_year, *month + 1, *day, h, mi, s);
}

// Sun Nov  6 08:49:37 1994
std::optional<std::int64_t> parse_asctime(std::string_view text) {
    Cursor c{text};
    unsigned h, mi, s;
    if (!c.name(short_days) || !c.literal(" "))
        return std::nullopt;
    auto month = c.name(months);
    if (!month || !c.literal(" "))
        return std::nullopt;
    std::optional<unsigned> day;
    // The separator after the month is already consumed, so another space here is the padding of a
    // one-digit day.
    if (c.literal(" "))
        day = c.digits(1);
    else
        day = c.digits(2);
    if (!day || !c.literal(" ") || !time_of_day(c, h, mi, s) || !c.literal(" "))
        return std::nullopt;
    auto year = c.digits(4);
    if (!year || !c.s.empty())
        return std::nullopt;
    return assemble(*year, *month + 1, *day, h, mi, s);
}

// Writes exactly two digits, so v must be below 100.
void two(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
    constexpr std::int64_t lowest = -62167219200;   // 0000-01-01T00:00:00Z
    constexpr std::int64_t highest = 253402300799;  // 9999-12-31T23:59:59Z
    // Clamping keeps the year within the four digits written below.
    if (unix_seconds < lowest)
        unix_seconds = lowest;
    if (unix_seconds > highest)
        unix_seconds = highest;
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rest = unix_seconds % 86400;
    // Division rounds towards zero, so times before 1970 need a correction: -1 becomes day -1 with
    // 86399 seconds, 23:59:59 on 31 December 1969.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const Civil date = civil_from_days(days);
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);
    std::string out;
    out.reserve(29);
    // Adding 11 keeps the weekday index within 0 to 6 for negative days as well. Day 9075 gives (3
    // + 11) % 7 = 0, a Sunday.
    out.append(short_days[weekday]).append(", ");
    two(out, date.day);
    out.push_back(' ');
    out.append(months[date.month - 1]).push_back(' ');
    const auto year = static_cast<unsigned>(date.year);
    // Written as two pairs, which pads early years with zeros: year 6 becomes 0006.
    two(out, year / 100);
    two(out, year % 100);
    out.push_back(' ');
    two(out, static_cast<unsigned>(rest / 3600));
    out.push_back(':');
    two(out, static_cast<unsigned>(rest / 60 % 60));
    out.push_back(':');
    two(out, static_cast<unsigned>(rest % 60));
    out.append(" GMT");
    return out;
}

// What follows the day name tells the layouts apart, so at most one can accept a text. If none
// does, the result is empty.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    if (auto t = parse_imf(text))
        return t;
    if (auto t = parse_rfc850(text))
        return t;
    return parse_asctime(text);
}

}  // namespace tarvex::platform
