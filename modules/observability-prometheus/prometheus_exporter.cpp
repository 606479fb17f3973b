#include "modules/observability-prometheus/prometheus_exporter.hpp"

#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "modules/observability-prometheus/prometheus_config.hpp"
#include "modules/observability-prometheus/scrape_endpoint.hpp"
#include "types/observability/exporter.hpp"
#include "types/observability/observability_blocks.hpp"

namespace tarvex::prometheus {

namespace asio = boost::asio;
namespace obs = observability;

asio::awaitable<void> run_prometheus_exporter(
    std::shared_ptr<obs::ObservabilityQueue> queue,
    std::shared_ptr<core::CancellationToken> generation,
    std::shared_ptr<const std::unordered_set<std::string>> endpoints) {
    auto executor = co_await asio::this_coro::executor;
    // The endpoints run beside this consumer, not on its strand: a scrape of a big store then
    // neither waits for the consumer nor holds it up, and scrapes run side by side when the
    // runtime has the threads.
    asio::any_io_executor endpoint_executor = executor;
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        endpoint_executor = strand->get_inner_executor();
    obs::GenerationConsumerGate gate(queue, generation);
    std::shared_ptr<void> share = co_await acquire_listener_lock(generation);
    if (!share)
        co_return;

    std::unordered_map<std::string, std::unique_ptr<PrometheusMetricStore>> stores;
    // The store each block feeds, so that a block's settings are read once, not per event. The
    // block is kept alive with its entry so that its address is not reused.
    std::unordered_map<const obs::ObservabilityBlockConfig*,
                       std::pair<obs::SharedObservabilityBlock, PrometheusMetricStore*>>
        by_block;

    while (auto message = co_await gate.next()) {
        if (!message->block)
            continue;
        PrometheusMetricStore* store = nullptr;
        if (auto known = by_block.find(message->block.get()); known != by_block.end()) {
            store = known->second.second;
        } else {
            PrometheusExporterConfig config = read_prometheus_config(message->block->block);
            std::string key = store_key(config);
            // An earlier generation's block whose endpoint this generation does not serve.
            if (endpoints && !endpoints->contains(key))
                continue;
            auto& slot = stores[key];
            if (!slot) {
                auto registry = std::make_shared<MetricRegistry>();
                ScrapeMetrics metrics = ScrapeMetrics::register_in(*registry);
                auto state = std::make_shared<ScrapeEndpointState>(config.format, registry, metrics,
                                                                   config.auth_token);
                start_scrape_endpoint(endpoint_executor, std::move(state), config.listen_address, generation,
                                      share);
                slot = std::make_unique<PrometheusMetricStore>(
                    std::move(registry), std::move(config.baggage_rules), message->control_plane,
                    config.native_histograms);
            }
            store = slot.get();
            by_block.emplace(message->block.get(), std::make_pair(message->block, store));
        }
        if (const auto* metric = message->event ? message->event->get<obs::MetricEvent>() : nullptr)
            store->record(*metric);
        else if (message->aggregate)
            for (const obs::MetricAggregate& gathered : message->aggregate->entries)
                store->record(gathered);
    }
}

Result<void> PrometheusModule::start(const core::ModuleStartContext& context) {
    if (!context.secondary_runtime)
        return make_error("The Prometheus exporter needs the secondary runtime");
    asio::co_spawn(asio::make_strand(context.secondary_runtime->executor()),
                   run_prometheus_exporter(queue_, generation_, endpoints_), asio::detached);
    return {};
}

}  // namespace tarvex::prometheus
