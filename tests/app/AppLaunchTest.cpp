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

TEST(AppLaunch, OpensTheDefaultVaultInTheDataFolder) {
    test::TempDir sandbox;
    platform::ProcessOptions options;
    for (const auto& [name, folder] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"},
                                       std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                       std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
        fs::create_directories(sandbox / folder);
        fs::permissions(sandbox / folder, fs::perms::owner_all);
        options.environment[name] = (sandbox / folder).string();
    }
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    auto app = platform::ChildProcess::spawn({TESSARIL_APP_PATH}, options);

    const fs::path vault = sandbox / "data/Tessaril";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool opened = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // The last file of a completed opening: the journal and pruning steps need the migrated schema.
        if (fs::exists(vault / ".tessaril/vault.json") && fs::exists(vault / ".trash") &&
            fs::exists(vault / ".tessaril/index.sqlite")) {
            opened = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Give the opening time to finish its database work, then end the app as the session would.
    std::this_thread::sleep_for(1s);
    app.signalGroup(SIGTERM);
    auto result = app.wait();
    EXPECT_TRUE(opened) << result.standardError;
    EXPECT_EQ(result.standardError.find("migration failed"), std::string::npos) << result.standardError;
    EXPECT_TRUE(fs::is_directory(vault / "files/inbox"));
    // The app ran the whole opening: every migration is recorded.
    sqlite::Connection database(vault / ".tessaril/index.sqlite", sqlite::Connection::OpenMode::readOnly);
    EXPECT_EQ(database.fetchOne<std::int64_t>("SELECT count(*) FROM schema_migrations"), 60);
}
