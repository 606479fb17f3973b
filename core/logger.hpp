#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/event_log.hpp"

namespace tarvex::core {

// Message levels, most severe first: a message is written when its level is at most
// the logger's maximum.
enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3 };

std::string_view log_level_name(LogLevel level) noexcept;

// The identifier every service-mode entry carries.
inline constexpr std::uint32_t log_event_id = 1000;
// The name service-mode entries are filed under.
inline constexpr const char* log_event_source_name = "Tarvex";

struct LoggerConfig {
    LogLevel max_level = LogLevel::Info;
    // Present in service mode: entries go to the system log instead of the console.
    std::unique_ptr<platform::EventSource> event_source;
    bool console = true;
    bool colour = false;
    // Console destinations; the process logger uses standard output and error.
    int stdout_fd = 1;
    int stderr_fd = 2;
};

// The console configuration the crash handler installs when start-up has not
// installed a logger yet: colour follows standard output.
LoggerConfig console_logger_config(LogLevel max_level);

class ConsoleStream;

// One operator-facing logger. The process has one installed (init_logger); tests
// and tools may build their own.
class Logger {
  public:
    explicit Logger(LoggerConfig config);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    LogLevel max_level() const noexcept { return max_level_; }
    bool console() const noexcept { return console_; }
    bool colour() const noexcept { return colour_; }
    bool enabled(LogLevel level) const noexcept { return level <= max_level_; }

    // Writes one record when the level is enabled; never fails towards the caller and
    // never waits for a console that does not take output (a pipe nobody reads): such
    // lines wait in a bounded backlog that a thread of the logger writes out later.
    void write(LogLevel level, std::string_view message);

    // Waits at most `timeout` until the console backlog is written out; false when some
    // of it is still waiting.
    bool flush(std::chrono::milliseconds timeout);

  private:
    LogLevel max_level_;
    std::mutex event_log_lock_;
    std::unique_ptr<platform::EventSource> event_source_;
    bool console_;
    bool colour_;
    // One stream when both name the same file, so that their lines keep their order.
    std::shared_ptr<ConsoleStream> stdout_;
    std::shared_ptr<ConsoleStream> stderr_;
};

// The record's text: "[<local time> LEVEL] message" with continuation lines indented
// by two blanks, the bracketed prefix wrapped in the level's colour when asked.
std::string format_log_line(LogLevel level, std::string_view message, bool colour,
                            std::chrono::system_clock::time_point when);

// Builds the process logger (service mode: the system log under "Tarvex"; console
// otherwise, coloured when standard output is a terminal; DEBUG with verbose) and
// installs it. Fails when the system log cannot be reached in service mode, and with
// "Logger already initialized" when a logger is installed (which stays in use).
Result<void> init_logger(bool service, bool verbose);

// Installs `config` as the process logger unless one is installed already.
Result<void> install_logger(LoggerConfig config);

bool logger_installed() noexcept;
bool log_enabled(LogLevel level) noexcept;
void log_message(LogLevel level, std::string_view message);

// Waits at most `timeout` for the process logger's console backlog to be written out
// (before the process ends).
void flush_log(std::chrono::milliseconds timeout);

// A process-wide "only the first time" flag for warnings that would otherwise repeat
// on every generation or every thread.
class OnceFlag {
  public:
    // True for exactly one caller, the first.
    bool first() noexcept { return !done_.exchange(true, std::memory_order_acq_rel); }
    bool done() const noexcept { return done_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> done_{false};
};

// Logs `message` the first time only. The flag is used up only when the message is
// actually written, so a warning suppressed by the level does not consume it.
void log_once(OnceFlag& flag, LogLevel level, std::string_view message);

}  // namespace tarvex::core
