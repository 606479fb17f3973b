/*
 * Flattens the layered `cache` directives into one settings record. The blocks are gathered in
 * lookup order; single values come from the first block that settles them, while lists are merged
 * over all blocks. The zone has to be chosen before persistence is read, because its kind decides
 * which blocks may speak about persistence. Block pointers are borrowed from the configuration
 * during the derivation, while the finished record holds its own copies.
 */
#include "modules/http-cache/cache_settings.hpp"

#include <algorithm>

#include "core/duration.hpp"
#include "types/http/header_name.hpp"

namespace tarvex::http_cache {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Strips spaces, tabs and newlines only. The result is a view into the given text, which must
// outlive it.
std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Looks at the first entry of that name alone: if it has no arguments the result is null, even
// when a later entry has some. Null thus means either absent or bare, and a caller that must tell
// these apart has to look up the entries itself.
const ServerConfigurationValue* first_arg(const ServerConfigurationBlock& block,
                                          std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return nullptr;
    }
    return &entries->front().args.front();
}

// The first block that gives the name an argument decides, even when the argument is no number:
// then the fallback applies and outer blocks are not asked. A bare directive is passed over.
// Negative numbers become 0, which keeps the cast from turning -1 into a huge value.
std::uint64_t integer_setting(const std::vector<const ServerConfigurationBlock*>& blocks,
                              std::string_view name, std::uint64_t fallback) {
    for (const auto* block : blocks) {
        if (const auto* value = first_arg(*block, name)) {
            if (const auto* n = value->as_number()) {
                return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
            }
            return fallback;
        }
    }
    return fallback;
}

// The first block that has the directive decides, so an inner false beats an outer true. Written
// bare, or with a value that is not a boolean, the directive means true.
bool flag_setting(const std::vector<const ServerConfigurationBlock*>& blocks, std::string_view name,
                  bool fallback) {
    for (const auto* block : blocks) {
        const auto* entries = block->find(name);
        if (entries == nullptr) {
            continue;
        }
        if (const auto* value = first_arg(*block, name)) {
            if (const bool* b = value->as_boolean()) {
                return *b;
            }
        }
        return true;
    }
    return fallback;
}

// Merges the names from all blocks, so an inner block can add to an outer list but not shorten it.
// Names keep the order in which they first appear.
std::vector<std::string> header_list(const std::vector<const ServerConfigurationBlock*>& blocks,
                                     std::string_view name) {
    std::vector<std::string> out;
    for (const auto* block : blocks) {
        const auto* entries = block->find(name);
        if (entries == nullptr) {
            continue;
        }
        for (const auto& entry : *entries) {
            for (const auto& arg : entry.args) {
                const std::string* text = arg.as_string();
                if (text == nullptr) {
                    continue;
                }
                const std::string_view trimmed = trim(*text);
                // Empty and malformed names are skipped without an error.
                if (trimmed.empty() || http::header_name_error(trimmed)) {
                    continue;
                }
                // Lowered before the comparison, so "Accept" and " accept" give a single "accept".
                std::string lowered = http::lower_header_name(trimmed);
                if (std::find(out.begin(), out.end(), lowered) == out.end()) {
                    out.push_back(std::move(lowered));
                }
            }
        }
    }
    return out;
}

std::optional<std::string> string_of(const ServerConfigurationBlock& block, std::string_view name) {
    if (const auto* value = first_arg(block, name)) {
        if (const auto* text = value->as_string()) {
            return *text;
        }
    }
    return std::nullopt;
}

}  // namespace

// Entries without a block, such as `cache true`, add nothing here. The pointers lead into the
// configuration and are valid only as long as it is.
std::vector<const ServerConfigurationBlock*> cache_blocks(
    const core::LayeredConfiguration& configuration) {
    std::vector<const ServerConfigurationBlock*> out;
    configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        if (const auto* entries = block.find("cache")) {
            for (const auto& entry : *entries) {
                if (entry.children) {
                    out.push_back(&*entry.children);
                }
            }
        }
        return false;
    });
    return out;
}

CacheSettings CacheSettings::derive(const core::LayeredConfiguration& configuration) {
    CacheSettings out;
    // Layers in lookup order, with whether each is the root (global) block.
    std::vector<std::pair<const ServerConfigurationBlock*, bool>> layers;
    const auto& all = configuration.layers();
    configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        // The root is recognised by address as the first element of layers(). The check for an
        // empty list must come before front().
        layers.emplace_back(&block, !all.empty() && &block == all.front().get());
        return false;
    });

    // The first entry that settles the question wins, and both loops then stop. While nothing has
    // settled it, the cache stays disabled.
    bool decided = false;
    for (const auto& [layer, root] : layers) {
        const auto* entries = layer->find("cache");
        if (entries == nullptr) {
            continue;
        }
        for (const auto& entry : *entries) {
            if (!entry.args.empty() && entry.args.front().is_boolean()) {
                out.enabled = *entry.args.front().as_boolean();
                decided = true;
            } else if (!entry.children || entry.children->directives->empty()) {
                // A bare `cache` or an empty block switches the cache on.
                out.enabled = true;
                decided = true;
            } else {
                for (const auto& [name, ignored] : *entry.children->directives) {
                    (void)ignored;
                    // A block holding only max_entries sizes a zone without switching the cache
                    // on, so the search goes on. With `cache { max_entries 50 }` in a host and
                    // `cache true` at the root, it is the root that enables it; without the root
                    // entry the cache stays off.
                    if (name != "max_entries") {
                        out.enabled = true;
                        decided = true;
                        break;
                    }
                }
            }
            if (decided) {
                break;
            }
        }
        if (decided) {
            break;
        }
    }

    const auto blocks = cache_blocks(configuration);
    // A zone value that is not a string is passed over, and the next block is asked.
    for (const auto* block : blocks) {
        if (const auto* value = first_arg(*block, "zone")) {
            if (const auto* text = value->as_string()) {
                out.zone = *text;
                break;
            }
        }
    }
    // The fallbacks repeat the member defaults of CacheSettings, so a changed default has to be
    // changed in both places.
    out.max_response_size = integer_setting(blocks, "max_response_size", 2097152);
    out.coalesce_timeout = integer_setting(blocks, "coalesce_timeout", 5);
    out.vary = header_list(blocks, "vary");
    out.ignore = header_list(blocks, "ignore");
    for (const auto* block : blocks) {
        if (const auto* entries = block->find("vary_cookies")) {
            for (const auto& entry : *entries) {
                for (const auto& arg : entry.args) {
                    if (const auto* text = arg.as_string()) {
                        // Cookie names are merged like header names but keep their case, so "ID"
                        // and "id" are two entries.
                        std::string name(trim(*text));
                        if (!name.empty() &&
                            std::find(out.vary_cookies.begin(), out.vary_cookies.end(), name) ==
                                out.vary_cookies.end()) {
                            out.vary_cookies.push_back(std::move(name));
                        }
                    }
                }
            }
        }
        if (const auto* entries = block->find("purge_allowed_ips")) {
            for (const auto& entry : *entries) {
                for (const auto& arg : entry.args) {
                    if (const auto* text = arg.as_string()) {
                        if (auto network = http::parse_ip_network(*text)) {
                            out.purge_allowed_ips.push_back(*network);
                        }
                    }
                }
            }
        }
    }
    out.litespeed_override_cache_control =
        flag_setting(blocks, "litespeed_override_cache_control", false);
    out.emit_litespeed_headers = flag_setting(blocks, "emit_litespeed_headers", false);
    out.ignore_request_cache_control = flag_setting(blocks, "ignore_request_cache_control", false);
    out.enable_stale_while_revalidate = flag_setting(blocks, "enable_stale_while_revalidate", true);
    out.enable_stale_if_error = flag_setting(blocks, "enable_stale_if_error", true);
    out.purge_method = flag_setting(blocks, "purge_method", false);
    for (const auto* block : blocks) {
        // The first block whose leading purge_propagation entry has children supplies all three
        // values. They are never mixed from several layers: one missing there stays unset, even if
        // an outer block has it.
        const auto* entries = block->find("purge_propagation");
        if (entries == nullptr || entries->empty() || !entries->front().children) {
            continue;
        }
        const auto& child = *entries->front().children;
        out.control_plane_url = string_of(child, "control_plane_url");
        out.shared_secret = string_of(child, "shared_secret");
        out.node_id = string_of(child, "node_id");
        break;
    }

    // The zone: a name, else a host zone when a block below the root sizes it, else the global
    // zone when the root sizes it, else a host zone.
    std::vector<const ServerConfigurationBlock*> root_blocks;
    // Gathered again from the layers because cache_blocks does not tell which layer a block came
    // from. Both lists keep the lookup order.
    std::vector<const ServerConfigurationBlock*> inner_blocks;
    for (const auto& [layer, root] : layers) {
        if (const auto* entries = layer->find("cache")) {
            for (const auto& entry : *entries) {
                if (entry.children) {
                    (root ? root_blocks : inner_blocks).push_back(&*entry.children);
                }
            }
        }
    }
    // Tests for presence only, so a max_entries without a usable number still counts when the zone
    // kind is chosen.
    auto holds = [](const auto& list, std::string_view name) {
        return std::any_of(list.begin(), list.end(), [&](const auto* b) { return b->has(name); });
    };
    const ServerConfigurationBlock* zone_definition = nullptr;
    if (out.zone) {
        out.zone_kind = ZoneKind::Named;
        // A named zone takes its size from an entry with its name, never from a max_entries
        // directly in a `cache` block; 1024 stands if no such entry gives a number.
        out.zone_capacity = 1024;
        bool found = false;
        for (const auto* block : blocks) {
            const auto* entries = block->find("zone");
            if (entries == nullptr) {
                continue;
            }
            for (const auto& entry : *entries) {
                const std::string* name = entry.args.empty() ? nullptr : entry.args[0].as_string();
                if (name == nullptr || *name != *out.zone) {
                    continue;
                }
                if (!found) {
                    found = true;
                    // The first entry with the name fixes the definition, with or without a block.
                    // Later entries can still supply the capacity.
                    zone_definition = entry.children ? &*entry.children : nullptr;
                }
                if (entry.children) {
                    if (const auto* value = first_arg(*entry.children, "max_entries")) {
                        if (const auto* n = value->as_number()) {
                            out.zone_capacity = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
                            // Leaves both loops at once, so that a later, less specific entry
                            // cannot overwrite the capacity.
                            goto sized;
                        }
                    }
                }
            }
        }
    sized:;
    } else if (holds(inner_blocks, "max_entries")) {
        out.zone_kind = ZoneKind::Host;
        // The blocks are searched with the inner ones first: a host with 200 under a root with
        // 5000 gets its own zone of 200.
        out.zone_capacity = integer_setting(blocks, "max_entries", 1024);
    } else if (holds(root_blocks, "max_entries")) {
        out.zone_kind = ZoneKind::Global;
        // No inner block has max_entries in this branch, so a number found here comes from the
        // root.
        out.zone_capacity = integer_setting(blocks, "max_entries", 1024);
    } else {
        out.zone_kind = ZoneKind::Host;
        // Neither list has max_entries here, so this yields 1024.
        out.zone_capacity = integer_setting(blocks, "max_entries", 1024);
    }

    // The blocks that may set persistence, by zone kind. The global zone listens to the root
    // alone, so a persist directive in a host cannot alter it; a host zone uses all blocks.
    std::vector<const ServerConfigurationBlock*> candidates;
    switch (out.zone_kind) {
        case ZoneKind::Global:
            candidates = root_blocks;
            break;
        case ZoneKind::Host:
            candidates = blocks;
            break;
        case ZoneKind::Named:
            candidates = inner_blocks;
            if (zone_definition) {
                // Placed between the two lists: inner blocks override the zone's definition, which
                // overrides the root.
                candidates.push_back(zone_definition);
            }
            candidates.insert(candidates.end(), root_blocks.begin(), root_blocks.end());
            break;
    }
    for (const auto* block : candidates) {
        if (auto path = string_of(*block, "persist")) {
            out.persist = std::move(path);
            break;
        }
    }
    for (const auto* block : candidates) {
        if (auto text = string_of(*block, "persist_interval")) {
            // An interval that does not parse is passed over for the next block, and if none
            // parses the default of 30000 ms stays. The result is at least one second: 200 ms
            // becomes 1000 ms, while 45 s becomes 45000 ms.
            if (auto parsed = core::parse_duration(*text)) {
                out.persist_interval =
                    std::max(std::chrono::milliseconds(1000),
                             std::chrono::duration_cast<std::chrono::milliseconds>(*parsed));
                break;
            }
        }
    }
    // Read from the candidates and not from all blocks, so it obeys the same zone rules as persist
    // and persist_interval.
    out.persist_private = flag_setting(candidates, "persist_private", false);
    return out;
}

}  // namespace tarvex::http_cache
