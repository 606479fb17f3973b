/*
 * Checks the small pieces around configuration adapters: parsing of "key=value;key=value"
 * parameters, the watch switch read from them, the hash format, load errors and the watcher that
 * reports no changes. All but the watcher test are plain calls with expected values; that one
 * needs an event loop.
 */
#include "core/configuration_adapter.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::core {
namespace {

TEST(AdapterParameters, ParsesPairs) {
    struct Case {
        std::string_view text;
        AdapterParameters expected;
    };
    // Segments end at ';' and split at their first '=', so "k=a=b" gives key k and value "a=b". A
    // segment without '=' is dropped, while an empty key or value is kept. A repeated key takes
    // its last value.
    const Case cases[] = {
        {"", {}},
        {"file=a.conf", {{"file", "a.conf"}}},
        {" file = a.conf ; watch= true;;", {{"file", "a.conf"}, {"watch", "true"}}},
        {"novalue;x=1", {{"x", "1"}}},
        {"k=a=b", {{"k", "a=b"}}},
        {"k=1;k=2", {{"k", "2"}}},
        {"=v", {{"", "v"}}},
        {"k=", {{"k", ""}}},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        {"\xc2\xa0key\xe3\x80\x80=\xe3\x80\x80v\xc2\xa0", {{"key", "v"}}},
        // A multi-byte character that is not white space stays.
        {"k=\xc3\xa9", {{"k", "\xc3\xa9"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_adapter_parameters(c.text), c.expected) << c.text;
    }
}

TEST(AdapterParameters, WatchIsOnOnlyForOneOrTrue) {
    const std::pair<const char*, bool> cases[] = {{"1", true},    {"true", true}, {"TRUE", false},
                                                  {"yes", false}, {"0", false},   {"", false}};
    for (auto [value, on] : cases) {
        EXPECT_EQ(watch_enabled({{"watch", value}}), on) << value;
    }
    // A missing key counts as off, the same as an unrecognised value.
    EXPECT_FALSE(watch_enabled({{"file", "x"}}));
}

TEST(ContentHash, SixteenLowercaseDigits) {
    EXPECT_EQ(format_content_hash(0x2d06800538d394c2ull), "2d06800538d394c2");
    // Short values are padded with zeros on the left: 0xab has two digits and gets fourteen zeros.
    EXPECT_EQ(format_content_hash(0xabull), "00000000000000ab");
}

TEST(ConfigurationLoadError, MessageLeavesOutTheCause) {
    ConfigurationLoadError e(Error("Failed to read", Error("No such file")));
    EXPECT_EQ(e.message(), "Failed to read");
    EXPECT_FALSE(e.is_located());
    auto l = ConfigurationLoadError::located("a.json", 3, 4, "bad");
    ASSERT_TRUE(l.location());
    // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
    EXPECT_EQ(*l.location(), (ConfigurationLoadError::Location{"a.json", 3, 4}));
}

TEST(NoopConfigurationWatcher, NeverCompletesButYieldsToAnotherEvent) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    NoopConfigurationWatcher watcher;
    // Stays -1 if the race never finishes or the coroutine throws, because the detached token
    // discards the outcome.
    int winner = -1;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(io, std::chrono::milliseconds(30));
            // changed() has to suspend for the timer to get its turn, and has to end when ||
            // cancels it, or io.run() would not return.
            auto r = co_await (watcher.changed() || timer.async_wait(boost::asio::use_awaitable));
            winner = static_cast<int>(r.index());
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(winner, 1);
}

}  // namespace
}  // namespace tarvex::core
