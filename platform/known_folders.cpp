/*
 * Picks folders from environment variables anew on each call, taking the first usable candidate.
 * The make variant starts from the same lookup and then touches the disk, while the plain lookups
 * may name a folder that does not exist.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/service_manager.hpp"

namespace tarvex::platform {

std::optional<std::filesystem::path> local_app_data_folder() {
    if (auto state = service_state_directory()) {
        return std::filesystem::path(*state);
    }
    // A relative value is passed over, not resolved: with XDG_DATA_HOME=data the search goes on to
    // HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> make_local_app_data_folder() {
    auto folder = local_app_data_folder();
    if (!folder) {
        return std::nullopt;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(*folder, ec)) {
        return folder;
    }
    std::filesystem::create_directories(*folder, ec);
    // Looking again settles it, because create_directories also returns false when another process
    // made the folder in between.
    if (ec || !std::filesystem::is_directory(*folder, ec)) {
        return std::nullopt;
    }
    return folder;
}

std::filesystem::path temporary_folder() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') {
        return std::filesystem::path(tmp);
    }
    return "/tmp";
}

}  // namespace tarvex::platform
