/*
 * Derives each thread's open connections from the reference count of its stop token and compares
 * them to decide who leaves a connection to whom. A Deferral carries the chosen thread's accept
 * count from defer to held_up, which can thus tell whether that thread has accepted since. There
 * is no lock, so a decision rests on counts that may already have moved.
 */
#include "modules/http-server/server/accept_balance.hpp"

#include <limits>

namespace tarvex::http_server {

AcceptBalance::AcceptBalance(std::vector<std::shared_ptr<core::CancellationToken>> tokens)
    : threads_(tokens.size()) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        threads_[i].token = std::move(tokens[i]);
        // Read after the move, so copies the caller still holds are included and open starts at
        // zero; dropping one later would make open too low.
        threads_[i].kept = threads_[i].token.use_count();
    }
}

std::int64_t AcceptBalance::open(std::size_t index) const noexcept {
    const Thread& thread = threads_[index];
    return thread.token.use_count() - thread.kept;
}

void AcceptBalance::accepted(std::size_t index) noexcept {
    std::atomic<std::uint64_t>& count = threads_[index].accepted;
    // Separate load and store lose no count only while a single thread writes here.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::int64_t AcceptBalance::ended(std::size_t index) const noexcept {
    const auto accepted =
        static_cast<std::int64_t>(threads_[index].accepted.load(std::memory_order_relaxed));
    return accepted - open(index);
}

std::optional<AcceptBalance::Deferral> AcceptBalance::defer(std::size_t index) const noexcept {
    const std::int64_t own = open(index);
    if (own <= slack)
        return std::nullopt;
    std::int64_t total = 0;
    std::optional<Deferral> least;
    std::int64_t least_open = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        const std::int64_t count = open(i);
        total += count;
        if (i == index)
            continue;
        const Thread& thread = threads_[i];
        const std::uint64_t accepted = thread.accepted.load(std::memory_order_relaxed);
        // The mark lapses by itself once the thread accepts again, as the values then differ.
        if (thread.held_up_at.load(std::memory_order_relaxed) == accepted)
            continue;
        if (count < least_open) {
            least_open = count;
            least = Deferral{i, accepted};
        }
    }
    if (!least)
        return std::nullopt;
    // With 20, 4, 4 and 4 open, the margin is 2 + 32 / 16 = 4, and 20 > 4 + 4 defers.
    const std::int64_t margin = slack + total / (4 * static_cast<std::int64_t>(threads_.size()));
    if (own <= least_open + margin)
        return std::nullopt;
    return least;
}

void AcceptBalance::held_up(const Deferral& deferral) noexcept {
    Thread& thread = threads_[deferral.thread];
    // A thread that accepted meanwhile is running: it is not held up, only loaded.
    if (thread.accepted.load(std::memory_order_relaxed) == deferral.accepted)
        thread.held_up_at.store(deferral.accepted, std::memory_order_relaxed);
}

void AcceptBalance::unavailable(std::size_t index) noexcept {
    Thread& thread = threads_[index];
    thread.held_up_at.store(thread.accepted.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
}

}  // namespace tarvex::http_server
