/*
 * Puts requests on a canary variant on the way in and adds the matching cookie and Vary field on
 * the way out. The forward pass, assign, looks up the settings for the request's layers, fetches
 * or builds the hash ring, derives a key and records the choice. What the response pass needs
 * travels in the context's extensions, where set_cookie and set_vary take their records out, so a
 * second call adds nothing. Threads share rings through CanaryRingCache, whose epoch tells a
 * thread when the ring it remembers is stale.
 */
#include "modules/http-canary/stages/canary_stage.hpp"

#include <mutex>

#include <openssl/rand.h>

#include "core/layered_configuration.hpp"
#include "modules/http-server/handler/span_attributes.hpp"
#include "types/http/request_variables.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_canary {

namespace obs = observability;

namespace {

// Epochs come from one counter for every cache, so that two caches never hand out the same.
std::uint64_t next_epoch() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    // Relaxed order is enough, as only the uniqueness of the number matters. The first value is 1,
    // so the 0 that seen_epoch starts from matches no cache.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What the configuration alone says, worked out once per layer list on each thread: the
// record of the entry that decides, the ring-cache key, and the ring this thread last used
// for them. The ring is remembered weakly, so that emptying the cache frees it.
struct CanaryLayerSettings {
    std::optional<CanaryConfig> config;
    CanaryRingCache::Key key;
    // These three change through a pointer to const and without a lock, which works because the
    // settings belong to one thread.
    mutable const CanaryRingCache* seen_cache = nullptr;
    mutable std::uint64_t seen_epoch = 0;
    mutable std::weak_ptr<const CanaryRing> seen_ring;

    static CanaryLayerSettings derive(const core::LayeredConfiguration& configuration) {
        CanaryLayerSettings out;
        const core::ConfigurationLayers& layers = configuration.layers();
        // Innermost layer first; the last usable entry met is the one of the outermost layer.
        for (std::size_t i = layers.size(); i-- > 0;) {
            // Each usable entry overwrites the one before, so within a layer the last one wins,
            // and across layers the one at the lowest index. With c and d in one block, d decides;
            // an entry that does not parse leaves the earlier result standing.
            if (const auto* entries = layers[i]->find("canary")) {
                for (const auto& entry : *entries) {
                    if (auto parsed = parse_canary_config(entry)) {
                        out.config = std::move(parsed);
                    }
                }
            }
        }
        // A layer joins the key even when its entries did not parse. The pointers are plain
        // addresses and keep no block alive.
        for (const auto& layer : layers) {
            if (core::block_has_directive(*layer, "canary")) {
                out.key.push_back(layer.get());
            }
        }
        return out;
    }
};

std::string random_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The generator seeds itself from the system; failing that, no key is safe to invent.
        return {};
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // High half first: the byte 0xAF becomes 'a', then 'f'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

struct AffinityKey {
    std::string key;
    std::string_view source;
};

// Falls back to the client address whenever the configured source yields nothing usable. The
// returned source names what was really used, and assign relies on "generated" to know that a
// cookie is due.
AffinityKey affinity_key(const CanaryRing& ring, const http::HttpContext& context) {
    const CanaryConfig& config = ring.config;
    using Kind = AffinitySource::Kind;
    if (config.affinity.kind != Kind::Ip) {
        std::optional<http::VariableValue> value =
            http::resolve_request_variable(context, ring.key_variable);
        // Absence is the condition here, not emptiness: without the cookie a key is made, but a
        // client that sends `cv=` has a value, fails the next test and is keyed by its address,
        // with no new cookie.
        if (!value && config.affinity.kind == Kind::Cookie && config.set_cookie) {
            if (std::string generated = random_key(); !generated.empty()) {
                return {std::move(generated), "generated"};
            }
        }
        if (value && !value->view().empty()) {
            switch (config.affinity.kind) {
                case Kind::Cookie:
                    return {std::move(*value).to_string(), "cookie"};
                case Kind::Header:
                    return {std::move(*value).to_string(), "header"};
                case Kind::Hash:
                    // A hash source counts only if its name is in the context's variable map; any
                    // other name is passed over, even if it resolved.
                    if (context.variables.find(config.affinity.name) != context.variables.end()) {
                        return {std::move(*value).to_string(), "hash"};
                    }
                    break;
                case Kind::Ip:
                    break;
            }
        }
    }
    std::optional<http::VariableValue> ip = http::resolve_request_variable(context, "remote.ip");
    return {ip ? std::move(*ip).to_string() : std::string(), "ip"};
}

// Takes an unsigned char so that bytes from 0x80 up pass; as a signed char they would be negative
// and count as below 0x20.
bool unsafe_cookie_byte(unsigned char c) noexcept {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

bool holds_separator(std::string_view text) noexcept {
    return text.find_first_of(";,") != std::string_view::npos;
}

}  // namespace

// Starting from a fresh number keeps a new cache, built at the address of a destroyed one, from
// passing for it in assign's check.
CanaryRingCache::CanaryRingCache() : epoch_(next_epoch()) {}

std::size_t CanaryRingCache::KeyHash::operator()(const Key& key) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ key.size();
    for (const auto* block : key) {
        h ^= reinterpret_cast<std::uintptr_t>(block);
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    return static_cast<std::size_t>(h);
}

std::shared_ptr<const CanaryRing> CanaryRingCache::find(const Key& key) const {
    std::shared_lock lock(mutex_);
    auto it = rings_.find(key);
    return it == rings_.end() ? nullptr : it->second;
}

void CanaryRingCache::insert(Key key, std::shared_ptr<const CanaryRing> ring) {
    // Receives the ring that is pushed out, so that it is not freed while other threads wait for
    // the mutex.
    std::shared_ptr<const CanaryRing> replaced;
    std::unique_lock lock(mutex_);
    auto [it, fresh] = rings_.try_emplace(std::move(key), ring);
    if (!fresh) {
        replaced = std::exchange(it->second, std::move(ring));
    }
    lock.unlock();
}

void CanaryRingCache::clear() {
    std::unordered_map<Key, std::shared_ptr<const CanaryRing>, KeyHash> dropped;
    {
        std::unique_lock lock(mutex_);
        dropped.swap(rings_);
        epoch_.store(next_epoch(), std::memory_order_release);
    }
    // The rings are freed here, outside the lock.
}

std::size_t CanaryRingCache::size() const {
    std::shared_lock lock(mutex_);
    return rings_.size();
}

std::optional<std::string> format_canary_cookie(std::string_view name, std::string_view value,
                                                const CookieSettings& settings) {
    if (holds_separator(name) || holds_separator(settings.path) ||
        (settings.domain && holds_separator(*settings.domain))) {
        return std::nullopt;
    }
    // The cast cuts off fractions: 90500 ms is sent as Max-Age=90.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.ttl).count();
    std::string out;
    out.reserve(name.size() + value.size() + settings.path.size() + 96);
    out.append(name).append("=").append(value).append("; Path=").append(settings.path);
    out.append("; Max-Age=").append(std::to_string(seconds));
    if (settings.domain) {
        out.append("; Domain=").append(*settings.domain);
    }
    if (settings.secure) {
        out.append("; Secure");
    }
    if (settings.httponly) {
        out.append("; HttpOnly");
    }
    out.append("; SameSite=").append(same_site_text(settings.samesite));
    // Scanning the finished text covers name, value, path and domain in one pass. Separators had
    // to be looked for earlier, since by now the text has its own.
    for (char c : out) {
        if (unsafe_cookie_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    return out;
}

std::vector<core::StageConstraint> CanaryStage::constraints() const {
    return {core::StageConstraint::after("client_ip_from_header"),
            core::StageConstraint::before("variables")};
}

bool CanaryStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "canary");
}

void CanaryStage::assign(http::HttpContext& context) const {
    std::shared_ptr<const CanaryLayerSettings> settings =
        core::settings_for<CanaryLayerSettings>(context.configuration);
    if (!settings->config) {
        return;
    }
    // Read before the lookup. Should a clear fall in between, the ring is remembered under the old
    // number and the next request looks it up again; read afterwards, an old ring could be
    // remembered as current.
    const std::uint64_t epoch = cache_->epoch();
    std::shared_ptr<const CanaryRing> ring;
    if (settings->seen_cache == cache_.get() && settings->seen_epoch == epoch) {
        ring = settings->seen_ring.lock();
    }
    if (!ring) {
        ring = cache_->find(settings->key);
        if (!ring) {
            // Built without holding the cache's lock, so two threads may build the same ring at
            // once; each request goes on with the ring it holds.
            ring = std::make_shared<const CanaryRing>(build_canary_ring(*settings->config));
            cache_->insert(settings->key, ring);
        }
        settings->seen_cache = cache_.get();
        settings->seen_epoch = epoch;
        settings->seen_ring = ring;
    }
    AffinityKey key = affinity_key(*ring, context);
    // With nothing to pick from, leaving here means no variables, cookie, Vary or metric for the
    // request.
    if (ring->empty()) {
        return;
    }
    const CanaryVariant& variant = ring->config.variants[pick_variant(*ring, key.key)];
    // The key is copied, since canary.key still needs it below. The record shares the ring because
    // the response pass may come after a clear.
    if (key.source == "generated") {
        context.extensions.insert(PendingCanaryCookie{ring, key.key});
    }
    // A header or cookie decides the variant, also by being absent (the client address decides
    // then).
    if (ring->config.affinity.kind == AffinitySource::Kind::Header) {
        context.extensions.insert(CanaryVaryField{ring->config.affinity.name});
    } else if (ring->config.affinity.kind == AffinitySource::Kind::Cookie) {
        context.extensions.insert(CanaryVaryField{"cookie"});
    }
    context.variables.insert_or_assign(std::string(kCanaryVariantVariable), variant.name);
    context.variables.insert_or_assign(std::string(kCanaryWeightVariable),
                                       std::to_string(variant.weight));
    http::request_log_fields_mut(context)["tarvex.canary.variant"] = variant.name;
    if (context.emitter && !context.emitter->sinks().empty()) {
        obs::MetricEvent metric;
        metric.name = "tarvex.canary.requests";
        metric.unit = "{request}";
        metric.description = "Number of requests assigned to a canary variant.";
        metric.instrument = obs::InstrumentKind::counter();
        metric.value = std::uint64_t{1};
        metric.attributes.push_back({"tarvex.canary.name", ring->config.name});
        metric.attributes.push_back({"tarvex.canary.variant", variant.name});
        metric.exemplar_context = http::get_request_trace_context(context);
        obs::emit_event(*context.emitter, std::move(metric));
    }
    if (http::RequestAttributes* attributes = http_server::span_attributes(context)) {
        (*attributes)["tarvex.canary.variant"] = variant.name;
        (*attributes)["tarvex.canary.name"] = ring->config.name;
        (*attributes)["tarvex.canary.key_source"] = key.source;
        (*attributes)["tarvex.canary.weight"] = static_cast<std::int64_t>(variant.weight);
    }
    // Comes last because it moves the key out, which the steps above still read.
    context.variables.insert_or_assign(std::string(kCanaryKeyVariable), std::move(key.key));
}

void CanaryStage::set_cookie(http::HttpContext& context) {
    std::optional<PendingCanaryCookie> pending = context.extensions.remove<PendingCanaryCookie>();
    if (!pending) {
        return;
    }
    const CanaryConfig& config = pending->ring->config;
    std::optional<std::string> value =
        format_canary_cookie(config.affinity.name, pending->value, config.cookie);
    if (!value) {
        return;
    }
    // With no answer yet there is nowhere to put the cookie, so a 404 is made. A request with no
    // cookie to set has already returned and gets no such answer.
    if (!context.response) {
        context.response = http::HttpResponse::builtin_error(404);
    }
    // An answer of neither kind, such as an abort, gets no cookie, though the record is already
    // gone.
    if (http::HttpResponseMessage* full = context.response->as_custom()) {
        full->headers.append("set-cookie", std::move(*value));
    } else if (http::BuiltinError* status = context.response->as_builtin_error()) {
        if (!status->headers) {
            status->headers.emplace();
        }
        status->headers->append("set-cookie", std::move(*value));
    }
}

void add_vary_field(http::HeaderMap& headers, std::string_view field) {
    bool listed = false;
    // Returning false ends the walk at the first match. This is needed because `listed` is
    // assigned anew for each token: with "x-user, accept", going on to accept would reset it.
    headers.for_each_value("vary", [&](std::string_view value) {
        http::for_each_list_token(value, [&](std::string_view token) {
            listed = token == "*" || http::iequals(token, field);
            return !listed;
        });
        return !listed;
    });
    if (!listed) {
        headers.append("vary", std::string(field));
    }
}

void CanaryStage::set_vary(http::HttpContext& context) {
    // The record is taken out even if there is no answer to mark.
    std::optional<CanaryVaryField> field = context.extensions.remove<CanaryVaryField>();
    if (!field || !context.response || !http::is_writable_header_value(field->name)) {
        return;
    }
    if (http::HttpResponseMessage* full = context.response->as_custom()) {
        add_vary_field(full->headers, field->name);
    } else if (http::BuiltinError* status = context.response->as_builtin_error()) {
        if (!status->headers) {
            status->headers.emplace();
        }
        add_vary_field(*status->headers, field->name);
    }
}

std::optional<core::StageResult> CanaryStage::run_now(http::HttpContext& context) {
    assign(context);
    return core::StageResult{core::StageControl::Continue};
}

boost::asio::awaitable<core::StageResult> CanaryStage::run(http::HttpContext& context) {
    assign(context);
    co_return core::StageControl::Continue;
}

boost::asio::awaitable<core::InverseResult> CanaryStage::run_inverse(http::HttpContext& context) {
    // The cookie goes first, since it may create the 404 that set_vary then marks; the other way
    // round, set_vary would find no answer and lose its record.
    set_cookie(context);
    set_vary(context);
    co_return core::InverseResult{};
}

// Behind the canary, whose record it takes, and ahead of the proxies, so that it has been passed
// by the time one of them answers.
std::vector<core::StageConstraint> CanaryVaryStage::constraints() const {
    return {core::StageConstraint::after(std::string(CanaryStage::stage_name)),
            core::StageConstraint::after("cache"), core::StageConstraint::before("reverse_proxy"),
            core::StageConstraint::before("forward_proxy")};
}

bool CanaryVaryStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "canary");
}

std::optional<core::StageResult> CanaryVaryStage::run_now(http::HttpContext& context) {
    (void)context;
    return core::StageResult{core::StageControl::Continue};
}

boost::asio::awaitable<core::StageResult> CanaryVaryStage::run(http::HttpContext& context) {
    (void)context;
    co_return core::StageControl::Continue;
}

boost::asio::awaitable<core::InverseResult> CanaryVaryStage::run_inverse(
    http::HttpContext& context) {
    // Takes the record that assign left, so the later response pass of CanaryStage finds none.
    CanaryStage::set_vary(context);
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_canary
