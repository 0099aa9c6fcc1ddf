/*
 * Runs the Linux device conditions against a temporary tree that imitates the sysfs, procfs and
 * cgroup files, plus a power profile state file. One object is kept throughout while the files are
 * rewritten, so each expectation also shows that changed contents are picked up on the next call.
 * The steps build on each other, and their order matters.
 */
#include <gtest/gtest.h>

#include "platform/DeviceConditions.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::platform {
namespace {

TEST(LinuxDeviceConditionsTest, ReadsProfileThermalZonesAndCappedMemory) {
    test::TempDir root;
    auto sys = root / "sys", proc = root / "proc", cgroup = root / "cgroup";
    test::writeFile(sys / "firmware/acpi/platform_profile", "balanced\n");
    test::writeFile(proc / "meminfo", "MemTotal:       16000000 kB\nMemAvailable:    8000000 kB\n");
    // The path after "0::" is looked up below the cgroup root, which is why the memory files sit
    // in user.slice/app.
    test::writeFile(proc / "self/cgroup", "0::/user.slice/app\n");
    // "max" means no limit, leaving MemAvailable to decide: 8'000'000 kB times 1024 is
    // 8'192'000'000 bytes.
    test::writeFile(cgroup / "user.slice/app/memory.max", "max\n");
    test::writeFile(cgroup / "user.slice/app/memory.current", "1000\n");
    auto zone = sys / "class/thermal/thermal_zone0";
    // Temperatures are in thousandths of a degree Celsius, so this is 50 degrees, below every trip
    // point.
    test::writeFile(zone / "temp", "50000\n");
    test::writeFile(zone / "trip_point_0_type", "passive\n");
    test::writeFile(zone / "trip_point_0_temp", "70000\n");
    test::writeFile(zone / "trip_point_1_type", "hot\n");
    test::writeFile(zone / "trip_point_1_temp", "90000\n");
    test::writeFile(zone / "trip_point_2_type", "critical\n");
    test::writeFile(zone / "trip_point_2_temp", "100000\n");
    LinuxDeviceConditions conditions(sys, proc, cgroup, root / "ppd-state.ini");

    EXPECT_FALSE(conditions.isLowPowerModeEnabled());
    EXPECT_EQ(conditions.thermalState(), ThermalState::nominal);
    EXPECT_EQ(conditions.availableMemoryBytes(), 8'000'000ull * 1024);

    test::writeFile(sys / "firmware/acpi/platform_profile", "low-power\n");
    EXPECT_TRUE(conditions.isLowPowerModeEnabled());
    test::writeFile(sys / "firmware/acpi/platform_profile", "performance\n");
    // The firmware profile now says performance, so only this file can turn low-power mode on.
    test::writeFile(root / "ppd-state.ini", "[State]\nDriver=platform_profile\nProfile=power-saver\n");
    EXPECT_TRUE(conditions.isLowPowerModeEnabled());

    struct Case {
        const char* temp;
        ThermalState expected;
    };
    // A trip point counts once reached: 69999 is just under passive, 70000 meets it, and 95000
    // lies between hot and critical.
    for (auto c : {Case{"69999", ThermalState::nominal}, Case{"70000", ThermalState::fair},
                   Case{"95000", ThermalState::serious}, Case{"100000", ThermalState::critical}}) {
        test::writeFile(zone / "temp", c.temp);
        EXPECT_EQ(conditions.thermalState(), c.expected) << c.temp;
    }

    // A cgroup limit with less room than MemAvailable caps the estimate.
    test::writeFile(cgroup / "user.slice/app/memory.max", "2000000000\n");
    test::writeFile(cgroup / "user.slice/app/memory.current", "500000000\n");
    // 2'000'000'000 minus 500'000'000 in use leaves less than the 8'192'000'000 from meminfo.
    EXPECT_EQ(conditions.availableMemoryBytes(), 1'500'000'000ull);

    // Without /proc/meminfo: half the physical memory, never zero on a real machine.
    std::filesystem::remove(proc / "meminfo");
    // Physical memory differs between machines, so no exact figure can be expected.
    EXPECT_GT(conditions.availableMemoryBytes(), 0u);
    EXPECT_GT(systemDeviceConditions().availableMemoryBytes(), 0u);
}

}  // namespace
}  // namespace tessaril::platform
