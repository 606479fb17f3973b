#pragma once

// Text forms of configuration values that every printer of the language writes alike.

#include <string>

namespace tarvex::tarvexconf {

// The shortest decimal text that reads back as the same double, never in exponent form and
// without a decimal point when the value is whole: 2.0 is "2", 1e-7 is "0.0000001", 1e21 is
// a 1 and 21 zeros. Not-a-number is "NaN", the infinities "inf" and "-inf".
void append_float_text(std::string& out, double value);
std::string float_text(double value);

}  // namespace tarvex::tarvexconf
