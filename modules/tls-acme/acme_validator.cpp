#include "modules/tls-acme/acme_validator.hpp"

#include <array>

#include <fmt/format.h>

#include "modules/tls-acme/provision/jws.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_acme {

namespace {

constexpr std::array<std::string_view, 17> kAcmeDirectives{"challenge",
                                                           "contact",
                                                           "directory",
                                                           "profile",
                                                           "eab",
                                                           "fallback",
                                                           "on_demand",
                                                           "on_demand_ask",
                                                           "on_demand_ask_auth",
                                                           "on_demand_ask_no_verification",
                                                           "no_verification",
                                                           "save",
                                                           "post_obtain_command",
                                                           "key_algo",
                                                           "key_size",
                                                           "cache",
                                                           "dns"};

core::ValidationResult invalid(const core::ServerConfigurationDirectiveEntry& entry,
                               std::string message) {
    return tl::unexpected(core::ValidationError{std::move(message), entry.span});
}

}  // namespace

core::ValidationResult validate_acme_directives(const core::ServerConfigurationBlock& block,
                                                core::ValidationContext& context) {
    for (std::string_view name : kAcmeDirectives) {
        if (block.find(name) != nullptr) {
            context.mark_handled(name);
        }
    }
    // The directives that take one text.
    for (std::string_view name :
         {"directory", "contact", "cache", "profile", "post_obtain_command"}) {
        const auto* entries = block.find(name);
        if (entries == nullptr) {
            continue;
        }
        for (const auto& entry : *entries) {
            if (entry.args.size() != 1) {
                return invalid(entry, fmt::format("Invalid directive '{}': expected 1 argument(s), "
                                                  "got {}",
                                                  name, entry.args.size()));
            }
            if (!tls::value_as_static_text(entry.args.front())) {
                return invalid(entry,
                               fmt::format("Invalid directive '{}': expected a string", name));
            }
        }
    }
    if (const auto* entries = block.find("eab")) {
        for (const auto& entry : *entries) {
            if (entry.args.size() != 2) {
                return invalid(entry, fmt::format("Invalid directive 'eab': expected 2 "
                                                  "argument(s), got {}",
                                                  entry.args.size()));
            }
            auto key = tls::value_as_static_text(entry.args[1]);
            if (!tls::value_as_static_text(entry.args[0]) || !key) {
                return invalid(entry, "Invalid directive 'eab': expected a string");
            }
            std::string_view text = *key;
            while (!text.empty() && text.back() == '=') {
                text.remove_suffix(1);
            }
            // A key that does not decode would silently drop the binding.
            if (!base64url_decode(text)) {
                return invalid(entry, "Invalid directive 'eab': the key is not base64url");
            }
        }
    }
    return core::ValidationResult{};
}

}  // namespace tarvex::tls_acme
