#include "types/observability/released_messages.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <mutex>
#include <vector>

#include "types/observability/observability_event.hpp"
#include "types/observability/span_records.hpp"

namespace tarvex::observability {

namespace {

constexpr std::size_t kBatchSize = 256;
// Events an origin may leave uncollected (an idle or finished thread) before consumers stop
// waiting for it and free what it was handed themselves: memory stays bounded.
constexpr std::uint32_t kMaxPendingMessages = 16 * kBatchSize;

// Pushed to by every consumer, emptied at once by its origin (or by a consumer that gives up on
// it), so the stack needs no protection against reuse of a popped node.
struct alignas(64) OriginSlot {
    std::atomic<ReleasedMessages::Batch*> head{nullptr};
    std::atomic<std::uint32_t> messages{0};
};

OriginSlot slots[kMaxOrigins];

std::mutex& origin_mutex() {
    static auto* mutex = new std::mutex;  // never destroyed: threads end during exit
    return *mutex;
}
std::vector<std::uint16_t>& free_origins() {
    static auto* free = new std::vector<std::uint16_t>;
    return *free;
}
std::uint16_t next_origin = 0;  // under origin_mutex

void take_and_free(OriginSlot& slot);

struct OriginClaim {
    std::uint16_t origin = kNoOrigin;
    bool claimed = false;
    bool collecting = false;

    std::uint16_t get() {
        if (!claimed) {
            claimed = true;
            std::lock_guard lock(origin_mutex());
            if (!free_origins().empty()) {
                origin = free_origins().back();
                free_origins().pop_back();
            } else if (next_origin < kMaxOrigins) {
                origin = next_origin++;
            }
        }
        return origin;
    }
    ~OriginClaim() {
        if (origin == kNoOrigin)
            return;
        take_and_free(slots[origin]);
        std::lock_guard lock(origin_mutex());
        free_origins().push_back(origin);
    }
};

thread_local OriginClaim claim;

}  // namespace

struct ReleasedMessages::Batch {
    Batch* next = nullptr;
    std::size_t count = 0;
    // Events held, counting each event of a batched message: what bounds an origin's backlog.
    std::uint32_t weight = 0;

    Batch() {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { std::destroy_n(slots.messages, count); }
    void push(ObservabilityMessage&& message) {
        new (&slots.messages[count]) ObservabilityMessage(std::move(message));
        ++count;
    }

  private:
    // Only the first `count` exist: a batch handed back when its consumer goes idle holds a
    // few messages, and making and destroying all of them cost both threads more than the
    // messages themselves.
    union Slots {
        Slots() {}
        ~Slots() {}
        ObservabilityMessage messages[kBatchSize];
    } slots;
};

namespace {

// Takes everything handed back to the slot and frees it on the calling thread.
void take_and_free(OriginSlot& slot) {
    ReleasedMessages::Batch* list = slot.head.exchange(nullptr, std::memory_order_acquire);
    std::uint32_t n = 0;
    while (list != nullptr) {
        ReleasedMessages::Batch* next = list->next;
        n += list->weight;
        delete list;
        list = next;
    }
    slot.messages.fetch_sub(n, std::memory_order_relaxed);
}

void hand_over(std::uint16_t origin, ReleasedMessages::Batch* batch) {
    OriginSlot& slot = slots[origin];
    if (slot.messages.load(std::memory_order_relaxed) >= kMaxPendingMessages) {
        // The origin has stopped collecting: free its batches, and this one, here.
        take_and_free(slot);
        delete batch;
        return;
    }
    // Counted before it is visible, so a collector never subtracts more than was added.
    slot.messages.fetch_add(batch->weight, std::memory_order_relaxed);
    ReleasedMessages::Batch* head = slot.head.load(std::memory_order_relaxed);
    do {
        batch->next = head;
    } while (!slot.head.compare_exchange_weak(head, batch, std::memory_order_release,
                                              std::memory_order_relaxed));
}

}  // namespace

std::uint16_t current_origin() {
    return claim.get();
}

void collect_released_messages() {
    const std::uint16_t origin = claim.get();
    if (origin == kNoOrigin || claim.collecting)
        return;
    OriginSlot& slot = slots[origin];
    if (slot.head.load(std::memory_order_relaxed) == nullptr)
        return;
    // Destructors of what is freed may log, which queues an event and comes back here.
    claim.collecting = true;
    take_and_free(slot);
    claim.collecting = false;
}

ReleasedMessages::~ReleasedMessages() {
    flush();
}

void ReleasedMessages::release(ObservabilityMessage&& message) {
    const std::uint16_t origin = message.origin;
    if (origin >= kMaxOrigins) {
        message = {};
        return;
    }
    Batch*& batch = open_[origin];
    if (batch == nullptr)
        batch = new Batch;
    if (message.batch)
        batch->weight += static_cast<std::uint32_t>(message.batch->size());
    else if (message.aggregate)
        batch->weight += static_cast<std::uint32_t>(message.aggregate->entries.size());
    else if (message.spans)
        batch->weight += static_cast<std::uint32_t>(message.spans->records());
    else
        batch->weight += 1;
    batch->push(std::move(message));
    if (batch->count == kBatchSize || batch->weight >= kBatchSize * 4) {
        hand_over(origin, batch);
        batch = nullptr;
    }
}

void ReleasedMessages::flush() {
    for (std::size_t origin = 0; origin < kMaxOrigins; ++origin) {
        if (open_[origin] != nullptr) {
            hand_over(static_cast<std::uint16_t>(origin), open_[origin]);
            open_[origin] = nullptr;
        }
    }
}

namespace detail {
std::size_t released_pending(std::uint16_t origin) {
    std::size_t n = 0;
    for (auto* b = slots[origin].head.load(std::memory_order_acquire); b != nullptr; b = b->next)
        n += b->count;
    return n;
}
}  // namespace detail

}  // namespace tarvex::observability
