#pragma once
// The steps of the key paths under which the resolver tree files host blocks, locations and
// conditions: address bytes, host labels, path segments and conditions.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/container/small_vector.hpp>

#include "core/server_configuration.hpp"

namespace tarvex::http_server {

// The variants in rank order: a node's edges are sorted by it.
enum class PredicateKeyKind : std::uint8_t {
    Loopback = 0,
    Ipv4Octet = 1,
    Ipv6Octet = 2,
    HostLabel = 3,
    HostWildcard = 4,
    HostEnd = 5,
    PathSegment = 6,
    Condition = 7,
};

// The expressions of an `if` or `if_not` block (negated for `if_not`).
struct ConditionKey {
    std::vector<core::ServerConfigurationMatcherExpr> exprs;
    bool negated = false;

    // Equal flags and element-wise equal expressions; a NaN operand equals nothing.
    bool operator==(const ConditionKey&) const = default;
};

// One step of a key path as the tree stores it.
struct PredicateKey {
    PredicateKeyKind kind = PredicateKeyKind::HostEnd;
    std::uint8_t octet = 0;                         // Ipv4Octet, Ipv6Octet
    std::string text;                               // HostLabel, PathSegment
    std::shared_ptr<const ConditionKey> condition;  // Condition

    static PredicateKey loopback() { return {PredicateKeyKind::Loopback}; }
    static PredicateKey ipv4_octet(std::uint8_t b) { return {PredicateKeyKind::Ipv4Octet, b}; }
    static PredicateKey ipv6_octet(std::uint8_t b) { return {PredicateKeyKind::Ipv6Octet, b}; }
    static PredicateKey host_label(std::string t) {
        return {PredicateKeyKind::HostLabel, 0, std::move(t)};
    }
    static PredicateKey host_wildcard() { return {PredicateKeyKind::HostWildcard}; }
    static PredicateKey host_end() { return {PredicateKeyKind::HostEnd}; }
    static PredicateKey path_segment(std::string t) {
        return {PredicateKeyKind::PathSegment, 0, std::move(t)};
    }
    static PredicateKey make_condition(std::vector<core::ServerConfigurationMatcherExpr> exprs,
                                       bool negated) {
        PredicateKey key{PredicateKeyKind::Condition};
        key.condition =
            std::make_shared<const ConditionKey>(ConditionKey{std::move(exprs), negated});
        return key;
    }

    // Exact keys are compared by the tree's edges; HostWildcard and Condition are evaluated.
    bool is_exact() const noexcept {
        return kind != PredicateKeyKind::HostWildcard && kind != PredicateKeyKind::Condition;
    }
    bool is_host_key() const noexcept {
        return kind == PredicateKeyKind::HostLabel || kind == PredicateKeyKind::HostWildcard ||
               kind == PredicateKeyKind::HostEnd;
    }

    friend bool operator==(const PredicateKey& a, const PredicateKey& b);
};

// A key of a lookup: always exact, its text a view into the request (or into the tree).
struct KeyView {
    PredicateKeyKind kind = PredicateKeyKind::HostEnd;
    std::uint8_t octet = 0;
    std::string_view text;

    static KeyView of(const PredicateKey& key) { return {key.kind, key.octet, key.text}; }
};

// Rank of exact keys: by variant, then octet, then text (bytes, a prefix first). Inline: every
// step of a lookup compares keys.
inline std::strong_ordering compare_exact(const KeyView& a, const KeyView& b) noexcept {
    if (a.kind != b.kind) {
        return a.kind <=> b.kind;
    }
    if (a.octet != b.octet) {
        return a.octet <=> b.octet;
    }
    return a.text.compare(b.text) <=> 0;
}

// The lookup key lists live on the stack for every ordinary request.
using KeyViews = boost::container::small_vector<KeyView, 24>;

// Labels right to left ("*" is the wildcard, empty labels are skipped) and HostEnd when any
// label was found. Texts are taken as written.
std::vector<PredicateKey> split_host_labels(std::string_view host);
void split_host_labels(std::string_view host, KeyViews& out);

// Loopback for 127.0.0.0/8 and ::1, else the address bytes; then the host's labels.
std::vector<PredicateKey> host_filter_keys(const boost::asio::ip::address& address,
                                           std::optional<std::string_view> host);
void host_filter_keys(const boost::asio::ip::address& address, std::string_view host,
                      KeyViews& out);
// The address keys alone (host_filter_keys without the labels).
void host_address_keys(const boost::asio::ip::address& address, KeyViews& out);

// The path split at "/": the first segment always (even when empty), later empty ones dropped.
std::vector<PredicateKey> path_keys(std::string_view path);
// The same keys appended to `out`. Returns the number of segments of the path without its
// leading slashes, empty ones counted ("/a//b/" has four), which locations count in.
std::size_t path_keys(std::string_view path, KeyViews& out);

}  // namespace tarvex::http_server
