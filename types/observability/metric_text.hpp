#pragma once

// Text helpers shared by the metrics exporters: number texts and the cleaning of label and tag
// values.

#include <string>
#include <string_view>

namespace tarvex::observability {

// The shortest decimal text that reads back as the same value, never with an exponent: 1 for
// 1.0, 0.25, 1500. NaN and the infinities give "NaN", "inf" and "-inf".
std::string shortest_decimal(double value);
void append_shortest_decimal(std::string& out, double value);

// The value without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Trims the value and replaces every character below U+0020 and from U+007F to U+009F, and
// every byte of `extra`, with "?".
std::string clean_metric_text(std::string_view text, std::string_view extra = {});

}  // namespace tarvex::observability
