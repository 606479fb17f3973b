#pragma once
// Certificates made in the test, a real HTTP/3 client (gtlsclient) run as a child process, and
// an HTTP/3 listener served by real primary threads.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "modules/http-server/server/quic/quic_config.hpp"

namespace tarvex::http_server::testing {

struct TestKey {
    QuicCertificate certificate;  // DER chain and PKCS#8 key
    std::string cert_pem;
    std::string key_pem;
    std::vector<std::uint8_t> cert_der;
};

// A certificate for `name` (also its subject alternative name), self-signed or issued by `ca`.
TestKey make_test_key(const std::string& name, const TestKey* ca = nullptr, bool is_ca = false);

struct ClientResult {
    int exit_code = -1;
    std::string output;  // stdout and stderr
    std::filesystem::path download_dir;
    std::shared_ptr<void> cleanup;  // removes download_dir with the last copy
    std::string downloaded(const std::string& file) const;
};

// Runs gtlsclient against 127.0.0.1:`port` for `urls`, downloading into a fresh directory.
ClientResult run_h3_client(std::uint16_t port, const std::vector<std::string>& urls,
                           const std::vector<std::string>& extra_args = {});

std::uint16_t free_udp_port();

// A set of primary threads serving one HTTP/3 address.
class QuicTestServer {
  public:
    explicit QuicTestServer(unsigned threads);
    ~QuicTestServer();

    Result<void> start(std::shared_ptr<const QuicPortView> view);
    // What the next connection sees (a reload).
    void set_view(std::shared_ptr<const QuicPortView> view) { view_.store(std::move(view)); }
    void stop() { stop_->cancel(); }
    std::uint16_t port() const noexcept { return port_; }

    std::vector<QuicConnectionEvent> events() const;
    void record(const QuicConnectionEvent& event);

  private:
    std::vector<core::PrimaryTaskSender> senders_;
    std::vector<std::thread> threads_;
    std::shared_ptr<core::CancellationToken> stop_ = core::CancellationToken::create();
    std::atomic<std::shared_ptr<const QuicPortView>> view_;
    std::uint16_t port_ = 0;
    mutable std::mutex lock_;
    std::vector<QuicConnectionEvent> events_;
};

}  // namespace tarvex::http_server::testing
