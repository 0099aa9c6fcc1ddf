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
// whole process serialises every call. The line's bytes are written as they are.
void appendBackgroundTaskLog(const std::filesystem::path& folder, std::string_view line,
                             const platform::Clock& clock = platform::systemClock());

// The day file's name for a moment: "background-tasks-" + the UTC date "yyyy-MM-dd" + ".log".
std::string backgroundTaskLogFileName(platform::Clock::WallTime time);

// A moment in UTC with whole seconds: "2026-03-04T05:06:07Z".
std::string backgroundTaskLogTimestamp(platform::Clock::WallTime time);

// A message as it is written into a line: every line feed becomes one space, so the entry stays on one line.
// Nothing else is quoted or replaced (carriage returns included); the other fields go in as they are.
std::string backgroundTaskLogMessage(std::string_view message);

// "<time> level=error job=<job> item=<item> step=<step> code=<code> message=<message>\n"
std::string backgroundTaskStepFailureLine(platform::Clock::WallTime time, std::string_view jobID,
                                          std::string_view itemID, std::string_view stepKind, std::string_view code,
                                          std::string_view message);

// "<time> level=error event=<event> message=<message>\n"
std::string backgroundTaskEventLine(platform::Clock::WallTime time, std::string_view event, std::string_view message);

}  // namespace tessaril::processing
