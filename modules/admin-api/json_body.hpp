#pragma once

// The administration API's JSON bodies: compact, every object's members in ascending byte
// order of their names, whatever order they were added in.

#include <string>

#include <boost/json/value.hpp>

namespace tarvex::admin_api {

void append_sorted_json(const boost::json::value& value, std::string& out);
std::string sorted_json(const boost::json::value& value);

}  // namespace tarvex::admin_api
