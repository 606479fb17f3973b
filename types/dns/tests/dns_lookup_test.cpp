/*
 * Drives the DNS lookup, update and signature code against a real local server, then checks the
 * wire format and the signature rules on messages built in memory. The NamedTest cases share one
 * server started per suite; each asynchronous call goes through run(), which turns it into a
 * blocking one, and each signed change goes through update(). Because the zones outlive a single
 * test, a test that adds a record also deletes it. The DnsMessage cases need no server and fix
 * exact error texts, so rewording an error in the library breaks them.
 */
#include "types/dns/dns_lookup.hpp"
#include "types/dns/dns_message.hpp"

#include <ctime>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/base64.hpp"
#include "types/dns/tests/named_fixture.hpp"

namespace tarvex::dns {
namespace {

namespace asio = boost::asio;

// Drives one coroutine to its end on an io_context of its own. io.run() must come before
// future.get(): this thread is the only one that advances the coroutine, so waiting on the future
// first would block forever. An exception thrown inside the coroutine comes out of get() and fails
// the test.
template <typename Awaitable>
auto run(Awaitable awaitable) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    io.run();
    return future.get();
}

// Turns the fixture's text key into the library's form: the name in wire format and the secret as
// raw bytes instead of base64. The two smaller algorithms are matched by name and any other text
// becomes HmacSha512, so a fourth algorithm in the fixture needs its own branch here.
TsigKey key_of(const testing::TestKey& test_key) {
    auto secret = platform::decode_base64_padded(test_key.secret);
    TsigKey key;
    key.name_wire = *encode_name(test_key.name);
    key.secret.assign(secret->begin(), secret->end());
    key.algorithm = test_key.algorithm == "hmac-sha256"   ? TsigAlgorithm::HmacSha256
                    : test_key.algorithm == "hmac-sha384" ? TsigAlgorithm::HmacSha384
                                                          : TsigAlgorithm::HmacSha512;
    return key;
}

class NamedTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the cost of generating keys and starting
    // the server is paid once. Tests therefore see each other's zone changes.
    static void SetUpTestSuite() { named_ = new testing::NamedServer(); }
    static void TearDownTestSuite() {
        delete named_;
        named_ = nullptr;
    }

    // The server's port is set twice: in the server's endpoint, for the queries sent to it, and as
    // nameserver_port, because an address record found for a nameserver carries no port.
    ResolverConfig config() const {
        ResolverConfig c;
        c.servers.emplace_back(asio::ip::make_address("127.0.0.1"), named_->port());
        c.nameserver_port = named_->port();
        c.timeout = std::chrono::seconds(2);
        return c;
    }

    // Sends one signed update; the rcode, or the transport or signature error.
    tl::expected<std::uint8_t, std::string> update(const TsigKey& key, std::string_view zone,
                                                   const std::function<void(UpdateBuilder&)>& fill,
                                                   bool verify = true) const {
        // The builder takes the zone to be changed, not the record's name; the records come from
        // the fill callback, which has to run before finish() yields the message.
        UpdateBuilder builder(random_message_id(), *encode_name(zone));
        fill(builder);
        std::string message = builder.finish();
        // tsig_sign extends the message in place, so it has to run after finish() and before
        // sending. Its MAC is kept because the answer's signature also covers the request's MAC,
        // which is why tsig_verify below takes it.
        const std::string mac =
            tsig_sign(message, key, static_cast<std::uint64_t>(std::time(nullptr)));
        auto answer = run(
            dns_exchange(config().servers[0], DnsTransport::Tcp, message, std::chrono::seconds(5)));
        if (!answer) {
            return tl::unexpected(answer.error());
        }
        if (verify) {
            if (auto checked = tsig_verify(*answer, key, mac, std::time(nullptr)); !checked) {
                return tl::unexpected(checked.error());
            }
        }
        // A refusal by the server is still a value here: callers have to compare the rcode with
        // no_error, as a present result only says that the exchange and the signature were good.
        return parse_message(*answer)->rcode;
    }

    // TXT data is a length byte followed by the text: "x" becomes the two bytes 01 78, and the 29
    // characters of "token with spaces hmac-sha256" get 1D in front. One length byte limits the
    // text to 255 bytes.
    static std::string txt_rdata(std::string_view text) {
        std::string out(1, static_cast<char>(text.size()));
        out += text;
        return out;
    }

    static testing::NamedServer* named_;
};

testing::NamedServer* NamedTest::named_ = nullptr;

// The lookup climbs from the full name towards the root until a zone answers with its SOA, then
// splits the name there. For a.b.c.example.test the zone is example.test, leaving a.b.c as the
// relative part. A trailing dot in the input changes neither half.
TEST_F(NamedTest, FindZoneTakesTheLongestSuffixWithAnSoaAnswer) {
    const ResolverConfig c = config();
    const struct {
        std::string_view name;
        std::string_view relative;
        std::string_view zone;
    } cases[] = {
        {"_acme-challenge.www.example.test", "_acme-challenge.www", "example.test"},
        {"_acme-challenge.www.example.test.", "_acme-challenge.www", "example.test"},
        {"example.test", "", "example.test"},
        {"a.b.c.example.test", "a.b.c", "example.test"},
        // The subzone is delegated: its own SOA wins over the parent's.
        {"_acme-challenge.sub.example.test", "_acme-challenge", "sub.example.test"},
        {"x.y.sub.example.test.", "x.y", "sub.example.test"},
        // Nothing owns an SOA (the server refuses other zones): the whole name.
        {"www.elsewhere.invalid", "", "www.elsewhere.invalid"},
    };
    for (const auto& t : cases) {
        auto [relative, zone] = run(find_zone(t.name, &c));
        EXPECT_EQ(relative, t.relative) << t.name;
        EXPECT_EQ(zone, t.zone) << t.name;
    }

    // A server that does not answer ends like one that knows no zone: the whole name comes back as
    // the zone, without its trailing dot. The short timeout keeps this case from waiting the two
    // seconds of config().
    ResolverConfig silent = c;
    silent.servers[0].port(testing::free_port());
    silent.timeout = std::chrono::milliseconds(200);
    auto [relative, zone] = run(find_zone("www.example.test.", &silent));
    EXPECT_EQ(relative, "");
    EXPECT_EQ(zone, "www.example.test");
}

TEST_F(NamedTest, SignedUpdatesWithEachAlgorithmAndPropagation) {
    const ResolverConfig c = config();
    // The name itself does not exist in the zone, so the nameservers have to come from the
    // enclosing example.test. The one expected address must carry the test port taken from
    // nameserver_port.
    auto nameservers = run(find_authoritative_nameservers("_acme-challenge.www.example.test", &c));
    ASSERT_TRUE(nameservers) << nameservers.error();
    ASSERT_EQ(nameservers->size(), 1u);
    EXPECT_EQ((*nameservers)[0].name, "ns1.example.test");
    ASSERT_EQ((*nameservers)[0].addresses.size(), 1u);
    EXPECT_EQ((*nameservers)[0].addresses[0].port(), named_->port());

    // Each round uses its own owner name, so a record left by one algorithm cannot satisfy the
    // check of the next. The propagation check runs before the add, after it, with a wrong value,
    // and after the removal, so a check with a constant answer would fail.
    for (const char* algorithm : {"hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
        const TsigKey key = key_of(named_->key(algorithm));
        const std::string name = std::string("_acme-challenge.") + algorithm + ".example.test";
        const std::string value = std::string("token with spaces ") + algorithm;
        EXPECT_FALSE(run(check_txt_propagation(*nameservers, name, value, &c)));
        auto added = update(key, "example.test", [&](UpdateBuilder& b) {
            b.add_record(*encode_name(name), rr::TXT, 60, txt_rdata(value));
        });
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(added) << algorithm << ": " << added.error() << named_->log();
        EXPECT_EQ(*added, rcode::no_error);
        EXPECT_TRUE(run(check_txt_propagation(*nameservers, name, value, &c))) << algorithm;
        EXPECT_FALSE(run(check_txt_propagation(*nameservers, name, "other", &c)));

        auto removed = update(key, "example.test", [&](UpdateBuilder& b) {
            b.delete_rrset(*encode_name(name), rr::TXT);
        });
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_FALSE(run(check_txt_propagation(*nameservers, name, value, &c)));
    }
    // An empty list has nothing to disagree.
    EXPECT_TRUE(run(check_txt_propagation({}, "x.example.test", "v", &c)));
}

TEST_F(NamedTest, WrongSecretAndUnknownKeyAreErrors) {
    TsigKey key = key_of(named_->key("hmac-sha256"));
    // Flipping one bit keeps the key's name and algorithm valid: the server finds the key but
    // computes another MAC, which gives BADSIG.
    key.secret[0] ^= 1;
    auto wrong = update(key, "example.test", [&](UpdateBuilder& b) {
        b.add_record(*encode_name("bad.example.test"), rr::TXT, 60, txt_rdata("x"));
    });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "the server rejected the signature (BADSIG)");

    TsigKey unknown = key_of(named_->key("hmac-sha256"));
    // Here the secret is right and only the name is foreign, so the server has no key to check
    // against and answers BADKEY.
    unknown.name_wire = *encode_name("no-such-key");
    auto missing = update(unknown, "example.test", [&](UpdateBuilder& b) {
        b.add_record(*encode_name("bad.example.test"), rr::TXT, 60, txt_rdata("x"));
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the server does not know the key (BADKEY)");
}

TEST(DnsMessage, AnswerTsigMustVerify) {
    // The last field is the allowed clock difference in seconds. Signed at 1000, the answer passes
    // at 1059 (59 seconds off) and fails at 1061 (61 seconds off).
    TsigKey key{*encode_name("k"), "secret-bytes", TsigAlgorithm::HmacSha256, 60};
    // A request and a hand-made signed answer to it.
    std::string request = *build_query(7, "x.test", rr::TXT, false);
    const std::string mac = tsig_sign(request, key, 1000);

    std::string answer = *build_query(7, "x.test", rr::TXT, false);
    // The top bit of the third header byte marks a message as a response.
    answer[2] = static_cast<char>(0x80);
    // The copy gets the signature while answer stays unsigned for the "not signed" case further
    // down.
    std::string fixed = answer;
    tsig_sign(fixed, key, 1000, mac);

    EXPECT_TRUE(tsig_verify(fixed, key, mac, 1000));
    EXPECT_TRUE(tsig_verify(fixed, key, mac, 1059));
    EXPECT_EQ(tsig_verify(fixed, key, mac, 1061).error(),
              "the answer's signing time is outside the allowed window");
    EXPECT_EQ(tsig_verify(answer, key, mac, 1000).error(), "the answer is not signed");
    std::string tampered = fixed;
    // This byte holds the rcode in its low bits. Changing it leaves the record counts and lengths
    // intact, so the message still parses and only the MAC can give the change away.
    tampered[3] ^= 0x01;
    EXPECT_EQ(tsig_verify(tampered, key, mac, 1000).error(),
              "the answer's signature does not verify");
    TsigKey other = key;
    other.secret = "other";
    EXPECT_EQ(tsig_verify(fixed, other, mac, 1000).error(),
              "the answer's signature does not verify");
    other = key;
    other.algorithm = TsigAlgorithm::HmacSha512;
    EXPECT_EQ(tsig_verify(fixed, other, mac, 1000).error(),
              "the answer is signed with another algorithm");
    EXPECT_EQ(tsig_verify(fixed + "x", key, mac, 1000).error(),
              "bytes follow the answer's TSIG record");
}

TEST(DnsMessage, MalformedMessagesAreErrors) {
    // Twelve bytes are a full DNS header. With an answer count of one and no questions, the parser
    // expects a record to begin at offset 12, where each case below puts a different broken one.
    std::string header(12, '\0');
    header[7] = 1;  // one answer
    // The explicit lengths keep the zero bytes inside the literals, which a plain C string would
    // cut off. The literals are split because "a" and "b" are hex digits and would otherwise join
    // the escape before them. The pointer C0 0C refers to offset 12, which is its own position, so
    // following it would never end.
    const struct {
        std::string message;
        std::string_view error;
    } cases[] = {
        {"short", "message shorter than its header"},
        {header, "name runs past the message"},
        {header + std::string("\xC0\x0C", 2), "name pointer does not point backwards"},
        {header + std::string("\x05"
                              "ab",
                              3),
         "label runs past the message"},
        {header + std::string("\x40", 1), "unknown label type"},
        {header + std::string("\x01"
                              "a\x00\x00\x10\x00\x01",
                              7),
         "record header runs past the message"},
        {header + std::string("\x00\x00\x10\x00\x01\x00\x00\x00\x3C\x00\x05"
                              "ab",
                              13),
         "record data runs past the message"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_message(c.message);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
    // 64 characters are one more than a label may have.
    EXPECT_EQ(encode_name(std::string(64, 'a')).error(),
              "label longer than 63 bytes in name '" + std::string(64, 'a') + "'");
    EXPECT_EQ(encode_name("a..b").error(), "empty label in name 'a..b'");
    // Each label is written as its length and its bytes, closed by a zero byte. The case is kept
    // and the final dot adds no further label.
    EXPECT_EQ(*encode_name("A.b."), std::string("\x01"
                                                "A\x01"
                                                "b\x00",
                                                5));
    EXPECT_EQ(*encode_name(""), std::string(1, '\0'));
}

}  // namespace
}  // namespace tarvex::dns
