/*
 * Holds what the gateway code shares: it emits logs and metrics, finds the read time-out, gives
 * requests a known body length, normalises backend URLs and reads a descriptor as a byte source.
 * The request helpers build on each other: one tests whether the length is known, the next buffers
 * the body if it is not, and the outermost turns a failure into an HTTP error answer. The stderr
 * report trims and checks the text, then goes through the same log and counter functions. No state
 * is kept here between calls, apart from the descriptor source's own.
 */
#include "modules/http-cgi/util/gateway_common.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "modules/http-cgi/util/gateway_environment.hpp"

namespace tarvex::http_cgi {

namespace asio = boost::asio;

void emit_gateway_log(const obs::SharedObservabilityEmitter& emitter, std::uint8_t level,
                      obs::FixedText target, std::string message, obs::FixedText summary,
                      std::vector<obs::Attribute> attributes,
                      std::optional<http::TraceContext> trace) {
    // Tested before the event is built, so a call costs little when there is no emitter or it
    // wants no logs.
    if (!emitter || !emitter->wants_logs())
        return;
    obs::LogEvent event;
    event.level = level;
    event.message = std::move(message);
    event.summary = summary;
    event.target = target;
    event.attributes = std::move(attributes);
    event.trace_context = std::move(trace);
    obs::emit_event(emitter, std::move(event));
}

namespace {
void emit_metric(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
                 obs::FixedText unit, obs::FixedText description, obs::InstrumentKind kind,
                 obs::MetricValue value, std::vector<obs::Attribute> attributes,
                 std::optional<http::TraceContext> trace) {
    // Metrics depend on there being a sink at all, not on whether logs are wanted.
    if (!emitter || emitter->sinks().empty())
        return;
    obs::MetricEvent event;
    event.name = name;
    event.unit = unit;
    event.description = description;
    event.instrument = std::move(kind);
    event.value = value;
    event.attributes = std::move(attributes);
    event.exemplar_context = std::move(trace);
    obs::emit_event(emitter, std::move(event));
}
}  // namespace

// Adds exactly one per call; a caller with several occurrences to count calls it for each.
void emit_gateway_counter(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
                          obs::FixedText unit, obs::FixedText description,
                          std::vector<obs::Attribute> attributes,
                          std::optional<http::TraceContext> trace) {
    emit_metric(emitter, name, unit, description, obs::InstrumentKind::counter(), std::uint64_t{1},
                std::move(attributes), std::move(trace));
}

void emit_gateway_duration(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
                           obs::FixedText description, double seconds,
                           std::vector<obs::Attribute> attributes,
                           std::optional<http::TraceContext> trace) {
    emit_metric(emitter, name, "s", description, obs::InstrumentKind::histogram(), seconds,
                std::move(attributes), std::move(trace));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {

// The read time-out that applies (the first value of the first layer's `timeout`), worked out
// once per layer list instead of looked up in every layer, and parsed, for every request.
struct ReadTimeoutSetting {
    std::chrono::nanoseconds timeout = std::chrono::seconds(300);
    static ReadTimeoutSetting derive(const core::LayeredConfiguration& configuration) {
        ReadTimeoutSetting out;
        const core::ServerConfigurationValue* value = nullptr;
        configuration.visit_layers([&](const core::ServerConfigurationBlock& block) {
            // A `timeout` entry without arguments does not count as a value: the callback returns
            // false for it, as for a layer that has none.
            if (const auto* entries = block.find("timeout");
                entries && !entries->empty() && !entries->front().args.empty()) {
                value = &entries->front().args[0];
                return true;
            }
            return false;
        });
        if (value == nullptr)
            return out;
        // A plain number is in seconds. The upper bound keeps the conversion in range: 64-bit
        // nanoseconds hold about 9.22 billion seconds. Zero, negative and larger numbers are not
        // taken.
        if (const std::int64_t* n = value->as_number(); n && *n > 0 && *n < 9'000'000'000) {
            out.timeout = std::chrono::seconds(*n);
        } else if (const std::string* text = value->as_string()) {
            // Text that does not parse, or gives zero or less, leaves the 300 seconds in place.
            if (auto parsed = core::parse_duration(*text); parsed && parsed->count() > 0)
                out.timeout = *parsed;
        }
        return out;
    }
};

}  // namespace

std::chrono::nanoseconds gateway_read_timeout(const http::HttpContext& context) {
    return core::settings_for<ReadTimeoutSetting>(context.configuration)->timeout;
}

bool request_length_settled(const http::HttpRequest& request) {
    return request.headers.contains("content-length") || request.body.is_empty();
}

// Three outcomes: true when the length is known, false when the body is larger than
// `max_unsized_body`, an error when reading it failed.
asio::awaitable<Result<bool>> settle_request_length(http::HttpRequest& request) {
    if (request_length_settled(request)) {
        co_return true;
    }
    auto whole = co_await request.body.read_all(max_unsized_body);
    if (!whole) {
        // The size limit is told from other read failures only by how the message begins, so this
        // text must stay in step with the one `read_all` gives.
        if (whole.error().message().starts_with("body exceeds")) {
            co_return false;
        }
        co_return tl::unexpected(whole.error());
    }
    // The body is now one buffer of known size, so the transfer coding no longer describes it. The
    // size is taken before the buffer is moved into the new body.
    request.headers.erase("transfer-encoding");
    request.headers.set("content-length", std::to_string(whole->size()));
    request.body = http::HttpBody::from_buffer(std::move(*whole));
    co_return true;
}

asio::awaitable<bool> settle_request_length_or_answer(http::HttpContext& context,
                                                      http::HttpRequest& request) {
    auto settled = co_await settle_request_length(request);
    if (settled && *settled)
        co_return true;
    // `settled` holding false means too large (413); `settled` holding an error means the body
    // could not be read (400).
    context.response = http::HttpResponse::builtin_error(settled ? 413 : 400);
    co_return false;
}

std::string_view effective_backend_url(std::string_view url, std::string& storage) {
    if (url.size() >= 8 && url.substr(0, 8) == "unix:///") {
        storage = "unix://ignore/" + std::string(url.substr(8));
        return storage;
    }
    return url;
}

// Returns a copy, because the view may point into the local `storage`.
std::string effective_backend_url(std::string_view url) {
    std::string storage;
    return std::string(effective_backend_url(url, storage));
}

DescriptorSource::DescriptorSource(const asio::any_io_executor& executor, int fd)
    : descriptor_(executor) {
    // A registration the event loop refuses (no memory for it) fails the reads instead of
    // throwing through the request, which would drop the connection without an answer.
    descriptor_.assign(fd, assign_error_);
    // The source takes over `fd` in either case: after a failed assign the descriptor object does
    // not own it, so it is closed here or it would leak.
    if (assign_error_)
        ::close(fd);
}

asio::awaitable<Result<std::size_t>> DescriptorSource::read_some(char* data, std::size_t size) {
    if (assign_error_)
        co_return tl::unexpected(Error(assign_error_.message()));
    auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(data, size),
                                                        asio::as_tuple(asio::use_awaitable));
    // The end of the stream is no error to the readers of a byte source: they expect a count of 0.
    if (ec == asio::error::eof)
        co_return std::size_t{0};
    if (ec)
        co_return tl::unexpected(Error(ec.message()));
    co_return n;
}

namespace {
// What is kept of a long text ends where the bound cut it, which may be inside a character:
// that character's first bytes go, so that the cut alone does not make valid text undecodable.
std::string_view without_cut_character(std::string_view bytes) {
    // Steps back over at most three continuation bytes (10xxxxxx), the most a UTF-8 character has,
    // to reach the byte that should lead them.
    std::size_t at = bytes.size();
    std::size_t continuations = 0;
    while (at > 0 && continuations < 3 &&
           (static_cast<unsigned char>(bytes[at - 1]) & 0xC0) == 0x80) {
        --at;
        ++continuations;
    }
    if (at == 0)
        return bytes;
    const auto lead = static_cast<unsigned char>(bytes[at - 1]);
    // The lead byte tells the character's full length. With "€" (E2 82 AC) cut to E2 82, there is
    // one continuation and the length is 3; 2 < 3, so both bytes go. A complete character stays,
    // as does a byte that leads nothing (length 1).
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return continuations + 1 < length ? bytes.substr(0, at - 1) : bytes;
}
}  // namespace

void report_stderr_text(const obs::SharedObservabilityEmitter& emitter, std::string_view bytes,
                        const StderrReport& report, std::optional<http::TraceContext> trace) {
    // Only text that reached the bound can have been cut by it; shorter text is judged as it came.
    if (bytes.size() >= max_stderr_text)
        bytes = without_cut_character(bytes);
    // Text that is not valid UTF-8 is dropped whole: neither a log nor a count comes of it.
    if (!is_valid_utf8(bytes))
        return;
    const std::string_view text = trim_unicode_space(bytes);
    if (text.empty())
        return;
    // The message carries the prefix, the attribute the bare text. `trace` is copied here, not
    // moved, since the counter below needs it too.
    emit_gateway_log(emitter, obs::log_level::Warn, report.target,
                     std::string(report.prefix) + std::string(text), report.prefix_summary,
                     {{"error.message", std::string(text)}}, trace);
    emit_gateway_counter(emitter, report.counter, "{error}", report.counter_description, {}, trace);
}

}  // namespace tarvex::http_cgi
