#pragma once

// What the administration API and the reload metrics read about configuration generations.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/cancellation.hpp"
#include "core/registries.hpp"

namespace tarvex::core {

// One record per configuration generation. `started` is cancelled when the next generation
// begins (after the next record is published); `finished` once `error` holds its final value.
struct ReloadStatus {
    std::shared_ptr<CancellationToken> started = CancellationToken::create();
    std::shared_ptr<CancellationToken> finished = CancellationToken::create();

    std::optional<std::string> error() const {
        std::shared_lock lock(mutex_);
        return error_;
    }
    void set_error(std::optional<std::string> error) {
        std::unique_lock lock(mutex_);
        error_ = std::move(error);
    }

    // The record published after this one, set before `started` is cancelled: a reader that
    // follows the chain sees every generation even when it falls behind.
    std::shared_ptr<ReloadStatus> next() const {
        std::shared_lock lock(mutex_);
        return next_;
    }
    void set_next(std::shared_ptr<ReloadStatus> next) {
        std::unique_lock lock(mutex_);
        next_ = std::move(next);
    }

  private:
    mutable std::shared_mutex mutex_;
    std::optional<std::string> error_;
    std::shared_ptr<ReloadStatus> next_;
};

// The current generation's record, swapped atomically; readers never lock.
class ReloadStatusSlot {
  public:
    std::shared_ptr<ReloadStatus> load() const {
        auto current = std::atomic_load(&current_);
        return current;
    }
    // Publishes `next` and returns the record it replaced.
    std::shared_ptr<ReloadStatus> exchange(std::shared_ptr<ReloadStatus> next) {
        auto previous = std::atomic_exchange(&current_, next);
        if (previous)
            previous->set_next(std::move(next));
        return previous;
    }

  private:
    std::shared_ptr<ReloadStatus> current_ = std::make_shared<ReloadStatus>();
};

ReloadStatusSlot& reload_status();

// Set once when the generation loop starts; for code that needs the registries outside the
// registration calls.
class SharedRegistriesSlot {
  public:
    // Keeps the first value; later calls change nothing.
    void set(TypedRegistriesHandle registries);
    TypedRegistriesHandle get() const;

  private:
    mutable std::mutex mutex_;
    TypedRegistriesHandle registries_;
};

SharedRegistriesSlot& shared_registries();

}  // namespace tarvex::core
