/*
 * Formats leveled log records and delivers them either to console descriptors or to the system
 * event source. Callers go through log_message, which loads one process-wide Logger pointer;
 * Logger::write then filters by level and hands the finished line to a ConsoleStream, or the bare
 * message to the event source. A ConsoleStream writes directly while it can and otherwise queues
 * for its own thread, with one mutex guarding the queue and its flags. A logger has to be
 * installed first: until then log_message drops its messages. Flushing matters before shutdown,
 * because destroying a stream discards what is still queued.
 */
#include "core/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <thread>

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
    // Reached only by a value outside the four enumerators; the line then carries no colour code.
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

// Blocks until the whole text is out. A short write just loops: if 60 of 100 bytes are taken, the
// next call offers the remaining 40.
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

}  // namespace

// One console destination. A line goes out at once when the destination can take it without
// blocking; otherwise it waits in a bounded backlog that a thread of the stream writes out as
// the destination drains, so that no caller (a request thread above all) ever waits for a
// reader. Lines that do not fit in the backlog are lost. Pipes and sockets can stall; other
// destinations (terminals, files) are written directly, as they always take the output.
class ConsoleStream {
  public:
    // A negative descriptor, a failed fstat or a pipe that refuses the probe leaves the kind at
    // Direct, which writes under the lock and never queues.
    explicit ConsoleStream(int fd) : fd_(fd) {
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            // A kernel that cannot refuse to wait on a pipe refuses the flag even for an
            // empty write; such a pipe is written as any other destination.
            iovec none{nullptr, 0};
            if (S_ISFIFO(st.st_mode) && ::pwritev2(fd, &none, 1, -1, RWF_NOWAIT) == 0)
                kind_ = Kind::Pipe;
            else if (S_ISSOCK(st.st_mode))
                kind_ = Kind::Socket;
        }
    }

    ~ConsoleStream() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that the drainer cannot test its wait condition, miss the
            // change and then sleep through the notification.
            stop_ = true;
        }
        wake_.notify_all();
        if (drainer_.joinable())
            drainer_.join();
    }

    void write(std::string line) {
        std::unique_lock lock(mutex_);
        if (kind_ == Kind::Direct) {
            write_all(fd_, line);
            return;
        }
        // Writing directly is allowed only when nothing is queued or in flight; otherwise this
        // line would overtake older ones or land in the middle of a half-written one.
        if (backlog_.empty() && !draining_) {
            std::size_t written = 0;
            if (!write_now(line, written))
                return;  // the reader is gone: the line is lost, as with a closed console
            if (written == line.size())
                return;
            // Only the unsent tail is queued. It skips the size check, since dropping it would
            // leave a truncated line on the console.
            line.erase(0, written);
        } else if (backlog_bytes_ + line.size() > backlog_limit) {
            return;
        }
        backlog_bytes_ += line.size();
        backlog_.push_back(std::move(line));
        // The thread starts at the first stall, so a stream that never stalls has none. It needs
        // no notification: it blocks on the mutex held here, then finds the backlog non-empty.
        if (!drainer_.joinable())
            drainer_ = std::thread([this] { drain(); });
        else
            wake_.notify_one();
    }

    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The drainer pops a line before writing it, so an empty backlog alone does not mean
        // finished. True means nothing is waiting, which also holds after a dead destination made
        // the drainer discard its lines.
        return idle_.wait_for(lock, timeout, [&] { return backlog_.empty() && !draining_; });
    }

  private:
    enum class Kind { Direct, Pipe, Socket };
    static constexpr std::size_t backlog_limit = 1 << 20;

    // Writes what the destination takes at once; false when the destination is gone.
    bool write_now(std::string_view data, std::size_t& written) {
        written = 0;
        while (written < data.size()) {
            std::string_view rest = data.substr(written);
            ssize_t n;
            if (kind_ == Kind::Pipe) {
                // The const_cast only satisfies iovec, which has no const form; writing does not
                // modify the buffer. Offset -1 means the current position, as a pipe cannot seek.
                iovec part{const_cast<char*>(rest.data()), rest.size()};
                n = ::pwritev2(fd_, &part, 1, -1, RWF_NOWAIT);
            } else {
                n = ::send(fd_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // A full destination counts as success with `written` possibly short of the size,
                // so callers must check both. Any other error means the destination is gone.
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            written += static_cast<std::size_t>(n);
        }
        return true;
    }

    void drain() {
        // Linux limits thread names to 16 bytes including the terminator; this one takes 15.
        pthread_setname_np(pthread_self(), "Console output");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !backlog_.empty(); });
            // Stop wins over a non-empty backlog, so the destructor does not wait for a stalled
            // reader.
            if (stop_)
                return;
            std::string line = std::move(backlog_.front());
            backlog_.pop_front();
            // The limit covers queued lines only; the one being written no longer counts.
            backlog_bytes_ -= line.size();
            // Must be set before unlocking: the backlog may now be empty, and this flag is what
            // keeps write() from sending ahead of the line in hand.
            draining_ = true;
            lock.unlock();
            std::string_view rest = line;
            bool alive = true;
            while (!rest.empty() && alive && !stopping()) {
                std::size_t written = 0;
                alive = write_now(rest, written);
                rest.remove_prefix(written);
                if (written == 0 && alive) {
                    // Sleeps only when nothing was taken. The 100 ms cap lets the loop notice a
                    // stop request even if the destination never becomes writable.
                    pollfd waiting{fd_, POLLOUT, 0};
                    (void)::poll(&waiting, 1, 100);
                }
            }
            lock.lock();
            draining_ = false;
            if (!alive) {
                backlog_.clear();
                backlog_bytes_ = 0;
            }
            if (backlog_.empty())
                idle_.notify_all();
        }
    }

    // Takes the mutex itself, so it must be called with the lock released; std::mutex is not
    // recursive.
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    // Borrowed: the stream never closes it.
    const int fd_;
    Kind kind_ = Kind::Direct;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> backlog_;
    std::size_t backlog_bytes_ = 0;
    bool draining_ = false;
    bool stop_ = false;
    std::thread drainer_;
};

namespace {

// Equal device and inode mean one open target, as after 2>&1. If fstat fails on differing
// descriptors, they count as separate.
bool same_file(int a, int b) {
    struct stat first {};
    struct stat second {};
    return a == b || (::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 &&
                      first.st_dev == second.st_dev && first.st_ino == second.st_ino);
}

// The release store in install_logger pairs with the acquire loads, so a thread that sees the
// pointer also sees a fully built Logger.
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
    // duration_cast truncates towards zero: -1500 ms gives -1 s and -500 ms, corrected here to -2
    // s and 500 ms.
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
    // The coloured prefix takes at most 41 bytes with a four-digit year, so 48 leaves room for the
    // final newline; only continuation indents may force a reallocation.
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

// The stream initialisers read console_ and stdout_, so those members must stay declared before
// them in the class. Without a console both pointers are null, which write() and flush() rule out
// by testing console_ first.
Logger::Logger(LoggerConfig config)
    : max_level_(config.max_level),
      event_source_(std::move(config.event_source)),
      console_(config.console),
      colour_(config.colour),
      stdout_(console_ ? std::make_shared<ConsoleStream>(config.stdout_fd) : nullptr),
      stderr_(console_ && !same_file(config.stdout_fd, config.stderr_fd)
                  ? std::make_shared<ConsoleStream>(config.stderr_fd)
                  : stdout_) {}

Logger::~Logger() = default;

bool Logger::flush(std::chrono::milliseconds timeout) {
    if (!console_)
        return true;
    // Both streams share one deadline: if the first uses 1500 of 2000 ms, the second gets about
    // 500. With no time left, the second is still checked once.
    auto until = std::chrono::steady_clock::now() + timeout;
    bool out = stdout_->flush(timeout);
    if (stderr_ == stdout_)
        return out;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return stderr_->flush(std::max(left, std::chrono::milliseconds(0))) && out;
}

void Logger::write(LogLevel level, std::string_view message) {
    if (!enabled(level))
        return;
    auto now = std::chrono::system_clock::now();
    // The console takes precedence: an event source is used only when console is off.
    if (console_) {
        std::string line = format_log_line(level, message, colour_, now);
        line.push_back('\n');
        (level == LogLevel::Error ? stderr_ : stdout_)->write(std::move(line));
        return;
    }
    // The system log stamps every entry with its own time and carries the level as the
    // entry's priority: the entry is the message alone, not the console line.
    std::lock_guard lock(event_log_lock_);
    if (event_source_)
        event_source_->report(event_type(level), log_event_id, message);
}

Result<void> install_logger(LoggerConfig config) {
    // Held across the check and the store, so two concurrent installs cannot both succeed.
    std::lock_guard lock(install_lock);
    if (process_logger.load(std::memory_order_acquire) != nullptr) {
        // Dropping the config deregisters its event source.
        return make_error("Logger already initialized");
    }
    // Never freed: any thread may still be logging while the process exits.
    process_logger.store(new Logger(std::move(config)), std::memory_order_release);
    // What the console did not take yet goes out before the process ends, unless nobody
    // reads it.
    std::atexit([] { flush_log(std::chrono::seconds(2)); });
    return {};
}

Result<void> init_logger(bool service, bool verbose) {
    LogLevel level = verbose ? LogLevel::Debug : LogLevel::Info;
    if (!service)
        return install_logger(console_logger_config(level));
    // Registration comes before installation, so a failure here leaves no logger installed and a
    // later call can still succeed.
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

void flush_log(std::chrono::milliseconds timeout) {
    if (Logger* logger = process_logger.load(std::memory_order_acquire))
        (void)logger->flush(timeout);
}

void log_once(OnceFlag& flag, LogLevel level, std::string_view message) {
    // Also false while no logger is installed, so an early warning keeps its flag for later.
    if (!log_enabled(level))
        return;
    if (flag.first())
        log_message(level, message);
}

}  // namespace tarvex::core
