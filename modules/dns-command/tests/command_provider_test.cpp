/*
 * Exercises the provider, its client and the validator against real child processes. Helpers build
 * a configuration block in memory, write small shell scripts into a directory of the test's own,
 * and drive each coroutine to its end on a private event loop. The scripts leave their traces in
 * files there, so a test can tell what the program received, or that it never ran. Several tests
 * change this process's environment because the child inherits it, and unset those variables again
 * afterwards.
 */
#include "modules/dns-command/command_provider.hpp"
#include "modules/dns-command/command_validator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::dns_command {
namespace {

namespace asio = boost::asio;
using core::ServerConfigurationValue;

// Gives every pair an entry with a single argument, the shape in which the provider and the
// validator look for a setting. A name given twice would get two entries, of which both read only
// the first.
core::ServerConfigurationBlock block_with(
    std::vector<std::pair<std::string, ServerConfigurationValue>> settings) {
    core::ServerConfigurationBlock block;
    for (auto& [name, value] : settings) {
        core::ServerConfigurationDirectiveEntry entry;
        entry.args.push_back(std::move(value));
        block.directives_mut()[name].push_back(std::move(entry));
    }
    return block;
}

// co_spawn only queues the coroutine; io.run() does the work and returns once nothing is pending.
// The future is therefore ready at get(), which also rethrows an exception that left the
// coroutine.
template <typename Awaitable>
auto run(Awaitable awaitable) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    io.run();
    return future.get();
}

// Gives each test a directory named after the process id and the test, so that tests running side
// by side do not see each other's scripts and output.
class CommandProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("dns-command-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string script(const std::string& name, const std::string& body) {
        auto path = dir_ / name;
        // The stream is a temporary, closed at the end of this statement. Linux refuses to execute
        // a file that is still open for writing, so the script must be closed before a test runs
        // it.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    // A failed build is recorded as a test failure and gives a null pointer, so callers assert on
    // the result before they use it.
    std::shared_ptr<const dns::DnsClient> build(core::ServerConfigurationBlock block) {
        CommandDnsProvider provider;
        dns::DnsProviderContext context{block, std::nullopt};
        auto built = provider.build(context);
        EXPECT_TRUE(built) << (built ? "" : built.error().message());
        return context.client ? *context.client : nullptr;
    }

    std::filesystem::path dir_;
};

TEST_F(CommandProviderTest, AddAndDeletePassTheRequestInTheEnvironment) {
    const std::string out = (dir_ / "out").string();
    // In the shell, ${NAME-unset} prints "unset" only when the variable does not exist and prints
    // nothing when it is empty. That tells an add with an empty value from a delete, which sets no
    // value. The trailing echoes write to both output streams to show that output does no harm.
    const std::string program =
        script("record",
               "{ echo \"action=$TARVEX_DNS_ACTION\"; echo \"domain=$TARVEX_DNS_DOMAIN\";"
               " echo \"type=$TARVEX_DNS_RECORD_TYPE\";"
               " echo \"value=${TARVEX_DNS_RECORD_VALUE-unset}\";"
               " echo \"ttl=${TARVEX_DNS_RECORD_TTL-unset}\"; } >> " +
                   out + "\necho noise\necho more >&2\n");
    auto client = build(block_with({{"command", ServerConfigurationValue::string(program)}}));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->min_ttl(), 60u);

    ::unsetenv("TARVEX_DNS_RECORD_VALUE");
    ::unsetenv("TARVEX_DNS_RECORD_TTL");
    ::setenv("TARVEX_DNS_ACTION", "from-server", 1);
    // This process now has its own TARVEX_DNS_ACTION, and the expected output shows that the
    // request's value replaces it. The TTL of 0 must arrive as 0 although the client reports a
    // minimum of 60: add does not raise it.
    dns::DnsRecordUpdate update{"_acme-challenge.example.com", "a \"quoted\" value", 0,
                                dns::DnsRecordType::TXT};
    auto added = run(client->add(update));
    ASSERT_TRUE(added) << added.error().message();
    // The second add checks that an empty value is valid and still passed on, as "value=" and not
    // "value=unset".
    update.value.clear();
    update.ttl = 120;
    update.record_type = dns::DnsRecordType::CAA;
    ASSERT_TRUE(run(client->add(update)));
    auto removed = run(client->remove("_acme-challenge.example.com", dns::DnsRecordType::TXT));
    ASSERT_TRUE(removed) << removed.error().message();
    ::unsetenv("TARVEX_DNS_ACTION");

    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The script appends, so the file holds the three runs in call order and would also show an
    // extra run.
    EXPECT_EQ(text,
              "action=add\ndomain=_acme-challenge.example.com\ntype=TXT\n"
              "value=a \"quoted\" value\nttl=0\n"
              "action=add\ndomain=_acme-challenge.example.com\ntype=CAA\nvalue=\nttl=120\n"
              "action=delete\ndomain=_acme-challenge.example.com\ntype=TXT\nvalue=unset\n"
              "ttl=unset\n");
}

TEST_F(CommandProviderTest, MalformedNamesAndValuesNeverReachTheProgram) {
    const std::string out = (dir_ / "ran").string();
    const std::string program = script("record", "echo \"$TARVEX_DNS_DOMAIN\" >> " + out + "\n");
    auto client = build(block_with({{"command", ServerConfigurationValue::string(program)}}));
    ASSERT_TRUE(client);
    // The runs field says whether the program must be started, which for these scripts is the same
    // as whether the operation succeeds.
    struct Case {
        std::string name;
        std::string value;
        bool runs;
    };
    // One character over the limit of 63 for a label. In the table, the strings with a NUL inside
    // are given an explicit length, since construction from a bare literal would stop at the NUL
    // and lose the rest.
    const std::string long_label(64, 'a');
    for (const Case& c : std::vector<Case>{
             {"_acme-challenge.Example-1.com", "v", true},
             {"*.example.com.", "v", true},
             {"x.example", "0 issue \"ca.example; account=1\"\tx", true},
             {"$(touch${IFS}pwned).example.com", "v", false},
             {"a;id.example.com", "v", false},
             {"a`id`.example.com", "v", false},
             {"a b.example.com", "v", false},
             {"a\n.example.com", "v", false},
             {std::string("a\0b.example.com", 15), "v", false},
             {"a..example.com", "v", false},
             {".example.com", "v", false},
             {"", "v", false},
             {"x.*.example.com", "v", false},
             {long_label + ".example.com", "v", false},
             {"x.example", "v\nupdate delete example.com", false},
             {"x.example", std::string("v\0w", 3), false},
             {"x.example", "v\x7f", false},
         }) {
        // Removed before every call, so that the file's existence speaks for this call alone.
        std::filesystem::remove(out);
        // The update is a temporary that add keeps by reference. It lives until the end of the
        // full expression, and run has finished the coroutine by then.
        auto added = run(client->add({c.name, c.value, 60, dns::DnsRecordType::TXT}));
        EXPECT_EQ(static_cast<bool>(added), c.runs) << c.name;
        EXPECT_EQ(std::filesystem::exists(out), c.runs) << c.name;
        if (!c.runs) {
            EXPECT_NE(added.error().message().find("refused action 'add'"), std::string::npos);
        }
        // A refused value says nothing of the name: delete is tried only for the others.
        if (c.runs || c.value == "v") {
            std::filesystem::remove(out);
            auto removed = run(client->remove(c.name, dns::DnsRecordType::TXT));
            EXPECT_EQ(static_cast<bool>(removed), c.runs) << c.name;
            EXPECT_EQ(std::filesystem::exists(out), c.runs) << c.name;
        }
    }
}

// Goes through the ways a run can fail: a non-zero exit, a program that cannot be started, and
// death by signal. Messages are mostly compared whole, so a change of wording has to be made here
// too.
TEST_F(CommandProviderTest, FailuresCarryTheirMessages) {
    const std::string failing = script("fail", "exit 3\n");
    auto client = build(block_with({{"command", ServerConfigurationValue::string(failing)}}));
    auto added = run(client->add({"x.example", "v", 60, dns::DnsRecordType::TXT}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(),
              "DNS command '" + failing + "' exited with status 3 for action 'add'");
    auto removed = run(client->remove("x.example", dns::DnsRecordType::TXT));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(),
              "DNS command '" + failing + "' exited with status 3 for action 'delete'");

    // Spaces are part of the name: nothing is split, no shell runs.
    const std::string with_args = failing + " --flag; touch " + (dir_ / "ran").string();
    // The whole text is taken as one path, and no such file exists, so the spawn itself fails with
    // ENOENT and not the script with status 3.
    client = build(block_with({{"command", ServerConfigurationValue::string(with_args)}}));
    auto spaced = run(client->add({"x.example", "v", 60, dns::DnsRecordType::TXT}));
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().message(),
              "failed to run DNS command '" + with_args + "': No such file or directory");
    // Had a shell seen the text, the part after ';' would have created this file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));

    // An unset variable leaves its interpolation in the name.
    ::unsetenv("TARVEX_TEST_DNS_PROGRAM");
    client = build(block_with(
        {{"command", ServerConfigurationValue::interpolated(
                         {core::InterpolationPart::variable("env.TARVEX_TEST_DNS_PROGRAM")})}}));
    // Building succeeds even so; the failure shows only when the client looks for a program named
    // by the unresolved text.
    auto unset = run(client->add({"x.example", "v", 60, dns::DnsRecordType::TXT}));
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message(),
              "failed to run DNS command '{{env.TARVEX_TEST_DNS_PROGRAM}}': No such file or "
              "directory");
    ::setenv("TARVEX_TEST_DNS_PROGRAM", script("ok", "exit 0\n").c_str(), 1);
    // A new client is needed because build resolves the variable and stores the resulting text.
    // The earlier client would keep the unresolved name whatever the environment says later.
    client = build(block_with(
        {{"command", ServerConfigurationValue::interpolated(
                         {core::InterpolationPart::variable("env.TARVEX_TEST_DNS_PROGRAM")})}}));
    EXPECT_TRUE(run(client->add({"x.example", "v", 60, dns::DnsRecordType::TXT})));
    ::unsetenv("TARVEX_TEST_DNS_PROGRAM");

    // A signal has no exit code.
    client = build(block_with(
        {{"command", ServerConfigurationValue::string(script("killed", "kill -9 $$\n"))}}));
    // The shell sends SIGKILL to itself, so WIFEXITED is false and run takes its last branch.
    auto killed = run(client->add({"x.example", "v", 60, dns::DnsRecordType::TXT}));
    ASSERT_FALSE(killed);
    EXPECT_NE(killed.error().message().find("exited with status signal for action 'add'"),
              std::string::npos);
}

TEST_F(CommandProviderTest, ProgramOverTheTimeLimitIsKilled) {
    const std::string pidfile = (dir_ / "pid").string();
    // exec replaces the shell with sleep under the same pid, so the number in the file is that of
    // the process to be killed. The 30 seconds are far beyond the limit of 300 ms.
    const std::string program = script("hang", "echo $$ > " + pidfile + "\nexec sleep 30\n");
    // Constructed directly, because a client from build gets the default limit of two minutes.
    CommandDnsClient client(program, 60, std::chrono::milliseconds(300));
    auto added = run(client.add({"x.example", "v", 60, dns::DnsRecordType::TXT}));
    ASSERT_FALSE(added);
    // The message counts whole seconds and the cast rounds toward zero, so 300 ms reads as 0.
    EXPECT_EQ(added.error().message(), "DNS command '" + program +
                                           "' did not finish within 0 seconds for action 'add' "
                                           "and was killed");
    std::ifstream in(pidfile);
    pid_t pid = 0;
    in >> pid;
    // A pid of 0 means the file was not written or not read; kill would then address this
    // process's own group.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still does, so
    // this also proves that the client waited for the child after killing it.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped, gone
}

TEST_F(CommandProviderTest, BuildReadsCommandAndMinTtl) {
    CommandDnsProvider provider;
    EXPECT_EQ(provider.name(), "command");
    // Values the provider cannot use, such as -5, "120" as a string or 1.5, end at the default of
    // 60. 1 << 40 is 1099511627776, more than 32 bits hold, and comes out as 4294967295.
    const struct {
        std::optional<ServerConfigurationValue> ttl;
        std::uint32_t expected;
    } ttl_cases[] = {
        {std::nullopt, 60},
        {ServerConfigurationValue::number(0), 0},
        {ServerConfigurationValue::number(300), 300},
        {ServerConfigurationValue::number(-5), 60},
        {ServerConfigurationValue::string("120"), 60},
        {ServerConfigurationValue::floating(1.5), 60},
        {ServerConfigurationValue::number(1ll << 40), 0xFFFFFFFFu},
    };
    for (const auto& c : ttl_cases) {
        std::vector<std::pair<std::string, ServerConfigurationValue>> settings{
            {"command", ServerConfigurationValue::string("/bin/true")}};
        if (c.ttl) {
            settings.emplace_back("min_ttl", *c.ttl);
        }
        auto client = build(block_with(settings));
        ASSERT_TRUE(client);
        EXPECT_EQ(client->min_ttl(), c.expected);
    }
    // No command at all, a number and a boolean fail alike, with one shared message.
    for (auto bad : {std::optional<ServerConfigurationValue>{},
                     std::optional(ServerConfigurationValue::number(3)),
                     std::optional(ServerConfigurationValue::boolean(true))}) {
        auto block = bad ? block_with({{"command", *bad}}) : core::ServerConfigurationBlock{};
        dns::DnsProviderContext context{block, std::nullopt};
        auto built = provider.build(context);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(),
                  "Missing or invalid `command` for 'command' DNS provider");
        // A failed build leaves the context without a client.
        EXPECT_FALSE(context.client.has_value());
    }
}

// Keeps errors and advice apart: a command that is not a string fails with no diagnostic, while a
// relative, Windows-style or empty one passes with exactly one.
TEST(CommandValidator, RequiresCommandAndAdvisesAbsolutePaths) {
    CommandProviderValidator validator;
    const struct {
        std::optional<ServerConfigurationValue> command;
        bool ok;
        bool advice;
    } cases[] = {
        {ServerConfigurationValue::string("/usr/local/bin/dns-hook"), true, false},
        {ServerConfigurationValue::string("dns-hook"), true, true},
        {ServerConfigurationValue::string("C:\\hooks\\dns.exe"), true, true},
        {ServerConfigurationValue::string(""), true, true},
        {ServerConfigurationValue::number(1), false, false},
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // A text min_ttl is in every case, to show that the validator accepts it and only marks
        // the key as handled.
        std::vector<std::pair<std::string, ServerConfigurationValue>> settings{
            {"min_ttl", ServerConfigurationValue::string("text is fine")}};
        if (c.command) {
            settings.emplace_back("command", *c.command);
        }
        // A fresh context per case keeps the diagnostics count from adding up over the loop.
        core::ValidationContext context;
        context.scope = "example.com";
        auto result = validator.validate(block_with(settings), context);
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error().message,
                      "Missing or invalid `command` for 'command' DNS provider");
            EXPECT_FALSE(result.error().span);
        }
        // Outside the branches on purpose: the keys must be marked when validation fails as well.
        EXPECT_TRUE(context.is_handled("command"));
        EXPECT_TRUE(context.is_handled("min_ttl"));
        // A fatal assertion, since the checks below index the first diagnostic.
        ASSERT_EQ(context.diagnostics.size(), c.advice ? 1u : 0u);
        if (c.advice) {
            EXPECT_EQ(context.diagnostics[0].kind, core::DiagnosticKind::BestPracticeViolation);
            EXPECT_EQ(context.diagnostics[0].scope, "example.com");
            EXPECT_NE(context.diagnostics[0].message.find("prefer an absolute, trusted path"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tarvex::dns_command
