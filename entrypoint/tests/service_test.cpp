/*
 * These tests cover running the server as a system service: building its command line, installing
 * and removing it, reacting to control requests and starting its main routine. Two fakes replace
 * the platform: one records the calls to the service manager and plays back prepared states, the
 * other records what the service reports to its host. Since the calls are compared as ordered
 * lists, the tests fix the sequence of steps as well as their outcome.
 */
#include "entrypoint/service.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "core/cancellation.hpp"

namespace tarvex::entrypoint {
namespace {

// An item is quoted when it is empty or holds a space, tab or quote; plain\path stays as it is.
// Inside quotes a backslash is doubled just where a quote follows, whether one in the text or the
// closing one. So the path ending in a backslash gets two at its end and keeps the single one
// after C:, while back\"slash needs three backslashes before its quote.
TEST(ServiceCommandLine, QuotesItemsSoThatSplittingGivesThemBack) {
    struct Case {
        const char* item;
        const char* quoted;
    } cases[] = {
        {"run", "run"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
        {"back\\\"slash", "\"back\\\\\\\"slash\""},
        {"plain\\path", "plain\\path"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_argument(c.item), c.quoted) << c.item;
}

TEST(ServiceCommandLine, OptionsInTheirFixedOrder) {
    // Options that aren't set leave no trace in the command line.
    EXPECT_EQ(service_command_line("/usr/bin/tarvex", {}, false), "/usr/bin/tarvex run --service");
    // Items are quoted one at a time: the program path has a space and gets quotes, the others
    // don't.
    EXPECT_EQ(service_command_line("/opt/my tarvex", {"/etc/t.conf", "watch=1", "tarvexconf"}, true),
              "\"/opt/my tarvex\" run --service --config /etc/t.conf --config-params watch=1 "
              "--config-adapter tarvexconf --verbose");
}

// Each call is recorded before its outcome is decided, so a failed call also appears in the list.
class FakeServiceManager : public platform::ServiceManager {
  public:
    std::vector<std::string> calls;
    std::vector<platform::ServiceState> states;  // answers to query_state, last one repeats
    bool exists = false;
    bool fail_description = false;

    Result<void> create_service(const platform::ServiceDefinition& d) override {
        calls.push_back("create " + d.name + " | " + d.display_name + " | " + d.command_line);
        if (exists) return make_error("IO error in winapi call");
        exists = true;
        return {};
    }
    Result<void> set_description(std::string_view name, std::string_view description) override {
        calls.push_back(fmt::format("describe {} | {}", name, description));
        if (fail_description) return make_error("IO error in winapi call");
        return {};
    }
    Result<platform::ServiceState> query_state(std::string_view) override {
        calls.push_back("query");
        // With no prepared state the query fails, so a test of uninstalling must fill in states
        // first.
        if (states.empty()) return make_error("IO error in winapi call");
        auto s = states.front();
        // The last state is kept, so code that polls until the service has stopped can ask as
        // often as it likes.
        if (states.size() > 1) states.erase(states.begin());
        return s;
    }
    Result<void> stop(std::string_view name) override {
        calls.push_back(fmt::format("stop {}", name));
        return {};
    }
    Result<void> delete_service(std::string_view name) override {
        calls.push_back(fmt::format("delete {}", name));
        exists = false;
        return {};
    }
};

TEST(ServiceInstall, CreatesDescribesAndPrintsTheNextSteps) {
    FakeServiceManager manager;
    std::ostringstream out;
    ASSERT_TRUE(install_service({"t.conf", {}, {}}, false, manager, out));
    ASSERT_EQ(manager.calls.size(), 2u);
    // The command line starts with the path of the running program, which differs from machine to
    // machine, so the test looks for the parts around it.
    EXPECT_NE(manager.calls[0].find("create Tarvex | Tarvex web server | "), std::string::npos);
    EXPECT_NE(manager.calls[0].find(" run --service --config t.conf"), std::string::npos);
    EXPECT_EQ(manager.calls[1],
              "describe Tarvex | Tarvex is a fast, modern web server built for production "
              "debugging.");
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // check. The lines after the heading are not compared.
    EXPECT_EQ(out.str().rfind("Service 'Tarvex' installed successfully\n"
                              "The service will start with the configured arguments.\n\n"
                              "To start the service:\n",
                              0),
              0u);
}

TEST(ServiceInstall, FailuresPrintNoSuccessLines) {
    FakeServiceManager existing;
    existing.exists = true;
    std::ostringstream out;
    EXPECT_FALSE(install_service({}, false, existing, out));
    EXPECT_TRUE(out.str().empty());

    FakeServiceManager undescribed;
    undescribed.fail_description = true;
    // The same stream is used for both failures, so the final check covers the two of them
    // together.
    EXPECT_FALSE(install_service({}, false, undescribed, out));
    EXPECT_TRUE(undescribed.exists);  // the created service stays installed
    EXPECT_TRUE(out.str().empty());
}

TEST(ServiceUninstall, StopsARunningServiceBeforeDeleting) {
    FakeServiceManager stopped;
    stopped.states = {platform::ServiceState::Stopped};
    std::ostringstream out;
    ASSERT_TRUE(uninstall_service(stopped, out, 0));
    EXPECT_EQ(stopped.calls, (std::vector<std::string>{"query", "delete Tarvex"}));
    EXPECT_EQ(out.str(), "Service 'Tarvex' uninstalled successfully\n");

    FakeServiceManager running;
    // The first query answers Running, which leads to the stop request; the second answers
    // Stopped, and only then is the service deleted.
    running.states = {platform::ServiceState::Running, platform::ServiceState::Stopped};
    std::ostringstream out2;
    ASSERT_TRUE(uninstall_service(running, out2, 5));
    EXPECT_EQ(running.calls,
              (std::vector<std::string>{"query", "stop Tarvex", "query", "delete Tarvex"}));
    EXPECT_EQ(out2.str(), "Stopping service...\nService 'Tarvex' uninstalled successfully\n");
}

TEST(ServiceControl, StopAndParamChangeRaiseTheirSignals) {
    // The tokens are fetched before any control is sent. Raising the reload signal puts a new
    // token in place, so fetching it afterwards would give one that isn't cancelled.
    auto shutdown = core::SHUTDOWN_SIGNAL.current();
    auto reload = core::RELOAD_SIGNAL.current();
    // Pause is refused with 120 and Interrogate is accepted with 0, and neither raises a signal.
    EXPECT_EQ(service_control_handler(platform::ServiceControl::Pause), 120u);
    EXPECT_EQ(service_control_handler(platform::ServiceControl::Interrogate), 0u);
    EXPECT_FALSE(shutdown->is_cancelled());
    EXPECT_FALSE(reload->is_cancelled());

    EXPECT_EQ(service_control_handler(platform::ServiceControl::ParamChange), 0u);
    EXPECT_TRUE(reload->is_cancelled());
    EXPECT_FALSE(shutdown->is_cancelled());
    EXPECT_FALSE(core::RELOAD_SIGNAL.current()->is_cancelled());  // a fresh token is in place

    EXPECT_EQ(service_control_handler(platform::ServiceControl::Stop), 0u);
    EXPECT_TRUE(shutdown->is_cancelled());
}

// Records the order of the calls. The control handler is dropped and never called, and any state
// other than Running is noted as "stopped".
class RecordingHost : public platform::ServiceHost {
  public:
    std::vector<std::string> events;
    Result<void> register_control_handler(
        std::function<std::uint32_t(platform::ServiceControl)>) override {
        events.push_back("handler");
        return {};
    }
    Result<void> report_state(platform::ServiceState state) override {
        events.push_back(state == platform::ServiceState::Running ? "running" : "stopped");
        return {};
    }
};

// The control handler is registered before the parameters are looked up, so it is the one event.
// The failure goes to stderr and no state is reported, neither running nor stopped.
TEST(ServiceMain, WithoutStoredParametersReportsNoState) {
    RecordingHost host;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service_main(host));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(host.events, (std::vector<std::string>{"handler"}));
    EXPECT_EQ(err, "Service failed: Service command line parameters not set\n");
}

}  // namespace
}  // namespace tarvex::entrypoint
