/*
 * Turns addresses, host names and paths into the key sequences that the resolver trees are walked
 * with. The host, address and path splitters hand each key to a callback, so one rule can serve
 * both owning PredicateKey lists and KeyViews that borrow the input's text. The KeyViews overloads
 * append to `out` without clearing it. The exception is the KeyViews form of path_keys, which
 * repeats the path loop in order to count slashes: a change to one loop must be made in the other.
 */
#include "modules/http-server/config/predicate_key.hpp"

#include <cstring>

namespace tarvex::http_server {

bool operator==(const PredicateKey& a, const PredicateKey& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case PredicateKeyKind::Ipv4Octet:
        case PredicateKeyKind::Ipv6Octet:
            return a.octet == b.octet;
        case PredicateKeyKind::HostLabel:
        case PredicateKeyKind::PathSegment:
            return a.text == b.text;
        case PredicateKeyKind::Condition:
            // The same shared object is equal without a look inside, so a condition with a NaN
            // operand equals copies of its own key but not a twin built separately.
            if (a.condition == b.condition) {
                return true;
            }
            return a.condition && b.condition && *a.condition == *b.condition;
        // The remaining kinds carry no payload, so equal kinds are enough.
        default:
            return true;
    }
}

namespace {

template <typename Emit>
void each_host_label(std::string_view host, Emit&& emit) {
    bool any = false;
    std::size_t end = host.size();
    while (true) {
        // Labels are short: a plain backward scan beats a search call per label.
        std::size_t dot = std::string_view::npos;
        for (std::size_t i = end; i > 0; --i) {
            if (host[i - 1] == '.') {
                dot = i - 1;
                break;
            }
        }
        const std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
        std::string_view label = host.substr(begin, end - begin);
        // Skipping empty labels makes "example.com." give the same keys as "example.com"; a host
        // of dots alone gives no key, not even HostEnd.
        if (!label.empty()) {
            any = true;
            emit(label == "*" ? PredicateKeyKind::HostWildcard : PredicateKeyKind::HostLabel,
                 label);
        }
        if (dot == std::string_view::npos) {
            break;
        }
        end = dot;
    }
    if (any) {
        emit(PredicateKeyKind::HostEnd, std::string_view());
    }
}

template <typename Emit>
void each_address_key(const boost::asio::ip::address& address, Emit&& emit) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        if (bytes[0] == 127) {
            emit(PredicateKeyKind::Loopback, 0);
            return;
        }
        for (std::uint8_t b : bytes) {
            emit(PredicateKeyKind::Ipv4Octet, b);
        }
        return;
    }
    const auto v6 = address.to_v6();
    if (v6.is_loopback()) {
        emit(PredicateKeyKind::Loopback, 0);
        return;
    }
    for (std::uint8_t b : v6.to_bytes()) {
        emit(PredicateKeyKind::Ipv6Octet, b);
    }
}

// A segment as locations match it: without its parameters (";jsessionid=..."), which back ends
// such as servlet containers strip before they route. Otherwise /admin;x/page would escape the
// rules of the location /admin and still reach the back end's /admin/page.
std::string_view without_parameters(std::string_view segment) {
    const std::size_t semicolon = segment.find(';');
    return semicolon == std::string_view::npos ? segment : segment.substr(0, semicolon);
}

template <typename Emit>
void each_path_segment(std::string_view path, Emit&& emit) {
    std::size_t begin = 0;
    bool first = true;
    while (true) {
        const std::size_t slash = path.find('/', begin);
        std::string_view segment = without_parameters(path.substr(
            begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
        // Parameters are gone before this test, so "/a/;x/b" gives "", a, b, just like "/a//b".
        if (first || !segment.empty()) {
            emit(segment);
        }
        first = false;
        if (slash == std::string_view::npos) {
            break;
        }
        begin = slash + 1;
    }
}

}  // namespace

std::vector<PredicateKey> split_host_labels(std::string_view host) {
    std::vector<PredicateKey> out;
    each_host_label(host, [&](PredicateKeyKind kind, std::string_view label) {
        out.push_back({kind, 0, kind == PredicateKeyKind::HostLabel ? std::string(label) : ""});
    });
    return out;
}

void split_host_labels(std::string_view host, KeyViews& out) {
    each_host_label(host, [&](PredicateKeyKind kind, std::string_view label) {
        // Kinds other than HostLabel get an empty text because compare_exact compares the text
        // whatever the kind. Label views point into `host`, which must outlive `out`.
        out.push_back({kind, 0, kind == PredicateKeyKind::HostLabel ? label : std::string_view()});
    });
}

std::vector<PredicateKey> host_filter_keys(const boost::asio::ip::address& address,
                                           std::optional<std::string_view> host) {
    std::vector<PredicateKey> out;
    each_address_key(address, [&](PredicateKeyKind kind, std::uint8_t b) {
        out.push_back({kind, b});
    });
    if (host) {
        for (PredicateKey& key : split_host_labels(*host)) {
            out.push_back(std::move(key));
        }
    }
    return out;
}

void host_filter_keys(const boost::asio::ip::address& address, std::string_view host,
                      KeyViews& out) {
    // The address must come first, as in the owning overload: a walk consumes keys from the front.
    host_address_keys(address, out);
    split_host_labels(host, out);
}

void host_address_keys(const boost::asio::ip::address& address, KeyViews& out) {
    each_address_key(address, [&](PredicateKeyKind kind, std::uint8_t b) {
        out.push_back({kind, b, {}});
    });
}

std::vector<PredicateKey> path_keys(std::string_view path) {
    std::vector<PredicateKey> out;
    each_path_segment(path, [&](std::string_view s) {
        out.push_back(PredicateKey::path_segment(std::string(s)));
    });
    return out;
}

std::size_t path_keys(std::string_view path, KeyViews& out) {
    // The same segments as each_path_segment; the slashes are counted on the way.
    std::size_t leading = 0;
    while (leading < path.size() && path[leading] == '/') {
        ++leading;
    }
    std::size_t slashes = 0;
    std::size_t begin = 0;
    bool first = true;
    while (true) {
        // After a trailing slash `begin` equals the size, and an empty view may hold a null
        // pointer, which memchr must not be given.
        const void* hit = begin < path.size()
                              ? std::memchr(path.data() + begin, '/', path.size() - begin)
                              : nullptr;
        const std::size_t end =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - path.data())
                : path.size();
        const std::string_view segment = without_parameters(path.substr(begin, end - begin));
        if (first || !segment.empty()) {
            out.push_back({PredicateKeyKind::PathSegment, 0, segment});
        }
        first = false;
        if (hit == nullptr) {
            // "/a//b/" has 4 slashes, 1 of them leading: 4 - 1 + 1 = 4 segments, though only "",
            // a, b were appended. Leading slashes are counted in `slashes` too, so the subtraction
            // can't wrap; "" and "/" both give 1.
            return slashes - leading + 1;
        }
        ++slashes;
        begin = end + 1;
    }
}

}  // namespace tarvex::http_server
