/*
 * Keeps local leaves fresh while the server runs by swapping them inside slots that handshakes and
 * a renewal coroutine share. The coroutine sleeps until the earliest due time, obtains a new leaf
 * on the blocking pool and installs it; the resolver reads the same slot under a shared lock, so
 * the next handshake sees the replacement. Slots reach the coroutine through a process-wide queue
 * of weak pointers, so neither queue nor coroutine keeps an unused slot alive.
 */
#include "modules/tls-local/local_leaf_renewal.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "modules/tls-local/local_certificate_authority.hpp"
#include "modules/tls-local/local_tls_provider.hpp"
#include "types/tls/certificates.hpp"

namespace tarvex::tls_local {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::int64_t kLongestWait = 3600;
// After a failed renewal; the leaf in service stays until its end.
constexpr std::int64_t kRetryAfter = 60;

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string host_text(const LocalLeafSlot& slot) {
    if (slot.host_name) {
        return *slot.host_name;
    }
    return slot.host_address ? slot.host_address->to_string() : std::string("(any host)");
}

}  // namespace

// A null key or an empty chain leaves both times at 0: resolve then hands out nothing, and the
// renewal loop finds the slot due at once. A leaf that ends at 1,000,000 after a life of more than
// two days gets a renew_at of 913,600.
void LocalLeafSlot::install(tls::SharedCertifiedKey fresh) {
    std::int64_t end = 0;
    std::int64_t due = 0;
    if (fresh && !fresh->chain.empty()) {
        if (const auto validity = tls::certificate_validity(fresh->chain.front())) {
            end = validity->not_after;
        }
        due = local_leaf_renewal_time(fresh->chain.front());
    }
    // The certificate is parsed before the lock is taken, so handshakes wait only for three
    // assignments, and no reader pairs the new key with the old times.
    std::unique_lock guard(lock);
    key = std::move(fresh);
    not_after = end;
    renew_at = due;
}

tls::SharedCertifiedKey LocalLeafResolver::resolve(const tls::ClientHello&) const {
    const std::int64_t now = now_seconds();
    std::shared_lock guard(slot_->lock);
    return now <= slot_->not_after ? slot_->key : nullptr;
}

void LocalLeafQueue::push(std::weak_ptr<LocalLeafSlot> slot) {
    std::lock_guard guard(lock_);
    pending_.push_back(std::move(slot));
}

std::vector<std::weak_ptr<LocalLeafSlot>> LocalLeafQueue::take() {
    std::lock_guard guard(lock_);
    return std::exchange(pending_, {});
}

LocalLeafQueue& local_leaf_queue() {
    // Allocated once and never deleted, so code that runs during static destruction can still use
    // the queue.
    static LocalLeafQueue* queue = new LocalLeafQueue();
    return *queue;
}

asio::awaitable<void> renew_local_leaves(std::vector<std::weak_ptr<LocalLeafSlot>> slots,
                                         std::shared_ptr<core::CancellationToken> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop->is_cancelled()) {
        std::int64_t now = now_seconds();
        std::int64_t next = now + kLongestWait;
        std::erase_if(slots, [](const std::weak_ptr<LocalLeafSlot>& s) { return s.expired(); });
        if (slots.empty()) {
            co_return;
        }
        for (const auto& weak : slots) {
            // The strong reference keeps the slot alive across the suspension below, even if its
            // last other owner lets go.
            auto slot = weak.lock();
            if (!slot) {
                continue;
            }
            std::int64_t due = 0;
            {
                std::shared_lock guard(slot->lock);
                due = slot->renew_at;
            }
            if (due < now) {
                // A named job, not a temporary of the co_await expression: g++ 12 destroys
                // such temporaries wrongly across the suspension.
                auto job = [directory = slot->directory, name = slot->host_name,
                            address = slot->host_address] {
                    return local_certificate_for_host(directory, name, address,
                                                      local_tls_emitter().get());
                };
                auto fresh = co_await core::blocking_pool().run(job);
                // Cancellation may have come while the job ran; the result is then dropped and the
                // slot keeps its leaf.
                if (stop->is_cancelled()) {
                    co_return;
                }
                now = now_seconds();
                if (fresh && *fresh) {
                    slot->install(std::make_shared<const tls::CertifiedKey>(std::move(**fresh)));
                    core::log_message(
                        core::LogLevel::Info,
                        fmt::format("Local TLS certificate for {} renewed", host_text(*slot)));
                } else {
                    const std::string reason =
                        fresh ? fresh->error().message() : std::string("the server is stopping");
                    core::log_message(
                        core::LogLevel::Warn,
                        fmt::format("Local TLS certificate for {} could not be renewed (the "
                                    "current one stays in service until it expires): {}",
                                    host_text(*slot), reason));
                    std::unique_lock guard(slot->lock);
                    slot->renew_at = now + kRetryAfter;
                }
                std::shared_lock guard(slot->lock);
                due = slot->renew_at;
            }
            // The due test is a strict `<`, so the first second that passes it is due + 1: with
            // now at 9,000 and due at 10,000 the wait is 1,001 seconds.
            next = std::min(next, std::max(due + 1, now + 1));
        }
        timer.expires_after(std::chrono::seconds(std::max<std::int64_t>(1, next - now)));
        (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                        stop->async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

}  // namespace tarvex::tls_local
