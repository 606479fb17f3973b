/*
 * Reads one secret line from the controlling terminal. prompt_password opens it, has an EchoOff
 * silence it, writes the prompt and reads byte by byte until the line ends; leaving the inner
 * block puts the terminal back. The old settings live in file-wide variables because the signal
 * handler has to reach them, which is why only one prompt may run at a time.
 */
#include "platform/console_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

namespace tarvex::platform {

namespace {

std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The terminal settings to restore should a signal end the process while echo is off.
volatile sig_atomic_t saved_fd = -1;
struct termios saved_settings;

constexpr std::array<int, 4> RESTORING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_and_reraise(int signal_number) {
    const int fd = saved_fd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &saved_settings);  // async-signal-safe
    }
    // The signal is blocked while its handler runs, so the raised one is delivered on return and,
    // with the default action back, ends the process just as the first would have.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {}
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    Result<void> enable() {
        if (::tcgetattr(fd_, &saved_settings) != 0) {
            return make_error("the console is not a terminal: {}", os_error_text(errno));
        }
        struct termios quiet = saved_settings;
        // Echo off, but the line end still echoed so that the cursor moves on.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL | ICANON;
        // Set after the settings are stored and before the handlers go in, so the handler cannot
        // restore from an unfilled structure.
        saved_fd = fd_;
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i) {
            ::sigaction(RESTORING_SIGNALS[i], &action, &previous_[i]);
        }
        // Set before echo is switched, so that after a failing tcsetattr the destructor still puts
        // the previous handlers back.
        installed_ = true;
        // TCSAFLUSH drops anything typed ahead, which the terminal has already shown.
        if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
            return make_error("cannot switch off echo on the console: {}", os_error_text(errno));
        }
        return {};
    }

    // The terminal comes first and the handlers last, so a signal arriving in between cannot leave
    // echo off.
    ~EchoOff() {
        if (!installed_) {
            return;
        }
        ::tcsetattr(fd_, TCSANOW, &saved_settings);
        saved_fd = -1;
        for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i) {
            ::sigaction(RESTORING_SIGNALS[i], &previous_[i], nullptr);
        }
    }

  private:
    int fd_;
    bool installed_ = false;
    std::array<struct sigaction, RESTORING_SIGNALS.size()> previous_{};
};

Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_error("cannot write to the console: {}", os_error_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<std::string> prompt_password(std::string_view prompt) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return make_error("no console to read from: {}", os_error_text(errno));
    }
    // Declared before the EchoOff, so the descriptor closes only after the settings have been
    // restored through it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::string line;
    {
        EchoOff echo_off(fd);
        if (auto enabled = echo_off.enable(); !enabled) {
            return tl::unexpected(enabled.error());
        }
        // The prompt appears only once echo is off, so nothing typed after it can show.
        if (auto shown = write_all(fd, prompt); !shown) {
            return tl::unexpected(shown.error());
        }
        // Up to 128 characters fit without growing; growth would move the text and leave a copy of
        // the secret in freed memory.
        line.reserve(128);
        for (;;) {
            char c = 0;
            const ssize_t got = ::read(fd, &c, 1);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int error = errno;
                ::explicit_bzero(line.data(), line.size());
                return make_error("cannot read from the console: {}", os_error_text(error));
            }
            // End of input after some characters ends the line as a newline would. A bare newline
            // gives an empty password, not an error.
            if (got == 0) {
                if (line.empty()) {
                    return make_error("unexpected end of input");
                }
                break;
            }
            if (c == '\n') {
                break;
            }
            line.push_back(c);
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace tarvex::platform
