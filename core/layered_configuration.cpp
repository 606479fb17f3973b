/*
 * Builds layered configurations and answers questions about directives in them and in single
 * blocks. A configuration holds a pointer to an immutable list of layers; adding a layer makes a
 * new list, so existing holders are unaffected. The remaining functions only read, and the entry
 * pointers they collect refer into the blocks.
 */
#include "core/layered_configuration.hpp"

namespace tarvex::core {

namespace {
// Never freed, so the handle shares no ownership: every configuration starts from it, and
// copying a handle without a count costs no atomic operation.
const std::shared_ptr<const ConfigurationLayers>& empty_layers() {
    static const std::shared_ptr<const ConfigurationLayers> empty(
        std::shared_ptr<const ConfigurationLayers>(), new ConfigurationLayers());
    return empty;
}
}  // namespace

LayeredConfiguration::LayeredConfiguration() : layers_(empty_layers()) {}

// A null list is replaced by the shared empty one, so layers_ can be dereferenced without a test.
LayeredConfiguration::LayeredConfiguration(std::shared_ptr<const ConfigurationLayers> layers,
                                           std::size_t inner_bound, std::size_t outer_count)
    : layers_(layers ? std::move(layers) : empty_layers()),
      inner_bound_(inner_bound),
      outer_count_(outer_count) {}

LayeredConfiguration LayeredConfiguration::with_layer(
    std::shared_ptr<const ServerConfigurationBlock> block) const {
    auto layers = std::make_shared<ConfigurationLayers>();
    // Reserving first leaves room for the extra layer, so push_back need not reallocate. Only the
    // block pointers are copied, not the blocks.
    layers->reserve(layers_->size() + 1);
    *layers = *layers_;
    layers->push_back(std::move(block));
    // The bounds are carried over unchanged. With an inner bound of 0, the new layer has the
    // highest index and is visited first.
    return LayeredConfiguration(std::move(layers), inner_bound_, outer_count_);
}

std::vector<const ServerConfigurationDirectiveEntry*> collect_directive_entries(
    const LayeredConfiguration& configuration, std::string_view name) {
    std::vector<const ServerConfigurationDirectiveEntry*> out;
    for_each_directive_entry(
        configuration, name,
        [&](const ServerConfigurationDirectiveEntry& entry) { out.push_back(&entry); });
    return out;
}

// Tests the block's own names before descending depth first, and stops at the first match.
bool block_has_directive(const ServerConfigurationBlock& block, std::string_view name) {
    if (block.has(name)) {
        return true;
    }
    for (const auto& [directive, entries] : *block.directives) {
        for (const auto& entry : entries) {
            if (entry.children && block_has_directive(*entry.children, name)) {
                return true;
            }
        }
    }
    return false;
}

std::optional<ServerConfigurationSpan> directive_entry_span(
    const ServerConfigurationDirectiveEntry& entry) {
    if (entry.span) {
        return entry.span;
    }
    if (!entry.args.empty() && entry.args.front().span) {
        return entry.args.front().span;
    }
    return std::nullopt;
}

std::optional<ServerConfigurationSpan> directive_span(const ServerConfigurationBlock& block,
                                                      std::string_view name) {
    const auto* entries = block.find(name);
    // A name can be present with no entries, which counts as having no span.
    if (entries == nullptr || entries->empty()) {
        return std::nullopt;
    }
    return directive_entry_span(entries->front());
}

}  // namespace tarvex::core
