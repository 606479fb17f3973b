#pragma once

// The process-wide OCSP stapling service: a cache of responses keyed by the served leaf
// certificate, the queue of chains the refresh task still has to look at, and `OcspStapler`,
// the certificate resolver that attaches a cached response to each handshake. Handshakes only
// read the cache and queue work; they never wait for a responder.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "types/observability/observability_emitter.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::ocsp_stapler {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
};
template <typename V>
using BytesMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using BytesSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

inline std::string_view der_view(const tls::DerBytes& der) {
    return {reinterpret_cast<const char*>(der.data()), der.size()};
}

struct CachedResponse {
    std::shared_ptr<const tls::DerBytes> der;
    std::optional<std::int64_t> expires_at;  // Unix seconds of its nextUpdate
};

class OcspService {
  public:
    // An entry with a response staples it; an entry without one cannot be stapled; no entry:
    // no exchange has finished for the certificate yet.
    std::shared_mutex responses_lock;
    BytesMap<std::optional<CachedResponse>> responses;

    std::shared_mutex hosts_lock;
    BytesMap<std::string> hosts;

    std::shared_mutex emitter_lock;
    observability::SharedObservabilityEmitter current_emitter;

    // Queues a chain for the refresh task, once per leaf the task does not know yet.
    void send(std::vector<tls::DerBytes> chain);
    // The refresh task's side: takes what was queued, and is woken by `wake` on new work.
    std::deque<std::vector<tls::DerBytes>> take_queued();
    void set_waker(std::function<void()> wake);
    // The task has forgotten the leaf (it expired): a later handshake may queue it again.
    void forget(std::string_view leaf);
    // Whether the leaf was ever queued and not forgotten.
    bool known(std::string_view leaf);

    std::atomic<bool> task_started{false};

  private:
    std::mutex queue_lock_;
    std::deque<std::vector<tls::DerBytes>> queue_;
    BytesSet known_;
    std::function<void()> wake_;
};

// The service, created on the first call.
std::shared_ptr<OcspService> ocsp_service_handle();

// Records the host label of the chain's leaf and queues the chain; an empty chain does nothing.
void ocsp_register_certificate(const std::shared_ptr<OcspService>& service,
                               std::vector<tls::DerBytes> chain, std::string host_label);

class OcspStapler final : public tls::CertificateResolver {
  public:
    OcspStapler(std::shared_ptr<const tls::CertificateResolver> inner,
                std::shared_ptr<OcspService> service)
        : inner_(std::move(inner)), service_(std::move(service)) {}

    tls::SharedCertifiedKey resolve(const tls::ClientHello& hello) const override;
    std::string debug_string() const { return "OcspStapler { inner: <resolver> }"; }

  private:
    // The last stapled key, kept so that handshakes reuse one converted key until the
    // response or the inner key changes.
    struct Stapled {
        tls::SharedCertifiedKey inner;
        std::shared_ptr<const tls::DerBytes> response;
        tls::SharedCertifiedKey stapled;
    };
    std::shared_ptr<const tls::CertificateResolver> inner_;
    std::shared_ptr<OcspService> service_;
    mutable std::mutex last_lock_;
    mutable std::shared_ptr<const Stapled> last_;
};

// Wraps the resolver when `ocsp` is on.
std::shared_ptr<const tls::CertificateResolver> wrap_for_stapling(
    std::shared_ptr<const tls::CertificateResolver> resolver, bool ocsp);

}  // namespace tarvex::ocsp_stapler
