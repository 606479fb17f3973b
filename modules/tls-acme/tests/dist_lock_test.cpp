/*
 * Checks the coordination that processes sharing a cache folder rely on: lock files holding a JSON
 * header, the breaking of stale locks, and challenge records one process leaves for another to
 * answer. Tests act as a peer by writing files straight into the folder, then call the locking or
 * challenge code and look at what remains on disk. A lock moves from acquisition through
 * heartbeats to release, with owner and start time proving whose it is. Further tests cover DNS-01
 * values, advice on public names and the TLS-ALPN-01 acceptor, whose in-memory answers and folder
 * list are process-wide and have to be reset after use.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/dist_lock.hpp"
#include "modules/tls-acme/dns01.hpp"

namespace tarvex::tls_acme {
namespace {

namespace fs = std::filesystem;

// Whole seconds since the epoch, the unit that lock headers and challenge expiries use.
std::uint64_t now_unix() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Gives each test a folder of its own, named by process id and test name, and removes it before
// and after. SetUp does not create it, so a test that starts with a lock attempt also shows that
// the attempt creates the folder.
class LockFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("tarvex-lock-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // Bypasses the locking code and replaces the lock file's contents, which lets a test plant a
    // peer's header, an old heartbeat or half-written bytes.
    void write(const std::string& bytes) {
        fs::create_directories(folder);
        std::ofstream(folder / key) << bytes;
    }
    // The marker for a missing file differs from an empty string, so a deleted lock and an empty
    // one compare differently.
    std::string read() {
        auto bytes = cache_read_file(folder, key);
        return bytes ? *bytes : std::string("<none>");
    }
    // Lists names in whatever order the file system gives, dot files included, so a leftover
    // temporary file would show up. The folder must exist, because the iterator throws otherwise.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }
    // A valid header of another holder, with the given time as both its start and its last
    // heartbeat.
    std::string peer_header(std::uint64_t heartbeat) {
        return write_lock_header({"peer-1-2", heartbeat, heartbeat, "a.example", "https://ca"});
    }

    fs::path folder;
    // The lock_ prefix is required; lock_attempt refuses keys without it.
    std::string key = "lock_certificate_abc";
};

TEST(LockHeaders, ReadAnyOrderArraysAndRefuseMissingMembers) {
    const LockHeader h{"host-1-2", 10, 20, "a, b", "https://ca/dir"};
    const std::string bytes = write_lock_header(h);
    EXPECT_EQ(bytes,
              R"({"owner":"host-1-2","started_at_unix":10,"heartbeat_at_unix":20,"label":"a, b",)"
              R"("directory":"https://ca/dir"})");
    auto back = read_lock_header(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->heartbeat_at_unix, 20u);
    // Members are found by name and an unknown one is skipped, while the array form below goes by
    // position: owner, start, heartbeat, label, directory.
    EXPECT_TRUE(read_lock_header(
        R"({"directory":"d","label":"l","x":1,"heartbeat_at_unix":2,"started_at_unix":1,"owner":"o"})"));
    EXPECT_TRUE(read_lock_header(R"(["o",1,2,"l","d"])"));
    // The refused headers have, in turn, a missing directory, a negative time, a repeated owner, a
    // fractional time, text that is not JSON, and no bytes at all.
    for (
        const char* bad :
        {R"({"owner":"o","started_at_unix":1,"heartbeat_at_unix":2,"label":"l"})",
         R"({"owner":"o","started_at_unix":-1,"heartbeat_at_unix":2,"label":"l","directory":"d"})",
         R"({"owner":"o","owner":"p","started_at_unix":1,"heartbeat_at_unix":2,"label":"l","directory":"d"})",
         R"({"owner":"o","started_at_unix":1.5,"heartbeat_at_unix":2,"label":"l","directory":"d"})",
         "not json", ""}) {
        EXPECT_FALSE(read_lock_header(bad)) << bad;
    }
}

TEST(LockOwners, HostIsSanitisedAndCut) {
    EXPECT_EQ(sanitised_lock_host("web 1#x"), "web_1_x");
    // The two UTF-8 bytes of one accented letter become a single underscore, so replacement goes
    // by character, not by byte.
    EXPECT_EQ(sanitised_lock_host("h\xc3\xa9llo"), "h_llo");
    // 70 characters are cut to 64, which bounds the host's share of the owner string.
    EXPECT_EQ(sanitised_lock_host(std::string(70, 'a')), std::string(64, 'a'));
    EXPECT_EQ(sanitised_lock_host(""), "");
}

TEST_F(LockFolder, ExclusiveCreationDecidesAndInvalidKeysTouchNothing) {
    LockAttempt first = lock_attempt(folder, key, "a.example", "https://ca");
    ASSERT_EQ(first.kind, LockAttempt::Kind::Acquired) << first.error;
    struct stat st {};
    ASSERT_EQ(::stat((folder / key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock belongs to the file and not to the process, so a second attempt from the same
    // process is turned away as well, and it reports the first owner.
    LockAttempt second = lock_attempt(folder, key, "a.example", "https://ca");
    EXPECT_EQ(second.kind, LockAttempt::Kind::Held);
    EXPECT_EQ(second.owner, first.owner);
    // A key needs the lock_ prefix and must also satisfy the cache key rule, which the slash
    // breaks. The key is checked before any folder is made, so "other" must still be absent
    // afterwards.
    for (std::string bad : {"account_x", "lock", "lock_/x", ""}) {
        LockAttempt a = lock_attempt(folder / "other", bad, "", "");
        EXPECT_EQ(a.kind, LockAttempt::Kind::Failed) << bad;
        EXPECT_EQ(a.error, "invalid lock key: " + bad);
    }
    EXPECT_FALSE(fs::exists(folder / "other"));
}

TEST_F(LockFolder, StaleAfterThreeHundredSecondsIsBrokenAndLeavesNothingBehind) {
    // An age of exactly 300 seconds still counts as live; the 302 seconds further down are past
    // the limit.
    write(peer_header(now_unix() - 300));
    LockAttempt live = lock_attempt(folder, key, "", "");
    EXPECT_EQ(live.kind, LockAttempt::Kind::Held);
    EXPECT_EQ(live.owner, "peer-1-2");

    write(peer_header(now_unix() - 302));
    LockAttempt stale = lock_attempt(folder, key, "", "");
    // The attempt that breaks a stale lock does not take it. It reports Held with the old owner
    // behind a "stale-broken:" prefix, and the caller has to try again, as the attempt after the
    // empty folder check does.
    EXPECT_EQ(stale.kind, LockAttempt::Kind::Held);
    EXPECT_EQ(stale.owner, "stale-broken:peer-1-2");
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(lock_attempt(folder, key, "", "").kind, LockAttempt::Kind::Acquired);

    // A heartbeat in the future is not stale.
    fs::remove(folder / key);
    // The times are unsigned, so plainly subtracting a later heartbeat from now would wrap to a
    // huge age and break the live lock of a host whose clock runs ahead.
    write(peer_header(now_unix() + 1000));
    EXPECT_EQ(lock_attempt(folder, key, "", "").owner, "peer-1-2");
}

TEST_F(LockFolder, UnreadableFileIsMidWriteUntilThirtySecondsOld) {
    // Cut-off JSON is what a reader sees between a holder creating the file and finishing its
    // header. With no heartbeat to read, the age has to come from the file's modification time.
    write("{\"owner\":");
    EXPECT_EQ(lock_attempt(folder, key, "", "").owner, "unknown (mid-write)");
    // One second past the 30-second allowance, set through utime so that the test need not wait.
    const auto old = static_cast<time_t>(now_unix() - 31);
    const struct utimbuf times { old, old };
    ASSERT_EQ(::utime((folder / key).c_str(), &times), 0);
    EXPECT_EQ(lock_attempt(folder, key, "", "").owner, "stale-broken:unparseable");
    EXPECT_TRUE(entries().empty());
}

TEST_F(LockFolder, ReleaseAndHeartbeatNeverTouchAnotherHoldersFile) {
    LockAttempt ours = lock_attempt(folder, key, "a", "d");
    ASSERT_EQ(ours.kind, LockAttempt::Kind::Acquired);
    // A peer broke our lock and holds its own now.
    const std::string peer = peer_header(now_unix());
    fs::remove(folder / key);
    write(peer);
    // The owner in the file is no longer ours, so the refresh reports failure and the peer's bytes
    // must stay exactly as they were.
    EXPECT_FALSE(refresh_lock_heartbeat(folder, key, ours.owner, ours.started_at_unix));
    release_lock_file(folder, key, ours.owner, ours.started_at_unix);
    EXPECT_EQ(read(), peer);
    // The lock file is the sole entry, so neither call left a temporary file behind.
    EXPECT_EQ(entries(), std::vector<std::string>{key});

    fs::remove(folder / key);
    ours = lock_attempt(folder, key, "a", "d");
    // Backdate our own heartbeat, then refresh it: only the heartbeat moves.
    auto header = read_lock_header(read());
    ASSERT_TRUE(header);
    // Owner and start time are kept, because the refresh identifies its own lock by them; 5 is
    // merely a time long past.
    header->heartbeat_at_unix = 5;
    { std::ofstream(folder / key, std::ios::trunc) << write_lock_header(*header); }
    EXPECT_TRUE(refresh_lock_heartbeat(folder, key, ours.owner, ours.started_at_unix));
    auto refreshed = read_lock_header(read());
    ASSERT_TRUE(refreshed);
    // Greater or equal, since the lock and its refresh can fall within the same second.
    EXPECT_GE(refreshed->heartbeat_at_unix, ours.started_at_unix);
    EXPECT_EQ(refreshed->owner, ours.owner);
    EXPECT_EQ(refreshed->label, "a");
    release_lock_file(folder, key, ours.owner, ours.started_at_unix);
    EXPECT_TRUE(entries().empty());
}

// The sweep has to pick its files by name before judging them by content, as the folder also holds
// certificates and locks.
TEST_F(LockFolder, SweepDeletesExpiredAndBrokenChallengeRecordsOnly) {
    fs::create_directories(folder);
    const std::uint64_t now = now_unix();
    auto put = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name) << bytes;
    };
    put("challenge_http_live", write_http01_challenge_file({"k", now + 60}));
    // An expiry equal to the current second already counts as expired, while now + 60 survives.
    put("challenge_http_due", write_http01_challenge_file({"k", now}));
    put("challenge_tls_live", write_tls_alpn01_challenge_file({"c", "k", now + 60}));
    put("challenge_tls_broken", "not json");
    // These last two entries hold the same unreadable bytes as the deleted record, yet stay: one
    // name starts with a dot and the other lacks the challenge prefix.
    put(".challenge_http_hidden", "not json");
    put("certificate_x", "not json");
    sweep_challenge_records(folder);
    auto names = entries();
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".challenge_http_hidden", "certificate_x",
                                               "challenge_http_live", "challenge_tls_live"}));
}

TEST(Dns01Records, ValueAndTtl) {
    // A SHA-256 digest of 32 bytes takes 43 characters in base64url without padding, whatever the
    // length of the input.
    EXPECT_EQ(dns01_record_value("token.thumb").size(), 43u);
    EXPECT_EQ(dns01_record_value("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    // The TTL is the given minimum raised to at least 60: 30 becomes 60, while 61 stays 61.
    for (auto [min, want] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0, 60}, {30, 60}, {60, 60}, {61, 61}, {300, 300}}) {
        EXPECT_EQ(dns01_ttl(min), want) << min;
    }
}

}  // namespace
}  // namespace tarvex::tls_acme

#include "modules/tls-acme/acme_best_practices.hpp"

namespace tarvex::tls_acme {
namespace {

TEST(AcmeAdvice, PublicNamesAndScopeLabels) {
    // Besides private suffixes, an address, the empty name and a single private label count as
    // unlikely. The trailing dot in "a.example." does not hide its reserved ending.
    for (const char* unlikely :
         {"localhost", "printer.lan", "10.0.0.5", "", "a.example.", "corp", "x.onion"}) {
        EXPECT_TRUE(is_unlikely_public_domain(unlikely)) << unlikely;
    }
    // Case, a trailing dot and a wildcard label do not matter here. Reverse-lookup names and a
    // bare public ending such as "io" pass too.
    for (const char* publicly : {"shop.COM", "a.com.", "*.example.com", "x.xn--p1ai", "b.zw",
                                 "1.0.0.127.in-addr.arpa", "io"}) {
        EXPECT_FALSE(is_unlikely_public_domain(publicly)) << publicly;
    }
    // The host is the word after "host", and it counts only when a port number comes before it.
    // What follows the name is left out, and repeated spaces are accepted.
    EXPECT_EQ(host_of_scope_label("http port 8443 host printer.lan ip 10.0.0.1"), "printer.lan");
    EXPECT_EQ(host_of_scope_label("http port 443  host a.example"), "a.example");
    for (const char* none : {"http port 8443", "http port 8443 ip 10.0.0.1", "http host a",
                             "global", "http port  host a"}) {
        EXPECT_FALSE(host_of_scope_label(none)) << none;
    }
}

}  // namespace
}  // namespace tarvex::tls_acme

#include "modules/tls-acme/provision/challenge.hpp"
#include "modules/tls-acme/provision/tls_alpn.hpp"
#include "modules/tls-acme/resolver.hpp"

namespace tarvex::tls_acme {
namespace {

// Adds nothing to the fixture; its folder serves as the parent of two separate cache folders.
class ChallengeFolders : public LockFolder {};

TEST_F(ChallengeFolders, TlsAlpn01AnswersOnlyExactOfferFromMemoryOrALiveRecord) {
    auto host = std::make_shared<tls::TlsServerConfig>();
    host->alpn_protocols = {"h2", "http/1.1"};
    // The last argument turns TLS-ALPN-01 answers on. The second acceptor has it off and treats
    // the challenge protocol like any other offer.
    AcmeAcceptor acceptor(host, std::make_shared<CertificateSlot>(),
                          std::make_shared<FailureHint>(), true);
    AcmeAcceptor http01(host, std::make_shared<CertificateSlot>(), std::make_shared<FailureHint>(),
                        false);
    auto hello = [](std::optional<std::string_view> name, std::vector<std::string_view> alpn) {
        return tls::ClientHello{name, std::move(alpn)};
    };
    std::string refusal;
    // A challenge is recognised when acme-tls/1 is the single protocol offered. Next to h2 the
    // client gets the host's ordinary configuration.
    EXPECT_EQ(acceptor.server_config_for(hello("a.example", {"acme-tls/1", "h2"}), refusal), host);
    EXPECT_EQ(http01.server_config_for(hello("a.example", {"acme-tls/1"}), refusal), host);
    EXPECT_EQ(acceptor.server_config_for(hello(std::nullopt, {"acme-tls/1"}), refusal), nullptr);
    EXPECT_EQ(refusal, "TLS-ALPN-01 challenge requested for unknown domain");
    // A finished challenge handshake has served its purpose, so no HTTP follows on that
    // connection.
    EXPECT_EQ(acceptor.after_handshake("acme-tls/1"), tls::AcceptOutcome::Nothing);
    EXPECT_EQ(acceptor.after_handshake("h2"), tls::AcceptOutcome::Serve);

    // In flight in this process; an address is asked for by its reverse name.
    auto in_memory = build_tls_alpn01_certificate("127.0.0.1", "t.k");
    ASSERT_TRUE(in_memory);
    // This table is shared by the whole process, hence the removal below before the folders are
    // tried.
    tls_alpn01_answers().put("127.0.0.1", in_memory->key);
    auto config =
        acceptor.server_config_for(hello("1.0.0.127.in-addr.arpa", {"acme-tls/1"}), refusal);
    ASSERT_TRUE(config);
    // Offering just acme-tls/1 keeps the challenge certificate from being used for ordinary
    // traffic on this configuration.
    EXPECT_EQ(config->alpn_protocols, std::vector<std::string>{"acme-tls/1"});
    EXPECT_EQ(config->resolver->resolve({}), in_memory->key);
    tls_alpn01_answers().remove("127.0.0.1");

    // From the cache folders: an expired record in the first is deleted, the second answers.
    const fs::path first = folder / "one";
    const fs::path second = folder / "two";
    auto peer = build_tls_alpn01_certificate("b.example", "t.k");
    ASSERT_TRUE(peer);
    const std::string key = tls_alpn01_challenge_key("b.example");
    // Expiring at the current second makes this record already due, so the lookup has to delete it
    // and move on to the next folder.
    ASSERT_TRUE(cache_write_file(first, key,
                                 write_tls_alpn01_challenge_file(
                                     {peer->certificate_pem, peer->private_key_pem, now_unix()})));
    ASSERT_TRUE(
        cache_write_file(second, key,
                         write_tls_alpn01_challenge_file(
                             {peer->certificate_pem, peer->private_key_pem, now_unix() + 60})));
    // The list is process-wide and searched in the order given. Nothing was put in memory for this
    // name, so the answer can come only from disk.
    set_challenge_folders({first, second});
    config = acceptor.server_config_for(hello("b.example", {"acme-tls/1"}), refusal);
    ASSERT_TRUE(config);
    // The key is rebuilt from the stored PEM and is a different object, so the chains are compared
    // instead of the pointers.
    EXPECT_EQ(config->resolver->resolve({})->chain, peer->key->chain);
    EXPECT_FALSE(fs::exists(first / key));
    EXPECT_TRUE(fs::exists(second / key));
    // With the list emptied, the live record still on disk is no longer consulted and the same
    // hello is refused.
    set_challenge_folders({});
    EXPECT_FALSE(acceptor.server_config_for(hello("b.example", {"acme-tls/1"}), refusal));
}

}  // namespace
}  // namespace tarvex::tls_acme
