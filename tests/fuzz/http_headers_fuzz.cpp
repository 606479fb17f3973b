// Request header values come straight from clients: every reader of them must give a result or
// an error for any bytes, never a crash, and what it gives must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/http/accept_encoding.hpp"
#include "types/http/client_ip.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/request_variables.hpp"
#include "types/http/trace_context.hpp"
#include "types/http/uri.hpp"

namespace http = tarvex::http;

namespace {

// Calls abort itself instead of using assert, so a failed property still ends the run when NDEBUG
// is defined.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void traceparent(std::string_view text) {
    auto parsed = http::parse_traceparent(text);
    if (!parsed) {
        return;
    }
    // What we accept we can write and read back unchanged.
    const std::string written =
        http::format_traceparent(parsed->trace_id_view(), parsed->span_id_view(), parsed->flags);
    auto again = http::parse_traceparent(written);
    // Testing again first keeps a failed second parse from being dereferenced; it fails the check
    // instead.
    check(again && *again == *parsed);
}

void accept_encoding(std::string_view text) {
    auto groups = http::parse_accept_encoding(text);
    if (!groups) {
        return;
    }
    for (std::size_t i = 0; i < groups->size(); ++i) {
        const auto& group = (*groups)[i];
        check(!group.codings.empty());
        // Weights must fall strictly from group to group, so codings of equal weight have to share
        // one. For "gzip;q=0.5, br;q=0.5, zstd" that means two groups: zstd at weight 1, then the
        // other two. The i == 0 test comes first because i - 1 would wrap around.
        check(i == 0 || (*groups)[i - 1].weight > group.weight);
        for (std::size_t k = 1; k < group.codings.size(); ++k) {
            // Strict order within a group also rules out the same coding appearing twice.
            check(group.codings[k - 1] < group.codings[k]);
        }
        for (auto coding : group.codings) {
            // Each coding must lie inside the header text itself, so it is usable only as long as
            // that text lives.
            check(!coding.empty() && coding.data() >= text.data() &&
                  coding.data() + coding.size() <= text.data() + text.size());
        }
    }
}

void pairs(std::string_view text) {
    for (std::string_view name : {"a", "", "session"}) {
        if (auto v = http::find_query_parameter(text, name)) {
            check(http::is_valid_utf8(v->view()));
        }
        if (auto v = http::find_cookie(text, name)) {
            check(http::is_valid_utf8(v->view()));
        }
    }
}

void forwarding(std::string_view text) {
    for (auto element : http::split_forwarded_elements(text)) {
        check(!element.empty());
        (void)http::forwarded_for_value(element);
    }
    http::ClientIpSettings settings;
    settings.trusted_networks.push_back(*http::parse_ip_network("10.0.0.0/8"));
    const auto peer = *http::parse_ip_address("10.0.0.1");
    for (auto kind : {http::ClientIpHeader::XForwardedFor, http::ClientIpHeader::Forwarded}) {
        settings.header = kind;
        // Made anew for each kind, so the only header present is the one the settings name.
        http::HeaderMap headers;
        headers.append(std::string(http::client_ip_header_name(kind)), std::string(text));
        if (auto chosen = http::choose_client_address(settings, peer, headers)) {
            // A chosen address is a plain address: its text form reads back as itself.
            check(http::parse_ip_address(http::format_ip(*chosen)) == *chosen);
        }
    }
    if (auto network = http::parse_ip_network(text)) {
        check(network->contains(network->address));
    }
}

void target(std::string_view text) {
    auto uri = http::Uri::parse(text);
    if (uri) {
        auto again = http::Uri::parse(uri->to_string());
        check(again.has_value());
        // The written form may differ from the input, so only path and query are compared, and
        // only after the check above has shown that again holds a value.
        check(again->path() == uri->path() && again->query() == uri->query());
    }
    std::string scratch;
    // An escape such as "%41" shrinks from three bytes to one and nothing may grow, so the input's
    // length is the upper bound.
    check(http::percent_decode_lenient(text, scratch).size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    traceparent(text);
    accept_encoding(text);
    pairs(text);
    forwarding(text);
    target(text);
    return 0;
}
