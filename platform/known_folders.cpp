#include "platform/known_folders.hpp"

#include <cstdlib>

namespace tarvex::platform {

std::optional<std::filesystem::path> local_app_data_folder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return std::nullopt;
}

std::filesystem::path temporary_folder() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') {
        return std::filesystem::path(tmp);
    }
    return "/tmp";
}

}  // namespace tarvex::platform
