/*
 * Follows on-demand certificates from a handshake for an unknown name to a configuration ready for
 * issuance. The resolver looks a name up and queues a request when there is no certificate; a
 * background task filters requests by port and host pattern, bounds them with a set of known
 * pairs, and builds a configuration whose slot the resolver later reads. Names are also recorded
 * in a cache folder under a lock and turned into configurations again at startup. The name map,
 * the request channel and the configuration list are the state these parts share.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/on_demand.hpp"

namespace tarvex::tls_acme {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end on an event loop of its own and returns its result. The loop stops
// once no work is left, so get does not wait, and an exception from the coroutine is rethrown
// here.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

// Returns a path that does not exist yet; the code under test creates it on its first write.
std::filesystem::path temp_folder(const std::string& name) {
    auto path = std::filesystem::temp_directory_path() /
                ("tarvex-on-demand-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    return path;
}

TEST(OnDemandPattern, AWildcardCoversExactlyOneMoreLabel) {
    struct Case {
        std::string_view pattern, name;
        bool matches;
    };
    // The star stands for one label that is not empty, so od.test, a.b.od.test and .od.test all
    // fail. The comparison is case-sensitive, for exact patterns too. "*" without a dot is no
    // wildcard and is compared as plain text.
    for (const Case& c : std::vector<Case>{
             {"*.od.test", "a.od.test", true},
             {"*.od.test", "od.test", false},
             {"*.od.test", "a.b.od.test", false},
             {"*.od.test", "A.OD.TEST", false},
             {"*.od.test", ".od.test", false},
             {"exact.test", "exact.test", true},
             {"exact.test", "Exact.test", false},
             {"*.", "a.", true},
             {"*", "a", false},
         }) {
        EXPECT_EQ(on_demand_pattern_matches(c.pattern, c.name), c.matches)
            << c.pattern << " / " << c.name;
    }
}

TEST(OnDemandApprovalUrl, AddsTheEncodedNameToTheQuery) {
    struct Case {
        std::string_view url, name, expected;
    };
    // The name joins with ? or, if a query is already there, with &. An empty path becomes /
    // first. Letters, digits and - . _ ~ stay as they are, and other bytes are encoded one by one,
    // so an accented letter of two bytes turns into %C3%A9.
    for (const Case& c : std::vector<Case>{
             {"http://ask.test/check", "a.example", "http://ask.test/check?domain=a.example"},
             {"http://ask.test/check?token=1", "a.example",
              "http://ask.test/check?token=1&domain=a.example"},
             {"http://ask.test", "a.example", "http://ask.test/?domain=a.example"},
             {"https://ask.test:8443/", "*.x_y~z-1", "https://ask.test:8443/?domain=%2A.x_y~z-1"},
             {"http://ask.test/c", "a b/\xc3\xa9", "http://ask.test/c?domain=a%20b%2F%C3%A9"},
         }) {
        auto url = append_domain_query(c.url, c.name);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(*url, c.expected);
    }
    auto bad = append_domain_query("not a url", "a.example");
    ASSERT_FALSE(bad);
    // Only the start is compared, because the rest of the message depends on why the URL could not
    // be read.
    EXPECT_TRUE(bad.error().message().starts_with(
        "Error while formatting the URL for on-demand TLS request: "));
}

TEST(OnDemandNameList, ReadsOnlyArraysOfTextAndWritesCompactJson) {
    auto names = parse_name_list(R"([ "a.example" , "b\"c" ])");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"a.example", "b\"c"}));
    EXPECT_EQ(write_name_list(*names), R"(["a.example","b\"c"])");
    EXPECT_EQ(write_name_list({}), "[]");
    // One element that is not text refuses the whole list, so a damaged file yields no partial set
    // of names.
    for (std::string_view bad : {"", "{}", "[1]", R"(["a", null])", R"(["a")", "\"a\""}) {
        EXPECT_FALSE(parse_name_list(bad)) << bad;
    }
}

TEST(OnDemandNameList, KeyNamesThePortAndPattern) {
    EXPECT_EQ(hostname_cache_key(443, "*.od.test"), "hostname_" + cache_key_hash("443;*.od.test"));
    // Without a pattern the hashed text is the port alone, with no separator after it.
    EXPECT_EQ(hostname_cache_key(443, std::nullopt), "hostname_" + cache_key_hash("443"));
    EXPECT_NE(hostname_cache_key(443, "*.od.test"), hostname_cache_key(8443, "*.od.test"));
}

TEST(OnDemandKnownPairs, ArePerPortAndBounded) {
    KnownPairs known;
    EXPECT_EQ(known.insert("a.test", 443), KnownPairs::Insert::Added);
    EXPECT_EQ(known.insert("a.test", 443), KnownPairs::Insert::Known);
    EXPECT_EQ(known.insert("a.test", 8443), KnownPairs::Insert::Added);
    // Two pairs are stored already, so counting from size() fills the set exactly to its bound.
    for (std::size_t i = known.size(); i < kMaxKnownPairs; ++i) {
        ASSERT_EQ(known.insert("n" + std::to_string(i), 1), KnownPairs::Insert::Added);
    }
    // None of the stored pairs was refused, so there is nothing to give up and the new one is
    // turned away.
    EXPECT_EQ(known.insert("one-more.test", 443), KnownPairs::Insert::Full);
    // Names already known are still recognised as such.
    EXPECT_EQ(known.insert("a.test", 8443), KnownPairs::Insert::Known);
    EXPECT_EQ(known.size(), kMaxKnownPairs);
}

TEST(OnDemandKnownPairs, RefusedPairsGiveWayToNewOnesOnceTheBoundIsReached) {
    KnownPairs known;
    ASSERT_EQ(known.insert("kept.test", 443), KnownPairs::Insert::Added);
    for (std::size_t i = known.size(); i < kMaxKnownPairs; ++i) {
        const std::string name = "n" + std::to_string(i) + ".test";
        ASSERT_EQ(known.insert(name, 443), KnownPairs::Insert::Added);
        // Refusing marks the pair but keeps it in place, so the set still grows to its bound in
        // this loop.
        known.refuse(name, 443);
    }
    // Refused pairs are still known until room is needed.
    EXPECT_EQ(known.insert("n5.test", 443), KnownPairs::Insert::Known);
    EXPECT_EQ(known.insert("new.test", 443), KnownPairs::Insert::Added);
    // The accepted pair outlives the refused ones; a refused one can be asked about again.
    EXPECT_EQ(known.insert("kept.test", 443), KnownPairs::Insert::Known);
    EXPECT_EQ(known.insert("n5.test", 443), KnownPairs::Insert::Added);
    // Making room for new.test dropped the refused pairs together, not one at a time. What remains
    // is kept.test, new.test and the n5.test added again.
    EXPECT_EQ(known.size(), 3u);
}

TEST(OnDemandResolver, ServesIssuedNamesAndQueuesOthersWithinTheBound) {
    auto names = std::make_shared<OnDemandNameMap>();
    // The system executor needs no event loop, so the resolver and the drain below can be tested
    // from plain synchronous code.
    auto channel =
        std::make_shared<OnDemandChannel>(asio::system_executor(), kOnDemandQueueCapacity);
    OnDemandResolver resolver(names, channel, 8443);
    // Empties the queue without waiting: try_receive calls the handler at once if a request is
    // there and returns false when none is left.
    const auto drain = [&] {
        std::vector<OnDemandRequest> out;
        while (channel->try_receive(
            [&](boost::system::error_code, OnDemandRequest r) { out.push_back(std::move(r)); })) {
        }
        return out;
    };

    // No server name: the empty name is looked up and nothing is queued.
    EXPECT_EQ(resolver.resolve(tls::ClientHello{}), nullptr);
    EXPECT_TRUE(drain().empty());

    // An unknown name is queued every time it is asked for.
    tls::ClientHello hello{std::string_view("a.od.test"), {}};
    EXPECT_EQ(resolver.resolve(hello), nullptr);
    EXPECT_EQ(resolver.resolve(hello), nullptr);
    auto queued = drain();
    // The resolver does not filter repeats; that is left to the receiving side, which has the set
    // of known pairs.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].server_name, "a.od.test");
    EXPECT_EQ(queued[0].port, 8443);

    // Registered but not issued yet: still queued. Issued: served, nothing queued.
    auto slot = std::make_shared<CertificateSlot>();
    // The map holds the slot, not the certificate, so filling the slot later makes the name
    // servable without another insert.
    names->insert("a.od.test", slot);
    EXPECT_EQ(resolver.resolve(hello), nullptr);
    EXPECT_EQ(drain().size(), 1u);
    auto key = std::make_shared<const tls::CertifiedKey>();
    slot->set(key);
    EXPECT_EQ(resolver.resolve(hello), key);
    EXPECT_TRUE(drain().empty());

    // Registering the name again replaces its entry.
    names->insert("a.od.test", std::make_shared<CertificateSlot>());
    // The new slot is empty, so the certificate in the old one is out of reach and the name is
    // queued again.
    EXPECT_EQ(resolver.resolve(hello), nullptr);
    EXPECT_EQ(names->size(), 1u);
    // Discards the request just queued, so that the emptiness check after the invalid names counts
    // those alone.
    drain();

    // Names no certificate can carry are not queued: control bytes, blanks, shell syntax,
    // empty labels, overlong names.
    for (std::string_view junk :
         {std::string_view("a\x1b[2J.od.test"), std::string_view("a b.od.test"),
          std::string_view("a\n.od.test"), std::string_view("$(id).od.test"),
          std::string_view("a;id.od.test"), std::string_view("a`id`.od.test"),
          std::string_view("a..od.test"), std::string_view(".od.test"),
          std::string_view("a.od.test."), std::string_view("*.od.test"),
          std::string_view("a\"b.od.test")}) {
        EXPECT_EQ(resolver.resolve(tls::ClientHello{junk, {}}), nullptr);
    }
    // DNS limits a label to 63 characters and this one has 64.
    const std::string long_label = std::string(64, 'a') + ".od.test";
    EXPECT_EQ(resolver.resolve(tls::ClientHello{std::string_view(long_label), {}}), nullptr);
    // A single label of 254 characters breaks the label limit as well as the 253-character limit
    // for a whole name.
    const std::string overlong(254, 'a');
    EXPECT_EQ(resolver.resolve(tls::ClientHello{std::string_view(overlong), {}}), nullptr);
    EXPECT_TRUE(drain().empty());

    // A flood of names never queues more than the bound, and never blocks.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "n" + std::to_string(i) + ".od.test";
        EXPECT_EQ(resolver.resolve(tls::ClientHello{std::string_view(name), {}}), nullptr);
    }
    // Exactly the capacity remains from 3000 requests; the surplus was dropped while the
    // handshakes went on.
    EXPECT_EQ(drain().size(), kOnDemandQueueCapacity);

    // A closed channel drops requests quietly.
    channel->close();
    EXPECT_EQ(resolver.resolve(hello), nullptr);
}

// Stands for one on-demand block. The save paths are filled in so that a test can tell whether
// they are carried over to the configuration of a single name.
AcmeOnDemandConfig make_template(std::uint16_t port, std::optional<std::filesystem::path> cache) {
    AcmeConfig settings;
    settings.cache_folder = cache;
    settings.save_paths =
        std::make_pair(std::filesystem::path("/x.pem"), std::filesystem::path("/x.key"));
    AcmeOnDemandConfig t;
    t.port = port;
    t.host_pattern = "*.od.test";
    t.cache_folder = cache;
    t.settings = std::move(settings);
    return t;
}

TEST(OnDemandTask, NamesNoBlockCoversDoNotUseUpTheRoomForCoveredOnes) {
    asio::io_context io;
    auto channel = std::make_shared<OnDemandChannel>(io.get_executor(), kOnDemandQueueCapacity);
    auto configs = std::make_shared<ConfigurationList>();
    auto names = std::make_shared<OnDemandNameMap>();
    std::vector<std::shared_ptr<const AcmeOnDemandConfig>> templates{
        std::make_shared<const AcmeOnDemandConfig>(make_template(443, std::nullopt))};
    asio::co_spawn(
        io,
        acme_on_demand_task(templates, channel, configs, KnownPairs{}, names, [] { return false; }),
        asio::detached);
    // More made-up names than the bound of known pairs: another suffix, a name with no dot,
    // the covered suffix itself, and a covered name on a port without an on-demand block.
    std::vector<OnDemandRequest> requests;
    // The loop runs one past the bound, so each of the three kinds alone would fill the set of
    // known pairs if uncovered names were entered in it.
    for (std::size_t i = 0; i <= kMaxKnownPairs; ++i) {
        const std::string n = std::to_string(i);
        requests.push_back({"n" + n + ".elsewhere.test", 443});
        requests.push_back({"n" + n, 443});
        requests.push_back({"a" + n + ".od.test", 8443});
    }
    requests.push_back({"od.test", 443});
    // This is the one covered request, and it comes last, so it succeeds only if none of the
    // earlier ones took up the room.
    requests.push_back({"a.od.test", 443});
    // Both parameters are taken by value, so the coroutine owns the channel handle and the
    // requests after the calling statement has ended.
    auto feed = [](std::shared_ptr<OnDemandChannel> to,
                   std::vector<OnDemandRequest> all) -> asio::awaitable<void> {
        for (OnDemandRequest& r : all) {
            // Unlike the resolver, which drops requests when the queue is full, this send waits
            // for space, so the task sees the complete list.
            co_await to->async_send(boost::system::error_code{}, std::move(r), asio::use_awaitable);
        }
    };
    asio::co_spawn(io, feed(channel, std::move(requests)), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs the loop in short slices and stops as soon as a configuration appears; the deadline
    // keeps a failure from hanging the test.
    while (configs->snapshot().empty() && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
    }
    // Closing completes a pending receive with an error, and the extra second of running gives the
    // task time to react before the io_context goes away.
    channel->close();
    io.run_for(std::chrono::seconds(1));
    const auto issued = configs->snapshot();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued.front()->domain_names.front(), "a.od.test");
    EXPECT_EQ(issued.front()->port, 443);
    EXPECT_NE(names->find("a.od.test"), nullptr);
}

TEST(OnDemandConfig, KeepsEachPortsCertificateApartAndSharesTheBlocksHint) {
    const auto folder = temp_folder("config");
    OnDemandNameMap names;
    const auto t443 = make_template(443, folder);
    const auto t8443 = make_template(8443, folder);
    auto a = build_on_demand_config("a.example", t443, names);
    auto b = build_on_demand_config("a.example", t8443, names);
    EXPECT_EQ(a->domain_names, std::vector<std::string>{"a.example"});
    // The account stays in the block's own folder, so names under the block can share it, while
    // certificates go to a subfolder hashed from port and name, such as "443-a.example".
    EXPECT_EQ(*a->account_cache_folder, folder);
    EXPECT_EQ(*a->cache_folder, folder / cache_key_hash("443-a.example"));
    EXPECT_EQ(*b->cache_folder, folder / cache_key_hash("8443-a.example"));
    // The template has save paths, but they are dropped: with them, the names of a block would all
    // write to the same two files.
    EXPECT_FALSE(a->save_paths);
    EXPECT_EQ(a->port, 443);
    EXPECT_EQ(a->failure_hint, t443.settings.failure_hint);
    EXPECT_NE(a->slot, b->slot);
    // The later registration owns the name.
    EXPECT_EQ(names.find("a.example"), b->slot);

    auto memory = build_on_demand_config("m.example", make_template(443, std::nullopt), names);
    // Without a cache folder in the template neither path is made up, and the configuration works
    // from memory.
    EXPECT_FALSE(memory->cache_folder);
    EXPECT_FALSE(memory->account_cache_folder);
}

TEST(OnDemandNameList, RecordingAppendsOnceReplacesJunkAndLeavesNoLock) {
    const auto folder = temp_folder("record");
    const auto t = make_template(443, folder);
    const std::string key = hostname_cache_key(443, "*.od.test");
    run(record_on_demand_name(t, "a.od.test"));
    run(record_on_demand_name(t, "b.od.test"));
    // The repeated name leaves the list unchanged, so the order is that of the first recording.
    run(record_on_demand_name(t, "a.od.test"));
    EXPECT_EQ(cache_read_file(folder, key), R"(["a.od.test","b.od.test"])");
    struct stat st {};
    ASSERT_EQ(::stat((folder / key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An unfinished array cannot be read, so the next recording starts a fresh list with its own
    // name instead of failing.
    ASSERT_TRUE(cache_write_file(folder, key, R"(["a.od.test", 7)"));
    run(record_on_demand_name(t, "c.od.test"));
    EXPECT_EQ(cache_read_file(folder, key), R"(["c.od.test"])");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("lock_")) << entry.path();
    }

    // A lock file another holder keeps is waited for (3 s), then the name is recorded anyway.
    { std::ofstream(folder / ("lock_" + key)) << R"({"owner":"peer"})"; }
    const auto before = std::chrono::steady_clock::now();
    run(record_on_demand_name(t, "d.od.test"));
    // The wait is measured on a steady clock, which changes to the system time cannot shorten or
    // stretch.
    EXPECT_GE(std::chrono::steady_clock::now() - before, kNameListLockBudget);
    EXPECT_EQ(cache_read_file(folder, key), R"(["c.od.test","d.od.test"])");
    // The peer's file is not ours to remove.
    EXPECT_TRUE(std::filesystem::exists(folder / ("lock_" + key)));
    std::filesystem::remove_all(folder);
}

TEST(OnDemandPreload, BuildsOneConfigurationPerListedName) {
    const auto folder = temp_folder("preload");
    // Three blocks for three outcomes: a readable list, no cache folder, and a list file that is
    // not JSON. Just the first produces configurations, and the other two do not stop the preload.
    std::vector<std::shared_ptr<const AcmeOnDemandConfig>> templates{
        std::make_shared<const AcmeOnDemandConfig>(make_template(443, folder)),
        std::make_shared<const AcmeOnDemandConfig>(make_template(8443, std::nullopt)),
        std::make_shared<const AcmeOnDemandConfig>(make_template(9443, folder))};
    ASSERT_TRUE(cache_write_file(folder, hostname_cache_key(443, "*.od.test"),
                                 R"(["a.od.test","b.od.test"])"));
    ASSERT_TRUE(cache_write_file(folder, hostname_cache_key(9443, "*.od.test"), "junk"));
    OnDemandNameMap names;
    ConfigurationList list;
    run(preload_on_demand_names(templates, names, list));
    const auto configs = list.snapshot();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0]->domain_names.front(), "a.od.test");
    EXPECT_EQ(configs[1]->domain_names.front(), "b.od.test");
    EXPECT_EQ(configs[1]->port, 443);
    // The map and the configuration share one slot, so a certificate set through the configuration
    // becomes visible to lookups by name.
    EXPECT_EQ(names.find("b.od.test"), configs[1]->slot);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarvex::tls_acme
