#pragma once

// The `http` certificate provider: a host's chain and key come from an HTTP endpoint, polled
// in the background (one task per host and generation) or fetched on demand per server name.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cancellation.hpp"
#include "core/validation.hpp"
#include "modules/tls-http/tls_http_exchange.hpp"
#include "types/tls/tls_provider.hpp"

namespace tarvex::tls_http {

// A fetched key with its leaf's end of validity, Unix seconds: past it the key is not handed
// out, even while the endpoint fails to give a new one. Polled and on-demand keys alike.
struct DatedKey {
    tls::SharedCertifiedKey key;
    std::int64_t not_after = std::numeric_limits<std::int64_t>::max();

    static DatedKey of(tls::SharedCertifiedKey key);
    // The key, or nothing once its leaf has expired.
    tls::SharedCertifiedKey while_valid() const;
};

// The certificate slot of a polling host.
struct CertificateSlot {
    mutable std::shared_mutex lock;
    DatedKey served;
};

class TlsHttpResolver final : public tls::CertificateResolver {
  public:
    explicit TlsHttpResolver(std::shared_ptr<CertificateSlot> slot) : slot_(std::move(slot)) {}
    tls::SharedCertifiedKey resolve(const tls::ClientHello&) const override {
        std::shared_lock guard(slot_->lock);
        return slot_->served.while_valid();
    }

  private:
    std::shared_ptr<CertificateSlot> slot_;
};

class TlsHttpAcceptor final : public tls::TlsAcceptor {
  public:
    TlsHttpAcceptor(tls::SharedTlsServerConfig config, std::shared_ptr<StatusSlot> status,
                    std::shared_ptr<CertificateSlot> slot)
        : config_(std::move(config)), status_(std::move(status)), slot_(std::move(slot)) {}
    tls::SharedTlsServerConfig server_config() const override { return config_; }
    std::optional<std::string> failure_hint() const override {
        std::shared_lock guard(status_->lock);
        return status_->text;
    }

  private:
    tls::SharedTlsServerConfig config_;
    std::shared_ptr<StatusSlot> status_;
    std::shared_ptr<CertificateSlot> slot_;  // kept while the acceptor serves
};

// What `build` hands the polling task of one host.
struct PollRequest {
    std::string host;
    TlsHttpConfig config;
    // Weak: a generation that never starts (a failed reload) leaves no task behind.
    std::weak_ptr<CertificateSlot> certified_key;
    std::shared_ptr<StatusSlot> last_status;
};

// The requests built since the last generation started; that generation's start takes them.
class PollQueue {
  public:
    void push(PollRequest request);
    std::vector<PollRequest> take();

  private:
    std::mutex lock_;
    std::vector<PollRequest> pending_;
};
PollQueue& poll_queue();

// An on-demand host's settings for the handler.
struct TlsHttpOnDemandConfig {
    TlsHttpConfig config;
    std::string host;
    std::uint16_t port = 0;
    // The host's resolver: expired when its generation never started.
    std::weak_ptr<const void> alive;
};

// Process-wide on-demand state: the certificates fetched per server name, the bounded request
// queue, and the settings per port of the newest generation.
class TlsHttpOnDemandState {
  public:
    static constexpr std::size_t kMaxPending = 1024;
    static constexpr std::size_t kMaxSeen = 10000;

    std::shared_mutex sni_cert_lock;
    std::unordered_map<std::string, DatedKey> certificates;

    // Never waits; drops the request when the queue is full.
    void request(std::string name, std::uint16_t port);
    std::deque<std::pair<std::string, std::uint16_t>> take_requests();
    void set_waker(std::function<void()> wake);

    // Settings registered by `build` and published by the next start.
    void register_config(TlsHttpOnDemandConfig config);
    void publish_configs();
    std::optional<TlsHttpOnDemandConfig> config_for_port(std::uint16_t port);
    bool has_configs();

    std::mutex emitter_lock;
    observability::SharedObservabilityEmitter emitter;
    // Raised by every start: the handler then forgets the names it has seen.
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<bool> handler_started{false};
    std::atomic<std::uint64_t> dropped{0};

  private:
    std::mutex queue_lock_;
    std::deque<std::pair<std::string, std::uint16_t>> queue_;
    std::function<void()> wake_;
    std::mutex config_lock_;
    std::map<std::uint16_t, TlsHttpOnDemandConfig> pending_configs_;
    std::map<std::uint16_t, TlsHttpOnDemandConfig> configs_;
};
std::shared_ptr<TlsHttpOnDemandState> on_demand_state();

class TlsHttpOnDemandResolver final : public tls::CertificateResolver {
  public:
    TlsHttpOnDemandResolver(std::shared_ptr<TlsHttpOnDemandState> state, std::uint16_t port)
        : state_(std::move(state)), port_(port) {}
    tls::SharedCertifiedKey resolve(const tls::ClientHello& hello) const override;

  private:
    std::shared_ptr<TlsHttpOnDemandState> state_;
    std::uint16_t port_;
};

class TlsHttpProvider final : public tls::TlsProvider {
  public:
    std::string_view name() const override { return "http"; }
    Result<void> build(tls::TlsProviderContext& context) override;
};

core::ValidationResult validate_tls_http_block(const core::ServerConfigurationBlock& block,
                                               core::ValidationContext& context);

// The source span of the named directive's first entry, else of its first argument.
std::optional<core::ServerConfigurationSpan> directive_span(
    const core::ServerConfigurationBlock& block, std::string_view name);

// The settings `build` reads; an error when `url` is missing or unusable.
Result<TlsHttpConfig> read_tls_http_config(const core::ServerConfigurationBlock& block);

}  // namespace tarvex::tls_http
