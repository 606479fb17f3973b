#pragma once

// The one pretty JSON layout every command prints (directive docs, `adapt`, validation results):
// two-space indentation, one member or element per line, "{}" and "[]" for empty containers,
// JSON escaping that leaves "/" and non-ASCII text as they are, and shortest round-trip floats
// that always show a fraction or an exponent.

#include <string>

#include <boost/json/value.hpp>

namespace tarvex::core {

void append_pretty_json(const boost::json::value& value, std::string& out);
std::string pretty_json(const boost::json::value& value);

// The number forms of the layout, exposed for the writers that stream JSON without a value tree.
void append_json_string(std::string_view text, std::string& out);
void append_json_double(double value, std::string& out);

}  // namespace tarvex::core
