#pragma once

// ACME renewal information (RFC 9773): the authority's suggested renewal window for one
// certificate. The renewal decision renews once the window has started and falls back to its
// lifetime rule whenever no window can be had.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "modules/tls-acme/config.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_acme {

struct RenewalInfo {
    std::chrono::system_clock::time_point window_start;
    std::chrono::system_clock::time_point window_end;
    std::optional<std::string> explanation_url;
};

struct RenewalInformation {
    RenewalInfo info;
    // Until the Retry-After time; never negative.
    std::chrono::nanoseconds retry_after{0};
};

// An RFC 3339 date-time with its offset ("Z" or ±hh:mm), seconds fraction optional.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Retry-After as delay-seconds or an HTTP date (IMF-fixdate, RFC 850 or asctime form): the
// wait from `now`, zero when the date has passed.
std::optional<std::chrono::nanoseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

// The renewal-information object; unknown members are ignored, a member given twice, a missing
// window bound or a bad date-time make it unusable.
Result<RenewalInfo> parse_renewal_info(std::string_view body);

// Asks the authorities the configuration has accounts with, in order (primary directory, then
// the fallbacks): the first usable answer wins; none when every attempt fails.
boost::asio::awaitable<std::optional<RenewalInformation>> fetch_renewal_info(
    const AcmeConfig& config, std::string certificate_identifier);

// Makes the renewal decision ask the authority's renewal information first.
void install_renewal_information_fetcher();

}  // namespace tarvex::tls_acme
