#include "platform/event_log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace tarvex::platform {
namespace {

// A datagram socket standing in for the system log.
struct FakeLog {
    std::filesystem::path dir;
    std::string path;
    int fd = -1;
    FakeLog() {
        dir = std::filesystem::temp_directory_path() / ("tarvex-evlog-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "socket").string();
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ~FakeLog() {
        close(fd);
        std::filesystem::remove_all(dir);
    }
    std::string next() {
        char buffer[8192];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, n) : std::string();
    }
};

// Parses the journal's native datagram: "KEY=value\n" or "KEY\n<le64 size><bytes>\n".
std::map<std::string, std::string> parse_journal(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < datagram.size()) {
        std::size_t eol = datagram.find('\n', at);
        std::string line = datagram.substr(at, eol - at);
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            fields[line.substr(0, eq)] = line.substr(eq + 1);
            at = eol + 1;
            continue;
        }
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i) {
            size |= std::uint64_t(static_cast<unsigned char>(datagram[eol + 1 + i])) << (8 * i);
        }
        fields[line] = datagram.substr(eol + 9, size);
        at = eol + 9 + size + 1;
    }
    return fields;
}

TEST(EventSource, JournalEntriesCarryTheEventIdAndMultiLineText) {
    FakeLog log;
    auto source = EventSource::register_source("Tarvex", {log.path, EventLogProtocol::Journal});
    ASSERT_TRUE(source) << source.error().message();
    ASSERT_TRUE((*source)->report(EventType::Warning, 1000, "first\n  second"));
    auto fields = parse_journal(log.next());
    EXPECT_EQ(fields["MESSAGE"], "first\n  second");
    EXPECT_EQ(fields["PRIORITY"], "4");
    EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "Tarvex");
    EXPECT_EQ(fields["TARVEX_EVENT_ID"], "1000");
    EXPECT_EQ(fields["SYSLOG_PID"], std::to_string(getpid()));
}

TEST(EventSource, RegistrationFailsWithoutALogAndReconnectsAfterARestart) {
    auto missing =
        EventSource::register_source("Tarvex", {"/nonexistent/log.sock", EventLogProtocol::Syslog});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

    auto log = std::make_unique<FakeLog>();
    std::string path = log->path;
    auto source = EventSource::register_source("Tarvex", {path, EventLogProtocol::Syslog});
    ASSERT_TRUE(source);
    // The daemon goes away and comes back on the same path.
    log.reset();
    EXPECT_FALSE((*source)->report(EventType::Information, 1000, "lost"));
    log = std::make_unique<FakeLog>();
    EXPECT_TRUE((*source)->report(EventType::Information, 1000, "after restart"));
    EXPECT_NE(log->next().find("after restart"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::platform
