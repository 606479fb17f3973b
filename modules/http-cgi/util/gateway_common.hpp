#pragma once

// What the three gateway stages share besides the environment and the response reader:
// metrics and log records through the request's emitter, byte sources over descriptors and
// sockets, the request body without a length read first, and the back-end URL rewrite.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "modules/http-cgi/util/cgi_response.hpp"
#include "types/http/http_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_cgi {

namespace obs = observability;

void emit_gateway_log(const obs::SharedObservabilityEmitter& emitter, std::uint8_t level,
                      obs::FixedText target, std::string message, obs::FixedText summary,
                      std::vector<obs::Attribute> attributes,
                      std::optional<http::TraceContext> trace);
void emit_gateway_counter(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
                          obs::FixedText unit, obs::FixedText description,
                          std::vector<obs::Attribute> attributes,
                          std::optional<http::TraceContext> trace);
void emit_gateway_duration(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
                           obs::FixedText description, double seconds,
                           std::vector<obs::Attribute> attributes,
                           std::optional<http::TraceContext> trace);

double seconds_since(std::chrono::steady_clock::time_point start);

// Whether metrics go anywhere: a caller checks first, so that a request whose metrics nobody
// takes builds no attributes for them.
inline bool gateway_metrics_wanted(const obs::SharedObservabilityEmitter& emitter) {
    return emitter && !emitter->sinks().empty();
}

// The host's `timeout` for this request (300 s without one): it bounds the wait for a back
// end's response head and every read of its body.
std::chrono::nanoseconds gateway_read_timeout(const http::HttpContext& context);

// Largest request body read ahead for a request that did not announce its length.
inline constexpr std::size_t max_unsized_body = 16 * 1024 * 1024;

// A body without Content-Length is read whole first and the request gets its length, so that
// CONTENT_LENGTH is always what follows. False when the body is larger than the bound (the
// caller answers 413); an error when the client's body failed.
boost::asio::awaitable<Result<bool>> settle_request_length(http::HttpRequest& request);
// Whether the request already has what settle_request_length would give it (a length, or no
// body), so that a caller can skip the call.
bool request_length_settled(const http::HttpRequest& request);
// settle_request_length for a gateway stage: false once it has put the answer in `context`,
// 400 for a body the client framed wrongly or broke off (its own fault) and 413 for one past
// the bound.
boost::asio::awaitable<bool> settle_request_length_or_answer(http::HttpContext& context,
                                                             http::HttpRequest& request);

// "unix:///x" reported as "unix://ignore/x".
std::string effective_backend_url(std::string_view url);
// The same, without a copy when it is the configured URL itself: a view of `url`, or of
// `storage` when it had to be rewritten.
std::string_view effective_backend_url(std::string_view url, std::string& storage);

// A non-blocking descriptor read through the event loop.
class DescriptorSource final : public ByteSource {
  public:
    DescriptorSource(const boost::asio::any_io_executor& executor, int fd);
    boost::asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override;
    boost::asio::posix::stream_descriptor& descriptor() noexcept { return descriptor_; }

  private:
    boost::asio::posix::stream_descriptor descriptor_;
    boost::system::error_code assign_error_;
};

// Reads the standard-error text of a gateway and logs it as a WARN record with a counter.
struct StderrReport {
    obs::FixedText target;
    obs::FixedText prefix_summary;  // the event name
    std::string_view prefix;        // "There were CGI errors: "
    obs::FixedText counter;
    obs::FixedText counter_description;
};
void report_stderr_text(const obs::SharedObservabilityEmitter& emitter, std::string_view bytes,
                        const StderrReport& report, std::optional<http::TraceContext> trace);

// Kept from a program's standard error for the log.
inline constexpr std::size_t max_stderr_text = 64 * 1024;

}  // namespace tarvex::http_cgi
