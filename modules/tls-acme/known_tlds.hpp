#pragma once

#include <string_view>

namespace tarvex::tls_acme {

// Exact, case-sensitive match against the built-in list of the root zone's top-level domains.
bool is_known_top_level_domain(std::string_view label);

}  // namespace tarvex::tls_acme
