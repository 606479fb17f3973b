#pragma once

// The upstream forwarding loop: the request's upstreams become backends, one is selected (by
// priority group, affinity and the balancing algorithm, admitted by its circuit), the request is
// sent through one attempt, and a failure before a response is retried on the same backend after
// a pause or on another backend, within the retry budget.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http-client/upstream_error.hpp"
#include "modules/http-proxy/proxy_settings.hpp"
#include "modules/http-proxy/selection/balancer.hpp"
#include "modules/http-proxy/selection/health.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_proxy::selection {

struct ForwardOutcome {
    std::optional<double> budget_tokens;
    std::vector<BackendCircuitSnapshot> circuit_changes;
    std::vector<SharedBackend> circuit_open_backends;
    std::vector<SharedBackend> already_tried_backends;
    std::vector<SharedBackend> overloaded_backends;
    CandidateScores candidate_scores;
    // By identity, in place: a request selects few.
    TriedBackends selected_backends;
    SharedBackend last_backend;
    double tls_handshake_seconds = 0;
    std::uint64_t pool_wait_count = 0;
    double pool_wait_seconds = 0;
    double upstream_seconds = 0;
    std::uint64_t retry_count = 0;
    std::uint64_t same_upstream_retry_count = 0;
    std::string request_method;
    double connect_seconds = 0;
    double first_byte_seconds = 0;
    std::optional<std::uint16_t> response_status;
    bool connection_reused = false;
    bool pool_hit = false;
    bool pool_miss = false;
    bool retry_budget_exhausted = false;
    bool response_truncated = false;
    std::optional<bool> method_idempotent;
    // The answering backend's in-flight share: the response still occupies the backend until
    // its body has been read, so whoever streams the body holds it until then.
    std::optional<ConnectionGuard> in_flight;
};

struct ResponseReady {};
struct FailureStatus {
    std::uint16_t status = 502;
    std::optional<std::string> retry_after;
};
struct InvalidUpstreamUrl {
    http_client::UpstreamError error;
};
using ForwardResult = std::variant<ResponseReady, FailureStatus, InvalidUpstreamUrl>;

// What the proxy stage does for one attempt: acquire a pooled or new connection to the backend
// and send the request, keeping the response on success. It writes the timing, reuse, method
// and status fields into the outcome.
class AttemptRunner {
  public:
    virtual ~AttemptRunner() = default;
    // Whether `url` can be sent to at all (checked once per selection).
    virtual std::optional<http_client::UpstreamError> check_url(const UpstreamBackend& backend) = 0;
    virtual boost::asio::awaitable<std::optional<http_client::UpstreamError>> attempt(
        const UpstreamBackend& backend, ForwardOutcome& outcome) = 0;
    // The request can still be sent again.
    virtual bool request_available() const = 0;
    // Replaces the response's set-cookie fields by this one.
    virtual void set_response_cookie(std::string value) = 0;
};

// The transient backends (named by requests, or found by lookups) met lately and when each was
// last used: what the tables keep about one is forgotten once it has been idle for a while, and
// beyond a cap the least recently used idle ones go first. A request on one costs a look in a
// sharded table; backends of the configuration's fixed set are not kept here at all.
inline constexpr Clock::duration transient_backend_idle = std::chrono::seconds(60);
inline constexpr std::size_t transient_backend_cap = 1024;

class TransientBackends {
  public:
    struct Record {
        std::atomic<Clock::rep> touched{0};
        // The start of the backend's connection pool keys ("url|socket path|address:port|").
        std::string pool_prefix;
    };
    // Notes a use; true when the backend is new and the table holds more than the cap.
    bool note(const UpstreamBackend& backend);
    std::size_t size() const { return table_.size(); }

  private:
    friend struct SelectionState;
    SharedTable<Record> table_;
};

// Everything selection shares across requests, threads and generations.
struct SelectionState {
    CircuitTables circuits;
    ConnectionTracker tracker;
    LatencyTable latency;
    HealthMap health;

    // One balancer and one retry budget per proxy configuration; emptied at every load.
    std::shared_ptr<LoadBalancerState> balancer(const void* configuration);
    std::shared_ptr<RetryBudget> budget(const void* configuration,
                                        const RetryBudgetSettings& settings);
    void reset_generation();
    // Drops per-backend entries in their neutral state that nothing used for `idle`.
    void sweep(Clock::duration idle);

    TransientBackends transient;
    // Forgets the transient backends nothing used since `now - idle`, and beyond `cap` the
    // least recently used ones: their circuit, flapping, in-flight and latency entries.
    // A backend is kept while a request holds one of its entries, while a worker's pool holds
    // a connection to it or a lease of it, and while active checks watch it.
    void forget_transient(Clock::time_point now, Clock::duration idle, std::size_t cap);
    // Has the background task forget the least recently used ones when the cap is passed.
    void note_transient(const UpstreamBackend& backend);

  private:
    std::mutex mutex_;
    // Drawn afresh at construction and at every reset, from one process-wide sequence: what a
    // thread remembers of the maps holds until then, and never for another state made at the
    // same address.
    static std::uint64_t next_generation() noexcept;
    std::atomic<std::uint64_t> generation_{next_generation()};
    std::unordered_map<const void*, std::shared_ptr<LoadBalancerState>> balancers_;
    std::unordered_map<const void*, std::shared_ptr<RetryBudget>> budgets_;
    std::atomic<bool> forget_posted_{false};
};

SelectionState& selection_state();

struct ForwardRequest {
    http::HttpContext* context = nullptr;
    const ProxySettings* settings = nullptr;
    SelectionState* state = nullptr;
    LoadBalancerState* balancer = nullptr;
    RetryBudget* budget = nullptr;
    AttemptRunner* runner = nullptr;
    // Filled in place, the caller's to keep: the outcome is large and outlives the forwarding,
    // so it is neither moved out nor destroyed twice. Meaningless for an invalid upstream URL.
    ForwardOutcome* outcome = nullptr;
};

boost::asio::awaitable<ForwardResult> forward_to_upstream(ForwardRequest request);

// The pause before a same-upstream retry, in milliseconds of jitter drawn in [0, m / 4].
Clock::duration retry_pause(Duration interval);

}  // namespace tarvex::http_proxy::selection
