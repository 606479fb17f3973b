#pragma once

// Local leaves renewed in the running server: a server that is never reloaded would otherwise
// serve a leaf to its end and past it. Each build leaves its host's leaf in a slot that the
// generation's renewal task replaces, on the blocking pool, once the leaf falls due; new
// handshakes then get the new leaf.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/cancellation.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_local {

// One host's leaf and what it takes to issue it again.
struct LocalLeafSlot {
    std::filesystem::path directory;
    std::optional<std::string> host_name;
    std::optional<boost::asio::ip::address> host_address;

    mutable std::shared_mutex lock;
    tls::SharedCertifiedKey key;
    std::int64_t not_after = 0;  // Unix seconds; past it the leaf is not handed out
    std::int64_t renew_at = 0;   // Unix seconds

    // Puts `key` in service; the times come from its leaf.
    void install(tls::SharedCertifiedKey fresh);
};

class LocalLeafResolver final : public tls::CertificateResolver {
  public:
    explicit LocalLeafResolver(std::shared_ptr<LocalLeafSlot> slot) : slot_(std::move(slot)) {}
    tls::SharedCertifiedKey resolve(const tls::ClientHello&) const override;

  private:
    std::shared_ptr<LocalLeafSlot> slot_;
};

// The slots built since the last generation started; that generation's start takes them.
class LocalLeafQueue {
  public:
    void push(std::weak_ptr<LocalLeafSlot> slot);
    std::vector<std::weak_ptr<LocalLeafSlot>> take();

  private:
    std::mutex lock_;
    std::vector<std::weak_ptr<LocalLeafSlot>> pending_;
};
LocalLeafQueue& local_leaf_queue();

// Renews the generation's leaves as they fall due, until `stop` is cancelled or every slot is
// gone. Checks at least hourly, so a clock set forward is noticed.
boost::asio::awaitable<void> renew_local_leaves(std::vector<std::weak_ptr<LocalLeafSlot>> slots,
                                                std::shared_ptr<core::CancellationToken> stop);

}  // namespace tarvex::tls_local
