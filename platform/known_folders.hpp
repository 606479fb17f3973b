#pragma once

// Per-user folders: the local application-data folder and the temporary folder, as the
// freedesktop base-directory conventions and POSIX define them.

#include <filesystem>
#include <optional>

namespace tarvex::platform {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none without either.
// The folder is not checked or created.
std::optional<std::filesystem::path> local_app_data_folder();

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporary_folder();

}  // namespace tarvex::platform
