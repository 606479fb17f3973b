/*
 * Checks that a drop warning which could not be written is not used up but comes out later, once.
 * A queue of two is overfilled while no logger exists; then a logger that writes to a pipe is
 * installed, two more events are dropped, and the pipe must hold a single warning.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/logger.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_event.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::observability {
namespace {

std::string read_available(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    // The read end is non-blocking, so read returns -1 once the pipe is empty and the loop ends.
    // With the write end still open, a blocking read would hang here.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ObservabilityDropWarning, GoesToTheProcessLoggerOnceItCanBeWritten) {
    if (core::logger_installed())
        GTEST_SKIP() << "another test installed the process logger";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);

    detail::set_drop_warning_writer(nullptr);
    ObservabilityQueue full(2);
    auto event = std::make_shared<const ObservabilityEvent>(LogEvent{});
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    for (int i = 0; i < 3; ++i)
        enqueue_event(full, event, block, nullptr, "statsd");

    // Nothing could be written so far, so the one warning is still to come.
    core::LoggerConfig config;
    config.max_level = core::LogLevel::Warn;
    config.console = true;
    config.colour = false;
    config.stdout_fd = fds[1];
    ASSERT_TRUE(core::install_logger(std::move(config)));

    // The queue is still full, so both events are dropped. The warning names `prometheus`, the
    // first drop after the logger was installed.
    enqueue_event(full, event, block, nullptr, "prometheus");
    enqueue_event(full, event, block, nullptr, "statsd");
    std::string written = read_available(fds[0]);
    EXPECT_NE(
        written.find("WARN] Observability event dropped (`prometheus` observability backend). "
                     "This may be caused by high server load.\n"),
        std::string::npos)
        << written;
    EXPECT_EQ(written.find("Observability event dropped", written.find("dropped") + 1),
              std::string::npos)
        << "one warning only: " << written;
}

}  // namespace
}  // namespace tarvex::observability
