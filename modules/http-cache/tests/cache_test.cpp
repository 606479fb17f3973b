/*
 * Exercises the cache from header parsing to storage: directives, lifetimes, storability, variant
 * keys, conditional requests, the record format, the on-disk journal and snapshot, the bounds of
 * the zone store, purge matching and key fingerprints. Most cases feed literal header fields
 * through the `headers` helper into a parsing or decision function and compare the result. The
 * store and persistence tests build their own zones, so they share no cache state. The
 * failed-write test is the exception to watch: for a while it changes the file size limit and a
 * signal handler of the whole process.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "modules/http-cache/policy/cache_control.hpp"
#include "modules/http-cache/store/persist/record.hpp"
#include "modules/http-cache/store/persist/writer.hpp"
#include "modules/http-cache/store/zone_store.hpp"

namespace tarvex::http_cache {
namespace {

// Appends rather than sets, so a name given twice stays two fields; the tests on repeated fields
// depend on that.
http::HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
    http::HeaderMap out;
    for (const auto& [name, value] : fields) {
        out.append(std::string(name), std::string(value));
    }
    return out;
}

TEST(CacheControl, ResponseDirectives) {
    auto cc = parse_cache_control(headers({{"Cache-Control", "MAX-AGE=60, Public"}}));
    EXPECT_EQ(cc.max_age, 60u);
    EXPECT_TRUE(cc.public_);
    // The same text in the LiteSpeed field leaves public_ unset, where the general parser above
    // accepts the mixed-case "Public".
    EXPECT_FALSE(parse_litespeed_cache_control(
                     headers({{"X-LiteSpeed-Cache-Control", "MAX-AGE=60, Public"}}))
                     ->public_);
    // An unusable later value does not displace a good earlier one, while in the next check a good
    // later field does: 7 wins over 5.
    EXPECT_EQ(parse_cache_control(headers({{"Cache-Control", "max-age=10, max-age=abc"}})).max_age,
              10u);
    EXPECT_EQ(parse_cache_control(
                  headers({{"Cache-Control", "max-age=5"}, {"Cache-Control", "max-age=7"}}))
                  .max_age,
              7u);
    // Signed, empty, fractional, too large for 64 bits and quoted: each must leave max_age absent,
    // not 0, which would read as an explicit lifetime.
    for (const char* bad : {"max-age=-1", "max-age=", "max-age=1.5", "max-age=99999999999999999999",
                            "max-age=\"5\""}) {
        EXPECT_FALSE(parse_cache_control(headers({{"Cache-Control", bad}})).max_age) << bad;
    }
    // A leading plus is tolerated, unlike the minus above.
    EXPECT_EQ(parse_cache_control(headers({{"Cache-Control", "max-age=+30"}})).max_age, 30u);
    auto fields =
        parse_cache_control(headers({{"Cache-Control", "no-cache=\"Set-Cookie, X-Foo\""}}));
    // With a field list the directive concerns only the named fields, lowercased here, and the
    // response as a whole is not marked no-cache.
    EXPECT_EQ(fields.no_cache_fields, (std::vector<std::string>{"set-cookie", "x-foo"}));
    EXPECT_FALSE(fields.no_cache);
    // An empty list names nothing and falls back to the plain directive.
    EXPECT_TRUE(parse_cache_control(headers({{"Cache-Control", "no-cache=\"\""}})).no_cache);
    // A private field list names fields a shared copy goes without; it makes nothing private.
    auto qualified = parse_cache_control(
        headers({{"Cache-Control", "private=\"X-Secret, X-Token\", no-cache=\"a\""}}));
    // The names from `private` and `no-cache` end up in the same list.
    EXPECT_EQ(qualified.no_cache_fields, (std::vector<std::string>{"a", "x-secret", "x-token"}));
    EXPECT_FALSE(qualified.private_);
    EXPECT_FALSE(qualified.no_cache);
    // Unlike an empty no-cache list, an empty private list does not turn no_cache on.
    EXPECT_FALSE(parse_cache_control(headers({{"Cache-Control", "private=\"\""}})).no_cache);
    // A quote that is never closed must yield no field names, not a guess at them.
    EXPECT_TRUE(parse_cache_control(headers({{"Cache-Control", "no-cache=\"set-cookie"}}))
                    .no_cache_fields.empty());
    // The control byte costs the first field its max-age, but the second field is still read.
    auto skipped = parse_cache_control(
        headers({{"Cache-Control", "max-age=1\x01"}, {"Cache-Control", "no-store"}}));
    EXPECT_FALSE(skipped.max_age);
    EXPECT_TRUE(skipped.no_store);
}

TEST(CacheControl, RequestDirectives) {
    struct Case {
        const char* control;
        const char* pragma;
        std::string_view reason;
        std::optional<Seconds> max_age;
    };
    // The second case differs from the first only by the spaces around the equals sign: max_age is
    // still read as 0, but the reason stays "eligible". The last shows that no-store outranks
    // no-cache when both are sent.
    const Case cases[] = {
        {"max-age=0", nullptr, "request-revalidation", 0},
        {"max-age = 0", nullptr, "eligible", 0},
        {nullptr, "no-cache", "request-revalidation", std::nullopt},
        {"no-cache, no-store", nullptr, "request-no-store", std::nullopt},
    };
    for (const Case& c : cases) {
        http::HeaderMap h;
        // A null leaves the field out altogether, so a missing header is tested and not an empty
        // one.
        if (c.control) {
            h.append("cache-control", c.control);
        }
        if (c.pragma) {
            h.append("pragma", c.pragma);
        }
        auto d = parse_request_cache_control(h, false);
        EXPECT_EQ(d.reason, c.reason) << (c.control ? c.control : c.pragma);
        EXPECT_EQ(d.max_age, c.max_age);
    }
    // The final argument makes the parser disregard the client's directives: neither no-store nor
    // only-if-cached has an effect.
    auto ignored =
        parse_request_cache_control(headers({{"Cache-Control", "no-store, only-if-cached"}}), true);
    EXPECT_EQ(ignored.reason, "eligible");
    EXPECT_FALSE(ignored.only_if_cached);
}

TEST(CacheControl, FreshnessLifetime) {
    // Runs without LiteSpeed directives, so the checks through this lambda cover the standard
    // fields alone.
    const auto lifetime = [](bool priv, http::HeaderMap h) {
        auto cc = parse_cache_control(h);
        return freshness_lifetime(priv, h, cc, std::nullopt, false, 1000000000);
    };
    // s-maxage is for shared copies: the public lifetime is 100, while the private one on the next
    // line falls back to max-age.
    EXPECT_EQ(lifetime(false, headers({{"Cache-Control", "s-maxage=100, max-age=10"}})), 100.0);
    EXPECT_EQ(lifetime(true, headers({{"Cache-Control", "s-maxage=100, max-age=10"}})), 10.0);
    // Expires minus Date, one hour.
    EXPECT_EQ(lifetime(false, headers({{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                       {"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}})),
              3600.0);
    // No explicit lifetime, so it is estimated as a tenth of the time since the last change: ten
    // days are 864000 seconds, which gives 86400.
    EXPECT_EQ(lifetime(false, headers({{"Date", "Wed, 16 Nov 1994 08:49:37 GMT"},
                                       {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}})),
              86400.0);
    // No value at all, as opposed to 0: must-revalidate rules out an estimate from Last-Modified.
    EXPECT_FALSE(lifetime(false, headers({{"Cache-Control", "must-revalidate"},
                                          {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}})));
    // Expires lies an hour before Date; the result is held at 0 and does not become -3600.
    EXPECT_EQ(lifetime(false, headers({{"Date", "Sun, 06 Nov 1994 09:49:37 GMT"},
                                       {"Expires", "Sun, 06 Nov 1994 08:49:37 GMT"}})),
              0.0);
    auto h = headers(
        {{"X-LiteSpeed-Cache-Control", "public, max-age=300"}, {"Cache-Control", "max-age=10"}});
    auto ls = parse_litespeed_cache_control(h);
    // The flag before the last argument decides whether the LiteSpeed directives count: the same
    // headers give 300 with it and 10 without.
    EXPECT_EQ(freshness_lifetime(false, h, parse_cache_control(h), ls, true, 0), 300.0);
    EXPECT_EQ(freshness_lifetime(false, h, parse_cache_control(h), ls, false, 0), 10.0);
}

TEST(CacheControl, Storability) {
    struct Case {
        std::uint16_t status;
        http::HeaderMap response;
        bool authorization;
        std::string_view reason;
    };
    // The cases come in pairs that differ in one condition. A 302 needs an explicit "public"
    // besides its max-age, and a response to an authorised request needs more than max-age, here
    // must-revalidate. An empty 200 has no lifetime and is refused as "zero-ttl".
    const Case cases[] = {
        {302, headers({{"Cache-Control", "max-age=60"}}), false, "not-cacheable"},
        {302, headers({{"Cache-Control", "public, max-age=60"}}), false, "storable"},
        {200, headers({{"Cache-Control", "max-age=60"}}), true, "authorization-public"},
        {200, headers({{"Cache-Control", "max-age=60, must-revalidate"}}), true, "storable"},
        {200, headers({{"Cache-Control", "max-age=60"}, {"Set-Cookie", "a=b"}}), false,
         "public-set-cookie"},
        {200, headers({{"Cache-Control", "no-store"}}), false, "response-no-store"},
        {200, headers({}), false, "zero-ttl"},
        // Answers to what one request asked for, whatever their directives allow.
        {206, headers({{"Cache-Control", "public, max-age=60"}}), false, "not-cacheable"},
        {304, headers({{"Cache-Control", "public, max-age=60"}}), false, "not-cacheable"},
        {412, headers({{"Cache-Control", "public, max-age=60"}}), false, "not-cacheable"},
    };
    for (const Case& c : cases) {
        auto verdict =
            decide_storability(c.status, c.response, c.authorization,
                               c.response.contains("set-cookie"), std::nullopt, false, 0);
        EXPECT_EQ(verdict.reason, c.reason);
        // The expected verdict follows from the reason, so one column checks both.
        EXPECT_EQ(verdict.storable, c.reason == "storable");
    }
}

TEST(Vary, RulesTagsAndKeys) {
    LiteSpeedVary none;
    auto rule =
        build_vary_rule({"accept-language"}, {},
                        headers({{"Vary", "Accept-Encoding, accept-encoding"}}), none, true);
    // The configured name and those of the Vary field are merged, lowercased, sorted and freed of
    // duplicates.
    EXPECT_EQ(rule.rule.headers, (std::vector<std::string>{"accept-encoding", "accept-language"}));
    // The list is judged from left to right. A star reached first settles the matter even when a
    // malformed name follows, while "a b" reached first makes the rule invalid.
    EXPECT_TRUE(build_vary_rule({}, {}, headers({{"Vary", "a, *, b"}}), none, true).vary_any);
    EXPECT_TRUE(build_vary_rule({}, {}, headers({{"Vary", "a b, *"}}), none, true).invalid);
    EXPECT_TRUE(build_vary_rule({}, {}, headers({{"Vary", "*, a b"}}), none, true).vary_any);

    auto ls = parse_litespeed_vary(
        headers({{"x-litespeed-vary", "cookie=b,cookie=a,cookie=b,value=x,value=y,Cookie=c"}}));
    // Cookie names are sorted and deduplicated, the last value wins, and "Cookie=c" with a capital
    // is not taken as a cookie entry.
    EXPECT_EQ(ls.cookies, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ls.value, "y");

    auto tags =
        parse_litespeed_tags(headers({{"x-litespeed-tag", "a, public:a, a, public:"}}), true);
    // The flag in each tag says private. A bare "a" is private here and "public:a" is not, so both
    // are kept; the repeated "a" and the nameless "public:" are dropped.
    EXPECT_EQ(tags, (std::vector<CacheTag>{{"a", true}, {"a", false}}));

    VaryRule by_encoding{{"accept-encoding"}, {}, std::nullopt, true};
    auto one = build_variant_key(
        "http://h/", false, std::nullopt, by_encoding,
        headers({{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip,  deflate"}}), {}, nullptr,
        nullptr);
    auto two = build_variant_key(
        "http://h/", false, std::nullopt, by_encoding,
        headers({{"Accept-Encoding", "gzip,  deflate"}, {"Accept-Encoding", "br"}}), {}, nullptr,
        nullptr);
    // Field values are sorted as wholes, not token by token: "br" comes before "gzip, deflate",
    // whose own order stays. Runs of spaces shrink to one. The order in which the two fields
    // arrive therefore makes no difference to the key.
    EXPECT_EQ(one, "http://h/\nscope=public\nh:accept-encoding=br, gzip, deflate");
    EXPECT_EQ(one, two);
    // A header the request lacks still takes its place in the key, with an empty value.
    EXPECT_EQ(
        build_variant_key("http://h/", false, std::nullopt, by_encoding, {}, {}, nullptr, nullptr),
        "http://h/\nscope=public\nh:accept-encoding=");
    EXPECT_EQ(normalize_whitespace("  a \t b  "), "a b");
    // The two-byte character starts at byte 255, so a cut at 256 would split it; the whole
    // character is left off instead.
    EXPECT_EQ(cut_utf8(std::string(255, 'x') + "\xc3\xa9", 256).size(), 255u);
}

TEST(NotModified, WeakAndDates) {
    const std::optional<std::string> etag = "W/\"v1\"";
    // Weak comparison: the W/ prefix is ignored, and one match in the list is enough.
    EXPECT_TRUE(is_not_modified("GET", headers({{"If-None-Match", "\"x\", \"v1\""}}), etag, {}));
    // The date alone would match, but an If-None-Match that fails must decide on its own.
    EXPECT_FALSE(is_not_modified("GET",
                                 headers({{"If-None-Match", "\"x\""},
                                          {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
                                 etag, std::string("Sun, 06 Nov 1994 08:49:37 GMT")));
    // Equal dates count as not modified.
    EXPECT_TRUE(is_not_modified("GET",
                                headers({{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
                                {}, std::string("Sun, 06 Nov 1994 08:49:37 GMT")));
    EXPECT_TRUE(is_not_modified("GET", headers({{"If-None-Match", " * "}}), etag, {}));
}

TEST(Record, GoldenRemoveFrameAndRoundTrip) {
    // Pins the exact bytes, so a change of layout that would make existing journals unreadable
    // fails here even if encoding and decoding still agree with each other. The explicit length is
    // needed because the data contains null bytes.
    const std::string golden("\x00\x00\x00\x0a\x24\xda\x37\x96\x02\x00\x03\x61\x62\x63", 14);
    EXPECT_EQ(encode_remove_record("abc"), golden);

    // One reading of the clock serves for encoding and replay, so the age of 5 seconds does not
    // drift with the run time of the test.
    const auto now = std::chrono::steady_clock::now();
    CacheEntry entry;
    entry.base_key = "http://h/a";
    entry.vary = {{"accept"}, {"c"}, std::string("v"), false};
    entry.tags = {{"t", false}};
    entry.request_path = "/a";
    entry.host = "h";
    entry.stored_at = now - std::chrono::seconds(5);
    entry.ttl = 60;
    entry.stale_if_error = 30;
    auto h = std::make_shared<http::HeaderMap>();
    h->append("etag", "\"e\"");
    h->append("x-two", "1");
    h->append("x-two", "2");
    entry.headers = h;
    entry.body = std::make_shared<const StoredBytes>("hello");
    auto frame = encode_store_record("k", entry, 1'000'000, now);
    ASSERT_TRUE(frame);

    ZoneStore zone("z");
    // The second record removes a key that was never stored. It still counts as a record and a
    // tombstone, and does not stop the replay.
    auto outcome = replay_buffer(zone, *frame + encode_remove_record("gone"), 1'000'000, now);
    EXPECT_EQ(outcome.stop, ReplayOutcome::Stop::Clean);
    EXPECT_EQ(outcome.records, 2u);
    EXPECT_EQ(outcome.restored_entries, 1u);
    EXPECT_EQ(outcome.tombstones, 1u);
    auto back = zone.get("k");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body->view(), "hello");
    // Repeated fields must come back as separate ones, not joined or overwritten.
    EXPECT_EQ(back->headers->count("x-two"), 2u);
    EXPECT_EQ(back->etag(), "\"e\"");
    EXPECT_FALSE(back->last_modified());
    EXPECT_EQ(back->vary, entry.vary);
    EXPECT_EQ(back->tags, entry.tags);
    EXPECT_NEAR(back->age_at(now), 5.0, 0.01);

    // Damage: a cut tail, a flipped byte, a bad length.
    struct Damage {
        std::string bytes;
        ReplayOutcome::Stop stop;
    };
    std::string flipped = *frame;
    // Flips a single bit, the smallest damage there is.
    flipped[20] ^= 1;
    std::string bad_length = *frame;
    // The first four bytes become 0, 0, 0, 3.
    bad_length[3] = 3;
    bad_length[2] = bad_length[1] = bad_length[0] = 0;
    const Damage damages[] = {
        {frame->substr(0, frame->size() - 1), ReplayOutcome::Stop::TruncatedTail},
        {flipped, ReplayOutcome::Stop::Corrupted},
        {bad_length, ReplayOutcome::Stop::Corrupted},
    };
    for (const Damage& d : damages) {
        // A new zone for each case, so that an entry found afterwards could only come from the
        // damaged frame. A cut tail is told apart from corruption, yet neither may leave an entry
        // behind.
        ZoneStore fresh("z");
        EXPECT_EQ(replay_buffer(fresh, d.bytes, 1'000'000, now).stop, d.stop);
        EXPECT_FALSE(fresh.get("k"));
    }
}

TEST(Record, StoredAtTheEarliestTimeReplaysAsExpired) {
    // Written by a clock at the far past, the record's stored time is clamped to the smallest
    // int64; read back now, its age passes the int64 range and must not wrap into the future.
    const auto now = std::chrono::steady_clock::now();
    CacheEntry entry;
    entry.base_key = "http://h/a";
    entry.stored_at = now - std::chrono::seconds(5);
    entry.ttl = 60;
    entry.headers = std::make_shared<http::HeaderMap>();
    // The entry is 5000 ms old but this clock is only 1000 ms above the minimum, so the stored
    // time would fall 4000 ms below it and needs the clamp.
    const std::int64_t far_past = std::numeric_limits<std::int64_t>::min() + 1000;
    auto frame = encode_store_record("k", entry, far_past, now);
    ASSERT_TRUE(frame);
    // Even a reading of 1 puts the age past the range: 1 minus the smallest int64 is 2^63 + 1,
    // while the largest int64 is 2^63 - 1.
    for (const std::int64_t read_at : {std::int64_t{1'700'000'000'000}, std::int64_t{1},
                                       std::numeric_limits<std::int64_t>::max()}) {
        ZoneStore zone("z");
        auto outcome = replay_buffer(zone, *frame, read_at, now);
        EXPECT_EQ(outcome.stop, ReplayOutcome::Stop::Clean) << read_at;
        EXPECT_EQ(outcome.records, 1u) << read_at;
        // The record is well formed and is counted, but the entry is too old to be put into the
        // zone.
        EXPECT_EQ(outcome.restored_entries, 0u) << read_at;
        EXPECT_FALSE(zone.get("k")) << read_at;
    }
}

// Opened in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, not an error, so callers that need content must check for it.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A write that fails (here: past the file size limit, as on a full disk) leaves the journal at
// its last whole frame and the snapshot as it was; the frames not written, a purge among them,
// reach the journal once writes succeed again.
TEST(ZonePersistence, AFailedWriteKeepsTheFilesAndCatchesUpLater) {
    // The process id keeps test runs going on at the same time out of each other's directory;
    // leftovers under the same name are cleared first.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tarvex-persist-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto zone = std::make_shared<ZoneStore>("z", 16);
    CachePersistenceState state;
    ZonePersistence persistence(state, "z", dir, std::chrono::milliseconds(1000), false, zone);
    auto entry = [](std::size_t size) {
        auto e = std::make_shared<CacheEntry>();
        e->base_key = "b";
        e->stored_at = std::chrono::steady_clock::now();
        // Long enough that no entry expires while the test runs, since replay leaves expired ones
        // out.
        e->ttl = 600;
        e->headers = std::make_shared<http::HeaderMap>();
        e->body = std::make_shared<const StoredBytes>(std::string(size, 'x'));
        return e;
    };
    const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    // Replays one file alone into an empty zone and returns its keys, sorted because a snapshot of
    // the zone goes by shard and not by insertion.
    auto restored = [&](const std::string& file) {
        ZoneStore fresh("r", 16);
        auto outcome =
            replay_buffer(fresh, file_bytes(dir / file), unix_ms, std::chrono::steady_clock::now());
        EXPECT_EQ(outcome.stop, ReplayOutcome::Stop::Clean) << file;
        std::vector<std::string> keys;
        for (const auto& [key, e] : fresh.snapshot())
            keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    EvictionBatch batch;
    zone->insert("k1", entry(10), batch);
    // The zone does not journal by itself, so each change is made in both places by hand.
    persistence.journal_store("k1", *entry(10));
    // From here k1 is in the snapshot; k2 is journalled after it and reaches only the journal. The
    // later checks rely on this split.
    ASSERT_TRUE(persistence.compact());
    zone->insert("k2", entry(10), batch);
    persistence.journal_store("k2", *entry(10));
    ASSERT_TRUE(persistence.flush_journal());
    const std::string snapshot = file_bytes(dir / "snapshot");
    const std::string journal = file_bytes(dir / "journal");
    // An empty journal would make the comparison after the failed write meaningless.
    ASSERT_FALSE(journal.empty());

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write return an error instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = journal.size() + 100;  // room for part of the next frame only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // A 4000-byte body cannot fit into the 100 bytes left, so the write breaks off within this
    // frame.
    persistence.journal_store("k3", *entry(4000));
    // Only journalled: k1 stays in the zone, and its absence after the replay below can come from
    // this frame alone.
    persistence.journal_remove("k1");
    // The results are kept and checked only after the limit and the handler are back. A failing
    // assertion here would return from the test and leave the whole process restricted.
    const bool flushed = static_cast<bool>(persistence.flush_journal());
    const bool compacted = static_cast<bool>(persistence.compact());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(flushed);
    EXPECT_FALSE(compacted);
    // Byte for byte the old journal: whatever part of the k3 frame was written has been cut off
    // again.
    EXPECT_EQ(file_bytes(dir / "journal"), journal);
    EXPECT_EQ(file_bytes(dir / "snapshot"), snapshot);
    // The failed compaction must also clear away its temporary file.
    EXPECT_FALSE(std::filesystem::exists(dir / "snapshot.tmp"));

    // No record is journalled anew, so k3 and the removal must still have been queued from the
    // failed attempt.
    ASSERT_TRUE(persistence.flush_journal());
    EXPECT_EQ(restored("snapshot"), (std::vector<std::string>{"k1"}));
    // The journal replays on top of the snapshot: k2, k3 stored and k1 purged.
    ZoneStore fresh("r", 16);
    const auto now = std::chrono::steady_clock::now();
    // The order matters: with the journal first, the snapshot would bring k1 back after its
    // removal.
    replay_buffer(fresh, file_bytes(dir / "snapshot") + file_bytes(dir / "journal"), unix_ms, now);
    EXPECT_FALSE(fresh.get("k1"));
    EXPECT_TRUE(fresh.get("k2"));
    EXPECT_TRUE(fresh.get("k3"));
    std::filesystem::remove_all(dir);
}

// Few frames of large bodies fill the write queue's bytes long before its count: the oldest
// store frames go then, as when the count overflows.
TEST(ZonePersistence, TheWriteQueueIsBoundedInBytes) {
    auto zone = std::make_shared<ZoneStore>("z", 16);
    CachePersistenceState state;
    // Nothing is flushed in this test, so the directory need not exist and the frames pile up in
    // the queue.
    ZonePersistence persistence(state, "z", "/nonexistent", std::chrono::milliseconds(1000), false,
                                zone);
    CacheEntry entry;
    entry.base_key = "b";
    entry.stored_at = std::chrono::steady_clock::now();
    entry.ttl = 600;
    entry.headers = std::make_shared<http::HeaderMap>();
    entry.body = std::make_shared<const StoredBytes>(std::string(1 << 20, 'x'));
    // Enough bodies of 1 MiB for twice the byte bound, so some frames have to be dropped whatever
    // the capacity is.
    const std::size_t frames = 2 * ZonePersistence::queue_byte_capacity / (1 << 20);
    for (std::size_t i = 0; i < frames; ++i) {
        persistence.journal_store("k" + std::to_string(i), entry);
    }
    EXPECT_GT(persistence.dropped_records(), 0u);
    EXPECT_LE(persistence.queued_bytes(), ZonePersistence::queue_byte_capacity);
}

// The bound holds for the zone as a whole, whatever the shard count rounds each shard's to.
TEST(ZoneStore, HoldsAtMostMaxEntriesAcrossShards) {
    // The shards' shares round up to 1, 1, 2 and 3, which would allow 16, 16, 32 and 48 entries;
    // only the bound on the zone keeps the totals lower.
    for (std::uint64_t capacity : {1u, 3u, 17u, 40u}) {
        SCOPED_TRACE(capacity);
        ZoneStore zone("z", capacity);
        std::uint64_t evicted = 0;
        for (int i = 0; i < 100; ++i) {
            auto e = std::make_shared<CacheEntry>();
            e->base_key = "b" + std::to_string(i);
            // A new batch for each insert, so adding up the counts does not count an eviction
            // twice.
            EvictionBatch batch;
            const std::string key = "k" + std::to_string(i);
            zone.insert(key, e, batch);
            evicted += batch.count;
            ASSERT_LE(zone.entry_count(), capacity) << i;
            // The entry just stored must survive its own insert, even at capacity 1, where it has
            // to displace the only other one.
            EXPECT_TRUE(zone.get(key)) << i;
        }
        // A shard may still evict within itself before the zone is full.
        EXPECT_GE(zone.entry_count(), std::min<std::uint64_t>(capacity, 16) / 2);
        // All 100 keys are different, so nothing is replaced and each entry that is not resident
        // must have been reported as evicted.
        EXPECT_EQ(evicted, 100 - zone.entry_count());
        // For capacity 1 this is 0, which must empty the zone.
        zone.set_capacity(capacity / 2);
        EXPECT_LE(zone.entry_count(), capacity / 2);
    }
}

TEST(ZoneStore, CapacityVaryRulesAndCoalescing) {
    ZoneStore zone("z", 32);
    auto entry = [](std::string base) {
        auto e = std::make_shared<CacheEntry>();
        e->base_key = std::move(base);
        e->headers = std::make_shared<http::HeaderMap>();
        return e;
    };
    for (int i = 0; i < 200; ++i) {
        EvictionBatch batch;
        zone.insert("k" + std::to_string(i), entry("b"), batch);
    }
    EXPECT_LE(zone.entry_count(), 32u);
    zone.set_capacity(0);
    EXPECT_EQ(zone.entry_count(), 0u);

    // One rule more than the limit of 64: adding h64 pushes out h0, so h1 is at the front.
    for (int i = 0; i < 65; ++i) {
        zone.add_vary_rule("b", {{{"h" + std::to_string(i)}, {}, std::nullopt, true}, false});
    }
    auto rules = zone.vary_rules("b");
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->size(), 64u);
    EXPECT_EQ(rules->front().rule.headers.front(), "h1");
    // No variant key was recorded for "b", so its rules go at once.
    zone.forget_vary_rules("b");
    EXPECT_FALSE(zone.vary_rules("b"));

    // Base keys whose only rule is the same share one list; adding a rule to one of them
    // leaves the others' list as it was.
    const ScopedVaryRule plain{{}, false};
    zone.add_vary_rule("p1", plain);
    zone.add_vary_rule("p2", plain);
    // The second rule goes into a copy: p2 then has two rules, while p1 still reads the shared
    // list of one.
    zone.add_vary_rule("p2", {{{"accept"}, {}, std::nullopt, false}, false});
    EXPECT_EQ(zone.vary_rules("p1")->size(), 1u);
    EXPECT_EQ(zone.vary_rules("p2")->size(), 2u);

    // A base key's variants: forgetting its rules waits for the last of them to go, whether
    // the variant key extends the base key or not.
    zone.set_capacity(32);
    // The first pair has a second key that extends the base key, the other one that does not,
    // which covers both inline forms. The third string only labels failures.
    for (const auto& [second, third] :
         {std::pair{"p1\nscope=private", "other"}, std::pair{"elsewhere", "p1\nscope=public"}}) {
        zone.add_vary_rule("p1", plain);
        zone.add_variant_key("p1", "p1\nscope=public");
        // Added twice on purpose: the repeat must not show up in the listing.
        zone.add_variant_key("p1", "p1\nscope=public");
        zone.add_variant_key("p1", second);
        EvictionBatch batch;
        // The entries have to be resident, because `remove` cuts a variant link only for a key it
        // finds.
        zone.insert("p1\nscope=public", entry("p1"), batch);
        zone.insert(second, entry("p1"), batch);
        // Listed whole, the inline one and those of a set alike, each once.
        auto keys = zone.variant_keys("p1");
        std::sort(keys.begin(), keys.end());
        std::vector<std::string> expected = {"p1\nscope=public", second};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected) << third;
        zone.remove("p1\nscope=public");
        EXPECT_EQ(zone.variant_keys("p1"), std::vector<std::string>{second}) << third;
        // One variant is left, so this call must change nothing; the same call after the last
        // removal drops the rules.
        zone.forget_vary_rules("p1");
        EXPECT_TRUE(zone.vary_rules("p1")) << third;
        zone.remove(second);
        EXPECT_TRUE(zone.variant_keys("p1").empty()) << third;
        zone.forget_vary_rules("p1");
        EXPECT_FALSE(zone.vary_rules("p1")) << third;
    }

    auto [leader, fetch] = zone.acquire_in_flight("x");
    auto [second, same] = zone.acquire_in_flight("x");
    EXPECT_TRUE(leader);
    EXPECT_FALSE(second);
    // Leader and follower hold the same fetch, so a wake reaches both, and it is counted once.
    EXPECT_EQ(fetch, same);
    EXPECT_EQ(zone.in_flight_count(), 1u);
    zone.release_in_flight("x");
    EXPECT_EQ(zone.in_flight_count(), 0u);
    // The key is free again after the release, so the next caller leads instead of joining the
    // finished fetch.
    EXPECT_TRUE(zone.acquire_in_flight("x").first);
}

}  // namespace
}  // namespace tarvex::http_cache

#include "modules/http-cache/stage/purge.hpp"
#include "modules/http-cache/stage/report.hpp"

namespace tarvex::http_cache {
namespace {

TEST(Purge, LiteSpeedHeaderAndMatching) {
    using K = PurgeSelector::Kind;
    auto parsed = parse_litespeed_purge(
        headers({{"x-litespeed-purge", "private, tag=cart; stale, url=/menu, /home~s"},
                 {"x-litespeed-purge", "news ~s, tag=sport ~s"}}));
    // The flags are private, then stale. The words "private" and "stale" apply up to the semicolon
    // or the end of their field, a trailing ~s marks staleness with or without a space, and a name
    // without a prefix is a tag even when it looks like a path, as "/home" does.
    const std::vector<PurgeInstruction> expected = {
        {{{K::Tag, "cart"}}, true, false},
        {{{K::Url, "/menu"}}, false, true},
        {{{K::Tag, "/home"}}, false, true},
        {{{K::Tag, "news"}, {K::Tag, "sport"}}, false, true},
    };
    EXPECT_EQ(parsed, expected);

    CacheEntry entry;
    entry.request_path = "/a?x=1";
    entry.host = "h";
    entry.tags = {{"t", true}};
    const PurgeInstruction by_path{{{K::Path, "/a"}}, false, false};
    // A path selector ignores the query, so "/a" matches "/a?x=1", but only on the given host. The
    // URL selector further down compares with the query and does not match.
    EXPECT_TRUE(entry_matches_instruction(entry, by_path, std::nullopt, std::string("h")));
    EXPECT_FALSE(entry_matches_instruction(entry, by_path, std::nullopt, std::string("other")));
    EXPECT_FALSE(entry_matches_instruction(entry, {{{K::Url, "/a"}}, false, false}, std::nullopt,
                                           std::nullopt));
    // A public tag selector does not match a tag carried with the private flag.
    EXPECT_FALSE(entry_matches_instruction(entry, {{{K::Tag, "t"}}, false, false}, std::nullopt,
                                           std::nullopt));
    // A missing origin is written as "unknown", and the quotes in the path are escaped to keep the
    // JSON valid.
    EXPECT_EQ(propagation_body(std::nullopt, "tag=\"x\""),
              "{\"origin\":\"unknown\",\"path\":\"tag=\\\"x\\\"\"}");
    EXPECT_TRUE(secrets_equal("s3cret", "s3cret"));
    // A value that is merely a prefix of the other must not pass as equal.
    EXPECT_FALSE(secrets_equal("s3cre", "s3cret"));
}

}  // namespace
}  // namespace tarvex::http_cache

namespace tarvex::http_cache {
namespace {

TEST(Report, KeyFingerprint) {
    const std::string fingerprint = key_fingerprint("http://h/p?x=1\nscope=public");
    // The query is taken out of its place and a 16-character digest of it is appended, so the
    // fingerprint does not show the parameters while the scope stays readable.
    EXPECT_TRUE(fingerprint.starts_with("http://h/p\nscope=public q=")) << fingerprint;
    EXPECT_EQ(fingerprint.size(), std::string("http://h/p\nscope=public q=").size() + 16);
    const std::string long_key(100, 'k');
    const std::string shortened = key_fingerprint(long_key);
    // Of 100 characters the first 48 stay, followed by the 6 of "... h=", which makes 54; 16 more
    // of digest give 70.
    EXPECT_EQ(shortened.substr(0, 54), std::string(48, 'k') + "... h=");
    EXPECT_EQ(shortened.size(), 54u + 16);
}

}  // namespace
}  // namespace tarvex::http_cache
