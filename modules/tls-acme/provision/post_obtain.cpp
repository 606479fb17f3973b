/*
 * Splits a command line into words and runs an argument vector as a child process. The splitter is
 * one left-to-right pass that builds a pending word and pushes it when unquoted white space or the
 * end is reached. The runner merges the environment, spawns the child, then polls it from a timer
 * on the coroutine's executor until it exits or the limit passes. The child leads its own process
 * group, which lets the limit reach its descendants too.
 */
#include "modules/tls-acme/provision/post_obtain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace tarvex::tls_acme {

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: '' sets it while word is still empty, so
    // finish pushes "" rather than nothing.
    bool in_word = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto finish = [&] {
        if (in_word) {
            words.push_back(std::move(word));
            word.clear();
            in_word = false;
        }
    };
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            finish();
            ++i;
        } else if (c == '#' && !in_word) {
            while (i < n && text[i] != '\n') {
                ++i;
            }
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            // Set before the first character is read, so "" still yields a word.
            in_word = true;
            ++i;
            for (;;) {
                if (i >= n) {
                    return std::nullopt;
                }
                const char d = text[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\\') {
                    if (i + 1 >= n) {
                        return std::nullopt;
                    }
                    const char e = text[i + 1];
                    // Inside double quotes a backslash escapes just these four characters, and
                    // with a newline it vanishes. Before anything else it stays, so \n gives a
                    // backslash and an n.
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word += e;
                    } else if (e != '\n') {
                        word += d;
                        word += e;
                    }
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
        } else if (c == '\\') {
            if (i + 1 >= n) {
                return std::nullopt;
            }
            // A backslash and newline join two lines without starting a word: c\, newline, d gives
            // cd.
            if (text[i + 1] != '\n') {
                word += text[i + 1];
                in_word = true;
            }
            i += 2;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    finish();
    return words;
}

boost::asio::awaitable<PostObtainOutcome> run_post_obtain_program(std::vector<std::string> argv,
                                                                  std::vector<std::string> extra,
                                                                  std::chrono::milliseconds limit) {
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const std::string& x : extra) {
            // Inherited entries that extra also sets are left out, so the child doesn't see the
            // same name twice with two values.
            if (std::string_view(x).substr(0, x.find('=')) == name) {
                replaced = true;
            }
        }
        if (!replaced) {
            environment.emplace_back(entry);
        }
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    // The pointer arrays borrow the strings' buffers, so argv and environment must not change
    // until the spawn has returned. argv needs at least one word, since args[0] names the program.
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // Blocked and ignored signals survive an exec, so the child starts with an empty mask and
    // default dispositions instead of the server's.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    // Group 0 makes the child's pid its group id, which the kill of -pid below relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) {
        co_return PostObtainOutcome{PostObtainOutcome::Kind::StartFailed,
                                    std::string(std::strerror(rc))};
    }
    // Polled rather than waited for, so no thread sits in waitpid for up to the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        // The child is checked before the clock, so one that has already finished counts as exited
        // even past the deadline. The exit status isn't passed on.
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            co_return PostObtainOutcome{};
        }
        // The group goes first to take the descendants along, then the child itself. The blocking
        // waitpid reaps it, so no zombie remains.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            co_return PostObtainOutcome{PostObtainOutcome::Kind::TimedOut, {}};
        }
        timer.expires_after(pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // Pauses run 5, 10, 20, 40, 80, 160 and then 200 ms: short commands are noticed quickly,
        // and the limit is overrun by about one pause at most.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

}  // namespace tarvex::tls_acme
