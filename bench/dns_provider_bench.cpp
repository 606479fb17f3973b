// Sequential TXT add-and-delete pairs through one DNS provider client, timed:
//   bench_dns_provider <kind> <pairs> <zone> setting=value...
// Prints "pairs=<n> seconds=<s> pairs_per_second=<r>". bench/dns_rfc2136_bench.py runs it
// beside nsupdate against the same bind9.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/dns-providers/api_providers.hpp"

// Builds a client of the given kind from the command line's settings, then runs the pairs one
// after another on a single-threaded event loop. The clock starts after the client is built, so
// set-up isn't part of the rate.
int main(int argc, char** argv) {
    using namespace tarvex;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <kind> <pairs> <zone> setting=value...\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const int pairs = std::atoi(argv[2]);
    const std::string zone = argv[3];
    core::ServerConfigurationBlock block;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        // The split is at the first '=', so "a=b=c" sets a to "b=c". A setting given twice becomes
        // two entries of the same directive, in the order given.
        const auto eq = arg.find('=');
        core::ServerConfigurationDirectiveEntry entry;
        entry.args.push_back(core::ServerConfigurationValue::string(arg.substr(eq + 1)));
        block.directives_mut()[arg.substr(0, eq)].push_back(std::move(entry));
    }
    core::TypedRegistries registries;
    dns_providers::register_api_providers(registries);
    auto built = dns::build_dns_client(registries, kind, block);
    // There are two ways to have no client: the build returned an error, or it succeeded with an
    // empty result. Only the first has a message to print.
    if (!built || !built->has_value()) {
        std::fprintf(stderr, "build failed: %s\n",
                     built ? "no client" : built.error().message().c_str());
        return 1;
    }
    const dns::SharedDnsClient client = **built;
    boost::asio::io_context io;
    // Each pair uses a name of its own, "_acme-challenge.b0." and the zone first, and the delete
    // starts only once the add has been answered. The first error ends the run with 1.
    auto run = [&]() -> boost::asio::awaitable<int> {
        for (int i = 0; i < pairs; ++i) {
            const std::string name = "_acme-challenge.b" + std::to_string(i) + "." + zone;
            const dns::DnsRecordUpdate update{name, "token-" + std::to_string(i), 60,
                                              dns::DnsRecordType::TXT};
            auto added = co_await client->add(update);
            if (!added) {
                std::fprintf(stderr, "add failed: %s\n", added.error().message().c_str());
                co_return 1;
            }
            auto removed = co_await client->remove(name, dns::DnsRecordType::TXT);
            if (!removed) {
                std::fprintf(stderr, "delete failed: %s\n", removed.error().message().c_str());
                co_return 1;
            }
        }
        co_return 0;
    };
    const auto start = std::chrono::steady_clock::now();
    // This only queues the coroutine; io.run() does the work and returns when it has finished.
    // Calling get() before run() would wait forever, since no other thread drives the loop.
    auto future = boost::asio::co_spawn(io, run(), boost::asio::use_future);
    io.run();
    const int rc = future.get();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("pairs=%d seconds=%.3f pairs_per_second=%.1f\n", pairs, seconds, pairs / seconds);
    return rc;
}
