#include "entrypoint/cli.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>

namespace tarvex::entrypoint {
namespace {

constexpr const char* kHelpHint = "For more information, try '--help'.";

void add_config_options(CLI::App& app, ConfigOptions& options) {
    app.add_option("-c,--config", options.config_path, "Path to the configuration file")
        ->option_text("CONFIG_PATH");
    app.add_option("--config-params", options.config_params,
                   "Configuration parameters in key=value;key2=value2 format")
        ->option_text("CONFIG_PARAMS");
    app.add_option("--config-adapter", options.config_adapter, "Configuration adapter name")
        ->option_text("CONFIG_ADAPTER");
}

// Every command gets "-h, --help" with the text "Print help".
void set_help(CLI::App& app) {
    app.set_help_flag("-h,--help", "Print help");
}

// A `help` subcommand for commands that have subcommands: `help` alone prints the command's
// help, `help NAME...` the help of the named subcommand.
CLI::App* add_help_subcommand(CLI::App& parent, std::vector<std::string>& names) {
    CLI::App* help =
        parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    set_help(*help);
    help->add_option("subcommands", names, "Print help for the subcommand(s)")
        ->option_text("[COMMAND]...");
    return help;
}

// "tarvex winservice install": the command's name after its parents'.
std::string full_name(const CLI::App& app) {
    std::string name = app.get_name();
    for (const CLI::App* parent = app.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    return name;
}

std::string usage_line(const CLI::App& app) {
    if (!app.get_subcommands({}).empty())
        return "Usage: " + full_name(app) + " <COMMAND>";
    return "Usage: " + full_name(app) + " [OPTIONS]";
}

// The help of `app` itself. The parser's own help() would show the help of whichever
// subcommand was parsed, so `tarvex help` would describe `help` instead of the program.
std::string help_text(const CLI::App& app) {
    return app.get_formatter()->make_help(&app, full_name(app), CLI::AppFormatMode::Normal);
}

// The innermost subcommand that the parser took.
const CLI::App* innermost_command(const CLI::App& app) {
    const CLI::App* target = &app;
    for (;;) {
        auto subs = target->get_subcommands();
        if (subs.empty())
            return target;
        target = subs.front();
    }
}

// The argument that the parser could not place, the earliest on the command line: an option
// no command has, or a word that names no subcommand.
std::optional<std::string> first_unplaced(const CLI::App& app,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> left = app.remaining(true);
    if (left.empty())
        return std::nullopt;
    std::size_t best = args.size();
    for (const auto& word : left) {
        auto at = std::find(args.begin(), args.end(), word);
        best = std::min(best, static_cast<std::size_t>(at - args.begin()));
    }
    return best < args.size() ? args[best] : left.front();
}

std::string unplaced_message(const CLI::App& target, const std::string& word) {
    if (!word.empty() && word.front() != '-' && !target.get_subcommands({}).empty()) {
        return "unrecognized subcommand '" + word + "'";
    }
    return "unexpected argument '" + word + "' found";
}

int print_usage_error(const CLI::App& app, const std::string& message, std::ostream& err) {
    err << "error: " << message << "\n\n" << usage_line(app) << "\n\n" << kHelpHint << "\n";
    return 2;
}

// Resolves `help a b` against `app` to the innermost named subcommand.
const CLI::App* find_help_target(const CLI::App& app, const std::vector<std::string>& names) {
    const CLI::App* target = &app;
    for (const auto& n : names) {
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : target->get_subcommands({})) {
            if (sub->get_name() == n)
                next = sub;
        }
        if (next == nullptr)
            return nullptr;
        target = next;
    }
    return target;
}

}  // namespace

CliOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
    CLI::App app{"A fast, modern web server built for production debugging", "tarvex"};
    set_help(app);
    // The short forms other programs answer to; they print what `version` prints.
    app.set_version_flag("-V,--version", std::string(), "Print version");
    app.require_subcommand(1);

    RunCommand run;
    ValidateCommand validate;
    ValidateCommand doctor;
    doctor.doctor = true;
    AdaptCommand adapt;
    ServiceInstallCommand install;

    CLI::App* run_app = app.add_subcommand("run", "Starts the web server");
    set_help(*run_app);
    add_config_options(*run_app, run.config);
    run_app->add_flag("-v,--verbose", run.verbose, "Enable verbose (debug) logging");
    run_app->add_flag("--service", run.service,
                      "Run as a systemd service: report ready once serving, log to the system log");
    run_app
        ->add_option("--shutdown-timeout", run.shutdown_timeout,
                     "Seconds a stop (SIGTERM, SIGINT, the service's stop) waits for requests in "
                     "progress to finish before it closes the remaining connections; a second "
                     "stop ends at once")
        ->capture_default_str()
        ->check(CLI::Range(0u, 86400u));

    CLI::App* validate_app =
        app.add_subcommand("validate", "Validates the web server configuration");
    set_help(*validate_app);
    add_config_options(*validate_app, validate.config);
    validate_app->add_flag("-j,--json", validate.json,
                           "Output JSON representation of the configuration");

    CLI::App* doctor_app = app.add_subcommand(
        "doctor", "Validates the web server configuration and checks for best practice violations");
    set_help(*doctor_app);
    add_config_options(*doctor_app, doctor.config);
    doctor_app->add_flag("-j,--json", doctor.json,
                         "Output JSON representation of the configuration");

    CLI::App* adapt_app = app.add_subcommand(
        "adapt", "Translates the web server configuration into JSON representation");
    set_help(*adapt_app);
    add_config_options(*adapt_app, adapt.config);

    CLI::App* service_app =
        app.add_subcommand("winservice", "systemd service management: install or remove the unit");
    set_help(*service_app);
    service_app->require_subcommand(1);
    CLI::App* install_app =
        service_app->add_subcommand("install",
                                    "Install the systemd service unit (in /etc/systemd/system, or "
                                    "in $TARVEX_SYSTEMD_UNIT_DIR when set)");
    set_help(*install_app);
    add_config_options(*install_app, install.config);
    install_app->add_flag("-v,--verbose", install.verbose, "Enable verbose (debug) logging");
    CLI::App* uninstall_app =
        service_app->add_subcommand("uninstall", "Stop and remove the systemd service unit");
    set_help(*uninstall_app);
    std::vector<std::string> service_help_names;
    CLI::App* service_help = add_help_subcommand(*service_app, service_help_names);

    CLI::App* version_app = app.add_subcommand("version", "Prints version and build information");
    set_help(*version_app);
    CLI::App* directives_app =
        app.add_subcommand("directives", "Prints available configuration directives in JSON");
    set_help(*directives_app);
    std::vector<std::string> help_names;
    CLI::App* help_app = add_help_subcommand(app, help_names);

    // An empty command line shows the help, as a usage error.
    if (args.empty()) {
        err << help_text(app);
        return CliExit{2};
    }

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // The innermost subcommand that was named: `tarvex run --help` shows run's help.
        out << help_text(*innermost_command(app));
        return CliExit{0};
    } catch (const CLI::CallForVersion&) {
        return CliCommand{VersionCommand{}};
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return CliExit{0};
    } catch (const CLI::ParseError& e) {
        const CLI::App* target = innermost_command(app);
        // A word or option nobody takes is named as such, whatever the parser tripped over
        // first (it reports a missing subcommand before arguments it could not place).
        if (auto word = first_unplaced(app, args)) {
            return CliExit{print_usage_error(*target, unplaced_message(*target, *word), err)};
        }
        // A missing subcommand: show the help of the command that needed one.
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
            target->get_require_subcommand_min() > 0 && target->get_subcommands().empty()) {
            err << help_text(*target);
            return CliExit{2};
        }
        return CliExit{print_usage_error(*target, e.what(), err)};
    }

    auto print_help_of = [&](const CLI::App& base, const std::vector<std::string>& names) {
        const CLI::App* target = find_help_target(base, names);
        if (target == nullptr) {
            return CliExit{
                print_usage_error(base, "unrecognized subcommand '" + names.back() + "'", err)};
        }
        out << help_text(*target);
        return CliExit{0};
    };

    if (help_app->parsed())
        return print_help_of(app, help_names);
    if (run_app->parsed())
        return CliCommand{run};
    if (validate_app->parsed())
        return CliCommand{validate};
    if (doctor_app->parsed())
        return CliCommand{doctor};
    if (adapt_app->parsed())
        return CliCommand{adapt};
    if (service_app->parsed()) {
        if (service_help->parsed())
            return print_help_of(*service_app, service_help_names);
        if (install_app->parsed())
            return CliCommand{install};
        return CliCommand{ServiceUninstallCommand{}};
    }
    if (version_app->parsed())
        return CliCommand{VersionCommand{}};
    if (directives_app->parsed())
        return CliCommand{DirectivesCommand{}};
    err << help_text(app);
    return CliExit{2};
}

}  // namespace tarvex::entrypoint
