#include "modules/tls-acme/module.hpp"

#include <random>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "modules/tls-acme/on_demand.hpp"
#include "modules/tls-acme/provider.hpp"
#include "modules/tls-acme/provisioning.hpp"

namespace tarvex::tls_acme {

namespace {

namespace asio = boost::asio;

// Each start begins a new generation; an older cycle ends at its next pass.
std::atomic<std::uint64_t> current_generation{0};

asio::awaitable<void> provisioning_cycle(std::shared_ptr<ConfigurationList> list,
                                         OnDemandGeneration on_demand, std::uint64_t generation) {
    auto stopped = [generation] { return current_generation.load() != generation; };
    const bool has_templates = !on_demand.templates.empty();
    if (has_templates) {
        co_await preload_on_demand_names(on_demand.templates, *on_demand.names, *list);
    }
    // Each configuration is known under its own port, so a handshake that arrives before a
    // pre-loaded name is installed does not order it a second time.
    KnownPairs known;
    std::unordered_set<const AcmeConfig*> done;
    for (const auto& config : list->snapshot()) {
        for (const std::string& name : config->domain_names) {
            (void)known.insert(name, config->port);
        }
        if (co_await install_from_cache(*config)) {
            done.insert(config.get());
        }
    }
    if (has_templates) {
        asio::co_spawn(co_await asio::this_coro::executor,
                       acme_on_demand_task(std::move(on_demand.templates), on_demand.channel, list,
                                           std::move(known), on_demand.names, stopped),
                       asio::detached);
    }
    std::mt19937 random(std::random_device{}());
    while (!stopped()) {
        bool pending = false;
        for (const auto& config : list->snapshot()) {
            if (done.contains(config.get()) || stopped()) {
                continue;
            }
            auto provisioned = co_await provision(*config);
            if (provisioned) {
                done.insert(config.get());
                continue;
            }
            pending = true;
            const std::string text = provisioned.error().full_message();
            config->failure_hint->set(fmt::format("no ACME certificate yet for {}: {}",
                                                  config->domain_names.front(), text));
            core::log_message(core::LogLevel::Warn,
                              fmt::format("ACME provisioning of {} failed, retrying: {}",
                                          config->domain_names.front(), text));
        }
        if (!pending && !has_templates) {
            co_return;
        }
        // 10 to 12 seconds between passes, so processes sharing an authority spread out.
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(10000 + random() % 2000));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

Result<void> AcmeModule::start(const core::ModuleStartContext& context) {
    const std::uint64_t generation = current_generation.fetch_add(1) + 1;
    auto configs = pending_configurations().take();
    OnDemandGeneration on_demand = pending_on_demand().take();
    // The previous generation's on-demand task ends on its closed channel.
    static std::shared_ptr<OnDemandChannel> previous_channel;
    if (previous_channel) {
        previous_channel->close();
    }
    previous_channel = on_demand.channel;
    if (configs.empty() && on_demand.templates.empty()) {
        return {};
    }
    if (!context.secondary_runtime) {
        return tl::unexpected(Error("the ACME module needs the secondary runtime"));
    }
    auto list = std::make_shared<ConfigurationList>();
    for (auto& config : configs) {
        list->add(std::move(config));
    }
    asio::co_spawn(asio::make_strand(context.secondary_runtime->executor()),
                   provisioning_cycle(std::move(list), std::move(on_demand), generation),
                   asio::detached);
    return {};
}

}  // namespace tarvex::tls_acme
