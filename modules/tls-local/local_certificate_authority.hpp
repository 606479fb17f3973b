#pragma once

// A private certificate authority for loopback development: a self-signed root kept in one
// folder, and per set of host names a leaf it issued, cached beside it and reused across
// restarts while it has enough validity left.
//
// Folder contents: "ca.crt" and "ca.key" (PEM, CR LF line ends), and for each name set two
// leaf files named by a 64-bit hash of the names: "<stem>.crt" and "<stem>.key". Private keys
// are readable by the owner only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/result.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_local {

using NameSet = std::set<std::string>;  // byte order

// The host's name and address; with any loopback name in it, all three loopback names.
NameSet local_name_set(const std::optional<std::string>& host_name,
                       const std::optional<boost::asio::ip::address>& host_address);

// SipHash-1-3 (zero key) over each name followed by 0xFF, in set order, as lower-case hex.
std::string leaf_cache_stem(const NameSet& names);

// The folder the authority lives in: "tarvex-local-tls" in the user's local data folder when
// that folder is usable, else a new private folder under the temporary folder, else
// ".tarvex-local-tls" below the current directory.
std::filesystem::path local_ca_directory();

// When a leaf falls due and is issued anew, Unix seconds: a day before its end, or halfway
// through a lifetime shorter than two days. Past it the cache no longer serves the leaf.
std::int64_t local_leaf_renewal_time(const tls::DerBytes& leaf);

// The leaf for the host, from the cache or newly issued (creating the authority if needed).
Result<tls::CertifiedKey> local_certificate_for_host(
    const std::filesystem::path& ca_directory, const std::optional<std::string>& host_name,
    const std::optional<boost::asio::ip::address>& host_address,
    const observability::SharedObservabilityEmitter& emitter);

}  // namespace tarvex::tls_local
