// The token budgets chosen for a machine, the install stages and the progress texts.
#include <gtest/gtest.h>

#include "index/summaries/SummaryTypes.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::summaries::testing {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// Memory alone chooses, from the first summary of a launch on: nothing has to have run before.
TEST(SummaryProfiles, PhysicalAndAvailableMemoryChooseTheProfile) {
    struct Row {
        std::uint64_t physical, available;
        SummaryRuntimeProfile expected;
    };
    // The rows sit on both sides of each limit: below 9 GiB physical or 4 GiB available gives
    // small, at least 17 GiB physical with at least 8 GiB available gives large, and the rest is
    // medium. So 32 GiB physical is small, medium or large depending on what is available.
    const Row rows[] = {
        {8 * GiB, 8 * GiB, SummaryRuntimeProfile::small()},
        {9 * GiB - 1, 8 * GiB, SummaryRuntimeProfile::small()},
        {9 * GiB, 4 * GiB, SummaryRuntimeProfile::medium()},
        {16 * GiB, 10 * GiB, SummaryRuntimeProfile::medium()},  // 16 GiB never gets the large profile
        {17 * GiB - 1, 12 * GiB, SummaryRuntimeProfile::medium()},
        {32 * GiB, 6 * GiB, SummaryRuntimeProfile::medium()},
        {32 * GiB, 8 * GiB - 1, SummaryRuntimeProfile::medium()},
        {32 * GiB, 12 * GiB, SummaryRuntimeProfile::large()},
        {17 * GiB, 8 * GiB, SummaryRuntimeProfile::large()},
        {32 * GiB, 4 * GiB - 1, SummaryRuntimeProfile::small()},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SummaryRuntimeProfile::choose({row.physical, row.available}), row.expected)
            << row.physical << " bytes, " << row.available << " available";
    // The rows compare only with the named profiles, so a changed budget would pass them; the
    // large profile's four numbers are pinned here.
    EXPECT_EQ(SummaryRuntimeProfile::large(), (SummaryRuntimeProfile{24576, 21000, 16000, 900}));
    // The answer depends on the machine running the test, so only zero can be ruled out.
    EXPECT_GT(physicalMemoryBytes(), 0u);
    EXPECT_GT(availableMemoryBytes(), 0u);
}

TEST(SummaryProfiles, StagesAndProgressHaveTheirTexts) {
    test::TempDir sandbox("tessaril-summary-types");
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(sandbox.path());
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    EXPECT_EQ(title(SummaryModelInstallStage::downloading), "正在下载摘要模型…");
    EXPECT_EQ(PDFSummaryProgress::synthesizing().title(), "正在综合摘要...");
    // Switching the stored language within the process must be enough for the next texts to come
    // out in English.
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    EXPECT_EQ(PDFSummaryProgress::extracting(2, 5).title(), "Reading part 2 of 5...");
    EXPECT_EQ(summaryModelInstallStageFromRaw(3), SummaryModelInstallStage::finalizing);
    // One past finalizing, which is 3, gives no value instead of a stage.
    EXPECT_EQ(summaryModelInstallStageFromRaw(4), std::nullopt);
    EXPECT_EQ(rawValue(SummaryModelInstallStage::verifying), 1);
    // Unlike the stage lookup, this one answers 7 with a language, English.
    EXPECT_EQ(summaryPromptLanguageFromRaw(7), SummaryPromptLanguage::english);
    // The cited count comes first and the required one second; the wording stays plural for 1.
    EXPECT_EQ(PDFValidationError::insufficientCoverage(1, 3).localizedDescription(),
              "The summary cites 1 page groups; at least 3 are required.");
}

}  // namespace
}  // namespace tessaril::summaries::testing
