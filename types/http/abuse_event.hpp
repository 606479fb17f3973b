#pragma once

// Misbehaviour that stages observe (failed logins, rejected requests) goes to one process-wide
// abuse-event sink, which the abuse-protection module publishes once. Until it does, or when
// the module is not built, there is no sink and reporters send nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarvex::http {

struct HttpContext;

enum class AbuseEventKind : std::uint8_t {
    RateLimitExceeded = 0,
    BruteForceFailure = 1,
    Custom = 2,
    ErrorRate = 3,
};

// "rate_limit_exceeded", "brute_force_failure", "custom" or "error_rate".
std::string_view abuse_event_kind_name(AbuseEventKind kind) noexcept;

struct AbuseEvent {
    // Becomes the reason of the ban this event triggers.
    std::string message;
    // Without port; an IPv4-mapped IPv6 address is given as its IPv4 address.
    boost::asio::ip::address client_address;
    // Error-rate events only.
    std::optional<std::uint16_t> status;
    AbuseEventKind kind = AbuseEventKind::Custom;
};

// Shared by every thread at once.
class AbuseEventSink {
  public:
    virtual ~AbuseEventSink() = default;
    // Counts the event for the request during which it happened; true when it triggered a
    // new ban.
    virtual bool record_event(const AbuseEvent& event, HttpContext& context) = 0;
    // Whether the address is banned now under the request's configuration.
    virtual bool check_ban(const boost::asio::ip::address& address, HttpContext& context) = 0;
};

// Sets the process's sink when none is set yet; true when this call set it. The sink is
// kept until the process ends and is never replaced.
bool publish_abuse_event_sink(std::shared_ptr<AbuseEventSink> sink);

// The published sink, or null. Cheap: one atomic load.
AbuseEventSink* abuse_event_sink() noexcept;

}  // namespace tarvex::http
