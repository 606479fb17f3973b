#pragma once

// The FastCGI client: per-back-end and process-wide connection limits, an idle-connection
// cache per primary thread, connections over TCP or Unix-domain sockets, and one request
// exchange per connection at a time (back ends such as php-fpm serve one request per
// connection, so a busy connection is never handed a second one).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "modules/http-cgi/util/cgi_response.hpp"
#include "modules/http-cgi/util/gateway_common.hpp"
#include "modules/http-cgi/util/gateway_connect.hpp"
#include "modules/http-cgi/util/gateway_environment.hpp"
#include "modules/http-fcgi/client/fastcgi_limit.hpp"
#include "types/http/http_message.hpp"

namespace tarvex::http_fcgi {

inline constexpr std::uint64_t default_global_limit = 16384;

// Process-wide: the limits and the global connection limit shared by every generation. Every
// request looks both up; each thread keeps what it found, so the common path takes no lock
// shared with other threads (a change of either bumps a generation the threads check).
// Hashes URL texts, so that maps keyed by them are searched with views.
struct UrlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>()(text);
    }
};

class FastCgiClientState {
  public:
    FastCgiClientState() : global_(std::make_shared<FastCgiLimit>(default_global_limit)) {}

    void set_global_limit(std::uint64_t limit);
    std::uint64_t global_limit() const;
    std::shared_ptr<FastCgiLimit> global_semaphore() const;

    // The first registration of a URL keeps its size; a limit below 1 means none. Answers the
    // URL's limit after the registration (what find_backend_limit answers from then on).
    std::shared_ptr<FastCgiLimit> register_backend_limit(std::string_view url, std::int64_t limit);
    std::shared_ptr<FastCgiLimit> find_backend_limit(std::string_view url) const;

    // Told apart by the threads' caches (an address may be used again by a later state).
    const std::uint64_t id = next_id();

  private:
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }
    std::shared_ptr<FastCgiLimit> lookup_backend_limit(std::string_view url) const;

    std::atomic<std::uint64_t> generation_{1};
    mutable std::mutex global_lock_;
    std::shared_ptr<FastCgiLimit> global_;
    std::uint64_t global_limit_ = default_global_limit;
    mutable std::shared_mutex limits_lock_;
    std::unordered_map<std::string, std::shared_ptr<FastCgiLimit>, UrlHash, std::equal_to<>>
        limits_;
};

using SharedFastCgiClientState = std::shared_ptr<FastCgiClientState>;
SharedFastCgiClientState fastcgi_client_state();

// The permits a request holds while it uses a back end.
struct FastCgiLease {
    std::shared_ptr<FastCgiLimit> backend;
    std::shared_ptr<FastCgiLimit> global;
    FastCgiLease() = default;
    FastCgiLease(const FastCgiLease&) = delete;
    // The permits go with the lease; the one moved from holds none.
    FastCgiLease(FastCgiLease&&) noexcept = default;
    ~FastCgiLease() {
        if (backend)
            backend->release();
        if (global)
            global->release();
    }
};

using FastCgiError = http_cgi::GatewayError;

struct FastCgiResponse {
    http_cgi::CgiResponseHead head;
    // The body as a stream, or whole when all of it came with the head.
    std::unique_ptr<http::HttpBodyStream> body;
    std::optional<std::string> whole_body;
};

struct FastCgiRequestOptions {
    // The effective back-end URL: the caller's text, which stays while the request runs (an
    // exchange that outlives it keeps a copy).
    std::string_view url;
    bool keepalive = false;
    std::chrono::nanoseconds read_timeout = std::chrono::seconds(300);
    observability::SharedObservabilityEmitter emitter;  // for the back end's stderr text
    // The back end's limit when the caller has looked it up already (null: it has none);
    // otherwise the request looks it up.
    std::optional<std::shared_ptr<FastCgiLimit>> backend_limit;
};

// Waits for the permits, takes or opens a connection and runs the request on it; the response
// body holds the connection and the lease until it is dropped. `request` and `environment` are
// the caller's, used up by the call, and must stay until it completes.
boost::asio::awaitable<tl::expected<FastCgiResponse, FastCgiError>> fastcgi_request(
    FastCgiClientState& state, const FastCgiRequestOptions& options, http::HttpRequest& request,
    http_cgi::GatewayEnvironment& environment);

}  // namespace tarvex::http_fcgi
