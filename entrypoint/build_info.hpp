#pragma once

#include <string_view>

namespace tarvex::entrypoint {

// Values fixed when the program is built.
struct BuildInfo {
    std::string_view version;
    std::string_view build_date;  // "2026-11-08 13:07:03 +00:00"
    std::string_view commit;      // 40 hexadecimal digits
    std::string_view target;
    std::string_view compiler;
    std::string_view host;
};

const BuildInfo& build_info();

}  // namespace tarvex::entrypoint
