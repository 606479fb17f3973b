/*
 * Lets a test serve HTTP/3 on loopback and fetch from it with an external client. The server's
 * threads run from construction, but nothing listens until QuicTestServer::start has stored a view
 * and bound a port; port() then gives the number to pass to run_h3_client. The client's exit code,
 * log and downloads come back in one result, whose directory lives as long as a copy of that
 * result. The view is an atomic pointer and the event list sits behind a mutex, so the test thread
 * can use both while the server threads run.
 */
#include "modules/http-server/server/quic/tests/quic_test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "modules/http-server/server/quic/quic_listener.hpp"

extern char** environ;

namespace tarvex::http_server::testing {

namespace {

// Copies the bytes, so the caller can free the GnuTLS buffer straight afterwards.
std::vector<std::uint8_t> to_bytes(const gnutls_datum_t& d) {
    return std::vector<std::uint8_t>(d.data, d.data + d.size);
}

std::string to_text(const gnutls_datum_t& d) {
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

// GnuTLS reports failure as a negative code; zero and positive values pass.
void check(int rv) {
    if (rv < 0)
        throw std::runtime_error(gnutls_strerror(rv));
}

// Holds the issuer handles parsed from `ca`. They stay null for a self-signed certificate, and
// make_test_key releases them by hand because there is no destructor.
struct Made {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
};

}  // namespace

TestKey make_test_key(const std::string& name, const TestKey* ca, bool is_ca) {
    gnutls_x509_privkey_t key;
    check(gnutls_x509_privkey_init(&key));
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
    gnutls_x509_crt_t crt;
    check(gnutls_x509_crt_init(&crt));
    check(gnutls_x509_crt_set_version(crt, 3));
    // The counter gives certificates made in one process different serials, also across threads,
    // until its low 24 bits wrap. Serial 258 is encoded as 01 00 01 02; the leading 0x01 keeps the
    // number positive and non-zero.
    static std::atomic<unsigned> serial_counter{1};
    unsigned serial = serial_counter++;
    unsigned char serial_bytes[4] = {0x01, static_cast<unsigned char>(serial >> 16),
                                     static_cast<unsigned char>(serial >> 8),
                                     static_cast<unsigned char>(serial)};
    check(gnutls_x509_crt_set_serial(crt, serial_bytes, sizeof serial_bytes));
    const time_t now = time(nullptr);
    // Validity reaches an hour back and a day ahead, which leaves room for small clock
    // differences.
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600));
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400));
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                        static_cast<unsigned>(name.size())));
    if (!is_ca)
        check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                   static_cast<unsigned>(name.size()),
                                                   GNUTLS_FSAN_SET));
    check(gnutls_x509_crt_set_key(crt, key));
    // A path length of -1 leaves the constraint out.
    check(gnutls_x509_crt_set_basic_constraints(crt, is_ca ? 1 : 0, -1));
    if (is_ca)
        check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN));
    else
        check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE));

    // Self-signed unless `ca` is given: the certificate is then its own issuer.
    gnutls_x509_crt_t issuer = crt;
    gnutls_x509_privkey_t issuer_key = key;
    Made ca_made;
    if (ca) {
        // TestKey keeps encoded bytes and no GnuTLS handles, so the issuer is parsed again here.
        // The datum type wants a non-const pointer, hence the casts.
        gnutls_datum_t d{const_cast<unsigned char*>(ca->cert_der.data()),
                         static_cast<unsigned>(ca->cert_der.size())};
        check(gnutls_x509_crt_init(&ca_made.crt));
        check(gnutls_x509_crt_import(ca_made.crt, &d, GNUTLS_X509_FMT_DER));
        gnutls_datum_t k{
            const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(ca->key_pem.data())),
            static_cast<unsigned>(ca->key_pem.size())};
        check(gnutls_x509_privkey_init(&ca_made.key));
        check(gnutls_x509_privkey_import(ca_made.key, &k, GNUTLS_X509_FMT_PEM));
        issuer = ca_made.crt;
        issuer_key = ca_made.key;
    }
    // Signing comes after all the fields are set, because the signature covers them.
    check(gnutls_x509_crt_sign2(crt, issuer, issuer_key, GNUTLS_DIG_SHA256, 0));

    TestKey out;
    gnutls_datum_t d;
    // Each export allocates d.data, which has to be copied and freed before `d` is used for the
    // next one.
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d));
    out.cert_der = to_bytes(d);
    gnutls_free(d.data);
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d));
    out.cert_pem = to_text(d);
    gnutls_free(d.data);
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                            &d));
    out.certificate.private_key = to_bytes(d);
    gnutls_free(d.data);
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &d));
    out.key_pem = to_text(d);
    gnutls_free(d.data);
    // TLS expects the end-entity certificate first and its issuer after it.
    out.certificate.chain.push_back(out.cert_der);
    if (ca)
        out.certificate.chain.push_back(ca->cert_der);

    if (ca_made.crt)
        gnutls_x509_crt_deinit(ca_made.crt);
    if (ca_made.key)
        gnutls_x509_privkey_deinit(ca_made.key);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

// The marker tells a file that was not downloaded from an empty one, which gives an empty string.
std::string ClientResult::downloaded(const std::string& file) const {
    std::ifstream in(download_dir / file, std::ios::binary);
    if (!in)
        return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ClientResult run_h3_client(std::uint16_t port, const std::vector<std::string>& urls,
                           const std::vector<std::string>& extra_args) {
    static std::atomic<unsigned> counter{0};
    ClientResult result;
    // Process id and counter keep parallel runs apart: process 4242 gets tarvex-h3-4242-0, then
    // tarvex-h3-4242-1. Leftovers of an earlier process with the same id are removed first.
    result.download_dir =
        std::filesystem::temp_directory_path() /
        ("tarvex-h3-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(result.download_dir);
    std::filesystem::create_directories(result.download_dir);
    // A shared_ptr runs its deleter even for a null pointer, so this one serves purely as a scope
    // guard. The error_code overload keeps a failed removal from throwing inside the deleter.
    result.cleanup = std::shared_ptr<void>(nullptr, [dir = result.download_dir](void*) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    const auto log = result.download_dir / "client.log";

    std::vector<std::string> args = {"gtlsclient", "-q", "--exit-on-all-streams-close",
                                     "--timeout=10s", "--download=" + result.download_dir.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("127.0.0.1");
    args.push_back(std::to_string(port));
    args.insert(args.end(), urls.begin(), urls.end());
    // The pointers refer into the strings of `args`, so `args` must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order: stdout goes to the log first, then stderr is duplicated from it.
    // Swapped, stderr would follow the parent's stdout.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    // The error comes back as the return value. exit_code stays -1 in that case.
    if (posix_spawnp(&pid, "gtlsclient", &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        result.output = "cannot start gtlsclient";
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    // A backstop well above the 10s timeout passed to the client. WNOHANG makes waitpid return 0
    // while the child runs, so the loop polls every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.output = "gtlsclient timed out\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal, such as the SIGKILL above, has no exit status and leaves
    // exit_code at -1.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    result.output += ss.str();
    return result;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice. The socket is closed
// before returning, so another process may take the port first; QuicTestServer::start retries for
// that reason.
std::uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
}

QuicTestServer::QuicTestServer(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
        auto [sender, receiver] = core::make_primary_task_queue();
        senders_.push_back(std::move(sender));
        // The lambda is mutable because it moves the receiver on into the runtime, which is built
        // and run on the new thread.
        threads_.emplace_back([receiver = std::move(receiver)]() mutable {
            core::PrimaryRuntime runtime{std::nullopt, std::move(receiver)};
            runtime.run();
        });
    }
}

QuicTestServer::~QuicTestServer() {
    stop_->cancel();
    // Give the endpoints a moment to send their closing packets, then close the queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The queues are closed before the joins, which would otherwise wait on threads whose queues
    // are still open. Joining here also keeps view_ and the other members alive until the threads
    // have ended.
    senders_.clear();
    for (auto& t : threads_)
        t.join();
}

Result<void> QuicTestServer::start(std::shared_ptr<const QuicPortView> view) {
    // Stored before listening, so the first connection already finds a view.
    view_.store(std::move(view));
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_udp_port();
        boost::asio::ip::udp::endpoint address(boost::asio::ip::make_address("127.0.0.1"), port_);
        // The callback loads view_ anew at each call, which is how set_view reaches later
        // connections. A failed start is tried again on a new port; the fifth error goes to the
        // caller.
        auto r = start_quic_listener(
            address, port_, senders_, [this] { return view_.load(); }, stop_);
        if (r || attempt == 4)
            return r;
    }
    return {};
}

// Returns a copy, so the test can walk it while other threads go on recording.
std::vector<QuicConnectionEvent> QuicTestServer::events() const {
    std::lock_guard g(lock_);
    return events_;
}

// Nothing in this class calls it: events() stays empty unless the test passes events here.
void QuicTestServer::record(const QuicConnectionEvent& event) {
    std::lock_guard g(lock_);
    events_.push_back(event);
}

}  // namespace tarvex::http_server::testing
