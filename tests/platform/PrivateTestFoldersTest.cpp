// Every test process runs in user folders of its own, so tests running side by side cannot reach each other's
// settings (see tests/support/TestEnvironment.cpp).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril;
namespace fs = std::filesystem;

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

const char* const userFolderVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};

}  // namespace

TEST(PrivateTestFolders, TheUserFoldersAreThisProcesssOwnAndWritable) {
    // Read by the tests below, which run this one in other processes.
    std::cout << "config folder: " << variable("XDG_CONFIG_HOME") << std::endl;
    const fs::path root = variable("TESSARIL_TEST_PRIVATE_USER_FOLDERS");
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root.filename().string().rfind("tessaril-test-user-" + std::to_string(::getpid()) + "-", 0), 0u) << root;
    for (const char* name : userFolderVariables) {
        const fs::path folder = variable(name);
        EXPECT_EQ(folder.parent_path(), root) << name;
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(platform::configHome(), fs::path(variable("XDG_CONFIG_HOME")));
    EXPECT_NE(platform::configHome(), platform::homeDirectory() / ".config");

    // What a test writes there stays there (the child test below checks it does not reach its parent).
    fs::create_directories(platform::configHome() / "tessaril");
    std::ofstream(platform::configHome() / "tessaril" / "private-folders-marker") << "written";
    EXPECT_TRUE(fs::exists(platform::configHome() / "tessaril" / "private-folders-marker"));
}

TEST(PrivateTestFolders, AnotherTestProcessGetsOtherFoldersAndLeavesNothingBehind) {
    const fs::path marker = platform::configHome() / "tessaril" / "private-folders-marker";
    fs::remove(marker);  // left by the test above when both run in this process
    test::TempDir temporary;
    // Folders a crashed test left behind go; those of a test still running stay.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const fs::path left = temporary.path() / ("tessaril-test-user-" + std::to_string(ended) + "-gone00");
    const fs::path inUse = temporary.path() / ("tessaril-test-user-" + std::to_string(::getpid()) + "-kept00");
    fs::create_directories(left / "config" / "pulse");
    fs::create_directories(inUse / "config");
    platform::ProcessOptions options;
    // As CTest starts a test: from the launching environment, not from this test process's folders.
    options.environment["TESSARIL_TEST_PRIVATE_USER_FOLDERS"] = std::nullopt;
    options.environment["TMPDIR"] = temporary.path().string();
    const auto other = platform::runProcess(
        {"/proc/self/exe", "--gtest_filter=PrivateTestFolders.TheUserFoldersAreThisProcesssOwnAndWritable"}, options);
    ASSERT_TRUE(other.succeeded()) << other.standardOutput << other.standardError;
    EXPECT_NE(other.standardOutput.find("config folder: " + temporary.path().string() + "/tessaril-test-user-"),
              std::string::npos) << other.standardOutput;

    // Its folders were made under its own temporary folder and removed when it ended.
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(inUse));
    fs::remove_all(inUse);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    // Its setting did not reach this process's folders.
    EXPECT_FALSE(fs::exists(marker));

    // A process a test starts (a helper, a death-test child) shares the test's folders.
    const auto child = platform::runProcess({"/bin/sh", "-c", "printf %s \"$XDG_CONFIG_HOME\""});
    EXPECT_EQ(child.standardOutput, variable("XDG_CONFIG_HOME"));
}

TEST(PrivateTestFolders, AHelperStartedInASandboxHomeKeepsTheFoldersItWasGiven) {
    // A script that starts a test helper with a home and folders of its own (the tool server beside it reads the
    // same settings) must find them unchanged in the helper.
    test::TempDir sandbox;
    platform::ProcessOptions options;
    options.environment["TESSARIL_TEST_PRIVATE_USER_FOLDERS"] = std::nullopt;
    options.environment["HOME"] = sandbox.path().string();
    options.environment["XDG_CONFIG_HOME"] = (sandbox.path() / "config").string();
    options.environment["TMPDIR"] = sandbox.path().string();
    const auto helper = platform::runProcess(
        {"/proc/self/exe", "--gtest_filter=PrivateTestFolders.TheUserFoldersAreThisProcesssOwnAndWritable"}, options);
    // The helper's checks of private folders fail there: its folders are the sandbox's.
    EXPECT_FALSE(helper.succeeded()) << helper.standardOutput;
    EXPECT_NE(helper.standardOutput.find("config folder: " + (sandbox.path() / "config").string() + "\n"),
              std::string::npos) << helper.standardOutput;
}
