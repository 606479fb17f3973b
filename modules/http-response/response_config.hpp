#pragma once

// What the response module's directives say for one request: the abort switch, the address
// lists, the status rules and the early-hint links, gathered from the request's layers.
//
// Everything that depends on the configuration alone is worked out once per layer list (and per
// thread); only `url`, `location` and `body`, which may name request variables, are evaluated
// per request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/layered_configuration.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/regex.hpp"

namespace tarvex::http {
struct HttpContext;
}

namespace tarvex::http_response {

struct StatusRule {
    std::uint16_t code = 0;
    // Position in the rule list, counted from 1.
    std::size_t position = 0;
    // Set and not empty.
    std::optional<std::string_view> name;
    // The first values of the sub-directives; they point into the configuration's layers.
    const core::ServerConfigurationValue* url = nullptr;
    const core::ServerConfigurationValue* location = nullptr;
    const core::ServerConfigurationValue* body = nullptr;
    http::RegexHandle pattern;
};

struct ResponseModuleConfig {
    bool abort = false;
    std::vector<http::IpNetwork> block;
    std::vector<http::IpNetwork> allow;
    std::vector<StatusRule> rules;
    std::vector<std::string_view> links;

    // The record for a configuration; patterns come from the process's pattern cache.
    static ResponseModuleConfig derive(const core::LayeredConfiguration& configuration);
};

// The record of the request's configuration, derived once per layer list on this thread.
std::shared_ptr<const ResponseModuleConfig> read_response_config(
    const core::LayeredConfiguration& configuration);

// An `abort` entry that is on: no value, a first value that is not a Boolean, true, or false
// with a block whose first `abort` entry is on by the first three tests.
bool abort_entry_on(const core::ServerConfigurationDirectiveEntry& entry);

// Whether an address (IPv4-mapped IPv6 taken as IPv4) is refused by the lists.
bool address_refused(const ResponseModuleConfig& config, const boost::asio::ip::address& address);

}  // namespace tarvex::http_response
