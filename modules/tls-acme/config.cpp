#include "modules/tls-acme/config.hpp"

#include "platform/known_folders.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_acme {

std::string contact_uri(std::string_view contact) {
    if (contact.starts_with("mailto:")) {
        return std::string(contact);
    }
    return "mailto:" + std::string(contact);
}

std::optional<ExternalAccountBinding> read_eab(const core::ServerConfigurationBlock& block) {
    const auto* entries = block.find("eab");
    if (entries == nullptr || entries->empty() || entries->front().args.size() < 2) {
        return std::nullopt;
    }
    const auto& args = entries->front().args;
    auto kid = tls::value_as_static_text(args[0]);
    auto key = tls::value_as_static_text(args[1]);
    if (!kid || !key) {
        return std::nullopt;
    }
    std::string_view text = *key;
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    auto decoded = base64url_decode(text);
    if (!decoded) {
        return std::nullopt;
    }
    return ExternalAccountBinding{std::move(*kid), std::move(*decoded)};
}

std::optional<std::filesystem::path> read_cache_setting(
    const core::ServerConfigurationBlock& block) {
    if (auto folder = tls::directive_string_value(block, "cache")) {
        return std::filesystem::path(*folder);
    }
    if (auto data = platform::local_app_data_folder()) {
        return *data / "tarvex-acme";
    }
    return std::nullopt;
}

bool switch_value(const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty()) {
        return false;
    }
    const auto& args = entries->front().args;
    if (args.empty()) {
        return true;
    }
    const bool* flag = args.front().as_boolean();
    return flag == nullptr || *flag;
}

AcmeConfig read_acme_config(const core::ServerConfigurationBlock& block, std::string identifier) {
    AcmeConfig config;
    config.domain_names.push_back(std::move(identifier));
    if (auto directory = tls::directive_string_value(block, "directory")) {
        config.directory_url = std::move(*directory);
    }
    if (auto contact = tls::directive_string_value(block, "contact")) {
        config.contacts.push_back(contact_uri(*contact));
    }
    config.eab = read_eab(block);
    config.no_verification = switch_value(block, "no_verification");
    config.cache_folder = read_cache_setting(block);
    return config;
}

}  // namespace tarvex::tls_acme
