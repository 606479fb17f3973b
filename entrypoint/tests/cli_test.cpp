#include "entrypoint/cli.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace tarvex::entrypoint {
namespace {

struct Parsed {
    CliOutcome outcome;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    std::ostringstream out, err;
    CliOutcome outcome = parse_command_line(args, out, err);
    return {std::move(outcome), out.str(), err.str()};
}

int exit_status(const Parsed& p) {
    auto* exit = std::get_if<CliExit>(&p.outcome);
    return exit == nullptr ? -1 : exit->status;
}

TEST(CommandLine, ParserStopsWithStatusAndStream) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool to_stdout;
    } cases[] = {
        {{}, 2, false},  // empty command line shows help as an error
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"help"}, 0, true},
        {{"help", "run"}, 0, true},
        {{"run", "--help"}, 0, true},
        {{"winservice", "help", "install"}, 0, true},
        {{"run", "--config"}, 2, false},    // option without its value
        {{"serve"}, 2, false},              // unknown subcommand
        {{"run", "--bogus"}, 2, false},     // unknown option
        {{"winservice"}, 2, false},         // nested subcommand missing
        {{"version", "--json"}, 2, false},  // option of another subcommand
        {{"adapt", "--json"}, 2, false},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(exit_status(p), c.status);
        if (c.to_stdout) {
            EXPECT_FALSE(p.out.empty());
            EXPECT_TRUE(p.err.empty());
        } else {
            EXPECT_TRUE(p.out.empty());
            EXPECT_FALSE(p.err.empty());
        }
    }
}

TEST(CommandLine, UsageErrorsEndWithTheHelpHint) {
    Parsed p = parse({"run", "--config"});
    EXPECT_NE(p.err.find("For more information, try '--help'."), std::string::npos) << p.err;
}

TEST(CommandLine, UnplacedArgumentsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* first_line;
    } cases[] = {
        {{"serve"}, "error: unrecognized subcommand 'serve'"},
        {{"--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"run", "--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"validate", "--nope", "x"}, "error: unexpected argument '--nope' found"},
        {{"winservice", "bogus"}, "error: unrecognized subcommand 'bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(exit_status(p), 2);
        EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.first_line);
        EXPECT_NE(p.err.find("\nUsage: tarvex"), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("For more information, try '--help'."), std::string::npos);
    }
}

TEST(CommandLine, HelpSubcommandShowsTheHelpOfWhatItNames) {
    EXPECT_EQ(parse({"help"}).out, parse({"--help"}).out);
    EXPECT_EQ(parse({"help", "run"}).out, parse({"run", "--help"}).out);
    EXPECT_EQ(parse({"winservice", "help"}).out, parse({"winservice", "--help"}).out);
}

TEST(CommandLine, HelpListsSubcommandsWithTheirTexts) {
    Parsed p = parse({"--help"});
    for (const char* text :
         {"A fast, modern web server built for production debugging", "Starts the web server",
          "Validates the web server configuration",
          "Validates the web server configuration and checks for best practice violations",
          "Translates the web server configuration into JSON representation",
          "systemd service management: install or remove the unit",
          "Prints version and build information",
          "Prints available configuration directives in JSON", "Print help"}) {
        EXPECT_NE(p.out.find(text), std::string::npos) << text;
    }
}

TEST(CommandLine, SubcommandsCarryTheirOptions) {
    auto command = [](std::vector<std::string> args) {
        Parsed p = parse(std::move(args));
        EXPECT_TRUE(std::holds_alternative<CliCommand>(p.outcome)) << p.err;
        return std::get<CliCommand>(p.outcome);
    };
    EXPECT_EQ(command({"run", "-c", "a.conf", "--config-params", "k=v", "--config-adapter", "json",
                       "-v", "--service"}),
              CliCommand(RunCommand{{"a.conf", "k=v", "json"}, true, true}));
    EXPECT_EQ(command({"run"}), CliCommand(RunCommand{}));
    EXPECT_EQ(command({"run"}),
              CliCommand(RunCommand{{}, false, false, kDefaultShutdownTimeoutSeconds}));
    EXPECT_EQ(command({"run", "--shutdown-timeout", "0"}),
              CliCommand(RunCommand{{}, false, false, 0}));
    EXPECT_EQ(command({"run", "--shutdown-timeout=120", "--service"}),
              CliCommand(RunCommand{{}, false, true, 120}));
    EXPECT_EQ(command({"validate", "-j", "--config=x.json"}),
              CliCommand(ValidateCommand{{"x.json", {}, {}}, true, false}));
    EXPECT_EQ(command({"doctor"}), CliCommand(ValidateCommand{{}, false, true}));
    EXPECT_EQ(command({"adapt", "--config", "t.conf"}),
              CliCommand(AdaptCommand{{"t.conf", {}, {}}}));
    EXPECT_EQ(command({"winservice", "install", "-v", "-c", "s.conf"}),
              CliCommand(ServiceInstallCommand{{"s.conf", {}, {}}, true}));
    EXPECT_EQ(command({"winservice", "uninstall"}), CliCommand(ServiceUninstallCommand{}));
    EXPECT_EQ(command({"version"}), CliCommand(VersionCommand{}));
    EXPECT_EQ(command({"directives"}), CliCommand(DirectivesCommand{}));
}

TEST(CommandLine, ShutdownTimeoutTakesWholeSecondsInItsRange) {
    for (const char* value : {"-1", "soon", "1.5", "86401"}) {
        Parsed p = parse({"run", "--shutdown-timeout", value});
        EXPECT_EQ(exit_status(p), 2) << value;
        EXPECT_NE(p.err.find("--shutdown-timeout"), std::string::npos) << value << ": " << p.err;
    }
    Parsed top = parse({"run", "--shutdown-timeout", "86400"});
    ASSERT_TRUE(std::holds_alternative<CliCommand>(top.outcome)) << top.err;
    EXPECT_EQ(std::get<RunCommand>(std::get<CliCommand>(top.outcome)).shutdown_timeout, 86400u);
}

}  // namespace
}  // namespace tarvex::entrypoint
