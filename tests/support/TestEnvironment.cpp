// Gives every test executable the same environment, whether CTest or a developer starts it: Qt without
// a display, and the resources, vector extension, source and build folders of this checkout. Values
// already set in the environment win.

#include <cstdlib>

namespace {

struct TestEnvironmentDefaults {
    TestEnvironmentDefaults() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        ::setenv("TESSARIL_RESOURCES_DIR", TESSARIL_TEST_RESOURCES_DIR, 0);
        ::setenv("TESSARIL_SQLITE_VEC_PATH", TESSARIL_TEST_SQLITE_VEC_PATH, 0);
        ::setenv("TESSARIL_SOURCE_DIR", TESSARIL_TEST_SOURCE_DIR, 0);
        ::setenv("TESSARIL_BINARY_DIR", TESSARIL_TEST_BINARY_DIR, 0);
    }
};

const TestEnvironmentDefaults defaults;

}  // namespace
