#pragma once

// The health map active checks keep: per backend whether it is healthy and its consecutive
// probe results. A backend without an entry counts as healthy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "modules/http-proxy/selection/backend.hpp"
#include "modules/http-proxy/selection/shared_table.hpp"

namespace tarvex::http_proxy::selection {

struct BackendHealth {
    std::atomic<bool> healthy{true};
    std::atomic<std::uint64_t> consecutive_failures{0};
    std::atomic<std::uint64_t> consecutive_successes{0};
    // Written by one evaluation at a time.
    std::mutex mutex;
    std::optional<std::chrono::system_clock::time_point> last_success;
    std::optional<std::chrono::system_clock::time_point> last_failure;
    std::optional<std::uint16_t> last_status;
    std::optional<std::string> last_error;
};

class HealthMap {
  public:
    bool is_healthy(const UpstreamBackend& backend) const {
        auto e = table_.find(backend.identity);
        return !e || e->healthy.load();
    }
    std::shared_ptr<BackendHealth> find(const UpstreamBackend& backend) const {
        return table_.find(backend.identity);
    }
    std::shared_ptr<BackendHealth> find_identity(const std::string& identity) const {
        return table_.find(identity);
    }
    std::shared_ptr<BackendHealth> entry(const UpstreamBackend& backend) {
        return table_
            .find_or_insert(backend.identity, [] { return std::make_shared<BackendHealth>(); })
            .first;
    }
    void clear() { table_.clear(); }
    std::size_t size() const { return table_.size(); }

  private:
    SharedTable<BackendHealth> table_;
};

}  // namespace tarvex::http_proxy::selection
