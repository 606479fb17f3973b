#pragma once

// The record one `canary` entry stands for, with every default filled in. Reading never fails:
// an entry that cannot name a canary is passed over and a sub-directive that cannot be read
// keeps its default; the validator is what tells the user.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/server_configuration.hpp"

namespace tarvex::http_canary {

struct CanaryVariant {
    std::string name;
    // The configured number's low 32 bits.
    std::uint32_t weight = 0;

    bool operator==(const CanaryVariant&) const = default;
};

struct AffinitySource {
    enum class Kind : std::uint8_t { Ip, Cookie, Header, Hash };
    Kind kind = Kind::Ip;
    // The cookie name, the lower-cased header name or the variable name; empty for Ip.
    std::string name;

    bool operator==(const AffinitySource&) const = default;
};

enum class SameSitePolicy : std::uint8_t { Strict, Lax, None };

// "Strict", "Lax" or "None".
std::string_view same_site_text(SameSitePolicy policy) noexcept;

struct CookieSettings {
    std::chrono::nanoseconds ttl = std::chrono::seconds(604800);
    std::string path = "/";
    std::optional<std::string> domain;
    bool secure = false;
    bool httponly = true;
    SameSitePolicy samesite = SameSitePolicy::Lax;

    bool operator==(const CookieSettings&) const = default;
};

struct CanaryConfig {
    std::string name;
    std::vector<CanaryVariant> variants;
    AffinitySource affinity;
    bool set_cookie = false;
    CookieSettings cookie;

    bool operator==(const CanaryConfig&) const = default;
};

// The record one entry stands for; none when it names no canary (no plain-string first
// argument, or no nested block).
std::optional<CanaryConfig> parse_canary_config(
    const core::ServerConfigurationDirectiveEntry& entry);

}  // namespace tarvex::http_canary
