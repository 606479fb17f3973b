// The authority's JSON answers and the cache records come from outside the process (a remote
// server, a folder other processes share): any bytes must give a value or an error, never a
// crash, and what a record reader accepts must write back to something it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/dist_lock.hpp"
#include "modules/tls-acme/provision/acme_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::tls_acme;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_directory(text);
    (void)parse_order(text);
    (void)parse_authorization(text);
    (void)parse_problem(text, 400);
    (void)base64url_decode(text);
    if (auto cert = read_certificate_cache_data(text)) {
        if (!read_certificate_cache_data(write_certificate_cache_data(*cert))) {
            std::abort();
        }
    }
    if (auto creds = read_account_credentials(text)) {
        if (!read_account_credentials(write_account_credentials(*creds))) {
            std::abort();
        }
    }
    if (auto record = read_http01_challenge_file(text)) {
        if (!read_http01_challenge_file(write_http01_challenge_file(*record))) {
            std::abort();
        }
    }
    if (auto record = read_tls_alpn01_challenge_file(text)) {
        if (!read_tls_alpn01_challenge_file(write_tls_alpn01_challenge_file(*record))) {
            std::abort();
        }
    }
    if (auto header = read_lock_header(text)) {
        auto again = read_lock_header(write_lock_header(*header));
        if (!again || again->owner != header->owner ||
            again->heartbeat_at_unix != header->heartbeat_at_unix) {
            std::abort();
        }
    }
    return 0;
}
