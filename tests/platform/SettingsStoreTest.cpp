/*
 * Runs the settings store against real files in a temporary folder, checking what it reads back,
 * the permissions it leaves on disk and how it copes with a damaged file or a folder that cannot
 * be made. Several store objects open the same path, so values pass between them through the JSON
 * file. A missing key, a value of another type and unreadable content all answer with nullopt,
 * while a failed write throws.
 */
#include "platform/SettingsStore.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril;

TEST(SettingsStore, WritesPrivatelyAndReadsBack) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    // Must come before standard(), whose file is expected below this folder.
    environment.useXdgSandbox(dir.path());
    auto store = platform::SettingsStore::standard();
    EXPECT_EQ(store->file(), dir / "config" / "tessaril" / "settings.json");
    EXPECT_EQ(store->string("appLanguage"), std::nullopt);

    store->set("appLanguage", "zh-Hant-TW");
    store->set("itemDetailInspectorWidth", 301);
    store->set("recentSearches", nlohmann::json::array({"a", "b"}));
    EXPECT_EQ(store->string("appLanguage"), "zh-Hant-TW");
    EXPECT_EQ(store->number("itemDetailInspectorWidth"), 301.0);
    EXPECT_EQ(store->string("itemDetailInspectorWidth"), std::nullopt);  // no conversion between types

    struct stat info {};
    ASSERT_EQ(::stat(store->file().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. 0600 leaves read and write to
    // the owner and nothing to group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store->file().parent_path().c_str(), &info), 0);
    // The folder needs the owner's execute bit as well, since without it nothing inside could be
    // opened.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second store over the same file (another process) sees the values, and the first sees its changes.
    platform::SettingsStore other(store->file());
    EXPECT_EQ(other.value("recentSearches"), nlohmann::json::array({"a", "b"}));
    other.set("appLanguage", "en-US");
    EXPECT_EQ(store->string("appLanguage"), "en-US");
    other.remove("appLanguage");
    EXPECT_EQ(store->string("appLanguage"), std::nullopt);

    // Defaults answer only for keys without a stored value and are never written.
    store->registerDefaults({{"tessaril.appearance", "system"}, {"itemDetailInspectorWidth", 250}});
    EXPECT_EQ(store->string("tessaril.appearance"), "system");
    // The stored 301 wins over the default of 250 registered above.
    EXPECT_EQ(store->number("itemDetailInspectorWidth"), 301.0);
    EXPECT_EQ(test::readFile(store->file()).find("tessaril.appearance"), std::string::npos);
}

TEST(SettingsStore, AnUnreadableFileIsKeptAsideNotLost) {
    test::TempDir dir;
    auto path = dir / "settings.json";
    test::writeFile(path, "{ not json");
    platform::SettingsStore store(path);
    EXPECT_EQ(store.value("anything"), std::nullopt);
    store.set("appLanguage", "en-US");
    EXPECT_EQ(test::readFile(dir / "settings.json.corrupt"), "{ not json");
    EXPECT_EQ(platform::SettingsStore(path).string("appLanguage"), "en-US");

    test::writeFile(path, "[1, 2]");  // valid JSON, but not an object
    platform::SettingsStore arrayStore(path);
    EXPECT_EQ(arrayStore.value("appLanguage"), std::nullopt);
}

TEST(SettingsStore, AFailedWriteKeepsTheOldValue) {
    test::TempDir dir;
    // A path that runs through a regular file fails even for root, which permission bits would not
    // stop.
    test::writeFile(dir / "blocker", "a file where the folder should be");
    platform::SettingsStore store(dir / "blocker" / "settings.json");
    EXPECT_THROW(store.set("appLanguage", "en-US"), std::system_error);
    // The value that could not be saved must not be answered from memory either.
    EXPECT_EQ(store.string("appLanguage"), std::nullopt);
}
