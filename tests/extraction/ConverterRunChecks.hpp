#pragma once

// A fake office converter's run as the tests watch it: the script line that records its process group, a
// canceller that stops the run once the converter has started, and the check that nothing of the run is left.

#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

namespace tessaril::test {

// The shell line that writes the script's process group to `group`; it is written aside and then moved, so a
// reader never sees it half written.
std::string recordProcessGroupLine(const std::filesystem::path& group);

// A thread that requests `stop` as soon as `group` exists, that is once the converter runs.
std::thread stopOnceConverterRuns(const std::filesystem::path& group, std::stop_source& stop);

// How many entries of `folder` have names starting with `prefix`.
int runFoldersIn(const std::filesystem::path& folder, const std::string& prefix);

// The converter ran, its whole process group is gone and no "Tessaril-" run folder stays in `tmp`.
void expectConverterRunCleared(const std::filesystem::path& group, const std::filesystem::path& tmp);

}  // namespace tessaril::test
