#include "modules/http-basicauth/util/password_verification.hpp"
#include "modules/http-basicauth/util/fair_semaphore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::http_basicauth {
namespace {

// PBKDF2 of "secret" with the salt "0123456789abcdef" and 1000 iterations, from Python's
// hashlib.pbkdf2_hmac.
constexpr std::string_view SALT = "MDEyMzQ1Njc4OWFiY2RlZg";
const std::string SHA1 = "$pbkdf2$1000$MDEyMzQ1Njc4OWFiY2RlZg$21EupWTmSOvnK3Sp99FL7THUyuQ";
const std::string SHA256 =
    "$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8";
const std::string SHA384 =
    "$pbkdf2-sha384$1000$MDEyMzQ1Njc4OWFiY2RlZg$"
    "eVDzWNErQYr/JEoCjFPOZXdWGmIcca18E+wICUOzN9hPD7d4N/uYHT55WipwHSoc";
const std::string SHA512 =
    "$pbkdf2-sha512$1000$MDEyMzQ1Njc4OWFiY2RlZg$"
    "vgFvU7zWIDgDAUi7d8ayt+cfRiPWVVWfv8iQRsGZaZviWzsSNgWYXEE5PmvI/VELMsOmEbqLz0PKuePNjOk41A==";
constexpr std::string_view KEY256 = "tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8";

TEST(VerifyPasswordTest, VerifiesEveryAcceptedForm) {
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
        fmt::format("$pbkdf2-sha256$1000${}${}$", SALT, KEY256),  // six fields
        fmt::format("$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZh${}", KEY256),  // unused bits
        fmt::format("$pbkdf2-sha256$1000$${}", KEY256),  // empty salt
        fmt::format("$pbkdf2-sha1$1000${}${}", SALT, KEY256),
        SHA256.substr(0, SHA256.size() - 1),  // a different key
    };
    for (const std::string& hash : hashes) {
        EXPECT_FALSE(verify_password("secret", hash)) << hash;
    }
}

TEST(VerifyPasswordTest, TheDummyHashIsARealCheckOfTheDummyPassword) {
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
    set_verification_limit({});
    ASSERT_TRUE(verification_permits());
    EXPECT_GE(*verification_permits(), 1u);
    EXPECT_EQ(*verification_permits(), verification_pool_threads());
}

// Waiters get their permits in the order they came, and a waiter whose wait is cancelled
// leaves the queue without taking a permit.
TEST(FairSemaphoreTest, ServesWaitersInArrivalOrderAndDropsCancelledOnes) {
    boost::asio::io_context context(1);
    FairSemaphore semaphore(1);
    std::vector<int> order;
    boost::asio::cancellation_signal cancel_second;
    // The first holder keeps its permit until the gate opens, so that the others queue up.
    boost::asio::steady_timer gate(context, boost::asio::steady_timer::time_point::max());
    auto worker = [&](int id) -> boost::asio::awaitable<void> {
        if (!co_await semaphore.acquire()) {
            order.push_back(-id);
            co_return;
        }
        order.push_back(id);
        if (id == 1) {
            co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_await boost::asio::post(context, boost::asio::use_awaitable);
        semaphore.release();
    };
    boost::asio::co_spawn(context, worker(1), boost::asio::detached);
    boost::asio::co_spawn(context, worker(2),
                          boost::asio::bind_cancellation_slot(cancel_second.slot(),
                                                              boost::asio::detached));
    boost::asio::co_spawn(context, worker(3), boost::asio::detached);
    boost::asio::co_spawn(context, worker(4), boost::asio::detached);
    // Everyone has tried once: 1 holds the permit, 2, 3 and 4 wait in that order.
    context.poll();
    ASSERT_EQ(order, std::vector<int>({1}));
    cancel_second.emit(boost::asio::cancellation_type::all);
    context.poll();
    EXPECT_EQ(order, std::vector<int>({1, -2}));
    gate.cancel();
    context.run();
    EXPECT_EQ(order, std::vector<int>({1, -2, 3, 4}));
}

}  // namespace
}  // namespace tarvex::http_basicauth
