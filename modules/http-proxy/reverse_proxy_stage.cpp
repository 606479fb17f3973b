#include "modules/http-proxy/reverse_proxy_stage.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <list>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "http-client/connect.hpp"
#include "http-client/pool.hpp"
#include "modules/http-proxy/proxy_module.hpp"
#include "modules/http-proxy/proxy_settings.hpp"
#include "modules/http-proxy/selection/forward.hpp"
#include "modules/http-proxy/selection/health_checks.hpp"
#include "modules/http-proxy/selection/outcome_report.hpp"
#include "modules/http-proxy/selection/upstream_metrics.hpp"
#include "modules/http-proxy/stream_tunnel.hpp"
#include "types/http/client_ip.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy {

namespace asio = boost::asio;
namespace obs = observability;
using http_client::UpstreamError;
using http_client::UpstreamResult;

bool is_repeatable_method(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

namespace {

// Span attributes are read by the stage's span alone: none are built when spans are not
// exported.
bool wants_span_attributes(const http::HttpContext& context) {
    return context.emitter && context.emitter->wants_traces();
}

void emit_log(http::HttpContext& context, std::uint8_t level, obs::FixedText target,
              std::string message, obs::FixedOrOwnedText summary,
              std::vector<obs::Attribute> attributes) {
    if (!context.emitter || !context.emitter->wants_logs())
        return;
    obs::LogEvent event;
    event.level = level;
    event.message = std::move(message);
    event.summary = std::move(summary);
    event.target = target;
    event.attributes = std::move(attributes);
    event.trace_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(event));
}

void emit_counter(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
                  obs::FixedText unit, obs::FixedText description,
                  std::vector<obs::Attribute> attributes, std::optional<http::TraceContext> trace) {
    if (!emitter || emitter->sinks().empty())
        return;
    obs::MetricEvent event;
    event.name = name;
    event.unit = unit;
    event.description = description;
    event.instrument = obs::InstrumentKind::counter();
    event.value = std::uint64_t{1};
    event.attributes = std::move(attributes);
    event.exemplar_context = std::move(trace);
    obs::emit_event(emitter, std::move(event));
}

// The bytes of a response as the backend sent them, counted, so that a body that ends before
// its declared length is noticed; it also decides whether the HTTP/1.1 connection under it
// goes back to the pool.
struct TruncationState {
    bool has_declared = false;
    std::uint64_t declared = 0;
    std::atomic<std::uint64_t> received{0};
    bool truncated = false;
};

class UpstreamResponseBody final : public http::HttpBodyStream {
  public:
    UpstreamResponseBody(http::HttpBody inner, std::optional<std::uint64_t> declared,
                         std::optional<http_client::PoolLease> guard,
                         std::optional<selection::ConnectionGuard> in_flight,
                         obs::SharedObservabilityEmitter emitter, std::string backend_url,
                         std::optional<http::TraceContext> trace)
        : inner_(std::move(inner)),
          guard_(std::move(guard)),
          in_flight_(std::move(in_flight)),
          emitter_(std::move(emitter)),
          backend_url_(std::move(backend_url)),
          trace_(std::move(trace)) {
        state_.has_declared = declared.has_value();
        state_.declared = declared.value_or(0);
        ended_ = inner_.is_empty();
        if (ended_)
            in_flight_.reset();
    }
    ~UpstreamResponseBody() override {
        if (guard_) {
            auto* connection = guard_->connection() ? &*guard_->connection() : nullptr;
            const bool keep =
                ended_ && !state_.truncated && connection && !connection->sender.is_closed();
            guard_->release(keep);
        }
        inner_ = {};
        if (state_.truncated)
            report_truncation();
    }

    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        // The client's body stream is asked directly, without the body's own frame around it.
        Result<std::optional<http::BodyChunk>> chunk = std::optional<http::BodyChunk>();
        if (http::HttpBodyStream* stream = inner_.stream())
            chunk = co_await stream->next_chunk();
        else
            chunk = co_await inner_.next_chunk();
        if (!chunk) {
            co_return chunk;
        }
        if (*chunk) {
            state_.received.fetch_add((*chunk)->size(), std::memory_order_relaxed);
            // A driver that knows nothing is left stops reading here: this is the end too.
            if (auto rest = inner_.remaining_length(); rest && *rest == 0)
                ended_ = true;
        } else {
            ended_ = true;
            if (state_.has_declared && state_.received.load() < state_.declared)
                state_.truncated = true;
        }
        if (ended_)
            in_flight_.reset();  // the backend has sent all of it
        co_return chunk;
    }
    std::optional<std::uint64_t> remaining_length() const override {
        return inner_.remaining_length();
    }
    std::optional<http::HeaderMap> take_trailers() override { return inner_.take_trailers(); }

  private:
    void report_truncation() {
        const std::uint64_t received = state_.received.load();
        emit_counter(emitter_, "tarvex.proxy.upstream.response_truncated", "{response}",
                     "Upstream responses that ended before the declared Content-Length.",
                     {{"tarvex.proxy.backend_url", backend_url_}}, trace_);
        if (emitter_ && emitter_->wants_logs()) {
            obs::LogEvent event;
            event.level = obs::log_level::Warn;
            event.message = fmt::format("Upstream response ended prematurely: received {}/{} bytes",
                                        received, state_.declared);
            event.summary = "Upstream response truncated";
            event.target = "tarvex-http-proxy";
            event.attributes = {
                {"tarvex.proxy.backend_url", backend_url_},
                {"upstream.bytes_received", static_cast<std::int64_t>(received)},
                {"upstream.content_length", static_cast<std::int64_t>(state_.declared)}};
            event.trace_context = trace_;
            obs::emit_event(emitter_, std::move(event));
        }
    }

    http::HttpBody inner_;
    TruncationState state_;
    bool ended_ = false;
    std::optional<http_client::PoolLease> guard_;
    // Given back when the body ends, or when it is dropped unread.
    std::optional<selection::ConnectionGuard> in_flight_;
    obs::SharedObservabilityEmitter emitter_;
    std::string backend_url_;
    std::optional<http::TraceContext> trace_;
};

// The hop-by-hop names a head may hold, one bit each: a head is looked over once, and only the
// names it holds are removed (most requests hold none, most responses only Connection).
constexpr unsigned hop_connection = 1u << 0;
constexpr unsigned hop_keep_alive = 1u << 1;
constexpr unsigned hop_te = 1u << 2;
constexpr unsigned hop_trailer = 1u << 3;
constexpr unsigned hop_proxy_authorization = 1u << 4;
constexpr unsigned hop_proxy_authenticate = 1u << 5;
constexpr unsigned hop_proxy_connection = 1u << 6;
constexpr unsigned hop_transfer_encoding = 1u << 7;
constexpr unsigned hop_upgrade = 1u << 8;
constexpr std::pair<unsigned, std::string_view> hop_names[] = {
    {hop_connection, "connection"},
    {hop_keep_alive, "keep-alive"},
    {hop_te, "te"},
    {hop_trailer, "trailer"},
    {hop_proxy_authorization, "proxy-authorization"},
    {hop_proxy_authenticate, "proxy-authenticate"},
    {hop_proxy_connection, "proxy-connection"},
    {hop_transfer_encoding, "transfer-encoding"},
    {hop_upgrade, "upgrade"}};

unsigned hop_field(std::string_view name) noexcept {
    switch (name.size()) {
        case 2:
            return http::iequals(name, "te") ? hop_te : 0;
        case 7:
            return http::iequals(name, "upgrade")   ? hop_upgrade
                   : http::iequals(name, "trailer") ? hop_trailer
                                                    : 0;
        case 10:
            return http::iequals(name, "connection")   ? hop_connection
                   : http::iequals(name, "keep-alive") ? hop_keep_alive
                                                       : 0;
        case 16:
            return http::iequals(name, "proxy-connection") ? hop_proxy_connection : 0;
        case 17:
            return http::iequals(name, "transfer-encoding") ? hop_transfer_encoding : 0;
        case 18:
            return http::iequals(name, "proxy-authenticate") ? hop_proxy_authenticate : 0;
        case 19:
            return http::iequals(name, "proxy-authorization") ? hop_proxy_authorization : 0;
        default:
            return 0;
    }
}

unsigned hop_fields_present(const http::HeaderMap& headers) noexcept {
    unsigned present = 0;
    for (const http::HeaderField& field : headers)
        present |= hop_field(field.name);
    return present;
}

// The same for every Connection field.
template <typename F>
void for_each_connection_token(const http::HeaderMap& headers, F&& f) {
    headers.for_each_value("connection", [&](std::string_view value) {
        http::for_each_list_token(value, f);
        return true;
    });
}

// Removes the fixed names of `remove` that the head holds, then the other names Connection
// listed (compared without regard to case, as every lookup is).
void erase_hop_fields(http::HeaderMap& headers, unsigned present, unsigned remove,
                      const std::vector<std::string>& named) {
    for (const auto& [bit, name] : hop_names)
        if (present & remove & bit)
            headers.erase(name);
    for (const std::string& name : named)
        headers.erase(name);
}

// The client's own fields that its Connection lines name are for the hop to us only. They go
// before the proxy writes anything: a client must not be able to strip Host, the forwarding
// fields or the configured edits by naming them. The fixed hop-by-hop names and Upgrade are
// left to the cleaning of each attempt, which knows the upstream's protocol.
void drop_connection_named_fields(http::HeaderMap& headers) {
    if (!headers.contains("connection"))
        return;
    std::vector<std::string> named;
    for_each_connection_token(headers, [&](std::string_view token) {
        if (hop_field(token) == 0 && !http::iequals(token, "host"))
            named.emplace_back(token);
    });
    for (const std::string& name : named)
        headers.erase(name);
}

// HTTP/2 over cleartext is not tunnelled: once switched, the client would send the backend
// requests of its own, past the routing and access rules applied here to each request.
bool upgrade_names_h2c(const http::HeaderMap& headers) {
    bool found = false;
    for (const http::HeaderField& field : headers)
        if (http::iequals(field.name, "upgrade"))
            http::for_each_list_token(field.value, [&](std::string_view token) {
                found = found || http::iequals(token, "h2c");
            });
    return found;
}

// Hop-by-hop fields go both ways: the fixed list and framing (the names Connection listed were
// taken from the client's fields already). An upgrade request keeps Upgrade and asks for it
// again with "connection: upgrade".
void clean_request_hop_headers(http::HeaderMap& headers, bool http2_upstream) {
    const unsigned present = hop_fields_present(headers);
    if (present == 0)
        return;
    constexpr unsigned fixed = hop_connection | hop_keep_alive | hop_te | hop_trailer |
                               hop_proxy_authorization | hop_proxy_authenticate |
                               hop_proxy_connection | hop_transfer_encoding;
    bool upgrade = false;
    if (present & hop_connection)
        for_each_connection_token(headers, [&](std::string_view token) {
            if (hop_field(token) == hop_upgrade)
                upgrade = true;
        });
    bool te = false;
    if (present & hop_te)
        if (auto value = headers.find("te"); value && http::iequals(*value, "trailers"))
            te = true;
    erase_hop_fields(headers, present, fixed, {});
    if (http2_upstream) {
        if (present & hop_upgrade)
            headers.erase("upgrade");
        if (te)
            headers.append("te", "trailers");
        return;
    }
    if (present & hop_upgrade) {
        const bool h2c = upgrade_names_h2c(headers);
        if (upgrade && !h2c)
            headers.append("connection", "upgrade");
        else
            headers.erase("upgrade");
        if (h2c)
            headers.erase("http2-settings");
    }
}

void clean_response_hop_headers(http_client::UpstreamResponse& response, bool switching) {
    http::HeaderMap& headers = response.headers;
    if (response.connection_fields_dropped) {
        // The client left the fixed names out as it read the head: only the other names the
        // Connection lines listed are left to remove.
        constexpr unsigned left_out =
            hop_connection | hop_keep_alive | hop_proxy_connection | hop_transfer_encoding;
        // Most backends send just this, which names nothing else, and in this case: the
        // plain comparison spares the case-folding one nearly always.
        if (response.connection_tokens == "keep-alive" ||
            http::iequals(response.connection_tokens, "keep-alive"))
            return;
        http::for_each_list_token(response.connection_tokens, [&](std::string_view token) {
            const unsigned listed = hop_field(token);
            if (listed != hop_upgrade && (listed & left_out) == 0)
                headers.erase(token);
        });
        return;
    }
    const unsigned fixed = hop_connection | hop_keep_alive | hop_proxy_connection |
                           hop_transfer_encoding | (switching ? 0u : hop_upgrade);
    // One look over the head finds the names it holds and reads the Connection lines' tokens
    // on the way (nearly every response has one).
    unsigned present = 0;
    std::vector<std::string> named;
    for (const http::HeaderField& field : headers) {
        const unsigned bit = hop_field(field.name);
        present |= bit;
        if (bit == hop_connection)
            http::for_each_list_token(field.value, [&](std::string_view token) {
                const unsigned listed = hop_field(token);
                if (listed != hop_upgrade && (listed & fixed) == 0)
                    named.emplace_back(token);
            });
    }
    if (present == 0)
        return;
    erase_hop_fields(headers, present, fixed, named);
}

// An address as a Forwarded element writes it: IPv6 bracketed and quoted.
void append_forwarded_address(std::string& out, std::string_view text) {
    using namespace std::string_view_literals;
    if (text.find(':') != std::string_view::npos)
        out.append("\"["sv).append(text).append("]\""sv);
    else
        out.append(text);
}

// The names the forwarding step writes, one bit each: a head that holds none of them (nearly
// every request) has its lines appended, with no look for lines to join or replace.
constexpr unsigned forward_x_forwarded_for = 1u << 0;
constexpr unsigned forward_forwarded = 1u << 1;
constexpr unsigned forward_x_real_ip = 1u << 2;
constexpr unsigned forward_x_forwarded_proto = 1u << 3;
constexpr unsigned forward_trace = 1u << 4;  // traceparent, tracestate, baggage

unsigned forward_field(std::string_view name) noexcept {
    switch (name.size()) {
        case 7:
            return http::iequals(name, "baggage") ? forward_trace : 0;
        case 9:
            return http::iequals(name, "forwarded")   ? forward_forwarded
                   : http::iequals(name, "x-real-ip") ? forward_x_real_ip
                                                      : 0;
        case 10:
            return http::iequals(name, "tracestate") ? forward_trace : 0;
        case 11:
            return http::iequals(name, "traceparent") ? forward_trace : 0;
        case 15:
            return http::iequals(name, "x-forwarded-for") ? forward_x_forwarded_for : 0;
        case 17:
            return http::iequals(name, "x-forwarded-proto") ? forward_x_forwarded_proto : 0;
        default:
            return 0;
    }
}

// The fields the relay makes for every request whose names the client's head does not hold
// (nearly always all of them): they go to the back end after the head's own lines, as views
// into room of their own, instead of as lines of the map that are then copied out of it again.
// They outlive every attempt's send, as the attempts are made from the same prepared head.
class MadeFields {
  public:
    MadeFields() = default;
    // The fields point into the room: it stays where it was made.
    MadeFields(const MadeFields&) = delete;
    MadeFields& operator=(const MadeFields&) = delete;

    void add(std::string_view name, std::string_view value) {
        fields_[count_++] = {name, keep(value)};
    }
    // A value already kept here (or that lives as long as the request).
    void add_kept(std::string_view name, std::string_view value) {
        fields_[count_++] = {name, value};
    }
    std::string_view keep(std::string_view text) {
        if (text.size() > room_.size() - used_) {
            // Longer than any address, forwarded element or trace id the room is made for.
            return spilled_.emplace_back(text);
        }
        char* at = room_.data() + used_;
        std::memcpy(at, text.data(), text.size());
        used_ += text.size();
        return {at, text.size()};
    }
    char* room(std::size_t size) {
        if (size > room_.size() - used_)
            return nullptr;
        char* at = room_.data() + used_;
        used_ += size;
        return at;
    }
    void give_back(std::size_t unused) noexcept { used_ -= unused; }
    void put_into(http_client::UpstreamRequest& request) const noexcept {
        request.added = std::span<const http_client::AddedField>(fields_.data(), count_);
    }

  private:
    // Two address texts, a forwarded element and a traceparent value fit with room to spare.
    std::array<char, 384> room_;
    std::size_t used_ = 0;
    std::array<http_client::AddedField, 8> fields_{};
    std::uint8_t count_ = 0;
    // Texts that did not fit (a tracestate, a baggage list): a list, so that what was kept
    // stays where it is.
    std::list<std::string> spilled_;
};

// `present`: the forward_field bits of the names the head holds. A field of a name the head
// holds is set in the head, in the place of its first line; the others are made in `made`, in
// the same order as they would have been appended to the head.
void forwarding_headers(http::HttpContext& context, http::HeaderMap& headers, unsigned present,
                        MadeFields& made) {
    using namespace std::string_view_literals;
    const std::string_view scheme = context.encrypted ? "https"sv : "http"sv;
    if (context.remote_address && context.local_address) {
        // The thread's recent texts stay valid while it asks for fewer than kRecentIpTexts
        // others: the local address below is the only one, and what is kept is copied at once.
        const std::string_view client =
            made.keep(http::recent_ip_text(context.remote_address->ip, true));
        // Whether a trusted client's chain is joined matters only when the head holds one.
        bool append = false;
        if (present & (forward_x_forwarded_for | forward_forwarded))
            if (auto settings = http::read_client_ip_settings(context))
                append = settings->is_trusted(context.remote_address->ip);
        // The value set in the head for a name it holds: the element joined to its first line
        // when that is to be done, else the element alone.
        auto set = [&](const char* name, std::string_view element) {
            if (append) {
                if (auto first = headers.find(name); first && http::is_text_header_value(*first)) {
                    std::string out;
                    out.reserve(first->size() + 2 + element.size());
                    out.append(*first).append(", "sv).append(element);
                    headers.set(name, std::move(out));
                    return;
                }
            }
            headers.set(name, std::string(element));
        };
        if (present & forward_x_forwarded_for)
            set("x-forwarded-for", client);
        else
            made.add_kept("x-forwarded-for"sv, client);
        // for=client;proto=scheme;by=server, addresses holding a colon quoted and bracketed.
        const std::string_view server = http::recent_ip_text(context.local_address->ip, true);
        const std::size_t most =
            4 + (client.size() + 4) + 7 + scheme.size() + 4 + (server.size() + 4);
        std::string_view forwarded;
        if (char* const start = made.room(most)) {
            char* p = start;
            auto put = [&p](std::string_view text) {
                std::memcpy(p, text.data(), text.size());
                p += text.size();
            };
            auto put_address = [&](std::string_view text) {
                const bool v6 = text.find(':') != std::string_view::npos;
                if (v6)
                    put("\"["sv);
                put(text);
                if (v6)
                    put("]\""sv);
            };
            put("for="sv);
            put_address(client);
            put(";proto="sv);
            put(scheme);
            put(";by="sv);
            put_address(server);
            const auto size = static_cast<std::size_t>(p - start);
            made.give_back(most - size);
            forwarded = {start, size};
        } else {
            std::string element("for=");
            append_forwarded_address(element, client);
            element.append(";proto="sv).append(scheme).append(";by="sv);
            append_forwarded_address(element, server);
            forwarded = made.keep(element);
        }
        if (present & forward_forwarded)
            set("forwarded", forwarded);
        else
            made.add_kept("forwarded"sv, forwarded);
        if (present & forward_x_real_ip)
            headers.set("x-real-ip", std::string(client));
        else
            made.add_kept("x-real-ip"sv, client);
    }
    if (present & forward_x_forwarded_proto)
        headers.set("x-forwarded-proto", std::string(scheme));
    else
        made.add_kept("x-forwarded-proto"sv, scheme);
}

// The request's trace context, after the forwarding fields: the head's own trace lines go, and
// the ones the trace has follow every other line, as setting them would put them.
void trace_fields(const http::RequestTrace& trace, http::HeaderMap& headers, unsigned present,
                  MadeFields& made) {
    using namespace std::string_view_literals;
    if (present & forward_trace) {
        headers.erase("traceparent");
        headers.erase("tracestate");
        headers.erase("baggage");
    }
    if (char* const value = made.room(http::traceparent_room)) {
        const std::size_t size = http::write_traceparent(value, trace);
        made.give_back(http::traceparent_room - size);
        if (size > 0)
            made.add_kept("traceparent"sv, {value, size});
    }
    if (trace.tracestate && http::is_writable_header_value(*trace.tracestate))
        made.add("tracestate"sv, *trace.tracestate);
    if (trace.baggage && http::is_writable_header_value(*trace.baggage))
        made.add("baggage"sv, *trace.baggage);
}

std::optional<std::uint64_t> declared_length(const http::HeaderMap& headers) {
    auto value = headers.find("content-length");
    if (!value || !http::is_text_header_value(*value))
        return std::nullopt;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    if (v.empty() || v.size() > 20)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

struct TunnelState {
    std::optional<std::chrono::steady_clock::duration> idle_timeout;
    bool failed = false;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// Ends a tunnel that stayed idle for its limit. The handler holds the watch; `done` tells it
// the tunnel (whose state it points into) has ended.
struct TunnelWatch {
    TunnelWatch(asio::any_io_executor executor, TunnelState& s, http::UpgradedIo& c,
                http_client::UpgradedStream& b)
        : timer(std::move(executor)), state(&s), client(&c), backend(&b) {}

    static void arm(const std::shared_ptr<TunnelWatch>& watch) {
        watch->timer.expires_at(watch->state->last_activity + *watch->state->idle_timeout);
        watch->timer.async_wait([watch](const boost::system::error_code& ec) {
            if (ec || watch->done)
                return;
            TunnelState& state = *watch->state;
            if (std::chrono::steady_clock::now() - state.last_activity < *state.idle_timeout) {
                arm(watch);
                return;
            }
            state.failed = true;
            watch->client->close();
            watch->backend->close();
        });
    }

    asio::steady_timer timer;
    bool done = false;
    TunnelState* state;
    http::UpgradedIo* client;
    http_client::UpgradedStream* backend;
};

// Copies one direction until its source ends, then shuts the other side's sending direction.
template <typename From, typename To>
asio::awaitable<void> copy_direction(From& from, To& to, TunnelState& state,
                                     const StreamTunnelLog& log, http::UpgradedIo& client,
                                     http_client::UpgradedStream& backend) {
    // The buffer is made when the first bytes are there: a tunnel that stays idle holds none.
    constexpr std::size_t buffer_size = 8192;
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (!buffer) {
            boost::system::error_code waited = co_await from.wait_readable();
            if (state.failed)
                co_return;
            (void)waited;  // the read below reports what the wait found
            buffer = std::make_unique<char[]>(buffer_size);
        }
        auto [ec, n] = co_await from.read_some(asio::mutable_buffer(buffer.get(), buffer_size));
        if (state.failed)
            co_return;
        if (ec == asio::error::eof || (!ec && n == 0)) {
            co_await to.shutdown_send();
            co_return;
        }
        if (!ec) {
            state.last_activity = std::chrono::steady_clock::now();
            ec = co_await to.write(std::string_view(buffer.get(), n));
            if (!ec)
                continue;
            if (state.failed)
                co_return;
        }
        state.failed = true;
        log.warn("Reverse proxy: HTTP upgrade tunneling failed: " + ec.message(),
                 "Reverse proxy: HTTP upgrade tunneling failed", ec.message());
        client.close();
        backend.close();
        co_return;
    }
}

asio::awaitable<void> run_upgrade_tunnel(
    http::SharedUpgradeHandle client_handle, std::unique_ptr<http_client::UpgradedStream> backend,
    StreamTunnelLog log, std::optional<std::chrono::steady_clock::duration> idle_timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto upgraded = co_await client_handle->upgraded();
    client_handle.reset();
    if (!upgraded) {
        log.warn("Reverse proxy: frontend HTTP upgrade failed: " + upgraded.error().message(),
                 "Reverse proxy: frontend HTTP upgrade failed", upgraded.error().message());
        co_return;
    }
    std::unique_ptr<http::UpgradedIo> client = std::move(*upgraded);
    TunnelState state;
    state.idle_timeout = idle_timeout;
    // The idle limit is one timer with a plain handler rather than a third task racing the
    // copies: an idle tunnel then holds no coroutine frames or task group for it.
    std::shared_ptr<TunnelWatch> watch;
    if (state.idle_timeout) {
        watch = std::make_shared<TunnelWatch>(co_await asio::this_coro::executor, state, *client,
                                              *backend);
        TunnelWatch::arm(watch);
    }
    co_await (copy_direction(*client, *backend, state, log, *client, *backend) &&
              copy_direction(*backend, *client, state, log, *client, *backend));
    if (watch) {
        watch->done = true;
        watch->timer.cancel();
    }
}

const std::shared_ptr<const std::vector<double>>& latency_buckets() {
    static const auto b = std::make_shared<const std::vector<double>>(
        std::vector<double>{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5});
    return b;
}
const std::shared_ptr<const std::vector<double>>& handshake_buckets() {
    static const auto b = std::make_shared<const std::vector<double>>(
        std::vector<double>{0.001, 0.01, 0.05, 0.1, 0.5, 1, 2, 5});
    return b;
}

// What one forwarded request reports once it has its upstream response.
struct RequestReport {
    bool reused = false;
    bool pool_hit = false;
    bool pool_miss = false;
    std::uint64_t pool_waits = 0;
    double pool_wait_seconds = 0;
    double connect_seconds = 0;
    double upstream_seconds = 0;
    std::uint64_t tls_failures = 0;
    double tls_seconds = 0;
    std::optional<std::uint16_t> status;
};

// The method as metrics name it: the standard names as they are, any other "_other"; and
// whether it may be repeated (an extension method of up to 15 bytes counts as one that may).
void append_method_attributes(std::vector<obs::Attribute>& out, std::string_view method) {
    if (method.empty())
        return;
    static constexpr std::array<obs::FixedText, 9> standard{
        "OPTIONS", "GET", "POST", "PUT", "DELETE", "HEAD", "TRACE", "CONNECT", "PATCH"};
    obs::FixedText name = "_other";
    for (obs::FixedText known : standard)
        if (known == method)
            name = known;
    const bool idempotent = name == "_other"
                                ? method.size() <= 15
                                : !(name == "POST" || name == "CONNECT" || name == "PATCH");
    out.push_back({"http.request.method", name});
    out.push_back({"tarvex.proxy.method_idempotent", idempotent});
}

// What selection and retries made of the request, reported whether or not a backend answered:
// every backend chosen, how many, the retries and a retry the budget refused.
struct SelectionMetrics {
    const http::HttpContext& context;
    const selection::ForwardOutcome& outcome;
    bool resolved_ip = false;
    std::optional<http::TraceContext> trace;
    // The chosen backend's attribute set.
    std::vector<obs::Attribute> backend;

    void metric(obs::FixedText name, obs::FixedText unit, obs::FixedText description,
                obs::InstrumentKind kind, obs::MetricValue value,
                std::vector<obs::Attribute> attributes) const {
        obs::MetricEvent event;
        event.name = name;
        event.unit = unit;
        event.description = description;
        event.instrument = std::move(kind);
        event.value = value;
        event.attributes = std::move(attributes);
        event.exemplar_context = trace;
        obs::emit_event(context.emitter, std::move(event));
    }

    void selected() const {
        for (const selection::SharedBackend& b : outcome.selected_backends)
            metric("tarvex.proxy.backends.selected", "{backend}",
                   "Number of times a backend server was selected.", obs::InstrumentKind::counter(),
                   std::uint64_t{1}, selection::backend_attributes(*b, resolved_ip));
    }
    void selected_per_request() const {
        if (outcome.selected_backends.size() > 0)
            metric("tarvex.proxy.backends.selected_per_request", "{backend}",
                   "Number of backends selected for a request (including retries).",
                   obs::InstrumentKind::counter(),
                   static_cast<std::uint64_t>(outcome.selected_backends.size()), backend);
    }
    // `answered`: a backend's response came, so the retries led to it.
    void retries(bool answered) const {
        if (outcome.retry_count > 0 || outcome.same_upstream_retry_count > 0) {
            auto with = backend;
            append_method_attributes(with, outcome.request_method);
            if (outcome.retry_count > 0) {
                metric("tarvex.proxy.retry.count", "{attempt}",
                       "Number of retry attempts during backend selection.",
                       obs::InstrumentKind::counter(), outcome.retry_count, with);
                if (answered) {
                    auto final_attributes = with;
                    final_attributes.push_back({"tarvex.proxy.retry.final", true});
                    metric("tarvex.proxy.retry.final", "{request}",
                           "Indicates the request succeeded after a retry (1) or required no "
                           "retries (0).",
                           obs::InstrumentKind::gauge(), std::uint64_t{1},
                           std::move(final_attributes));
                }
            }
            if (outcome.same_upstream_retry_count > 0)
                metric("tarvex.proxy.same_upstream_retry.count", "{attempt}",
                       "Number of same-upstream retry attempts for a request.",
                       obs::InstrumentKind::counter(), outcome.same_upstream_retry_count,
                       std::move(with));
        }
        if (outcome.retry_budget_exhausted)
            metric("tarvex.proxy.retry.budget_exhausted", "{request}",
                   "Number of requests where retry was refused due to retry budget exhaustion.",
                   obs::InstrumentKind::counter(), std::uint64_t{1}, backend);
    }
};

SelectionMetrics selection_metrics(const http::HttpContext& context,
                                   const selection::ForwardOutcome& outcome,
                                   const ProxySettings& settings) {
    SelectionMetrics m{context,
                       outcome,
                       settings.metrics_resolved_ip,
                       http::get_request_trace_context(context),
                       {}};
    if (outcome.last_backend)
        m.backend = selection::backend_attributes(*outcome.last_backend, m.resolved_ip);
    return m;
}

bool wants_metrics(const http::HttpContext& context) {
    // Nothing is built for an emitter without sinks.
    return context.emitter && !context.emitter->sinks().empty();
}

void emit_request_metrics(http::HttpContext& context, const RequestReport& r,
                          const selection::ForwardOutcome& outcome, const ProxySettings& settings,
                          selection::SelectionState& state) {
    if (!wants_metrics(context))
        return;
    const SelectionMetrics m = selection_metrics(context, outcome, settings);
    const std::vector<obs::Attribute>& backend = m.backend;
    auto metric = [&](obs::FixedText name, obs::FixedText unit, obs::FixedText description,
                      obs::InstrumentKind kind, obs::MetricValue value,
                      std::vector<obs::Attribute> attributes) {
        m.metric(name, unit, description, std::move(kind), value, std::move(attributes));
    };
    m.selected();
    auto with = backend;
    with.push_back({"tarvex.proxy.connection_reused", r.reused});
    if (r.status)
        with.push_back({"http.response.status_code", static_cast<std::int64_t>(*r.status)});
    metric("tarvex.proxy.requests", "{request}", "Number of reverse proxy requests.",
           obs::InstrumentKind::counter(), std::uint64_t{1}, std::move(with));
    m.selected_per_request();
    if (r.tls_failures > 0)
        metric("tarvex.proxy.tls_handshake_failures", "{handshake}",
               "TLS handshake failures with upstream backends.", obs::InstrumentKind::counter(),
               r.tls_failures, backend);
    if (r.pool_waits > 0)
        metric("tarvex.proxy.pool.waits", "{wait}",
               "Times the connection pool was exhausted and a request had to wait.",
               obs::InstrumentKind::counter(), r.pool_waits, backend);
    if (r.pool_wait_seconds > 0)
        metric("tarvex.proxy.pool.wait_time", "s",
               "Duration spent waiting for a pooled connection.",
               obs::InstrumentKind::histogram(latency_buckets()), r.pool_wait_seconds, backend);
    if (r.upstream_seconds > 0)
        metric("tarvex.proxy.upstream.duration", "s", "Duration of upstream request-response.",
               obs::InstrumentKind::histogram(latency_buckets()), r.upstream_seconds, backend);
    if (r.tls_seconds > 0)
        metric("tarvex.proxy.tls.handshake_time", "s",
               "TLS handshake duration for upstream connection.",
               obs::InstrumentKind::histogram(handshake_buckets()), r.tls_seconds, backend);
    m.retries(true);
    if (r.pool_hit)
        metric("tarvex.proxy.pool.hit", "{request}",
               "A pooled connection was available immediately.", obs::InstrumentKind::counter(),
               std::uint64_t{1}, backend);
    if (r.pool_miss)
        metric("tarvex.proxy.pool.miss", "{request}",
               "No pooled connection was available; a new connection was established.",
               obs::InstrumentKind::counter(), std::uint64_t{1}, backend);
    if (r.connect_seconds > 0)
        metric("tarvex.proxy.connect.latency", "s",
               "Duration of TCP/TLS connection establishment to the upstream.",
               obs::InstrumentKind::histogram(latency_buckets()), r.connect_seconds, backend);
    if (r.upstream_seconds > 0)
        metric("tarvex.proxy.ttfb", "s",
               "Time from request send to first byte of response headers received.",
               obs::InstrumentKind::histogram(latency_buckets()), r.upstream_seconds, backend);
    if (!outcome.last_backend)
        return;
    const selection::UpstreamBackend& b = *outcome.last_backend;
    metric("tarvex.proxy.lb.active_connections", "{connection}",
           "Active tracked connections for the selected backend.", obs::InstrumentKind::gauge(),
           state.tracker.active(b).value_or(0), backend);
    if (settings.algorithm == LoadBalancingAlgorithm::P2cEwma) {
        metric("tarvex.proxy.lb.ewma_latency", "s",
               "Current EWMA response latency for the selected backend.",
               obs::InstrumentKind::gauge(), state.latency.decayed(b).value_or(0.1), backend);
        metric("tarvex.proxy.lb.warmup_state", "{state}",
               "Whether the selected backend is still in EWMA warm-up phase (1 = warming up, 0 = "
               "settled).",
               obs::InstrumentKind::gauge(), std::uint64_t{state.latency.samples(b) < 10 ? 1u : 0u},
               backend);
    }
    if (!outcome.candidate_scores.empty())
        metric("tarvex.proxy.lb.score", "{score}",
               "Combined load-balancer selection score for the selected backend. Lower is more "
               "preferred.",
               obs::InstrumentKind::gauge(), outcome.candidate_scores[0], backend);
}

// The request's log fields and span attributes of the backend that was chosen last and of what
// selection made of the request.
void record_request_fields(http::HttpContext& context, const selection::ForwardOutcome& outcome,
                           bool reused, selection::SelectionState& state) {
    if (wants_span_attributes(context)) {
        auto& attributes = http::request_attributes_mut(context);
        attributes["tarvex.proxy.retry_count"] = static_cast<std::int64_t>(outcome.retry_count);
        attributes["tarvex.proxy.same_upstream_retry_count"] =
            static_cast<std::int64_t>(outcome.same_upstream_retry_count);
        if (outcome.retry_budget_exhausted)
            attributes["tarvex.proxy.retry_budget_exhausted"] = true;
    }
    // The log fields are read by the access log record alone: a request nobody logs copies no
    // texts into them.
    if (!outcome.last_backend || !context.emitter || !context.emitter->wants_access_logs())
        return;
    const selection::UpstreamBackend& b = *outcome.last_backend;
    auto& fields = http::request_log_fields_mut(context);
    fields["tarvex.proxy.backend_url"] = b.url;
    if (b.resolved_addr)
        fields["tarvex.proxy.backend_resolved_ip"] = selection::address_text(*b.resolved_addr);
    fields["tarvex.proxy.dns_status"] = std::string(selection::dns_status_name(b.dns_status));
    if (b.unix_path)
        fields["tarvex.proxy.backend_unix_path"] = *b.unix_path;
    fields["tarvex.proxy.connection_reused"] = reused;
    fields["tarvex.proxy.retry_count"] = outcome.retry_count;
    fields["tarvex.proxy.same_upstream_retry_count"] = outcome.same_upstream_retry_count;
    fields["tarvex.proxy.retry_budget_exhausted"] = outcome.retry_budget_exhausted;
    // Through the backend's memo without taking a count of the entry: every worker reports the
    // same entries on every request, and a count would move the entry's line between them.
    std::shared_ptr<selection::CircuitEntry> held;
    const selection::CircuitEntry* entry = state.circuits.circuits.remembered(b.circuit_memo);
    if (!entry) {
        held = state.circuits.circuits.find(b.identity, b.circuit_memo);
        entry = held.get();
    }
    if (entry)
        fields["tarvex.proxy.circuit_breaker_state"] =
            std::string(selection::circuit_state_name(entry->state.load()));
}

// Reads an unforwarded body to its end so that its HTTP/1.1 connection can be kept, then
// gives the connection back (closed when the body failed or came short).
asio::awaitable<void> drain_and_release(http::HttpBody body, http_client::PoolLease guard) {
    for (;;) {
        auto chunk = co_await body.next_chunk();
        if (!chunk || !*chunk)
            break;
    }
    body = {};
    guard.release(true);
}

struct Attempt {
    UpstreamResult<http_client::UpstreamResponse> response =
        http_client::upstream_error(UpstreamError::Kind::Other, "");
    std::optional<http_client::PoolLease> lease;
    bool reused = false;
};

// Without an observability block that records application logs, the records above reach nobody:
// a request the proxy fails with a 5xx is then told once through the process logger (the
// journal of a service), with its cause and the backend it went to.
void journal_failure(const http::HttpContext& context, const http::HttpRequest* request,
                     std::uint16_t status, std::string_view backend, std::string_view cause) {
    if (status < 500 || (context.emitter && context.emitter->wants_logs()) ||
        !core::log_enabled(core::LogLevel::Warn))
        return;
    std::string line = fmt::format("Reverse proxy: answered {}", status);
    if (request)
        line.append(fmt::format(" to {} {}", request->method, request->uri.path()));
    if (!backend.empty())
        line.append(" \u2014 upstream: ").append(backend);
    line.append(": ").append(cause);
    core::log_message(core::LogLevel::Warn, line);
}

// `request` and `backend` name what failed in the journal; the request is the context's own when
// it is still there.
asio::awaitable<void> report_error(http::HttpContext& context, const UpstreamError& error,
                                   const http::HttpRequest* request = nullptr,
                                   std::string_view backend = {}) {
    const std::string display = error.display();
    if (!request && context.request)
        request = &*context.request;
    journal_failure(context, request, error.status(), backend, display);
    emit_log(context, obs::log_level::Error, "tarvex-proxy", "Proxy error: " + display,
             std::string(error.summary()),
             {{"error.type", std::string(error.error_type())}, {"error.message", display}});
    emit_counter(
        context.emitter, "tarvex.proxy.failures", "{request}",
        "Number of reverse proxy requests that failed before a backend response was returned.",
        {{"http.response.status_code", static_cast<std::int64_t>(error.status())},
         {"error.type", std::string(error.error_type())}},
        http::get_request_trace_context(context));
    context.response = http::HttpResponse::builtin_error(error.status());
    if (wants_span_attributes(context)) {
        auto& attributes = http::request_attributes_mut(context);
        attributes["http.response.status_code"] = static_cast<std::int64_t>(error.status());
        attributes["error.type"] = std::string(error.error_type());
    }
    co_return;
}

// The forwarding loop has logged the failure; the client gets its status.
void answer_failure(http::HttpContext& context, const selection::FailureStatus& failure,
                    const std::optional<UpstreamError>& error) {
    std::vector<obs::Attribute> counted{
        {"http.response.status_code", static_cast<std::int64_t>(failure.status)}};
    if (error)
        counted.push_back({"error.type", std::string(error->error_type())});
    emit_counter(
        context.emitter, "tarvex.proxy.failures", "{request}",
        "Number of reverse proxy requests that failed before a backend response was returned.",
        std::move(counted), http::get_request_trace_context(context));
    std::optional<http::HeaderMap> headers;
    if (failure.retry_after) {
        headers.emplace();
        headers->set("retry-after", *failure.retry_after);
    }
    context.response = http::HttpResponse::builtin_error(failure.status, std::move(headers));
    if (wants_span_attributes(context)) {
        auto& attributes = http::request_attributes_mut(context);
        attributes["http.response.status_code"] = static_cast<std::int64_t>(failure.status);
        if (error)
            attributes["error.type"] = std::string(error->error_type());
    }
}

void append_pointer(std::string& out, const void* p) {
    // As the formatting library writes a pointer: "0x" and lowercase hex digits.
    auto v = reinterpret_cast<std::uintptr_t>(p);
    char digits[2 * sizeof(v)];
    std::size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0);
    out.append("0x");
    while (n > 0)
        out.push_back(digits[--n]);
}

// "url|socket path|address:port|flags|client identity|CA", appended by hand: a general
// formatter costs more than the pool lookup the key is made for.
std::string attempt_pool_key(const selection::UpstreamBackend& b, const ProxySettings& s) {
    std::string key;
    key.reserve(b.url.size() + 64);
    key.append(b.url).push_back('|');
    if (b.unix_path)
        key.append(*b.unix_path);
    key.push_back('|');
    if (b.resolved_addr) {
        key.append(selection::address_text(*b.resolved_addr)).push_back(':');
        key.append(fmt::format_int(b.resolved_addr->port()).c_str());
    }
    key.push_back('|');
    key.push_back(s.http2 ? '1' : '0');
    key.push_back(s.http2_only ? '1' : '0');
    key.push_back(s.no_verification ? '1' : '0');
    key.push_back('|');
    append_pointer(key, b.client_identity.get());
    key.push_back('|');
    append_pointer(key, s.ca.get());
    return key;
}

// The pool keys of the backends this thread asked for lately: a worker sends request after
// request to the same few backends, and a backend's identity (which names everything of the key
// that comes from the backend) and the settings' part tell whether a key made before still is
// the one.
const std::string& remembered_pool_key(const selection::UpstreamBackend& b,
                                       const ProxySettings& s) {
    struct Made {
        std::string identity;
        bool http2 = false;
        bool http2_only = false;
        bool no_verification = false;
        const void* ca = nullptr;
        std::string key;
    };
    thread_local std::array<Made, 8> made;
    thread_local std::size_t next = 0;
    thread_local std::string unnamed;
    if (b.identity.empty()) {
        // A backend not made by make_backend has no identity to tell it apart.
        unnamed = attempt_pool_key(b, s);
        return unnamed;
    }
    for (const Made& m : made)
        if (!m.key.empty() && m.identity == b.identity && m.http2 == s.http2 &&
            m.http2_only == s.http2_only && m.no_verification == s.no_verification &&
            m.ca == s.ca.get())
            return m.key;
    Made& m = made[next];
    next = (next + 1) % made.size();
    m.identity = b.identity;
    m.http2 = s.http2;
    m.http2_only = s.http2_only;
    m.no_verification = s.no_verification;
    m.ca = s.ca.get();
    m.key = attempt_pool_key(b, s);
    return m.key;
}

// One attempt of the forwarding loop: a pooled or new connection to the chosen backend and the
// request sent on it. The request's head is prepared once; its body goes back for another
// attempt only when the method may be repeated and nothing of it was sent.
class StageAttempts final : public selection::AttemptRunner {
  public:
    StageAttempts(http::HttpContext& context, const ProxySettings& settings)
        : context_(context), settings_(settings) {
        client_upgrade = std::move(context.request->upgrade);
    }

    // The request leaves the context at the first attempt: the affinity key is read from it
    // before.
    void prepare() {
        if (prepared_)
            return;
        prepared_ = true;
        http::HttpContext& context = context_;
        const ProxySettings& settings = settings_;
        request_ = std::move(*context.request);
        context.request.reset();
        base_headers_ = std::move(request_.headers);
        drop_connection_named_fields(base_headers_);
        for (const std::string& name : settings.request_header_remove)
            base_headers_.erase(name);
        for (const auto& [name, value] : settings.request_header_set)
            base_headers_.set(name, value);
        for (const auto& [name, value] : settings.request_header_add)
            base_headers_.append(name, value);
        if (!request_.protocol.empty())
            prepare_websocket_handshake();
        // One look over the head finds the hop-by-hop names it holds and the ones forwarding
        // writes; the lines forwarding adds are none of the former.
        unsigned hop = 0;
        unsigned written = 0;
        for (const http::HeaderField& field : base_headers_) {
            hop |= hop_field(field.name);
            written |= forward_field(field.name);
        }
        forwarding_headers(context, base_headers_, written, made_);
        if (auto* trace = context.extensions.get<http::RequestTrace>())
            trace_fields(*trace, base_headers_, written, made_);
        lend_headers_ = hop == 0;
    }

    std::optional<UpstreamError> check_url(const selection::UpstreamBackend& backend) override {
        // Backends read their URL once when they are made; one made otherwise is read here.
        const tl::expected<http_client::UpstreamUrl, std::string>* url = nullptr;
        if (backend.parsed_url) {
            url = &*backend.parsed_url;
        } else {
            own_url_ = http_client::parse_upstream_url(backend.url);
            url = &own_url_;
        }
        if (!*url)
            return UpstreamError(UpstreamError::Kind::InvalidUpstreamUrl,
                                 backend.url + ": " + url->error());
        url_ = &**url;
        return std::nullopt;
    }

    bool request_available() const override { return available_; }
    // The client's request, once the first attempt has taken it (its body may be gone).
    const http::HttpRequest* taken_request() const { return prepared_ ? &request_ : nullptr; }
    void set_response_cookie(std::string value) override { cookie = std::move(value); }

    asio::awaitable<std::optional<UpstreamError>> attempt(
        const selection::UpstreamBackend& backend, selection::ForwardOutcome& outcome) override {
        prepare();
        lease.reset();
        response.reset();
        report = RequestReport{};
        outcome.request_method = request_.method;
        outcome.method_idempotent = is_repeatable_method(request_.method);
        if (!available_)
            co_return UpstreamError(UpstreamError::Kind::RequestConstructFailed,
                                    "the request cannot be sent again");
        const http_client::UpstreamUrl& url = *url_;
        http_client::UpstreamRequest out;
        out.method = request_.method;
        {
            std::string_view base = url.path;
            while (!base.empty() && base.back() == '/')
                base.remove_suffix(1);
            const std::string_view path = request_.uri.path();
            const auto query = request_.uri.query();
            std::string target;
            target.reserve(base.size() + path.size() + (query ? query->size() + 1 : 0) + 1);
            if (path.starts_with('/'))
                target.append(base);
            target.append(path);
            if (target.empty())
                target = "/";
            if (query)
                target.append("?").append(*query);
            // The target goes into the request line as it is: a blank or a control byte in it
            // would end the target early and put the rest into the line.
            for (const char ch : target)
                if (const auto c = static_cast<unsigned char>(ch); c <= 0x20 || c == 0x7F)
                    co_return UpstreamError(UpstreamError::Kind::RequestConstructFailed,
                                            "invalid byte in request target");
            out.target = std::move(target);
        }
        // Without hop-by-hop fields nothing changes the head on its way out: the attempt
        // borrows it and gives it back for the next one, instead of copying every line.
        struct GiveBack {
            http::HeaderMap* to = nullptr;
            http::HeaderMap* from = nullptr;
            ~GiveBack() {
                if (to)
                    *to = std::move(*from);
            }
        } give_back{lend_headers_ ? &base_headers_ : nullptr, &out.headers};
        if (lend_headers_)
            out.headers = std::move(base_headers_);
        else
            out.headers = base_headers_;
        made_.put_into(out);
        out.scheme = url.https ? "https" : "http";
        out.body = std::move(request_.body);
        out.drop_connection_fields = true;

        const auto pool =
            http_client::UpstreamConnectionPool::current(co_await asio::this_coro::executor);
        // The key's text stays where this thread remembers it only until the attempt first
        // waits (another request may then make the thread remember other keys): it is copied
        // before a wait, and a take that needs none makes no key of its own.
        http_client::PoolKeyView key;
        key.backend = remembered_pool_key(backend, settings_);
        key.unix_socket = backend.unix_path.has_value();
        if (settings_.proxy_header && context_.remote_address) {
            key.client_ip = context_.remote_address->ip;
            key.client_port = context_.remote_address->port;
        }
        http_client::PoolKey kept_key;
        bool key_kept = false;
        auto keep_key = [&] {
            if (!key_kept) {
                kept_key = key.owned();
                key = kept_key.view();
                key_kept = true;
            }
        };
        reused = false;
        if (backend.limit)
            record_backend_local_limit(backend.url, *backend.limit, backend.transient);
        for (;;) {
            auto taken = pool->take(key, backend.limit, backend.idle_timeout, backend.transient);
            if (taken.status == http_client::UpstreamConnectionPool::TakeStatus::LimitReached) {
                const auto waited = std::chrono::steady_clock::now();
                ++report.pool_waits;
                keep_key();
                co_await pool->wait_for_slot(kept_key, backend.limit);
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - waited)
                        .count();
                report.pool_wait_seconds += seconds;
                ++outcome.pool_wait_count;
                outcome.pool_wait_seconds += seconds;
                continue;
            }
            lease.emplace(std::move(taken.lease));
            if (lease->connection()) {
                if (!lease->connection()->sender.is_ready()) {
                    keep_key();
                    auto ready = co_await http_client::wait_for_connection_ready(
                        *lease->connection(), backend.idle_timeout);
                    if (ready != http_client::Readiness::Ready) {
                        lease->connection()->sender.close();
                        lease->connection().reset();
                        lease.reset();
                        continue;
                    }
                }
                reused = true;
                outcome.connection_reused = true;
                outcome.pool_hit = true;
            }
            break;
        }
        keep_after_use = reused || settings_.keepalive;
        if (!lease->connection()) {
            http_client::UpstreamEndpoint endpoint{url, backend.unix_path, backend.resolved_addr};
            http_client::ConnectOptions options;
            options.proxy_header = settings_.proxy_header;
            if (settings_.proxy_header && context_.remote_address && context_.local_address)
                options.proxy_addresses = http_client::ProxyHeaderAddresses{
                    context_.remote_address->ip, context_.remote_address->port,
                    context_.local_address->ip, context_.local_address->port};
            options.tls = http_client::TlsClientOptions{settings_.http2, settings_.http2_only,
                                                        settings_.no_verification,
                                                        backend.client_identity, settings_.ca};
            options.emitter = context_.emitter;
            options.trace_context = http::get_request_trace_context(context_);
            http_client::ConnectMetrics metrics;
            double connect_seconds = 0;
            std::optional<std::chrono::steady_clock::duration> timeout;
            if (backend.connection_timeout)
                timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    *backend.connection_timeout);
            auto connected = co_await http_client::connect_with_timeout(endpoint, options, metrics,
                                                                        timeout, connect_seconds);
            report.connect_seconds = connect_seconds;
            report.tls_failures = metrics.tls_handshake_failures;
            report.tls_seconds = metrics.tls_handshake_seconds;
            report.pool_miss = true;
            outcome.connect_seconds = connect_seconds;
            outcome.tls_handshake_seconds = metrics.tls_handshake_seconds;
            outcome.pool_miss = true;
            if (!connected) {
                lease.reset();
                request_.body = std::move(out.body);  // nothing was sent
                last_error = connected.error();
                co_return connected.error();
            }
            lease->connection() = http_client::UpstreamConnection{std::move(connected->sender),
                                                                  connected->established};
        }
        http_client::UpstreamConnection& connection = *lease->connection();
        h2 = connection.sender.protocol() == http_client::UpstreamSender::Protocol::Http2;
        // A head that may be lent holds no hop-by-hop field: there is nothing to look for.
        if (!lend_headers_)
            clean_request_hop_headers(out.headers, h2);
        if (auto* h1 = connection.sender.http1()) {
            h1->set_read_idle_timeout(settings_.idle_timeout);
            h1->set_loop_outlives_exchanges(true);  // a worker's loop
        }
        if (h2)
            out.authority = std::string(out.headers.find("host").value_or(url.host));

        report.reused = reused;
        report.pool_hit = reused && report.pool_waits == 0;
        const auto sent_at = std::chrono::steady_clock::now();
        auto sent = co_await connection.sender.send(out);
        answered_at = std::chrono::steady_clock::now();
        report.upstream_seconds = std::chrono::duration<double>(answered_at - sent_at).count();
        outcome.upstream_seconds = report.upstream_seconds;
        outcome.first_byte_seconds = report.upstream_seconds;
        if (!sent) {
            lease->release(false);
            lease.reset();
            if (is_repeatable_method(out.method) && !out.body_started)
                request_.body = std::move(out.body);
            else
                available_ = false;
            last_error = sent.error();
            co_return sent.error();
        }
        outcome.response_status = sent->status;
        response.emplace(std::move(*sent));
        co_return std::nullopt;
    }

    // What the successful attempt leaves.
    http::SharedUpgradeHandle client_upgrade;
    std::optional<http_client::PoolLease> lease;
    std::optional<http_client::UpstreamResponse> response;
    bool reused = false;
    bool keep_after_use = false;
    bool h2 = false;
    // When the answer's head came: the connection's last use, without another look at the clock.
    std::chrono::steady_clock::time_point answered_at{};
    RequestReport report;
    std::optional<std::string> cookie;
    std::optional<UpstreamError> last_error;
    // An extended CONNECT for a WebSocket: the key the handshake sent, and the client's side
    // of the stream, kept out of the request to the back end for the tunnel.
    std::optional<std::string> websocket_key;
    http::HttpBody tunnel_body;

  private:
    // The back end hears an HTTP/1.1 WebSocket handshake: GET with Upgrade, and a key of its
    // own (an HTTP/2 or HTTP/3 client sends none). Version, subprotocols and extensions are
    // the client's, among its fields already.
    void prepare_websocket_handshake() {
        websocket_key = make_websocket_key();
        tunnel_body = std::move(request_.body);
        request_.body = http::HttpBody();
        request_.method = "GET";
        base_headers_.erase("content-length");
        base_headers_.set("upgrade", "websocket");
        base_headers_.set("connection", "upgrade");
        base_headers_.set("sec-websocket-key", *websocket_key);
    }

    http::HttpContext& context_;
    const ProxySettings& settings_;
    http::HttpRequest request_;
    http::HeaderMap base_headers_;
    // The forwarding and trace fields made for the request, sent after base_headers_.
    MadeFields made_;
    // Whether the head holds no hop-by-hop field, so that attempts may borrow it.
    bool lend_headers_ = false;
    // The URL of the backend being tried: the backend's own reading (the forwarding loop holds
    // the backend across its attempts) or own_url_.
    const http_client::UpstreamUrl* url_ = nullptr;
    tl::expected<http_client::UpstreamUrl, std::string> own_url_;
    bool available_ = true;
    bool prepared_ = false;
};

// The back end's answer to the WebSocket handshake of an extended CONNECT. A 101 with the
// Accept its key calls for joins the stream and the connection, and the client hears 200 with
// what the back end chose (subprotocol, extensions). A 2xx that did not switch would tell the
// client its tunnel is open while the back end speaks HTTP: that, and a wrong Accept, is a 502.
core::StageResult answer_stream_tunnel(http::HttpContext& context, StageAttempts& attempts,
                                       const selection::UpstreamBackend& backend,
                                       const ProxySettings& settings,
                                       asio::any_io_executor executor) {
    http_client::UpstreamResponse& response = *attempts.response;
    // The connection leaves the pool for good: no longer counted against it, never reused.
    attempts.lease->release(false);
    StreamTunnelLog log{context.emitter, http::get_request_trace_context(context), backend.url,
                        backend.unix_path};
    std::optional<std::string> failure;
    if (response.status != 101 || !response.upgraded) {
        failure = "the backend answered the WebSocket handshake without switching protocols";
    } else if (auto accept = response.headers.find("sec-websocket-accept");
               !accept || *accept != websocket_accept(*attempts.websocket_key)) {
        failure = "the backend's Sec-WebSocket-Accept does not match the key sent";
    }
    if (failure) {
        log.warn("Reverse proxy: backend HTTP upgrade failed: " + *failure,
                 "Reverse proxy: backend HTTP upgrade failed", *failure);
        if (response.upgraded)
            response.upgraded->close();
        response.body = http::HttpBody();
        context.response = http::HttpResponse::builtin_error(502);
        return core::StageControl::Stop;
    }
    clean_response_hop_headers(response, true);
    response.headers.erase("upgrade");
    response.headers.erase("sec-websocket-accept");
    response.headers.erase("content-length");
    if (attempts.cookie)
        response.headers.append("set-cookie", std::move(*attempts.cookie));
    http::HttpBody body =
        join_stream_tunnel(std::move(attempts.tunnel_body), std::move(response.upgraded),
                           std::move(log), settings.idle_timeout, std::move(executor));
    context.response = http::HttpResponse::custom(200, http::HttpVersion::Http11,
                                                  std::move(response.headers), std::move(body));
    return core::StageControl::Stop;
}

}  // namespace

bool ReverseProxyStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "proxy");
}

asio::awaitable<core::StageResult> ReverseProxyStage::run(http::HttpContext& context) {
    // Settings that do not depend on the request are built once per generation and shared.
    std::shared_ptr<const ProxySettings> shared_settings = find_shared_proxy_settings(context);
    SettingsOutcome outcome = NotProxied{};
    if (!shared_settings) {
        // Files the settings name are read on the blocking pool, once per generation; the build
        // itself never waits for the file system.
        std::vector<std::string> missing;
        outcome = build_proxy_settings_deferred(context, missing);
        if (!missing.empty()) {
            // A named job: g++ 12 mishandles a capturing temporary inside a co_await expression.
            auto job = [paths = std::move(missing)] { return read_files(paths); };
            auto read = co_await core::blocking_pool().run(std::move(job));
            if (read)
                store_read_files(std::move(*read));
            // What could not be read is read (and reported) by this build.
            outcome = build_proxy_settings(context);
        }
        if (std::holds_alternative<NotProxied>(outcome))
            co_return core::StageControl::Continue;
        if (auto* error = std::get_if<std::string>(&outcome)) {
            // Settings that cannot be built are a fault of this scope: passing the request on
            // would answer it with what a later stage serves instead of what was configured.
            emit_log(context, obs::log_level::Error, "tarvex-proxy",
                     "Proxy config error: " + *error, "Reverse proxy config error",
                     {{"error.message", *error}});
            journal_failure(context, context.request ? &*context.request : nullptr, 500, {},
                            "configuration error: " + *error);
            context.response = http::HttpResponse::builtin_error(500);
            co_return core::StageControl::Stop;
        }
        shared_settings = share_proxy_settings(context, std::get<ProxySettings>(outcome));
    }
    const ProxySettings& settings =
        shared_settings ? *shared_settings : std::get<ProxySettings>(outcome);
    if (!context.request) {
        co_await report_error(context, UpstreamError(UpstreamError::Kind::RequestConstructFailed,
                                                     "no request in context"));
        co_return core::StageControl::Stop;
    }
    for (const auto& [name, value] : settings.request_header_set)
        if (!http::is_writable_header_value(value)) {
            co_await report_error(context,
                                  UpstreamError(UpstreamError::Kind::RequestConstructFailed,
                                                "failed to parse header value"));
            co_return core::StageControl::Stop;
        }
    for (const auto& [name, value] : settings.request_header_add)
        if (!http::is_writable_header_value(value)) {
            co_await report_error(context,
                                  UpstreamError(UpstreamError::Kind::RequestConstructFailed,
                                                "failed to parse header value"));
            co_return core::StageControl::Stop;
        }

    if (!context.request->protocol.empty() &&
        !http::iequals(context.request->protocol, "websocket")) {
        // Only WebSocket has an HTTP/1.1 handshake to ask the back end for; the stage does not
        // guess how another protocol would switch.
        context.response = http::HttpResponse::builtin_error(501);
        co_return core::StageControl::Stop;
    }
    selection::ensure_health_checks(settings, context.emitter);
    // Selection, attempts and retries.
    StageAttempts attempts(context, settings);
    auto& shared = selection::selection_state();
    // Only round robin and affinity keep state from request to request. The others leave the
    // shared entry alone: each handle taken to it writes a count that every worker shares.
    std::shared_ptr<selection::LoadBalancerState> balancer;
    if (settings.algorithm == LoadBalancingAlgorithm::RoundRobin || settings.affinity)
        balancer = shared.balancer(settings.configuration_identity);
    std::shared_ptr<selection::RetryBudget> budget;
    if (settings.retry_budget)
        budget = shared.budget(settings.configuration_identity, *settings.retry_budget);
    selection::ForwardOutcome forwarded;
    const selection::ForwardResult result = co_await selection::forward_to_upstream(
        {&context, &settings, &shared, balancer.get(), budget.get(), &attempts, &forwarded});
    if (auto* invalid = std::get_if<selection::InvalidUpstreamUrl>(&result)) {
        co_await report_error(context, invalid->error, attempts.taken_request(),
                              forwarded.last_backend ? std::string_view(forwarded.last_backend->url)
                                                     : std::string_view());
        co_return core::StageControl::Stop;
    }
    // The report reaches the emitter's sinks only: without sinks no trace is made for it.
    const bool reported = context.emitter && !context.emitter->sinks().empty();
    selection::report_forward_outcome(
        context.emitter, forwarded, settings, budget.get(),
        reported ? http::get_request_trace_context(context) : std::optional<http::TraceContext>());
    if (auto* failure = std::get_if<selection::FailureStatus>(&result)) {
        if (failure->status >= 500) {
            std::string cause = attempts.last_error ? attempts.last_error->display()
                                : failure->status == 503
                                    ? std::string("all upstream backends are unhealthy")
                                    : std::string("no upstream backends available");
            if (failure->retry_after)
                cause = "retry budget exhausted: " + cause;
            std::string backend;
            if (const auto& b = forwarded.last_backend) {
                backend = b->url;
                if (b->unix_path)
                    backend.append(" (unix ").append(*b->unix_path).append(")");
            }
            journal_failure(context, attempts.taken_request(), failure->status, backend, cause);
        }
        if (reported) {
            const SelectionMetrics m = selection_metrics(context, forwarded, settings);
            m.selected();
            m.selected_per_request();
            m.retries(false);
        }
        record_request_fields(context, forwarded, forwarded.connection_reused, shared);
        answer_failure(context, *failure, attempts.last_error);
        co_return core::StageControl::Stop;
    }
    const selection::UpstreamBackend& backend = *forwarded.last_backend;
    http::SharedUpgradeHandle client_upgrade = std::move(attempts.client_upgrade);
    // Used where the attempt left them: moving them out would copy every member once more.
    std::optional<http_client::PoolLease>& lease = attempts.lease;
    std::optional<http_client::UpstreamResponse>& response = attempts.response;
    const bool reused = attempts.reused;
    // A WebSocket handshake's connection never serves another request, whatever the answer.
    const bool keep_after_use = attempts.keep_after_use && !attempts.websocket_key;
    const bool h2 = attempts.h2;
    RequestReport& report = attempts.report;
    http_client::UpstreamConnection& connection = *lease->connection();
    connection.last_use = attempts.answered_at;
    report.status = response->status;
    emit_request_metrics(context, report, forwarded, settings, shared);
    if (wants_span_attributes(context)) {
        auto& attributes = http::request_attributes_mut(context);
        attributes["http.response.status_code"] = static_cast<std::int64_t>(response->status);
        attributes["tarvex.proxy.connection_reused"] = reused;
        attributes["tarvex.proxy.backend_url"] = backend.url;
    }
    record_request_fields(context, forwarded, reused, shared);

    if (attempts.websocket_key) {
        if (response->status == 101 || response->status / 100 == 2) {
            auto executor = co_await asio::this_coro::executor;
            co_return answer_stream_tunnel(context, attempts, backend, settings,
                                           std::move(executor));
        }
        // Any other answer goes to the client as it came; the connection closes after it.
    } else if (response->status == 101) {
        // The connection belongs to the tunnel from now on and no longer counts against the pool.
        lease->release(false);
        StreamTunnelLog log{context.emitter, http::get_request_trace_context(context), backend.url,
                            backend.unix_path};
        if (!response->upgraded || !client_upgrade) {
            const std::string reason =
                client_upgrade ? "the backend switched protocols without an upgrade request"
                               : "this client connection cannot switch protocols";
            log.warn("Reverse proxy: frontend HTTP upgrade failed: " + reason,
                     "Reverse proxy: frontend HTTP upgrade failed", reason);
            context.response = http::HttpResponse::builtin_error(502);
            co_return core::StageControl::Stop;
        }
        client_upgrade->claim();
        auto executor = co_await asio::this_coro::executor;
        auto tunnel = run_upgrade_tunnel(client_upgrade, std::move(response->upgraded),
                                         std::move(log), settings.idle_timeout);
        asio::co_spawn(executor, std::move(tunnel), asio::detached);
        clean_response_hop_headers(*response, true);
        context.response = http::HttpResponse::custom(
            101, http::HttpVersion::Http11, std::move(response->headers), http::HttpBody());
        co_return core::StageControl::Stop;
    }

    std::optional<http_client::PoolLease> guard;
    // A response whose body came whole with its head has left its connection already.
    const bool whole = response->body.kind() != http::HttpBody::Kind::Stream;
    if (whole)
        forwarded.in_flight.reset();
    if (keep_after_use && !connection.sender.is_closed()) {
        if (h2 || whole)
            lease->release(true);  // ready for other streams (or the next exchange) now
        else
            guard.emplace(std::move(*lease));
    } else {
        // The connection finishes this exchange and closes; its slot is free now.
        http_client::UpstreamSender sender = connection.sender;
        lease->connection().reset();
        lease->release(false);
        (void)sender;
    }
    lease.reset();

    if (settings.intercept_errors && response->status >= 400) {
        const std::uint16_t status = response->status;
        if (guard && !response->body.is_empty()) {
            // The rest of the body is read in the background so the connection can be kept.
            // Named first: no temporary of the spawn may live across a suspension.
            auto executor = co_await asio::this_coro::executor;
            auto drain = drain_and_release(std::move(response->body), std::move(*guard));
            asio::co_spawn(executor, std::move(drain), asio::detached);
        } else if (guard) {
            guard->release(true);
        }
        context.response = http::HttpResponse::builtin_error(status);
        co_return core::StageControl::Stop;
    }

    // Only a body that streams is checked against its declared length; the one that came whole
    // is what it is. Read before the hop-by-hop fields go, as the backend sent it.
    const bool streams = !(whole && !guard);
    const std::optional<std::uint64_t> declared =
        streams ? declared_length(response->headers) : std::nullopt;
    clean_response_hop_headers(*response, false);
    if (attempts.cookie)
        response->headers.append("set-cookie", std::move(*attempts.cookie));
    http::HttpBody body;
    if (!streams) {
        body = std::move(response->body);
    } else {
        body = http::HttpBody::from_stream(std::make_unique<UpstreamResponseBody>(
            std::move(response->body), declared, std::move(guard), std::move(forwarded.in_flight),
            context.emitter, backend.url, http::get_request_trace_context(context)));
    }
    context.response = http::HttpResponse::custom(response->status, http::HttpVersion::Http11,
                                                  std::move(response->headers), std::move(body));
    co_return core::StageControl::Stop;
}

}  // namespace tarvex::http_proxy
