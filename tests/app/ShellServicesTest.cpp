// The shell over a real vault in temporary XDG folders: service configuration in its fixed order, the
// start-up maintenance (with its alerts), the vault-opening failure and the shutdown of the services.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "index/vision/QwenVisionModelRunner.hpp"
#include "app/backup/BackupTaskHandle.hpp"
#include "app/documents/LightNotificationCenter.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "extraction/NativeDocumentPipeline.hpp"
#include "index/processing/ItemProcessingQueue.hpp"
#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "index/semantic/SemanticLinkWorker.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/Paths.hpp"
#include "platform/SettingsStore.hpp"
#include "sharing/share/SharePackageHTTPServer.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardErrorCapture.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/files/FolderWatcher.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ShellServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    }
    std::shared_ptr<VaultStore> openVault() { return std::make_shared<VaultStore>(root / "vault"); }
    static bool waitForMaintenance(AppShellState& shell) {
        return QTest::qWaitFor([&] { return shell.maintenanceFinished; }, 60'000);
    }
    test::TempDir root{"shell-services"};
    test::ScopedEnvironment environment;
};

// pdf reader: a drag of the reading-assistant sidebar publishes every step and stores at its end, even though
// the end's width equals the last step's.
TEST_F(ShellServicesTest, ASidebarDragStoresItsFinalWidth) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    shell.setPDFReaderSidebarWidth(false, 220);
    for (double width = 220; width <= 420; width += 50) shell.setPDFReaderSidebarWidth(false, width);
    EXPECT_EQ(shell.pdfReaderSidebarWidth(), 360);
    shell.setPDFReaderSidebarWidth(true, 420);  // the drag's end: +200 from 220, clamped
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchLocalPreference("pdf_reader_sidebar_width") == 360.0; }, 10'000));
}

TEST_F(ShellServicesTest, ConfigurationRunsInItsFixedOrderAndMaintenanceStartsTheBackgroundWork) {
    auto store = openVault();
    AppShellState shell(store);
    // Configured before the initialiser returned.
    const std::vector<std::string> expected{
        "modelScheduler",   "summaryRunner",      "textOrganizationModel",     "summaryPipeline",
        "embeddingRunner",  "semanticPipeline",   "store",                     "shareHTTPServer",
        "modelSchedulerPublished", "thumbnailService", "summaryPipelinePublished",
        "queryPlanRefiner", "semanticPipelinePublished", "documentPipeline", "visualRunner", "processingQueue", "semanticLinkWorker",
        "phoneImportShell", "fileMonitor",        "startupMaintenance"};
    EXPECT_EQ(shell.configurationSteps, expected);
    // Neither loop runs yet: background processing starts them once the start-up maintenance has run.
    ASSERT_TRUE(shell.semanticLinkWorker && shell.processingQueue);
    EXPECT_FALSE(shell.semanticLinkWorker->isRunning());
    EXPECT_FALSE(shell.processingQueue->hasLoop());
    EXPECT_EQ(shell.store, store);
    ASSERT_TRUE(shell.modelScheduler);
    ASSERT_TRUE(shell.semanticPipeline && shell.queryPlanRefiner && shell.textOrganizationModel && shell.documentPipeline);
    EXPECT_EQ(shell.dragExportRootURL, store->filesURL());
    EXPECT_EQ(shell.fileMonitor->rootURL(), store->filesURL());
    // Seven parsers in their fixed order, with their kinds and versions.
    const auto& parsers = shell.documentPipeline->registry().parsers();
    ASSERT_EQ(parsers.size(), 7u);
    const std::vector<std::pair<std::string, std::string>> kinds{
        {parsers[0]->kind(), "1.0.0"},          {"pdfkit_vision", "2.0.0"},       {"libreoffice_word", "1.0.0"},
        {"pages_pdf_vision", "1.0.0"},          {"numbers_structured", "1.0.0"},  {"vision_image_ocr", "1.0.0"},
        {"ooxml_text", "0.1.0"}};
    for (std::size_t index = 0; index < parsers.size(); ++index) {
        EXPECT_EQ(parsers[index]->kind(), kinds[index].first) << index;
        EXPECT_EQ(parsers[index]->version(), kinds[index].second) << index;
    }
    // One language-model runner and one scheduler serve the note tidying and the query review.
    EXPECT_EQ(shell.textOrganizationModel->scheduler(), shell.modelScheduler);
    auto embeddingRunner = std::dynamic_pointer_cast<semantic::E5EmbeddingModelRunner>(shell.embeddingModel->runner());
    ASSERT_TRUE(embeddingRunner);
    EXPECT_EQ(embeddingRunner->modelRootURL(), store->modelsURL() / "embeddings");
    ASSERT_TRUE(shell.visualRunner);
    EXPECT_EQ(shell.visualRunner->root(), store->modelsURL() / "vision");

    ASSERT_TRUE(waitForMaintenance(shell));
    EXPECT_FALSE(shell.activePresentation()) << shell.activePresentation()->title;
    EXPECT_TRUE(shell.trashEntries().empty());
    EXPECT_TRUE(shell.fileMonitor->isWatching());
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.semanticLinkWorker->isRunning(); }, 10'000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.processingQueue->hasLoop(); }, 10'000));
    EXPECT_FALSE(shell.isEmbeddingModelInstalled());
    EXPECT_FALSE(shell.isInstallingEmbeddingModel());  // the test host never installs a model by itself
    shell.teardown();
    EXPECT_FALSE(shell.fileMonitor);
}

// Files put into the vault folder before the first start are found by the start-up reconciliation; the
// importance computed for them reaches the detail, so an opened file and an opened note show their levels
// rather than "Calculating".
TEST_F(ShellServicesTest, FilesFoundAtStartUpShowTheirImportanceWhenOpened) {
    {
        auto before = openVault();
        test::writeFile(before->filesURL() / "inbox" / "report.txt", "Quarterly report\n");
        test::writeFile(before->filesURL() / "inbox" / "plan.md", "# Plan\n");
    }
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    const auto named = [&](const std::string& name) -> std::optional<VaultItem> {
        for (const auto& item : shell.items())
            if (item.name == name) return item;
        return std::nullopt;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return named("report.txt") && named("plan.md"); }, 20'000));
    for (const char* name : {"plan.md", "report.txt"}) {
        SCOPED_TRACE(name);
        const VaultItem item = *named(name);
        shell.openItem(item);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.detailItem() && shell.detailItem()->id == item.id; }, 20'000));
        // The recomputation publishes the open detail's level first and the listed scores after it, and may
        // run again while the file is processed, so the shown level is awaited until it matches the stored one.
        const auto storedLevel = [&]() -> std::optional<int> {
            const auto score = store->fetchImportanceScore(item.id);
            if (!score) return std::nullopt;
            return static_cast<int>(std::lround(*score * 10));
        };
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const auto level = storedLevel();
                return level && shell.detailImportance() == level && shell.linkImportanceScores().count(item.id) > 0;
            },
            20'000))
            << "shown " << shell.detailImportance().value_or(-1) << ", stored " << storedLevel().value_or(-1) << ", "
            << shell.linkImportanceScores().count(item.id) << " listed score";
    }
    shell.teardown();
}

// A visual description asked for while the vision model is not installed fails with the model's own text:
// it does not wait for a download that nothing starts by itself.
TEST_F(ShellServicesTest, AVisualDescriptionWithoutItsModelFailsWithTheModelsText) {
    {
        auto before = openVault();
        const auto inbox = before->filesURL() / "inbox";
        fs::create_directories(inbox);
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        ASSERT_TRUE(picture.save(QString::fromStdString((inbox / "photo.png").string()), "PNG"));
    }
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    std::optional<VaultItem> photo;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& item : shell.items())
                if (item.name == "photo.png") photo = item;
            return photo.has_value();
        },
        20'000));
    // The start-up audit may have asked for it already.
    ASSERT_NE(store->requestVisualDescription(photo->id), VisualDescriptionRequestResult::unavailable);
    shell.wakeProcessing();
    const auto state = [&] { return store->fetchVisualDescriptionState(photo->id); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return state().phase == VisualDescriptionPhase::failed; }, 60'000))
        << state().message;
    const auto text = [](const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); };
    EXPECT_EQ(state().message, text("视觉描述生成失败") + "：" + text("Qwen3-VL 2B 视觉模型尚未安装。"));
    shell.teardown();
}

// A file's detail whose own read of its score fails shows no level (the inspector's "Calculating"), whatever
// score a recomputation listed for the item before and whatever level an earlier detail showed. (A note whose
// score cannot be read does not open at all: the note's first failing read ends its loading.)
TEST_F(ShellServicesTest, AnOpenedItemWithoutAReadableScoreShowsNoLevel) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    test::writeFile(store->filesURL() / "inbox" / "report.txt", "Quarterly report\n");
    store->reconcileWithFileSystem();
    std::optional<VaultItem> report;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "report.txt") report = item;
    ASSERT_TRUE(report);
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE item_importance"); });
    shell.linkImportanceScores = {{report->id, 0.31}};
    shell.detailImportance = 9;
    shell.openItem(*report);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.detailItem() && shell.detailItem()->id == report->id; }, 20'000));
    // The inspector's reads are over once nothing waits for them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.pendingInspectorItemID(); }, 20'000));
    EXPECT_EQ(shell.detailImportance(), std::nullopt) << shell.detailImportance().value_or(-1);
    shell.teardown();
}

// A note one of whose inspector values cannot be read (its semantic links) does not open: the first failing
// read ends the loading with an alert, and nothing of the note is shown.
TEST_F(ShellServicesTest, ANoteWhoseInspectorValuesCannotAllBeReadDoesNotOpen) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    test::writeFile(store->filesURL() / "inbox" / "plan.md", "# Plan\n\nSteps.\n");
    store->reconcileWithFileSystem();
    std::optional<VaultItem> note;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "plan.md") note = item;
    ASSERT_TRUE(note);
    store->createTag("Work");
    std::string tagID;
    for (const auto& tag : store->fetchTagsWithUsage())
        if (tag.name == "Work") tagID = tag.id;
    ASSERT_FALSE(tagID.empty());
    store->replaceItemTags({tagID}, note->id);
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE semantic_links"); });
    EXPECT_ANY_THROW(store->fetchSemanticLinkDetails(note->id));

    // The services' own reads of the missing table may raise their alert too: every title shown is kept.
    std::vector<std::string> shownTitles;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&shell, &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "activePresentation" && shell.activePresentation())
            shownTitles.push_back(shell.activePresentation()->title);
    });
    shell.openItem(*note);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::count(shownTitles.begin(), shownTitles.end(), "无法打开 Markdown") == 1; }, 20'000));
    EXPECT_FALSE(shell.activeNote());
    EXPECT_TRUE(shell.noteText().empty());
    EXPECT_TRUE(shell.detailTags().empty());
    shell.teardown();
}

// The file is written once the start-up reconciliation has published its list, so that list cannot be the
// one that brings it.
TEST_F(ShellServicesTest, AFileDroppedIntoTheVaultIsNoticedByTheWatcher) {
    auto store = openVault();
    AppShellState shell(store);
    shell.backgroundDiagnosisInterval = std::chrono::hours(1);
    ASSERT_TRUE(waitForMaintenance(shell));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.fileMonitor->isWatching(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.hasLoadedGraphItems; }, 30'000));
    test::writeFile(store->filesURL() / "inbox" / "dropped.md", "# Dropped\n\nFrom outside.\n");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& item : shell.items())
                if (item.name == "dropped.md") return true;
            return false;
        },
        20'000));
    // The refresh publishes the list first and the summary once the open documents have followed it, so
    // the count is awaited rather than read at the list's turn.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.vaultSummary().itemCount == static_cast<int>(shell.items().size()); },
                                20'000))
        << shell.vaultSummary().itemCount << " counted, " << shell.items().size() << " listed";
}

namespace {
bool showsItem(const AppShellState& shell, const std::string& name) {
    for (const auto& item : shell.items())
        if (item.name == name) return true;
    return false;
}
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}
}  // namespace

// The files folder deleted and made again under the running app: a note written into the new folder is
// found through the watcher. The periodic sweep is put out of reach, so only the watcher can find it.
TEST_F(ShellServicesTest, AFilesFolderMadeAgainIsWatchedAgain) {
    auto store = openVault();
    AppShellState shell(store);
    shell.backgroundDiagnosisInterval = std::chrono::hours(1);
    ASSERT_TRUE(waitForMaintenance(shell));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.fileMonitor->isWatching(); }, 5000));
    test::writeFile(store->filesURL() / "inbox" / "first.md", "# First\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return showsItem(shell, "first.md"); }, 20'000));

    fs::remove_all(store->filesURL());
    QTest::qWait(1000);  // the watcher hears of the loss before the folder comes back
    fs::create_directories(store->filesURL() / "inbox");
    test::writeFile(store->filesURL() / "inbox" / "second.md", "# Second\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return showsItem(shell, "second.md"); }, 20'000));
    EXPECT_EQ(shell.store, store);  // the vault itself was never lost
}

// The whole vault folder deleted or moved away under the running app: nothing more is written into the
// lost database, the user is told, and the vault is made again at its place, private, and works from there.
// A deletion reaches the shell through the watcher; a move (which the files folder's watch follows
// unnoticed) through the periodic check, made frequent here.
TEST_F(ShellServicesTest, AVaultDeletedOrMovedUnderTheRunningAppIsMadeAgainAndTheUserIsTold) {
    struct Row {
        const char* name;
        std::chrono::milliseconds diagnosisInterval;
        std::function<void(const fs::path& vault)> takeAway;
    };
    const std::vector<Row> rows = {
        {"deleted", std::chrono::hours(1), [](const fs::path& vault) { fs::remove_all(vault); }},
        {"moved away", 100ms, [](const fs::path& vault) { fs::rename(vault, vault.string() + "-moved"); }},
    };
    const mode_t previousUmask = ::umask(022);
    for (const auto& row : rows) {
        auto store = std::make_shared<VaultStore>(root / (std::string("vault ") + row.name));
        AppShellState shell(store);
        shell.backgroundDiagnosisInterval = row.diagnosisInterval;
        ASSERT_TRUE(waitForMaintenance(shell)) << row.name;
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.fileMonitor->isWatching(); }, 5000)) << row.name;
        test::writeFile(store->filesURL() / "inbox" / "before.md", "# Before\n");
        ASSERT_TRUE(QTest::qWaitFor([&] { return showsItem(shell, "before.md"); }, 20'000)) << row.name;
        const auto vault = store->rootURL();

        row.takeAway(vault);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.store && shell.store != store; }, 30'000)) << row.name;
        ASSERT_TRUE(shell.activePresentation()) << row.name;
        EXPECT_EQ(shell.activePresentation()->title, L10n::localizedString("Vault 文件夹已被删除", "zh-Hans")) << row.name;
        EXPECT_NE(shell.activePresentation()->message.find(vault.string()), std::string::npos) << row.name;
        // The lost store refuses to write into the lost file.
        EXPECT_THROW(store->database().write([](sqlite::Connection& connection) {
            connection.executeScript("CREATE TABLE written_after_the_loss (x)");
        }), sqlite::DatabaseError) << row.name;
        // A new vault at the same place, the user's only.
        EXPECT_EQ(shell.store->rootURL(), vault) << row.name;
        for (const auto& folder : {vault, vault / "files", vault / "files" / "inbox", vault / ".tessaril", vault / ".trash"})
            EXPECT_EQ(modeOf(folder), 0700u) << row.name << ": " << folder;
        ASSERT_TRUE(waitForMaintenance(shell)) << row.name;
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.fileMonitor && shell.fileMonitor->isWatching(); }, 10'000))
            << row.name;
        EXPECT_FALSE(showsItem(shell, "before.md")) << row.name;

        // What is added now is recorded in the database on disk, so it survives a restart.
        test::writeFile(vault / "files" / "inbox" / "after.md", "# After\n");
        ASSERT_TRUE(QTest::qWaitFor([&] { return showsItem(shell, "after.md"); }, 20'000)) << row.name;
        sqlite::Connection onDisk(vault / ".tessaril" / "index.sqlite", sqlite::Connection::OpenMode::readOnly);
        EXPECT_EQ(onDisk.fetchOne<std::int64_t>("SELECT COUNT(*) FROM items WHERE name = 'after.md'"), 1) << row.name;
        // The moved folder is the user's and is left as it was.
        if (fs::exists(vault.string() + "-moved"))
            EXPECT_TRUE(fs::is_regular_file(vault.string() + "-moved/files/inbox/before.md")) << row.name;
    }
    ::umask(previousUmask);
}

// A change on disk replaces only the records it touched: the others stay the very objects the list held
// (their texts are not copied again), and the list still equals the store's.
TEST_F(ShellServicesTest, AFileSystemChangeReplacesOnlyTheRecordsItTouched) {
    auto store = openVault();
    for (int index = 0; index < 40; ++index)
        test::writeFile(store->filesURL() / "inbox" / ("note-" + std::to_string(index) + ".md"),
                        "# Note " + std::to_string(index) + "\n\nwords\n");
    AppShellState shell(store);
    // Only the watcher's refreshes change the list here, not the periodic sweep's reloads.
    shell.backgroundDiagnosisInterval = std::chrono::hours(1);
    ASSERT_TRUE(waitForMaintenance(shell));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.fileMonitor->isWatching(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.items().size() == 40; }, 20'000)) << shell.items().size();
    const auto listed = [&](const std::string& name) {
        for (const auto& item : shell.items())
            if (item.name == name) return true;
        return false;
    };
    // A first change brings the refresh's own picture of the list up to date.
    test::writeFile(store->filesURL() / "inbox" / "first.md", "# First\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed("first.md"); }, 20'000));
    QTest::qWait(300);

    std::map<std::string, std::pair<const char*, VaultItem>> before;
    for (const auto& item : shell.items()) {
        before.emplace(item.id, std::pair{item.id.data(), item});
    }
    const fs::path edited = store->filesURL() / "inbox" / "note-7.md";
    test::writeFile(edited, "# Note 7\n\nother words, and more of them\n");
    fs::last_write_time(edited, fs::last_write_time(edited) + 10s);
    test::writeFile(store->filesURL() / "inbox" / "second.md", "# Second\n");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (!listed("second.md")) return false;
            for (const auto& item : shell.items())
                if (item.name == "note-7.md") return item.fileModifiedAt != before.at(item.id).second.fileModifiedAt;
            return false;
        },
        20'000));
    QTest::qWait(300);

    EXPECT_EQ(shell.items(), store->fetchAllItems());
    // The observers are told of the touched records alone.
    ASSERT_TRUE(shell.lastItemsUpdate);
    EXPECT_EQ(shell.lastItemsUpdate->to, shell.itemsRevision);
    std::set<std::string> touched;
    for (const auto index : shell.lastItemsUpdate->freshAt) {
        ASSERT_LT(index, shell.items().size());
        touched.insert(shell.items()[index].name);
    }
    EXPECT_EQ(touched, (std::set<std::string>{"note-7.md", "second.md"}));
    EXPECT_TRUE(shell.lastItemsUpdate->vanished.empty());
    std::size_t kept = 0;
    for (const auto& item : shell.items()) {
        const auto found = before.find(item.id);
        if (item.name == "second.md") {
            EXPECT_EQ(found, before.end());
            continue;
        }
        ASSERT_NE(found, before.end()) << item.name;
        if (item.name == "note-7.md") {
            EXPECT_NE(item, found->second.second);
            continue;
        }
        EXPECT_EQ(item, found->second.second) << item.name;
        ++kept;
    }
    EXPECT_EQ(kept, 40u);
    shell.teardown();
}

TEST_F(ShellServicesTest, TheDiagnosisLoopAuditsSweepsRefreshesAndStopsAtTeardown) {
    auto store = openVault();
    AppShellState shell(store);
    shell.backgroundDiagnosisInterval = 50ms;
    ASSERT_TRUE(waitForMaintenance(shell));
    // The loop starts once the models have answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.semanticAuditTask.has_value(); }, 20'000));
    // Only the sweep can notice this file: the watcher is stopped.
    shell.fileMonitor->stop();
    test::writeFile(store->filesURL() / "inbox" / "swept.md", "# Swept\n\nFound by the sweep.\n");
    // A short visual page starts the next walk from the beginning; without the embedding model the semantic
    // audit does not run and its cursor stays.
    shell.diagnosticVisualCursor = "0";
    shell.diagnosticEmbeddingCursor = "0";
    const int before = shell.diagnosisPassesCompleted;
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.diagnosisPassesCompleted >= before + 4; }, 20'000));
    EXPECT_FALSE(shell.diagnosticVisualCursor.has_value());
    EXPECT_EQ(shell.diagnosticEmbeddingCursor, std::optional<std::string>("0"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& item : shell.items())
                if (item.name == "swept.md") return true;
            return false;
        },
        20'000));
    EXPECT_EQ(shell.diagnosticFileEntriesScanned, 0);  // each sweep of this small folder ends in one step
    EXPECT_TRUE(shell.semanticIndexProgress().has_value());  // cleared by the configuration, refreshed by the loop
    EXPECT_FALSE(shell.isInstallingEmbeddingModel());  // never installed automatically on the test host

    // Teardown ends the loop: no pass runs afterwards.
    auto loop = *shell.semanticAuditTask;
    shell.teardown();
    EXPECT_FALSE(shell.semanticAuditTask.has_value());
    EXPECT_TRUE(loop.isCancelled());
    EXPECT_TRUE(loop.isFinished());
    const int after = shell.diagnosisPassesCompleted;
    QTest::qWait(300);
    EXPECT_EQ(shell.diagnosisPassesCompleted, after);
}

TEST_F(ShellServicesTest, AFailedPhoneImportRecoveryShowsItsAlertAndEndsTheStartUpSequence) {
    auto store = openVault();
    // Something that is not a folder where the receipts folder belongs: the recovery throws.
    std::error_code ignored;
    fs::remove_all(store->metadataURL() / "phone-import-receipts", ignored);
    test::writeFile(store->metadataURL() / "phone-import-receipts", "not a folder");
    SavedDocumentTabSession earlier;
    earlier.page = "trash";
    earlier.directory = "inbox";
    earlier.searchQuery = "report";
    store->saveDocumentTabSession(earlier);
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    EXPECT_TRUE(shell.startupSessionResolved());
    ASSERT_TRUE(shell.activePresentation());
    EXPECT_EQ(shell.activePresentation()->title, "无法恢复手机导入批次");
    // Nothing after the recovery ran: no watcher, no processing loop, no link worker, no trash maintenance.
    QTest::qWait(500);
    EXPECT_FALSE(shell.fileMonitor->isWatching());
    EXPECT_FALSE(shell.processingQueue->hasLoop());
    EXPECT_FALSE(shell.semanticLinkWorker->isRunning());
    EXPECT_FALSE(shell.trashMaintenanceTask.has_value());
    EXPECT_EQ(shell.activePresentation()->title, "无法恢复手机导入批次");
    // The tab session of the earlier launch was never read back: quitting leaves it as it was.
    std::optional<std::exception_ptr> saved;
    shell.saveDocumentTabSession([&](std::exception_ptr error) { saved = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value(); }, 5000));
    EXPECT_FALSE(*saved);
    QTest::qWait(100);
    EXPECT_EQ(store->fetchDocumentTabSession(), earlier);
    shell.teardown();
}

// A trash entry past its purge date goes at start-up with its cached picture; the published list shows only
// the entry still kept.
TEST_F(ShellServicesTest, ATrashEntryPastItsPurgeDateIsPurgedAtStartUp) {
    std::string oldID;
    fs::path oldThumbnail;
    {
        auto before = openVault();
        test::writeFile(before->filesURL() / "inbox" / "old.txt", "old");
        test::writeFile(before->filesURL() / "inbox" / "kept.txt", "kept");
        before->reconcileWithFileSystem();
        for (const auto& item : before->fetchAllItems())
            if (item.name == "old.txt") oldID = item.id;
        ASSERT_FALSE(oldID.empty());
        before->trashItem("inbox/old.txt");
        before->trashItem("inbox/kept.txt");
        before->database().write([](sqlite::Connection& c) {
            c.execute("UPDATE trash_entries SET purge_after = 1 WHERE name = 'old.txt'");
        });
        thumbnails::ThumbnailService probe(before);
        const auto url = probe.layout().thumbnailURL(oldID);
        ASSERT_TRUE(url);
        oldThumbnail = *url;
        test::writeFile(oldThumbnail, "picture");
    }
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    EXPECT_FALSE(shell.activePresentation());
    ASSERT_EQ(shell.trashEntries().size(), 1u);
    EXPECT_EQ(shell.trashEntries().front().name, "kept.txt");
    EXPECT_FALSE(fs::exists(oldThumbnail));
    EXPECT_ANY_THROW(store->fetchItemIncludingTrashed(oldID));
    shell.teardown();
}

TEST_F(ShellServicesTest, AnUnknownMigrationShowsTheOpenFailureAndNothingStarts) {
    {
        auto store = std::shared_ptr<VaultStore>(makeDefaultVaultStore());
    }
    const fs::path database = root / "data/Tessaril/.tessaril/index.sqlite";
    ASSERT_TRUE(fs::exists(database));
    {
        sqlite::Connection connection(database, sqlite::Connection::OpenMode::readWrite);
        connection.execute("INSERT INTO schema_migrations (identifier) VALUES ('v99-from-the-future')");
    }
    AppShellState shell;  // opens the default vault in the background
    EXPECT_FALSE(shell.store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.startupSessionResolved(); }, 30'000));
    ASSERT_TRUE(shell.activePresentation());
    EXPECT_EQ(shell.activePresentation()->title, "无法打开 Tessaril");
    EXPECT_FALSE(shell.activePresentation()->message.empty());
    QTest::qWait(100);
    EXPECT_FALSE(shell.store);
    EXPECT_FALSE(shell.modelScheduler);
    EXPECT_FALSE(shell.fileMonitor);
    EXPECT_TRUE(shell.configurationSteps.empty());
}

TEST_F(ShellServicesTest, TheDefaultVaultOpensInTheBackgroundAndIsConfigured) {
    AppShellState shell;
    EXPECT_FALSE(shell.store);  // construction never waits for the vault
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.store != nullptr; }, 30'000));
    EXPECT_EQ(shell.store->rootURL(), root / "data/Tessaril");
    ASSERT_TRUE(waitForMaintenance(shell));
    EXPECT_EQ(shell.configurationSteps.back(), "startupMaintenance");
}

// The built-in guides cannot be installed (here the shipped guide files cannot be read): the failure is logged
// with the text a person reads for it, and the services are configured all the same.
TEST_F(ShellServicesTest, AFailedGuideInstallIsLoggedWithItsUserMessageAndTheServicesStillStart) {
    const fs::path shipped = platform::resourcesDirectory();
    const fs::path resources = root / "resources";
    fs::create_directories(resources / "Guides");
    for (const auto& entry : fs::directory_iterator(shipped)) {
        if (entry.path().filename() != "Guides") fs::create_symlink(entry.path(), resources / entry.path().filename());
    }
    // /proc/self/mem is a regular file whose first bytes cannot be read.
    for (const auto guide : {BundledUserGuide::relay, BundledUserGuide::documents}) {
        for (const char* code : {"en", "zh-Hans", "zh-Hant"}) {
            const fs::path name = resources / "Guides" / bundledGuideFileName(code, guide);
            if (!fs::is_symlink(name)) fs::create_symlink("/proc/self/mem", name);
        }
    }
    environment.set("TESSARIL_RESOURCES_DIR", resources.string());
    std::string expected;
    try {
        VaultStore(root / "other").installBundledGuidesIfNeeded(resources);
        FAIL() << "the guides were installed";
    } catch (...) {
        expected = "Tessaril guide bootstrap failed: " + L10n::userMessage(std::current_exception()) + "\n";
    }

    test::StandardErrorCapture log(root / "stderr.txt");
    AppShellState shell;
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.store != nullptr; }, 30'000)) << "the services were never configured";
    ASSERT_TRUE(waitForMaintenance(shell));
    const std::string written = log.text();
    log.restore();
    EXPECT_NE(written.find(expected), std::string::npos) << written;
    EXPECT_EQ(shell.store->fetchAllItems().size(), 0u);
    shell.teardown();
}

// A second configuration starts from an empty per-vault state: the link exclusions are loaded again and
// the vision model's availability is looked up again; the voice library is told about each store.
TEST_F(ShellServicesTest, ConfiguringAgainResetsThePerVaultStateAndAnnouncesTheStore) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    std::vector<std::vector<std::string>> stepsWhenAnnounced;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&shell, &AppShellState::storeConfigured, &listener, [&] {
        EXPECT_EQ(shell.store, store);
        stepsWhenAnnounced.push_back(shell.configurationSteps);
    });
    shell.semanticLinkExclusions = std::vector<VaultStore::SemanticLinkExclusionDetails>(2);
    shell.hasLoadedSemanticLinkExclusions = true;
    shell.semanticLinkExclusionsError = std::string("could not read");
    shell.visualModelAvailability = vision::VisualModelAvailability{};
    const int revision = shell.semanticExclusionLoadRevision;
    shell.configureServices(store);
    EXPECT_EQ(shell.semanticExclusionLoadRevision, revision + 1);
    EXPECT_TRUE(shell.semanticLinkExclusions().empty());
    EXPECT_FALSE(shell.hasLoadedSemanticLinkExclusions());
    EXPECT_FALSE(shell.semanticLinkExclusionsError());
    EXPECT_FALSE(shell.visualModelAvailability());
    // Announced once, right after `store` was set and before the share server was made.
    ASSERT_EQ(stepsWhenAnnounced.size(), 1u);
    ASSERT_FALSE(stepsWhenAnnounced[0].empty());
    EXPECT_EQ(stepsWhenAnnounced[0].back(), "store");
    shell.teardown();
}

// The page, the tabs and the search tab are saved whenever one of them is assigned, whoever assigns.
// After a second configuration only the new share server speaks for the shell: an address or a lock reported
// by the one it replaced changes nothing, while the new one's lock shows its warning for 8 s. Each callback
// posts to the main thread, so the new server's lock, reported last, is seen after the others.
TEST_F(ShellServicesTest, OnlyTheCurrentShareServerChangesTheAddressOrShowsALock) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    auto replaced = shell.shareHTTPServer;
    shell.configureServices(store);
    auto current = shell.shareHTTPServer;
    ASSERT_TRUE(replaced && current && replaced != current);
    // The servers' own reports are cut off here; the test reports in their place.
    const auto replacedAddress = replaced->onAddressChange();
    const auto replacedLock = replaced->onPackageLocked();
    const auto currentAddress = current->onAddressChange();
    const auto currentLock = current->onPackageLocked();
    ASSERT_TRUE(replacedAddress && replacedLock && currentAddress && currentLock);
    for (const auto& server : {replaced, current}) {
        server->setOnAddressChange({});
        server->setOnPackageLocked({});
    }
    QTest::qWait(200);
    auto& toasts = shell.lightNotificationCenter();
    const auto toastsBefore = toasts.visibleNotifications().size() + toasts.queuedNotifications().size();

    currentAddress(std::string("10.0.0.7"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.shareServiceAddress() == std::optional<std::string>("10.0.0.7"); }, 5000));
    replacedAddress(std::string("10.0.0.9"));
    replacedLock("replaced-package");
    currentLock("current-package");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return toasts.visibleNotifications().size() + toasts.queuedNotifications().size() > toastsBefore; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(shell.shareServiceAddress(), std::optional<std::string>("10.0.0.7"));
    std::vector<LightNotification> shown = toasts.visibleNotifications();
    shown.insert(shown.end(), toasts.queuedNotifications().begin(), toasts.queuedNotifications().end());
    ASSERT_EQ(shown.size(), toastsBefore + 1);
    EXPECT_EQ(shown.back().kind, LightNotificationKind::warning);
    EXPECT_EQ(shown.back().text, "分享包因密码错误次数过多已锁定，请重置分享");
    EXPECT_EQ(shown.back().duration, 8.0);
    shell.teardown();
}

// Reading aloud started and stopped twice in quick succession reaches the scheduler in order: each row ends
// with the session state its calls leave when run in the order they were made.
TEST_F(ShellServicesTest, QuickReadingAloudChangesReachTheSchedulerInOrder) {
    struct Row {
        std::vector<std::pair<std::string, bool>> calls;
        bool active;
    };
    const std::vector<Row> rows = {
        {{{"a", true}, {"a", false}, {"a", true}, {"a", false}}, false},
        {{{"a", true}, {"a", false}, {"b", true}, {"b", false}}, false},
        {{{"a", true}, {"a", false}, {"a", true}}, true},
        {{{"a", true}, {"b", true}, {"a", false}}, true},
    };
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    for (std::size_t index = 0; index < rows.size(); ++index) {
        for (int round = 0; round < 20; ++round) {
            for (const auto& [id, holds] : rows[index].calls) shell.setReadingAloudHoldsModels(id, holds);
            std::atomic<bool> drained = false;
            ASSERT_TRUE(shell.speechResourceTransitions);
            shell.speechResourceTransitions->post([&] { drained = true; });
            ASSERT_TRUE(QTest::qWaitFor([&] { return drained.load(); }, 5000));
            ASSERT_EQ(shell.modelScheduler->isSpeechSessionActive(), rows[index].active) << "row " << index;
            shell.setReadingAloudHoldsModels("a", false);
            shell.setReadingAloudHoldsModels("b", false);
        }
    }
    shell.teardown();
}

TEST_F(ShellServicesTest, EachAssignmentOfThePageTabsOrSearchTabSavesTheSession) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.didRestoreDocumentSession && shell.startupSessionResolved(); }, 20'000));
    const auto saved = [&] { return store->fetchDocumentTabSession(); };
    const std::vector<std::pair<std::string, std::function<void()>>> assignments{
        {"page", [&] { shell.selectedPage = AppPageID::trash; }},
        {"tabs", [&] { shell.documentTabs = DocumentTabSession::fromItemIDs({"a", "b"}); }},
        {"search tab open", [&] { shell.isSearchTabOpen = true; }},
        {"search tab closed", [&] { shell.isSearchTabOpen = false; }},
    };
    const std::vector<std::function<bool(const SavedDocumentTabSession&)>> expected{
        [](const SavedDocumentTabSession& s) { return s.page == "trash"; },
        [](const SavedDocumentTabSession& s) { return s.itemIDs == std::vector<std::string>{"a", "b"}; },
        [](const SavedDocumentTabSession& s) { return s.searchQuery.has_value(); },
        [](const SavedDocumentTabSession& s) { return !s.searchQuery.has_value() && s.page == "trash"; },
    };
    for (std::size_t index = 0; index < assignments.size(); ++index) {
        SCOPED_TRACE(assignments[index].first);
        assignments[index].second();
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const auto session = saved();
            return session && expected[index](*session);
        }, 5000));
    }
    shell.teardown();
}

// The quit save writes the session as it is once the earlier write has finished: a change made while that
// write still waited is in the vault afterwards, though nothing scheduled a save for it.
TEST_F(ShellServicesTest, TheQuitSaveTakesItsSnapshotAfterTheEarlierWrite) {
    auto store = openVault();
    fs::create_directories(store->filesURL() / "inbox" / "Later");
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.didRestoreDocumentSession && shell.startupSessionResolved(); }, 20'000));
    std::optional<std::exception_ptr> saved;
    {
        test::StoreHold hold(*store);
        shell.selectedPage = AppPageID::trash;  // its write waits behind the hold
        shell.saveDocumentTabSession([&](std::exception_ptr error) { saved = error; });
        shell.currentDirectory = "inbox/Later";  // not one of the assignments that save
        QTest::qWait(50);
        EXPECT_FALSE(saved.has_value());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value(); }, 5000));
    EXPECT_FALSE(*saved);
    const auto session = store->fetchDocumentTabSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->page, "trash");
    EXPECT_EQ(session->directory, "inbox/Later");
    shell.teardown();
}

TEST_F(ShellServicesTest, ShutdownStopsTheServicesAndAnswersIdle) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    std::optional<bool> idle;
    shell.shutdownServices([&](bool answer) { idle = answer; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle.has_value(); }, 10'000));
    EXPECT_TRUE(*idle);
    EXPECT_FALSE(shell.semanticLinkWorker->isRunning());
    // The scheduler admits no work any more.
    EXPECT_ANY_THROW(shell.modelScheduler->acquire("late", models::ModelScheduler::Model::language,
                                                   models::ModelScheduler::Priority::userInitiated, "test", 1, false));
}

// A quit cancelled because model work did not stop keeps the backups going; only the teardown ends them.
TEST_F(ShellServicesTest, ShutdownLeavesTheBackupTasksRunningUntilTeardown) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    const auto worker = std::make_shared<BackupTaskHandle>(900);
    const auto diagnosis = std::make_shared<BackupTaskHandle>(901);
    shell.backupWorkerTask = worker;
    shell.backupDiagnosticTask = diagnosis;
    std::optional<bool> idle;
    shell.shutdownServices([&](bool answer) { idle = answer; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle.has_value(); }, 10'000));
    EXPECT_FALSE(worker->isCancelled());
    EXPECT_FALSE(diagnosis->isCancelled());
    shell.teardown();
    EXPECT_TRUE(worker->isCancelled());
    EXPECT_TRUE(diagnosis->isCancelled());
    worker->finish();
    diagnosis->finish();
}

// A page turned a moment before quitting is in the vault once the shutdown answers, though its delayed save
// had not run.
TEST_F(ShellServicesTest, ShutdownWritesTheReadingProgressWhoseSaveIsStillWaiting) {
    auto store = openVault();
    test::writeFile(store->filesURL() / "inbox" / "paper.pdf", "%PDF-1.4\n");
    store->reconcileWithFileSystem();
    std::optional<VaultItem> paper;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "paper.pdf") paper = item;
    ASSERT_TRUE(paper);
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    shell.readingProgressSaveDelay = std::chrono::hours(1);
    shell.activeItem = *paper;
    shell.updateReadingProgress(paper->id, 3, 10);
    ASSERT_EQ(shell.readingProgress().count(paper->id), 1u);
    EXPECT_EQ(store->fetchDocumentReadingProgressList().count(paper->id), 0u);
    std::optional<bool> idle;
    shell.shutdownServices([&](bool answer) { idle = answer; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle.has_value(); }, 10'000));
    const auto stored = store->fetchDocumentReadingProgressList();
    ASSERT_EQ(stored.count(paper->id), 1u);
    EXPECT_EQ(stored.at(paper->id).pageIndex, 3);
    EXPECT_EQ(stored.at(paper->id).pageCount, 10);
    shell.teardown();
}

// Reading aloud holds the models until the shutdown; from then on it no longer reaches the scheduler.
TEST_F(ShellServicesTest, AfterShutdownReadingAloudNoLongerPausesOrResumesModelWork) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    auto scheduler = shell.modelScheduler;
    shell.setReadingAloudHoldsModels("first", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scheduler->isSpeechSessionActive(); }, 5000));
    shell.setReadingAloudHoldsModels("first", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !scheduler->isSpeechSessionActive(); }, 5000));

    std::optional<bool> idle;
    shell.shutdownServices([&](bool answer) { idle = answer; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle.has_value(); }, 10'000));
    EXPECT_TRUE(*idle);
    shell.setReadingAloudHoldsModels("late", true);
    QTest::qWait(300);
    EXPECT_FALSE(scheduler->isSpeechSessionActive());
    shell.teardown();
}

TEST_F(ShellServicesTest, ShutdownWithALeaseThatNeverEndsAnswersBusyWithinItsLimit) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    shell.shutdownIdleTimeout = 300ms;
    shell.modelScheduler->acquire("held", models::ModelScheduler::Model::language,
                                  models::ModelScheduler::Priority::userInitiated, "test", 1, false);
    std::optional<bool> idle;
    const auto started = std::chrono::steady_clock::now();
    shell.shutdownServices([&](bool answer) { idle = answer; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle.has_value(); }, 10'000));
    EXPECT_FALSE(*idle);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    shell.modelScheduler->finish("held", models::ModelScheduler::Model::language, false);
}

TEST_F(ShellServicesTest, AZoomBurstSavesTheLastScaleOnceAndAResetKeepsTheWaitingSave) {
    auto store = openVault();
    AppShellState shell(store);
    ASSERT_TRUE(waitForMaintenance(shell));
    VaultItem a;
    a.id = "A";
    a.itemKind = "file";
    a.fileExtension = "pdf";
    shell.activeItem = a;
    shell.updatePDFScaleFactor("A", 1.5);
    shell.updatePDFScaleFactor("A", 1.7);
    shell.updatePDFScaleFactor("A", 2.0);
    QTest::qWait(100);
    EXPECT_FALSE(store->fetchLocalPreference("pdf_zoom_A"));  // still waiting
    shell.resetPDFReaderState();  // switching documents does not cancel the waiting save
    EXPECT_TRUE(QTest::qWaitFor([&] { return store->fetchLocalPreference("pdf_zoom_A").has_value(); }, 5000));
    EXPECT_EQ(store->fetchLocalPreference("pdf_zoom_A"), 2.0);

    shell.setPDFUnderlineStyle(PDFUnderlineStyle::squiggly);
    EXPECT_TRUE(QTest::qWaitFor([&] { return store->fetchLocalPreference("pdf_markup_underline_style") == 1.0; }, 5000));
    EXPECT_EQ(store->fetchLocalPreference("pdf_markup_highlight_color"), 2.0);
}

TEST_F(ShellServicesTest, WithoutServicesShutdownAnswersIdleAtOnce) {
    AppShellState shell(nullptr, false);
    std::optional<bool> idle;
    shell.shutdownServices([&](bool answer) { idle = answer; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle.has_value(); }, 5000));
    EXPECT_TRUE(*idle);
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    // A GUI application: the shell renders thumbnails (text layout needs the font database).
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
