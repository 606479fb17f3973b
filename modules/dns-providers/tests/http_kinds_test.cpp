// Every hosted kind against its stand-in, in a network and mount namespace of the test's own:
// bind9 answers on 127.0.0.1:53 as the system's resolver, the services' public host names point
// at 127.0.0.1 through the namespace's /etc/hosts, and the stand-ins' CA is trusted through
// SSL_CERT_FILE. The record a client adds must then be served by the zone's name servers.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "modules/dns-providers/api_providers.hpp"
#include "types/dns/dns_lookup.hpp"
#include "types/dns/tests/named_fixture.hpp"

namespace tarvex::dns_providers {
namespace {

namespace asio = boost::asio;
using Value = core::ServerConfigurationValue;
using Settings = std::vector<std::pair<std::string, Value>>;

// Marks a process as the inner run. rerun_in_namespace sets it before it starts the copy and
// returns false as soon as it finds it, which keeps the test from starting copies of itself
// without end.
constexpr const char* kInside = "TARVEX_TEST_DNS_NAMESPACE";

// Drives one coroutine to its end on the calling thread. io.run() returns when no work is left, so
// future.get() finds its result ready, and an exception thrown in the coroutine is rethrown here.
// The context dies on return, so an object used for several calls, such as a client, must not hold
// on to it.
template <typename Awaitable>
auto run(Awaitable awaitable) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    io.run();
    return future.get();
}

// A file that cannot be opened yields an empty string, not an error. Logs can therefore be read
// before they exist, and callers that need content have to check for it.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Outside: runs this test again inside a fresh namespace and returns true.
bool rerun_in_namespace(const std::filesystem::path& dir) {
    // Only the variable's presence counts, not its value.
    if (std::getenv(kInside) != nullptr)
        return false;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
    std::string hosts = "127.0.0.1 localhost";
    for (const char* name :
         {"api.bunny.net", "api.cloudflare.com", "desec.io", "api.digitalocean.com",
          "api.dnsimple.com", "dns.googleapis.com", "iamcredentials.googleapis.com",
          "oauth2.googleapis.com", "eu.api.ovh.com", "api.porkbun.com", "route53.amazonaws.com",
          "spaceship.dev"}) {
        hosts += std::string(" ") + name;
    }
    std::ofstream(dir / "hosts") << hosts << "\n";
    // Narrows the inner run to the test that called, for example
    // --gtest_filter=HttpKinds.EveryKindAddsAndDeletesThroughItsApi.
    const std::string filter =
        std::string("--gtest_filter=") +
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The first word after the sh script becomes $0, here the directory; the binary and the filter
    // become "$@". Mapping the caller to root permits the mounts, and the loopback interface has
    // to be brought up because it starts down in a new network namespace. exec replaces the shell,
    // so the exit status is the test binary's own. The /proc/self/exe link is resolved here, as
    // inside the shell it would name another program.
    const std::string command =
        "unshare --net --mount --map-root-user sh -c 'ip link set lo up && mount --bind "
        "\"$0/resolv.conf\" "
        "/etc/resolv.conf && mount --bind \"$0/hosts\" /etc/hosts && exec \"$@\"' " +
        dir.string() + " " + std::filesystem::read_symlink("/proc/self/exe").string() + " " +
        filter + " > " + (dir / "inside.log").string() + " 2>&1";
    ::setenv(kInside, "1", 1);
    ::setenv("TARVEX_TEST_DNS_DIR", dir.c_str(), 1);
    // The child inherits the environment, so both variables have to be set before this call. They
    // are removed afterwards so that they do not outlast the inner run in this process.
    const int status = std::system(command.c_str());
    ::unsetenv(kInside);
    ::unsetenv("TARVEX_TEST_DNS_DIR");
    // The inner log is copied into the failure message now because the caller deletes the
    // directory next. EXPECT rather than ASSERT lets the function go on and return true, so that
    // cleanup still happens after a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "inside.log");
    return true;
}

// Ties the Python server process to a scope: the constructor returns once the server has reported
// itself ready, and the destructor ends it and waits for it to be gone.
class StandIn {
  public:
    StandIn(const std::filesystem::path& dir, const std::string& config) : dir_(dir) {
        // A ready file left by an earlier server would end the wait below at once, and old
        // requests would mix into log(), so both go before the fork.
        std::filesystem::remove(dir / "ready");
        std::filesystem::remove(dir / "requests.log");
        // The temporary stream is closed at the end of this statement, so the configuration is on
        // disk before the child starts.
        std::ofstream(dir / "standin.json") << config;
        pid_ = ::fork();
        // The child moves to its own process group, away from terminal signals meant for the
        // test's group. It leaves through execl or, if that fails, through _exit, which skips the
        // exit handlers and static destructors copied from the parent.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const std::string log = (dir / "standin.log").string();
            std::freopen(log.c_str(), "w", stdout);
            std::freopen(log.c_str(), "w", stderr);
            const std::string script =
                std::string(TARVEX_SOURCE_DIR) + "/tests/integration/dns_api_standin.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), "--folder", dir.c_str(),
                    "--port", "443", "--config", (dir / "standin.json").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls for at most 400 times 25 ms, about 10 seconds. The loop ends the same way on
        // success and on timeout, so the file is checked once more below.
        for (int i = 0; i < 400 && !std::filesystem::exists(dir / "ready"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!std::filesystem::exists(dir / "ready"))
            throw std::runtime_error("stand-in did not start: " + slurp(dir / "standin.log"));
    }
    // waitpid reaps the child and holds the destructor until it has exited, so no zombie is left
    // and its port is free again afterwards.
    ~StandIn() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The server's own output comes first, then its request log; a file that does not exist yet
    // adds nothing.
    std::string log() const { return slurp(dir_ / "standin.log") + slurp(dir_ / "requests.log"); }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

TEST(HttpKinds, EveryKindAddsAndDeletesThroughItsApi) {
    // The outer process passes its directory down in the environment, since a path built from
    // getpid() would differ in the inner one.
    const char* inside_dir = std::getenv("TARVEX_TEST_DNS_DIR");
    const auto dir = inside_dir != nullptr ? std::filesystem::path(inside_dir)
                                           : std::filesystem::temp_directory_path() /
                                                 ("tarvex-dns-http-" + std::to_string(::getpid()));
    // True means this is the outer process and the inner run is over, so nothing uses the
    // directory any more.
    if (rerun_in_namespace(dir)) {
        std::filesystem::remove_all(dir);
        return;
    }
    // Port 53 is needed because a nameserver line in resolv.conf has no port. The server starts
    // only after the rerun, when the loopback address belongs to the test's own namespace.
    dns::testing::NamedServer named(53);
    const auto& key = named.key("hmac-sha256");

    // The Google service account: an RSA key whose public half the stand-in checks against.
    dns::testing::run_capture("openssl genrsa -out " + (dir / "sa.key").string() +
                              " 2048 2>/dev/null");
    dns::testing::run_capture("openssl rsa -in " + (dir / "sa.key").string() + " -pubout -out " +
                              (dir / "sa.pub").string() + " 2>/dev/null");
    const std::string private_pem = slurp(dir / "sa.key");
    // The openssl calls discard their error output, so a failed key generation shows up here as an
    // empty file.
    ASSERT_FALSE(private_pem.empty());
    const std::string account = boost::json::serialize(
        boost::json::object{{"type", "service_account"},
                            {"client_email", "dns@test-project.iam.gserviceaccount.com"},
                            {"private_key", private_pem},
                            {"token_uri", "https://oauth2.googleapis.com/token"}});

    boost::json::object credentials{
        {"cloudflare", "cf-token"},
        {"digitalocean", "do-token"},
        {"dnsimple", boost::json::array{"dnsimple-token", "1010"}},
        {"bunny", "bunny-key"},
        {"desec", "desec-token"},
        {"porkbun", boost::json::array{"pk1_key", "sk1_secret"}},
        {"spaceship", boost::json::array{"ss-key", "ss-secret"}},
        {"ovh", boost::json::array{"ovh-ak", "ovh-as", "ovh-ck"}},
        {"route53", boost::json::array{"AKIDTEST", "r53-secret", "us-east-1"}},
        {"route53_session_token", "r53-session"},
        {"googlecloud",
         boost::json::object{{"email", "dns@test-project.iam.gserviceaccount.com"},
                             {"public_key", slurp(dir / "sa.pub")},
                             {"token_uri", "https://oauth2.googleapis.com/token"},
                             {"project", "test-project"},
                             {"impersonate", "deployer@test-project.iam.gserviceaccount.com"}}},
    };
    const std::string config = boost::json::serialize(boost::json::object{
        {"zone", "example.test"},
        {"nsupdate",
         boost::json::object{{"server", "127.0.0.1"},
                             {"port", 53},
                             {"key", key.algorithm + ":" + key.name + ":" + key.secret}}},
        {"credentials", credentials}});
    // Declared after named and therefore destroyed before it, so the name server outlives the
    // process that sends it updates.
    StandIn standin(dir, config);

    // The system's resolver is bind9 here: the delegated subzone's own SOA wins over its parent's.
    const std::pair<std::string, std::string> in_subzone{"_acme-challenge.x", "sub.example.test"};
    // find_zone returns the part below the zone and the zone itself. This name has a trailing dot
    // and the next one has none; the expected pairs carry no dot in either case.
    EXPECT_EQ(run(dns::find_zone("_acme-challenge.x.sub.example.test.")), in_subzone);
    const std::pair<std::string, std::string> in_parent{"_acme-challenge.www", "example.test"};
    EXPECT_EQ(run(dns::find_zone("_acme-challenge.www.example.test")), in_parent);
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);

    const std::vector<std::pair<std::string, Settings>> kinds = {
        {"cloudflare", {{"api_key", Value::string("cf-token")}}},
        {"digitalocean", {{"auth_token", Value::string("do-token")}}},
        {"dnsimple",
         {{"oauth_token", Value::string("dnsimple-token")}, {"account_id", Value::string("1010")}}},
        {"bunny", {{"api_key", Value::string("bunny-key")}}},
        {"desec", {{"auth_token", Value::string("desec-token")}}},
        {"porkbun",
         {{"api_key", Value::string("pk1_key")}, {"secret_key", Value::string("sk1_secret")}}},
        {"spaceship",
         {{"api_key", Value::string("ss-key")}, {"api_secret", Value::string("ss-secret")}}},
        {"ovh",
         {{"application_key", Value::string("ovh-ak")},
          {"application_secret", Value::string("ovh-as")},
          {"consumer_key", Value::string("ovh-ck")},
          {"endpoint", Value::string("ovh-eu")}}},
        {"route53",
         {{"access_key_id", Value::string("AKIDTEST")},
          {"secret_access_key", Value::string("r53-secret")},
          {"session_token", Value::string("r53-session")}}},
        {"googlecloud",
         {{"service_account_json", Value::string(account)},
          {"project_id", Value::string("test-project")},
          {"impersonate_service_account",
           Value::string("deployer@test-project.iam.gserviceaccount.com")}}},
    };
    // route53 and googlecloud are absent, so at() would throw for them. The loop keeps both away:
    // route53 gets a setting instead and googlecloud is skipped in round 2.
    const std::map<std::string, std::string> variables = {
        {"cloudflare", "CLOUDFLARE_API_ENDPOINT"}, {"digitalocean", "DIGITALOCEAN_API_ENDPOINT"},
        {"dnsimple", "DNSIMPLE_API_ENDPOINT"},     {"bunny", "BUNNY_API_ENDPOINT"},
        {"desec", "DESEC_API_ENDPOINT"},           {"porkbun", "PORKBUN_API_ENDPOINT"},
        {"spaceship", "SPACESHIP_API_ENDPOINT"},   {"ovh", "OVH_API_ENDPOINT"}};
    const std::map<std::string, std::string> prefixes = {
        {"cloudflare", "/client/v4"}, {"digitalocean", ""},
        {"dnsimple", "/v2"},          {"bunny", ""},
        {"desec", "/api/v1"},         {"porkbun", "/api/json/v3"},
        {"spaceship", "/api/v1"},     {"ovh", "/1.0"}};

    core::TypedRegistries registries;
    register_api_providers(registries);
    // Turns each setting into a directive with one argument, as if read from a configuration file.
    // The settings come by value because the provider is appended to them. A failed build is
    // reported and yields null, so callers assert on the result.
    auto build = [&](const std::string& kind, Settings settings) {
        core::ServerConfigurationBlock block;
        settings.emplace_back("provider", Value::string(kind));
        for (auto& [name, value] : settings) {
            core::ServerConfigurationDirectiveEntry entry;
            entry.args.push_back(value);
            block.directives_mut()[name].push_back(std::move(entry));
        }
        auto built = dns::build_dns_client(registries, kind, block);
        // built.error() is evaluated only when the check fails, so it is not touched on a
        // successful result.
        EXPECT_TRUE(built) << kind << ": " << built.error().message();
        return built ? **built : nullptr;
    };

    // Round 1 under the public host names; round 2 through the endpoint variables and route53's
    // `endpoint`, under the address.
    for (int round = 1; round <= 2; ++round) {
        for (const auto& [kind, base_settings] : kinds) {
            if (round == 2 && kind == "googlecloud")
                continue;  // no override
            Settings settings = base_settings;
            if (round == 2) {
                if (kind == "route53") {
                    settings.emplace_back("endpoint", Value::string("https://127.0.0.1/route53"));
                } else {
                    ::setenv(variables.at(kind).c_str(),
                             ("https://127.0.0.1/" + kind + prefixes.at(kind)).c_str(), 1);
                }
            }
            auto client = build(kind, settings);
            // The variable is set just around the build, so round 2 uses the override only if the
            // endpoint is read while the client is built. It is removed ahead of the assertion,
            // which would leave the test at once.
            if (round == 2 && kind != "route53")
                ::unsetenv(variables.at(kind).c_str());
            ASSERT_TRUE(client);
            // Each round and kind has its own name, such as _acme-challenge.r2-ovh.example.test,
            // so a record left by one cannot satisfy the checks of another.
            const std::string name =
                "_acme-challenge.r" + std::to_string(round) + "-" + kind + ".example.test";
            auto nameservers = run(dns::find_authoritative_nameservers(name));
            ASSERT_TRUE(nameservers) << nameservers.error();

            auto added = run(client->add({name, "first-token", 60, dns::DnsRecordType::TXT}));
            ASSERT_TRUE(added) << kind << " round " << round << ": " << added.error().message()
                               << standin.log();
            EXPECT_TRUE(run(dns::check_txt_propagation(*nameservers, name, "first-token")))
                << kind << standin.log();
            // A second add goes through the update path.
            auto again = run(client->add({name, "second-token", 60, dns::DnsRecordType::TXT}));
            ASSERT_TRUE(again) << kind << ": " << again.error().message() << standin.log();
            EXPECT_TRUE(run(dns::check_txt_propagation(*nameservers, name, "second-token")))
                << kind << standin.log();
            // Removal takes the name and type but no value, so the client has to find the record
            // by those two.
            auto removed = run(client->remove(name, dns::DnsRecordType::TXT));
            ASSERT_TRUE(removed) << kind << ": " << removed.error().message() << standin.log();
            EXPECT_FALSE(run(dns::check_txt_propagation(*nameservers, name, "second-token")))
                << kind;
        }
    }

    // Wrong credentials: a provider error that names none of them.
    for (const auto& [kind, base_settings] : kinds) {
        Settings settings = base_settings;
        for (auto& [setting, value] : settings) {
            // Secrets are replaced, so api_key becomes "wrong-api_key". Identifiers, the endpoint
            // and the service account's JSON stay as they are, which means the loop changes
            // nothing for googlecloud.
            if (setting != "account_id" && setting != "endpoint" && setting != "project_id" &&
                setting != "service_account_json" && setting != "impersonate_service_account") {
                value = Value::string("wrong-" + setting);
            }
        }
        if (kind == "googlecloud") {
            settings[2].second = Value::string("someone-else@test-project.iam.gserviceaccount.com");
        }
        auto client = build(kind, settings);
        ASSERT_TRUE(client);
        auto added = run(
            client->add({"_acme-challenge.bad.example.test", "v", 60, dns::DnsRecordType::TXT}));
        ASSERT_FALSE(added) << kind;
        const std::string text = added.error().display();
        // The replaced secrets share the "wrong-" prefix, so one search finds a leak of whichever
        // of them was used.
        EXPECT_EQ(text.find("wrong-"), std::string::npos) << text;
        // Three texts must match in full; the API error may be followed by more, which is why the
        // search above is needed.
        EXPECT_TRUE(text == "DNS provider error: Unauthorized" ||
                    text == "DNS provider error: Bad request" ||
                    text == "DNS provider error: Not found" ||
                    text.starts_with("DNS provider error: API error:"))
            << kind << ": " << text;
    }
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tarvex::dns_providers
