// The background task log on a real folder: day files by UTC date, the line forms, the message's line feeds,
// pruning at seven days and the folder's creation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "index/processing/BackgroundTaskLog.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::processing {
namespace {

using namespace std::chrono_literals;

// The cast is needed because the wall clock's tick may be coarser than a nanosecond; whatever the
// tick cannot hold is cut off. at(march4, 250'000'000) is a quarter second past 05:06:07.
platform::Clock::WallTime at(std::int64_t epochSeconds, std::int64_t nanoseconds = 0) {
    return platform::Clock::WallTime(std::chrono::duration_cast<platform::Clock::WallTime::duration>(
        std::chrono::seconds(epochSeconds) + std::chrono::nanoseconds(nanoseconds)));
}

// Binary mode keeps carriage returns as they are on disk, which the byte-for-byte checks rely on.
// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets access and modification time alike, keeping the nanoseconds that the pruning boundary
// depends on. The split into quotient and remainder needs a time at or after the epoch, since a
// negative remainder is no valid tv_nsec. It returns void because ASSERT_EQ leaves the function
// with a plain return.
void setModified(const std::filesystem::path& path, platform::Clock::WallTime time) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = nanoseconds / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = nanoseconds % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Opening for output truncates, and the write stamps the file with the real current time, so a
// test that needs an age calls setModified afterwards.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "old\n"; }

// 2026-03-04T05:06:07Z
constexpr std::int64_t march4 = 1'772'600'767;

TEST(BackgroundTaskLogTest, LineFormsAndUtcDayFiles) {
    // The fraction is dropped, not rounded: 7.999 seconds still prints as 07.
    EXPECT_EQ(backgroundTaskLogTimestamp(at(march4, 999'000'000)), "2026-03-04T05:06:07Z");
    EXPECT_EQ(backgroundTaskLogFileName(at(march4)), "background-tasks-2026-03-04.log");
    EXPECT_EQ(backgroundTaskStepFailureLine(at(march4), "job-1", "item-1", "summary", "processing_failed",
                                            "first line\nsecond line"),
              "2026-03-04T05:06:07Z level=error job=job-1 item=item-1 step=summary code=processing_failed"
              " message=first line second line\n");
    EXPECT_EQ(backgroundTaskEventLine(at(march4), "embedding_model_install_failed", "The download stopped."),
              "2026-03-04T05:06:07Z level=error event=embedding_model_install_failed message=The download stopped.\n");

    // West of Greenwich the local date is still the 3rd; the file is named by the UTC date all the same.
    test::TempDir folder("tessaril-task-log");
    test::ScopedEnvironment environment;
    environment.set("TZ", "America/Los_Angeles");
    // The C library may go on using the old zone until tzset reads TZ again.
    tzset();
    const auto logs = folder / "metadata" / "logs";  // missing parents are created
    const std::int64_t justAfterMidnight = 1'772'582'400 + 1;  // 2026-03-04T00:00:01Z
    // The clock starts at 23:59:59 UTC on the 3rd and the two-second step takes it to 00:00:01 on
    // the 4th. In Los Angeles both moments are near 16:00 on the 3rd, so naming by local date
    // would put all three lines in one file.
    platform::FakeClock clock(at(justAfterMidnight - 2));
    appendBackgroundTaskLog(logs, backgroundTaskEventLine(clock.now(), "e", "before midnight"), clock);
    clock.advance(2s);
    appendBackgroundTaskLog(logs, backgroundTaskEventLine(clock.now(), "e", "after midnight"), clock);
    appendBackgroundTaskLog(logs, backgroundTaskEventLine(clock.now(), "e", "second"), clock);
    EXPECT_EQ(readFile(logs / "background-tasks-2026-03-03.log"),
              "2026-03-03T23:59:59Z level=error event=e message=before midnight\n");
    EXPECT_EQ(readFile(logs / "background-tasks-2026-03-04.log"),
              "2026-03-04T00:00:01Z level=error event=e message=after midnight\n"
              "2026-03-04T00:00:01Z level=error event=e message=second\n");
    // Without this second tzset, later tests in the same process could still run in the Los
    // Angeles zone.
    environment.unset("TZ");
    tzset();
}

TEST(BackgroundTaskLogTest, OnlyLineFeedsOfTheMessageAreReplaced) {
    struct Case {
        std::string message;
        std::string written;
    };
    // Each line feed becomes one space and runs are not merged, so two in a row leave two spaces.
    // Of a CR LF pair only the LF changes. Tabs, escape sequences and multi-byte separators pass
    // through unchanged.
    const std::vector<Case> cases = {
        {"a\nb\n\nc", "a b  c"},
        {"carriage\r\nreturn\r", "carriage\r return\r"},
        {"tab\tescape\x1b[31m del\x7f", "tab\tescape\x1b[31m del\x7f"},
        {"c1\xc2\x85 sep\xe2\x80\xa8 para\xe2\x80\xa9", "c1\xc2\x85 sep\xe2\x80\xa8 para\xe2\x80\xa9"},
        {"中文 message é", "中文 message é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(backgroundTaskLogMessage(c.message), c.written);
        EXPECT_EQ(backgroundTaskEventLine(at(march4), "e", c.message),
                  "2026-03-04T05:06:07Z level=error event=e message=" + c.written + "\n");
    }
    // The other fields are written as they are.
    EXPECT_EQ(backgroundTaskStepFailureLine(at(march4), "job\r1", "item 1", "sum\tmary", "processing_failed", "m"),
              "2026-03-04T05:06:07Z level=error job=job\r1 item=item 1 step=sum\tmary code=processing_failed"
              " message=m\n");

    // A line handed over whole is appended byte for byte.
    test::TempDir folder("tessaril-task-log");
    platform::FakeClock clock(at(march4));
    // The second line starts right where the first one's own line feed ended: appending adds no
    // terminator, so the caller must supply it.
    appendBackgroundTaskLog(folder.path(), "one\ttwo\r\n", clock);
    appendBackgroundTaskLog(folder.path(), "three\n", clock);
    EXPECT_EQ(readFile(folder / "background-tasks-2026-03-04.log"), "one\ttwo\r\nthree\n");
}

TEST(BackgroundTaskLogTest, PruningKeepsSevenDaysAndForeignFiles) {
    test::TempDir folder("tessaril-task-log");
    platform::FakeClock clock(at(march4, 250'000'000));
    // The fake clock is never advanced in this test, so this value stays equal to what both
    // appends see as the present.
    const auto now = clock.now();
    const auto exactlySevenDays = folder / "background-tasks-2026-02-25.log";
    const auto oneSecondOlder = folder / "background-tasks-2026-02-24.log";
    const auto foreign = folder / "notes.log";
    const auto foreignOld = folder / "background-task-2026-01-01.log";  // not the prefix
    for (const auto& path : {exactlySevenDays, oneSecondOlder, foreign, foreignOld}) touch(path);
    setModified(exactlySevenDays, now - 604'800s);
    setModified(oneSecondOlder, now - 604'801s);
    // About 104 days old, far past the limit, so only their names can keep this file and the next
    // one.
    setModified(foreign, now - 9'000'000s);
    setModified(foreignOld, now - 9'000'000s);

    // Pruning has no call of its own here; it happens as part of an append.
    appendBackgroundTaskLog(folder.path(), "line\n", clock);
    EXPECT_TRUE(std::filesystem::exists(exactlySevenDays));
    EXPECT_FALSE(std::filesystem::exists(oneSecondOlder));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_TRUE(std::filesystem::exists(foreignOld));
    EXPECT_TRUE(std::filesystem::exists(folder / "background-tasks-2026-03-04.log"));

    // A nanosecond past the seven days is more than 604,800 seconds.
    setModified(exactlySevenDays, now - 604'800s - 1ns);
    appendBackgroundTaskLog(folder.path(), "line\n", clock);
    EXPECT_FALSE(std::filesystem::exists(exactlySevenDays));
    // Both appends landed in the current day's file, and neither pruning pass removed it.
    EXPECT_EQ(readFile(folder / "background-tasks-2026-03-04.log"), "line\nline\n");
}

TEST(BackgroundTaskLogTest, AnUnusableFolderLosesTheLineQuietly) {
    test::TempDir folder("tessaril-task-log");
    touch(folder / "logs");  // a file where the folder should be
    platform::FakeClock clock(at(march4));
    // With a regular file at that path the folder cannot be created, so the line has nowhere to
    // go. An escaping exception would fail the test here.
    appendBackgroundTaskLog(folder / "logs", "line\n", clock);  // never throws
    // The file in the way must keep its content, neither replaced by a folder nor appended to.
    EXPECT_EQ(readFile(folder / "logs"), "old\n");
}

}  // namespace
}  // namespace tessaril::processing
