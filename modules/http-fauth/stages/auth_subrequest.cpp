#include "modules/http-fauth/stages/auth_subrequest.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/connect.hpp"
#include "http-client/pool.hpp"
#include "modules/http-fauth/stages/auth_request.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/request_log.hpp"

namespace tarvex::http_fauth {

namespace asio = boost::asio;
namespace obs = observability;

namespace {

constexpr std::string_view kTarget = "tarvex-http-fauth";
// The body of an allowing or intercepted answer is read and dropped, so that the connection
// can serve the next sub-request; a longer one costs the connection instead.
constexpr std::size_t kDrainLimit = 64 * 1024;
// How long such a body may take. Keeping the connection is only a saving: a back end that
// sends the body slowly, or stops in the middle of it, costs the connection and never holds
// up the request that waits for it.
constexpr std::chrono::seconds kDrainTimeout{2};

core::StageResult fail(http::HttpContext& context, std::string_view prefix,
                       std::string_view summary, const std::string& error) {
    obs::emit_request_log(context, kTarget, obs::log_level::Error,
                          fmt::format("{}{}", prefix, error), summary, {{"error.message", error}});
    context.response = http::HttpResponse::builtin_error(500);
    return core::StageControl::Stop;
}

// Holds one permit of a limit until dropped.
struct Permit {
    std::shared_ptr<core::FairSemaphore> semaphore;
    Permit() = default;
    Permit(Permit&& o) noexcept : semaphore(std::move(o.semaphore)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (semaphore) {
            semaphore->release();
        }
    }
};

// What the exchange gives: the answer's head and body, or which step failed.
struct Exchange {
    enum class Failure : std::uint8_t { None, Connection, Request };
    Failure failure = Failure::None;
    std::string error;
    http_client::UpstreamResponse response;
    // The connection the answer came on, to be closed when its body takes too long.
    std::optional<http_client::UpstreamSender> sender;
};

// Whether two field names are one to a gateway or a framework, which read "_" as "-" and
// ignore case (X_User and x-user both become HTTP_X_USER).
bool same_field(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) {
            return c == '_' ? '-' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// Removes every line a backend could read as the field `name`, however the client spelled it.
void erase_field(http::HeaderMap& headers, std::string_view name) {
    std::vector<std::string> spellings;
    for (const http::HeaderField& field : headers) {
        if (same_field(field.name, name) && !http::iequals(field.name, name)) {
            spellings.push_back(field.name);
        }
    }
    for (const std::string& spelling : spellings) {
        headers.erase(spelling);
    }
    headers.erase(name);
}

// A client's Connection line names fields for the next hop to drop. Naming a field that the
// auth backend's answer put into the request would strip that identity before the upstream
// sees it, so such names leave the line (and a line left empty goes).
void unlist_from_connection(http::HeaderMap& headers, const std::vector<std::string>& names) {
    if (!headers.contains("connection")) {
        return;
    }
    bool changed = false;
    std::vector<std::string> kept;
    headers.for_each_value("connection", [&](std::string_view value) {
        std::string line;
        http::for_each_list_token(value, [&](std::string_view token) {
            for (const std::string& name : names) {
                if (same_field(token, name)) {
                    changed = true;
                    return;
                }
            }
            line.append(line.empty() ? "" : ", ").append(token);
        });
        if (!line.empty()) {
            kept.push_back(std::move(line));
        }
        return true;
    });
    if (!changed) {
        return;
    }
    headers.erase("connection");
    for (std::string& line : kept) {
        headers.append("connection", std::move(line));
    }
}

http_client::PoolKey pool_key(const ForwardedAuthSettings& settings) {
    http_client::PoolKey key;
    key.backend = fmt::format("fauth|{}|{}|{}", settings.no_verification ? 1 : 0,
                              settings.unix_path.value_or(""), settings.backend_url);
    // Connections through a socket are kept like the others.
    key.unix_socket = false;
    return key;
}

asio::awaitable<Exchange> exchange(const ForwardedAuthSettings& settings, AuthRequest& request,
                                   const ForwardedAuthState& state,
                                   http_client::Clock::time_point deadline) {
    Exchange out;
    auto fail_with = [&](Exchange::Failure failure, std::string error) {
        out.failure = failure;
        out.error = std::move(error);
        return std::move(out);
    };
    // The target: the backend URL, with the request's path and query when appended.
    auto url = http_client::parse_upstream_url(request.url);
    if (!url) {
        co_return fail_with(Exchange::Failure::Connection, url.error());
    }
    if (url->host.empty() && !settings.unix_path) {
        co_return fail_with(Exchange::Failure::Connection,
                            url->https ? "missing host" : "Missing host in URI");
    }

    const http_client::PoolKey key = pool_key(settings);
    const auto pool =
        http_client::UpstreamConnectionPool::current(co_await asio::this_coro::executor);
    std::optional<http_client::PoolLease> lease;
    while (!lease) {
        auto taken = pool->take(key, std::nullopt, settings.idle_timeout);
        if (taken.status == http_client::UpstreamConnectionPool::TakeStatus::LimitReached) {
            co_await pool->wait_for_slot(key, std::nullopt);
            continue;
        }
        lease.emplace(std::move(taken.lease));
    }
    // A connection still busy with an earlier exchange is not waited on. The pool hands out
    // such a connection only at its limit; its closed ones it has dropped already, so the
    // HTTP/1.1 state tells without another look at the socket.
    auto busy = [](const http_client::UpstreamSender& sender) {
        return sender.http1() != nullptr ? sender.http1()->is_busy() : !sender.is_ready();
    };
    if (lease->connection() && busy(lease->connection()->sender)) {
        lease->connection()->sender.close();
        lease->connection().reset();
    }
    if (!lease->connection()) {
        http_client::UpstreamEndpoint endpoint{*url, settings.unix_path, std::nullopt};
        http_client::ConnectOptions options;
        // HTTP/2 only where TLS negotiates it; a plain backend speaks HTTP/1.1.
        options.tls.http2 = url->https;
        options.tls.no_verification = settings.no_verification;
        if (!settings.no_verification) {
            options.tls.ca = state.trust_anchors();
        }
        http_client::ConnectMetrics metrics;
        double seconds = 0;
        const auto left = deadline - http_client::Clock::now();
        auto connected = co_await http_client::connect_with_timeout(
            endpoint, options, metrics, std::optional<http_client::Clock::duration>(left), seconds);
        if (!connected) {
            if (connected.error().kind() == http_client::UpstreamError::Kind::Timeout) {
                co_return fail_with(Exchange::Failure::Request, "request timed out");
            }
            co_return fail_with(Exchange::Failure::Connection, connected.error().display());
        }
        lease->connection() =
            http_client::UpstreamConnection{std::move(connected->sender), connected->established};
    }

    http_client::UpstreamRequest upstream_request;
    upstream_request.method = std::move(request.method);
    std::string target = url->path.empty() ? "/" : url->path;
    if (auto q = request.url.find('?'); q != std::string::npos) {
        target += request.url.substr(q, request.url.find('#', q) - q);
    }
    upstream_request.target = std::move(target);
    upstream_request.authority =
        url->explicit_port ? fmt::format("{}:{}", url->host, url->port) : url->host;
    upstream_request.scheme = url->https ? "https" : "http";
    upstream_request.headers = std::move(request.headers);
    if (!upstream_request.headers.contains("host")) {
        upstream_request.headers.append("host", upstream_request.authority);
    }
    // What is left of the time goes to the response head: when it runs out, the connection
    // is closed under the waiting send. A timer costs less than racing two coroutines.
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer watchdog(co_await asio::this_coro::executor, deadline);
    watchdog.async_wait([sender = lease->connection()->sender,
                         expired](const boost::system::error_code& ec) mutable {
        if (!ec) {
            *expired = true;
            sender.close();
        }
    });
    auto sent = co_await lease->connection()->sender.send(upstream_request);
    watchdog.cancel();
    if (*expired) {
        lease->release(false);
        co_return fail_with(Exchange::Failure::Request, "request timed out");
    }
    if (!sent) {
        lease->release(false);
        co_return fail_with(Exchange::Failure::Request, sent.error().display());
    }
    lease->connection()->last_use = http_client::Clock::now();
    out.sender = lease->connection()->sender;
    // Back to the pool at once: an HTTP/1.1 connection is handed out again only once this
    // answer's body has been read to its end, and closes if the body is dropped unread.
    lease->release(true);
    out.response = std::move(*sent);
    co_return out;
}

// Reads the rest of an HTTP/1.1 body so that its connection can be used again; true when it
// ended. A body that does not end within kDrainTimeout closes the connection under the read.
// An HTTP/2 body is dropped unread: that resets its stream and leaves the connection be.
asio::awaitable<bool> drain(http::HttpBody& body,
                            const std::optional<http_client::UpstreamSender>& sender) {
    if (body.is_empty() || !sender || sender->http1() == nullptr) {
        body = http::HttpBody();
        co_return true;
    }
    asio::steady_timer watchdog(co_await asio::this_coro::executor, kDrainTimeout);
    watchdog.async_wait([sender = *sender](const boost::system::error_code& ec) mutable {
        if (!ec) {
            sender.close();
        }
    });
    auto read = co_await body.read_all(kDrainLimit);
    watchdog.cancel();
    body = http::HttpBody();
    co_return read.has_value();
}

}  // namespace

asio::awaitable<core::StageResult> send_auth_subrequest(http::HttpContext& context,
                                                        const ForwardedAuthSettings& settings,
                                                        ForwardedAuthState& state) {
    auto built = build_auth_request(context, settings);
    if (!built) {
        co_return fail(context, "fauth: failed to build auth request: ",
                       "Forwarded auth failed to build request", built.error().message());
    }

    Permit global;
    Permit backend;
    bool permitted = true;
    if (auto limit = state.global_limit()) {
        permitted = limit->try_acquire();
        if (!permitted) {
            permitted = co_await limit->acquire();
        }
        if (permitted) {
            global.semaphore = std::move(limit);
        }
    }
    if (auto limit = state.backend_limit(settings.backend_url, settings.limit);
        limit && permitted) {
        permitted = limit->try_acquire();
        if (!permitted) {
            permitted = co_await limit->acquire();
        }
        if (permitted) {
            backend.semaphore = std::move(limit);
        }
    }
    if (!permitted) {
        co_return fail(context, "fauth: failed to get connection: ",
                       "Forwarded auth failed to get connection", "connection wait cancelled");
    }

    AuthRequest& auth_request = *built;
    Exchange result = co_await exchange(settings, auth_request, state,
                                        http_client::Clock::now() + kExchangeTimeout);
    if (result.failure == Exchange::Failure::Connection) {
        co_return fail(context, "fauth: failed to get connection: ",
                       "Forwarded auth failed to get connection", result.error);
    }
    if (result.failure == Exchange::Failure::Request) {
        co_return fail(context, "fauth: auth request failed: ", "Forwarded auth request failed",
                       result.error);
    }

    http_client::UpstreamResponse& response = result.response;
    const std::uint16_t status = response.status;
    if (status < 200 || status > 299) {
        if (settings.intercept_errors) {
            co_await drain(response.body, result.sender);
            context.response = http::HttpResponse::builtin_error(status);
        } else {
            http::HeaderMap headers;
            headers.reserve(response.headers.size());
            for (const http::HeaderField& field : response.headers) {
                if (!http::is_connection_specific_field(field.name)) {
                    headers.append(field.name, field.value);
                }
            }
            context.response = http::HttpResponse::custom(
                status, http::HttpVersion::Http11, std::move(headers), std::move(response.body));
        }
        obs::emit_request_log(context, kTarget, obs::log_level::Info,
                              fmt::format("fauth: authentication failed with status {}", status),
                              "Forwarded auth failed",
                              {{"http.response.status_code", static_cast<std::int64_t>(status)}});
        http::RequestAttributes& attributes = http::request_attributes_mut(context);
        attributes["tarvex.fauth.result"] = std::string_view("failure");
        attributes["http.response.status_code"] = static_cast<std::int64_t>(status);
        attributes["error.type"] = std::string_view("auth_failed");
        http::request_log_fields_mut(context)["tarvex.fauth.result"] = std::string("failure");
        co_return core::StageControl::Stop;
    }

    if (!settings.copy.empty()) {
        if (!context.request) {
            co_return core::pipeline_failed("No request in context");
        }
        http::HeaderMap& headers = context.request->headers;
        // Every name of the list goes, also when the backend did not send it, and so does
        // every spelling of it a backend reads as the same: a client must not be able to bring
        // its own value of an identity header.
        for (const std::string& name : settings.copy) {
            erase_field(headers, name);
            response.headers.for_each_value(name, [&](std::string_view value) {
                headers.append(name, std::string(value));
                return true;
            });
        }
        unlist_from_connection(headers, settings.copy);
    }
    co_await drain(response.body, result.sender);
    obs::emit_request_log(context, kTarget, obs::log_level::Debug,
                          "fauth: authentication successful", "Forwarded auth succeeded", {});
    http::RequestAttributes& attributes = http::request_attributes_mut(context);
    attributes["tarvex.fauth.result"] = std::string_view("success");
    attributes["tarvex.fauth.backend_url"] = settings.backend_url;
    http::RequestLogFields& fields = http::request_log_fields_mut(context);
    fields["tarvex.fauth.result"] = std::string("success");
    fields["tarvex.fauth.backend_url"] = settings.backend_url;
    co_return core::StageControl::Continue;
}

}  // namespace tarvex::http_fauth
