#include "types/tls/session_tickets.hpp"

#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "types/tls/tests/tls_test_support.hpp"
#include "types/tls/tls_server_config.hpp"

namespace tarvex::tls {
namespace {

using namespace testing;

TicketKeyRecord record(std::uint8_t seed) {
    TicketKeyRecord r;
    r.name.fill(seed);
    r.aes_key.fill(static_cast<std::uint8_t>(seed + 1));
    r.hmac_key.fill(static_cast<std::uint8_t>(seed + 2));
    return r;
}

std::string records_bytes(const std::vector<TicketKeyRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        out.append(reinterpret_cast<const char*>(r.name.data()), 16);
        out.append(reinterpret_cast<const char*>(r.aes_key.data()), 32);
        out.append(reinterpret_cast<const char*>(r.hmac_key.data()), 32);
    }
    return out;
}

std::atomic<std::int64_t> fake_now{1'000'000};
std::int64_t fake_clock() {
    return fake_now.load();
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

ServerConfigurationBlock ticket_block(
    std::initializer_list<std::pair<std::string, std::vector<ServerConfigurationDirectiveEntry>>>
        sub) {
    return block({{"ticket_keys", {entry({}, block(sub))}}});
}

TEST(TicketKeyFile, TemporaryPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/k/tickets.bin", "/k/tickets.keys.tmp"},
        {"/k/tickets", "/k/tickets.keys.tmp"},
        {"/k/.tickets", "/k/.tickets.keys.tmp"},
        {"/k/a.b.c", "/k/a.b.keys.tmp"},
        {"rel.key", "rel.keys.tmp"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(key_file_temp_path(in).string(), out) << in;
}

TEST(TicketKeyFile, Loading) {
    TempDir dir;
    TicketKeyRecord zero{};
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::vector<TicketKeyRecord>> keys;
        std::string error = {};
    };
    const std::vector<Case> cases = {
        {"two", records_bytes({record(1), record(2)}), std::vector{record(1), record(2)}},
        {"zero name skipped", records_bytes({zero, record(2), record(3)}),
         std::vector{record(2), record(3)}},
        {"five, three used", records_bytes({record(1), record(2), record(3), record(4), record(5)}),
         std::vector{record(1), record(2), record(3)}},
        {"81 bytes", std::string(81, 'x'), std::nullopt,
         "TLS ticket key file size (81) is not a multiple of 80 bytes"},
        {"empty", "", std::nullopt, "TLS ticket key file is empty"},
        {"zeros", std::string(80, '\0'), std::nullopt, "No valid ticket keys found in file"},
    };
    for (const auto& c : cases) {
        write_file(dir / "k.bin", c.bytes);
        auto loaded = load_ticket_keys(dir / "k.bin");
        if (c.keys) {
            ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().message();
            EXPECT_EQ(*loaded, *c.keys) << c.what;
        } else {
            ASSERT_FALSE(loaded) << c.what;
            EXPECT_EQ(loaded.error().message(), c.error) << c.what;
        }
    }
    EXPECT_FALSE(load_ticket_keys(dir / "missing.bin"));
}

TEST(TicketKeyFile, PathsThatAreNoKeyFileGiveErrorsAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    write_file(dir / "huge.bin", std::string(max_ticket_key_file_size + 80, 'x'));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pipe", (dir / "pipe").string() + ": not a regular file"},
        {"folder", (dir / "folder").string() + ": not a regular file"},
        {"huge.bin", "TLS ticket key file is too large (65616 bytes, at most 65536)"},
    };
    for (const auto& [name, message] : cases) {
        auto loaded = load_ticket_keys(dir / name);
        ASSERT_FALSE(loaded) << name;
        EXPECT_EQ(loaded.error().message(), message) << name;
    }
}

TEST(TicketKeyFile, IsNotWrittenThroughALinkAtTheTemporaryName) {
    TempDir dir;
    write_file(dir / "elsewhere", "not yours\n");
    const auto path = dir / "tickets.bin";
    std::filesystem::create_symlink(dir / "elsewhere", key_file_temp_path(path));
    EXPECT_FALSE(write_ticket_keys(path, {record(1)}));
    EXPECT_EQ(read_file(dir / "elsewhere"), "not yours\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TicketKeyFile, GeneratedPrivatelyThroughATemporaryFile) {
    TempDir dir;
    const auto path = dir / "new" / "deeper" / "tickets.bin";
    auto ticketer = build_session_ticketer(ticket_block({{"file", {entry({str(path.string())})}},
                                                         {"auto_rotate", {entry({})}},
                                                         {"max_keys", {entry({num(5)})}}}));
    ASSERT_TRUE(ticketer);
    EXPECT_EQ(std::filesystem::file_size(path), 400u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "new"), 0700u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(key_file_temp_path(path)));
    auto* rotator = dynamic_cast<const TicketKeyRotator*>(ticketer.get());
    ASSERT_NE(rotator, nullptr);
    auto loaded = load_ticket_keys(path);
    ASSERT_TRUE(loaded);
    auto [current, previous] = rotator->key_names();
    EXPECT_EQ(current, (*loaded)[0].name);
    EXPECT_EQ(previous, (*loaded)[1].name);
    EXPECT_EQ(rotator->ticket_lifetime(), 86400u);
    // The printable form shows no key material.
    EXPECT_EQ(rotator->describe(), "TicketKeyRotator { key_file: \"" + path.string() +
                                       "\", rotation_interval: 43200s }");

    auto small =
        build_session_ticketer(ticket_block({{"file", {entry({str((dir / "s.bin").string())})}},
                                             {"auto_rotate", {entry({})}},
                                             {"max_keys", {entry({num(0)})}}}));
    ASSERT_TRUE(small);
    EXPECT_EQ(std::filesystem::file_size(dir / "s.bin"), 160u);
}

TEST(TicketKeyFile, FallsBackToTheBuiltInTicketer) {
    TempDir dir;
    write_file(dir / "bad.bin", std::string(81, 'x'));
    const std::vector<ServerConfigurationBlock> blocks = {
        block({}),
        block({{"ticket_keys", {entry({})}}}),
        ticket_block({{"file", {entry({str((dir / "bad.bin").string())})}}}),
        block(
            {{"ticket_keys",
              {entry({boolean(false)}, block({{"file", {entry({str((dir / "off.bin").string())})}},
                                              {"auto_rotate", {entry({})}}}))}}}),
    };
    for (const auto& b : blocks) {
        auto ticketer = build_session_ticketer(b);
        ASSERT_TRUE(ticketer);
        // The built-in ticketer keeps its keys in memory and replaces them every six hours.
        EXPECT_EQ(ticketer->ticket_lifetime(), 21600u);
        auto* rotator = dynamic_cast<const TicketKeyRotator*>(ticketer.get());
        ASSERT_NE(rotator, nullptr);
        EXPECT_TRUE(rotator->key_file().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "off.bin"));
    // A key file that is missing and may not be generated: no tickets at all.
    EXPECT_FALSE(build_session_ticketer(
        ticket_block({{"file", {entry({str((dir / "missing.bin").string())})}}})));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.bin"));
}

TEST(TicketKeyRotator, LifetimeNeverExceedsSevenDays) {
    auto make = [](bool rotate, std::uint32_t interval) {
        return (*TicketKeyRotator::create({"", rotate, interval}, {record(1)}))->ticket_lifetime();
    };
    EXPECT_EQ(make(true, 43200), 86400u);
    EXPECT_EQ(make(false, 43200), max_ticket_lifetime_seconds);
    EXPECT_EQ(make(true, 30 * 86400), max_ticket_lifetime_seconds);
    EXPECT_EQ(make(true, 0xF0000000u), max_ticket_lifetime_seconds);
}

TEST(TicketKeyRotator, OwnTicketsRoundTripAndTamperingIsRefused) {
    auto rotator = *TicketKeyRotator::create({}, {record(1), record(2)});
    std::vector<std::uint8_t> state(100, 7);
    auto ticket = rotator->encrypt_ticket(state);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->size(), 16 + 112 + 32u);
    EXPECT_EQ(rotator->decrypt_ticket(*ticket), state);
    auto altered = *ticket;
    altered.back() ^= 1;
    EXPECT_FALSE(rotator->decrypt_ticket(altered));
    EXPECT_FALSE(rotator->decrypt_ticket(std::vector<std::uint8_t>(48, 0)));
    EXPECT_FALSE(rotator->decrypt_ticket({}));

    // A ticket made under the previous key still opens.
    auto older = *TicketKeyRotator::create({}, {record(2)});
    auto old_ticket = older->encrypt_ticket(state);
    EXPECT_EQ(rotator->decrypt_ticket(*old_ticket), state);
}

TEST(TicketKeyRotator, KeepsRotatingAndPicksUpOtherWriters) {
    TempDir dir;
    const auto path = dir / "tickets.bin";
    write_file(path, records_bytes({record(1), record(2), record(3)}));
    fake_now = 1'000'000;
    auto rotator =
        *TicketKeyRotator::create({path, true, 100}, *load_ticket_keys(path), fake_clock);
    std::vector<std::uint8_t> state(40, 1);
    auto first_ticket = *rotator->encrypt_ticket(state);

    // First due rotation: a new key, written in front of the two newest old records.
    fake_now += 101;
    auto second_ticket = *rotator->encrypt_ticket(state);
    auto after_first = *load_ticket_keys(path);
    ASSERT_EQ(after_first.size(), 3u);
    EXPECT_EQ(after_first[1], record(1));
    EXPECT_EQ(after_first[2], record(2));
    EXPECT_EQ(rotator->key_names().first, after_first[0].name);
    EXPECT_EQ(rotator->key_names().second, record(1).name);
    EXPECT_EQ(rotator->decrypt_ticket(first_ticket), state);

    // Second due rotation: its own earlier write is not another process's rotation.
    fake_now += 101;
    auto third_ticket = *rotator->encrypt_ticket(state);
    auto after_second = *load_ticket_keys(path);
    EXPECT_NE(after_second[0].name, after_first[0].name);
    EXPECT_EQ(after_second[1], after_first[0]);
    EXPECT_EQ(rotator->key_names().first, after_second[0].name);
    EXPECT_FALSE(rotator->decrypt_ticket(first_ticket));  // two rotations old
    EXPECT_EQ(rotator->decrypt_ticket(second_ticket), state);
    EXPECT_EQ(rotator->decrypt_ticket(third_ticket), state);

    // Another process replaced the file: its first key is adopted, the file is left alone.
    write_file(path, records_bytes({record(9), record(8)}));
    fake_now += 101;
    (void)rotator->encrypt_ticket(state);
    EXPECT_EQ(rotator->key_names().first, record(9).name);
    EXPECT_EQ(read_file(path), records_bytes({record(9), record(8)}));
    // And the rotation after that makes a key of its own again.
    fake_now += 101;
    (void)rotator->encrypt_ticket(state);
    EXPECT_NE(rotator->key_names().first, record(9).name);
    EXPECT_EQ((*load_ticket_keys(path))[1], record(9));

    // Not due: nothing changes.
    auto names = rotator->key_names();
    fake_now += 50;
    (void)rotator->encrypt_ticket(state);
    EXPECT_EQ(rotator->key_names(), names);
}

TEST(TicketKeyRotator, ResumesOpenSslSessionsAcrossConnections) {
    TempDir dir;
    auto leaf = make_cert({.common_name = "localhost"});
    auto resolver = std::make_shared<FixedCertificateResolver>(
        std::make_shared<const CertifiedKey>(leaf.certified()));
    const auto path = dir / "tickets.bin";
    auto tls_block =
        ticket_block({{"file", {entry({str(path.string())})}}, {"auto_rotate", {entry({})}}});
    auto ticketer = build_session_ticketer(tls_block);
    auto base = build_server_config({});
    auto config = finish_server_config(*base, resolver, std::nullopt, ticketer);

    for (int max : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        auto server = server_context(config);
        auto first = handshake(server->get(), {.max_version = max});
        ASSERT_TRUE(first.ok);
        ASSERT_TRUE(first.session);
        EXPECT_FALSE(first.resumed);
        EXPECT_EQ(first.lifetime_hint, 86400u);
        // A second server process sharing the key file resumes the session.
        auto other = server_context(
            finish_server_config(*base, resolver, std::nullopt, build_session_ticketer(tls_block)));
        auto second = handshake(other->get(), {.max_version = max, .resume = first.session.get()});
        ASSERT_TRUE(second.ok);
        EXPECT_TRUE(second.resumed) << max;
        // A server with other keys does not.
        auto stranger = server_context(
            finish_server_config(*base, resolver, std::nullopt, builtin_session_ticketer()));
        auto third =
            handshake(stranger->get(), {.max_version = max, .resume = first.session.get()});
        ASSERT_TRUE(third.ok);
        EXPECT_FALSE(third.resumed) << max;
    }
}

}  // namespace
}  // namespace tarvex::tls
