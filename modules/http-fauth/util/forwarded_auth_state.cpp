/*
 * Hands out shared semaphores that bound connections to authentication backends, and loads the
 * trust anchors once at construction. Callers get shared_ptr copies, so a semaphore replaced or
 * dropped here lives on until its last holder lets go. The global slot and the URL index have
 * separate locks, and no method takes both.
 */
#include "modules/http-fauth/util/forwarded_auth_state.hpp"

#include "http-client/pem.hpp"
#include "types/tls/tls_server_config.hpp"

namespace tarvex::http_fauth {

ForwardedAuthState::ForwardedAuthState()
    : global_(std::make_shared<core::FairSemaphore>(kDefaultConnectionLimit)) {
    // Roots that fail to parse leave an empty list, so anchors_ is not null either way.
    auto roots = http_client::read_pem_certificates(tls::webpki_roots_pem());
    anchors_ = std::make_shared<const http_client::CertificateList>(
        roots ? std::move(*roots) : http_client::CertificateList{});
}

void ForwardedAuthState::set_global_limit(std::optional<std::uint64_t> limit) {
    std::lock_guard guard(global_lock_);
    if (!limit) {
        global_ = nullptr;
    } else if (!global_ || global_->permits() != *limit) {
        global_ = std::make_shared<core::FairSemaphore>(*limit);
    }
}

std::shared_ptr<core::FairSemaphore> ForwardedAuthState::global_limit() const {
    std::lock_guard guard(global_lock_);
    return global_;
}

std::shared_ptr<core::FairSemaphore> ForwardedAuthState::backend_limit(
    const std::string& url, std::optional<std::uint64_t> limit) {
    {
        std::shared_lock read(index_lock_);
        if (auto it = index_.find(url); it != index_.end()) {
            return it->second;
        }
    }
    if (!limit) {
        return nullptr;
    }
    // No copy can leave the index under the exclusive lock, so a use count of 1 cannot rise during
    // the sweep.
    std::unique_lock write(index_lock_);
    if (index_.size() >= kMaxBackendLimits && !index_.contains(url)) {
        // Only the index holds an unused limit: no permit is out and nobody waits.
        std::erase_if(index_, [](const auto& entry) { return entry.second.use_count() == 1; });
    }
    // Looked up again because another thread may have added the URL between the two locks; its
    // limit then stands.
    auto& slot = index_[url];
    if (!slot) {
        slot = std::make_shared<core::FairSemaphore>(*limit);
    }
    return slot;
}

std::size_t ForwardedAuthState::backend_limit_count() const {
    std::shared_lock read(index_lock_);
    return index_.size();
}

const SharedForwardedAuthState& forwarded_auth_state() {
    static const SharedForwardedAuthState state = std::make_shared<ForwardedAuthState>();
    return state;
}

}  // namespace tarvex::http_fauth
