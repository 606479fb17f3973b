/*
 * Connects TLS handshakes with the refresh task through one shared service. A chain enters by
 * registration or by the first handshake that finds no cache entry, and waits in the queue until
 * the task takes it. OcspStapler wraps another resolver and attaches the cached answer to the key
 * that one picks. Handshakes do not wait for a responder: without a usable answer the key goes out
 * unstapled.
 */
#include "modules/ocsp-stapler/ocsp_service.hpp"

#include <chrono>
#include <random>

#include <xxhash.h>

namespace tarvex::ocsp_stapler {

namespace {

// Two 32-bit draws fill the upper and lower halves. The seed must stay fixed once chosen, or
// lookups would miss keys hashed earlier.
std::uint64_t process_seed() {
    static const std::uint64_t seed =
        std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
    return seed;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::size_t StringHash::operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(XXH3_64bits_withSeed(s.data(), s.size(), process_seed()));
}

// A leaf is queued once until forget removes it, so repeated handshakes cost a lookup and not
// another fetch.
void OcspService::send(std::vector<tls::DerBytes> chain) {
    if (chain.empty())
        return;
    std::function<void()> wake;
    {
        std::lock_guard guard(queue_lock_);
        if (!known_.emplace(der_view(chain.front())).second)
            return;
        queue_.push_back(std::move(chain));
        wake = wake_;
    }
    // Called after the lock is released, so the waker may itself use the service. A chain sent
    // before a waker is set waits for the task's first pass.
    if (wake)
        wake();
}

// Empties the queue but leaves known_ alone, so a chain in the task's hands is not queued a second
// time.
std::deque<std::vector<tls::DerBytes>> OcspService::take_queued() {
    std::lock_guard guard(queue_lock_);
    return std::exchange(queue_, {});
}

void OcspService::set_waker(std::function<void()> wake) {
    std::lock_guard guard(queue_lock_);
    wake_ = std::move(wake);
}

// Called when a certificate has expired; after it, send accepts the same leaf again.
void OcspService::forget(std::string_view leaf) {
    std::lock_guard guard(queue_lock_);
    if (auto it = known_.find(leaf); it != known_.end())
        known_.erase(it);
}

bool OcspService::known(std::string_view leaf) {
    std::lock_guard guard(queue_lock_);
    return known_.find(leaf) != known_.end();
}

std::shared_ptr<OcspService> ocsp_service_handle() {
    static const std::shared_ptr<OcspService> service = std::make_shared<OcspService>();
    return service;
}

void ocsp_register_certificate(const std::shared_ptr<OcspService>& service,
                               std::vector<tls::DerBytes> chain, std::string host_label) {
    if (chain.empty())
        return;
    {
        // The label is stored before the chain is sent, so the task finds it on the first fetch.
        // Registering a leaf again replaces its label even though send ignores the chain.
        std::unique_lock guard(service->hosts_lock);
        service->hosts[std::string(der_view(chain.front()))] = std::move(host_label);
    }
    service->send(std::move(chain));
}

tls::SharedCertifiedKey OcspStapler::resolve(const tls::ClientHello& hello) const {
    tls::SharedCertifiedKey key = inner_->resolve(hello);
    if (!key || key->chain.empty())
        return key;
    const std::string_view leaf = der_view(key->chain.front());
    std::shared_ptr<const tls::DerBytes> response;
    {
        std::shared_lock guard(service_->responses_lock);
        auto it = service_->responses.find(leaf);
        if (it == service_->responses.end()) {
            // Released first, so that queueing and waking do not hold up the task's writes to the
            // cache.
            guard.unlock();
            service_->send(key->chain);
            return key;
        }
        // The task found nothing to ask for this leaf, so it is not sent again.
        if (!it->second)
            return key;
        // A response past its own nextUpdate is not shown to clients.
        if (it->second->expires_at && *it->second->expires_at <= unix_now())
            return key;
        // The shared pointer keeps these bytes alive after the lock, even if the task stores a
        // newer answer.
        response = it->second->der;
    }
    observability::SharedObservabilityEmitter emitter;
    {
        std::shared_lock guard(service_->emitter_lock);
        emitter = service_->current_emitter;
    }
    if (emitter && !emitter->sinks().empty()) {
        std::string host;
        {
            std::shared_lock guard(service_->hosts_lock);
            auto it = service_->hosts.find(leaf);
            host = it != service_->hosts.end() ? it->second : std::string("_global");
        }
        observability::MetricEvent metric;
        metric.name = "tarvex.ocsp.stapling.hit_total";
        metric.description = "OCSP responses served to clients";
        metric.unit = "{hit}";
        metric.instrument = observability::InstrumentKind::counter();
        metric.value = std::uint64_t{1};
        metric.attributes = {observability::Attribute{"tarvex.host", std::move(host)}};
        observability::emit_event(emitter, std::move(metric));
    }
    std::shared_ptr<const Stapled> last;
    {
        std::lock_guard guard(last_lock_);
        last = last_;
    }
    // Comparing pointers is enough: the entry holds both objects, so their addresses cannot be
    // reused meanwhile. A refreshed answer is a new object and misses.
    if (last && last->inner == key && last->response == response)
        return last->stapled;
    // The inner resolver's key is shared, so the answer goes into a copy.
    auto stapled = std::make_shared<tls::CertifiedKey>(*key);
    stapled->ocsp_response = *response;
    auto entry = std::make_shared<const Stapled>(Stapled{key, response, stapled});
    {
        std::lock_guard guard(last_lock_);
        last_ = entry;
    }
    return stapled;
}

std::shared_ptr<const tls::CertificateResolver> wrap_for_stapling(
    std::shared_ptr<const tls::CertificateResolver> resolver, bool ocsp) {
    // With stapling off the resolver is returned unwrapped, and its handshakes do not reach the
    // service.
    if (!ocsp)
        return resolver;
    return std::make_shared<OcspStapler>(std::move(resolver), ocsp_service_handle());
}

}  // namespace tarvex::ocsp_stapler
