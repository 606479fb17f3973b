#pragma once

// Configuration adapters turn a handful of text parameters into a ServerConfiguration, together
// with a change watcher, a content hash, the list of files read and their newest modification
// time. The start-up code picks one adapter per process and calls `load` once per configuration
// generation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/result.hpp"
#include "core/server_configuration.hpp"

namespace tarvex::core {

// Text-to-text parameters of an adapter. The adapters read `file` and `watch`; the start-up code
// reads `drift_hints`.
using AdapterParameters = std::map<std::string, std::string, std::less<>>;

// Reads "key=value;key2=value2": pieces are split at every ';', a piece without '=' is skipped,
// key and value (which may hold further '=') are trimmed of white space, and a repeated key keeps
// the last value. An empty key is kept as the empty key.
AdapterParameters parse_adapter_parameters(std::string_view text);

// True exactly when the `watch` parameter is "1" or "true" (case-sensitive).
bool watch_enabled(const AdapterParameters& parameters);

// An adapter's failure: a plain error, or one located at a file, line and column (parse errors).
// Either form is shown as "Failed to load configuration: " followed by message().
class ConfigurationLoadError {
  public:
    struct Location {
        std::string file;
        std::uint64_t line = 0;
        std::uint64_t column = 0;
        bool operator==(const Location&) const = default;
    };

    explicit ConfigurationLoadError(Error error) : error_(std::move(error)) {}
    ConfigurationLoadError(Location location, Error error)
        : error_(std::move(error)), location_(std::move(location)) {}

    static ConfigurationLoadError plain(std::string message) {
        return ConfigurationLoadError(Error(std::move(message)));
    }
    static ConfigurationLoadError located(std::string file, std::uint64_t line,
                                          std::uint64_t column, std::string message) {
        return ConfigurationLoadError(Location{std::move(file), line, column},
                                      Error(std::move(message)));
    }

    // The message alone; an attached cause (an operating-system error) is not part of it.
    const std::string& message() const noexcept { return error_.message(); }
    const Error& error() const noexcept { return error_; }
    const std::optional<Location>& location() const noexcept { return location_; }
    bool is_located() const noexcept { return location_.has_value(); }

  private:
    Error error_;
    std::optional<Location> location_;
};

// Waits for changes of the files a configuration was loaded from. Used from one task at a time.
class ConfigurationWatcher {
  public:
    virtual ~ConfigurationWatcher() = default;

    // Completes with success on the next (debounced) change, or with the watcher's error. An
    // awaitable abandoned before it completes (for example through cancellation) loses no
    // notice: the next call sees it. A cancelled wait completes with an error.
    virtual boost::asio::awaitable<Result<void>> changed() = 0;
};

// The watcher used when watching is off: `changed` completes only when it is cancelled.
class NoopConfigurationWatcher final : public ConfigurationWatcher {
  public:
    boost::asio::awaitable<Result<void>> changed() override;
};

// The result of a successful `load`. Owned by the caller; dropping it stops the watcher.
struct LoadedConfiguration {
    ServerConfiguration configuration;
    std::unique_ptr<ConfigurationWatcher> watcher;
    // XXH3-64 of the configuration text: exactly 16 lowercase hexadecimal digits.
    std::string content_hash;
    // Every configuration file read, each once, in first-read order.
    std::vector<std::filesystem::path> files;
    // The newest modification time among `files` (the UNIX epoch when none could be read).
    std::chrono::system_clock::time_point modified{};
};

using ConfigurationLoadResult = tl::expected<LoadedConfiguration, ConfigurationLoadError>;

// The interface of an adapter. Adapters hold no state and may be shared between threads.
class ConfigurationAdapter {
  public:
    virtual ~ConfigurationAdapter() = default;

    virtual ConfigurationLoadResult load(const AdapterParameters& parameters) const = 0;
    // Extensions, without the dot, that select this adapter for a configuration path.
    virtual std::vector<std::string> file_extensions() const = 0;
};

// Adapter name to adapter, filled by every module loader's `register_config_adapters`.
// Registering a name again replaces (and releases) the earlier adapter.
using ConfigurationAdapters =
    std::unordered_map<std::string, std::shared_ptr<ConfigurationAdapter>>;

// XXH3-64 (seed 0) formatted as 16 lowercase hexadecimal digits with leading zeros.
std::string format_content_hash(std::uint64_t hash);

}  // namespace tarvex::core
