/*
 * Reduces the written observability blocks and their shorthands to one list of shared, immutable
 * blocks, so later code handles a single form. Shorthand entries are rewritten as full blocks with
 * a provider directive, and entries switched off by a leading false are dropped before that. The
 * provider search runs over the same list, so it sees shorthands and ignores disabled entries too.
 */
#include "types/observability/observability_blocks.hpp"

namespace tarvex::observability {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Only a boolean false counts: an entry with no argument, with true or with a value of another
// type stays enabled.
bool disabled(const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.empty())
        return false;
    const bool* b = entry.args.front().as_boolean();
    return b != nullptr && !*b;
}

// Carries the span of the written entry on both the value and the new entry, so a message about a
// made-up directive can still point at the source.
ServerConfigurationDirectiveEntry synthetic_entry(ServerConfigurationValue value,
                                                  const ServerConfigurationDirectiveEntry& from) {
    value.span = from.span;
    ServerConfigurationDirectiveEntry entry;
    entry.args.push_back(std::move(value));
    entry.span = from.span;
    return entry;
}

// The block a shorthand entry stands for. What the shorthand says itself (its exporter and its
// path) replaces the same directives written in its own block: `log { provider console }` is
// still a file log.
ServerConfigurationBlock shorthand_block(const ServerConfigurationDirectiveEntry& entry,
                                         std::string_view provider,
                                         std::string_view path_directive) {
    ServerConfigurationBlock block;
    // Starts from the directives in the entry's own block, so its other options survive. For
    // example, log "a.log" with format json inside becomes a block with format json, provider
    // "file" and access_log "a.log".
    if (entry.children)
        block.directives = entry.children->directives;
    block.span = entry.span;

    core::DirectiveMap& directives = block.directives_mut();
    // insert_or_assign replaces the whole list of entries under the key; appending would leave the
    // written provider first, and provider() reads the first.
    directives.insert_or_assign(
        "provider", std::vector{synthetic_entry(
                        ServerConfigurationValue::string(std::string(provider)), entry)});
    // An argument that is not text sets no path, so one written inside the block stays in force.
    // console_log has no path directive, and its arguments are ignored here.
    if (!path_directive.empty() && !entry.args.empty()) {
        const ServerConfigurationValue& first = entry.args.front();
        if (first.is_string() || first.is_interpolated())
            directives.insert_or_assign(std::string(path_directive),
                                        std::vector{synthetic_entry(first, entry)});
    }
    return block;
}

SharedObservabilityBlock share(ServerConfigurationBlock block) {
    return std::make_shared<const ObservabilityBlockConfig>(
        ObservabilityBlockConfig{std::move(block)});
}

}  // namespace

// The pointer refers to a string inside the block and is valid only as long as the block. Null
// means that no usable name was given.
const std::string* ObservabilityBlockConfig::provider() const {
    const auto* entries = block.find("provider");
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return nullptr;
    return entries->front().args.front().as_string();
}

Result<std::vector<SharedObservabilityBlock>> collect_observability_blocks(
    const ServerConfigurationBlock& block) {
    std::vector<SharedObservabilityBlock> out;
    if (const auto* entries = block.find("observability")) {
        for (const auto& entry : *entries) {
            if (disabled(entry))
                continue;
            if (entry.children) {
                out.push_back(share(*entry.children));
            } else {
                // An entry without a body still yields a block, with no directives. Its provider()
                // is null, so building an emitter skips it.
                ServerConfigurationBlock empty;
                empty.span = entry.span;
                out.push_back(share(std::move(empty)));
            }
        }
    }

    struct Shorthand {
        std::string_view name;
        std::string_view provider;
        std::string_view path_directive;
    };
    // The order of this table is the order of the shorthand blocks in the result, whatever order
    // they were written in.
    static constexpr Shorthand shorthands[] = {
        {"log", "file", "access_log"},
        {"error_log", "file", "error_log"},
        {"console_log", "console", ""},
    };
    for (const Shorthand& s : shorthands) {
        const auto* entries = block.find(s.name);
        if (entries == nullptr)
            continue;
        for (const auto& entry : *entries) {
            if (disabled(entry))
                continue;
            out.push_back(share(shorthand_block(entry, s.provider, s.path_directive)));
        }
    }
    return out;
}

bool observability_provider_in_use(const core::ServerConfiguration& config,
                                   std::string_view provider_name) {
    // Blocks that cannot be collected count as not naming the provider, so this search reports no
    // errors.
    auto names = [&](const ServerConfigurationBlock& block) {
        auto blocks = collect_observability_blocks(block);
        if (!blocks)
            return false;
        for (const auto& b : *blocks) {
            const std::string* p = b->provider();
            if (p != nullptr && *p == provider_name)
                return true;
        }
        return false;
    };
    if (config.global_config && names(*config.global_config))
        return true;
    // Hosts are searched only when the global block does not match, and the first match ends the
    // search.
    for (const auto& [protocol, ports] : config.ports)
        for (const auto& port : ports)
            for (const auto& [filters, host] : port.hosts)
                if (names(host))
                    return true;
    return false;
}

}  // namespace tarvex::observability
