/*
 * Builds DNS messages byte by byte to check the answer parser, then checks the strict DNS URL
 * parser, the weights and priorities of SRV backends, and the DNS cache. Answers are made with
 * record and handed to message, which puts a header and one question in front of them. The cache
 * tests run their coroutines on the test's own thread in slices of 50ms and call store or fail
 * between slices, so the order of spawning decides which caller resolves and which one waits.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-proxy/selection/dns_answer.hpp"
#include "modules/http-proxy/selection/dns_cache.hpp"
#include "modules/http-proxy/selection/dns_resolution.hpp"

namespace tarvex::http_proxy::selection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Encodes a dotted name in DNS wire form: a length byte before each label and a zero byte at the
// end, so app.test becomes 3 app 4 test 0, ten bytes. Lengths are not checked; labels must be 1 to
// 63 bytes, as larger length bytes mean something else on the wire.
std::string name(std::string_view dotted) {
    std::string out;
    std::size_t at = 0;
    while (at <= dotted.size()) {
        auto dot = dotted.find('.', at);
        auto label = dotted.substr(at, dot == std::string_view::npos ? dotted.npos : dot - at);
        out.push_back(static_cast<char>(label.size()));
        out.append(label);
        if (dot == std::string_view::npos)
            break;
        at = dot + 1;
    }
    out.push_back('\0');
    return out;
}

// Big-endian, as DNS wants: 0x8180 gives the bytes 0x81 and 0x80. Bits above the low 16 are
// dropped.
std::string u16(unsigned v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
std::string u32(std::uint32_t v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}

// The header is six 16-bit fields: id, flags, then the counts of questions, answers, authority and
// additional records. It takes 12 bytes, so the question name starts at offset 12, which record
// relies on.
std::string message(unsigned flags, std::vector<std::string> answers) {
    std::string m =
        u16(1) + u16(flags) + u16(1) + u16(static_cast<unsigned>(answers.size())) + u16(0) + u16(0);
    m += name("app.test") + u16(1) + u16(1);
    for (auto& a : answers)
        m += a;
    return m;
}

// The owner name is a compression pointer to offset 12, the question name, so a record makes sense
// only inside a message. The length field is taken from rdata, so a test can pass data of the
// wrong size and still get a well-framed record.
std::string record(unsigned type, std::uint32_t ttl, std::string rdata) {
    return std::string("\xc0\x0c", 2) + u16(type) + u16(1) + u32(ttl) +
           u16(static_cast<unsigned>(rdata.size())) + rdata;
}

TEST(DnsAnswer, RecordsWithTheirTtls) {
    // The address needs an explicit length because it holds zero bytes; built from the bare
    // literal, the string would end after 0x0a.
    auto m = message(0x8180, {record(1, 30, std::string("\x0a\x00\x00\x02", 4)),
                              record(5, 60, name("alias.test")),
                              record(33, 7, u16(1) + u16(5) + u16(8080) + name("web1.example"))});
    auto a = parse_dns_answer(m);
    ASSERT_TRUE(a) << a.error();
    // Three records go in and two come out: the CNAME (type 5) is left out, so the SRV record sits
    // at index 1.
    ASSERT_EQ(a->records.size(), 2u);
    EXPECT_EQ(a->records[0].ttl, 30u);
    EXPECT_EQ(std::get<boost::asio::ip::address>(a->records[0].data).to_string(), "10.0.0.2");
    const auto& srv = std::get<SrvRecord>(a->records[1].data);
    EXPECT_EQ(a->records[1].ttl, 7u);
    EXPECT_EQ(srv.priority, 1);
    EXPECT_EQ(srv.weight, 5);
    EXPECT_EQ(srv.port, 8080);
    EXPECT_EQ(srv.target, "web1.example");
}

TEST(DnsAnswer, MalformedMessagesAreErrors) {
    auto good = message(0x8180, {record(1, 30, std::string("\x0a\x00\x00\x02", 4))});
    // Tries each proper prefix, from the empty string to one byte short, so a cut in the header,
    // the question or the record must give an error.
    for (std::size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(parse_dns_answer(good.substr(0, cut))) << cut;
    // A pointer to itself (or forwards) would loop.
    std::string loop = u16(1) + u16(0x8180) + u16(1) + u16(0) + u16(0) + u16(0) + "\xc0\x0c";
    EXPECT_FALSE(parse_dns_answer(loop));
    EXPECT_FALSE(parse_dns_answer(message(0x0100, {})));  // a query, not a response
    // An address record (type 1) needs four bytes of data; this one has three.
    EXPECT_FALSE(parse_dns_answer(message(0x8180, {record(1, 30, "abc")})));
    // The low four bits of the flags are the response code. 3 means that the name does not exist,
    // which still parses as a valid answer and is left to the caller to judge.
    auto nx = parse_dns_answer(message(0x8183, {}));
    ASSERT_TRUE(nx);
    EXPECT_EQ(nx->rcode, 3);
}

TEST(DnsUrl, StrictDnsUrls) {
    struct Case {
        std::string_view url;
        bool ok;
        std::string_view host;
        std::uint16_t port;
        std::string_view path;
    };
    // https without a port gives 443, the brackets are taken off an IPv6 host, and a plus sign
    // before the port is accepted. An upper-case scheme, an empty port and a port above 65535 are
    // refused.
    const Case cases[] = {
        {"https://app.internal", true, "app.internal", 443, ""},
        {"http://app.internal:8080/base/", true, "app.internal", 8080, "/base/"},
        {"http://[fd00::1]:81/x", true, "fd00::1", 81, "/x"},
        {"http://app:+82", true, "app", 82, ""},
        {"app.internal:80", false, "", 0, ""},
        {"HTTP://app", false, "", 0, ""},
        {"http://app:99999", false, "", 0, ""},
        {"http://app:", false, "", 0, ""},
        {"http://[fd00::1", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        auto u = parse_strict_dns_url(c.url);
        ASSERT_EQ(u.has_value(), c.ok) << c.url;
        if (!u)
            continue;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
    }
}

TEST(DnsUrl, SrvWeightsAndPrioritiesSaturate) {
    UpstreamBackend t;
    t.url = "http://web1.example:8080";
    t.dns_status = DnsStatus::Resolved;
    auto templ = make_backend(t);
    UpstreamDefinition d;
    d.weight = 5;
    d.priority = 2;
    // Priorities add up, 1 + 2 = 3, and weights multiply, 0 * 5 = 0.
    auto one = srv_backends({{templ, 1, 0}}, d);
    EXPECT_EQ(one[0]->priority, 3);
    EXPECT_EQ(one[0]->weight, 0u);
    d.weight = 65537;
    // 65535 * 65537 is exactly 4294967295, the largest 32-bit value. With 65538 below, the product
    // no longer fits and is held there instead of wrapping.
    EXPECT_EQ(srv_backends({{templ, 0, 65535}}, d)[0]->weight, 4294967295u);
    d.weight = 65538;
    EXPECT_EQ(srv_backends({{templ, 0, 65535}}, d)[0]->weight, 4294967295u);
    d.priority = 10;
    // 65535 + 10 would wrap to 9 in 16 bits.
    EXPECT_EQ(srv_backends({{templ, 65535, 1}}, d)[0]->priority, 65535);
}

// A valid answer is handed out at once, shared; a missing or expired one is not (the caller
// then waits or refreshes through get).
TEST(DnsCache, FreshValuesOnly) {
    DnsCache<int> cache;
    EXPECT_EQ(cache.fresh("k"), nullptr);
    cache.store("k", 7, 1h);
    auto hit = cache.fresh("k");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, 7);
    cache.store("old", 3, 0s);
    EXPECT_EQ(cache.fresh("old"), nullptr);
    cache.store("k", 8, 1h);
    EXPECT_EQ(*hit, 7);  // a value handed out is not changed by a later store
    EXPECT_EQ(*cache.fresh("k"), 8);
}

TEST(DnsCache, OneLookupPerKeyAndFailedFirstLookupsWakeWaiters) {
    DnsCache<int> cache;
    asio::io_context io;
    std::vector<DnsCache<int>::GetStatus> statuses;
    // The coroutines reach their captures through this lambda object, so it has to outlive both of
    // them.
    auto getter = [&]() -> asio::awaitable<void> {
        auto r = co_await cache.get("k");
        statuses.push_back(r.status);
        if (r.status == DnsCache<int>::GetStatus::Hit) {
            EXPECT_EQ(r.value, 7);
        }
    };
    asio::co_spawn(io, getter(), asio::detached);  // resolves
    asio::co_spawn(io, getter(), asio::detached);  // waits
    // The second getter is still suspended in get, so this ends by its time limit with one status
    // recorded.
    io.run_for(50ms);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], DnsCache<int>::GetStatus::Resolve);
    cache.store("k", 7, 1h);
    io.restart();
    io.run_for(50ms);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1], DnsCache<int>::GetStatus::Hit);

    // A failed first lookup: the waiter gets nothing at once instead of waiting for the sweep.
    statuses.clear();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await cache.get("other");
            statuses.push_back(r.status);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await cache.get("other");
            statuses.push_back(r.status);
        },
        asio::detached);
    // An io_context that ran out of work stays stopped, and a further run would return at once
    // without this call.
    io.restart();
    io.run_for(50ms);
    cache.fail("other");
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(statuses, (std::vector<DnsCache<int>::GetStatus>{DnsCache<int>::GetStatus::Resolve,
                                                               DnsCache<int>::GetStatus::Failed}));
    // An expired value is served stale to the others while one caller refreshes.
    cache.store("old", 1, 0s);
    auto first = [&]() -> asio::awaitable<DnsCache<int>::GetStatus> {
        co_return (co_await cache.get("old")).status;
    };
    auto f1 = asio::co_spawn(io, first(), asio::use_future);
    auto f2 = asio::co_spawn(io, first(), asio::use_future);
    io.restart();
    io.run_for(50ms);
    // get blocks until the coroutine is done, so the io_context has to run before it.
    EXPECT_EQ(f1.get(), DnsCache<int>::GetStatus::Resolve);
    EXPECT_EQ(f2.get(), DnsCache<int>::GetStatus::Hit);
}

TEST(DnsCache, BoundedAtTenThousandEntries) {
    DnsCache<int> cache;
    // Lifetimes grow with the index, which makes k0 the first to expire, then k1.
    for (std::size_t i = 0; i < DNS_CACHE_MAX_ENTRIES; ++i)
        cache.store("k" + std::to_string(i), 1, std::chrono::seconds(100 + i));
    EXPECT_EQ(cache.size(), DNS_CACHE_MAX_ENTRIES);
    cache.store("new", 1, 1h);  // nothing expired: the soonest to expire goes
    EXPECT_EQ(cache.size(), DNS_CACHE_MAX_ENTRIES);
    // k0 made room for the entry above, so this is an insertion into a full cache, not an
    // overwrite.
    cache.store("k0", 1, 1h);
    EXPECT_EQ(cache.size(), DNS_CACHE_MAX_ENTRIES);
}

}  // namespace
}  // namespace tarvex::http_proxy::selection
