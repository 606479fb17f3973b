#pragma once

// The configuration that applies to one request, and the shared ways of reading directives
// from it and from single blocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/server_configuration.hpp"

namespace tarvex::core {

using ConfigurationLayers = std::vector<std::shared_ptr<const ServerConfigurationBlock>>;

// Layers are outermost first (global block, host block, location and condition blocks).
// Lookups visit the layers n-1 down to inner_bound-1 (all layers when inner_bound is 0), then,
// when inner_bound is not 0, the layers outer_count-1 down to 0.
class LayeredConfiguration {
  public:
    // No layers; every lookup answers none.
    LayeredConfiguration();
    explicit LayeredConfiguration(std::shared_ptr<const ConfigurationLayers> layers,
                                  std::size_t inner_bound = 0, std::size_t outer_count = 0);

    // A copy with one more innermost layer; the layer list is shared, never changed in place.
    LayeredConfiguration with_layer(std::shared_ptr<const ServerConfigurationBlock> block) const;

    const ConfigurationLayers& layers() const noexcept { return *layers_; }
    const std::shared_ptr<const ConfigurationLayers>& shared_layers() const noexcept {
        return layers_;
    }
    std::size_t inner_bound() const noexcept { return inner_bound_; }
    std::size_t outer_count() const noexcept { return outer_count_; }
    void set_bounds(std::size_t inner_bound, std::size_t outer_count) noexcept {
        inner_bound_ = inner_bound;
        outer_count_ = outer_count;
    }

    // Calls visit(block) for every layer in lookup order until it returns true.
    template <typename Visit>
    void visit_layers(Visit&& visit) const {
        const ConfigurationLayers& all = *layers_;
        const std::size_t n = all.size();
        // First phase: n-1 down to inner_bound-1 (down to 0 when inner_bound is 0).
        const std::size_t first_low = inner_bound_ == 0 ? 0 : inner_bound_ - 1;
        for (std::size_t i = n; i > first_low; --i) {
            if (visit(*all[i - 1])) {
                return;
            }
        }
        if (inner_bound_ == 0) {
            return;
        }
        const std::size_t outer = outer_count_ < n ? outer_count_ : n;
        for (std::size_t i = outer; i > 0; --i) {
            if (visit(*all[i - 1])) {
                return;
            }
        }
    }

  private:
    std::shared_ptr<const ConfigurationLayers> layers_;
    std::size_t inner_bound_ = 0;
    std::size_t outer_count_ = 0;
};

// ---------------------------------------------------------------------------
// Settings derived once per configuration
//
// Reading a directive walks the layers and probes a hash map in each, which adds up when a
// stage reads a dozen of them for every request. The layer lists themselves are immutable and
// shared (the resolver hands every request that meets the same blocks the same list), so
// whatever a stage derives from a configuration alone can be worked out once per list and
// reused:
//
//     struct MySettings {
//         bool flag = false;
//         const ServerConfigurationValue* value = nullptr;  // points into the layers
//         static MySettings derive(const LayeredConfiguration& configuration);
//     };
//     std::shared_ptr<const MySettings> settings = settings_for<MySettings>(configuration);
//
// The key is the layer list together with the inner bound and the outer count. Each thread
// keeps a small direct-mapped table per settings type; the type names the derivation, so give
// every derivation a type of its own. An entry holds a weak reference to its layer list: it
// does not keep an old configuration alive, and while the entry exists the list's control
// block cannot be reused by a newer list at the same address, so a hit always means the very
// list the settings were derived from. Settings may point into the layers' blocks: a hit
// implies the caller holds the list, and with it the blocks.
//
// derive must depend on the configuration only (no request values; keep an interpolated
// value as a pointer and interpolate it per request). The result is shared: hold it across a
// suspension rather than a reference into the table, which another request may replace.
template <typename Settings, std::size_t Slots = 64>
class LayeredSettingsCache {
    static_assert((Slots & (Slots - 1)) == 0, "the slot count must be a power of two");

  public:
    template <typename Derive>
    std::shared_ptr<const Settings> get(const LayeredConfiguration& configuration,
                                        Derive&& derive) {
        const std::shared_ptr<const ConfigurationLayers>& layers = configuration.shared_layers();
        const auto address = reinterpret_cast<std::uintptr_t>(layers.get());
        const std::size_t hash =
            (address >> 4) ^ (configuration.inner_bound() * 0x9E37u) ^ configuration.outer_count();
        Entry& entry = entries_[hash & (Slots - 1)];
        if (entry.settings && entry.layers == layers.get() &&
            entry.inner_bound == configuration.inner_bound() &&
            entry.outer_count == configuration.outer_count() && same_owner(entry.owner, layers)) {
            return entry.settings;
        }
        auto settings = std::make_shared<const Settings>(derive(configuration));
        entry.layers = layers.get();
        entry.owner = layers;
        entry.inner_bound = configuration.inner_bound();
        entry.outer_count = configuration.outer_count();
        entry.settings = settings;
        return settings;
    }

  private:
    struct Entry {
        const ConfigurationLayers* layers = nullptr;
        std::weak_ptr<const ConfigurationLayers> owner;
        std::size_t inner_bound = 0;
        std::size_t outer_count = 0;
        std::shared_ptr<const Settings> settings;
    };

    static bool same_owner(const std::weak_ptr<const ConfigurationLayers>& a,
                           const std::shared_ptr<const ConfigurationLayers>& b) noexcept {
        return !a.owner_before(b) && !b.owner_before(a);
    }

    std::array<Entry, Slots> entries_{};
};

// The calling thread's Settings::derive(configuration), derived once per layer list and bounds.
template <typename Settings>
std::shared_ptr<const Settings> settings_for(const LayeredConfiguration& configuration) {
    thread_local LayeredSettingsCache<Settings> cache;
    return cache.get(configuration,
                     [](const LayeredConfiguration& c) { return Settings::derive(c); });
}

// Applies probe (block -> std::optional<R>) to the layers in lookup order and returns the
// first present result.
template <typename Probe>
auto lookup_layered(const LayeredConfiguration& configuration, Probe&& probe)
    -> std::invoke_result_t<Probe&, const ServerConfigurationBlock&> {
    std::invoke_result_t<Probe&, const ServerConfigurationBlock&> result{};
    configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        result = probe(block);
        return result.has_value();
    });
    return result;
}

// Calls visit(entry) for every entry of the directive in every visited layer, layers in lookup
// order, entries in stored order. Allocates nothing.
template <typename Visit>
void for_each_directive_entry(const LayeredConfiguration& configuration, std::string_view name,
                              Visit&& visit) {
    configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        if (const auto* entries = block.find(name)) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                visit(entry);
            }
        }
        return false;
    });
}

// Every entry of the directive in every visited layer, layers in lookup order, entries in
// stored order; pointers into the configuration, which must outlive the list.
std::vector<const ServerConfigurationDirectiveEntry*> collect_directive_entries(
    const LayeredConfiguration& configuration, std::string_view name);

// True when the block, or any child block of any of its entries at any depth, has the name.
bool block_has_directive(const ServerConfigurationBlock& block, std::string_view name);

// The span of the directive's first entry, or of that entry's first argument.
std::optional<ServerConfigurationSpan> directive_span(const ServerConfigurationBlock& block,
                                                      std::string_view name);

// The entry's span, or its first argument's.
std::optional<ServerConfigurationSpan> directive_entry_span(
    const ServerConfigurationDirectiveEntry& entry);

}  // namespace tarvex::core
