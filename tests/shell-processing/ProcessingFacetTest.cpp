// The processing facet over a real vault in temporary XDG folders, a download centre serving tiny artifacts
// from the loopback model hub, and a fake clock for the facet's waits: downloads and their published
// snapshots, failed requests, repair with deep verification, the bounded speech-service shutdown, the
// scheduler's refusal, the summary model installation, the detail summary refresh and the failure list.

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <fstream>
#include <map>
#include <set>

#include "app/processing/ProcessingValues.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/processing/ItemProcessingQueue.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "index/summaries/SummaryModelRunning.hpp"
#include "index/vision/QwenVisionModelRunner.hpp"
#include "index/summaries/SummaryPipeline.hpp"
#include "localization/L10n.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/DeviceConditions.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/models/DownloadCenterFixture.hpp"
#include "tests/support/StoreHold.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace processing_values;
using namespace models::testing;
using nlohmann::json;
using models::DownloadArtifactSnapshot;
using models::DownloadArtifactStatus;

bool settle(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60'000); }

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A language-model runner whose installation reports a fixed script of progress and stages.
class ScriptedSummaryRunner final : public models::SummaryModelRunner {
public:
    std::atomic<bool> installed{false};
    bool installs = true;
    bool isInstalled() override { return installed; }
    void install(const Progress& progress, const Stage& stage, std::stop_token) override {
        stage(models::SummaryModelInstallStage::downloading);
        progress(0.4);
        stage(models::SummaryModelInstallStage::loading);
        progress(0.3);
        stage(models::SummaryModelInstallStage::verifying);
        progress(1.7);
        if (installs) installed = true;
    }
    void download(const Progress&, const Stage&) override {}
    int tokenCount(const std::string& text, std::stop_token) override { return static_cast<int>(text.size()); }
    std::string generate(const std::string&, int, std::stop_token) override { return {}; }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

// An embedding runner whose installation fails with a two-line description.
class RefusingEmbeddingRunner final : public models::EmbeddingModelRunner {
public:
    std::atomic<int> installs{0};
    bool isInstalled() override { return false; }
    void install(const Progress& progress, std::stop_token) override {
        ++installs;
        progress(0.25);
        throw std::runtime_error("hub refused\nthe model files");
    }
    void download(const Progress&) override {}
    int tokenCount(const std::string& text, std::stop_token) override { return static_cast<int>(text.size()); }
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>&, std::stop_token) override { return {}; }
    std::vector<float> embedQuery(const std::string&, std::stop_token) override { return {}; }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

// An embedding runner whose installation reports half of the work and then has the model.
class InstallingEmbeddingRunner final : public models::EmbeddingModelRunner {
public:
    std::atomic<bool> installed{false};
    bool isInstalled() override { return installed; }
    void install(const Progress& progress, std::stop_token) override {
        progress(0.5);
        installed = true;
    }
    void download(const Progress&) override {}
    int tokenCount(const std::string& text, std::stop_token) override { return static_cast<int>(text.size()); }
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>&, std::stop_token) override { return {}; }
    std::vector<float> embedQuery(const std::string&, std::stop_token) override { return {}; }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

std::vector<std::string> backgroundLogLines(const fs::path& folder) {
    std::vector<std::string> lines;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

class ProcessingFacet : public models::testing::DownloadCenterFixture {
protected:
    void SetUp() override {
        DownloadCenterFixture::SetUp();
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        sharedVault = std::shared_ptr<VaultStore>(vault.get(), [](VaultStore*) {});
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->downloadCenterOverride = center.get();
        shell->processingClock = &clock;
        shell->store = sharedVault;
        QObject::connect(shell.get(), &AppShellState::published, [this](const QString& name) {
            if (name == "dependencyDownloadSnapshots") snapshotLists.push_back(shell->dependencyDownloadSnapshots());
            if (name == "summaryModelInstallProgress") progressReports.push_back(shell->summaryModelInstallProgress());
        });
        QObject::connect(&shell->lightNotificationCenter(), &LightNotificationCenter::visibleNotificationsChanged,
                         [this] {
                             for (const auto& toast : shell->lightNotificationCenter().visibleNotifications())
                                 toasts.push_back(toast.text);
                         });
    }
    void TearDown() override {
        shell.reset();
        sharedVault.reset();
        DownloadCenterFixture::TearDown();
    }

    void observe() {
        shell->startDependencyDownloadObserver(sharedVault);
        ASSERT_TRUE(settle([&] { return !snapshotLists.empty(); }));
    }
    std::optional<DownloadArtifactSnapshot> published(const std::string& id) const {
        for (const auto& snapshot : shell->dependencyDownloadSnapshots())
            if (snapshot.id == id) return snapshot;
        return std::nullopt;
    }
    bool publishedStatus(const std::string& id, DownloadArtifactStatus status) const {
        const auto snapshot = published(id);
        return snapshot && snapshot->status == status;
    }
    std::string message(const char* key) const { return L10n::localizedString(key, L10n::currentLanguageCode()); }

    // The summary model behind both the tidying and the summary pipeline.
    void useSummaryModel(const std::shared_ptr<models::ScheduledSummaryModel>& model) {
        shell->textOrganizationModel = model;
        shell->summaryPipeline = std::make_shared<summaries::SummaryPipeline>(
            sharedVault, std::make_shared<summaries::ScheduledSummaryModelRunning>(model));
    }
    // A processing queue on the fake clock that claims nothing: the device reports no free memory.
    void useIdleProcessingQueue() {
        processing::ItemProcessingQueue::Services services;
        services.store = sharedVault;
        processing::ItemProcessingQueue::Environment queueEnvironment;
        queueEnvironment.clock = &clock;
        queueEnvironment.conditions = &noMemory;
        queueEnvironment.systemLog = [](const std::string&) {};
        shell->processingQueue = std::make_shared<processing::ItemProcessingQueue>(services, queueEnvironment);
    }

    platform::FakeClock clock;
    platform::FixedDeviceConditions noMemory{0};
    std::shared_ptr<VaultStore> sharedVault;
    std::unique_ptr<AppShellState> shell;
    std::vector<std::vector<DownloadArtifactSnapshot>> snapshotLists;
    std::vector<double> progressReports;
    std::vector<std::string> toasts;
};

// MARK: Downloads

TEST_F(ProcessingFacet, TheSpeechModelGoesFromNotInstalledThroughQueuedToInstalledInNameOrderedLists) {
    restore();
    observe();
    // Under a test host the observer starts no monitor.
    EXPECT_FALSE(shell->dependencyAvailabilityMonitorTask);
    EXPECT_TRUE(publishedStatus(speechID, DownloadArtifactStatus::notInstalled));

    shell->startOrResumeSpeechModelDownload();
    ASSERT_TRUE(settle([&] { return publishedStatus(speechID, DownloadArtifactStatus::installed); }));
    std::vector<DownloadArtifactStatus> seen;
    for (const auto& list : snapshotLists) {
        ASSERT_EQ(list.size(), 5u);
        for (std::size_t i = 1; i < list.size(); ++i)
            EXPECT_LE(lowered(list[i - 1].name), lowered(list[i].name)) << list[i - 1].name << " / " << list[i].name;
        for (const auto& snapshot : list)
            if (snapshot.id == speechID && (seen.empty() || seen.back() != snapshot.status)) seen.push_back(snapshot.status);
    }
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), DownloadArtifactStatus::notInstalled);
    EXPECT_EQ(seen[1], DownloadArtifactStatus::queued);
    EXPECT_EQ(seen.back(), DownloadArtifactStatus::installed);
    EXPECT_TRUE(fs::is_directory(modelsFolder() / "speech" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-Base"));

    // An installed artifact is left alone: no new request is filed.
    const auto listsBefore = snapshotLists.size();
    shell->startOrResumeSpeechModelDownload();
    shell->performModelDownloadAction(speechID, ModelDownloadAction::pause);
    QTest::qWait(200);
    EXPECT_TRUE(publishedStatus(speechID, DownloadArtifactStatus::installed));
    for (std::size_t i = listsBefore; i < snapshotLists.size(); ++i)
        for (const auto& snapshot : snapshotLists[i])
            if (snapshot.id == speechID) EXPECT_EQ(snapshot.status, DownloadArtifactStatus::installed);
}

TEST_F(ProcessingFacet, AFailedRequestWithdrawsTheExplicitRequestAndAnswersFalse) {
    restore();
    observe();
    // While the source is being changed the centre refuses the request.
    ASSERT_TRUE(center->beginSourceChange(speechID));
    const auto definitions = models::DownloadCenter::artifactDefinitions(modelsFolder(), hubs);
    const auto definition = *std::find_if(definitions.begin(), definitions.end(), [](const auto& d) { return d.id == speechID; });
    std::optional<bool> answer;
    shell->downloadAndInstallModel(definition, models::DownloadRequestKind::start, {}, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(settle([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(center->isArmed(speechID));
    // The source change owns the snapshot meanwhile: the refusal is not recorded as a failure.
    EXPECT_EQ(snap(speechID).status, DownloadArtifactStatus::notInstalled);
    center->endSourceChange(speechID);

    // A preparation that throws aborts the start the same way and changes no flag.
    answer.reset();
    const auto summary = *std::find_if(definitions.begin(), definitions.end(), [](const auto& d) { return d.id == summaryID; });
    shell->downloadAndInstallModel(summary, models::DownloadRequestKind::start,
                                   [] { throw std::runtime_error("stale folder"); }, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(settle([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(center->isArmed(summaryID));
    EXPECT_FALSE(shell->isSummaryModelInstalled());
    // The refused start leaves the snapshot as it was.
    EXPECT_EQ(snap(summaryID).status, DownloadArtifactStatus::notInstalled);
    EXPECT_FALSE(snap(summaryID).lastError);

    // Without a vault, start does nothing at all.
    shell->store = nullptr;
    shell->performModelDownloadAction(speechID, ModelDownloadAction::start);
    QTest::qWait(200);
    EXPECT_EQ(snap(speechID).status, DownloadArtifactStatus::notInstalled);
}

// MARK: Repair

TEST_F(ProcessingFacet, ARepairAfterAFailedVerificationDeletesTheFolderWithoutFollowingLinksAndDownloadsAgain) {
    restore();
    observe();
    shell->performModelDownloadAction(speechID, ModelDownloadAction::start);
    ASSERT_TRUE(settle([&] { return publishedStatus(speechID, DownloadArtifactStatus::installed); }));
    const auto folder = modelsFolder() / "speech" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-Base";

    // One flipped byte fails the deep verification.
    fs::path weights;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename() == "model.safetensors") weights = entry.path();
    ASSERT_FALSE(weights.empty());
    {
        std::fstream file(fs::canonical(weights), std::ios::in | std::ios::out | std::ios::binary);
        char byte = 0;
        file.seekg(10);
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x01);
        file.seekp(10);
        file.write(&byte, 1);
    }
    // The shell's verification reports through the snapshot only.
    shell->performModelDownloadAction(speechID, ModelDownloadAction::verify);
    ASSERT_TRUE(settle([&] { return publishedStatus(speechID, DownloadArtifactStatus::failed); }));
    EXPECT_EQ(snap(speechID).lastError, std::optional<std::string>(message("深度校验未通过。可再次校验或立即修复模型。")));
    EXPECT_TRUE(fs::exists(weights));

    // A link inside the folder is removed with it; its target outside stays.
    const auto outside = dir / "outside.txt";
    test::writeFile(outside, "keep me");
    fs::create_symlink(outside, folder / "link-to-outside");

    // The repair waits for the speech service's shutdown however long it takes: no limit of its own, the
    // process is never ended by it and nothing is deleted meanwhile.
    int stops = 0;
    int terminations = 0;
    std::function<void()> shutdownDone;
    shell->stopReadingAloud = [&] { ++stops; };
    shell->shutdownSpeechService = [&](std::function<void()> done) { shutdownDone = std::move(done); };
    shell->terminateSpeechService = [&] { ++terminations; };
    // The success toast comes while the artifact is still under repair: the closing bookkeeping is last.
    std::optional<bool> underRepairAtToast;
    QObject::connect(&shell->lightNotificationCenter(), &LightNotificationCenter::visibleNotificationsChanged,
                     [&] {
                         if (underRepairAtToast || shell->lightNotificationCenter().visibleNotifications().empty())
                             return;
                         underRepairAtToast = !center->beginRepair(speechID);
                         if (!*underRepairAtToast) center->endRepair(speechID);
                     });
    bool repaired = false;
    shell->repairDependency(speechID, std::nullopt, [&] { repaired = true; });
    ASSERT_TRUE(settle([&] { return static_cast<bool>(shutdownDone); }));
    EXPECT_EQ(stops, 1);
    // However far the clock runs meanwhile, the repair goes no further; nothing is deleted while the service
    // may still read the files.
    EXPECT_FALSE(QTest::qWaitFor(
        [&] {
            clock.advance(std::chrono::seconds(30));
            return repaired || terminations > 0 || !fs::exists(weights);
        },
        1000));
    shutdownDone();
    ASSERT_TRUE(settle([&] { return repaired; }));
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link-to-outside")));
    EXPECT_EQ(test::readFile(outside), "keep me");
    EXPECT_EQ(snap(speechID).status, DownloadArtifactStatus::installed);
    EXPECT_EQ(toasts, std::vector<std::string>{"模型已重新下载。建议重新启动应用，以确保所有功能都使用新文件。"});
    EXPECT_EQ(underRepairAtToast, std::optional<bool>(true));
    // The bookkeeping does run: a later repair may begin.
    ASSERT_TRUE(settle([&] {
        if (!center->beginRepair(speechID)) return false;
        center->endRepair(speechID);
        return true;
    }));
    EXPECT_TRUE(center->deepVerify(speechID));
}

TEST_F(ProcessingFacet, AModelHeldByTheSchedulerIsNotRepairedAndTheUserIsToldWhy) {
    restore();
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    shell->modelScheduler = scheduler;
    shell->modelMaintenanceTimeout = 100ms;
    scheduler->acquire("long-generation", models::ModelScheduler::Model::language,
                       models::ModelScheduler::Priority::background, "generate", 1, false);
    const auto folder = modelsFolder() / "summaries" / "models--mlx-community--Qwen3-1.7B-4bit";
    fs::create_directories(folder);
    test::writeFile(folder / "left.bin", "x");
    bool done = false;
    shell->repairDependency(summaryID, std::nullopt, [&] { done = true; });
    ASSERT_TRUE(settle([&] { return done && shell->activePresentation().has_value(); }));
    EXPECT_EQ(shell->activePresentation()->title, "无法修复模型");
    EXPECT_EQ(shell->activePresentation()->message, "正在使用该模型的任务尚未结束。后台已请求暂停，请稍后再试。");
    EXPECT_TRUE(fs::exists(folder / "left.bin"));
    // The repair mark is gone again: a later repair may begin.
    EXPECT_TRUE(center->beginRepair(summaryID));
    center->endRepair(summaryID);
    scheduler->finish("long-generation", models::ModelScheduler::Model::language, false);
    scheduler->shutdown();
}

TEST_F(ProcessingFacet, SwitchingToTheCurrentSourceDoesNothingAndAnotherIsRecorded) {
    restore();
    observe();
    shell->switchModelDownloadSource(speechID, models::ModelSourcePreference::automatic);
    QTest::qWait(200);
    EXPECT_FALSE(snap(speechID).sourcePreference.has_value());
    shell->switchModelDownloadSource(speechID, models::ModelSourcePreference::modelScope);
    ASSERT_TRUE(settle([&] {
        const auto snapshot = published(speechID);
        return snapshot && snapshot->sourcePreference == models::ModelSourcePreference::modelScope;
    }));
    EXPECT_FALSE(shell->activePresentation());
}

// A switch to another hub while the transfer from the first one runs becomes a repair with the new
// preference: the transfer is stopped, the model folder goes, the snapshot starts again from nothing, and
// the model is downloaded afresh from the new hub, with the success notice and no alert.
TEST_F(ProcessingFacet, SwitchingTheSourceDuringATransferRepairsTheModelFromTheNewHub) {
    restore();
    observe();
    center->setSourcePreference(models::ModelSourcePreference::huggingFace, speechID);
    int stops = 0;
    shell->stopReadingAloud = [&] { ++stops; };
    shell->shutdownSpeechService = [](std::function<void()> done) { done(); };
    // The first transfer of the weights crawls, so the switch meets it running.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"chunkDelayMs", 400}, {"times", 1}}}));
    shell->performModelDownloadAction(speechID, ModelDownloadAction::start);
    ASSERT_TRUE(settle([&] { return snap(speechID).status == DownloadArtifactStatus::downloading; }));
    ASSERT_EQ(snap(speechID).selectedSource, std::optional(models::ModelDownloadSource::huggingFace));
    const auto folder = modelsFolder() / "speech" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-Base";
    const auto listsBefore = snapshotLists.size();

    shell->switchModelDownloadSource(speechID, models::ModelSourcePreference::modelScope);
    ASSERT_TRUE(settle([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, std::vector<std::string>{"模型已重新下载。建议重新启动应用，以确保所有功能都使用新文件。"});
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_EQ(stops, 1);
    const auto after = snap(speechID);
    EXPECT_EQ(after.status, DownloadArtifactStatus::installed);
    EXPECT_EQ(after.sourcePreference, std::optional(models::ModelSourcePreference::modelScope));
    EXPECT_EQ(after.selectedSource, std::optional(models::ModelDownloadSource::modelScope));
    EXPECT_TRUE(fs::is_directory(folder));
    // The running transfer was stopped and the snapshot reset before the new download began.
    bool reset = false;
    for (std::size_t i = listsBefore; i < snapshotLists.size() && !reset; ++i)
        for (const auto& snapshot : snapshotLists[i])
            if (snapshot.id == speechID && snapshot.status == DownloadArtifactStatus::notInstalled) reset = true;
    EXPECT_TRUE(reset);
    // Both marks are closed: another repair may begin.
    ASSERT_TRUE(settle([&] {
        if (!center->beginRepair(speechID)) return false;
        center->endRepair(speechID);
        return true;
    }));
}

// A repair without a preference while the model downloads is refused by the download centre: nothing is
// stopped or deleted, no alert is shown, and the download goes on to its end.
TEST_F(ProcessingFacet, ARepairWithoutPreferenceWhileTheModelDownloadsDoesNothing) {
    restore();
    observe();
    int stops = 0;
    shell->stopReadingAloud = [&] { ++stops; };
    shell->shutdownSpeechService = [](std::function<void()> done) { done(); };
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"chunkDelayMs", 300}, {"times", 1}}}));
    shell->performModelDownloadAction(speechID, ModelDownloadAction::start);
    ASSERT_TRUE(settle([&] { return snap(speechID).status == DownloadArtifactStatus::downloading; }));
    const auto listsBefore = snapshotLists.size();
    bool done = false;
    shell->repairDependency(speechID, std::nullopt, [&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(shell->activePresentation());
    ASSERT_TRUE(settle([&] { return snap(speechID).status == DownloadArtifactStatus::installed; }));
    // The transfer was never stopped or reset on the way.
    for (std::size_t i = listsBefore; i < snapshotLists.size(); ++i)
        for (const auto& snapshot : snapshotLists[i])
            if (snapshot.id == speechID) {
                EXPECT_NE(snapshot.status, DownloadArtifactStatus::notInstalled);
                EXPECT_NE(snapshot.status, DownloadArtifactStatus::stopped);
            }
    EXPECT_TRUE(toasts.empty());
    EXPECT_FALSE(shell->activePresentation());
}

// MARK: Folders and licences

TEST_F(ProcessingFacet, TheFolderCheckAnswersOnlyForADirectoryAndRevealNeedsAVault) {
    restore();
    const auto folder = modelsFolder() / "vision" / "models--mlx-community--Qwen3-VL-2B-Instruct-4bit";
    fs::create_directories(folder.parent_path());
    test::writeFile(folder, "a file, not a folder");
    std::optional<bool> exists;
    shell->modelFolderExists(visionID, [&](bool answer) { exists = answer; });
    ASSERT_TRUE(settle([&] { return exists.has_value(); }));
    EXPECT_FALSE(*exists);
    fs::remove(folder);
    fs::create_directories(folder);
    exists.reset();
    shell->modelFolderExists(visionID, [&](bool answer) { exists = answer; });
    ASSERT_TRUE(settle([&] { return exists.has_value(); }));
    EXPECT_TRUE(*exists);
    // A symbolic link at the folder's path is followed: to a folder it answers true, to a file false.
    const auto elsewhere = modelsFolder() / "elsewhere";
    fs::create_directories(elsewhere / "folder");
    test::writeFile(elsewhere / "file", "a file");
    fs::remove(folder);
    for (const auto& [target, answer] : {std::pair{elsewhere / "folder", true}, std::pair{elsewhere / "file", false}}) {
        fs::remove(folder);
        fs::create_symlink(target, folder);
        exists.reset();
        shell->modelFolderExists(visionID, [&](bool value) { exists = value; });
        ASSERT_TRUE(settle([&] { return exists.has_value(); }));
        EXPECT_EQ(*exists, answer) << target;
    }
    fs::remove(folder);
    fs::create_directories(folder);

    // Not installed: nothing is revealed and nothing is said.
    std::vector<fs::path> revealed;
    shell->revealFiles = [&](const std::vector<fs::path>& urls) { revealed = urls; };
    shell->revealModelFolder(visionID);
    QTest::qWait(200);
    EXPECT_TRUE(revealed.empty());
    EXPECT_FALSE(shell->activePresentation());

    shell->store = nullptr;
    shell->revealModelFolder(visionID);
    ASSERT_TRUE(shell->activePresentation());
    EXPECT_EQ(shell->activePresentation()->title, "无法在文件管理器中定位");
    EXPECT_EQ(shell->activePresentation()->message, "模型目录尚不可用");
    // The folder check asks the download centre alone: it answers without an open vault too.
    exists.reset();
    shell->modelFolderExists(visionID, [&](bool answer) { exists = answer; });
    ASSERT_TRUE(settle([&] { return exists.has_value(); }));
    EXPECT_TRUE(*exists);
    exists.reset();
    shell->modelFolderExists("no-such-model", [&](bool answer) { exists = answer; });
    ASSERT_TRUE(settle([&] { return exists.has_value(); }));
    EXPECT_FALSE(*exists);
}

// MARK: Detail processing actions

// The inspector's three actions through the shell over a real vault and an idle processing queue: each
// case presses one action and says which toast or alert comes, whether the queue was woken, and what the
// detail shows afterwards.
TEST_F(ProcessingFacet, TheDetailProcessingActionsReportTheirOutcomeAndGuardTheRequest) {
    useIdleProcessingQueue();
    auto queue = shell->processingQueue;
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString((vault->filesURL() / "inbox" / "photo.png").string())));
    test::writeFile(vault->filesURL() / "inbox" / "notes.txt", "words");
    vault->reconcileWithFileSystem();
    std::map<std::string, VaultItem> items;
    for (const auto& item : vault->fetchAllItems()) items[item.name] = item;
    ASSERT_EQ(items.size(), 2u);

    // Each toast once, by its id; and whether the queue had been woken when the guard came down.
    std::vector<std::pair<LightNotificationKind, std::string>> posted;
    std::set<std::string> seenToasts;
    QObject::connect(&shell->lightNotificationCenter(), &LightNotificationCenter::visibleNotificationsChanged, [&] {
        for (const auto& toast : shell->lightNotificationCenter().visibleNotifications())
            if (seenToasts.insert(toast.id).second) posted.emplace_back(toast.kind, toast.text);
    });
    std::optional<bool> wokenWhenReleased;
    QObject::connect(shell.get(), &AppShellState::published, [&](const QString& name) {
        if (name == "isSubmittingVisualDescription" && !shell->isSubmittingVisualDescription())
            wokenWhenReleased = queue->hasLoop();
    });
    const VisualDescriptionState marker{std::string("kept"), "", VisualDescriptionPhase::ready};
    const auto requestFor = [&](const std::string& name, VisualDescriptionPhase phase) {
        shell->activeItem = items.at(name);
        shell->detailVisualDescription = VisualDescriptionState{std::nullopt, "", phase};
        shell->requestVisualDescription();
    };
    const auto ends = [&] { return settle([&] { return !shell->isSubmittingVisualDescription() && shell->runningTaskCount() == 0; }); };

    struct Case {
        const char* name;
        std::function<void()> press;
        std::vector<std::pair<LightNotificationKind, std::string>> toasts;
        std::optional<std::string> alert;
        bool woken;
        std::function<void()> check;
    };
    const std::vector<Case> cases{
        {"a file the store cannot describe: warning, the queue stays asleep",
         [&] { requestFor("notes.txt", VisualDescriptionPhase::idle); },
         {{LightNotificationKind::warning, "暂时无法生成视觉描述，请确认文件可访问"}}, std::nullopt, false,
         [&] { EXPECT_EQ(wokenWhenReleased, std::optional(false)); }},
        {"description processing: nothing", [&] { requestFor("photo.png", VisualDescriptionPhase::processing); }, {},
         std::nullopt, false, [&] { EXPECT_FALSE(wokenWhenReleased); }},
        {"cancel sends the content version of the pressed moment, though the item changed since",
         [&] {
             const std::string id = items.at("notes.txt").id;
             vault->database().write([&](sqlite::Connection& c) {
                 auto generation = c.fetchOne<std::string>("SELECT id FROM summary_generations WHERE is_active = 1");
                 if (!generation) {
                     c.execute("INSERT INTO summary_generations (id, model_id, model_revision, quantization, runtime_version,"
                               " tokenizer_revision, prompt_version, is_active, created_at)"
                               " VALUES ('g', 'm', 'r', 'q', 'v', 't', 'p', 1, 1)");
                     generation = "g";
                 }
                 for (const std::int64_t version : {1, 2})
                     c.execute("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
                               " created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', 1)",
                               "summary-v" + std::to_string(version), id, version, *generation,
                               VaultStore::summaryLanguageCode());
             });
             shell->activeItem = items.at("notes.txt");
             ASSERT_EQ(shell->activeItem()->contentVersion, 1);
             test::StoreHold hold(*vault);
             shell->cancelFileProcessing();
             VaultItem changed = items.at("notes.txt");
             changed.contentVersion = 2;
             shell->activeItem = changed;
         },
         {}, std::nullopt, false,
         [&] {
             const auto status = [&](const char* job) {
                 return vault->database().read([&](sqlite::Connection& c) {
                     return c.fetchOne<std::string>("SELECT status FROM summary_jobs WHERE id = ?", std::string(job)).value_or("");
                 });
             };
             EXPECT_EQ(status("summary-v1"), "cancelled");
             EXPECT_EQ(status("summary-v2"), "pending");
             shell->activeItem = items.at("notes.txt");
         }},
        {"cancel: the item's processing is cancelled, nothing is woken or said",
         [&] {
             shell->activeItem = items.at("notes.txt");
             shell->cancelFileProcessing();
         },
         {}, std::nullopt, false,
         [&] {
             const auto open = vault->database().read([&](sqlite::Connection& c) {
                 return c.fetchOne<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = ?"
                                                 " AND status IN ('pending', 'running', 'retry_wait')",
                                                 items.at("notes.txt").id)
                     .value();
             });
             EXPECT_EQ(open, 0);
         }},
        {"a second press while submitting: one request",
         [&] {
             requestFor("photo.png", VisualDescriptionPhase::idle);
             ASSERT_TRUE(shell->isSubmittingVisualDescription());
             shell->requestVisualDescription();
         },
         {{LightNotificationKind::success, "已提交后台处理，请几分钟后回来查看"}}, std::nullopt, true,
         [&] {
             // The guard comes down only once the wake has run; the description is read again.
             EXPECT_EQ(wokenWhenReleased, std::optional(true));
             EXPECT_EQ(shell->detailVisualDescription(), vault->fetchVisualDescriptionState(items.at("photo.png").id));
             EXPECT_NE(shell->detailVisualDescription().phase, VisualDescriptionPhase::idle);
         }},
        {"already processing: info", [&] { requestFor("photo.png", VisualDescriptionPhase::failed); },
         {{LightNotificationKind::info, "任务已在处理中，无需重复提交"}}, std::nullopt, true, [] {}},
        {"the item left before the store answers: the toast comes, the newer item's description stays",
         [&] {
             test::StoreHold hold(*vault);
             requestFor("photo.png", VisualDescriptionPhase::ready);
             shell->activeItem = items.at("notes.txt");
             shell->detailVisualDescription = marker;
         },
         {{LightNotificationKind::info, "任务已在处理中，无需重复提交"}}, std::nullopt, true,
         [&] { EXPECT_EQ(shell->detailVisualDescription(), marker); }},
        {"retry after the cancellation: the job is due again",
         [&] {
             shell->activeItem = items.at("notes.txt");
             shell->retryFileProcessing();
         },
         {}, std::nullopt, true,
         [&] {
             const auto due = vault->database().read([&](sqlite::Connection& c) {
                 return c.fetchOne<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = ? AND status = 'pending'",
                                                 items.at("notes.txt").id)
                     .value();
             });
             EXPECT_EQ(due, 1);
         }},
        {"retry while the model still answers nothing: the alert with the store's reason",
         [&] {
             vault->database().write([&](sqlite::Connection& c) {
                 c.execute("UPDATE processing_jobs SET status = 'retry_wait', last_error_code = 'model_unresponsive'"
                           " WHERE item_id = ?",
                           items.at("notes.txt").id);
             });
             shell->activeItem = items.at("notes.txt");
             shell->retryFileProcessing();
         },
         {}, "无法重试文件处理", true,
         [&] {
             EXPECT_EQ(shell->activePresentation()->message,
                       L10n::userMessage(std::make_exception_ptr(
                           VaultStore::ProcessingRetryError(VaultStore::ProcessingRetryError::Case::modelStillRunning))));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        wokenWhenReleased.reset();
        shell->activePresentation = std::nullopt;
        c.press();
        ASSERT_TRUE(ends());
        if (c.alert) ASSERT_TRUE(settle([&] { return shell->activePresentation().has_value(); }));
        QTest::qWait(50);
        EXPECT_EQ(posted, c.toasts);
        EXPECT_EQ(shell->activePresentation() ? std::optional(shell->activePresentation()->title) : std::nullopt, c.alert);
        EXPECT_EQ(queue->hasLoop(), c.woken);
        EXPECT_FALSE(shell->isSubmittingVisualDescription());
        c.check();
    }
}

// MARK: Summary model installation

TEST_F(ProcessingFacet, InstallationProgressOnlyGrowsTheStageOnlyMovesOnAndAMissingModelIsReported) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<ScriptedSummaryRunner>();
    runner->installs = false;
    auto model = std::make_shared<models::ScheduledSummaryModel>(runner, scheduler);
    useSummaryModel(model);

    shell->installSummaryModel();
    shell->installSummaryModel();  // a second press while installing does nothing
    EXPECT_TRUE(shell->isInstallingSummaryModel());
    ASSERT_TRUE(settle([&] { return !shell->isInstallingSummaryModel(); }));
    EXPECT_EQ(progressReports, (std::vector<double>{0.0, 0.4, 0.4, 1.0}));
    EXPECT_EQ(shell->summaryModelInstallStage(), models::SummaryModelInstallStage::loading);
    EXPECT_FALSE(shell->isSummaryModelInstalled());
    EXPECT_EQ(shell->summaryModelInstallError(), "Qwen3 1.7B 模型尚未安装。");
    ASSERT_TRUE(shell->activePresentation());
    EXPECT_EQ(shell->activePresentation()->title, "无法安装本地摘要模型");

    // A model that installs: the flag is set and progress ends at 1.
    runner->installs = true;
    progressReports.clear();
    shell->activePresentation = std::nullopt;
    shell->installSummaryModel();
    ASSERT_TRUE(settle([&] { return !shell->isInstallingSummaryModel(); }));
    EXPECT_TRUE(shell->isSummaryModelInstalled());
    EXPECT_EQ(shell->summaryModelInstallProgress(), 1.0);
    EXPECT_FALSE(shell->activePresentation());
    scheduler->shutdown();
}

// The localized work walks the summary backlog whether or not the summary model is installed (the jobs wait
// for it); installing the model, from the detail page or through the download action, walks nothing.
TEST_F(ProcessingFacet, TheSummaryBacklogWalksWithTheLocalizedWorkAndNotOnInstallation) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<ScriptedSummaryRunner>();
    auto model = std::make_shared<models::ScheduledSummaryModel>(runner, scheduler);
    useSummaryModel(model);
    const auto addParsedItem = [&](const std::string& name) {
        test::writeFile(vault->filesURL() / "inbox" / name, "words of " + name);
        vault->reconcileWithFileSystem();
        return vault->database().write([&](sqlite::Connection& c) {
            const std::string id = c.fetchOne<std::string>("SELECT id FROM items WHERE name = ?", name).value();
            ParsedDocument document;
            document.id = id + "-text";
            document.itemID = id;
            document.contentVersion = 1;
            document.parserKind = "test";
            document.parserVersion = "1";
            document.plainText = "words of " + name;
            document.characterCount = static_cast<std::int64_t>(document.plainText.size());
            document.sourceHash = "hash";
            document.createdAt = 1;
            VaultStore::insertParsedDocument(c, document);
            c.execute("DELETE FROM summary_jobs WHERE item_id = ?", id);
            c.execute("DELETE FROM processing_jobs WHERE item_id = ?", id);
            return id;
        });
    };
    const auto backlogJobs = [&](const std::string& id) {
        return vault->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = ?"
                                            " AND pipeline_kind = 'summary_regeneration_v1_zh-Hans-CN'",
                                            id)
                .value();
        });
    };
    int progressPublications = 0;
    QObject::connect(shell.get(), &AppShellState::published, [&](const QString& name) {
        if (name == "summaryQueueProgress") ++progressPublications;
    });

    const std::string first = addParsedItem("first.txt");
    shell->refreshLocalizedWork();
    ASSERT_TRUE(settle([&] { return progressPublications == 1; }));
    EXPECT_EQ(backlogJobs(first), 1);

    const auto definitions = models::DownloadCenter::artifactDefinitions(modelsFolder(), hubs);
    const auto summary = *std::find_if(definitions.begin(), definitions.end(), [](const auto& d) { return d.id == summaryID; });
    const std::vector<std::pair<const char*, std::function<bool()>>> installations{
        {"detail page",
         [&] {
             shell->installSummaryModel();
             return settle([&] { return !shell->isInstallingSummaryModel(); });
         }},
        {"download action",
         [&] {
             std::optional<bool> answer;
             shell->downloadAndInstallModel(summary, models::DownloadRequestKind::start, {},
                                            [&](bool ok) { answer = ok; });
             return settle([&] { return answer.has_value(); }) && *answer;
         }},
    };
    // Each installation gets an item of its own that no walk has seen yet.
    std::vector<std::string> unseen;
    for (const auto& [name, install] : installations) {
        unseen.push_back(addParsedItem(std::string(name) + ".txt"));
        ASSERT_TRUE(install()) << name;
        EXPECT_TRUE(shell->isSummaryModelInstalled()) << name;
        // Whatever the installation started has ended: no job came of it.
        ASSERT_TRUE(settle([&] { return shell->runningTaskCount() == 0; })) << name;
        EXPECT_EQ(backlogJobs(unseen.back()), 0) << name;
        EXPECT_EQ(backlogJobs(first), 1) << name;
    }

    shell->refreshLocalizedWork();
    ASSERT_TRUE(settle([&] { return progressPublications == 2; }));
    for (const auto& id : unseen) EXPECT_EQ(backlogJobs(id), 1);
    EXPECT_EQ(backlogJobs(first), 1);
    scheduler->shutdown();
}

// MARK: Detail summary state

TEST_F(ProcessingFacet, ARefreshForAClosedItemPublishesNothingAndEveryFailingReadIsReported) {
    test::writeFile(vault->filesURL() / "inbox" / "note.txt", "text");
    vault->reconcileWithFileSystem();
    const auto items = vault->fetchAllItems();
    ASSERT_EQ(items.size(), 1u);
    const auto item = items.front();

    // The item closes while the read runs: nothing is published.
    shell->activeItem = item;
    const int before = shell->summaryRefreshCount;
    shell->summaryState = ItemSummaryState{ItemSummaryState::Status::stale, std::nullopt, std::nullopt, std::nullopt};
    shell->refreshSummaryState(item.id);
    shell->activeItem = std::nullopt;
    ASSERT_TRUE(settle([&] { return shell->summaryRefreshCount > before; }));
    EXPECT_EQ(shell->summaryState().status, ItemSummaryState::Status::stale);

    // An open item is refreshed.
    shell->activeItem = item;
    bool done = false;
    shell->refreshSummaryState(item.id, [&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    EXPECT_NE(shell->summaryState().status, ItemSummaryState::Status::stale);
    EXPECT_FALSE(shell->activePresentation());

    // An item whose row cannot be read: every failed refresh raises the alert again.
    VaultItem missing = item;
    missing.id = "00000000-0000-0000-0000-000000000000";
    shell->activeItem = missing;
    for (int round = 0; round < 3; ++round) {
        done = false;
        shell->refreshSummaryState(missing.id, [&] { done = true; });
        ASSERT_TRUE(settle([&] { return done; }));
        ASSERT_TRUE(shell->activePresentation()) << round;
        EXPECT_EQ(shell->activePresentation()->title, "无法读取摘要状态");
        shell->activePresentation = std::nullopt;
    }
    // The same failure for an item that has left the detail raises nothing.
    shell->activeItem = item;
    done = false;
    shell->refreshSummaryState(missing.id, [&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    EXPECT_FALSE(shell->activePresentation());
}

TEST_F(ProcessingFacet, TheObservationRefreshesEverySecondOfTheClockUntilTheItemLeaves) {
    test::writeFile(vault->filesURL() / "inbox" / "a.txt", "text");
    vault->reconcileWithFileSystem();
    const auto item = vault->fetchAllItems().front();
    shell->activeItem = item;
    shell->startSummaryObservation(item.id);
    ASSERT_TRUE(settle([&] { return shell->summaryRefreshCount == 1 && clock.sleepers() > 0; }));
    clock.advance(1s);
    ASSERT_TRUE(settle([&] { return shell->summaryRefreshCount == 2 && clock.sleepers() > 0; }));
    shell->resetDetailState(true);
    shell->activeItem = std::nullopt;
    clock.advance(1s);
    ASSERT_TRUE(settle([&] { return shell->summaryObservationTask->isFinished(); }));
    EXPECT_EQ(shell->summaryRefreshCount, 2);
}

// Opening a file, opening a note and coming back to a kept tab each start following that document's summary.
TEST_F(ProcessingFacet, OpeningADocumentStartsObservingItsSummary) {
    test::writeFile(vault->filesURL() / "a.txt", "text");
    test::writeFile(vault->filesURL() / "b.md", "# note");
    vault->reconcileWithFileSystem();
    std::optional<VaultItem> file, note;
    for (const auto& item : vault->fetchAllItems()) (item.itemKind == "note" ? note : file) = item;
    ASSERT_TRUE(file && note);

    const auto observedAfter = [&](const std::function<void()>& open, const std::string& id) {
        const int before = shell->summaryRefreshCount;
        open();
        return settle([&] {
            const auto shown = shell->detailItem();
            return shown && shown->id == id && shell->summaryObservationTask &&
                   !shell->summaryObservationTask->isFinished() && shell->summaryRefreshCount > before;
        });
    };
    EXPECT_TRUE(observedAfter([&] { shell->openItem(*file); }, file->id));
    EXPECT_TRUE(observedAfter([&] { shell->openNote(*note); }, note->id));
    EXPECT_TRUE(observedAfter([&] { shell->selectDocumentTab(file->id); }, file->id));
}

// The diagnosis passes follow the processing clock: the next pass waits for the interval, none runs after the stop.
TEST_F(ProcessingFacet, DiagnosisPassesWaitForTheIntervalOnTheProcessingClock) {
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    QTest::qWait(100);
    EXPECT_EQ(shell->diagnosisPassesCompleted, 1);
    clock.advance(shell->backgroundDiagnosisInterval - 1ms);
    QTest::qWait(100);
    EXPECT_EQ(shell->diagnosisPassesCompleted, 1);
    clock.advance(1ms);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    auto loop = *shell->semanticAuditTask;
    shell->teardown();
    EXPECT_TRUE(loop.isFinished());
    EXPECT_EQ(clock.sleepers(), 0);
    clock.advance(shell->backgroundDiagnosisInterval);
    QTest::qWait(100);
    EXPECT_EQ(shell->diagnosisPassesCompleted, 2);
}

// Passes over a vault that nothing changed read its counters no more, except the summary queue's progress and
// the parsed-file count, which every pass publishes, and the folder sizes; a change is read at the next pass.
TEST_F(ProcessingFacet, DiagnosisPassesOverAnUnchangedVaultPublishOnlyThePerPassCounts) {
    std::map<QString, int> published;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener,
                     [&published](const QString& name) { ++published[name]; });
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    EXPECT_EQ(published["summaryQueueProgress"], 1);
    EXPECT_EQ(published["extractedContentFileCount"], 1);
    const int indexPublications = published["semanticIndexProgress"];
    EXPECT_GE(indexPublications, 1);
    const auto total = [&] { return shell->semanticIndexProgress() ? shell->semanticIndexProgress()->total : -1; };
    const int before = total();
    for (int pass = 2; pass <= 4; ++pass) {
        clock.advance(shell->backgroundDiagnosisInterval);
        ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == pass && clock.sleepers() > 0; }));
        EXPECT_EQ(published["summaryQueueProgress"], pass);
        EXPECT_EQ(published["extractedContentFileCount"], pass);
    }
    EXPECT_EQ(published["semanticIndexProgress"], indexPublications);

    vault->createNote("inbox");
    clock.advance(shell->backgroundDiagnosisInterval);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 5 && clock.sleepers() > 0; }));
    EXPECT_EQ(published["summaryQueueProgress"], 5);
    EXPECT_EQ(total(), before + 1);
    EXPECT_GT(published["semanticIndexProgress"], indexPublications);
    shell->teardown();
}

// A parse that fails on the queue's threads reaches the listed items at the next pass: the extraction card
// counts them from the list, and nothing else reloads it after a parse.
TEST_F(ProcessingFacet, APassBringsTheListedItemsToTheParseStatusTheStoreHolds) {
    test::writeFile(vault->filesURL() / "inbox" / "scan.pdf", "%PDF-1.4 unreadable");
    ASSERT_EQ(vault->reconcileWithFileSystem(), 1);
    const auto listedStatus = [&] {
        for (const auto& item : shell->items())
            if (item.name == "scan.pdf") return item.parseStatus;
        return std::string("absent");
    };
    shell->reloadItems(false);
    ASSERT_TRUE(settle([&] { return listedStatus() == "pending"; }));
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    EXPECT_EQ(listedStatus(), "pending");

    const auto item = vault->fetchAllItems().front();
    const auto run = vault->startParserRun(item.id, item.contentVersion, "native", "native_document_v1");
    vault->failParserRun(run, item.id, "native_parse_failed", "unreadable");
    clock.advance(shell->backgroundDiagnosisInterval);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    EXPECT_TRUE(settle([&] { return listedStatus() == "failed"; }));
    shell->teardown();
}

// A change met by a pass that only reads counters is still repaired by the next full pass: a PDF recorded
// then (whose text only the repair queues a job for) gets its parse step there.
TEST_F(ProcessingFacet, TheNextFullPassRepairsWhatChangedDuringACountersOnlyPass) {
    const auto parseSteps = [&] {
        return vault->database().read([](sqlite::Connection& c) {
            return c.fetchOne<std::int64_t>("SELECT count(*) FROM processing_steps s JOIN processing_jobs j"
                                            " ON j.id = s.job_id JOIN items i ON i.id = j.item_id"
                                            " WHERE i.name = 'report.pdf' AND s.step_kind = 'parse'")
                .value_or(-1);
        });
    };
    shell->startBackgroundDiagnosis();  // pass 0: full
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 1: full
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    test::writeFile(vault->filesURL() / "inbox" / "report.pdf", "%PDF-1.4 not much of a document");
    ASSERT_EQ(vault->reconcileWithFileSystem(), 1);
    EXPECT_EQ(parseSteps(), 0);
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 2: counters only
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 3 && clock.sleepers() > 0; }));
    EXPECT_EQ(parseSteps(), 0);
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 3: full
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 4 && clock.sleepers() > 0; }));
    EXPECT_EQ(parseSteps(), 1);
    shell->teardown();
}

// A worker that died holding a lease writes nothing more: the first full pass after its lease ran out frees
// the job, though the database has not changed since the full pass before, and shows no running job.
TEST_F(ProcessingFacet, AFullPassFreesALeaseThatRanOutOverAnUnchangedVault) {
    auto timed = std::make_shared<VaultStore>(dir / "on-the-fake-clock", FileManager::defaultManager(), clock);
    shell->store = timed;
    const VaultItem note = timed->createNote("inbox");
    const auto nowMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    };
    timed->database().write([&](sqlite::Connection& c) {
        VaultStore::enqueueItemCardIndexJob(c, note.id, note.contentVersion, nowMs(), 5);
    });
    const auto claim = timed->claimNextProcessingStep("gone", 12'000);
    ASSERT_TRUE(claim);
    const auto job = [&] {
        return timed->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT status || ' ' || coalesce(runner_id, '-') || ' ' ||"
                                           " coalesce(last_error_code, '-') FROM processing_jobs WHERE id = ?",
                                           claim->jobID)
                .value_or("");
        });
    };
    shell->startBackgroundDiagnosis();  // pass 0: full
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    for (int pass = 1; pass <= 2; ++pass) {  // a full pass and a counters-only one, the lease still live
        clock.advance(shell->backgroundDiagnosisInterval);
        ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == pass + 1 && clock.sleepers() > 0; }));
    }
    EXPECT_EQ(job(), "running gone -");
    EXPECT_EQ(shell->activeProcessingJobCount(), 1);
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 3: full, 15 s after the claim
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 4 && clock.sleepers() > 0; }));
    EXPECT_EQ(job(), "retry_wait - runner_lost");
    // The count follows at once: it depends on the time, not only on what was written before the pass.
    EXPECT_EQ(shell->activeProcessingJobCount(), 0);
    shell->teardown();
}

// The first load of the item list goes on to the importance pass and then to the audit of visual
// descriptions: a picture found on disk at start-up is queued for its description by the reload itself.
TEST_F(ProcessingFacet, TheInitialReloadAuditsTheVisualDescriptionsOfWhatItFound) {
    const auto visualJobs = [&] {
        return vault->database().read([](sqlite::Connection& c) {
            return c.fetchOne<std::int64_t>(
                       "SELECT count(*) FROM processing_jobs WHERE pipeline_kind LIKE 'visual\\_description\\_v1\\_%' ESCAPE '\\'")
                .value_or(-1);
        });
    };
    const auto listed = [&] {
        for (const auto& item : shell->items())
            if (item.name == "harbour.png") return true;
        return false;
    };
    fs::create_directories(vault->filesURL() / "inbox");
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(80, 140, 210));
    ASSERT_TRUE(picture.save(QString::fromStdString((vault->filesURL() / "inbox" / "harbour.png").string())));
    ASSERT_EQ(visualJobs(), 0);
    shell->reloadItems(true);
    ASSERT_TRUE(settle(listed));
    EXPECT_TRUE(settle([&] { return visualJobs() == 1; })) << visualJobs();
    shell->teardown();
}

// MARK: Failure list

TEST_F(ProcessingFacet, TheFailureListHoldsFailedDownloadsThenTheBackupErrorAndRecordsNothingWithoutAVault) {
    restore();
    holdRetries = true;
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"status", 503}}}));
    EXPECT_ANY_THROW(install(speechID));
    EXPECT_ANY_THROW(install(visionID));
    shell->backupLastError = std::string("备份目标不可写");
    std::optional<std::vector<AnalyticsFailure>> rows;
    shell->loadAnalyticsFailures([&](std::vector<AnalyticsFailure> list) { rows = list; });
    ASSERT_TRUE(settle([&] { return rows.has_value(); }));
    ASSERT_EQ(rows->size(), 3u);
    // Downloads in the centre's name order, then the backup row.
    const auto sorted = center->sortedSnapshots();
    std::vector<std::string> failedInOrder;
    for (const auto& snapshot : sorted)
        if (snapshot.status == DownloadArtifactStatus::failed) failedInOrder.push_back("download-" + snapshot.id);
    ASSERT_EQ(failedInOrder.size(), 2u);
    EXPECT_EQ((*rows)[0].id, failedInOrder[0]);
    EXPECT_EQ((*rows)[1].id, failedInOrder[1]);
    EXPECT_EQ((*rows)[0].errorCode, "E80001");
    EXPECT_EQ((*rows)[2].id, "backup-last-error");
    EXPECT_EQ((*rows)[2].errorCode, "E70001");

    shell->store = nullptr;
    rows.reset();
    shell->loadAnalyticsFailures([&](std::vector<AnalyticsFailure> list) { rows = list; });
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
}

// MARK: Detail reset and small state

TEST_F(ProcessingFacet, TheResetClearsTheDetailTwiceHarmlesslyAndKeepsReadingWhenAsked) {
    int stops = 0;
    int keptSessions = 0;
    // Leaving the detail stops reading and discards the reader's session.
    shell->stopAndDiscardReadingAloud = [&] { ++stops; };
    shell->stopReadingAloud = [&] { ++keptSessions; };
    shell->noteText = std::string("draft");
    shell->noteHasUnsavedChanges = true;
    shell->pdfSummaryProgress = PDFSummaryProgressValue::synthesizing();
    shell->summaryState = ItemSummaryState{ItemSummaryState::Status::succeeded, "s", std::nullopt, 3};
    shell->detailFallbackPreview = UnclassifiedPreviewResult::text;
    // The old detail's work is asked to stop; the handles stay.
    shell->summaryTask = shell->startTask([](platform::TaskContext&) {});
    shell->thumbnailTask = shell->startTask([](platform::TaskContext&) {});
    shell->resetDetailState(true);
    EXPECT_EQ(stops, 0);
    ASSERT_TRUE(shell->thumbnailTask && shell->summaryTask);
    EXPECT_TRUE(shell->thumbnailTask->isCancelled());
    EXPECT_TRUE(shell->summaryTask->isCancelled());
    EXPECT_FALSE(shell->detailFallbackPreview());
    shell->resetDetailState();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(keptSessions, 0);
    EXPECT_EQ(shell->noteText(), "");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_FALSE(shell->pdfSummaryProgress());
    EXPECT_EQ(shell->summaryState(), ItemSummaryState{});
    EXPECT_EQ(shell->noteSaveStatusText(), "已保存");
    shell->noteHasUnsavedChanges = true;
    EXPECT_EQ(shell->noteSaveStatusText(), "未保存");
    shell->noteIsSaving = true;
    EXPECT_EQ(shell->noteSaveStatusText(), "正在保存…");

    shell->items = {};
    shell->refreshVaultSummary();
    EXPECT_EQ(shell->vaultSummary(), VaultSummary{});
    VaultItem a;
    a.sizeBytes = 3'000'000'000LL;
    VaultItem b;
    b.sizeBytes = 5;
    shell->items = {a, b};
    shell->refreshVaultSummary();
    EXPECT_EQ(shell->vaultSummary().itemCount, 2);
    EXPECT_EQ(shell->vaultSummary().totalBytes, 3'000'000'005LL);
}

// MARK: Test runs, embedding installation, counters and note saves

// The test runner's own variable marks a test run even when empty: no availability monitor is started.
TEST_F(ProcessingFacet, TheTestRunnersVariableAloneKeepsTheMonitorFromStarting) {
    environment.unset("TESSARIL_TEST_HOST");
    environment.set("XCTestConfigurationFilePath", "");
    EXPECT_TRUE(isTestHost());
    restore();
    observe();
    QTest::qWait(50);
    EXPECT_FALSE(shell->dependencyAvailabilityMonitorTask);
    environment.unset("XCTestConfigurationFilePath");
    EXPECT_FALSE(isTestHost());
}

// A failed automatic installation writes one log line with the error's own text on one line and shows
// nothing; a requested one also shows the alert.
TEST_F(ProcessingFacet, AFailedEmbeddingInstallationIsLoggedOnceAndShownOnlyWhenRequested) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<RefusingEmbeddingRunner>();
    shell->embeddingModel = std::make_shared<models::ScheduledEmbeddingModel>(runner, scheduler);
    shell->semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(sharedVault, *shell->embeddingModel);
    const auto logs = vault->metadataURL() / "logs";

    shell->installEmbeddingModel(false);
    EXPECT_TRUE(shell->isInstallingEmbeddingModel());
    EXPECT_TRUE(shell->lastAutomaticEmbeddingInstallAttempt.has_value());
    shell->installEmbeddingModel(false);  // a second request while one runs does nothing
    ASSERT_TRUE(settle([&] { return !shell->isInstallingEmbeddingModel(); }));
    EXPECT_EQ(runner->installs.load(), 1);
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_FALSE(shell->isEmbeddingModelInstalled());
    auto lines = backgroundLogLines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" level=error event=embedding_model_install_failed message=hub refused the model files"),
              std::string::npos)
        << lines[0];

    shell->installEmbeddingModel(true);
    ASSERT_TRUE(settle([&] { return !shell->isInstallingEmbeddingModel() && shell->activePresentation(); }));
    EXPECT_EQ(shell->activePresentation()->title, "无法安装本地语义检索模型");
    EXPECT_EQ(backgroundLogLines(logs).size(), 2u);
    scheduler->shutdown();
}

// A successful installation records the model before the installing mark goes, shows nothing, starts the
// diagnosis; without an open vault a request changes nothing at all.
TEST_F(ProcessingFacet, ASuccessfulEmbeddingInstallationRecordsTheModelBeforeItEnds) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<InstallingEmbeddingRunner>();
    shell->embeddingModel = std::make_shared<models::ScheduledEmbeddingModel>(runner, scheduler);
    std::vector<std::pair<std::string, bool>> flags;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "isEmbeddingModelInstalled") flags.emplace_back(name.toStdString(), shell->isEmbeddingModelInstalled());
        if (name == "isInstallingEmbeddingModel") flags.emplace_back(name.toStdString(), shell->isInstallingEmbeddingModel());
    });

    shell->installEmbeddingModel(true);  // no semantic pipeline: no vault is open
    EXPECT_FALSE(shell->isInstallingEmbeddingModel());
    EXPECT_FALSE(shell->lastAutomaticEmbeddingInstallAttempt.has_value());
    EXPECT_TRUE(flags.empty());

    shell->semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(sharedVault, *shell->embeddingModel);
    shell->installEmbeddingModel(true);
    EXPECT_EQ(shell->embeddingModelInstallProgress(), 0.0);
    ASSERT_TRUE(settle([&] { return !shell->isInstallingEmbeddingModel(); }));
    EXPECT_TRUE(shell->isEmbeddingModelInstalled());
    EXPECT_TRUE(settle([&] { return shell->embeddingModelInstallProgress() == 0.5; }));
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_TRUE(shell->semanticAuditTask);
    // (The diagnosis started on success may record the model again afterwards.)
    const auto at = [&](const std::pair<std::string, bool>& entry) {
        return std::find(flags.begin(), flags.end(), entry) - flags.begin();
    };
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.front(), std::make_pair(std::string("isInstallingEmbeddingModel"), true));
    const auto recorded = at({"isEmbeddingModelInstalled", true});
    const auto ended = at({"isInstallingEmbeddingModel", false});
    ASSERT_LT(ended, static_cast<std::ptrdiff_t>(flags.size()));
    EXPECT_LT(recorded, ended);
    shell->teardown();
    scheduler->shutdown();
}

// Outside a test run the diagnosis retries the missing embedding model only once the last attempt is more
// than 30 minutes old; under the test runner's variable it never does.
TEST_F(ProcessingFacet, TheDiagnosisRetriesTheEmbeddingModelOnlyAfterHalfAnHour) {
    environment.unset("TESSARIL_TEST_HOST");
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<RefusingEmbeddingRunner>();
    shell->embeddingModel = std::make_shared<models::ScheduledEmbeddingModel>(runner, scheduler);
    shell->semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(sharedVault, *shell->embeddingModel);
    const auto now = std::chrono::system_clock::now();

    shell->lastAutomaticEmbeddingInstallAttempt = now - 29min;
    shell->startBackgroundDiagnosis();  // pass 0: a full diagnosis
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    QTest::qWait(100);
    EXPECT_EQ(runner->installs.load(), 0);
    EXPECT_FALSE(shell->isInstallingEmbeddingModel());

    shell->lastAutomaticEmbeddingInstallAttempt = now - 31min;
    environment.set("XCTestConfigurationFilePath", "/tmp/run.xctestconfiguration");
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 1: full, but a test run
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    QTest::qWait(100);
    EXPECT_EQ(runner->installs.load(), 0);

    environment.unset("XCTestConfigurationFilePath");
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 2: counters only
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 3 && clock.sleepers() > 0; }));
    QTest::qWait(100);
    EXPECT_EQ(runner->installs.load(), 0);
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 3: full, the attempt is 31 minutes old
    ASSERT_TRUE(settle([&] { return runner->installs.load() == 1 && !shell->isInstallingEmbeddingModel(); }));
    EXPECT_FALSE(shell->activePresentation());  // the automatic attempt shows nothing
    shell->teardown();
    scheduler->shutdown();
}

// The diagnosis publishes what the vision runner says of its model, and nothing without a runner.
TEST_F(ProcessingFacet, TheDiagnosisPublishesTheVisionModelsAvailability) {
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    EXPECT_FALSE(shell->visualModelAvailability());

    shell->visualRunner = std::make_shared<vision::QwenVisionModelRunner>(modelsFolder() / "vision");
    clock.advance(shell->backgroundDiagnosisInterval);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    ASSERT_TRUE(shell->visualModelAvailability());
    EXPECT_EQ(shell->visualModelAvailability()->kind, shell->visualRunner->availability().kind);
    EXPECT_EQ(shell->visualModelAvailability()->kind, vision::VisualModelAvailability::Kind::waitingForDownload);

    shell->visualRunner.reset();
    clock.advance(shell->backgroundDiagnosisInterval);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 3 && clock.sleepers() > 0; }));
    EXPECT_FALSE(shell->visualModelAvailability());
    shell->teardown();
}

// The models' answers are published before the queue, the link worker and the diagnosis start: the first
// pass and the first claims already know which models are there.
TEST_F(ProcessingFacet, ModelServicesStartOnceTheModelsHaveAnswered) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto summaryRunner = std::make_shared<ScriptedSummaryRunner>();
    summaryRunner->installed = true;
    auto summaryModel = std::make_shared<models::ScheduledSummaryModel>(summaryRunner, scheduler);
    useSummaryModel(summaryModel);
    shell->embeddingModel =
        std::make_shared<models::ScheduledEmbeddingModel>(std::make_shared<RefusingEmbeddingRunner>(), scheduler);
    shell->semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(sharedVault, *shell->embeddingModel);
    useIdleProcessingQueue();

    std::vector<std::string> seen;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "isSummaryModelInstalled" || name == "isEmbeddingModelInstalled")
            seen.push_back(name.toStdString() + (shell->semanticAuditTask ? " after the diagnosis" : ""));
    });
    shell->startModelServices();
    EXPECT_FALSE(shell->semanticAuditTask);
    ASSERT_TRUE(settle([&] { return shell->semanticAuditTask.has_value(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"isSummaryModelInstalled", "isEmbeddingModelInstalled"}));
    EXPECT_TRUE(shell->isSummaryModelInstalled());
    EXPECT_FALSE(shell->isEmbeddingModelInstalled());
    shell->teardown();
}

// Saving a note re-reads its summary state two seconds later and wakes the queue.
TEST_F(ProcessingFacet, SavingANoteRefreshesItsSummaryStateTwoSecondsLater) {
    useIdleProcessingQueue();

    const auto note = vault->createNote("inbox");
    shell->activeNote = note;
    shell->noteText = std::string("# Saved\n\nA line to summarise.");
    shell->noteHasUnsavedChanges = true;
    shell->saveActiveNote();
    ASSERT_TRUE(settle([&] { return !shell->noteIsSaving() && shell->summaryTask.has_value(); }));
    // The re-read's wait is on the clock before the clock moves.
    ASSERT_TRUE(settle([&] { return clock.sleepers() > 0; }));
    const int before = shell->summaryRefreshCount;
    clock.advance(2s - 1ms);
    QTest::qWait(100);
    EXPECT_EQ(shell->summaryRefreshCount, before);
    clock.advance(1ms);
    ASSERT_TRUE(settle([&] { return shell->summaryRefreshCount == before + 1; }));
    shell->teardown();
}

}  // namespace
}  // namespace tessaril
