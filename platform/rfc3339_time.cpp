#include "platform/rfc3339_time.hpp"

#include <cinttypes>
#include <cstdio>

namespace tarvex::platform {

namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar date.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Whole seconds first, so that no step multiplies past the clock's own range.
    const auto since_epoch = time.time_since_epoch();
    auto whole = floor<seconds>(since_epoch);
    const auto fraction =
        static_cast<std::uint32_t>(duration_cast<nanoseconds>(since_epoch - whole).count());
    const std::int64_t total = whole.count();
    std::int64_t days = total / 86400;
    std::int64_t second_of_day = total % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    const CivilDate date = civil_from_days(days);

    char buffer[64];
    int n = 0;
    if (date.year >= 0 && date.year <= 9999) {
        n = std::snprintf(buffer, sizeof buffer, "%04" PRId64, date.year);
    } else {
        n = std::snprintf(buffer, sizeof buffer, "%+05" PRId64, date.year);
    }
    std::string out(buffer, static_cast<std::size_t>(n));
    n = std::snprintf(buffer, sizeof buffer, "-%02u-%02uT%02u:%02u:%02u", date.month, date.day,
                      static_cast<unsigned>(second_of_day / 3600),
                      static_cast<unsigned>(second_of_day / 60 % 60),
                      static_cast<unsigned>(second_of_day % 60));
    out.append(buffer, static_cast<std::size_t>(n));
    if (fraction != 0) {
        if (fraction % 1000000 == 0) {
            n = std::snprintf(buffer, sizeof buffer, ".%03u", fraction / 1000000);
        } else if (fraction % 1000 == 0) {
            n = std::snprintf(buffer, sizeof buffer, ".%06u", fraction / 1000);
        } else {
            n = std::snprintf(buffer, sizeof buffer, ".%09u", fraction);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    out.append("+00:00");
    return out;
}

}  // namespace tarvex::platform
