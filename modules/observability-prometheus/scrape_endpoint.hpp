#pragma once

// The HTTP/1.x listener through which a scraper reads one metric store at "/metrics".

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/cancellation.hpp"
#include "modules/observability-prometheus/metric_store.hpp"

namespace tarvex::prometheus {

inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
inline constexpr std::string_view kProtobufContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encode=delimited";
inline constexpr std::size_t kScrapeReadBufferLimit = 417792;

// Read-only after start; shared by the listener and every connection it accepts.
struct ScrapeEndpointState {
    ScrapeEndpointState(std::string format, SharedMetricRegistry registry, ScrapeMetrics metrics,
                        const std::optional<std::string>& token);

    std::string format;
    SharedMetricRegistry registry;
    ScrapeMetrics metrics;
    // The token is kept as its digest only: requests are compared digest to digest, which
    // takes the same time whatever the lengths. An empty token lets nobody in.
    std::optional<std::array<unsigned char, 32>> token_digest;
    bool token_empty = false;
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
    // A client that stops reading its answer is let go after this long: the connection and
    // the exposition it holds would otherwise stay for as long as the client keeps it open.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);

    bool authorized(std::optional<std::string_view> authorization) const;
};

struct ScrapeResponse {
    unsigned status = 200;
    std::string_view content_type;  // empty: none
    bool www_authenticate = false;
    std::string body;       // of every answer but a scrape's
    Exposition exposition;  // of a scrape, with the line "# EOF" in the text format

    // The body's bytes in one piece.
    std::string joined_body() const;
};

using ScrapeRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the head and body limits of a scrape connection's parser.
void limit_scrape_parser(ScrapeRequestParser& parser);

// One request: token, path, then the scrape with its self-metrics. A scrape's pieces are
// listed in `reuse`'s storage, which a connection hands back, cleared, after every response.
ScrapeResponse handle_scrape_request(const ScrapeEndpointState& state, std::string_view target,
                                     std::optional<std::string_view> authorization,
                                     Exposition reuse = {});

// Binds, logs, and accepts until the generation token is cancelled. `share` is held until the
// listening socket is closed.
void start_scrape_endpoint(boost::asio::any_io_executor executor,
                           std::shared_ptr<const ScrapeEndpointState> state,
                           boost::asio::ip::tcp::endpoint address,
                           std::shared_ptr<core::CancellationToken> generation,
                           std::shared_ptr<void> share);

// The process-wide lock that keeps one generation's endpoints from binding before the
// previous generation's have closed. Its holding is shared: it is free once every copy of the
// returned handle is gone. Null when `stop` is cancelled first.
boost::asio::awaitable<std::shared_ptr<void>> acquire_listener_lock(
    std::shared_ptr<core::CancellationToken> stop);

}  // namespace tarvex::prometheus
