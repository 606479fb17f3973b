/*
 * Keeps cache entries in shards picked by key hash, each a list plus an index under its own lock,
 * and bounds them twice: per shard, and across the zone through the counter entries_. Eviction
 * also cuts the entry's link in the variant table while the shard lock is held, so a shard lock
 * must not be taken under variant_mutex_. Vary rules, in-flight fetches and change marks live
 * beside the shards with their own synchronisation. Sweeping collects expired keys first and
 * removes them afterwards.
 */
#include "modules/http-cache/store/zone_store.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_cache {

namespace asio = boost::asio;

double CacheEntry::age_at(std::chrono::steady_clock::time_point now) const noexcept {
    if (now <= stored_at) {
        return 0;
    }
    return std::chrono::duration<double>(now - stored_at).count();
}

// The entry outlives its ttl by the stale-while-revalidate window, and the bound itself still
// counts as alive: with ttl 60 and a window of 30, age 90 is kept and 90.5 is expired.
bool CacheEntry::expired_at(std::chrono::steady_clock::time_point now) const noexcept {
    // Doubles hold any 64-bit count of seconds without overflow.
    return age_at(now) > ttl + static_cast<double>(stale_while_revalidate.value_or(0));
}

asio::awaitable<bool> InFlightFetch::wait_until(std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    // This coroutine holds the only lasting reference to the waiter; the list gets a weak one, so
    // a wait that timed out or was dropped leaves just a dead pointer that wake_all skips.
    auto waiter = std::make_shared<Waiter>(executor);
    {
        std::lock_guard lock(mutex_);
        // Checked under the mutex that wake_all holds while it sets the flag and takes the list,
        // so a waiter either sees the flag or is in the list and gets woken.
        if (woken_) {
            co_return true;
        }
        waiters_.push_back(waiter);
    }
    waiter->timer.expires_at(deadline);
    // A wake shows up as a cancelled timer, which is no failure here. The woken flag, not the
    // error code, tells a wake from a passed deadline.
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return waiter->woken.load();
}

void InFlightFetch::wake_all() {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
        // Taking the list out lets the posting run without the mutex. Later callers of wait_until
        // find woken_ set and never join a list.
        waiters.swap(waiters_);
    }
    for (auto& weak : waiters) {
        if (auto waiter = weak.lock()) {
            // The handler owns the waiter until it has run, so the timer outlives a coroutine that
            // ends in the meantime.
            asio::post(waiter->timer.get_executor(), [waiter] {
                // Set before the cancel, because the coroutine that the cancel resumes reads it.
                waiter->woken.store(true);
                waiter->timer.cancel();
            });
        }
    }
}

ZoneStore::ZoneStore(std::string label, std::uint64_t capacity)
    : label_(std::move(label)), max_entries_(0) {
    // Shards start with capacity 0 and would refuse each insert; this call gives them their share.
    set_capacity(capacity);
}

void ZoneStore::note_change(std::string_view base_key) noexcept {
    const std::uint64_t sequence = change_sequence_.fetch_add(1) + 1;
    auto& slot = changed_at_[std::hash<std::string_view>{}(base_key) % change_slots];
    std::uint64_t seen = slot.load();
    // Raises the slot and never lowers it. If changes 7 and 8 share a slot and 8 is written first,
    // 7 reads 8 and stops. A failed exchange reloads `seen`, so the test is repeated on the
    // current value.
    while (seen < sequence && !slot.compare_exchange_weak(seen, sequence)) {
    }
}

bool ZoneStore::changed_since(std::string_view base_key, std::uint64_t mark) const noexcept {
    // Strictly greater, since a mark equals the last sequence given out: with mark 5 the next
    // change is 6 and outdates the fill, while a slot holding 5 was written for a change the mark
    // already covers.
    return changed_at_[std::hash<std::string_view>{}(base_key) % change_slots].load() > mark;
}

ZoneStore::Shard& ZoneStore::shard_for(std::string_view key) noexcept {
    return shards_[std::hash<std::string_view>{}(key) % shard_count];
}

// Needs the shard's exclusive lock. The variant link is left to the caller, which must copy the
// key and base key or hold the entry, as the node is gone afterwards.
void ZoneStore::erase_node(Shard& shard, std::list<Node>::iterator it) {
    if (shard.hand_valid && shard.hand == it) {
        shard.hand_valid = false;
    }
    // The index goes first: its key is a view into the node's string, which the next line frees.
    shard.index.erase(it->key);
    shard.nodes.erase(it);
    entries_.fetch_sub(1, std::memory_order_relaxed);
}

void ZoneStore::trim_zone(std::uint64_t limit, EvictionBatch* batch) {
    // Called with no shard lock held: one shard is locked at a time.
    std::size_t misses = 0;
    while (entries_.load(std::memory_order_relaxed) > limit && misses < shard_count) {
        // The cursor is shared by all calls and goes on where the last one stopped, which spreads
        // evictions over the shards instead of draining the first.
        Shard& shard = shards_[trim_cursor_.fetch_add(1, std::memory_order_relaxed) % shard_count];
        std::unique_lock lock(shard.mutex);
        if (shard.nodes.empty()) {
            ++misses;
            continue;
        }
        // Only empty shards in a row count, so the loop gives up after a full round of 16 that
        // found nothing to evict.
        misses = 0;
        evict_one(shard, batch);
    }
}

// Needs the shard's exclusive lock, which also keeps `get` from setting flags during the walk: one
// lap clears them all, so the walk ends. With nodes C, B, A from newest to oldest, no hand and
// only A visited, A is spared, B is evicted and the hand moves to C.
void ZoneStore::evict_one(Shard& shard, EvictionBatch* batch) {
    // SIEVE: the hand walks from the oldest towards the newest, sparing visited entries once.
    if (shard.nodes.empty()) {
        return;
    }
    auto it = shard.hand_valid ? shard.hand : std::prev(shard.nodes.end());
    while (it->visited.exchange(false)) {
        it = it == shard.nodes.begin() ? std::prev(shard.nodes.end()) : std::prev(it);
    }
    auto next = it == shard.nodes.begin() ? shard.nodes.end() : std::prev(it);
    // Copied because erase_node destroys the node, and possibly the entry with it.
    const std::string key = it->key;
    const std::string base = it->entry->base_key;
    erase_node(shard, it);
    if (next != shard.nodes.end()) {
        shard.hand = next;
        shard.hand_valid = true;
    }
    unlink_variant(key, base);
    if (batch) {
        ++batch->count;
        batch->base_keys.push_back(base);
    }
}

void ZoneStore::unlink_variant(const std::string& key, const std::string& base_key) {
    std::lock_guard lock(variant_mutex_);
    auto found = variant_keys_.find(base_key);
    if (found != variant_keys_.end()) {
        found->second.erase(base_key, key);
        // A base key with no variants left gives up its record, so the table does not grow with
        // keys that are gone.
        if (found->second.empty()) {
            variant_keys_.erase(found);
        }
    }
}

EntryPtr ZoneStore::get(const std::string& key) {
    Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto found = shard.index.find(key);
    if (found == shard.index.end()) {
        return nullptr;
    }
    // The flag is atomic, so readers may set it together under the shared lock. Age is not looked
    // at here: an expired entry is returned until something removes it.
    found->second->visited.store(true, std::memory_order_relaxed);
    return found->second->entry;
}

void ZoneStore::insert(const std::string& key, EntryPtr entry, EvictionBatch& batch) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    // Beyond refusing the entry, this guards the loop below: with capacity 0 its condition would
    // hold even for an empty shard, where evict_one does nothing, and it would never end.
    if (shard.capacity == 0) {
        return;
    }
    // Runs at most twice. Trimming needs the shard lock released, and another thread may store the
    // same key meanwhile, so the second pass looks it up again before a node is added.
    for (bool trimmed = false;; trimmed = true) {
        if (auto found = shard.index.find(key); found != shard.index.end()) {
            ++batch.count;
            // A replaced entry is reported like an evicted one. Its variant link stays, because
            // the key is still resident.
            batch.base_keys.push_back(found->second->entry->base_key);
            found->second->entry = std::move(entry);
            return;
        }
        if (trimmed || entries_.load(std::memory_order_relaxed) < max_entries_.load()) {
            break;
        }
        // The zone is full: room is made before the new entry arrives, so that it is never the
        // one evicted for itself.
        lock.unlock();
        trim_zone(max_entries_.load() - 1, &batch);
        lock.lock();
        // The capacity may have been set to 0 while the lock was released.
        if (shard.capacity == 0) {
            return;
        }
    }
    while (shard.nodes.size() >= shard.capacity) {
        evict_one(shard, &batch);
    }
    shard.nodes.emplace_front(key, std::move(entry));
    // The index must view the node's own string, not the argument, which may die after the call.
    // List nodes never move, so the view and the iterator stay valid.
    shard.index.emplace(shard.nodes.front().key, shard.nodes.begin());
    entries_.fetch_add(1, std::memory_order_relaxed);
}

bool ZoneStore::replace(const std::string& key, EntryPtr entry, EvictionBatch& batch) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto found = shard.index.find(key);
    if (found == shard.index.end()) {
        return false;
    }
    ++batch.count;
    batch.base_keys.push_back(found->second->entry->base_key);
    // The node keeps its place in the list and its visited flag; only the entry is swapped.
    found->second->entry = std::move(entry);
    return true;
}

bool ZoneStore::replace_if(const std::string& key, const EntryPtr& expected, EntryPtr entry) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto found = shard.index.find(key);
    // Compares pointers, not contents: an equal entry stored anew counts as a different one.
    if (found == shard.index.end() || found->second->entry != expected) {
        return false;
    }
    found->second->entry = std::move(entry);
    return true;
}

EntryPtr ZoneStore::remove(const std::string& key) {
    return remove_if(key, nullptr);
}

EntryPtr ZoneStore::remove_if(const std::string& key, const EntryPtr& expected) {
    EntryPtr out;
    {
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        auto found = shard.index.find(key);
        if (found == shard.index.end() || (expected && found->second->entry != expected)) {
            return nullptr;
        }
        // This reference keeps the entry alive past the erase, for its base key and for the
        // caller.
        out = found->second->entry;
        erase_node(shard, found->second);
    }
    unlink_variant(key, out->base_key);
    return out;
}

std::vector<std::pair<std::string, EntryPtr>> ZoneStore::snapshot() const {
    std::vector<std::pair<std::string, EntryPtr>> out;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        for (const Node& node : shard.nodes) {
            out.emplace_back(node.key, node.entry);
        }
    }
    return out;
}

void ZoneStore::set_capacity(std::uint64_t capacity) {
    // Stored before the shards shrink, so that inserts running meanwhile already measure against
    // the new bound.
    max_entries_.store(capacity);
    // Rounded up: a capacity of 17 gives each of the 16 shards 2, or 32 together, which is why the
    // zone is trimmed to 17 at the end.
    const std::uint64_t per_shard =
        capacity == 0 ? 0 : (capacity / shard_count + (capacity % shard_count != 0 ? 1 : 0));
    for (Shard& shard : shards_) {
        std::unique_lock lock(shard.mutex);
        shard.capacity = per_shard;
        while (shard.nodes.size() > shard.capacity) {
            evict_one(shard, nullptr);
        }
    }
    trim_zone(capacity, nullptr);
}

std::uint64_t ZoneStore::entry_count() const {
    std::uint64_t total = 0;
    for (const Shard& shard : shards_) {
        // Shards are counted one after another, so under concurrent writes the sum need not match
        // any single moment.
        std::shared_lock lock(shard.mutex);
        total += shard.nodes.size();
    }
    return total;
}

std::shared_ptr<const std::vector<ScopedVaryRule>> ZoneStore::vary_rules(
    const std::string& base_key) const {
    std::shared_lock lock(vary_mutex_);
    auto found = vary_rules_.find(base_key);
    // Lists are replaced and not edited in place, so the caller can read the result without the
    // lock.
    return found == vary_rules_.end() ? nullptr : found->second;
}

bool VariantKeySet::holds_one(std::string_view base_key, std::string_view key) const noexcept {
    if (!has_one_) {
        return false;
    }
    if (one_is_suffix_) {
        // Compares in two parts to avoid building the full key: for base key "p1" and the suffix
        // "\nscope=public" the lengths must add up to 15, then both parts must match.
        return key.size() == base_key.size() + one_.size() && key.starts_with(base_key) &&
               key.substr(base_key.size()) == one_;
    }
    return key == one_;
}

// Holds either one inline key or a set, never both. A repeated key changes nothing. Each call must
// pass the same base key, since an inline suffix has meaning only together with it.
void VariantKeySet::insert(std::string_view base_key, const std::string& key) {
    if (many_) {
        many_->insert(key);
    } else if (!has_one_) {
        one_is_suffix_ = key.starts_with(base_key);
        one_ = one_is_suffix_ ? key.substr(base_key.size()) : key;
        has_one_ = true;
    } else if (!holds_one(base_key, key)) {
        many_ = std::make_unique<std::unordered_set<std::string>>();
        // The set holds whole keys, so an inline suffix gets its base key back first.
        many_->insert(one_is_suffix_ ? std::string(base_key) + one_ : std::move(one_));
        many_->insert(key);
        one_ = std::string();
        has_one_ = false;
    }
}

void VariantKeySet::erase(std::string_view base_key, const std::string& key) {
    if (many_) {
        many_->erase(key);
        if (many_->empty()) {
            // A set that shrinks to one key stays a set; only an empty one is dropped, after which
            // the next key is held inline again.
            many_.reset();
        }
    } else if (holds_one(base_key, key)) {
        one_ = std::string();
        has_one_ = false;
    }
}

std::vector<std::string> VariantKeySet::keys(std::string_view base_key) const {
    std::vector<std::string> out;
    if (many_) {
        out.assign(many_->begin(), many_->end());
    } else if (has_one_) {
        out.push_back(one_is_suffix_ ? std::string(base_key) + one_ : one_);
    }
    return out;
}

void ZoneStore::add_vary_rule(const std::string& base_key, const ScopedVaryRule& rule) {
    std::unique_lock lock(vary_mutex_);
    auto& list = vary_rules_[base_key];
    if (list && std::find(list->begin(), list->end(), rule) != list->end()) {
        return;
    }
    if (!list) {
        // Guarded by vary_mutex_ like the map. Only the latest single rule is remembered, so
        // alternating rules make new lists.
        if (!last_single_rule_ || last_single_rule_->front() != rule) {
            last_single_rule_ = std::make_shared<const std::vector<ScopedVaryRule>>(1, rule);
        }
        list = last_single_rule_;
        return;
    }
    auto copy = list ? std::make_shared<std::vector<ScopedVaryRule>>(*list)
                     : std::make_shared<std::vector<ScopedVaryRule>>();
    // At the limit the oldest rule makes way for the new one.
    if (copy->size() >= max_vary_rules) {
        copy->erase(copy->begin());
    }
    copy->push_back(rule);
    list = std::move(copy);
}

void ZoneStore::add_variant_key(const std::string& base_key, const std::string& variant_key) {
    std::lock_guard lock(variant_mutex_);
    variant_keys_[base_key].insert(base_key, variant_key);
}

// Does nothing while a variant is still recorded, so callers remove the entries first. The two
// mutexes are taken one after the other, never together.
void ZoneStore::forget_vary_rules(const std::string& base_key) {
    {
        std::lock_guard lock(variant_mutex_);
        auto found = variant_keys_.find(base_key);
        if (found != variant_keys_.end() && !found->second.empty()) {
            return;
        }
    }
    std::unique_lock lock(vary_mutex_);
    vary_rules_.erase(base_key);
}

std::vector<std::string> ZoneStore::variant_keys(const std::string& base_key) const {
    std::lock_guard lock(variant_mutex_);
    auto found = variant_keys_.find(base_key);
    return found == variant_keys_.end() ? std::vector<std::string>() : found->second.keys(base_key);
}

std::pair<bool, std::shared_ptr<InFlightFetch>> ZoneStore::acquire_in_flight(
    const std::string& key) {
    std::lock_guard lock(in_flight_mutex_);
    auto [it, inserted] = in_flight_.try_emplace(key);
    if (inserted) {
        // The map slot is null only between these lines, under the mutex, so a follower never
        // receives a null fetch.
        it->second = std::make_shared<InFlightFetch>();
        in_flight_count_.fetch_add(1);
    }
    return {inserted, it->second};
}

void ZoneStore::release_in_flight(const std::string& key) {
    std::shared_ptr<InFlightFetch> fetch;
    {
        std::lock_guard lock(in_flight_mutex_);
        auto found = in_flight_.find(key);
        if (found == in_flight_.end()) {
            return;
        }
        fetch = std::move(found->second);
        // Taken out of the map before the wake, so a woken follower that asks again can lead a new
        // fetch instead of joining the finished one.
        in_flight_.erase(found);
        in_flight_count_.fetch_sub(1);
    }
    fetch->wake_all();
}

std::vector<std::string> ZoneStore::sweep(std::chrono::steady_clock::time_point now) {
    std::vector<std::string> expired;
    for (const Shard& shard : shards_) {
        // The scan needs only the shared lock; removal waits until the scan is over because it
        // takes the exclusive one.
        std::shared_lock lock(shard.mutex);
        for (const Node& node : shard.nodes) {
            if (node.entry->expired_at(now)) {
                expired.push_back(node.key);
            }
        }
    }
    std::unordered_set<std::string> bases;
    std::vector<std::string> removed;
    for (std::string& key : expired) {
        // Keys that someone else removed since the scan are neither returned nor counted.
        if (EntryPtr entry = remove(key)) {
            bases.insert(entry->base_key);
            removed.push_back(std::move(key));
        }
    }
    // Runs after all removals, since rules stay while a variant is left, and once per base key
    // however many of its variants expired.
    for (const std::string& base : bases) {
        forget_vary_rules(base);
    }
    expired_pending_.fetch_add(removed.size());
    return removed;
}

}  // namespace tarvex::http_cache
