/*
 * Checks how the tcp directive is read into listen settings and how the listening socket is
 * opened. The reading tests wrap directives in a global block and compare the result, or the exact
 * error text, from read_tcp_settings and check_tcp_settings. The socket test passes
 * FakeSockets::create to open_listen_socket in place of the system call, so kernel refusals can be
 * played through without touching the network.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "modules/http-server/server/http_server.hpp"

namespace tarvex::http_server {
namespace {

using core::ServerConfigurationValue;

// The directives become children of a single tcp entry in the global block, the nesting that a
// configuration file with one tcp block would give.
core::ServerConfigurationBlock global_with_tcp(
    std::vector<std::pair<std::string, std::vector<ServerConfigurationValue>>> directives) {
    core::ServerConfigurationBlock tcp;
    for (auto& [name, args] : directives) {
        core::ServerConfigurationDirectiveEntry entry;
        entry.args = std::move(args);
        tcp.directives_mut()[name].push_back(std::move(entry));
    }
    core::ServerConfigurationBlock global;
    core::ServerConfigurationDirectiveEntry entry;
    entry.children = std::move(tcp);
    global.directives_mut()["tcp"].push_back(std::move(entry));
    return global;
}

ServerConfigurationValue str(std::string s) {
    return ServerConfigurationValue::string(std::move(s));
}
ServerConfigurationValue num(std::int64_t n) {
    return ServerConfigurationValue::number(n);
}

TEST(TcpSettings, DefaultsAndListenAddresses) {
    // Without a tcp block the server listens on one address, the IPv6 wildcard with the port
    // passed in.
    auto none = read_tcp_settings(core::ServerConfigurationBlock{}, 8080);
    ASSERT_TRUE(none);
    ASSERT_EQ(none->listen.size(), 1u);
    EXPECT_EQ(format_listen_address(none->listen[0]), "[::]:8080");
    EXPECT_EQ(none->backlog, -1);
    EXPECT_FALSE(none->send_buf);
    EXPECT_FALSE(none->multipath);

    auto listen = read_tcp_settings(
        global_with_tcp(
            {{"listen", {str("127.0.0.1"), str("::1"), str("[::1]:8080"), str("10.0.0.1:8080")}},
             {"backlog", {num(-1)}},
             {"send_buf", {num(65536)}},
             {"multipath", {}}}),
        8080);
    ASSERT_TRUE(listen) << listen.error().message();
    std::vector<std::string> texts;
    for (const auto& e : listen->listen)
        texts.push_back(format_listen_address(e));
    // An address without a port takes the 8080 passed in, and one with a port must name the same.
    // "::1" and "[::1]:8080" therefore come out alike, and both are kept: four addresses in, four
    // out, in order.
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1:8080", "[::1]:8080", "[::1]:8080",
                                               "10.0.0.1:8080"}));
    EXPECT_EQ(*listen->send_buf, 65536);
    EXPECT_TRUE(listen->multipath);
}

TEST(TcpSettings, Errors) {
    struct Case {
        std::string key;
        std::vector<ServerConfigurationValue> args;
        std::string message;
    };
    // These are read for port 80. Brackets are accepted only together with a port, so "[::1]"
    // fails where "::1" passes. A backlog of 3000000000 is refused because it is above 2147483647,
    // the largest 32-bit signed value, while -1, the default, is accepted for the backlog but not
    // for send_buf.
    const std::vector<Case> cases = {
        {"listen",
         {str("127.0.0.1:8080")},
         "tcp.listen address port 8080 does not match the configured HTTP port 80"},
        {"listen", {str("[::1]")}, "Invalid tcp.listen address '[::1]'"},
        {"listen", {str("localhost")}, "Invalid tcp.listen address 'localhost'"},
        {"listen", {num(80)}, "tcp.listen must be a string"},
        {"backlog", {str("10")}, "tcp.backlog must be a number"},
        {"backlog", {num(3000000000)}, "tcp.backlog must be a non-negative integer"},
        {"send_buf", {num(-1)}, "tcp.send_buf must be a non-negative integer"},
        {"recv_buf", {str("x")}, "tcp.recv_buf must be a number"},
    };
    for (const Case& c : cases) {
        auto result = read_tcp_settings(global_with_tcp({{c.key, c.args}}), 80);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message(), c.message);
        // The check without a port refuses the same, except the port that only a server has.
        auto checked = check_tcp_settings(global_with_tcp({{c.key, c.args}}));
        if (c.message.find("does not match") != std::string::npos) {
            EXPECT_TRUE(checked) << c.message;
        } else {
            ASSERT_FALSE(checked) << c.message;
            EXPECT_EQ(checked.error().message(), c.message);
        }
    }
    EXPECT_TRUE(check_tcp_settings(core::ServerConfigurationBlock{}));
}

// A stand-in for socket(2): answers each protocol with a descriptor or an errno, and
// records what it was asked.
struct FakeSockets {
    // The fake is passed as the address of a static function, which has no object to keep state
    // in. Its settings and record are therefore static and carry over from case to case until they
    // are set again.
    static inline int mptcp_errno = 0;  // 0: MPTCP sockets are made
    static inline int tcp_errno = 0;
    static inline std::vector<int> asked;
    static int create(int, int, int protocol) {
        asked.push_back(protocol);
        // Any protocol other than IPPROTO_TCP is answered as MPTCP.
        int refusal = protocol == IPPROTO_TCP ? tcp_errno : mptcp_errno;
        if (refusal != 0) {
            // Failure is reported as socket(2) does it, with -1 and the reason in errno.
            errno = refusal;
            return -1;
        }
        // The two numbers only tell which protocol was granted; no such descriptors are opened.
        return protocol == IPPROTO_TCP ? 10 : 11;
    }
};

TEST(TcpSettings, MultipathFallsBackOnlyWhenTheKernelRefusesIt) {
    constexpr int kMptcp = 262;
    const std::string warning =
        "MPTCP is not supported on this platform, falling back to standard TCP on "
        "127.0.0.1:8080";
    struct Case {
        const char* what;
        bool multipath;
        int mptcp_errno, tcp_errno;
        std::vector<int> asked;
        int fd, error;
        bool used_multipath, warned;
    };
    // A refusal of MPTCP itself leads to a second call for TCP and a warning. If that call
    // succeeds, the error is 0 and the first errno is dropped. If both fail, the error is that of
    // the TCP attempt, ENFILE and not ENOPROTOOPT, and the warning is still given.
    const std::vector<Case> cases = {
        {"off", false, 0, 0, {IPPROTO_TCP}, 10, 0, false, false},
        {"taken", true, 0, 0, {kMptcp}, 11, 0, true, false},
        {"switched off", true, ENOPROTOOPT, 0, {kMptcp, IPPROTO_TCP}, 10, 0, false, true},
        {"not built in", true, EPROTONOSUPPORT, 0, {kMptcp, IPPROTO_TCP}, 10, 0, false, true},
        {"forbidden", true, EPERM, 0, {kMptcp, IPPROTO_TCP}, 10, 0, false, true},
        // Running out of descriptors is no reason to change protocols.
        {"no descriptors", true, EMFILE, 0, {kMptcp}, -1, EMFILE, false, false},
        {"both fail", true, ENOPROTOOPT, ENFILE, {kMptcp, IPPROTO_TCP}, -1, ENFILE, false, true},
    };
    for (const Case& c : cases) {
        FakeSockets::mptcp_errno = c.mptcp_errno;
        FakeSockets::tcp_errno = c.tcp_errno;
        // Without this the calls of earlier cases would be counted in this one.
        FakeSockets::asked.clear();
        ListenSocketChoice choice =
            open_listen_socket(AF_INET, c.multipath, "127.0.0.1:8080", &FakeSockets::create);
        EXPECT_EQ(FakeSockets::asked, c.asked) << c.what;
        EXPECT_EQ(choice.fd, c.fd) << c.what;
        EXPECT_EQ(choice.error, c.error) << c.what;
        EXPECT_EQ(choice.multipath, c.used_multipath) << c.what;
        EXPECT_EQ(choice.warning.value_or(""), c.warned ? warning : "") << c.what;
    }
}

}  // namespace
}  // namespace tarvex::http_server
