/*
 * Gives each processing test a fresh application shell and records what the shell publishes. SetUp
 * wires the shell to the base fixture's vault and download centre and to a fake clock, then
 * subscribes to its signals, so every snapshot list, progress value and toast lands in a history
 * vector that tests read after settle returns. The scripted runners stand in for real models and
 * fix the course of an installation. The shell borrows the vault, centre and clock, so TearDown
 * has to drop it before the base fixture ends.
 */
#pragma once

// The processing facet over a real vault in temporary XDG folders, a download centre serving tiny artifacts
// from the loopback model hub, and a fake clock for the facet's waits; the runners the tests script.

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

namespace tessaril::processing_facet_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace processing_values;
using namespace models::testing;
using nlohmann::json;
using models::DownloadArtifactSnapshot;
using models::DownloadArtifactStatus;

// Waits up to 60 seconds and returns false on timeout. Qt events are processed while it waits, so
// callbacks queued for the test's thread still arrive; a plain sleep would hold them back.
inline bool settle(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60'000); }

inline std::string lowered(std::string text) {
    // The detour through unsigned char is needed because tolower is undefined for negative values
    // other than EOF, and bytes of UTF-8 text above 127 are negative where char is signed.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A language-model runner whose installation reports a fixed script of progress and stages.
class ScriptedSummaryRunner final : public models::SummaryModelRunner {
public:
    // Atomic so that it can be read on one thread while an installation sets it on another.
    std::atomic<bool> installed{false};
    // When false, install runs to its end without an error and still leaves no model, which is how
    // a test gets the "not installed" report. It is a plain bool, so change it between
    // installations, not during one.
    bool installs = true;
    bool isInstalled() override { return installed; }
    void install(const Progress& progress, const Stage& stage, std::stop_token) override {
        stage(models::SummaryModelInstallStage::downloading);
        progress(0.4);
        stage(models::SummaryModelInstallStage::loading);
        // A step backwards on purpose: after 0.4 the shell is expected to publish 0.4 again, not
        // 0.3.
        progress(0.3);
        stage(models::SummaryModelInstallStage::verifying);
        // Above the valid range on purpose, to show the clamp to 1.0. With the starting value, the
        // script 0.4, 0.3, 1.7 is expected to be published as 0.0, 0.4, 0.4, 1.0.
        progress(1.7);
        if (installs) installed = true;
    }
    void download(const Progress&, const Stage&) override {}
    // Counts one token per byte, so "ab" is 2 and a Chinese character in UTF-8 is 3.
    int tokenCount(const std::string& text, std::stop_token) override { return static_cast<int>(text.size()); }
    std::string generate(const std::string&, int, std::stop_token) override { return {}; }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

// An embedding runner whose installation fails with a two-line description.
class RefusingEmbeddingRunner final : public models::EmbeddingModelRunner {
public:
    // Counts attempts, including those that end in the exception, since it goes up before the
    // throw.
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

// Collects the lines of the files directly in the folder. A folder that can't be opened gives an
// empty list, because the error code overload doesn't throw there. Files come in no fixed order,
// so compare lines across files without relying on it.
inline std::vector<std::string> backgroundLogLines(const fs::path& folder) {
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
        // Fixes the language before the shell exists; tests compare literal Chinese texts and a
        // job kind that ends in this code.
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        // The empty deleter makes this a borrowed pointer: the base fixture keeps ownership, and
        // releasing the last copy doesn't destroy the vault.
        sharedVault = std::shared_ptr<VaultStore>(vault.get(), [](VaultStore*) {});
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->downloadCenterOverride = center.get();
        shell->processingClock = &clock;
        shell->store = sharedVault;
        // Values are copied at the moment of publication, so a short-lived state such as queued
        // stays in the history after the shell has moved on.
        QObject::connect(shell.get(), &AppShellState::published, [this](const QString& name) {
            if (name == "dependencyDownloadSnapshots") snapshotLists.push_back(shell->dependencyDownloadSnapshots());
            if (name == "summaryModelInstallProgress") progressReports.push_back(shell->summaryModelInstallProgress());
        });
        // Appends everything visible at each change, so a toast still showing at the next change
        // is recorded again.
        QObject::connect(&shell->lightNotificationCenter(), &LightNotificationCenter::visibleNotificationsChanged,
                         [this] {
                             for (const auto& toast : shell->lightNotificationCenter().visibleNotifications())
                                 toasts.push_back(toast.text);
                         });
    }
    void TearDown() override {
        // The shell goes first because it holds pointers into the base fixture; its signal
        // connections, which capture this fixture, end with it.
        shell.reset();
        sharedVault.reset();
        DownloadCenterFixture::TearDown();
    }

    // Returns once a first list has been published, so later checks have a starting state. A
    // failed assertion here ends just this helper, and the calling test runs on.
    void observe() {
        shell->startDependencyDownloadObserver(sharedVault);
        ASSERT_TRUE(settle([&] { return !snapshotLists.empty(); }));
    }
    std::optional<DownloadArtifactSnapshot> published(const std::string& id) const {
        for (const auto& snapshot : shell->dependencyDownloadSnapshots())
            if (snapshot.id == id) return snapshot;
        return std::nullopt;
    }
    // False also when the shell has published no snapshot with that id, which lets settle poll it
    // before the first list arrives.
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
        // The queue keeps the addresses of clock and noMemory, so both must outlive it. Tests can
        // then tell from hasLoop whether it was woken, without a job being run.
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
    // Grows by appending; tests remember its size and later examine the entries from that index
    // on.
    std::vector<std::vector<DownloadArtifactSnapshot>> snapshotLists;
    std::vector<double> progressReports;
    std::vector<std::string> toasts;
};

}  // namespace tessaril::processing_facet_test
