// The real program: started without a display (offscreen), it opens the default vault on a background
// thread while its window is up.

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Process.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/migrations/VaultMigrations.hpp"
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
    options.environment["TESSARIL_TEST_HOST"] = "1";
    return options;
}

// The kinds of the diagnostic events recorded so far, in order.
std::vector<std::string> eventKinds(const fs::path& sandbox) {
    std::vector<std::string> kinds;
    std::ifstream file(sandbox / "data/Tessaril/Diagnostics/diagnostic-events.jsonl");
    std::string line;
    while (std::getline(file, line)) {
        const auto at = line.find("\"kind\":\"");
        if (at == std::string::npos) continue;
        const auto start = at + 8;
        kinds.push_back(line.substr(start, line.find('"', start) - start));
    }
    return kinds;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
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
        opened = fs::exists(vault / ".tessaril/vault.json") &&
                 migrationCount() == static_cast<std::int64_t>(vaultMigrationIdentifiers().size());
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

TEST(AppLaunch, ExitRecordsTellACleanQuitFromAKilledProcess) {
    test::TempDir sandbox;
    const auto options = sandboxedOptions(sandbox.path());
    const fs::path marker = sandbox / "data/Tessaril/Diagnostics/active-launch.txt";

    // A launch that is killed leaves its marker behind.
    {
        auto app = platform::ChildProcess::spawn({TESSARIL_APP_PATH}, options);
        // The marker is written just before the launch event; a loaded machine can run the vault's opening
        // in between, so wait for the event too before killing.
        ASSERT_TRUE(waitFor([&] {
            return fs::exists(marker) && fs::exists(sandbox / "data/Tessaril/.tessaril/vault.json") &&
                   !eventKinds(sandbox.path()).empty();
        }, 90s));
        app.signalGroup(SIGKILL);
        app.wait();
    }
    EXPECT_EQ(eventKinds(sandbox.path()), (std::vector<std::string>{"launch_started"}));
    EXPECT_EQ(fs::status(sandbox / "data/Tessaril/Diagnostics").permissions() & fs::perms::all, fs::perms::owner_all);

    // The next launch reports it, then quits cleanly through SIGTERM.
    auto app = platform::ChildProcess::spawn({TESSARIL_APP_PATH}, options);
    ASSERT_TRUE(waitFor([&] { return eventKinds(sandbox.path()).size() >= 3; }, 90s));
    app.signalGroup(SIGTERM);
    auto result = app.wait();
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(eventKinds(sandbox.path()),
              (std::vector<std::string>{"launch_started", "unclean_previous_exit", "launch_started", "clean_termination"}));
    EXPECT_FALSE(fs::exists(marker));
}
