/*
 * Answers the requests of the administration API. handle_admin_request first calls answer_at_once,
 * which checks access, then matches method and path and builds the reply from the server counters,
 * the runtime information or the configuration. Its one empty result means an accepted POST
 * /reload, which goes on to the reload coroutine: that raises the reload signal and waits, under a
 * single deadline, for the reload to start and then to finish. JSON bodies have their members in
 * sorted order; status_body writes that order by hand.
 */
#include "modules/admin-api/admin_endpoints.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/cancellation.hpp"
#include "core/pretty_json.hpp"
#include "core/reload_status.hpp"
#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "modules/admin-api/json_body.hpp"
#include "modules/admin-api/redaction.hpp"
#include "modules/admin-api/request_checks.hpp"
#include "platform/rfc3339_time.hpp"

namespace tarvex::admin_api {

namespace asio = boost::asio;
namespace json = boost::json;
namespace obs = observability;

namespace {

constexpr std::string_view kTarget = "tarvex-admin-api";

AdminResponse json_response(unsigned status, const json::value& body) {
    return {status, "content-type", "application/json", sorted_json(body)};
}

AdminResponse not_found() {
    return {404, {}, {}, "Not found"};
}
// The www-authenticate header names the scheme a client has to use, as HTTP asks of a 401.
AdminResponse unauthorized() {
    return {401, "www-authenticate", "Bearer", "Unauthorized"};
}
AdminResponse forbidden() {
    return {403, {}, {}, "Forbidden"};
}

// A plain cast would turn -1 into 18446744073709551615; a counter read below zero is shown as 0
// instead.
std::uint64_t clamp_unsigned(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point time) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
    return seconds.count() < 0 ? 0 : seconds.count();
}

// The message may carry details such as a duration or an error text, while the summary is the
// fixed wording of the same event.
void emit_log(const obs::SharedObservabilityEmitter& emitter, std::uint8_t level,
              std::string message, obs::FixedText name) {
    obs::LogEvent event;
    event.level = level;
    event.message = std::move(message);
    event.summary = name;
    event.target = kTarget;
    obs::emit_event(emitter, std::move(event));
}

void emit_reload_count(const obs::SharedObservabilityEmitter& emitter, unsigned status) {
    obs::MetricEvent metric;
    metric.name = "tarvex.admin.reload.count";
    metric.description = "Total admin config reload attempts";
    metric.instrument = obs::InstrumentKind::counter();
    metric.value = std::uint64_t{1};
    metric.attributes.push_back({"http.response.status_code", std::int64_t{status}});
    obs::emit_event(emitter, std::move(metric));
}

// Waits for the token, or until the deadline; true when the token was cancelled.
asio::awaitable<bool> wait_until(std::shared_ptr<core::CancellationToken> token,
                                 std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    // A token that is already cancelled answers at once, without a timer and even when the
    // deadline has passed.
    if (token->is_cancelled())
        co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // as_tuple delivers errors as values instead of exceptions, so whichever wait ends first
    // decides the result and the other is cancelled.
    auto first = co_await (token->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The token is asked again because it may be cancelled at the moment the timer wins; that
    // still counts as cancelled and not as a timeout.
    co_return first.index() == 0 || token->is_cancelled();
}

asio::awaitable<AdminResponse> reload(const AdminApiState& state) {
    const auto start = std::chrono::steady_clock::now();
    // One fixed point in time for both waits: with a timeout of 10 s and a start after 2 s, 8 s
    // are left for the finish.
    const auto deadline = start + state.reload_timeout;
    // Taken before the signal is raised, so the token waited for below is from before this
    // request's reload could begin. Loaded afterwards, it could belong to a status that a quick
    // reload had already put in place.
    auto arriving = core::reload_status().load();
    core::raise_signal(core::RELOAD_SIGNAL);
    // Ends only the wait. The signal has been raised by then and is not taken back, so the reload
    // may still complete after the 504; GET /reload shows the outcome.
    auto timed_out = [] {
        json::object body;
        body["error"] = "reload still in progress";
        body["status"] = "reload_timeout";
        return json_response(504, body);
    };
    if (!co_await wait_until(arriving->started, deadline))
        co_return timed_out();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Releases the earlier status, so this coroutine does not keep it alive through the second
    // wait. The status is then loaded anew, since the reload that has started is the one whose
    // finish and error matter.
    arriving.reset();
    auto current = core::reload_status().load();
    if (!co_await wait_until(current->finished, deadline))
        co_return timed_out();
    // Copied out first, because the status is released on the next line.
    std::optional<std::string> error = current->error();
    current.reset();
    json::object body;
    if (!error) {
        emit_log(
            state.emitter, obs::log_level::Info,
            fmt::format("Admin config reload completed in {:.3f}s", elapsed < 0 ? 0.0 : elapsed),
            "Admin config reload completed");
        emit_reload_count(state.emitter, 200);
        // The "error" member is present in success replies too, as null, so clients can read it
        // without testing for it.
        body["error"] = nullptr;
        body["status"] = "reload_initiated";
        co_return json_response(200, body);
    }
    emit_log(state.emitter, obs::log_level::Error,
             fmt::format("Admin config reload failed: {}", *error), "Admin config reload failed");
    emit_reload_count(state.emitter, 500);
    body["error"] = *error;
    body["status"] = "reload_failed";
    co_return json_response(500, body);
}

}  // namespace

namespace {

// A JSON string; a text with nothing to escape (a hash always) is copied whole.
void append_string(std::string& out, std::string_view text) {
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
    // negative and fail the test against 0x20.
    const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c != '"' && c != '\\';
    });
    if (!plain) {
        core::append_json_string(text, out);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

namespace {

// Writes into a buffer sized for what it is given: the fixed text of /status and numbers.
class FixedWriter {
  public:
    // There is no bounds check: what is written in total has to fit the 512 bytes of the buffer.
    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    // Texts must be passed as string views, hence the sv suffixes below: a bare literal is a char
    // pointer, which converts to bool before it converts to a view, and would print "true".
    void put(bool value) { put(value ? std::string_view("true") : std::string_view("false")); }
    // The largest value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out
    // of room and its error code is not looked at. The signed form needs at most a sign and 19
    // digits.
    void put(std::uint64_t value) { at_ = std::to_chars(at_, at_ + 20, value).ptr; }
    void put(std::int64_t value) { at_ = std::to_chars(at_, at_ + 21, value).ptr; }
    // A view into this object's own buffer, valid only while the writer lives and up to the next
    // put.
    std::string_view text() const { return {buffer_, static_cast<std::size_t>(at_ - buffer_)}; }

  private:
    // Room for the longest text below: its fixed part and seven 20-digit numbers.
    char buffer_[512];
    // Points into this very object. A copied writer would still write to the buffer of its source,
    // so writers are used in place.
    char* at_ = buffer_;
};

}  // namespace

// Each counter is read on its own, so the values of one body can stem from slightly different
// moments.
std::string status_body() {
    auto& counters = core::server_counters();
    const auto uptime = std::chrono::steady_clock::now() - counters.started_at;
    // The members are fixed, so they are written in their byte order directly; this is the
    // one body polled often, so its fixed parts and numbers go into buffers on the stack and
    // the body is put together in three copies.
    using namespace std::string_view_literals;
    FixedWriter before;
    before.put(R"({"config_drift":)"sv);
    before.put(counters.config_drift.load());
    before.put(R"(,"config_drift_hints_enabled":)"sv);
    before.put(counters.config_drift_hints_enabled.load());
    before.put(R"(,"config_file_hash":)"sv);
    std::string body;
    // The parts around the hash take at most 76 and 292 bytes, which leaves 80 for the quoted
    // hash. A longer one only makes the string grow.
    body.reserve(448);
    body += before.text();
    // Appended inside the callback, straight from the reference, so the hash needs no copy of its
    // own.
    counters.config_file_hash.read([&](const std::string& hash) { append_string(body, hash); });
    FixedWriter after;
    // A new member has to go where byte order puts it. "observability_event_queue_len" precedes
    // "observability_events_dropped" because '_' (0x5F) is less than 's' (0x73).
    after.put(R"(,"config_file_mtime":)"sv);
    after.put(seconds_since_epoch(counters.config_file_mtime.get()));
    after.put(R"(,"connections_active":)"sv);
    after.put(clamp_unsigned(counters.open_connections.load()));
    after.put(R"(,"observability_event_queue_len":)"sv);
    after.put(clamp_unsigned(counters.queue_length.load()));
    after.put(R"(,"observability_events_dropped":)"sv);
    after.put(std::uint64_t{counters.events_dropped.load()});
    after.put(R"(,"reloads":)"sv);
    after.put(std::uint64_t{counters.reloads.load()});
    after.put(R"(,"requests_total":)"sv);
    after.put(clamp_unsigned(counters.requests_served.load()));
    after.put(R"(,"uptime_sec":)"sv);
    after.put(clamp_unsigned(std::chrono::duration_cast<std::chrono::seconds>(uptime).count()));
    after.put("}"sv);
    body += after.text();
    return body;
}

std::string runtime_body() {
    const auto info = core::RuntimeInformation::instance().read();
    json::object body;
    body["primary_threads"] = info.primary_threads;
    body["io_uring_supported"] = info.io_uring_supported;
    body["io_uring_runtime_enabled"] = info.io_uring_runtime_enabled;
    return sorted_json(body);
}

std::string reload_state_body() {
    json::object body;
    // The fields are taken in a single read, and "last_reload_error" is null, not absent, when
    // there is no error.
    core::server_counters().reload.read([&](const core::ReloadFields& f) {
        body["last_reload_time"] = platform::format_rfc3339(f.last_reload_time);
        if (f.last_reload_error) {
            body["last_reload_error"] = *f.last_reload_error;
        } else {
            body["last_reload_error"] = nullptr;
        }
        body["active_generation"] = f.active_generation;
    });
    return sorted_json(body);
}

// Builds {"global_config": ..., "ports": {protocol: [{"port": ..., "hosts": [{"filters": ...,
// "config": ...}]}]}}. The global block and each host block pass through
// redact_configuration_block; a block added to this body needs the same step.
std::string config_body(const core::ServerConfiguration& configuration) {
    json::object body;
    body["global_config"] = redact_configuration_block(*configuration.global_config, false);
    json::object ports;
    for (const auto& [protocol, list] : configuration.ports) {
        json::array port_list;
        for (const auto& port : list) {
            json::object port_object;
            // An unset port, address or host name is left out of its object, not written as null,
            // so a host without filters shows "filters": {}.
            if (port.port)
                port_object["port"] = *port.port;
            json::array hosts;
            for (const auto& [filters, block] : port.hosts) {
                json::object host;
                json::object filter;
                if (filters.ip) {
                    auto ip = *filters.ip;
                    // An IPv4-mapped address reads "::ffff:a.b.c.d", which to_string gives.
                    filter["ip"] = ip.to_string();
                }
                if (filters.host)
                    filter["host"] = *filters.host;
                host["filters"] = std::move(filter);
                host["config"] = redact_configuration_block(block, false);
                hosts.push_back(std::move(host));
            }
            port_object["hosts"] = std::move(hosts);
            port_list.push_back(std::move(port_object));
        }
        ports[protocol] = std::move(port_list);
    }
    body["ports"] = std::move(ports);
    return sorted_json(body);
}

// Access is decided before the path is matched, so a caller without the token gets 401 for unknown
// and switched-off paths alike. /health is exempt from both kinds of check.
std::optional<AdminResponse> answer_at_once(const AdminRequest& request,
                                            const AdminApiState& state) {
    const AdminApiConfig& settings = *state.settings;
    const std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
    const std::string_view method = request.method;
    if (settings.auth_token) {
        if (path != "/health" &&
            !authorization_accepted(request.authorization, *settings.auth_token))
            return unauthorized();
    } else if (path != "/health") {
        // Without a token the address is the only protection: a browser page whose name was
        // pointed at loopback, or that posts across sites, must not get through.
        if (!host_allowed(request.host))
            return forbidden();
        // Only POST /reload changes anything, so it alone also needs an acceptable origin; the GET
        // endpoints need just the host check.
        if (method == "POST" && path == "/reload" &&
            !reload_origin_allowed(request.origin, request.sec_fetch_site, request.host))
            return forbidden();
    }

    if (method == "GET" && path == "/health" && settings.health) {
        // Either signal is enough: the one handed over in the state, which may be null, or the one
        // current now. Health turns to 503 as soon as shutdown begins.
        if ((state.shutdown && state.shutdown->is_cancelled()) ||
            core::SHUTDOWN_SIGNAL.current()->is_cancelled())
            return AdminResponse{503, {}, {}, "Service unavailable"};
        return AdminResponse{200, {}, {}, "OK"};
    }
    if (method == "GET" && path == "/status" && settings.status) {
        return AdminResponse{200, "content-type", "application/json", status_body()};
    }
    if (method == "GET" && path == "/config" && settings.config) {
        std::string body = config_body(*state.configuration);
        emit_log(state.emitter, obs::log_level::Info, "Admin config queried",
                 "Admin config queried");
        return AdminResponse{200, "content-type", "application/json", std::move(body)};
    }
    if (method == "POST" && path == "/reload" && settings.reload) {
        // The caller takes the empty result as leave to reload. With the `reload` switch off, the
        // request falls through to 404.
        return std::nullopt;
    }
    if (method == "GET" && path == "/reload" && settings.reload_get) {
        return AdminResponse{200, "content-type", "application/json", reload_state_body()};
    }
    if (method == "GET" && path == "/runtime" && settings.runtime) {
        return AdminResponse{200, "content-type", "application/json", runtime_body()};
    }
    // A known path with another method ends here too: DELETE /status gives 404, not 405.
    return not_found();
}

// Request and state are taken by value, so they live in this coroutine's frame. reload holds only
// a reference to the state, which stays valid because this coroutine waits for it.
asio::awaitable<AdminResponse> handle_admin_request(AdminRequest request, AdminApiState state) {
    if (auto answer = answer_at_once(request, state))
        co_return std::move(*answer);
    // Only POST /reload waits: for the reload it starts.
    co_return co_await reload(state);
}

}  // namespace tarvex::admin_api
