/*
 * Checks how the platform folders are derived from environment variables, and that the test
 * process itself was started with the environment the suite relies on. The first two tests change
 * variables through a scoped object, so that their values do not carry over to later tests.
 */
#include "platform/Paths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace tessaril;

TEST(Paths, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    EXPECT_EQ(platform::dataHome(), dir / "data");
    EXPECT_EQ(platform::cacheHome(), dir / "cache");
    EXPECT_EQ(platform::runtimeDirectory(), dir / "runtime");

    // A relative value counts as no value: the result is the default below the sandbox's home, the
    // same route an unset variable takes for the configuration folder.
    environment.set("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(platform::dataHome(), dir / "home" / ".local/share");
    environment.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(platform::configHome(), dir / "home" / ".config");
}

TEST(Paths, ResourcesAndExtensionComeFromTheEnvironmentFirst) {
    test::ScopedEnvironment environment;
    environment.set("TESSARIL_RESOURCES_DIR", "/opt/tessaril/resources");
    environment.set("TESSARIL_SQLITE_VEC_PATH", "/opt/vec0.so");
    EXPECT_EQ(platform::resourcesDirectory(), "/opt/tessaril/resources");
    EXPECT_EQ(platform::sqliteVecExtensionPath(), "/opt/vec0.so");
}

TEST(TestEnvironment, EveryTestSeesTheCheckoutAndOffscreenQt) {
    // Checked for null first, since building a path from a null pointer is undefined.
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(source) / "CMakeLists.txt"));
    ASSERT_NE(std::getenv("QT_QPA_PLATFORM"), nullptr);
    EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
    EXPECT_TRUE(std::filesystem::is_directory(platform::resourcesDirectory()));
}
