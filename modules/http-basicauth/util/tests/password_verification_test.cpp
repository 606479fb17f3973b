/*
 * Checks verify_password against known PBKDF2 strings for four hash functions, first in spellings
 * that must verify, then in malformed ones that must not. The constants hold one password, salt
 * and iteration count, so a test can swap a single field and know that this field decides the
 * result. Two further tests run the awaitable form on an event loop and read back the permit
 * limit, which is state of the whole process.
 */
#include "modules/http-basicauth/util/password_verification.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::http_basicauth {
namespace {

// PBKDF2 of "secret" with the salt "0123456789abcdef" and 1000 iterations, from Python's
// hashlib.pbkdf2_hmac.
constexpr std::string_view SALT = "MDEyMzQ1Njc4OWFiY2RlZg";
// The bare `$pbkdf2$` prefix means SHA-1; its 27 unpadded base64 characters hold the 20-byte key.
const std::string SHA1 = "$pbkdf2$1000$MDEyMzQ1Njc4OWFiY2RlZg$21EupWTmSOvnK3Sp99FL7THUyuQ";
const std::string SHA256 =
    "$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8";
const std::string SHA384 =
    "$pbkdf2-sha384$1000$MDEyMzQ1Njc4OWFiY2RlZg$"
    "eVDzWNErQYr/JEoCjFPOZXdWGmIcca18E+wICUOzN9hPD7d4N/uYHT55WipwHSoc";
const std::string SHA512 =
    "$pbkdf2-sha512$1000$MDEyMzQ1Njc4OWFiY2RlZg$"
    "vgFvU7zWIDgDAUi7d8ayt+cfRiPWVVWfv8iQRsGZaZviWzsSNgWYXEE5PmvI/VELMsOmEbqLz0PKuePNjOk41A==";
// The key field of SHA256 by itself, for building strings that spell the other fields differently.
constexpr std::string_view KEY256 = "tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8";

TEST(VerifyPasswordTest, VerifiesEveryAcceptedForm) {
    // The 16-byte key is the start of KEY256, because PBKDF2 output cut short is a prefix of the
    // longer output. Its last character is Q, not a: 22 characters carry 132 bits for 128 bits of
    // key, and the four left over must be zero.
    const std::vector<std::string> hashes = {
        SHA1,
        SHA256,
        SHA384,
        SHA512,
        fmt::format("$pbkdf2-sha256$i=1000,l=32${}${}", SALT, KEY256),
        fmt::format("$pbkdf2-sha256$i=1000${}==${}=", SALT, KEY256),
        "$pbkdf2-sha256$+1000$MDEyMzQ1Njc4OWFiY2RlZg$tiKWHy4FAGCWE8gn6GtKhQ",  // a 16-byte key
    };
    for (const std::string& hash : hashes) {
        EXPECT_TRUE(verify_password("secret", hash)) << hash;
        EXPECT_FALSE(verify_password("secreT", hash)) << hash;
        EXPECT_FALSE(verify_password("", hash)) << hash;
    }
}

TEST(VerifyPasswordTest, MalformedStringsNeverVerify) {
    const std::vector<std::string> hashes = {
        "secret",
        "$argon2id$v=19$m=65536,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZg$tiKWHy4FAGCWE8gn6GtKhQ",
        fmt::format("$pbkdf2-sha256$i=0${}${}", SALT, KEY256),
        fmt::format("$pbkdf2-sha256$i=1000,l=16${}${}", SALT, KEY256),
        fmt::format("$pbkdf2-sha256$l=32${}${}", SALT, KEY256),
        fmt::format("$pbkdf2-sha256$1000${}${}$", SALT, KEY256),               // six fields
        fmt::format("$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZh${}", KEY256),  // unused bits
        fmt::format("$pbkdf2-sha256$1000$${}", KEY256),                        // empty salt
        fmt::format("$pbkdf2-sha1$1000${}${}", SALT, KEY256),
        SHA256.substr(0, SHA256.size() - 1),  // a different key
    };
    for (const std::string& hash : hashes) {
        EXPECT_FALSE(verify_password("secret", hash)) << hash;
    }
}

TEST(VerifyPasswordTest, TheDummyHashIsARealCheckOfTheDummyPassword) {
    // 15 characters of prefix, 7 for the iterations and their `$`, 22 of salt, one `$` and 43 of
    // key make 88.
    EXPECT_EQ(DUMMY_HASH.size(), 88u);
    EXPECT_TRUE(verify_password(DUMMY_PASSWORD, DUMMY_HASH));
}

TEST(VerifyPasswordLimitedTest, ChecksResolveOnTheirEventLoop) {
    boost::asio::io_context context(1);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(boost::asio::co_spawn(
            context, verify_password_limited(i % 2 == 0 ? "secret" : "wrong", SHA256),
            boost::asio::use_future));
    }
    // The loop has to run before get(): this thread is the only one driving it, so waiting on a
    // future first would block forever.
    context.run();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i].get(), i % 2 == 0);
    }
}

TEST(VerifyPasswordLimitedTest, TheLimitFollowsTheLastSetting) {
    set_verification_limit({VerificationLimit::Kind::Permits, 3});
    EXPECT_EQ(verification_permits(), 3u);
    set_verification_limit({VerificationLimit::Kind::None, 0});
    EXPECT_EQ(verification_permits(), std::nullopt);
    // Ends on the default, so the process-wide limit does not carry over into later tests.
    set_verification_limit({});
    ASSERT_TRUE(verification_permits());
    EXPECT_GE(*verification_permits(), 1u);
    EXPECT_EQ(*verification_permits(), verification_pool_threads());
}

}  // namespace
}  // namespace tarvex::http_basicauth
