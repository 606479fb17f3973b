/*
 * Starts a real DNS server in a child process and keeps the caller waiting until it answers. The
 * constructor makes a private directory, generates the keys, writes zones and configuration, forks
 * the server, and polls it; the destructor stops the process and then deletes the directory. It
 * runs the programs tsig-keygen, named and dig, which must be on the PATH. The pid, the port and
 * the directory tie these steps together, so their order matters.
 */
#pragma once

// A bind9 `named -g` started by the test on a free loopback port, with the test zones
// example.test (delegating sub.example.test to itself) and sub.example.test, updatable with
// three TSIG keys (hmac-sha256, -384 and -512). Stopped by PID.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarvex::dns::testing {

// Returns only what the command writes to its standard output; the exit status is not looked at. A
// pipe that cannot be opened also gives an empty string, so callers have to judge success by the
// text.
inline std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    ::pclose(pipe);
    return out;
}

// DNS needs the same port number for TCP and UDP. Binding TCP to port 0 lets the kernel choose,
// getsockname reads the choice back, and the UDP bind tests that number while the TCP socket still
// holds it. When UDP is taken, another round asks for a new number, up to 50 times.
inline std::uint16_t free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int t = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
        int u = ::socket(AF_INET, SOCK_DGRAM, 0);
        const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(u);
        ::close(t);
        if (ok) {
            return ntohs(a.sin_port);
        }
    }
    throw std::runtime_error("no free port");
}

struct TestKey {
    std::string name;
    std::string algorithm;  // "hmac-sha256"
    std::string secret;     // base64
};

class NamedServer {
  public:
    // On `port` of 127.0.0.1, or on a free one.
    explicit NamedServer(std::uint16_t port = 0) {
        // The process id separates test programs running at the same time, and the counter
        // separates servers within one program. Clearing the path first drops what an earlier
        // process with the same id may have left.
        dir_ = std::filesystem::temp_directory_path() /
               ("tarvex-named-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        port_ = port != 0 ? port : free_port();
        std::string keys;
        std::string grants;
        for (const char* algorithm : {"hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
            const std::string name = std::string("key-") + algorithm;
            const std::string text =
                run_capture("tsig-keygen -a " + std::string(algorithm) + " " + name);
            const auto start = text.find("secret \"");
            if (start == std::string::npos) {
                throw std::runtime_error("tsig-keygen failed: " + text);
            }
            // The search text is 8 characters long, so the secret starts at start + 8 and runs to
            // the next quote. For a text starting with secret "abc=" start is 0, end is 12, and 12
            // - 0 - 8 gives the 4 characters abc=.
            const auto end = text.find('"', start + 8);
            TestKey key{name, algorithm, text.substr(start + 8, end - start - 8)};
            keys += "key \"" + name + "\" { algorithm " + algorithm + "; secret \"" + key.secret +
                    "\"; };\n";
            // Each key may change records of any type in the zone, and both zones get the same
            // list of grants.
            grants += "grant \"" + name + "\" zonesub ANY; ";
            keys_.emplace(algorithm, key);
        }
        // The parent holds only the delegation of sub and the address of its nameserver. The SOA
        // of sub lives in the second zone file, which the same server loads.
        write(dir_ / "example.test.zone",
              "$TTL 60\n@ IN SOA ns1.example.test. hostmaster.example.test. 1 3600 600 86400 1\n"
              "@ IN NS ns1.example.test.\nns1 IN A 127.0.0.1\n"
              "sub IN NS ns1.sub.example.test.\nns1.sub IN A 127.0.0.1\n");
        write(
            dir_ / "sub.example.test.zone",
            "$TTL 60\n@ IN SOA ns1.sub.example.test. hostmaster.example.test. 1 3600 600 86400 1\n"
            "@ IN NS ns1.sub.example.test.\nns1 IN A 127.0.0.1\n");
        std::string zones;
        for (const char* zone : {"example.test", "sub.example.test"}) {
            zones += std::string("zone \"") + zone + "\" { type primary; file \"" +
                     (dir_ / (std::string(zone) + ".zone")).string() + "\"; update-policy { " +
                     grants + "}; };\n";
        }
        const std::string d = dir_.string();
        // All paths point into the private directory, so the server touches no system-wide state,
        // and the empty controls block opens no control channel. With recursion off, names outside
        // the two zones are refused, which the zone lookup test relies on.
        write(dir_ / "named.conf",
              "options { directory \"" + d + "\"; pid-file \"" + d +
                  "/named.pid\"; session-keyfile \"" + d +
                  "/session.key\"; managed-keys-directory \"" + d + "\"; listen-on port " +
                  std::to_string(port_) +
                  " { 127.0.0.1; }; listen-on-v6 { none; }; recursion no; dnssec-validation no; "
                  "notify no; };\ncontrols { };\n" +
                  keys + zones);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child sends both output streams to the file that log() reads, so start-up errors
            // can be quoted in exceptions. Its own process group keeps an interrupt typed at the
            // terminal from reaching it, and exit code 127 ends the child if named cannot be run.
            const std::string log = (dir_ / "named.log").string();
            std::freopen(log.c_str(), "w", stdout);
            std::freopen(log.c_str(), "w", stderr);
            ::setpgid(0, 0);
            const std::string conf = (dir_ / "named.conf").string();
            ::execlp("named", "named", "-g", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // 300 rounds with a 50 ms pause give the server at least 15 seconds.
        for (int i = 0; i < 300; ++i) {
            // Listening comes before the zones are loaded: wait for both to answer.
            if (listening() && zones_loaded()) {
                return;
            }
            int status = 0;
            // With WNOHANG the call returns the pid only once the child has ended. This reports a
            // bad configuration at once, with its log, instead of after all rounds.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("named ended: " + log());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("named did not start: " + log());
    }

    ~NamedServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // The server gets about 5 seconds (100 pauses of 50 ms) to end after SIGTERM. The last
            // round kills it and waits without a limit, so no zombie is left.
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (i == 99) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                }
            }
        }
        // Comes last, since a running server still writes its log and journals here.
        std::filesystem::remove_all(dir_);
    }

    std::uint16_t port() const { return port_; }
    // Looked up by algorithm, such as "hmac-sha384", not by the key's own name; an unknown one
    // throws.
    const TestKey& key(const std::string& algorithm) const { return keys_.at(algorithm); }
    std::string log() const {
        std::ifstream in(dir_ / "named.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    static void write(const std::filesystem::path& path, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the server is started.
        std::ofstream(path) << text;
    }
    // Empty output for either SOA counts as not loaded yet. One try of one second bounds each
    // query, so a silent server cannot stall the polling loop.
    bool zones_loaded() const {
        for (const char* zone : {"example.test", "sub.example.test"}) {
            if (run_capture("dig +short +time=1 +tries=1 @127.0.0.1 -p " + std::to_string(port_) +
                            " " + zone + " SOA")
                    .empty()) {
                return false;
            }
        }
        return true;
    }
    // A bare TCP connect is cheap and is tried first, so dig is not started before the port
    // accepts connections.
    bool listening() const {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::map<std::string, TestKey> keys_;
};

}  // namespace tarvex::dns::testing
