/*
 * Gives a test its own directory on disk, filled through file and directory and deleted when the
 * object goes out of scope.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tarvex::precompress::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempTree {
  public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-test-XXXXXX");
        // mkdtemp writes the generated name over the X characters in place, so it needs the
        // writable buffer of a std::string.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root_ = pattern;
    }
    // A copy would delete the same directory a second time, possibly while the other object still
    // uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path file(std::string_view relative, std::string_view content = "x") const {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }

    std::filesystem::path directory(std::string_view relative) const {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path);
        return path;
    }

  private:
    std::filesystem::path root_;
};

}  // namespace tarvex::precompress::testing
