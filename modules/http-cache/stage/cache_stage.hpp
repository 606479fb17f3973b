#pragma once

// cache: answers requests from stored responses and stores cacheable responses on their way
// back. One object serves every port and every configuration generation, so its zones outlive
// reloads.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/stage.hpp"
#include "modules/http-cache/cache_settings.hpp"
#include "modules/http-cache/store/zone_store.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_cache {

// What Cache-Status reports.
struct CacheOutcome {
    enum class Kind : std::uint8_t {
        Hit,
        StaleWhileRevalidate,
        StaleIfError,
        Revalidated,
        Miss,
        Bypass
    };
    Kind kind = Kind::Miss;
    bool private_scope = false;
    std::uint64_t age = 0;
    bool stored = false;
    std::string_view detail;
};

// Rewrites Cache-Status, Age and (when asked) x-litespeed-cache for the outcome.
void write_cache_status(http::HeaderMap& headers, const CacheOutcome& outcome,
                        bool emit_litespeed_headers);
void strip_hop_by_hop(http::HeaderMap& headers);
void strip_for_storage(http::HeaderMap& headers);
void strip_control_headers(http::HeaderMap& headers);
// Every header the source names loses its values in the target and gets the source's.
void replace_headers(http::HeaderMap& target, const http::HeaderMap& source);

// The base key: scheme "://" host path-and-query. The host is the Host header, else the
// request URI's authority, lower-cased.
std::string base_key_for(const http::HttpContext& context, const http::HttpRequest& request);

class CacheStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "cache";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

  private:
    struct ZoneSlot {
        std::shared_ptr<ZoneStore> store;
        bool ready = false;
        std::shared_ptr<InFlightFetch> ready_signal = std::make_shared<InFlightFetch>();
    };
    // The request's zone, created (and restored from disk) by the first request that needs it
    // while the others wait without blocking their threads.
    boost::asio::awaitable<std::shared_ptr<ZoneStore>> zone_for(const CacheSettings& settings,
                                                                const http::HttpContext& context);

    std::mutex zones_mutex_;
    std::unordered_map<std::string, std::shared_ptr<ZoneSlot>> zones_;
    // The reload record whose generation last sized each zone.
    std::unordered_map<const ZoneStore*, std::shared_ptr<const void>> zone_generations_;
};

}  // namespace tarvex::http_cache
