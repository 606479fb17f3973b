#pragma once

// Certificate providers: a `tls` block names one with `provider`; the HTTP listeners build it
// once per host and configuration generation and keep the acceptor it leaves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/registries.hpp"
#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls {

// What the listeners know of one host, and the slot its provider fills.
struct TlsProviderContext {
    std::optional<std::vector<std::string>> alpn;  // protocol names in preference order
    std::optional<std::string> host_name;
    std::optional<boost::asio::ip::address> host_address;
    std::uint16_t port = 0;  // the listener's port
    // The host's `tls` directive; its child block is the `tls` block.
    core::ServerConfigurationDirectiveEntry tls_entry;
    // Filled by a successful build, untouched by a failed one.
    SharedTlsAcceptor acceptor;

    const core::ServerConfigurationBlock& tls_block() const {
        static const core::ServerConfigurationBlock empty;
        return tls_entry.children ? *tls_entry.children : empty;
    }
};

class TlsProvider {
  public:
    virtual ~TlsProvider() = default;
    virtual std::string_view name() const = 0;
    // Runs on the thread that builds the listeners; may block on files.
    virtual Result<void> build(TlsProviderContext& context) = 0;
};

using TlsProviderRegistry = core::ProviderRegistry<TlsProvider>;

}  // namespace tarvex::tls
