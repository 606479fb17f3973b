#pragma once

// Per-user folders: the local application-data folder and the temporary folder, as the
// freedesktop base-directory conventions and POSIX define them.

#include <filesystem>
#include <optional>

namespace tarvex::platform {

// The folder for data the program keeps between runs. Run as a service, the state directory
// the service manager gave the service ($STATE_DIRECTORY); otherwise $XDG_DATA_HOME when it is
// an absolute path, else $HOME/.local/share; none without either. Not checked or created.
std::optional<std::filesystem::path> local_app_data_folder();

// local_app_data_folder(), created with its missing parents when it does not exist yet; none
// when there is no such folder or it cannot be created.
std::optional<std::filesystem::path> make_local_app_data_folder();

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporary_folder();

}  // namespace tarvex::platform
