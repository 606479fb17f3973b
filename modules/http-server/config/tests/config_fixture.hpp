#pragma once
// Configurations for the tests, written in the native language and translated the way the
// adapter does it, so that fixtures read like the files users write.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/server_configuration.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"

namespace tarvex::http_server::testing {

inline core::ServerConfiguration parse_config(std::string_view text,
                                              std::string_view file = "test.conf") {
    auto doc = tarvexconf::parse_document(text);
    if (!doc) {
        ADD_FAILURE() << doc.error().to_string();
        return {};
    }
    std::vector<tarvexconf::LoadedStatement> statements;
    for (auto& statement : doc->statements) {
        statements.push_back({std::string(file), std::move(statement)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    if (!config) {
        ADD_FAILURE() << config.error().message();
        return {};
    }
    return std::move(*config);
}

// The block of the only host of the only "http" port entry.
inline core::ServerConfigurationBlock only_host(const core::ServerConfiguration& config) {
    auto it = config.ports.find("http");
    if (it == config.ports.end() || it->second.empty() || it->second[0].hosts.empty()) {
        ADD_FAILURE() << "no host block";
        return {};
    }
    return it->second[0].hosts[0].second;
}

}  // namespace tarvex::http_server::testing
