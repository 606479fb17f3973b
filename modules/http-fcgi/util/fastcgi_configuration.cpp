/*
 * Turns `fcgi` and `fcgi_php` directives into FastCgiConfiguration values and gives a request the
 * set that applies to it. derive walks the configuration layers, makes a slot for each entry and
 * parses at once the entries that hold no interpolated value. collect_fastcgi_configurations takes
 * those shared settings and parses just the remaining slots against the current request.
 * operator[] hides the difference: it picks the shared or the per-request result under the same
 * index.
 */
#include "modules/http-fcgi/util/fastcgi_configuration.hpp"

#include "core/layered_configuration.hpp"
#include "modules/http-cgi/util/cgi_configuration.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::http_fcgi {

namespace {

// A directive missing from the block and one with an empty entry list both give null. When a name
// is repeated, the first entry counts.
const core::ServerConfigurationDirectiveEntry* first_entry(const core::ServerConfigurationBlock& b,
                                                           std::string_view name) {
    const auto* entries = b.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

// Tells three cases apart: no directive gives `absent`, a boolean first argument gives its value,
// and a bare directive or another kind of argument gives true. So `keepalive` alone switches it on
// although its absent value is false.
bool flag_of(const core::ServerConfigurationDirectiveEntry* entry, bool absent) {
    if (entry == nullptr)
        return absent;
    if (!entry->args.empty()) {
        if (const bool* b = entry->args[0].as_boolean())
            return *b;
    }
    return true;
}

}  // namespace

std::optional<FastCgiConfiguration> parse_fastcgi_entry(
    const core::ServerConfigurationDirectiveEntry& entry, bool is_php,
    const http::HttpContext& context) {
    std::optional<std::string> candidate;
    if (!entry.args.empty()) {
        candidate = http::interpolate_request_value(entry.args[0], context);
        if (!candidate) {
            // A first argument that yields no text but is boolean false turns the entry off, even
            // if its block names a backend. Other arguments without text leave the choice to the
            // block below.
            if (const bool* b = entry.args[0].as_boolean(); b && !*b)
                return std::nullopt;
        }
    }
    FastCgiConfiguration out;
    out.pass = !is_php;
    if (is_php)
        out.extensions.insert(".php");
    if (!entry.children) {
        if (!candidate)
            return std::nullopt;
        out.backend = std::move(*candidate);
        out.has_php = is_php;
        return out;
    }
    const core::ServerConfigurationBlock& block = *entry.children;
    // The entry's own argument wins over a `backend` directive in the block; with neither, the
    // entry contributes nothing.
    if (candidate) {
        out.backend = std::move(*candidate);
    } else if (const auto* backend = first_entry(block, "backend");
               backend && !backend->args.empty()) {
        auto text = http::interpolate_request_value(backend->args[0], context);
        if (!text)
            return std::nullopt;
        out.backend = std::move(*text);
    } else {
        return std::nullopt;
    }
    if (const auto* limit = first_entry(block, "limit"); limit && limit->args.size() == 1) {
        if (const std::int64_t* n = limit->args[0].as_number())
            out.limit = *n;
    }
    out.environment = http_cgi::read_environment_entries(&block, context);
    // Entries for PHP skip this part: their extensions stay at ".php" and pass stays false,
    // whatever the block says.
    if (!is_php) {
        if (const auto* entries = block.find("extension")) {
            for (const auto& e : *entries) {
                for (const auto& arg : e.args) {
                    if (const std::string* text = arg.as_string()) {
                        std::string lower(*text);
                        // Folds ASCII letters only: ".PHP" is stored as ".php" and so meets the
                        // exact lookups for has_php and has_cgi below.
                        for (char& c : lower)
                            if (c >= 'A' && c <= 'Z')
                                c = static_cast<char>(c - 'A' + 'a');
                        out.extensions.insert(std::move(lower));
                    }
                }
            }
        }
        out.pass = flag_of(first_entry(block, "pass"), true);
    }
    out.keepalive = flag_of(first_entry(block, "keepalive"), false);
    out.has_php = out.extensions.contains(".php");
    out.has_cgi = out.extensions.contains(".cgi");
    return out;
}

namespace {

// Searches nested blocks too, since parsing reads values from the children: one interpolated
// argument at any depth makes the whole entry per request.
bool holds_interpolation(const core::ServerConfigurationDirectiveEntry& entry) {
    for (const auto& arg : entry.args) {
        if (arg.is_interpolated())
            return true;
    }
    if (entry.children) {
        for (const auto& [name, entries] : *entry.children->directives) {
            for (const auto& child : entries) {
                if (holds_interpolation(child))
                    return true;
            }
        }
    }
    return false;
}

}  // namespace

struct FastCgiEntrySettings {
    struct Slot {
        const core::ServerConfigurationDirectiveEntry* entry = nullptr;  // into the layers
        bool is_php = false;
        bool per_request = false;  // holds a value of the request: parsed for each one
        std::optional<FastCgiConfiguration> parsed;
    };
    std::vector<Slot> slots;
    bool any_per_request = false;

    static FastCgiEntrySettings derive(const core::LayeredConfiguration& configuration) {
        // Plain values read the same against any request.
        static const http::HttpContext no_request;
        FastCgiEntrySettings out;
        for (const bool is_php : {true, false}) {
            core::for_each_directive_entry(
                configuration, is_php ? "fcgi_php" : "fcgi",
                [&](const core::ServerConfigurationDirectiveEntry& entry) {
                    Slot slot;
                    slot.entry = &entry;
                    slot.is_php = is_php;
                    slot.per_request = holds_interpolation(entry);
                    if (slot.per_request)
                        out.any_per_request = true;
                    else
                        slot.parsed = parse_fastcgi_entry(entry, is_php, no_request);
                    out.slots.push_back(std::move(slot));
                });
        }
        return out;
    }
};

std::size_t FastCgiConfigurations::size() const noexcept {
    return settings_->slots.size();
}

const FastCgiConfiguration* FastCgiConfigurations::operator[](std::size_t index) const noexcept {
    const auto& slot = settings_->slots[index];
    // per_request_ is filled only when some slot is per request, so it must not be indexed for a
    // shared slot. The index must be below size().
    const auto& parsed = slot.per_request ? per_request_[index] : slot.parsed;
    return parsed ? &*parsed : nullptr;
}

FastCgiConfigurations collect_fastcgi_configurations(const http::HttpContext& context) {
    FastCgiConfigurations out;
    out.settings_ = core::settings_for<FastCgiEntrySettings>(context.configuration);
    if (out.settings_->any_per_request) {
        // One place per slot, so that both sources share an index; the places of shared slots stay
        // empty.
        out.per_request_.resize(out.settings_->slots.size());
        for (std::size_t i = 0; i < out.settings_->slots.size(); ++i) {
            const auto& slot = out.settings_->slots[i];
            if (slot.per_request)
                out.per_request_[i] = parse_fastcgi_entry(*slot.entry, slot.is_php, context);
        }
    }
    return out;
}

}  // namespace tarvex::http_fcgi
