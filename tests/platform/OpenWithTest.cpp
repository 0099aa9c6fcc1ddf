// Open With over real desktop files and a real mimeapps.list in the test process's application sandbox,
// launching a real (scripted) application.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "platform/OpenWith.hpp"
#include "tests/support/ApplicationSandbox.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::platform {
namespace {

namespace fs = std::filesystem;

// Each test starts from a freshly replaced set of three applications that all run the same script,
// so a test can tell which one was chosen only by its id or name, and whether a launch happened by
// the file the script leaves behind.
class OpenWithTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = root / "viewer.sh";
        // The script writes its arguments one per line to a .tmp file and then renames it. A
        // rename within one folder is atomic, so whoever polls for launched.txt sees it complete
        // or not at all.
        test::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (root / "launched.txt").string() + ".tmp\"\nmv \"" +
                                    (root / "launched.txt").string() + ".tmp\" \"" + (root / "launched.txt").string() + "\"\n");
        ::chmod(script.c_str(), 0755);
        // Only the sandbox's applications, no system-wide ones; the system's MIME database stays readable.
        const std::string exec = script.string() + " %F";
        // Two applications claim text/plain and the second list makes Zeta the default. Alpha
        // would come first by name, so a list that starts with Zeta proves that the default is put
        // ahead of the sorting.
        ASSERT_TRUE(test::ApplicationSandbox::shared().replace(
            {{"tessaril-zeta-viewer.desktop", "Zeta Viewer", exec, "text/plain;", "accessories-text-editor"},
             {"tessaril-alpha-viewer.desktop", "Alpha Viewer", exec, "text/plain;application/pdf;", ""},
             {"tessaril-image-viewer.desktop", "Image Viewer", exec, "image/png;", ""}},
            {{"text/plain", "tessaril-zeta-viewer.desktop"}}));
    }

    test::TempDir root;
    const fs::path applications = test::ApplicationSandbox::shared().applications();
    fs::path script;
};

TEST_F(OpenWithTest, DefaultAndAllApplicationsForAType) {
    test::writeFile(root / "notes.txt", "plain words\n");
    EXPECT_EQ(contentTypeOfFile(root / "notes.txt"), "text/plain");
    const auto chosen = defaultApplicationForFile(root / "notes.txt");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->id, "tessaril-zeta-viewer.desktop");
    EXPECT_EQ(chosen->name, "Zeta Viewer");
    EXPECT_EQ(chosen->iconName, "accessories-text-editor");
    EXPECT_EQ(chosen->desktopFile, applications / "tessaril-zeta-viewer.desktop");
    const auto all = applicationsForFile(root / "notes.txt");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "Zeta Viewer");  // the default first, then by name
    EXPECT_EQ(all[1].name, "Alpha Viewer");
    // A type nobody registered: none.
    test::writeFile(root / "sound.flac", "fLaC");
    // None of the three desktop files lists an audio type, so both lookups have to come back
    // empty, not fall back to some other viewer.
    EXPECT_FALSE(defaultApplicationForFile(root / "sound.flac"));
    EXPECT_TRUE(applicationsForFile(root / "sound.flac").empty());
    // An application can be looked up by the full path of its desktop file; an id with no desktop
    // file behind it gives an empty result.
    EXPECT_TRUE(applicationInfo((applications / "tessaril-image-viewer.desktop").string()));
    EXPECT_FALSE(applicationInfo("tessaril-missing.desktop"));
}

TEST_F(OpenWithTest, LaunchesTheApplicationOnTheFiles) {
    test::writeFile(root / "a file.txt", "x");
    test::writeFile(root / "b.txt", "y");
    // Index 1 is Alpha Viewer, the one that is not the default, because the default takes index 0.
    const auto chosen = applicationsForFile(root / "b.txt").at(1);
    launchApplication(chosen, {root / "a file.txt", root / "b.txt"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The application runs on its own after the launch call, so its output file is polled for. The
    // deadline bounds the wait, and the assertion after the loop reports a launch that never
    // wrote.
    while (!fs::exists(root / "launched.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(root / "launched.txt"));
    // The space in the first name must not split it: two files give exactly two lines, in the
    // order they were passed.
    EXPECT_EQ(test::readFile(root / "launched.txt"), (root / "a file.txt").string() + "\n" + (root / "b.txt").string() + "\n");
    // No desktop file has this id, so launching has to throw and not pass silently.
    ApplicationInfo gone{"tessaril-gone.desktop", "Gone", "", {}};
    EXPECT_THROW(launchApplication(gone, {root / "b.txt"}), OpenWithError);
}

}  // namespace
}  // namespace tessaril::platform
