#pragma once

// The operator's post-obtain command: split into words like a POSIX shell would, without any
// expansion, and started directly (no shell), with the new certificate's names and file paths
// in its environment.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::tls_acme {

// Words of `text`; none when its quoting is malformed (an unclosed quote, or a backslash as
// the last character).
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

struct PostObtainOutcome {
    enum class Kind { Exited, StartFailed, TimedOut } kind = Kind::Exited;
    std::string error;  // StartFailed: why
};

// Runs `argv` with the server's environment plus `extra` ("NAME=value"), standard streams on
// the null device, in a process group of its own. Waits for the exit without holding a
// thread; past `limit` the whole group is killed.
boost::asio::awaitable<PostObtainOutcome> run_post_obtain_program(std::vector<std::string> argv,
                                                                  std::vector<std::string> extra,
                                                                  std::chrono::milliseconds limit);

}  // namespace tarvex::tls_acme
