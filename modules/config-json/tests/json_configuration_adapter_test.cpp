/*
 * Loads small files through the adapter and checks the result, the kind of watcher and the wording
 * of failures. Each test works in a temporary directory that the fixture makes current, so files
 * can be named by relative paths. The current directory belongs to the whole process, so these
 * tests cannot run side by side in one process. The content hash is checked against the xxhsum
 * program, which must be installed.
 */
#include "modules/config-json/json_configuration_adapter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/configuration_json.hpp"

namespace tarvex::config_json {
namespace {

namespace fs = std::filesystem;

// xxhsum -H3 prints "XXH3 (stdin) = <16 hex digits>".
std::string xxhsum_of(const std::string& text) {
    const fs::path tmp = fs::temp_directory_path() / ("tarvex-xxh-" + std::to_string(::getpid()));
    // The unnamed stream closes at the end of this statement, so the text is on file before xxhsum
    // reads it.
    std::ofstream(tmp, std::ios::binary) << text;
    std::string out;
    if (FILE* p = ::popen(("xxhsum -H3 < " + tmp.string()).c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    fs::remove(tmp);
    const auto eq = out.rfind("= ");
    // Skips the two characters of "= " and takes the 16 digits. Without that mark the whole output
    // is returned, and the failed comparison then shows it.
    return eq == std::string::npos ? out : out.substr(eq + 2, 16);
}

class JsonAdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs apart. A directory left by an
        // earlier run with the same name is removed first.
        dir_ = fs::temp_directory_path() /
               ("tarvex-json-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        saved_cwd_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, so that the process is not left in one that no
        // longer exists.
        fs::current_path(saved_cwd_);
        fs::remove_all(dir_);
    }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    fs::path dir_, saved_cwd_;
    JsonConfigurationAdapter adapter_;
};

const char* kConfig =
    R"({"global_config":{"directives":{"strict_hosts":[{"args":[{"Boolean":[false,null]}]}]},"matchers":{}},"ports":{}})";

TEST_F(JsonAdapterTest, LoadsWithRelativePathHashAndTime) {
    write("tarvex.json", kConfig);
    ::timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
    // The access time is left alone and the modification time is set, after the write, which would
    // otherwise change it again. The 5 nanoseconds show that the time is not rounded to seconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, "tarvex.json", times, 0), 0);

    auto loaded = adapter_.load({{"file", "tarvex.json"}});
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->files, std::vector<fs::path>{"tarvex.json"});  // as given, not canonical
    EXPECT_EQ(loaded->content_hash, xxhsum_of(kConfig));
    EXPECT_EQ(loaded->modified.time_since_epoch(),
              std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
    EXPECT_TRUE(loaded->configuration.global_config->has("strict_hosts"));
    // Without a `watch` parameter there is still a watcher object. A null pointer would fail this
    // check too, since dynamic_cast passes null through.
    EXPECT_NE(dynamic_cast<core::NoopConfigurationWatcher*>(loaded->watcher.get()), nullptr);
    EXPECT_EQ(adapter_.file_extensions(), std::vector<std::string>{"json"});
}

TEST_F(JsonAdapterTest, WatchOnlyForOneOrTrue) {
    write("c.json", kConfig);
    for (const char* value : {"1", "true"}) {
        auto loaded = adapter_.load({{"file", "c.json"}, {"watch", value}});
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_NE(dynamic_cast<core::FileConfigurationWatcher*>(loaded->watcher.get()), nullptr);
    }
    // The value is compared as written, so TRUE in capitals leaves watching off, and the load
    // still succeeds.
    for (const char* value : {"yes", "TRUE", "0"}) {
        auto loaded = adapter_.load({{"file", "c.json"}, {"watch", value}});
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_NE(dynamic_cast<core::NoopConfigurationWatcher*>(loaded->watcher.get()), nullptr);
    }
}

TEST_F(JsonAdapterTest, Failures) {
    write("empty.json", "");
    // The byte E9 starts a three-byte sequence in UTF-8, but a quote follows it, so the text is
    // not valid.
    write("latin1.json", "{\"\xe9\":1}");
    write("bad.json", "{\n  \"ports\": {}\n}");

    struct Case {
        core::AdapterParameters params;
        std::string message;
        // Empty when the file could not be read or named; set when parsing failed.
        std::optional<core::ConfigurationLoadError::Location> location;
    };
    const Case cases[] = {
        {{{"watch", "1"}}, "'file' parameter is required for 'json' configuration adapter", {}},
        {{{"file", "missing.json"}},
         "Failed to read configuration file 'missing.json': No such file or directory",
         {}},
        {{{"file", "latin1.json"}},
         "Failed to read configuration file 'latin1.json': the file is not valid UTF-8",
         {}},
        {{{"file", "empty.json"}},
         "Failed to parse configuration file 'empty.json': EOF while parsing a value at line 1 "
         "column 0",
         core::ConfigurationLoadError::Location{"empty.json", 1, 0}},
        {{{"file", "bad.json"}, {"watch", "1"}},
         "Failed to parse configuration file 'bad.json': missing field `global_config` at line 3 "
         "column 1",
         core::ConfigurationLoadError::Location{"bad.json", 3, 1}},
    };
    for (const auto& c : cases) {
        auto loaded = adapter_.load(c.params);
        ASSERT_FALSE(loaded) << c.message;
        EXPECT_EQ(loaded.error().message(), c.message);
        EXPECT_EQ(loaded.error().location(), c.location) << c.message;
    }
}

TEST_F(JsonAdapterTest, AdaptOutputLoadsBack) {
    write("c.json", kConfig);
    auto first = adapter_.load({{"file", "c.json"}});
    ASSERT_TRUE(first);
    write("again.json", core::write_configuration_json(first->configuration));
    auto second = adapter_.load({{"file", "again.json"}});
    ASSERT_TRUE(second) << second.error().message();
    // Compares the configurations and not the texts, so the writer is free to lay out its JSON
    // differently.
    EXPECT_EQ(second->configuration, first->configuration);
}

}  // namespace
}  // namespace tarvex::config_json
