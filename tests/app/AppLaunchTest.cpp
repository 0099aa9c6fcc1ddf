// The real program: started without a display (offscreen), it opens the default vault on a background
// thread while its window is up.

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Process.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/sqlite/Database.hpp"

using namespace tessaril;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The app's environment with every folder it uses inside `sandbox`.
platform::ProcessOptions sandboxedOptions(const fs::path& sandbox) {
    platform::ProcessOptions options;
    for (const auto& [name, folder] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"},
                                       std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                       std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
        fs::create_directories(sandbox / folder);
        fs::permissions(sandbox / folder, fs::perms::owner_all);
        options.environment[name] = (sandbox / folder).string();
    }
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    return options;
}

}  // namespace

TEST(AppLaunch, OpensTheDefaultVaultInTheDataFolder) {
    test::TempDir sandbox;
    const auto options = sandboxedOptions(sandbox.path());
    auto app = platform::ChildProcess::spawn({TESSARIL_APP_PATH}, options);

    const fs::path vault = sandbox / "data/Tessaril";
    auto migrationCount = [&]() -> std::int64_t {
        try {
            sqlite::Connection database(vault / ".tessaril/index.sqlite", sqlite::Connection::OpenMode::readOnly);
            return database.fetchOne<std::int64_t>("SELECT count(*) FROM schema_migrations").value_or(0);
        } catch (const std::exception&) {
            return 0;  // not created or not migrated yet
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool opened = false;
    while (!opened && std::chrono::steady_clock::now() < deadline) {
        opened = fs::exists(vault / ".tessaril/vault.json") && migrationCount() == 60;
        if (!opened) std::this_thread::sleep_for(100ms);
    }
    app.signalGroup(SIGTERM);
    auto result = app.wait();
    EXPECT_TRUE(opened) << result.standardError;
    EXPECT_EQ(result.standardError.find("migration failed"), std::string::npos) << result.standardError;
    EXPECT_TRUE(fs::is_directory(vault / "files/inbox"));
}

TEST(AppLaunch, ASecondInstanceLeavesAtOnceWhileTheFirstRuns) {
    test::TempDir sandbox;
    auto options = sandboxedOptions(sandbox.path());
    auto first = platform::ChildProcess::spawn({TESSARIL_APP_PATH}, options);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The lock is taken before the window opens, so by the time the vault exists the first one holds it.
    while (!fs::exists(sandbox / "data/Tessaril/.tessaril/vault.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);

    options.timeout = 30s;
    auto second = platform::runProcess({TESSARIL_APP_PATH}, options);
    EXPECT_EQ(second.exitCode, 0) << second.standardError;
    EXPECT_FALSE(second.timedOut);

    first.signalGroup(SIGTERM);
    first.wait();
}
