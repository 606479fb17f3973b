/*
 * Checks logging in three steps: the text of one line for a fixed time, a Logger object writing to
 * pipes, sockets or a system log socket, and the process-wide logger behind log_message. The last
 * can be installed only once per process, so its tests run in forked children, which report
 * through their exit status and captured output. Console lines carry the time of writing, so those
 * tests match the stamp by pattern.
 */
#include "core/logger.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace tarvex::core {
namespace {

using namespace std::chrono;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// 2025-03-07 14:05:09.042 local time, whatever the machine's time zone.
system_clock::time_point sample_time() {
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 mean March 2025. With tm_isdst at
    // -1, mktime works out daylight saving itself; a fixed value could move the hour in some
    // zones.
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&t)) + milliseconds(42);
}

TEST(LogLine, Format) {
    struct Case {
        LogLevel level;
        std::string message;
        bool colour;
        std::string expected;
    };
    // Each "\n" in a message is followed by two spaces, so continuation lines stand apart from
    // stamped ones. A trailing "\n" leaves an indent at the end, and "\r" is kept. Colour codes
    // enclose only the bracketed part, and the formatter adds no line end.
    const Case cases[] = {
        {LogLevel::Info, "Shutting down the server...", false,
         "[2025-03-07 14:05:09.042 INFO] Shutting down the server..."},
        {LogLevel::Info, "a\nb", false, "[2025-03-07 14:05:09.042 INFO] a\n  b"},
        {LogLevel::Warn, "x\r\ny\n", false, "[2025-03-07 14:05:09.042 WARN] x\r\n  y\n  "},
        {LogLevel::Error, "boom", false, "[2025-03-07 14:05:09.042 ERROR] boom"},
        {LogLevel::Debug, "", false, "[2025-03-07 14:05:09.042 DEBUG] "},
        {LogLevel::Error, "boom", true, "\x1b[31m[2025-03-07 14:05:09.042 ERROR]\x1b[0m boom"},
        {LogLevel::Warn, "w", true, "\x1b[33m[2025-03-07 14:05:09.042 WARN]\x1b[0m w"},
        {LogLevel::Info, "i\nj", true, "\x1b[36m[2025-03-07 14:05:09.042 INFO]\x1b[0m i\n  j"},
        {LogLevel::Debug, "d", true, "\x1b[35m[2025-03-07 14:05:09.042 DEBUG]\x1b[0m d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(c.level, c.message, c.colour, sample_time()), c.expected);
    }
    // Milliseconds are always three digits.
    EXPECT_THAT(format_log_line(LogLevel::Info, "m", false, sample_time() + milliseconds(958)),
                HasSubstr(":10.000 INFO]"));
}

// Owns both ends of a pipe. An end closed early is set to -1, so the destructor does not close
// that number again when it may already belong to another descriptor.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0)
            close(read_end);
        if (write_end >= 0)
            close(write_end);
    }
    std::string drain() {
        // read reports the end only when no write end is open any more, so this one must be closed
        // first. After a fork, drain therefore waits until the child has exited.
        close(write_end);
        write_end = -1;
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(read_end, buffer, sizeof(buffer))) > 0)
            out.append(buffer, n);
        return out;
    }
};

// Stops after the space before the level, which each test appends with its text. MatchesRegex
// compares the whole output, so an extra line fails too.
const char* stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} )";

TEST(Logger, ErrorsGoToStandardErrorAndDebugNeedsVerbose) {
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        Pipe out, err;
        LoggerConfig config;
        config.max_level = verbose ? LogLevel::Debug : LogLevel::Info;
        config.stdout_fd = out.write_end;
        config.stderr_fd = err.write_end;
        Logger logger(std::move(config));
        logger.write(LogLevel::Error, "bad");
        logger.write(LogLevel::Warn, "careful");
        logger.write(LogLevel::Info, "a\nb");
        logger.write(LogLevel::Debug, "detail");
        // Lines are expected in the order written, with Error missing here. The line break inside
        // each raw string is the logged line's own end.
        std::string expected_out = std::string(stamp) + R"(WARN\] careful
)" + stamp + R"(INFO\] a
  b
)";
        if (verbose)
            expected_out += std::string(stamp) + R"(DEBUG\] detail
)";
        EXPECT_THAT(out.drain(), MatchesRegex(expected_out));
        EXPECT_THAT(err.drain(), MatchesRegex(std::string(stamp) + R"(ERROR\] bad
)"));
    }
}

// Output that nobody reads (a full pipe, a stalled socket) never holds up the writer: the lines
// wait and come out whole and in order once the reader is back.
TEST(Logger, AStalledConsoleNeverBlocksTheWriter) {
    for (bool socket_pair : {false, true}) {
        SCOPED_TRACE(socket_pair);
        int fds[2];
        if (socket_pair) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        }
        LoggerConfig config;
        // One descriptor for both outputs, so the alternating Info and Error lines land in one
        // stream and their order can be checked.
        config.stdout_fd = fds[1];
        config.stderr_fd = fds[1];
        auto logger = std::make_unique<Logger>(std::move(config));
        const std::string filler(3000, 'x');
        constexpr int lines = 200;  // about 600 KB: ten times what the pipe holds
        auto writing = std::async(std::launch::async, [&] {
            for (int i = 0; i < lines; ++i)
                logger->write(i % 2 ? LogLevel::Error : LogLevel::Info,
                              "line " + std::to_string(i) + " " + filler);
        });
        // Taken before the reader starts, so a writer that is done by now had nobody reading. The
        // reader starts either way, which releases a blocked writer and lets the test fail instead
        // of hang.
        bool returned = writing.wait_for(seconds(10)) == std::future_status::ready;
        std::string out;
        std::thread reader([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
                out.append(buffer, n);
        });
        writing.wait();
        EXPECT_TRUE(returned) << "the writer waited for the reader";
        // Waiting lines must reach the descriptor before the logger goes and the write end is
        // closed. That close gives the reader its end of input, and out may be read here only
        // after the join.
        EXPECT_TRUE(logger->flush(seconds(10)));
        logger.reset();
        close(fds[1]);
        reader.join();
        close(fds[0]);
        std::size_t at = 0;
        for (int i = 0; i < lines; ++i) {
            std::string expected = " line " + std::to_string(i) + " " + filler + "\n";
            std::size_t found = out.find(expected, at);
            ASSERT_NE(found, std::string::npos) << i;
            at = found + expected.size();
        }
    }
}

// Runs `body` in a child process whose standard output and error are `out` and
// `err` (or a pipe each when -1), with a fresh, uninstalled process logger.
// Returns the child's exit status and what it wrote.
struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

ChildRun run_in_child(const std::function<int()>& body, int out_fd = -1) {
    Pipe out, err;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd >= 0 ? out_fd : out.write_end, STDOUT_FILENO);
        dup2(err.write_end, STDERR_FILENO);
        // _exit skips exit handlers and static destructors, so the child neither goes on with the
        // remaining tests nor flushes output the parent had buffered.
        _exit(body());
    }
    // Reading comes before waitpid: a child blocked on a full pipe would not exit. With a given
    // out_fd the caller reads that output itself and run.out stays empty.
    ChildRun run;
    if (out_fd < 0)
        run.out = out.drain();
    run.err = err.drain();
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ProcessLogger, DropsEarlyMessagesAndRefusesASecondInstall) {
    // An expectation that fails in the child would not reach the parent's test result, so each
    // check returns its own exit code.
    auto run = run_in_child([] {
        log_message(LogLevel::Error, "before init");
        if (log_enabled(LogLevel::Error) || logger_installed())
            return 10;
        if (!init_logger(false, false))
            return 11;
        // Asks for verbose output; as the call is refused, the Debug line below must still be
        // dropped.
        auto second = init_logger(false, true);
        if (second || second.error().message() != "Logger already initialized")
            return 12;
        log_message(LogLevel::Debug, "still not verbose");
        log_message(LogLevel::Info, "after init");
        log_message(LogLevel::Error, "an error");
        return 0;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    // Standard output is a pipe: no colour.
    EXPECT_THAT(run.out, MatchesRegex(std::string(stamp) + R"(INFO\] after init
)"));
    EXPECT_THAT(run.err, MatchesRegex(std::string(stamp) + R"(ERROR\] an error
)"));
}

TEST(ProcessLogger, ColoursOnlyWhenStandardOutputIsATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto run = run_in_child(
        [] {
            if (!init_logger(false, false))
                return 11;
            log_message(LogLevel::Info, "on a terminal");
            log_message(LogLevel::Error, "error line");
            return 0;
        },
        slave);
    // The parent's copy must go too, since reading the master ends only when no slave descriptor
    // is open. On Linux that end is an error return, which the loop takes like an end of file.
    close(slave);
    std::string screen;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof(buffer))) > 0)
        screen.append(buffer, n);
    close(master);
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(screen, HasSubstr("\x1b[36m["));
    EXPECT_THAT(screen, HasSubstr(" INFO]\x1b[0m on a terminal"));
    // The decision follows standard output, also for lines on standard error.
    EXPECT_THAT(run.err, HasSubstr("\x1b[31m["));
}

TEST(ProcessLogger, OnceFlagLogsOnlyTheFirstWarning) {
    auto run = run_in_child([] {
        static OnceFlag flag;
        log_once(flag, LogLevel::Warn, "too early, not written and not used up");
        // A message dropped for want of a logger must leave the flag unused, or the first warning
        // that can be written would be lost.
        if (flag.done())
            return 10;
        if (!init_logger(false, false))
            return 11;
        log_once(flag, LogLevel::Warn, "first");
        log_once(flag, LogLevel::Warn, "second");
        return 0;
    });
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("WARN] first"));
    EXPECT_THAT(run.out, Not(HasSubstr("second")));
    EXPECT_THAT(run.out, Not(HasSubstr("too early")));
}

TEST(ProcessLogger, ServiceModeNeedsAReachableSystemLog) {
    struct stat st {};
    // Decided before the fork, so the child knows which outcome to expect on this machine. Where a
    // log socket exists, the child only installs the logger and sends no message of its own.
    bool have_log = stat(platform::default_event_log_target().socket_path.c_str(), &st) == 0;
    auto run = run_in_child([have_log] {
        auto installed = init_logger(true, false);
        if (have_log)
            return installed && logger_installed() ? 0 : 10;
        // Start-up ends with the error; nothing was installed and nothing printed.
        if (installed || logger_installed())
            return 11;
        if (installed.error().message().find("system log") == std::string::npos)
            return 12;
        log_message(LogLevel::Error, "dropped");
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST(Logger, ServiceModeWritesThePlainLineToTheSystemLog) {
    auto dir = std::filesystem::temp_directory_path() / ("tarvex-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto path = (dir / "log.sock").string();
    // A datagram socket keeps messages apart, so one recv gives one log record. It is bound before
    // the source is registered, so the path exists by then.
    int server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    auto source = platform::EventSource::register_source(
        "Tarvex", {path, platform::EventLogProtocol::Syslog});
    ASSERT_TRUE(source) << source.error().message();
    LoggerConfig config;
    config.max_level = LogLevel::Info;
    config.event_source = std::move(*source);
    config.console = false;
    Logger logger(std::move(config));
    logger.write(LogLevel::Info, "service started");
    logger.write(LogLevel::Debug, "not written");
    logger.write(LogLevel::Error, "failed");

    char buffer[2048];
    // MSG_DONTWAIT makes a missing record fail here instead of hanging the test; it needs write to
    // have sent the record before returning.
    ssize_t n = recv(server, buffer, sizeof(buffer), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::string first(buffer, n);
    // daemon facility (3) * 8 + informational (6)
    // The message once, after the syslog header's own time stamp: no second stamp or level.
    EXPECT_THAT(first, MatchesRegex("<30>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} Tarvex\\[[0-9]+\\]: "
                                    "service started"));
    n = recv(server, buffer, sizeof(buffer), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    // Error has severity 3, and 3 * 8 + 3 = 27. Getting it second shows that the Debug line was
    // not sent, and the failing recv below that nothing followed.
    EXPECT_THAT(std::string(buffer, n), HasSubstr("<27>"));
    EXPECT_THAT(std::string(buffer, n), EndsWith("]: failed"));
    EXPECT_LT(recv(server, buffer, sizeof(buffer), MSG_DONTWAIT), 0);
    close(server);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex::core
