#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/utsname.h>

#include "platform/diagnostics/CrashDiagnostics.hpp"
#include "platform/diagnostics/CrashLaunch.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::diagnostics {
namespace {

std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> result;
    std::ifstream input(file);
    std::string line;
    while (std::getline(input, line)) result.push_back(line);
    return result;
}

TEST(CrashLaunchTest, MarkerRevealsAnUncleanExitOnceAndACleanExitRemovesIt) {
    test::TempDir folder("crash-launch");
    const auto events = folder.path() / diagnosticEventsFileName;
    // A launch that ended without a clean record left its marker, with a line break after the time.
    test::writeFile(folder / launchMarkerFileName, "2026-01-02T03:04:05Z\n");
    startCrashDiagnosticsIn(folder.path(), true);
    startCrashDiagnosticsIn(folder.path());  // a second start in the same process does nothing
    auto written = lines(events);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find("\"kind\":\"unclean_previous_exit\""), std::string::npos);
    EXPECT_NE(written[0].find("\"previous_launch_started_at\":\"2026-01-02T03:04:05Z\""), std::string::npos);
    EXPECT_NE(written[1].find("\"kind\":\"launch_started\""), std::string::npos);
    // The architecture the process runs as, in the names the record uses.
    utsname machine{};
    ASSERT_EQ(::uname(&machine), 0);
    const std::string architecture = std::string(machine.machine) == "aarch64" ? "arm64" : machine.machine;
    EXPECT_NE(written[1].find("\"process_architecture\":\"" + architecture + "\""), std::string::npos) << written[1];
    // The version and build number of this build, not "unknown".
    EXPECT_NE(written[1].find(std::string("\"version\":\"") + TESSARIL_EXPECTED_VERSION + "\""), std::string::npos)
        << written[1];
    EXPECT_NE(written[1].find(std::string("\"build\":\"") + TESSARIL_EXPECTED_BUILD + "\""), std::string::npos)
        << written[1];
    EXPECT_TRUE(std::filesystem::exists(folder / launchMarkerFileName));
    EXPECT_EQ((std::filesystem::status(folder / launchMarkerFileName).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    recordCleanTerminationIn(folder.path());
    EXPECT_FALSE(std::filesystem::exists(folder / launchMarkerFileName));
    written = lines(events);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_NE(written[2].find("\"kind\":\"clean_termination\""), std::string::npos);

    // The next launch after a clean exit reports nothing unclean.
    startCrashDiagnosticsIn(folder.path(), true);
    written = lines(events);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_NE(written[3].find("\"kind\":\"launch_started\""), std::string::npos);
}

// An exception nobody catches is written down, with its type, its message and the stack, before the process
// ends the way it would have without the record.
TEST(CrashLaunchTest, AnUncaughtExceptionIsRecordedBeforeTheProcessEnds) {
    test::TempDir folder("crash-uncaught");
    const auto events = folder.path() / diagnosticEventsFileName;
    EXPECT_DEATH(
        {
            startCrashDiagnosticsIn(folder.path(), true);
            std::thread([] { throw std::runtime_error("the disk went away"); }).join();
        },
        "");
    const auto written = lines(events);
    ASSERT_FALSE(written.empty());
    const std::string& last = written.back();
    EXPECT_NE(last.find("\"kind\":\"uncaught_objc_exception\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"name\":\"std::runtime_error\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"reason\":\"the disk went away\""), std::string::npos) << last;
    EXPECT_EQ(last.find("\"stack\":[]"), std::string::npos) << last;
}

TEST(CrashLaunchTest, OperatingSystemNameAndTimingSwitch) {
    EXPECT_FALSE(operatingSystemName().empty());
    struct Case {
        std::vector<std::string> arguments;
        bool asks;
    };
    const std::vector<Case> cases{
        {{"tessaril", "--document-switch-timing"}, true},
        {{"tessaril", "--document-switch-timing", "-platform", "offscreen"}, true},
        {{"tessaril"}, false},
        {{"tessaril", "--document-switch-timing=1"}, false},
        {{"tessaril", "--Document-Switch-Timing"}, false},
        {{"tessaril", " --document-switch-timing"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(asksForDocumentSwitchTiming(c.arguments), c.asks) << c.arguments.back();
    // Decided once: the first call's arguments stand for the process.
    EXPECT_TRUE(documentSwitchTimingEnabled({"tessaril", "--document-switch-timing"}));
    EXPECT_TRUE(documentSwitchTimingEnabled({"tessaril"}));
}

}  // namespace
}  // namespace tessaril::diagnostics
