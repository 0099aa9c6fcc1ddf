/*
 * Checks the text and the file handling of the scheduler's event log: the exact line for one
 * event, device readings taken at write time, rotation by size, and writes that have nowhere to
 * go. The tests build a log over a temporary directory with a fake clock and settable device
 * conditions, call write directly and read the file back. They read it as soon as write returns,
 * so a line must have reached the file by then.
 */
#include <gtest/gtest.h>

#include "models/scheduler/BootTimeClock.hpp"
#include "models/scheduler/SchedulerEventLog.hpp"
#include "tests/model-scheduler/SchedulerTestSupport.hpp"

namespace tessaril::models::testing {
namespace {

TEST(SchedulerEventLogTest, FirstEventCreatesFileWithOneExactLine) {
    test::TempDir directory;
    platform::FakeClock clock(platform::Clock::WallTime(std::chrono::seconds(1'767'225'600)));  // 2026-01-01
    platform::FixedDeviceConditions conditions(123456789, platform::ThermalState::fair, true);
    SchedulerEventLog log(directory / "model-scheduler.log", clock, conditions);
    log.write("0a1b2c3d-0000-4000-8000-00000000abcd", "vision", "9c4f520", "visual_description", 0, -1, "finished", 2);
    // The id goes in as lower case and comes out as upper case, and the thermal state is written
    // as its number, so fair reads 1.
    EXPECT_EQ(test::readFile(directory / "model-scheduler.log"),
              "2026-01-01T00:00:00Z id=0A1B2C3D-0000-4000-8000-00000000ABCD model=vision revision=9c4f520 "
              "kind=visual_description input_size=0 priority=-1 event=finished available_bytes=123456789 thermal=1 "
              "low_power=true elapsed_ms=2\n");
}

// The scheduler's conditions are cached for its admission checks; each log line still shows them as they are
// when it is written, even within the cache's age.
TEST(SchedulerEventLogTest, EachLineReadsTheConditionsAfreshThroughTheCache) {
    test::TempDir directory;
    platform::FakeClock clock;
    platform::FixedDeviceConditions device(1000, platform::ThermalState::nominal, false);
    const CachedDeviceConditions cached(device, clock);
    EXPECT_EQ(cached.availableMemoryBytes(), 1000u);  // a reading the cache now keeps
    SchedulerEventLog log(directory / "model-scheduler.log", clock, cached);
    log.write("id-1", "language", "r", "generate", 1, 1, "started", std::nullopt);
    // The fake clock is not advanced in this test, so the reading of 1000 cannot have expired by
    // age; 2000 in the second line can only come from a new reading.
    device.setAvailableMemoryBytes(2000);
    device.setThermalState(platform::ThermalState::serious);
    device.setLowPowerMode(true);
    log.write("id-1", "language", "r", "generate", 1, 1, "finished", 5);
    const auto lines = readLines(directory / "model-scheduler.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[0], "available_bytes") + " " + field(lines[0], "thermal") + " " + field(lines[0], "low_power"),
              "1000 0 false");
    EXPECT_EQ(field(lines[1], "available_bytes") + " " + field(lines[1], "thermal") + " " + field(lines[1], "low_power"),
              "2000 2 true");
    // The fresh readings also serve the cached calls that follow.
    EXPECT_EQ(cached.thermalState(), platform::ThermalState::serious);
}

TEST(SchedulerEventLogTest, RotatesOnlyAbove5000000Bytes) {
    test::TempDir directory;
    platform::FakeClock clock;
    platform::FixedDeviceConditions conditions;
    const auto path = directory / "model-scheduler.log";
    const auto previous = directory / "model-scheduler.log.previous";
    SchedulerEventLog log(path, clock, conditions);
    ASSERT_EQ(log.previousPath(), previous);

    // The marker text shows whether a rotation took place: it survives the first write and is
    // replaced by the second.
    test::writeFile(previous, "old previous\n");
    test::writeFile(path, std::string(5'000'000, 'x'));
    log.write("id-1", "language", "r", "generate", 1, 1, "started", std::nullopt);
    EXPECT_GT(std::filesystem::file_size(path), 5'000'000u);  // exactly at the limit: not rotated
    EXPECT_EQ(test::readFile(previous), "old previous\n");

    // One byte over the limit is enough. The size is judged before the new line is added: the
    // write above took the file past 5,000,000 bytes and still left it in place.
    test::writeFile(path, std::string(5'000'001, 'x'));
    log.write("id-2", "language", "r", "generate", 1, 1, "started", std::nullopt);
    EXPECT_EQ(std::filesystem::file_size(previous), 5'000'001u);
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "id"), "ID-2");

    // A log removed by someone else is created again.
    std::filesystem::remove(path);
    log.write("id-3", "language", "r", "generate", 1, 1, "started", std::nullopt);
    EXPECT_EQ(readLines(path).size(), 1u);
}

TEST(SchedulerEventLogTest, UnwritableLogIsSilentlyDropped) {
    test::TempDir directory;
    platform::FakeClock clock;
    platform::FixedDeviceConditions conditions;
    // The parent folder is not created for the log, so the file cannot be opened and the line is
    // lost without an exception.
    SchedulerEventLog log(directory / "missing-folder" / "model-scheduler.log", clock, conditions);
    EXPECT_NO_THROW(log.write("id", "language", "r", "generate", 1, 1, "started", std::nullopt));
    // A log without a path takes the same calls, so callers need no check of their own.
    SchedulerEventLog none(std::nullopt, clock, conditions);
    EXPECT_NO_THROW(none.write("id", "language", "r", "generate", 1, 1, "started", std::nullopt));
}

}  // namespace
}  // namespace tessaril::models::testing
