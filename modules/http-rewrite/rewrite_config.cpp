/*
 * Turns the rewrite directives of the configuration layers into compiled rules in the order they
 * are tried, plus the root value and the logging switch. RewriteSettings::derive does the work,
 * and read_rewrite_settings obtains its result through core::settings_for. derive walks the layers
 * from last to first, because the last is the most specific. Entries that cannot form a rule are
 * passed over without an error, so the rule list may be shorter than the configuration.
 */
#include "modules/http-rewrite/rewrite_config.hpp"

#include "types/http/interpolation.hpp"

namespace tarvex::http_rewrite {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// The last entry of the option decides: bare or any non-Boolean means true.
bool flag(const ServerConfigurationBlock* block, std::string_view name, bool fallback) {
    // The fallback stands only for an absent option; once the option is written, its last entry
    // decides alone.
    if (block == nullptr) {
        return fallback;
    }
    const auto* entries = block->find(name);
    if (entries == nullptr || entries->empty()) {
        return fallback;
    }
    const ServerConfigurationDirectiveEntry& entry = entries->back();
    if (entry.args.empty()) {
        return true;
    }
    const bool* value = entry.args.front().as_boolean();
    // "file false" gives false, but a text argument has no Boolean value, so as_boolean yields
    // null and the option counts as true.
    return value == nullptr || *value;
}

}  // namespace

std::optional<std::string> rewrite_argument_text(const ServerConfigurationValue& value) {
    std::string out;
    // There is no request at this point, so the callback resolves no name and such placeholders
    // remain in the text.
    if (!http::append_interpolated(
            value, [](std::string_view) { return std::optional<std::string_view>(); }, out)) {
        return std::nullopt;
    }
    return out;
}

RewriteSettings RewriteSettings::derive(const core::LayeredConfiguration& configuration) {
    RewriteSettings settings;
    const core::ConfigurationLayers& layers = configuration.layers();
    // Counting from size down to 1 and indexing with i - 1 keeps the unsigned counter from
    // wrapping below zero, also for an empty list.
    for (std::size_t i = layers.size(); i > 0; --i) {
        const auto* entries = layers[i - 1]->find("rewrite");
        if (entries == nullptr) {
            continue;
        }
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (entry.args.size() < 2) {
                continue;
            }
            std::optional<std::string> pattern = rewrite_argument_text(entry.args[0]);
            std::optional<std::string> replacement = rewrite_argument_text(entry.args[1]);
            if (!pattern || !replacement) {
                continue;
            }
            auto compiled = http::process_pattern_cache().get(*pattern, {.case_insensitive = true});
            if (!compiled) {
                continue;
            }
            RewriteRule rule;
            rule.replacement = std::move(*replacement);
            rule.pattern = std::move(*compiled);
            const ServerConfigurationBlock* options = entry.children ? &*entry.children : nullptr;
            rule.directory = flag(options, "directory", true);
            rule.file = flag(options, "file", true);
            rule.last = flag(options, "last", false);
            rule.allow_double_slashes = flag(options, "allow_double_slashes", false);
            if (options != nullptr) {
                // The first "name" entry counts here, unlike the flags, where the last one does. A
                // name that is not a string is ignored and the rule stays unnamed.
                if (const auto* names = options->find("name"); names && !names->empty()) {
                    const auto& args = names->front().args;
                    if (!args.empty()) {
                        if (const std::string* text = args.front().as_string()) {
                            rule.name = *text;
                        }
                    }
                }
            }
            // The index equals the rule's place in the vector, and the stage relies on that to
            // find a rule again from a recorded step. Skipped entries take no number: after two
            // inner rules the first outer rule gets index 2.
            rule.index = settings.rules.size();
            // One rule with "file false" or "directory false" is enough. The stage reads this flag
            // to decide whether it may have to wait for the file system.
            settings.probes_files = settings.probes_files || !rule.file || !rule.directory;
            settings.rules.push_back(std::move(rule));
        }
    }

    // The lambda returns the address of the value, not a copy, so the pointer is good only as long
    // as the layers live. A layer whose last "root" has no argument offers nothing, and null means
    // no root was found.
    settings.root = core::lookup_layered(configuration,
                                         [](const ServerConfigurationBlock& block)
                                             -> std::optional<const ServerConfigurationValue*> {
                                             const auto* entries = block.find("root");
                                             if (entries == nullptr || entries->empty() ||
                                                 entries->back().args.empty()) {
                                                 return std::nullopt;
                                             }
                                             return &entries->back().args.front();
                                         })
                        .value_or(nullptr);

    // The most specific layer that has `rewrite_log` decides, through its last entry.
    for (std::size_t i = layers.size(); i > 0; --i) {
        const auto* entries = layers[i - 1]->find("rewrite_log");
        if (entries == nullptr || entries->empty()) {
            continue;
        }
        const auto& args = entries->back().args;
        const bool* value = args.empty() ? nullptr : args.front().as_boolean();
        settings.rewrite_log = value == nullptr || *value;
        // The search ends here even when the value is false, so an outer layer cannot switch
        // logging back on.
        break;
    }
    return settings;
}

std::shared_ptr<const RewriteSettings> read_rewrite_settings(
    const core::LayeredConfiguration& configuration) {
    return core::settings_for<RewriteSettings>(configuration);
}

}  // namespace tarvex::http_rewrite
