#pragma once

#include <cstddef>
#include <string>

namespace tarvex::observability {

// Removes the C0 controls, DEL and the C1 controls (U+0080 to U+009F in UTF-8) from `line`,
// from byte `from` on: what is left can go into a log as one line.
void remove_control_characters(std::string& line, std::size_t from = 0);

}  // namespace tarvex::observability
