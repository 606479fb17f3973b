#include "tarvexconf/value_text.hpp"

#include <charconv>
#include <cmath>

namespace tarvex::tarvexconf {

void append_float_text(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Fixed notation without a precision is the shortest text in that notation that reads
    // back exactly; the largest double needs 309 digits before the point and the smallest
    // denormal about 1075 after it.
    char buffer[1200];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc{}) {
        out += "NaN";  // cannot happen with this buffer size
        return;
    }
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

std::string float_text(double value) {
    std::string out;
    append_float_text(out, value);
    return out;
}

}  // namespace tarvex::tarvexconf
