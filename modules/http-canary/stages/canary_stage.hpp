#pragma once

// canary: assigns each request that a `canary` directive covers to one of its variants, by a
// key taken from the request (client address, cookie, header or variable) placed on a
// consistent hash ring, and exposes the choice as the variables canary.variant,
// canary.weight and canary.key. With `set_cookie`, a client without the affinity cookie gets
// a fresh key and, on the way out, the cookie that keeps it on its variant.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/stage.hpp"
#include "modules/http-canary/util/canary_ring.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_canary {

// The rings of the configuration in force, keyed by the blocks that hold `canary` directives
// (their addresses, outermost first). Emptied at every configuration generation: a block's
// address is only reused once its generation is gone, and by then the next generation's load
// has emptied the cache.
class CanaryRingCache {
  public:
    using Key = std::vector<const core::ServerConfigurationBlock*>;

    CanaryRingCache();

    std::shared_ptr<const CanaryRing> find(const Key& key) const;
    // Replaces a ring that another request inserted meanwhile.
    void insert(Key key, std::shared_ptr<const CanaryRing> ring);
    void clear();
    std::size_t size() const;
    // Changes at every clear, and no two caches ever share a value: what a thread remembers of
    // a ring holds while the epoch it was seen under is still the cache's.
    std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }

  private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    mutable std::shared_mutex mutex_;
    std::unordered_map<Key, std::shared_ptr<const CanaryRing>, KeyHash> rings_;
    std::atomic<std::uint64_t> epoch_;
};

inline constexpr std::string_view kCanaryVariantVariable = "canary.variant";
inline constexpr std::string_view kCanaryWeightVariable = "canary.weight";
inline constexpr std::string_view kCanaryKeyVariable = "canary.key";

// Carries the affinity cookie from the forward pass to the response pass.
struct PendingCanaryCookie {
    std::shared_ptr<const CanaryRing> ring;  // its configuration holds the cookie's settings
    std::string value;
};

// Carries, from the forward pass to the response pass, the request field that chose the
// variant: the answer depends on it, and a shared cache must not hand one variant's answer to
// a client whose field picks another.
struct CanaryVaryField {
    std::string name;
};

// Adds `field` to the answer's Vary unless Vary names it already or is "*".
void add_vary_field(http::HeaderMap& headers, std::string_view field);

// The Set-Cookie value; none when the settings or the key would make it unsafe to send: a
// control byte (tab aside) anywhere, or a ";" or "," in the name, path or domain, which would
// let configuration text add cookie attributes of its own.
std::optional<std::string> format_canary_cookie(std::string_view name, std::string_view value,
                                                const CookieSettings& settings);

class CanaryStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "canary";

    explicit CanaryStage(std::shared_ptr<CanaryRingCache> cache) : cache_(std::move(cache)) {}

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

    // The two passes without their coroutines.
    void assign(http::HttpContext& context) const;
    static void set_cookie(http::HttpContext& context);
    static void set_vary(http::HttpContext& context);

  private:
    std::shared_ptr<CanaryRingCache> cache_;
};

// Names the canary's request field in Vary before the cache stores the answer. The canary itself
// runs ahead of the cache (variables and set_var read its choice), so its own response pass
// comes after the cache has stored the answer: stored without that Vary, one variant's answer
// was served from the cache to clients of every variant. This stage runs after the cache, so
// its response pass runs before the cache's; the canary's own pass still covers answers that a
// stage between the two gave.
class CanaryVaryStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "canary_vary";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

}  // namespace tarvex::http_canary
