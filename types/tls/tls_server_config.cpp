#include "types/tls/tls_server_config.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "platform/system_certificates.hpp"
#include "types/tls/openssl_handles.hpp"
#include "types/tls/pem.hpp"
#include "types/tls/tls_algorithms.hpp"

namespace tarvex::tls {

namespace {

using core::LogLevel;

void warn_unavailable(KxGroupName group) {
    core::log_message(LogLevel::Warn,
                      fmt::format("TLS key exchange group {} is not available in this build's TLS "
                                  "library and is left out",
                                  info(group).name));
}

// The defaults name a group this build lacks; say so once, not for every host.
void warn_unavailable_default_once(KxGroupName group) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        warn_unavailable(group);
    }
}

TlsVersion version_or(TlsVersionSetting setting, TlsVersion fallback) {
    switch (setting) {
        case TlsVersionSetting::Tls12:
            return TlsVersion::Tls12;
        case TlsVersionSetting::Tls13:
            return TlsVersion::Tls13;
        case TlsVersionSetting::Unset:
            break;
    }
    return fallback;
}

bool parses_as_certificate(const DerBytes& der) {
    return ossl::decode_certificate(der.data(), der.size()) != nullptr;
}

Result<std::vector<DerBytes>> read_ca_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return make_error(fmt::format("{}: read error", path));
    }
    std::vector<DerBytes> anchors;
    std::optional<Error> rejected;
    auto read = read_pem(text.str(), [&](PemSection&& section) {
        if (section.label != "CERTIFICATE") {
            return true;
        }
        if (!parses_as_certificate(section.der)) {
            rejected = Error(fmt::format("invalid certificate in {}", path));
            return false;
        }
        anchors.push_back(std::move(section.der));
        return true;
    });
    if (!read) {
        return tl::unexpected(read.error());
    }
    if (rejected) {
        return tl::unexpected(*rejected);
    }
    return anchors;
}

Result<std::vector<DerBytes>> trust_anchors(const ClientAuthCa& source) {
    std::vector<DerBytes> anchors;
    switch (source.kind) {
        case ClientAuthCa::Kind::System: {
            auto bundle = platform::read_system_root_certificates();
            for (const std::string& error : bundle.errors) {
                core::log_message(LogLevel::Warn,
                                  fmt::format("Failed to load native root cert: {}", error));
            }
            std::size_t returned = 0;
            auto read = read_pem(bundle.pem, [&](PemSection&& section) {
                if (section.label == "CERTIFICATE") {
                    ++returned;
                    if (parses_as_certificate(section.der)) {
                        anchors.push_back(std::move(section.der));
                    }
                }
                return true;
            });
            if (!read) {
                core::log_message(LogLevel::Warn, fmt::format("Failed to load native root cert: {}",
                                                              read.error().message()));
            }
            core::log_message(LogLevel::Info,
                              fmt::format("Loaded {} native root certificates", returned));
            break;
        }
        case ClientAuthCa::Kind::WebPki: {
            auto sections = read_pem_sections(webpki_roots_pem());
            if (sections) {
                for (auto& section : *sections) {
                    if (section.label == "CERTIFICATE" && parses_as_certificate(section.der)) {
                        anchors.push_back(std::move(section.der));
                    }
                }
            }
            core::log_message(LogLevel::Info,
                              fmt::format("Loaded {} webpki root certificates", anchors.size()));
            break;
        }
        case ClientAuthCa::Kind::File: {
            auto read = read_ca_file(source.path);
            if (!read) {
                return read;
            }
            anchors = std::move(*read);
            break;
        }
    }
    if (anchors.empty()) {
        return make_error("no root trust anchors were provided");
    }
    return anchors;
}

}  // namespace

Result<ServerConfigBase> build_server_config(const TlsSettings& settings) {
    ServerConfigBase base;
    if (settings.cipher_suites.empty()) {
        base.cipher_suites.assign(default_cipher_suites.begin(), default_cipher_suites.end());
    } else {
        for (CipherSuiteName suite : settings.cipher_suites) {
            if (info(suite).approved) {
                base.cipher_suites.push_back(suite);
            }
        }
        if (base.cipher_suites.empty()) {
            return make_error("No valid cipher suites could be resolved from config");
        }
    }

    if (settings.ecdh_curves.empty()) {
        for (KxGroupName group : default_kx_groups) {
            if (info(group).openssl.empty()) {
                warn_unavailable_default_once(group);
            } else {
                base.kx_groups.push_back(group);
            }
        }
    } else {
        for (KxGroupName group : settings.ecdh_curves) {
            if (!info(group).approved) {
                continue;
            }
            if (info(group).openssl.empty()) {
                warn_unavailable(group);
                continue;
            }
            base.kx_groups.push_back(group);
        }
        if (base.kx_groups.empty()) {
            return make_error("No valid key exchange groups could be resolved from config");
        }
    }

    base.min_version = version_or(settings.min_version, TlsVersion::Tls12);
    base.max_version = version_or(settings.max_version, TlsVersion::Tls13);
    if (base.min_version == TlsVersion::Tls13 && base.max_version == TlsVersion::Tls12) {
        return make_error("Maximum TLS version is older than minimum TLS version");
    }

    if (settings.client_auth) {
        auto anchors = trust_anchors(settings.client_auth_ca);
        if (!anchors) {
            return tl::unexpected(anchors.error());
        }
        base.client_auth = ClientAuthentication{std::move(*anchors), settings.client_auth_required};
    }

    const bool tls12 = base.min_version == TlsVersion::Tls12;
    const bool tls13 = base.max_version == TlsVersion::Tls13;
    bool usable = false;
    for (CipherSuiteName suite : base.cipher_suites) {
        usable = usable || (info(suite).tls13 ? tls13 : tls12);
    }
    if (!usable) {
        return make_error("no usable cipher suites configured");
    }
    if (base.kx_groups.empty()) {
        return make_error("no kx groups configured");
    }
    return base;
}

std::vector<std::string> openssl_cipher_suites(const ServerConfigBase& base) {
    std::vector<std::string> names;
    for (CipherSuiteName suite : base.cipher_suites) {
        names.emplace_back(info(suite).openssl);
    }
    return names;
}

std::vector<std::string> openssl_groups(const ServerConfigBase& base) {
    std::vector<std::string> names;
    for (KxGroupName group : base.kx_groups) {
        names.emplace_back(info(group).openssl);
    }
    return names;
}

std::string gnutls_priority(const ServerConfigBase& base) {
    std::string priority = "NONE:+VERS-TLS1.3";
    std::vector<std::string_view> seen;
    for (CipherSuiteName suite : base.cipher_suites) {
        const auto& i = info(suite);
        if (!i.tls13 || std::find(seen.begin(), seen.end(), i.gnutls) != seen.end()) {
            continue;
        }
        seen.push_back(i.gnutls);
        priority += ":+";
        priority += i.gnutls;
    }
    priority += ":+AEAD";
    for (KxGroupName group : base.kx_groups) {
        if (!info(group).gnutls.empty()) {
            priority += ":+";
            priority += info(group).gnutls;
        }
    }
    // QUIC has no ChangeCipherSpec, so the middlebox compatibility mode is off.
    priority += ":+SIGN-ALL:+COMP-NULL:+CTYPE-X509:%SERVER_PRECEDENCE:%DISABLE_TLS13_COMPAT_MODE";
    return priority;
}

TlsServerConfig finish_server_config(const ServerConfigBase& base,
                                     std::shared_ptr<const CertificateResolver> resolver,
                                     std::optional<std::vector<std::string>> alpn,
                                     std::shared_ptr<const SessionTicketer> ticketer) {
    TlsServerConfig config;
    config.resolver = std::move(resolver);
    if (alpn) {
        config.alpn_protocols = std::move(*alpn);
    }
    config.min_version = base.min_version;
    config.max_version = base.max_version;
    config.cipher_suites = openssl_cipher_suites(base);
    config.groups = openssl_groups(base);
    config.client_auth = base.client_auth;
    config.session_ticketer = std::move(ticketer);
    config.quic_priority = gnutls_priority(base);
    return config;
}

}  // namespace tarvex::tls
