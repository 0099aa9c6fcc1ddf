#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Clock.hpp"

// The background task log: plain-text day files "background-tasks-yyyy-MM-dd.log" (UTC dates) in the folder
// "logs" of the vault's metadata folder, where background work records its failures for later diagnosis.
// Nothing in the app reads them back. Every write prunes day files older than seven days.
namespace tessaril::processing {

// Day files last modified more than this long before a write are deleted by it.
inline constexpr std::int64_t backgroundTaskLogRetentionSeconds = 604'800;

// Appends one complete line (ending with a line feed) to today's file in `folder`, creating the folder with
// its parents and pruning old day files first. Never fails: problems go to the system log. One lock for the
// whole process serialises every call. Any control character inside the line (all but its final line feed)
// is written as a space, so one call always writes exactly one line.
void appendBackgroundTaskLog(const std::filesystem::path& folder, std::string_view line,
                             const platform::Clock& clock = platform::systemClock());

// The day file's name for a moment: "background-tasks-" + the UTC date "yyyy-MM-dd" + ".log".
std::string backgroundTaskLogFileName(platform::Clock::WallTime time);

// A moment in UTC with whole seconds: "2026-03-04T05:06:07Z".
std::string backgroundTaskLogTimestamp(platform::Clock::WallTime time);

// A value as it is written into a line: every control character (C0, DEL, C1, and the Unicode line and
// paragraph separators) becomes one space, so a value can neither end its line nor start a forged one.
std::string backgroundTaskLogValue(std::string_view value);

// "<time> level=error job=<job> item=<item> step=<step> code=<code> message=<message>\n"
std::string backgroundTaskStepFailureLine(platform::Clock::WallTime time, std::string_view jobID,
                                          std::string_view itemID, std::string_view stepKind, std::string_view code,
                                          std::string_view message);

// "<time> level=error event=<event> message=<message>\n"
std::string backgroundTaskEventLine(platform::Clock::WallTime time, std::string_view event, std::string_view message);

}  // namespace tessaril::processing
