// The login item as an XDG autostart entry: Exec quoting for awkward install paths (checked by
// desktop-file-validate and by dex reading the autostart folder), what counts as on, and a folder that
// cannot be written.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/LoginItem.hpp"
#include "platform/Process.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::platform {
namespace {

namespace fs = std::filesystem;

ProcessResult run(const std::vector<std::string>& argv, std::map<std::string, std::optional<std::string>> environment = {}) {
    ProcessOptions options;
    options.environment = std::move(environment);
    options.timeout = std::chrono::seconds(60);
    return runProcess(argv, options);
}

TEST(LoginItem, AwkwardInstallPathsRoundTripAndPassTheDesktopTools) {
    test::TempDir root("login-item");
    const std::vector<std::string> installs = {
        "/opt/Tessaril/bin/tessaril",
        "/opt/My Apps/100% Tessaril/tessaril",
        "/opt/quote\"and$dollar/back\\slash`tick/tessaril",
        "/opt/tab\there/tessaril",
    };
    int index = 0;
    for (const auto& install : installs) {
        const auto config = root / ("config-" + std::to_string(++index));
        LoginItem item(install, config / "autostart");
        EXPECT_FALSE(item.isEnabled()) << install;
        item.registerItem();
        ASSERT_TRUE(fs::is_regular_file(config / "autostart" / "com.tessaril.app.desktop")) << install;
        EXPECT_TRUE(item.isEnabled()) << install;

        const auto validate = run({"desktop-file-validate", item.entryPath().string()});
        EXPECT_EQ(validate.exitCode, 0) << install << "\n" << validate.standardOutput << validate.standardError;
        EXPECT_EQ(validate.standardOutput.find("error"), std::string::npos) << validate.standardOutput;

        // dex (whose own Exec parser knows no escaped quotes) finds the entry in XDG_CONFIG_HOME/autostart and
        // names the command it would run; checked for the plain and the space-and-percent install paths.
        if (install.find_first_of("\"\\$`\t") == std::string::npos) {
            const auto dex = run({"dex", "--autostart", "--dry-run"},
                                 {{"XDG_CONFIG_HOME", config.string()}, {"XDG_CONFIG_DIRS", (root / "none").string()}});
            EXPECT_EQ(dex.exitCode, 0) << dex.standardOutput << dex.standardError;
            const auto said = dex.standardOutput + dex.standardError;
            EXPECT_NE(said.find("Executing command: " + install.substr(0, install.find('%'))), std::string::npos) << said;
            EXPECT_EQ(said.find("faild"), std::string::npos) << said;
        }

        item.unregisterItem();
        EXPECT_FALSE(item.isEnabled());
        EXPECT_FALSE(fs::exists(item.entryPath()));
        item.unregisterItem();  // nothing there: still fine
    }
}

TEST(LoginItem, ExecQuotingFollowsTheDesktopEntryRules) {
    struct Row {
        std::string argument;
        std::string quoted;
    };
    const std::vector<Row> rows = {
        {"/usr/bin/tessaril", "/usr/bin/tessaril"},
        {"/opt/a b/t", "\"/opt/a b/t\""},
        {"/opt/100%/t", "/opt/100%%/t"},
        {"/opt/a\"b", "\"/opt/a\\\"b\""},
        {"/opt/$HOME", "\"/opt/\\$HOME\""},
        {"/opt/a\\b", "\"/opt/a\\\\b\""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LoginItem::quoteExecArgument(row.argument), row.quoted) << row.argument;
        // In the file the string escapes double each backslash once more; parsing undoes both.
        std::string stored;
        for (char c : row.quoted) stored += c == '\\' ? std::string("\\\\") : std::string(1, c);
        EXPECT_EQ(LoginItem::parseExec(stored + " --flag"), (std::vector<std::string>{row.argument, "--flag"}));
    }
}

TEST(LoginItem, OnlyOurOwnVisibleEntryCountsAsOn) {
    test::TempDir root("login-item-states");
    LoginItem item("/opt/Tessaril/tessaril", root / "autostart");
    fs::create_directories(root / "autostart");
    struct Row {
        const char* name;
        std::string text;
        bool on;
    };
    const std::vector<Row> rows = {
        {"ours", item.desktopEntry(), true},
        {"hidden", item.desktopEntry() + "Hidden=true\n", false},
        {"hidden false", item.desktopEntry() + "Hidden=false\n", true},
        {"another program", "[Desktop Entry]\nType=Application\nName=X\nExec=/usr/bin/other\n", false},
        {"exec in another group", "[Other]\nExec=/opt/Tessaril/tessaril\n", false},
        {"with arguments", "[Desktop Entry]\nType=Application\nName=X\nExec=/opt/Tessaril/tessaril --hidden\n", true},
    };
    for (const auto& row : rows) {
        std::ofstream(item.entryPath()) << row.text;
        EXPECT_EQ(item.isEnabled(), row.on) << row.name;
    }
}

TEST(LoginItem, AFolderThatCannotBeWrittenFailsTheRegistration) {
    test::TempDir root("login-item-readonly");
    const auto folder = root / "autostart";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0555);
    // Root ignores permission bits; the immutable flag stops it too (left alone where it is not allowed).
    const bool immutable = run({"chattr", "+i", folder.string()}).exitCode == 0;
    {
        std::ofstream probe(folder / "probe");
        ASSERT_FALSE(probe.good()) << "the folder is still writable";
    }
    LoginItem item("/opt/Tessaril/tessaril", folder);
    EXPECT_THROW(item.registerItem(), std::system_error);
    EXPECT_FALSE(item.isEnabled());
    if (immutable) run({"chattr", "-i", folder.string()});
    ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace tessaril::platform
