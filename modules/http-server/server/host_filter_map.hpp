#pragma once
// Per-port tables keyed by host filters (an optional local address and an optional host
// name), looked up per connection with the connection's local address and server name. One
// fixed precedence: address and name, then address, then name, then the port-wide default.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "core/server_configuration.hpp"
#include "modules/http-server/server/hostname_radix_tree.hpp"

namespace tarvex::http_server {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address; others unchanged.
boost::asio::ip::address fold_address(const boost::asio::ip::address& address) noexcept;

// The lookup key of a server name or Host value: blanks trimmed, a port or the brackets of an
// IPv6 literal removed, trailing dots removed, ASCII letters in lower case. Nothing when
// nothing is left.
std::optional<std::string> normalize_host_name(std::string_view text);

template <typename V>
struct HostFilterMap {
    std::optional<V> default_value;
    HostnameRadixTree<V> by_host;
    std::map<boost::asio::ip::address, V> by_address;
    std::map<boost::asio::ip::address, HostnameRadixTree<V>> by_address_and_host;

    // Files `value` for a host block's filters; a later host block with the same filters wins.
    void insert(const std::optional<boost::asio::ip::address>& address,
                const std::optional<std::string_view>& name, V value) {
        if (address && name) {
            by_address_and_host[fold_address(*address)].insert(*name, std::move(value));
        } else if (name) {
            by_host.insert(*name, std::move(value));
        } else if (address) {
            by_address.insert_or_assign(fold_address(*address), std::move(value));
        } else {
            default_value = std::move(value);
        }
    }
    void insert(const core::ServerConfigurationHostFilters& filters, V value) {
        std::optional<std::string_view> name;
        if (filters.host) {
            name = *filters.host;
        }
        insert(filters.ip, name, std::move(value));
    }

    const V* lookup(const std::optional<boost::asio::ip::address>& local,
                    std::optional<std::string_view> name) const {
        if (local) {
            boost::asio::ip::address folded = fold_address(*local);
            if (name) {
                auto tree = by_address_and_host.find(folded);
                if (tree != by_address_and_host.end()) {
                    if (const V* v = tree->second.get(*name)) {
                        return v;
                    }
                }
            }
            auto it = by_address.find(folded);
            if (it != by_address.end()) {
                return &it->second;
            }
        }
        if (name) {
            if (const V* v = by_host.get(*name)) {
                return v;
            }
        }
        return default_value ? &*default_value : nullptr;
    }

    const V* lookup_by_address(const boost::asio::ip::address& local) const {
        auto it = by_address.find(fold_address(local));
        return it == by_address.end() ? nullptr : &it->second;
    }
};

}  // namespace tarvex::http_server
