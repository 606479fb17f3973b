#pragma once

// Configuration adapters turn a handful of text parameters into a ServerConfiguration, together
// with a change watcher, a content hash, the list of files read and their newest modification
// time. The start-up code picks one adapter per process and calls `load` once per configuration
// generation.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
#include "platform/fs_watch.hpp"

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

// The bounded queue (32 notices) between a file watcher's debouncing thread and `changed`. A
// notice is success (a change) or an error. One sender, one receiver; the sender blocks while
// the queue is full, the receiver waits without blocking a thread.
class WatchNotificationQueue : public std::enable_shared_from_this<WatchNotificationQueue> {
  public:
    static constexpr std::size_t kCapacity = 32;

    static std::shared_ptr<WatchNotificationQueue> create();

    // Blocks while kCapacity notices wait. Returns false (the notice is dropped) once the
    // receiver is gone.
    bool send(Result<void> notice);
    // The sending end is gone: once the queue is empty, receive() gives "Watcher channel closed".
    void close_sender();
    // The receiving end is gone: waiting notices are dropped and a blocked sender returns.
    void close_receiver();

    // The next notice. Cancelling the wait leaves every notice in the queue.
    boost::asio::awaitable<Result<void>> receive();

    std::size_t size() const;

    struct Waiter;

  private:
    WatchNotificationQueue();
    template <typename Handler>
    void park(Handler handler);
    void cancel_waiter(std::uint64_t id);
    void wake(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::deque<Result<void>> notices_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    std::unique_ptr<Waiter> waiter_;
    std::uint64_t next_waiter_id_ = 0;
};

// Sends one debounced batch of file-system events as one notice: the first error of an error
// batch ("Unknown watcher error" for an empty one), or a change when at least one event is a
// create, modify or remove. Access and other events send nothing.
void forward_watch_events(WatchNotificationQueue& queue, platform::FsWatchBatch batch);

// Watches configuration files (each file itself, not its directory) with a 100 ms debounce.
class FileConfigurationWatcher final : public ConfigurationWatcher {
  public:
    static constexpr std::chrono::milliseconds kDebounce{100};

    // Fails with the file watcher's message when it cannot be created or a path not watched.
    static Result<std::unique_ptr<FileConfigurationWatcher>> create(
        const std::vector<std::filesystem::path>& paths);

    // Watches one more file. An adapter watches each file before it reads it: a change made
    // while the configuration is being loaded, after the file was read, then still comes as a
    // notice, where a watch added after the reading would miss it.
    Result<void> watch(const std::filesystem::path& path);

    ~FileConfigurationWatcher() override;

    boost::asio::awaitable<Result<void>> changed() override;

  private:
    FileConfigurationWatcher() = default;
    std::shared_ptr<WatchNotificationQueue> queue_;
    std::unique_ptr<platform::DebouncedFileWatcher> watcher_;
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

// Helpers shared by the adapters' blocking file reads.
// The whole file, up to 64 MiB; the error's message is the operating system's own text.
Result<std::string> read_whole_file(const std::filesystem::path& path);
bool is_valid_utf8(std::string_view text);
// The file's modification time, or nothing when its metadata cannot be read.
std::optional<std::chrono::system_clock::time_point> modification_time(
    const std::filesystem::path& path);

}  // namespace tarvex::core
