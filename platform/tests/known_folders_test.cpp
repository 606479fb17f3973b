/*
 * Checks how the folder functions choose a path from XDG_DATA_HOME, HOME and TMPDIR. Env changes a
 * variable for one scope and puts the old state back on exit, so cases do not affect each other.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

// Sets or clears environment variables for one scope.
class Env {
  public:
    Env(const char* name, const char* value) : name_(name) {
        // Copied into a string, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(KnownFolders, LocalAppData) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> folder;
    };
    // Only an absolute XDG_DATA_HOME is used; a relative, empty or unset one (nullptr) falls back
    // to HOME, and without HOME there is no folder.
    const Case cases[] = {
        {"/data/xdg", "/home/u", "/data/xdg"},
        {"relative/xdg", "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        Env xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
        auto folder = local_app_data_folder();
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder);
    }
}

TEST(KnownFolders, LocalAppDataIsCreatedWhenMissing) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/known-folders-XXXXXX";
    std::filesystem::path base = ::mkdtemp(pattern);
    {
        Env xdg("XDG_DATA_HOME", nullptr), home("HOME", base.c_str());
        EXPECT_EQ(make_local_app_data_folder(), base / ".local" / "share");
        EXPECT_TRUE(std::filesystem::is_directory(base / ".local" / "share"));
    }
    {
        // A file where the folder should be is no folder to keep data in.
        std::ofstream(base / "file") << "x";
        Env xdg("XDG_DATA_HOME", (base / "file").c_str());
        EXPECT_EQ(make_local_app_data_folder(), std::nullopt);
    }
    std::filesystem::remove_all(base);
}

TEST(KnownFolders, Temporary) {
    {
        Env tmp("TMPDIR", "/var/tmp/x");
        EXPECT_EQ(temporary_folder(), "/var/tmp/x");
    }
    // An empty TMPDIR counts as unset.
    Env tmp("TMPDIR", "");
    EXPECT_EQ(temporary_folder(), "/tmp");
}

}  // namespace
}  // namespace tarvex::platform
