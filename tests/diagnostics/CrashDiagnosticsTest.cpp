/*
 * Exercises the local diagnostics record against real folders and reads back what lands on disk or
 * on standard error. Events are written in two ways: through the folder resolved from the
 * environment, which needs the XDG sandbox set up first, or straight into a folder the test names.
 * The cases cover the line format, rotation by size, parallel writers, folder permissions and the
 * logged text when the folder can't be made. The umask and standard error belong to the whole
 * process, so the cases that change them do so for a limited stretch.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "platform/diagnostics/CrashDiagnostics.hpp"
#include "platform/diagnostics/CrashLaunch.hpp"
#include "localization/L10n.hpp"
#include "platform/PrivateFolders.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardErrorCapture.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::diagnostics {
namespace {

// A file that can't be opened gives an empty vector, so a record that was never written shows up
// as a wrong count. A last line without a newline still counts, and a closing newline adds no
// empty entry.
std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

TEST(CrashDiagnosticsTest, EventLineHasSortedKeysAndEscapedSlashes) {
    test::TempDir root;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    auto directory = crashDiagnosticsDirectory();
    ASSERT_TRUE(directory);
    EXPECT_EQ(*directory, root.path() / "data" / "Tessaril" / "Diagnostics");

    recordDiagnosticEvent("model_operation_error", {{"b", "x/y"}, {"a", "1"}}, {});
    recordDiagnosticEvent("clean_termination", {}, {"frame 0"});
    auto written = lines(*directory / "diagnostic-events.jsonl");
    ASSERT_EQ(written.size(), 2u);
    // The fields go in as b, a and must come out as a, b. The pattern's x\\/y matches the text
    // x\/y, and the timestamp is matched by shape because it changes with each run.
    EXPECT_TRUE(std::regex_match(
        written[0],
        std::regex(R"(\{"fields":\{"a":"1","b":"x\\/y"\},"kind":"model_operation_error","stack":\[\],)"
                   R"("timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z"\})")))
        << written[0];
    EXPECT_TRUE(std::regex_match(written[1],
                                 std::regex(R"(\{"fields":\{\},"kind":"clean_termination","stack":\["frame 0"\],.*)")))
        << written[1];
}

TEST(CrashDiagnosticsTest, RotatesAboveTenMillionBytes) {
    test::TempDir root;
    const auto file = root / "diagnostic-events.jsonl";
    const auto previous = root / "diagnostic-events.previous.jsonl";
    test::writeFile(previous, "older\n");
    test::writeFile(file, std::string(10'000'000, 'x'));
    recordDiagnosticEventIn(root.path(), "k", {}, {});
    EXPECT_EQ(test::readFile(previous), "older\n");  // exactly at the limit: kept
    // One byte over the limit moves the file over the older one: the previous file now has
    // 10,000,001 bytes, and the current one holds just the new event.
    test::writeFile(file, std::string(10'000'001, 'x'));
    recordDiagnosticEventIn(root.path(), "k", {}, {});
    EXPECT_EQ(std::filesystem::file_size(previous), 10'000'001u);
    EXPECT_EQ(lines(file).size(), 1u);
}

TEST(CrashDiagnosticsTest, ConcurrentWritersNeverInterleaveAndFailuresStayInside) {
    test::TempDir root;
    std::vector<std::thread> writers;
    // Each thread takes its own copy of t, since the loop changes it while they run. 4 writers
    // with 25 events each must give 100 lines.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                recordDiagnosticEventIn(root.path(), "k", {{"writer", std::string(500, char('a' + t))}}, {});
        });
    for (auto& w : writers) w.join();
    auto written = lines(root / "diagnostic-events.jsonl");
    ASSERT_EQ(written.size(), 100u);
    // Together with the count, this catches a torn record: a piece of the 500 letter value at the
    // start of a line would not be a brace.
    for (auto& line : written) EXPECT_EQ(line.front(), '{');
    // A folder that cannot be created: nothing thrown.
    test::writeFile(root / "blocker", "file");
    EXPECT_NO_THROW(recordDiagnosticEventIn(root / "blocker" / "sub", "k", {}, {}));
}

// The diagnostics folder is made before the vault is opened, under the vault's root folder: every folder it
// makes on the way is the owner's only, whatever the umask, so the vault's root is never left open to others.
TEST(CrashDiagnosticsTest, TheFoldersMadeForTheRecordAreTheOwnersOnly) {
    // The mask drops the file type, so 040700 becomes 0700. A failed stat gives 0, which can't
    // pass for the expected mode.
    const auto mode = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    };
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> writers{
        {"an event", [](const std::filesystem::path&) { recordDiagnosticEvent("k", {}, {}); }},
        {"the launch record", [](const std::filesystem::path& directory) { startCrashDiagnosticsIn(directory, true); }},
    };
    // Under this mask a plain mkdir with 0777 would give 0755, so 0700 has to come from the code
    // that makes the folders.
    const mode_t previousMask = ::umask(022);
    for (const auto& [what, write] : writers) {
        SCOPED_TRACE(what);
        // A new root for each writer, so the second can't pass on folders the first one made.
        test::TempDir root;
        test::ScopedEnvironment environment;
        environment.useXdgSandbox(root.path());
        const auto directory = crashDiagnosticsDirectory().value();
        write(directory);
        EXPECT_TRUE(std::filesystem::exists(directory / "diagnostic-events.jsonl"));
        EXPECT_EQ(mode(directory), 0700u);
        EXPECT_EQ(mode(directory.parent_path()), 0700u);  // the vault's root
    }
    ::umask(previousMask);
}

// A diagnostics folder that cannot be made is logged with the error's description for people, in the
// app's language, both when the launch record starts and when an event is written.
TEST(CrashDiagnosticsTest, AFolderThatCannotBeMadeIsLoggedWithTheUserDescription) {
    test::TempDir root;
    std::ofstream(root.path() / "plain-file") << "x";
    const std::filesystem::path blocked = root.path() / "plain-file" / "Diagnostics";
    std::string description;
    // Provokes the same failure directly to get the expected wording, which keeps the check
    // independent of the language and the system's error text.
    try {
        platform::makePrivateFolder(blocked, blocked);
    } catch (...) {
        description = L10n::userMessage(std::current_exception());
    }
    // An empty description would reduce the search below to the prefix and a newline.
    ASSERT_FALSE(description.empty());
    const std::vector<std::pair<std::string, std::function<void()>>> rows{
        {"Tessaril: could not initialize local crash diagnostics: ", [&] { startCrashDiagnosticsIn(blocked, true); }},
        {"Tessaril: could not write local diagnostic event model_operation_error: ",
         [&] { recordDiagnosticEventIn(blocked, "model_operation_error", {}, {}); }},
    };
    for (const auto& [prefix, work] : rows) {
        SCOPED_TRACE(prefix);
        test::StandardErrorCapture capture(root.path() / "stderr.txt");
        work();
        EXPECT_NE(capture.text().find(prefix + description + "\n"), std::string::npos) << capture.text();
    }
}

}  // namespace
}  // namespace tessaril::diagnostics
