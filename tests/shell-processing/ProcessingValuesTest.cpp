// The values of the processing facet: the summary status line, the speech model's action, the summary
// language, the model folder and the failure rows of downloads and backups.

#include <gtest/gtest.h>

#include "app/processing/ProcessingValues.hpp"
#include "localization/L10n.hpp"
#include "localization/LocalizedMessage.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril {
namespace {

using namespace processing_values;
using Status = ItemSummaryState::Status;
using models::DownloadArtifactSnapshot;
using models::DownloadArtifactStatus;

// The expected strings below are Simplified Chinese, so the fixture fixes the interface language
// before each test. A test that changes appLanguage only affects itself, because SetUp writes the
// value again for the next one.
class ProcessingValues : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox has to come before the settings store is touched, so that the write below
        // lands under root and not in the settings of whoever runs the tests.
        environment.useXdgSandbox(root.path());
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    }
    // Members are destroyed in reverse order, so environment goes first and the directory it
    // points into still exists at that moment. Keep root declared above it.
    test::TempDir root{"processing-values"};
    test::ScopedEnvironment environment;
};

TEST_F(ProcessingValues, TheSummaryStatusLineFollowsTheStateMessageAndProgress) {
    const std::string message = "第一部分，第二部分";
    // The same value serves as input and, through title(), as part of the expected text, so the
    // table checks how the line is put together without fixing the wording of the title.
    const auto group = PDFSummaryProgressValue::extracting(2, 5);
    struct Case {
        Status status;
        std::optional<std::string> error;
        std::optional<PDFSummaryProgressValue> progress;
        std::string expected;
    };
    // An error message replaces the default text of its state, as the pending, running and failed
    // rows show. When a running task has both a message and progress, only the part before the
    // first "，" is kept and the progress title follows it: "第一部分，第二部分" with group 2 of 5 gives
    // "第一部分，" plus the title. A message without that comma is kept whole.
    const std::vector<Case> cases = {
        {Status::none, std::nullopt, std::nullopt, "尚未创建摘要任务"},
        {Status::pending, std::nullopt, std::nullopt, "等待生成摘要"},
        {Status::pending, "稍后重试", std::nullopt, "稍后重试"},
        {Status::waitingModel, std::nullopt, std::nullopt, "等待安装 Qwen3 1.7B 4-bit"},
        {Status::running, std::nullopt, std::nullopt, "正在本地生成摘要…"},
        {Status::running, message, std::nullopt, message},
        {Status::running, std::nullopt, group, group.title()},
        {Status::running, message, group, "第一部分，" + group.title()},
        {Status::running, "没有逗号", PDFSummaryProgressValue::synthesizing(), "没有逗号，正在综合摘要..."},
        {Status::succeeded, std::nullopt, std::nullopt, "内容摘要"},
        {Status::failed, std::nullopt, std::nullopt, "摘要生成失败"},
        {Status::failed, "模型崩溃", std::nullopt, "模型崩溃"},
        {Status::cancelled, std::nullopt, std::nullopt, "摘要生成已取消"},
        {Status::stale, std::nullopt, std::nullopt, "旧摘要已失效"},
        {Status::notNeededEmpty, std::nullopt, std::nullopt, "空文档无需摘要"},
    };
    // The group text is really the numbered one.
    EXPECT_NE(group.title().find('2'), std::string::npos);
    // Without these two checks a title that dropped its numbers would still match itself in the
    // table.
    EXPECT_NE(group.title().find('5'), std::string::npos);
    for (const auto& c : cases) {
        ItemSummaryState state;
        state.status = c.status;
        state.errorMessage = c.error;
        EXPECT_EQ(summaryStatusText(state, c.progress), c.expected) << static_cast<int>(c.status);
    }
}

TEST_F(ProcessingValues, TheSpeechModelIsStartedResumedRetriedOrLeftAlone) {
    struct Case {
        std::optional<DownloadArtifactStatus> status;
        std::optional<ModelDownloadAction> action;
    };
    // An empty status stands for having no snapshot at all, and an empty action means there is
    // nothing to offer: the download is already under way or installed.
    const std::vector<Case> cases = {
        {std::nullopt, ModelDownloadAction::start},
        {DownloadArtifactStatus::notInstalled, ModelDownloadAction::start},
        {DownloadArtifactStatus::stopped, ModelDownloadAction::start},
        {DownloadArtifactStatus::paused, ModelDownloadAction::resume},
        {DownloadArtifactStatus::failed, ModelDownloadAction::retry},
        {DownloadArtifactStatus::queued, std::nullopt},
        {DownloadArtifactStatus::downloading, std::nullopt},
        {DownloadArtifactStatus::verifying, std::nullopt},
        {DownloadArtifactStatus::installed, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<DownloadArtifactSnapshot> snapshot;
        // The snapshot stays empty when the case has no status; a default-constructed one would
        // test a different input.
        if (c.status) {
            snapshot.emplace();
            snapshot->status = *c.status;
        }
        EXPECT_EQ(speechModelAction(snapshot), c.action) << (c.status ? models::statusName(*c.status) : "none");
    }
}

TEST_F(ProcessingValues, LanguagesFoldersAndSchedulerModels) {
    EXPECT_EQ(summaryLanguage("zh-Hant"), "zh-Hant-TW");
    EXPECT_EQ(summaryLanguage("zh-Hans"), "zh-Hans-CN");
    EXPECT_EQ(summaryLanguage("en"), "en-US");
    models::DownloadArtifactDefinition definition;
    definition.modelID = summaryModelID;
    definition.cacheDirectory = "/m/summaries";
    // The folder name is "models--" followed by the model ID, with "--" where the ID has its
    // slash, placed directly under the cache directory.
    EXPECT_EQ(modelFolder(definition), std::filesystem::path("/m/summaries/models--mlx-community--Qwen3-1.7B-4bit"));
    EXPECT_EQ(schedulerModel(summaryModelID), models::ModelScheduler::Model::language);
    EXPECT_EQ(schedulerModel(embeddingModelID), models::ModelScheduler::Model::embedding);
    EXPECT_EQ(schedulerModel(visionModelID), models::ModelScheduler::Model::vision);
    // The speech model has no counterpart in the scheduler, so callers must handle an empty
    // result.
    EXPECT_EQ(schedulerModel(speechModelID), std::nullopt);
    // Matching ignores case, takes the extension without its dot and covers video as well as
    // images.
    EXPECT_TRUE(isVisualMediaExtension("JPG"));
    EXPECT_TRUE(isVisualMediaExtension("m4v"));
    EXPECT_FALSE(isVisualMediaExtension("pdf"));
    EXPECT_FALSE(isVisualMediaExtension(""));
}

TEST_F(ProcessingValues, DependencyErrorsCarryTheirDomainCodeAndText) {
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "模型目录尚不可用"},
        {2, "模型目录删除失败。后台任务已恢复运行，请检查目录权限后重试。"},
        {3, "正在使用该模型的任务尚未结束。后台已请求暂停，请稍后再试。"},
    };
    for (const auto& [code, message] : cases) {
        const auto error = dependencyError(code);
        EXPECT_EQ(error.domain(), "DornWick.Dependency");
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(L10n::userMessage(error), message);
    }
}

TEST_F(ProcessingValues, OnlyFailedDownloadsWithAMessageAndNonEmptyBackupErrorsBecomeRows) {
    DownloadArtifactSnapshot snapshot;
    snapshot.id = speechModelID;
    snapshot.name = "Qwen3 TTS";
    // The time carries microseconds while the row holds milliseconds: 1'700'000'000'123'456
    // becomes 1'700'000'000'123, and the last 456 are dropped.
    snapshot.updatedAt = models::TimePoint(std::chrono::microseconds(1'700'000'000'123'456));
    snapshot.lastError = "连接中断";
    struct Case {
        DownloadArtifactStatus status;
        std::optional<std::string> error;
        bool row;
    };
    // A row needs both the failed status and a non-empty error. Paused and stopped downloads give
    // none even when an error text is still attached.
    for (const auto& c : std::vector<Case>{{DownloadArtifactStatus::failed, "连接中断", true},
                                           {DownloadArtifactStatus::failed, "", false},
                                           {DownloadArtifactStatus::failed, std::nullopt, false},
                                           {DownloadArtifactStatus::paused, "连接中断", false},
                                           {DownloadArtifactStatus::stopped, "连接中断", false}}) {
        snapshot.status = c.status;
        snapshot.lastError = c.error;
        EXPECT_EQ(downloadAnalyticsFailure(snapshot).has_value(), c.row) << models::statusName(c.status);
    }
    // The loop leaves the snapshot stopped, which yields no row, so both fields are set again.
    snapshot.status = DownloadArtifactStatus::failed;
    snapshot.lastError = "连接中断";
    const auto row = downloadAnalyticsFailure(snapshot);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, "download-Qwen/Qwen3-TTS-12Hz-0.6B-Base");
    EXPECT_EQ(row->itemName, "Qwen3 TTS");
    EXPECT_EQ(row->taskName, "依赖下载");
    EXPECT_EQ(row->failedAt, 1'700'000'000'123);
    EXPECT_EQ(row->errorCode, "E80001");
    EXPECT_EQ(row->message, "连接中断");
    // A failure recorded by key keeps the words it was recorded in after the interface language changes.
    snapshot.setLastError(L10n::LocalizedMessage::key("深度校验未通过。可再次校验或立即修复模型。"));
    // A copy is taken here to compare with after the language switch.
    const std::string recorded = *snapshot.lastError;
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    // This proves that the translated text really differs; if both languages gave the same words,
    // the next check could not tell the recorded text from a fresh translation.
    ASSERT_NE(snapshot.lastErrorText(), recorded);
    EXPECT_EQ(downloadAnalyticsFailure(snapshot)->message, recorded);
    // The backup item name below is expected in Chinese again.
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");

    EXPECT_FALSE(backupAnalyticsFailure(std::nullopt));
    EXPECT_FALSE(backupAnalyticsFailure(std::string()));
    const auto backup = backupAnalyticsFailure(std::string("磁盘已满"));
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->id, "backup-last-error");
    EXPECT_EQ(backup->itemName, "自动备份");
    // The function receives only the error text, so the row has no failure time.
    EXPECT_FALSE(backup->failedAt);
    EXPECT_EQ(backup->errorCode, "E70001");
}

}  // namespace
}  // namespace tessaril
