/*
 * The helpers meet in one file, `group`: the shell line creates it, the canceller polls for it,
 * and the final check reads the process group's number from it.
 */
#include "tests/extraction/ConverterRunChecks.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/Process.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {

// `$$` is the shell's own process id, which is the group's number only when the script leads its
// group.
std::string recordProcessGroupLine(const std::filesystem::path& group) {
    const std::string path = group.string();
    return "echo $$ > '" + path + ".part' && mv '" + path + ".part' '" + path + "'";
}

std::thread stopOnceConverterRuns(const std::filesystem::path& group, std::stop_source& stop) {
    // The path is copied but `stop` is held by reference, so it must outlive the thread, which the
    // caller has to join.
    return std::thread([group, &stop] {
        while (!std::filesystem::exists(group)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
}

int runFoldersIn(const std::filesystem::path& folder, const std::string& prefix) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
    return count;
}

void expectConverterRunCleared(const std::filesystem::path& group, const std::filesystem::path& tmp) {
    if (!std::filesystem::exists(group)) {
        ADD_FAILURE() << "the converter did not run";
        return;
    }
    EXPECT_TRUE(platform::livingProcessGroupMembers(std::stoi(readFile(group))).empty());
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
}

}  // namespace tessaril::test
