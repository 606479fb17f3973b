/*
 * Turns the `control_plane` directive of a parsed configuration into a ControlPlaneConfig. For a
 * request, one layer is chosen first and its block alone is then read. The lookups answer null for
 * what is missing or of another type, so such settings are skipped or left at their defaults and
 * no error is reported.
 */
#include "types/observability/control_plane.hpp"

namespace tarvex::observability {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;

const std::string* first_plain_string(const ServerConfigurationDirectiveEntry& entry) {
    return entry.args.empty() ? nullptr : entry.args.front().as_string();
}

const ServerConfigurationDirectiveEntry* first_entry(const ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

// (directive name, plain-string first argument of its first entry), ordered by name; any other
// directive is left out.
std::map<std::string, std::string> string_pairs(const ServerConfigurationBlock& block) {
    std::map<std::string, std::string> out;
    for (const auto& [name, entries] : *block.directives) {
        if (entries.empty())
            continue;
        // Only the first argument counts: `team` with "core" and "eu" gives (team, core), and an
        // entry whose first argument is no string is dropped even if a later one is.
        if (const std::string* value = first_plain_string(entries.front()))
            out.emplace(name, *value);
    }
    return out;
}

SpanLink read_span_link(const ServerConfigurationBlock& block) {
    SpanLink link;
    if (const auto* e = first_entry(block, "trace_id"))
        if (const std::string* s = first_plain_string(*e))
            link.trace_id = *s;
    if (const auto* e = first_entry(block, "span_id"))
        if (const std::string* s = first_plain_string(*e))
            link.span_id = *s;
    // Without the directive this stays false; with no argument or a non-boolean one it becomes
    // true, and only an explicit false keeps it off.
    if (const auto* e = first_entry(block, "sampled")) {
        const bool* b = e->args.empty() ? nullptr : e->args.front().as_boolean();
        link.sampled = b == nullptr ? true : *b;
    }
    if (const auto* e = first_entry(block, "attributes"); e != nullptr && e->children) {
        auto pairs = string_pairs(*e->children);
        // The map has sorted the pairs, so links with the same attributes compare equal however
        // they were written.
        link.attributes.assign(pairs.begin(), pairs.end());
    }
    return link;
}

}  // namespace

std::optional<ControlPlaneConfig> read_control_plane(const ServerConfigurationBlock& block) {
    const auto* entry = first_entry(block, "control_plane");
    if (entry == nullptr || !entry->children)
        return std::nullopt;
    const ServerConfigurationBlock& cp = *entry->children;

    ControlPlaneConfig config;
    if (const auto* metadata = first_entry(cp, "metadata");
        metadata != nullptr && metadata->children)
        config.metadata =
            std::make_shared<const ControlPlaneMetadata>(string_pairs(*metadata->children));

    std::vector<SpanLink> links;
    if (const auto* entries = cp.find("span_links")) {
        // Here every entry is read, not just the first; one with a block but no ids still adds a
        // link.
        for (const auto& e : *entries)
            if (e.children)
                links.push_back(read_span_link(*e.children));
    }
    config.span_links = std::make_shared<const std::vector<SpanLink>>(std::move(links));
    return config;
}

std::optional<ControlPlaneConfig> read_request_control_plane(
    const core::ConfigurationLayers& layers) {
    // Walks from the most specific layer outwards, past null layers. With the directive in layers
    // 0 and 1 of three, layer 1 is read and layer 0 ignored: nothing is merged.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (*it && first_entry(**it, "control_plane") != nullptr)
            return read_control_plane(**it);
    }
    return std::nullopt;
}

}  // namespace tarvex::observability
