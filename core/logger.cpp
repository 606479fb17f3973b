#include "core/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tarvex::core {
namespace {

std::string_view colour_sequence(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "\x1b[31m";
        case LogLevel::Warn:
            return "\x1b[33m";
        case LogLevel::Info:
            return "\x1b[36m";
        case LogLevel::Debug:
            return "\x1b[35m";
    }
    return "";
}
constexpr std::string_view colour_reset = "\x1b[0m";

platform::EventType event_type(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return platform::EventType::Error;
        case LogLevel::Warn:
            return platform::EventType::Warning;
        case LogLevel::Info:
            return platform::EventType::Information;
        case LogLevel::Debug:
            return platform::EventType::AuditSuccess;
    }
    return platform::EventType::Information;
}

// One lock per console stream, so that a record is written whole even when it is
// larger than what the kernel writes atomically.
std::mutex& stream_lock(int which) {
    static std::mutex out_lock;
    static std::mutex err_lock;
    return which == 2 ? err_lock : out_lock;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // a closed console loses the record
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::atomic<Logger*> process_logger{nullptr};
std::mutex install_lock;

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Debug:
            return "DEBUG";
    }
    return "INFO";
}

std::string format_log_line(LogLevel level, std::string_view message, bool colour,
                            std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto since_epoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    if (millis < 0) {  // times before 1970 round towards the earlier second
        millis += 1000;
        secs -= seconds(1);
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::size_t len = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

    std::string line;
    line.reserve(message.size() + 48);
    if (colour)
        line.append(colour_sequence(level));
    line.push_back('[');
    line.append(stamp, len);
    line.append(fmt::format(".{:03d} ", millis));
    line.append(log_level_name(level));
    line.push_back(']');
    if (colour)
        line.append(colour_reset);
    line.push_back(' ');
    for (char c : message) {
        line.push_back(c);
        if (c == '\n')
            line.append("  ");
    }
    return line;
}

LoggerConfig console_logger_config(LogLevel max_level) {
    LoggerConfig config;
    config.max_level = max_level;
    config.console = true;
    config.colour = isatty(STDOUT_FILENO) == 1;
    return config;
}

Logger::Logger(LoggerConfig config)
    : max_level_(config.max_level),
      event_source_(std::move(config.event_source)),
      console_(config.console),
      colour_(config.colour),
      stdout_fd_(config.stdout_fd),
      stderr_fd_(config.stderr_fd) {}

void Logger::write(LogLevel level, std::string_view message) {
    if (!enabled(level))
        return;
    auto now = std::chrono::system_clock::now();
    if (console_) {
        std::string line = format_log_line(level, message, colour_, now);
        line.push_back('\n');
        int fd = level == LogLevel::Error ? stderr_fd_ : stdout_fd_;
        std::lock_guard lock(stream_lock(level == LogLevel::Error ? 2 : 1));
        write_all(fd, line);
        return;
    }
    // The system log stamps every entry with its own time and carries the level as the
    // entry's priority: the entry is the message alone, not the console line.
    std::lock_guard lock(event_log_lock_);
    if (event_source_)
        event_source_->report(event_type(level), log_event_id, message);
}

Result<void> install_logger(LoggerConfig config) {
    std::lock_guard lock(install_lock);
    if (process_logger.load(std::memory_order_acquire) != nullptr) {
        // Dropping the config deregisters its event source.
        return make_error("Logger already initialized");
    }
    // Never freed: any thread may still be logging while the process exits.
    process_logger.store(new Logger(std::move(config)), std::memory_order_release);
    return {};
}

Result<void> init_logger(bool service, bool verbose) {
    LogLevel level = verbose ? LogLevel::Debug : LogLevel::Info;
    if (!service)
        return install_logger(console_logger_config(level));
    auto source = platform::EventSource::register_source(log_event_source_name);
    if (!source)
        return tl::unexpected(source.error());
    LoggerConfig config;
    config.max_level = level;
    config.event_source = std::move(*source);
    config.console = false;
    config.colour = false;
    return install_logger(std::move(config));
}

bool logger_installed() noexcept {
    return process_logger.load(std::memory_order_acquire) != nullptr;
}

bool log_enabled(LogLevel level) noexcept {
    Logger* logger = process_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level);
}

void log_message(LogLevel level, std::string_view message) {
    Logger* logger = process_logger.load(std::memory_order_acquire);
    if (logger != nullptr)
        logger->write(level, message);
}

void log_once(OnceFlag& flag, LogLevel level, std::string_view message) {
    if (!log_enabled(level))
        return;
    if (flag.first())
        log_message(level, message);
}

}  // namespace tarvex::core
