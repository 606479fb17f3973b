#include "modules/http-proxy/proxy_module.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "http-client/pool.hpp"
#include "modules/http-proxy/proxy_loader.hpp"
#include "modules/http-proxy/selection/dns_resolution.hpp"
#include "modules/http-proxy/selection/forward.hpp"

namespace tarvex::http_proxy {

namespace asio = boost::asio;
namespace obs = observability;

namespace {

struct Slot {
    std::shared_mutex mutex;
    obs::SharedObservabilityEmitter emitter;
    std::shared_ptr<core::SecondaryRuntime> runtime;
    std::once_flag gauges_started;
};

Slot& slot() {
    static auto* s = new Slot();
    return *s;
}

struct Limits {
    struct Entry {
        std::uint64_t limit = 0;
        // Transient backends only: the last record, in coarse steady-clock ticks.
        bool transient = false;
        std::chrono::steady_clock::rep recorded = 0;
    };
    std::mutex mutex;
    std::map<std::string, Entry> by_backend;
    std::size_t transient = 0;
    // Moved on whenever an entry is forgotten: what a thread remembers having recorded holds
    // only while it has not moved.
    std::atomic<std::uint64_t> forgotten{0};
};

// Forgets the limits of transient backends not recorded since `cutoff`, and beyond the cap the
// least recently recorded ones. Under the lock.
void forget_transient_limits(Limits& l, std::chrono::steady_clock::rep cutoff) {
    if (l.transient == 0)
        return;
    const std::size_t before = l.transient;
    std::vector<std::pair<std::chrono::steady_clock::rep, std::string>> kept;
    for (auto it = l.by_backend.begin(); it != l.by_backend.end();) {
        if (!it->second.transient) {
            ++it;
        } else if (it->second.recorded < cutoff) {
            it = l.by_backend.erase(it);
            --l.transient;
        } else {
            kept.emplace_back(it->second.recorded, it->first);
            ++it;
        }
    }
    if (kept.size() > selection::transient_backend_cap) {
        std::sort(kept.begin(), kept.end());
        for (std::size_t i = 0; i < kept.size() - selection::transient_backend_cap; ++i) {
            l.by_backend.erase(kept[i].second);
            --l.transient;
        }
    }
    if (l.transient != before)
        l.forgotten.fetch_add(1, std::memory_order_release);
}

Limits& limits() {
    static auto* l = new Limits();
    return *l;
}

void gauge(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
           obs::FixedText description, std::uint64_t value,
           std::vector<obs::Attribute> attributes) {
    obs::MetricEvent event;
    event.name = name;
    event.description = description;
    event.unit = "{connection}";
    event.instrument = obs::InstrumentKind::gauge();
    event.value = value;
    event.attributes = std::move(attributes);
    obs::emit_event(emitter, std::move(event));
}

asio::awaitable<void> gauge_task() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        report_proxy_gauges(current_proxy_emitter());
        next += std::chrono::seconds(5);
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

obs::SharedObservabilityEmitter current_proxy_emitter() {
    Slot& s = slot();
    std::shared_lock lock(s.mutex);
    return s.emitter;
}

void record_backend_local_limit(const std::string& backend_url, std::uint64_t limit,
                                bool transient) {
    // What this thread recorded lately: a worker sends request after request to the same few
    // backends, and the table changes only when a limit does, or a transient backend's record
    // is a second old (it is forgotten after a minute without one), or entries were forgotten.
    struct Recorded {
        std::string url;
        std::uint64_t limit = 0;
        bool transient = false;
        std::uint64_t forgotten = 0;
        std::chrono::steady_clock::rep at = 0;
    };
    thread_local std::array<Recorded, 8> recorded;
    thread_local std::size_t next = 0;
    Limits& l = limits();
    const std::uint64_t forgotten = l.forgotten.load(std::memory_order_acquire);
    const std::chrono::steady_clock::rep now = transient ? selection::coarse_now_rep() : 0;
    constexpr std::chrono::steady_clock::rep second =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1))
            .count();
    Recorded* slot = nullptr;
    for (Recorded& r : recorded) {
        if (r.url == backend_url) {
            if (r.limit == limit && r.transient == transient && r.forgotten == forgotten &&
                (!transient || now - r.at < second))
                return;
            slot = &r;
            break;
        }
    }
    if (!slot) {
        slot = &recorded[next];
        next = (next + 1) % recorded.size();
        slot->url = backend_url;
    }
    slot->limit = limit;
    slot->transient = transient;
    slot->forgotten = forgotten;
    slot->at = now;
    std::lock_guard lock(l.mutex);
    auto [it, added] = l.by_backend.try_emplace(backend_url);
    Limits::Entry& e = it->second;
    e.limit = limit;
    if (added) {
        e.transient = transient;
        l.transient += transient ? 1 : 0;
    } else if (e.transient && !transient) {
        // Also a backend of the configuration's fixed set: kept for good.
        e.transient = false;
        --l.transient;
    }
    if (e.transient)
        e.recorded = selection::coarse_now_rep();
}

void report_proxy_gauges(const obs::SharedObservabilityEmitter& emitter) {
    {
        Limits& l = limits();
        std::lock_guard lock(l.mutex);
        forget_transient_limits(l,
                                selection::coarse_now_rep() -
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        selection::transient_backend_idle)
                                        .count());
    }
    // Nothing is built for an emitter without sinks.
    if (!emitter || emitter->sinks().empty())
        return;
    for (const http_client::PoolStatisticsEntry& entry : http_client::pool_statistics()) {
        // The pool's backend text starts with the URL and the socket path.
        std::string_view key = entry.backend;
        std::size_t bar = key.find('|');
        std::string url(key.substr(0, bar));
        std::string unix_path;
        if (bar != std::string_view::npos) {
            std::string_view rest = key.substr(bar + 1);
            unix_path = std::string(rest.substr(0, rest.find('|')));
        }
        std::vector<obs::Attribute> attributes{{"tarvex.proxy.backend_url", url}};
        if (!unix_path.empty())
            attributes.push_back({"tarvex.proxy.backend_unix_path", unix_path});
        attributes.push_back({"worker", entry.worker});
        gauge(emitter, "tarvex.proxy.pool.idle", "Current number of idle connections in the pool.",
              entry.idle, attributes);
        gauge(emitter, "tarvex.proxy.pool.outstanding",
              "Current number of outstanding (in-use) connections in the pool.", entry.outstanding,
              std::move(attributes));
    }
    std::map<std::string, std::uint64_t> copied;
    {
        Limits& l = limits();
        std::lock_guard lock(l.mutex);
        for (const auto& [url, e] : l.by_backend)
            copied.emplace(url, e.limit);
    }
    for (const auto& [url, limit] : copied)
        gauge(emitter, "tarvex.proxy.pool.local_limit",
              "Current per-upstream local connection limit for this worker.", limit,
              {{"tarvex.proxy.backend_url", url}});
    gauge(emitter, "tarvex.proxy.pool.global_limit",
          "Current global connection limit for reverse proxy.", global_connection_limit(), {});
}

Result<void> ReverseProxyModule::start(const core::ModuleStartContext& context) {
    // Each primary thread keeps its own pool: its share of the process-wide limit is what it
    // may always hold, without waiting to borrow from the others.
    if (!context.primary_task_senders.empty())
        http_client::set_pool_local_limit(
            local_connection_limit(global_connection_limit(), context.primary_task_senders.size()));
    Slot& s = slot();
    {
        std::unique_lock lock(s.mutex);
        s.emitter = emitter_;
        if (!s.runtime)
            s.runtime = context.secondary_runtime;
    }
    // One gauge task for the process, whichever generation started it: each tick reads the
    // newest generation's emitter.
    if (s.runtime)
        selection::set_selection_background(s.runtime->executor(), emitter_);
    if (s.runtime) {
        std::call_once(s.gauges_started, [&] {
            asio::co_spawn(s.runtime->executor(), gauge_task(), asio::detached);
        });
    }
    return {};
}

}  // namespace tarvex::http_proxy
