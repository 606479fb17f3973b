#include "modules/tls-manual/manual_tls_files.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/layered_configuration.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/private_files.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_manual {

Result<std::vector<tls::DerBytes>> read_certificate_chain(const std::string& path) {
    auto text = tls::read_whole_file(path);
    if (!text) {
        return tl::unexpected(text.error());
    }
    std::vector<tls::DerBytes> chain;
    auto read = tls::read_pem(*text, [&](tls::PemSection&& section) {
        if (section.label == "CERTIFICATE") {
            chain.push_back(std::move(section.der));
        }
        return true;
    });
    if (!read) {
        return tl::unexpected(read.error());
    }
    return chain;
}

Result<tls::PemSection> read_private_key_section(const std::string& path) {
    auto text = tls::read_whole_file(path);
    if (!text) {
        return tl::unexpected(text.error());
    }
    return tls::first_private_key_section(*text);
}

namespace {

// The first entry's first argument, which is the one the provider reads.
const core::ServerConfigurationDirectiveEntry* first_with_argument(
    const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return nullptr;
    return &entries->front();
}

}  // namespace

core::ValidationResult ManualTlsFilesValidator::validate(
    const core::ServerConfigurationBlock& block, core::ValidationContext&) {
    if (const auto* entry = first_with_argument(block, "cert")) {
        if (auto path = tls::value_as_static_text(entry->args[0])) {
            auto chain = read_certificate_chain(*path);
            std::string reason;
            if (!chain)
                reason = chain.error().message();
            else if (chain->empty())
                reason = "it holds no certificate";
            else if (auto decoded = tls::check_certificate_chain(*chain); !decoded)
                reason = decoded.error().message();
            if (!reason.empty())
                return core::validation_error(
                    fmt::format("Cannot load the TLS certificate file \"{}\" named by `cert`: {}",
                                *path, reason),
                    core::directive_entry_span(*entry));
        }
    }
    if (const auto* entry = first_with_argument(block, "key")) {
        if (auto path = tls::value_as_static_text(entry->args[0])) {
            auto section = read_private_key_section(*path);
            std::string reason;
            if (!section) {
                reason = section.error().message();
            } else if (auto key = tls::signing_key_from_section(*section); !key) {
                reason = key.error().message();
            }
            if (!reason.empty())
                return core::validation_error(
                    fmt::format("Cannot load the TLS private key file \"{}\" named by `key`: {}",
                                *path, reason),
                    core::directive_entry_span(*entry));
        }
    }
    return {};
}

}  // namespace tarvex::tls_manual
