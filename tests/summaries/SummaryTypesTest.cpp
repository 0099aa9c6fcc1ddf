// The token budgets chosen for a machine, the install stages and the progress texts.
#include <gtest/gtest.h>

#include "index/summaries/SummaryTypes.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::summaries::testing {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

TEST(SummaryProfiles, MemorySetsTheCeilingAndPrefillSpeedTheProfile) {
    struct Row {
        std::uint64_t physical, available;
        std::optional<double> prefill;  // tokens per second
        SummaryRuntimeProfile expected;
    };
    const double fast = 1000;  // enough for every profile within the prefill allowance
    const Row rows[] = {
        {8 * GiB, 8 * GiB, fast, SummaryRuntimeProfile::small()},
        {16 * GiB, 10 * GiB, fast, SummaryRuntimeProfile::medium()},
        {32 * GiB, 6 * GiB, fast, SummaryRuntimeProfile::medium()},
        {32 * GiB, 12 * GiB, fast, SummaryRuntimeProfile::large()},
        {17 * GiB, 8 * GiB, fast, SummaryRuntimeProfile::large()},
        {32 * GiB, 4 * GiB - 1, fast, SummaryRuntimeProfile::small()},
        // Not measured yet: the smallest prompts.
        {32 * GiB, 12 * GiB, std::nullopt, SummaryRuntimeProfile::small()},
        // 21,000 tokens need 175 tokens/s to be prefilled within 120 s; 13,500 need 112.5.
        {32 * GiB, 12 * GiB, 175.0, SummaryRuntimeProfile::large()},
        {32 * GiB, 12 * GiB, 174.9, SummaryRuntimeProfile::medium()},
        {32 * GiB, 12 * GiB, 112.5, SummaryRuntimeProfile::medium()},
        {32 * GiB, 12 * GiB, 112.4, SummaryRuntimeProfile::small()},
        {16 * GiB, 10 * GiB, 500.0, SummaryRuntimeProfile::medium()},  // speed never lifts the memory ceiling
    };
    for (const auto& row : rows)
        EXPECT_EQ(SummaryRuntimeProfile::choose({row.physical, row.available, row.prefill}), row.expected)
            << row.physical / GiB << " GiB, " << row.available << " available, " << row.prefill.value_or(-1);
    EXPECT_EQ(SummaryRuntimeProfile::large(), (SummaryRuntimeProfile{24576, 21000, 16000, 900}));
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
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    EXPECT_EQ(PDFSummaryProgress::extracting(2, 5).title(), "Reading part 2 of 5...");
    EXPECT_EQ(summaryModelInstallStageFromRaw(3), SummaryModelInstallStage::finalizing);
    EXPECT_EQ(summaryModelInstallStageFromRaw(4), std::nullopt);
    EXPECT_EQ(rawValue(SummaryModelInstallStage::verifying), 1);
    EXPECT_EQ(summaryPromptLanguageFromRaw(7), SummaryPromptLanguage::english);
    EXPECT_EQ(PDFValidationError::insufficientCoverage(1, 3).localizedDescription(),
              "The summary cites 1 page groups; at least 3 are required.");
}

}  // namespace
}  // namespace tessaril::summaries::testing
