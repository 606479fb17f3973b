#pragma once

// Checking a password against a hash string. A check costs hundreds of thousands of HMAC
// rounds, so it never runs on an I/O thread: verify_password_limited hands it to a pool of
// threads of its own (the size of the primary runtime), under the process-wide permit limit
// that basic_auth_concurrency sets.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tarvex::http_basicauth {

// The password of the dummy check made for unknown user names, and a hash string of it with
// the cost of a real one.
inline constexpr std::string_view DUMMY_PASSWORD = "none";
inline constexpr std::string_view DUMMY_HASH =
    "$pbkdf2-sha256$600000$MDEyMzQ1Njc4OTo7PD0+Pw$/X+Q3bJrzYnwq808uE9OohpAu/NyEtsxPWsoSsHFNU4";

// The blocking check: whether deriving a key from the password with the string's parameters
// gives the string's key. False for every hash string that is not well formed.
bool verify_password(std::string_view password, std::string_view hash);

// The check on the verification pool, after waiting for a permit (first come, first served).
// False when the check could not run. Must be awaited on a thread with an event loop.
boost::asio::awaitable<bool> verify_password_limited(std::string password, std::string hash);

// The permit limit of later checks; checks that hold or wait for a permit keep theirs.
struct VerificationLimit {
    enum class Kind : std::uint8_t {
        Default,  // as many permits as there are primary threads
        None,     // no permit limit (the pool's threads still bound the derivations)
        Permits,
    };
    Kind kind = Kind::Default;
    std::uint64_t permits = 0;  // Permits only, at least 1
};
void set_verification_limit(VerificationLimit limit);

// What set_verification_limit was given last, and the permits the current limit has (none
// without a limit); for tests and diagnostics.
VerificationLimit verification_limit();
std::optional<std::uint64_t> verification_permits();

// The most checks that run at the same moment: the verification pool's thread count.
unsigned verification_pool_threads();

}  // namespace tarvex::http_basicauth
