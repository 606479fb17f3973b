/*
 * Turns one parsed `canary` entry into a plain record that starts from the header's defaults and
 * changes only where the block holds something readable. The helpers answer an absent or wrongly
 * typed argument with null, so each reader tests a pointer and leaves the default standing instead
 * of reporting an error. Single-valued directives take their first entry, while variants and
 * cookie blocks are walked in full.
 */
#include "modules/http-canary/util/canary_config.hpp"

#include "core/duration.hpp"

namespace tarvex::http_canary {

namespace {

using Entry = core::ServerConfigurationDirectiveEntry;
using Block = core::ServerConfigurationBlock;

// The result points into the block's own list, so it must not outlive the block. A name with an
// empty list counts as absent, which keeps front() from being called on nothing.
const Entry* first_entry(const Block& block, std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

// Null covers both a missing position and an argument that is no plain string, so `canary 5` and
// an interpolated name end up the same way.
const std::string* plain_argument(const Entry& entry, std::size_t position) {
    return position < entry.args.size() ? entry.args[position].as_string() : nullptr;
}

// A flag written bare is on; a Boolean argument says so itself; any other argument is on.
bool flag_value(const Entry& entry) {
    if (entry.args.empty()) {
        return true;
    }
    const bool* flag = entry.args.front().as_boolean();
    return flag == nullptr || *flag;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

AffinitySource read_affinity(const Block& block) {
    const Entry* entry = first_entry(block, "affinity");
    if (entry == nullptr) {
        return {};
    }
    const std::string* keyword = plain_argument(*entry, 0);
    const std::string* name = plain_argument(*entry, 1);
    // `affinity ip` has no second argument, so it leaves here with the default, Kind::Ip and an
    // empty name, as does a keyword whose name is missing or not plain text.
    if (keyword == nullptr || name == nullptr) {
        return {};
    }
    if (*keyword == "hash") {
        return {AffinitySource::Kind::Hash, *name};
    }
    if (*keyword == "cookie") {
        return {AffinitySource::Kind::Cookie, *name};
    }
    if (*keyword == "header") {
        // Header names are ASCII tokens, so lowering ASCII letters is all a name can need.
        return {AffinitySource::Kind::Header, ascii_lower(*name)};
    }
    return {};
}

// Writes only the fields this block names, so values from an earlier block survive. Within one
// block the first entry wins; across blocks the later one does.
void apply_cookie_block(const Block& block, CookieSettings& cookie) {
    if (const Entry* ttl = first_entry(block, "ttl"); ttl != nullptr && !ttl->args.empty()) {
        if (auto duration = core::value_as_duration(ttl->args.front())) {
            cookie.ttl = *duration;
        }
    }
    if (const Entry* path = first_entry(block, "path")) {
        if (const std::string* text = plain_argument(*path, 0)) {
            cookie.path = *text;
        }
    }
    if (const Entry* domain = first_entry(block, "domain")) {
        if (const std::string* text = plain_argument(*domain, 0)) {
            cookie.domain = *text;
        }
    }
    if (const Entry* secure = first_entry(block, "secure")) {
        cookie.secure = flag_value(*secure);
    }
    if (const Entry* httponly = first_entry(block, "httponly")) {
        cookie.httponly = flag_value(*httponly);
    }
    if (const Entry* samesite = first_entry(block, "samesite")) {
        if (const std::string* text = plain_argument(*samesite, 0)) {
            const std::string lower = ascii_lower(*text);
            // A plain word other than these two, such as `bogus`, gives Lax, even when an earlier
            // block had set Strict.
            cookie.samesite = lower == "strict" ? SameSitePolicy::Strict
                              : lower == "none" ? SameSitePolicy::None
                                                : SameSitePolicy::Lax;
        }
    }
}

}  // namespace

std::string_view same_site_text(SameSitePolicy policy) noexcept {
    switch (policy) {
        case SameSitePolicy::Strict:
            return "Strict";
        case SameSitePolicy::None:
            return "None";
        case SameSitePolicy::Lax:
            break;
    }
    return "Lax";
}

std::optional<CanaryConfig> parse_canary_config(const Entry& entry) {
    const std::string* name = plain_argument(entry, 0);
    if (name == nullptr || !entry.children) {
        return std::nullopt;
    }
    const Block& block = *entry.children;
    CanaryConfig config;
    config.name = *name;
    config.affinity = read_affinity(block);
    if (const auto* variants = block.find("variant")) {
        for (const Entry& variant : *variants) {
            const std::string* variant_name = plain_argument(variant, 0);
            const std::int64_t* weight =
                variant.args.size() >= 2 ? variant.args[1].as_number() : nullptr;
            // The sign is tested on the full 64-bit number, before the cast cuts it: 4294967297 is
            // 2^32 + 1 and is kept as weight 1, while 0 and -3 are dropped.
            if (variant_name != nullptr && weight != nullptr && *weight > 0) {
                config.variants.push_back(
                    {*variant_name,
                     static_cast<std::uint32_t>(static_cast<std::uint64_t>(*weight))});
            }
        }
    }
    if (const Entry* set_cookie = first_entry(block, "set_cookie")) {
        config.set_cookie = flag_value(*set_cookie);
    }
    if (const auto* cookies = block.find("cookie")) {
        for (const Entry& cookie : *cookies) {
            // Arguments of the `cookie` entry itself are not read, and one without a block changes
            // nothing.
            if (cookie.children) {
                apply_cookie_block(*cookie.children, config.cookie);
            }
        }
    }
    return config;
}

}  // namespace tarvex::http_canary
