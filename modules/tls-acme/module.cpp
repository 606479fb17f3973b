/*
 * Runs the certificate work of one generation in the background. AcmeModule::start takes over the
 * pending configurations and on-demand state and spawns provisioning_cycle on a strand; the cycle
 * loads recorded names and cached certificates, spawns the on-demand task, then repeats passes
 * that run attempt for the configurations. The on-demand task adds to the same configuration list
 * the passes read, so a newly accepted name joins at the next pass. A later start raises
 * current_generation, and older coroutines end when they next compare their own number with it.
 */
#include "modules/tls-acme/module.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "modules/tls-acme/acme_log.hpp"
#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/on_demand.hpp"
#include "modules/tls-acme/provider.hpp"
#include "modules/tls-acme/provision/challenge.hpp"
#include "modules/tls-acme/provisioning.hpp"
#include "modules/tls-acme/renewal_info.hpp"

namespace tarvex::tls_acme {

namespace {

namespace asio = boost::asio;

// Each start begins a new generation; an older cycle ends at its next pass.
std::atomic<std::uint64_t> current_generation{0};

// At most this many configurations are provisioned at once.
constexpr std::size_t kParallelAttempts = 4;

std::string joined_names(const AcmeConfig& config) {
    std::string out;
    for (std::size_t i = 0; i < config.domain_names.size(); ++i) {
        out += (i > 0 ? ", " : "") + config.domain_names[i];
    }
    return out;
}

// Label value for the issuance metric. Any challenge other than the two tested here is reported as
// http01.
std::string_view challenge_label(const AcmeConfig& config) {
    if (config.challenge == "tls-alpn-01") {
        return "tlsalpn01";
    }
    if (config.challenge == "dns-01") {
        return "dns01";
    }
    return "http01";
}

// How long a configuration waits after its n-th failed attempt in a row: the next pass after
// the first (a passing fault), then 30 seconds doubling up to an hour, so that an authority
// that refuses or a challenge that keeps failing is not sent a new order every pass.
std::chrono::seconds retry_delay(unsigned failures) {
    // Also keeps the subtraction below from wrapping around for 0 and 1.
    if (failures <= 1) {
        return std::chrono::seconds(0);
    }
    // Two failures give 30 seconds, three give 60, eight give 1920. From nine on the exponent
    // stays at 7, and 30 * 128 = 3840 is cut to 3600; the cap also keeps the shift in range
    // however long the failures go on.
    const unsigned doublings = std::min(failures - 2, 7u);
    return std::min(std::chrono::seconds(3600), std::chrono::seconds(30) * (1u << doublings));
}

// Takes shared ownership of the configuration and the counter because it runs detached. The caller
// has already counted it in in_flight; this coroutine only gives the place back.
asio::awaitable<void> attempt(std::shared_ptr<AcmeConfig> config, std::uint64_t generation,
                              std::shared_ptr<std::size_t> in_flight) {
    // The destructor runs on every way out, exceptions included. A missed decrement would leave
    // the cycle waiting for this attempt forever. A plain counter is enough because the cycle and
    // its attempts share one strand.
    struct Done {
        std::shared_ptr<std::size_t> counter;
        ~Done() { --*counter; }
    } done{in_flight};
    // The generation may have changed between the spawn and this first step. A configuration still
    // in its retry delay leaves here too, without counting as a failure.
    if (current_generation.load() != generation ||
        std::chrono::steady_clock::now() < config->next_attempt) {
        co_return;
    }
    const std::string domains = joined_names(*config);
    auto outcome = co_await acme_provision_configuration(*config);
    if (!outcome) {
        ++config->failed_attempts;
        // Measured on the steady clock, so setting the system time neither shortens nor prolongs
        // the delay.
        config->next_attempt =
            std::chrono::steady_clock::now() + retry_delay(config->failed_attempts);
        const std::string text = fmt::format("ACME certificate provisioning error for {}: {}",
                                             domains, outcome.error().full_message());
        config->failure_hint->set(text);
        acme_log(
            core::LogLevel::Warn, "ACME certificate provisioning error", text,
            {{"tarvex.acme.domains", domains}, {"error.message", outcome.error().full_message()}});
        acme_count("tarvex.acme.certificates_issued_total",
                   "Total ACME certificate issuance outcomes", "{certificate}",
                   {{"tarvex.acme.status", "error"},
                    {"tarvex.acme.challenge_type", std::string(challenge_label(*config))}});
        co_return;
    }
    // next_attempt needs no reset: this attempt ran only because that time had passed.
    config->failed_attempts = 0;
    // False is a success too, but one without a newly issued certificate, so it is neither logged
    // nor counted.
    if (*outcome) {
        acme_log(core::LogLevel::Info, "ACME certificate issued",
                 fmt::format("ACME certificate issued for domains: {}", domains),
                 {{"tarvex.acme.domains", domains}});
        acme_count("tarvex.acme.certificates_issued_total",
                   "Total ACME certificate issuance outcomes", "{certificate}",
                   {{"tarvex.acme.status", "success"},
                    {"tarvex.acme.challenge_type", std::string(challenge_label(*config))}});
    }
}

std::chrono::milliseconds pause_length() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives a negative count, which is taken as 0 instead of being cast to
    // a huge unsigned number.
    const std::uint64_t m = ms < 0 ? 0 : static_cast<std::uint64_t>(ms) % 1000;
    const std::uint64_t p = static_cast<std::uint64_t>(::getpid());
    // Between 10000 and 11999 ms. With 750 ms on the clock and process id 4321, (750 + 4321) %
    // 2000 = 1071, so the pause is 11071 ms.
    return std::chrono::milliseconds(10000 + (m + p) % 2000);
}

// Parameters are taken by value since the coroutine outlives the start call that spawned it.
asio::awaitable<void> provisioning_cycle(std::shared_ptr<ConfigurationList> list,
                                         OnDemandGeneration on_demand,
                                         std::vector<std::filesystem::path> folders,
                                         std::uint64_t generation) {
    auto stopped = [generation] { return current_generation.load() != generation; };
    const bool has_templates = !on_demand.templates.empty();
    if (has_templates) {
        // Comes before the two loops below: the configurations it adds to the list must be in
        // their snapshots to be marked as known and looked up in the cache.
        co_await preload_on_demand_names(on_demand.templates, *on_demand.names, *list);
    }
    // Each configuration is known under its own port, so a handshake that arrives before a
    // pre-loaded name is installed does not order it a second time.
    KnownPairs known;
    for (const auto& config : list->snapshot()) {
        for (const std::string& name : config->domain_names) {
            (void)known.insert(name, config->port);
        }
    }
    // The result is dropped because whatever the cache does not provide is left to the first pass.
    for (const auto& config : list->snapshot()) {
        (void)co_await install_from_cache(*config);
    }
    if (has_templates) {
        // Spawned on the cycle's own strand, so the two interleave but never run at the same
        // moment. It takes `known` by move, so that set must be complete by now.
        asio::co_spawn(co_await asio::this_coro::executor,
                       acme_on_demand_task(std::move(on_demand.templates), on_demand.channel, list,
                                           std::move(known), on_demand.names, stopped),
                       asio::detached);
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (current_generation.load() == generation) {
        // Up to four attempts at once, interleaved on this strand; the pass ends when all
        // have finished.
        auto in_flight = std::make_shared<std::size_t>(0);
        // Iterates over a copy because the on-demand task can extend the list during the waits in
        // this loop. Such additions are seen at the next pass.
        for (const auto& config : list->snapshot()) {
            if (config->domain_names.empty()) {
                continue;
            }
            // Polled, since a finishing attempt only lowers the counter and wakes nobody.
            while (*in_flight >= kParallelAttempts) {
                timer.expires_after(std::chrono::milliseconds(20));
                co_await timer.async_wait(asio::use_awaitable);
            }
            // Counted before the spawn: the attempt may start later, and the limit test must
            // already see it.
            ++*in_flight;
            asio::co_spawn(executor, attempt(config, generation, in_flight), asio::detached);
        }
        // Waiting for all of them also means that no configuration has two attempts of this cycle
        // running at once.
        while (*in_flight > 0) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
        for (const auto& folder : folders) {
            // File work goes to the blocking pool so that it does not hold up the strand.
            auto job = [folder] {
                sweep_challenge_records(folder);
                return true;
            };
            (void)co_await core::blocking_pool().run(job);
        }
        if (current_generation.load() != generation) {
            co_return;
        }
        // The pause depends on the clock and the process id, so peers sharing a cache folder
        // started together spread out.
        const auto pause = pause_length();
        const auto until = std::chrono::steady_clock::now() + pause;
        // Slept in slices of at most 500 ms, so a newer generation is noticed within about half a
        // second instead of after the full pause.
        while (std::chrono::steady_clock::now() < until &&
               current_generation.load() == generation) {
            timer.expires_after(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(500)));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace

Result<void> AcmeModule::start(const core::ModuleStartContext& context) {
    // fetch_add returns the old value, hence the + 1. This comes before the early return so that a
    // start with nothing to provision still ends the previous cycle.
    const std::uint64_t generation = current_generation.fetch_add(1) + 1;
    install_renewal_information_fetcher();
    auto configs = pending_configurations().take();
    OnDemandGeneration on_demand = pending_on_demand().take();
    // The previous generation's on-demand task ends on its closed channel.
    static std::shared_ptr<OnDemandChannel> previous_channel;
    // Closing also makes try_send fail for resolvers that still hold the old channel. The static
    // is not locked, so calls to start must not overlap.
    if (previous_channel) {
        previous_channel->close();
    }
    previous_channel = on_demand.channel;
    std::vector<std::filesystem::path> folders;
    const auto add_folder = [&folders](const std::optional<std::filesystem::path>& folder) {
        // Keeps each folder once, so that it is swept once per pass even when many configurations
        // share it.
        if (folder && std::find(folders.begin(), folders.end(), *folder) == folders.end()) {
            folders.push_back(*folder);
        }
    };
    for (const auto& config : configs) {
        add_folder(config->cache_folder);
    }
    // Names issued on demand keep their challenge records in their block's folder.
    for (const auto& on_demand_template : on_demand.templates) {
        add_folder(on_demand_template->cache_folder);
    }
    // Called before the early return, so a generation without folders hands over its empty list as
    // well.
    set_challenge_folders(folders);
    if (configs.empty() && on_demand.templates.empty()) {
        return {};
    }
    // Tested only once there is work, so a server without ACME configurations starts without a
    // secondary runtime.
    if (!context.secondary_runtime) {
        return tl::unexpected(Error("the ACME module needs the secondary runtime"));
    }
    auto list = std::make_shared<ConfigurationList>();
    for (auto& config : configs) {
        list->add(std::move(config));
    }
    // The strand is what lets the attempts and the cycle share an unlocked counter even if several
    // threads run the executor.
    asio::co_spawn(
        asio::make_strand(context.secondary_runtime->executor()),
        provisioning_cycle(std::move(list), std::move(on_demand), std::move(folders), generation),
        asio::detached);
    return {};
}

}  // namespace tarvex::tls_acme
