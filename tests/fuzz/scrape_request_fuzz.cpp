// Feeds arbitrary bytes to a scrape connection's HTTP/1 parser, with the connection's limits,
// and every request it completes to the scrape handler behind a token. Checks that nothing
// crashes, that a request without the token is never served, and that a served text scrape
// ends with "# EOF".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "modules/observability-prometheus/scrape_endpoint.hpp"

using namespace tarvex::prometheus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto registry = [] {
        auto r = std::make_shared<MetricRegistry>();
        return r;
    }();
    static ScrapeMetrics metrics = ScrapeMetrics::register_in(*registry);
    static ScrapeEndpointState state("text", registry, metrics, std::string("secret"));

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        ScrapeRequestParser parser;
        limit_scrape_parser(parser);
        parser.eager(true);
        boost::system::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
        if (ec || !parser.is_done())
            break;
        input.remove_prefix(used);
        const auto& request = parser.get();
        std::optional<std::string_view> authorization;
        if (auto it = request.find(boost::beast::http::field::authorization); it != request.end())
            authorization = std::string_view(it->value().data(), it->value().size());
        auto response = handle_scrape_request(
            state, std::string_view(request.target().data(), request.target().size()),
            authorization);
        if (response.status == 200 && authorization != std::string_view("Bearer secret"))
            std::abort();
        if (response.status == 200 && !response.joined_body().ends_with("# EOF\n"))
            std::abort();
        if (used == 0)
            break;
    }
    return 0;
}
