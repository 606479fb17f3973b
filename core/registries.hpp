#pragma once

// The shared registries through which modules find each other's contributions: registries are
// looked up by type, and providers within a registry by name.

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/stage.hpp"

namespace tarvex::core {

// The three stage registries, told apart by their pipeline's context type.
using HttpStageRegistry = StageRegistry<http::HttpContext>;
using FileStageRegistry = StageRegistry<http::HttpFileContext>;
using ErrorStageRegistry = StageRegistry<http::HttpErrorContext>;

// Named providers of one kind, in registration order, behind a read-write lock. Provider is the
// kind's interface; Tag tells apart kinds that share an interface (the access-log and the
// application-log formats).
template <typename Provider, typename Tag = Provider>
class ProviderRegistry {
  public:
    using ProviderType = Provider;
    using Factory = std::function<std::shared_ptr<Provider>()>;

    void register_provider(std::string name, Factory factory) {
        auto shared = std::make_shared<const Factory>(std::move(factory));
        std::unique_lock lock(mutex_);
        entries_.push_back({std::move(name), std::move(shared)});
    }

    // A new provider from the first registration of exactly this name (case-sensitive), or
    // null when none matches.
    std::shared_ptr<Provider> find_provider(std::string_view name) const {
        std::shared_ptr<const Factory> factory;
        {
            std::shared_lock lock(mutex_);
            for (const Entry& entry : entries_) {
                if (entry.name == name) {
                    factory = entry.factory;
                    break;
                }
            }
        }
        // The factory runs outside the lock: it may take time, and it may look providers up.
        return factory ? (*factory)() : nullptr;
    }

    std::vector<std::string> names() const {
        std::shared_lock lock(mutex_);
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const Entry& entry : entries_) {
            out.push_back(entry.name);
        }
        return out;
    }

  private:
    struct Entry {
        std::string name;
        std::shared_ptr<const Factory> factory;
    };
    mutable std::shared_mutex mutex_;
    std::vector<Entry> entries_;
};

template <typename T>
struct is_stage_registry : std::false_type {};
template <typename Context>
struct is_stage_registry<StageRegistry<Context>> : std::true_type {};

// Registries keyed by type identity: one map for the stage registries, one for everything else
// (the provider registries), each behind its own read-write lock. Filled by the loaders at
// start-up, read afterwards.
class TypedRegistries {
  public:
    template <typename Registry, typename Action>
    friend void registry_get_or_insert(TypedRegistries& registries, Action&& action);
    template <typename Registry>
    friend std::shared_ptr<Registry> registry_get(const TypedRegistries& registries);

  private:
    struct Map {
        mutable std::shared_mutex mutex;
        // Each value holds a std::shared_ptr<Registry> of the key's type.
        std::unordered_map<std::type_index, std::any> entries;
    };

    template <typename Registry>
    Map& map_for() {
        return is_stage_registry<Registry>::value ? stages_ : providers_;
    }
    template <typename Registry>
    const Map& map_for() const {
        return is_stage_registry<Registry>::value ? stages_ : providers_;
    }

    Map stages_;
    Map providers_;
};

using TypedRegistriesHandle = std::shared_ptr<TypedRegistries>;

// Applies action(Registry&) to the registry of that type, creating it first when there is none.
// Holds the map's writer lock throughout; the action takes the registry's own lock.
template <typename Registry, typename Action>
void registry_get_or_insert(TypedRegistries& registries, Action&& action) {
    TypedRegistries::Map& map = registries.map_for<Registry>();
    std::unique_lock lock(map.mutex);
    std::any& slot = map.entries[std::type_index(typeid(Registry))];
    auto* existing = std::any_cast<std::shared_ptr<Registry>>(&slot);
    if (existing == nullptr || *existing == nullptr) {
        slot = std::make_shared<Registry>();
        existing = std::any_cast<std::shared_ptr<Registry>>(&slot);
    }
    std::forward<Action>(action)(**existing);
}

// The registry of that type, or null when nobody registered into one.
template <typename Registry>
std::shared_ptr<Registry> registry_get(const TypedRegistries& registries) {
    const TypedRegistries::Map& map = registries.map_for<Registry>();
    std::shared_lock lock(map.mutex);
    auto it = map.entries.find(std::type_index(typeid(Registry)));
    if (it == map.entries.end()) {
        return nullptr;
    }
    const auto* found = std::any_cast<std::shared_ptr<Registry>>(&it->second);
    return found == nullptr ? nullptr : *found;
}

// Registers one stage into the registry of its pipeline.
template <typename Context>
void register_stage(TypedRegistries& registries, std::string name,
                    std::vector<StageConstraint> constraints, StageFactory<Context> factory) {
    registry_get_or_insert<StageRegistry<Context>>(
        registries, [&](StageRegistry<Context>& registry) {
            registry.register_stage(std::move(name), std::move(constraints), std::move(factory));
        });
}

// Registers one provider into the registry of its kind.
template <typename Registry>
void register_provider(TypedRegistries& registries, std::string name,
                       typename Registry::Factory factory) {
    registry_get_or_insert<Registry>(registries, [&](Registry& registry) {
        registry.register_provider(std::move(name), std::move(factory));
    });
}

}  // namespace tarvex::core
