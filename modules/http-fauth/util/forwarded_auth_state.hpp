#pragma once

// What forwarded authentication keeps for the whole process, across configuration
// generations: the limits on connections held to authentication backends (one over all of
// them, one per backend URL fixed by the first request that names it) and the trust anchors of
// verified TLS backends. The connections themselves live in the outbound client's per-thread
// pools.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/fair_semaphore.hpp"
#include "http-client/tls_client.hpp"

namespace tarvex::http_fauth {

inline constexpr std::uint64_t kDefaultConnectionLimit = 16384;

class ForwardedAuthState {
  public:
    ForwardedAuthState();

    // The limit over all backends for acquisitions from now on; none: no limit. Connections
    // held already keep the limit they were taken under.
    void set_global_limit(std::optional<std::uint64_t> limit);
    std::shared_ptr<core::FairSemaphore> global_limit() const;

    // The limit of a backend URL: the first `limit` seen for the URL, for the life of the
    // process. None when neither this nor an earlier request gave one. A URL may be built from
    // the request, so the index is bounded: once it holds kMaxBackendLimits URLs, a new one
    // makes room by forgetting the limits that no request holds or waits for (the next request
    // for such a URL fixes its limit afresh).
    static constexpr std::size_t kMaxBackendLimits = 4096;
    std::shared_ptr<core::FairSemaphore> backend_limit(const std::string& url,
                                                       std::optional<std::uint64_t> limit);
    std::size_t backend_limit_count() const;

    // The publicly trusted roots that verified backends are checked against.
    const http_client::SharedCertificateList& trust_anchors() const noexcept { return anchors_; }

  private:
    mutable std::mutex global_lock_;
    std::shared_ptr<core::FairSemaphore> global_;
    mutable std::shared_mutex index_lock_;
    std::unordered_map<std::string, std::shared_ptr<core::FairSemaphore>> index_;
    http_client::SharedCertificateList anchors_;
};

using SharedForwardedAuthState = std::shared_ptr<ForwardedAuthState>;

// The process's state, made on first use.
const SharedForwardedAuthState& forwarded_auth_state();

}  // namespace tarvex::http_fauth
