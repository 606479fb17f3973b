/*
 * Tests the providers at three levels: settings turned into clients through the registry,
 * ApiDnsClient on top of a recording service, and signed updates to a local name server whose
 * records are read back with dig. Coroutines are driven to their end by a helper with its own
 * io_context, so the tests read as synchronous code. The tests that use the name server share one
 * instance, and therefore write under different record names.
 */
#include "modules/dns-providers/api_providers.hpp"
#include "modules/dns-providers/rfc2136_api.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/dns-providers/dns_providers_loader.hpp"
#include "types/dns/tests/named_fixture.hpp"

namespace tarvex::dns_providers {
namespace {

namespace asio = boost::asio;
using Value = core::ServerConfigurationValue;

// An awaitable does nothing until it is spawned. co_spawn ties its outcome to the future, and
// io.run() returns once no work is left, so get() finds the result ready or rethrows what the
// coroutine threw.
template <typename Awaitable>
auto run(Awaitable awaitable) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    io.run();
    return future.get();
}

// Each pair becomes an entry with a single argument. A repeated name appends another entry under
// that name and does not overwrite the first.
core::ServerConfigurationBlock block_of(std::vector<std::pair<std::string, Value>> settings) {
    core::ServerConfigurationBlock block;
    for (auto& [name, value] : settings) {
        core::ServerConfigurationDirectiveEntry entry;
        entry.args.push_back(std::move(value));
        block.directives_mut()[name].push_back(std::move(entry));
    }
    return block;
}

// The result has two layers, an error or an optional client, so callers write
// (**client)->min_ttl(): one star for the Result, one for the optional, and the arrow for the
// shared pointer.
Result<std::optional<dns::SharedDnsClient>> build(
    std::string_view kind, std::vector<std::pair<std::string, Value>> settings) {
    // Destroyed on return, so a client that is built must work without the registries it came
    // from.
    core::TypedRegistries registries;
    register_api_providers(registries);
    // The kind is also put into the block as its provider directive, next to being passed as an
    // argument.
    settings.emplace_back("provider", Value::string(std::string(kind)));
    return dns::build_dns_client(registries, kind, block_of(std::move(settings)));
}

// The defaults give a block that builds, so a failure case can spoil one setting and leave the
// others valid.
std::vector<std::pair<std::string, Value>> rfc2136(std::string server,
                                                   std::string algorithm = "hmac-sha256",
                                                   std::string secret = "c2VjcmV0") {
    return {{"server", Value::string(std::move(server))},
            {"key_name", Value::string("key")},
            {"key_secret", Value::string(std::move(secret))},
            {"key_algorithm", Value::string(std::move(algorithm))}};
}

TEST(ApiProviders, RegisteredInOrderWithTheirMinimumTtls) {
    core::TypedRegistries registries;
    // The registries live on the stack; the empty deleter lets a shared_ptr refer to them without
    // trying to free them.
    DnsProvidersModuleLoader().register_providers(
        std::shared_ptr<core::TypedRegistries>(&registries, [](auto*) {}));
    auto registry = core::registry_get<dns::DnsProviderRegistry>(registries);
    ASSERT_TRUE(registry);
    // Compared as a sequence, so a new provider must be entered here at the position names() gives
    // it, not just somewhere in the list.
    EXPECT_EQ(
        registry->names(),
        (std::vector<std::string>{"dnsimple", "googlecloud", "ovh", "porkbun", "rfc2136", "route53",
                                  "spaceship", "bunny", "cloudflare", "desec", "digitalocean"}));
    // Lookup is by exact name, so a capital letter finds nothing.
    EXPECT_EQ(dns::find_dns_provider(registries, "Cloudflare"), nullptr);

    // Pairs each kind with the lowest TTL its client should report.
    const std::pair<std::string_view, std::uint32_t> ttls[] = {
        {"porkbun", 600}, {"route53", 1}, {"cloudflare", 60}, {"bunny", 60}, {"spaceship", 60}};
    for (auto [kind, ttl] : ttls) {
        // One set of settings serves all five kinds. Each picks the names it needs, and the
        // surplus ones do not make the build fail.
        auto client = build(kind, {{"api_key", Value::string("k")},
                                   {"secret_key", Value::string("s")},
                                   {"api_secret", Value::string("s")},
                                   {"access_key_id", Value::string("id")},
                                   {"secret_access_key", Value::string("s")}});
        ASSERT_TRUE(client) << kind << ": " << client.error().message();
        EXPECT_EQ((**client)->min_ttl(), ttl) << kind;
    }
    auto client = build("rfc2136", rfc2136("udp://127.0.0.1:53"));
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((**client)->min_ttl(), 1u);
}

// Each case must fail with the message of the check it reaches. The rfc2136 addresses fail at
// successive points: no scheme, no host, no port, then a name that does not resolve. Case matters
// for the scheme and the OVH endpoint but not for the algorithm: hmac-sha999 is unknown, whereas
// HMAC-MD5 is recognised and then refused by the signing code.
TEST(ApiProviders, BuildFailuresCarryTheirMessages) {
    const struct {
        std::string_view kind;
        // account_id is given as a number in the dnsimple case to show that a value of the wrong
        // type is treated like a missing one.
        std::vector<std::pair<std::string, Value>> settings;
        // Empty where the end of the text comes from the system resolver and can differ between
        // machines; then just the prefix is compared.
        std::string message;
    } cases[] = {
        {"cloudflare", {}, "Missing or invalid `api_key` for 'cloudflare' DNS provider"},
        {"dnsimple",
         {{"oauth_token", Value::string("t")}, {"account_id", Value::number(1)}},
         "Missing or invalid `account_id` for 'dnsimple' DNS provider"},
        {"ovh",
         {{"application_key", Value::string("a")},
          {"application_secret", Value::string("b")},
          {"consumer_key", Value::string("c")},
          {"endpoint", Value::string("OVH-EU")}},
         "Invalid OVH endpoint name for 'ovh' DNS provider"},
        {"googlecloud",
         {{"service_account_json", Value::string("{}")}},
         "Missing or invalid `project_id` for 'googlecloud' DNS provider"},
        {"googlecloud",
         {{"service_account_json", Value::string("not json")}, {"project_id", Value::string("p")}},
         "Parse error: the service account key is not a JSON object"},
        {"rfc2136", rfc2136("http://127.0.0.1:53"), "Invalid RFC 2136 server address scheme"},
        {"rfc2136", rfc2136("UDP://127.0.0.1:53"), "Invalid RFC 2136 server address scheme"},
        {"rfc2136", rfc2136("127.0.0.1"), "Invalid RFC 2136 server address: mismatch"},
        {"rfc2136", rfc2136("udp:no-authority"), "Missing RFC 2136 server address hostname"},
        {"rfc2136", rfc2136("udp://127.0.0.1"),
         "Failed to resolve RFC 2136 server address: invalid socket address: no port"},
        {"rfc2136", rfc2136("udp://no-such-host.invalid:53"), ""},
        {"rfc2136", rfc2136("udp://127.0.0.1:53", "hmac-sha256", "not base64!"),
         "Failed to decode RFC 2136 key: not canonical padded base64"},
        {"rfc2136", rfc2136("udp://127.0.0.1:53", "hmac-sha999"),
         "Unsupported RFC 2136 TSIG algorithm"},
        {"rfc2136", rfc2136("udp://127.0.0.1:53", "HMAC-MD5"),
         "Protocol error: Tsig unsupported mac algorithm"},
        {"rfc2136", rfc2136("udp://127.0.0.1:53", "hmac-sha1"),
         "Protocol error: Tsig unsupported mac algorithm"},
    };
    for (const auto& c : cases) {
        auto client = build(c.kind, c.settings);
        ASSERT_FALSE(client) << c.kind << " " << c.message;
        if (c.message.empty()) {
            EXPECT_TRUE(
                client.error().message().starts_with("Failed to resolve RFC 2136 server address: "))
                << client.error().message();
        } else {
            EXPECT_EQ(client.error().message(), c.message);
        }
    }
    // Upper-cased before the check: lower case builds.
    EXPECT_TRUE(build("rfc2136", rfc2136("tcp://[::1]:5353", "hmac-sha512")));
}

// A service that records what it was asked and fails as told.
class ScriptedService final : public ServiceApi {
  public:
    // Mutable because the ServiceApi operations are const. Entries stand in call order, which lets
    // a test check both the fallback and its sequence.
    mutable std::vector<std::string> calls;
    // While set, each update fails with this error, after the call has been recorded. Resetting it
    // makes updates succeed again.
    std::optional<ApiError> update_error;
    std::optional<ApiError> create_error;

    asio::awaitable<ApiResult<void>> update(const ApiRecordSet& set) const override {
        calls.push_back(describe("update", set));
        if (update_error)
            co_return tl::unexpected(*update_error);
        co_return ApiResult<void>{};
    }
    asio::awaitable<ApiResult<void>> create(const ApiRecordSet& set) const override {
        calls.push_back(describe("create", set));
        if (create_error)
            co_return tl::unexpected(*create_error);
        co_return ApiResult<void>{};
    }
    asio::awaitable<ApiResult<void>> remove(const std::string& name, const std::string& zone,
                                            ApiRecordType type) const override {
        // There is no scripted error for removal, so a removal that reaches the service succeeds.
        calls.push_back("delete " + name + " " + zone + " " + std::string(to_string(type)));
        co_return ApiResult<void>{};
    }

  private:
    static std::string describe(std::string_view op, const ApiRecordSet& set) {
        return fmt::format("{} {} {} {} {}", op, set.name, set.ttl,
                           presentation(set.records.front(), false), set.zone);
    }
};

// The client tries update first and falls back to create when that fails. The recorded calls show
// what the service received after name, TTL and value were prepared.
TEST(ApiDnsClient, AddUpdatesThenCreatesAndRaisesTheTtl) {
    auto service = std::make_shared<ScriptedService>();
    // Unauthorized, not NotFound: the fallback to create does not depend on the service saying
    // that the record is absent.
    service->update_error = ApiError(ApiError::Kind::Unauthorized);
    // With a minimum of 600 the requested TTL of 60 is raised to 600, for the create call as well
    // as for the update.
    ApiDnsClient porkbun(service, 600);
    auto added =
        run(porkbun.add({"_acme-challenge.a.invalid", "v \"q\"", 60, dns::DnsRecordType::TXT}));
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_EQ(service->calls.size(), 2u);
    // The zone field repeats the record name, because add is given no zone; finding the enclosing
    // zone is left to the service.
    EXPECT_EQ(service->calls[0],
              "update _acme-challenge.a.invalid 600 v \"q\" _acme-challenge.a.invalid");
    EXPECT_EQ(service->calls[1],
              "create _acme-challenge.a.invalid 600 v \"q\" _acme-challenge.a.invalid");

    service->calls.clear();
    service->update_error.reset();
    // With a minimum of 1 the requested 60 passes unchanged.
    ApiDnsClient route53(service, 1);
    // The trailing dot of "x.invalid." is dropped before the service sees the name.
    ASSERT_TRUE(run(route53.add({"x.invalid.", "192.0.2.1", 60, dns::DnsRecordType::A})));
    // A single entry proves that a successful update is not followed by a create.
    EXPECT_EQ(service->calls,
              (std::vector<std::string>{"update x.invalid 60 192.0.2.1 x.invalid"}));

    service->calls.clear();
    service->update_error = ApiError(ApiError::Kind::NotFound);
    // When both calls fail, the error of the create is the one reported, not the NotFound of the
    // update before it.
    service->create_error = ApiError(ApiError::Kind::Api, "quota reached");
    auto failed = run(route53.add({"x.invalid", "v", 1, dns::DnsRecordType::TXT}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "DNS provider error: API error: quota reached");

    service->calls.clear();
    // An MX value needs a preference and a host. "10" has no host, so it is refused before any
    // call goes out.
    auto bad = run(route53.add({"x.invalid", "10", 1, dns::DnsRecordType::MX}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid MX record");
    EXPECT_TRUE(service->calls.empty());

    // HTTPS removal is refused by the client itself. The list was empty before, so the lone CAA
    // entry checked below shows that the service never saw this request.
    auto https = run(route53.remove("x.invalid", dns::DnsRecordType::HTTPS));
    ASSERT_FALSE(https);
    EXPECT_EQ(https.error().message(), "HTTPS record type not supported");
    ASSERT_TRUE(run(route53.remove("x.invalid", dns::DnsRecordType::CAA)));
    EXPECT_EQ(service->calls, (std::vector<std::string>{"delete x.invalid x.invalid CAA"}));
}

// Runs the real client against a name server on loopback, signing with the keys that the fixture
// hands out.
class Rfc2136Test : public ::testing::Test {
  protected:
    // Started once for the suite, so records left behind by one test are still there in the next.
    static void SetUpTestSuite() { named_ = new dns::testing::NamedServer(); }
    static void TearDownTestSuite() {
        delete named_;
        named_ = nullptr;
    }
    // Builds a client for the fixture's key of this algorithm. The algorithm also serves as the
    // lookup name, so it must be spelled as the fixture spells it. Passing a secret replaces the
    // right one while keeping the key name, which yields signatures the server cannot verify.
    static dns::SharedDnsClient client(const std::string& scheme, const std::string& algorithm,
                                       std::string secret = {}) {
        const auto& key = named_->key(algorithm);
        std::vector<std::pair<std::string, Value>> settings{
            {"server", Value::string(scheme + "://127.0.0.1:" + std::to_string(named_->port()))},
            {"key_name", Value::string(key.name)},
            {"key_secret", Value::string(secret.empty() ? key.secret : secret)},
            {"key_algorithm", Value::string(algorithm)}};
        auto built = build("rfc2136", settings);
        EXPECT_TRUE(built) << built.error().message();
        return **built;
    }
    // Asks the server directly, without recursion, and returns one string per line of short
    // output. No records give an empty vector.
    static std::vector<std::string> dig(const std::string& name, const std::string& type) {
        const std::string out =
            dns::testing::run_capture("dig +short +norecurse @127.0.0.1 -p " +
                                      std::to_string(named_->port()) + " " + name + " " + type);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // For "a\nb\n" start goes 0, 2, 4 and stops at the size, giving "a" and "b" with no empty
        // last element.
        while (start < out.size()) {
            const std::size_t end = out.find('\n', start);
            // If the last line has no newline, end is npos; the count is then huge and substr cuts
            // it to what remains.
            lines.push_back(out.substr(start, end - start));
            start = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }
    // Static because SetUpTestSuite runs without a fixture object and googletest creates a new
    // object for each test.
    static dns::testing::NamedServer* named_;
};

dns::testing::NamedServer* Rfc2136Test::named_ = nullptr;

// Takes one name through add, replace, remove and a repeated remove, and reads the zone after the
// steps that change it.
TEST_F(Rfc2136Test, AddReplaceAndDeleteOverUdpAndTcpWithEachAlgorithm) {
    const struct {
        const char* scheme;
        const char* algorithm;
    } cases[] = {{"udp", "hmac-sha256"}, {"tcp", "hmac-sha384"}, {"udp", "HMAC-SHA512"}};
    for (const auto& c : cases) {
        std::string algorithm = c.algorithm;
        // Lowercased because the result is used as the fixture's key lookup and as a label in the
        // record name. The cast matters: tolower is undefined for negative char values.
        for (char& ch : algorithm)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto dns_client = client(c.scheme, algorithm);
        // The algorithm in the name gives each pass its own record, so a leftover from one pass
        // cannot satisfy the next.
        const std::string name = "_acme-challenge." + algorithm + ".sub.example.test";
        auto added = run(dns_client->add({name, "first value", 60, dns::DnsRecordType::TXT}));
        ASSERT_TRUE(added) << added.error().message() << named_->log();
        // dig prints TXT data in quotes. One quoted string shows that the space did not split the
        // value in two.
        EXPECT_EQ(dig(name, "TXT"), (std::vector<std::string>{"\"first value\""}));
        // A second add replaces the set.
        ASSERT_TRUE(run(dns_client->add({name, "second", 60, dns::DnsRecordType::TXT})));
        // Exactly one line, the new value, shows that the set was replaced and not extended.
        EXPECT_EQ(dig(name, "TXT"), (std::vector<std::string>{"\"second\""}));
        auto removed = run(dns_client->remove(name, dns::DnsRecordType::TXT));
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_TRUE(dig(name, "TXT").empty());
        // Deleting what is not there is no error.
        EXPECT_TRUE(run(dns_client->remove(name, dns::DnsRecordType::TXT)));
    }
}

// Sends one record of each type and compares what dig shows, which checks the wire form through an
// independent reader.
TEST_F(Rfc2136Test, OtherRecordTypesReachTheZone) {
    auto dns_client = client("tcp", "hmac-sha256");
    // The server checks that MX and SRV targets in its own zone have addresses.
    for (const char* target : {"mail.example.test", "svc.example.test"}) {
        ASSERT_TRUE(run(dns_client->add({target, "192.0.2.9", 300, dns::DnsRecordType::A})));
    }
    const struct {
        dns::DnsRecordType type;
        // The value as a caller writes it. The shown text is dig's spelling of the same data:
        // names gain a final dot, TLSA hex turns to capitals, and CAA and alpn values are quoted.
        std::string value;
        std::string dig_type;
        std::string shown;
    } cases[] = {
        {dns::DnsRecordType::A, "192.0.2.7", "A", "192.0.2.7"},
        {dns::DnsRecordType::AAAA, "2001:db8::7", "AAAA", "2001:db8::7"},
        {dns::DnsRecordType::MX, "10 mail.example.test", "MX", "10 mail.example.test."},
        {dns::DnsRecordType::SRV, "1 2 443 svc.example.test", "SRV", "1 2 443 svc.example.test."},
        {dns::DnsRecordType::CAA, "128 issue ca.example", "CAA", "128 issue \"ca.example\""},
        {dns::DnsRecordType::TLSA, "3 1 1 00ff", "TLSA", "3 1 1 00FF"},
        {dns::DnsRecordType::HTTPS, "1 . alpn=h2,h3 port=8443", "HTTPS",
         "1 . alpn=\"h2,h3\" port=8443"},
    };
    for (const auto& c : cases) {
        // A name per type, such as rec-MX.example.test, keeps the cases from touching each other's
        // records.
        const std::string name = "rec-" + c.dig_type + ".example.test";
        auto added = run(dns_client->add({name, c.value, 300, c.type}));
        ASSERT_TRUE(added) << c.dig_type << ": " << added.error().message();
        EXPECT_EQ(dig(name, c.dig_type), (std::vector<std::string>{c.shown})) << c.dig_type;
    }
}

// Separates two refusals: a known key name with a signature that does not verify gives BADSIG, and
// a key name the server lacks gives BADKEY.
TEST_F(Rfc2136Test, WrongSecretOrKeyIsAProviderError) {
    // A valid key of the right length, but not the server's.
    auto wrong = client("udp", "hmac-sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    auto added = run(wrong->add({"x.example.test", "v", 60, dns::DnsRecordType::TXT}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(),
              "DNS provider error: Protocol error: the server rejected the signature (BADSIG)");
    // The secret in use starts with these letters, so finding them would mean that it leaked into
    // the error.
    EXPECT_EQ(added.error().message().find("AAAA"), std::string::npos);

    // Assembled by hand because the client helper takes the key name from the fixture, and here
    // the name has to be the wrong part while the secret is right.
    std::vector<std::pair<std::string, Value>> settings{
        {"server", Value::string("udp://127.0.0.1:" + std::to_string(named_->port()))},
        {"key_name", Value::string("unknown-key")},
        {"key_secret", Value::string(named_->key("hmac-sha256").secret)},
        {"key_algorithm", Value::string("hmac-sha256")}};
    auto unknown = **build("rfc2136", settings);
    // Uses remove where the first half used add, so both operations are seen to report a rejected
    // signature as an error.
    auto refused = run(unknown->remove("x.example.test", dns::DnsRecordType::TXT));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Protocol error: the server does not know the key (BADKEY)");
}

}  // namespace
}  // namespace tarvex::dns_providers
