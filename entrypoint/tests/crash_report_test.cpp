/*
 * Checks the crash report's text by letting child processes die, which keeps the installed crash
 * hook out of the test process.
 */
#include <thread>

#include <gtest/gtest.h>

#include "core/crash.hpp"
#include "entrypoint/process_entry.hpp"

namespace tarvex::entrypoint {
namespace {

TEST(CrashReportDeathTest, InternalErrorIsReportedWithItsLocation) {
    EXPECT_DEATH(
        {
            core::install_crash_hook(crash_report);
            core::fatal_error("boom");
        },
        "ERROR\\] Tarvex web server just crashed \\(!\\): boom \\(at .*crash_report_test.cpp:[0-9]+:"
        "[0-9]+\\)(.|\n)*Tarvex version: (.|\n)*Build target: (.|\n)*If you believe it's a bug");
}

TEST(CrashReportDeathTest, ACrashWithoutTextIsAnUnknownCrash) {
    // An uncaught exception in a thread ends in std::terminate, and an int carries no message, so
    // the report falls back to its placeholder.
    EXPECT_DEATH(
        {
            core::install_crash_hook(crash_report);
            std::thread([] { throw 42; }).join();
        },
        "Tarvex web server just crashed \\(!\\): <unknown crash>");
}

}  // namespace
}  // namespace tarvex::entrypoint
