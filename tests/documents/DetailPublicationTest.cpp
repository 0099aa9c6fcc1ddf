// How opening a file publishes its detail: the order observers see the location, the fallback preview and the
// PDF values in, what the publication leaves alone, and the thumbnail work that follows the item list read.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/documents/DocumentsShellFixture.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

// Records the thumbnails asked for; draws nothing.
class RecordingDetailThumbnails final : public thumbnails::ThumbnailService {
public:
    using ThumbnailService::ThumbnailService;
    void ensureThumbnail(const VaultItem& item, const fs::path& fileURL, std::stop_token) override {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(item.id, fileURL);
    }
    std::vector<std::pair<std::string, fs::path>> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, fs::path>> asked_;
};

class DetailPublicationTest : public test::DocumentsShellFixture {
protected:
    static bool shown(AppShellState& shell, const std::string& itemID) {
        return QTest::qWaitFor(
            [&] { return shell.activeItem() && shell.activeItem()->id == itemID && !shell.isOpeningDetailItem(); },
            test::kDocumentsShellWait);
    }
};

TEST_F(DetailPublicationTest, TheLocationComesBeforeTheFallbackPreviewAndTheMeaningEditorStaysAsItWas) {
    const auto odd = importFile("notes.xyz", "plain words");
    auto shell = makeShell();
    shell->previewUnclassifiedFile = [](const fs::path&) { return UnclassifiedPreviewResult::text; };
    // A kept position of this file that carries a scale: the file gets it, PDF or not.
    DocumentReadingPosition kept;
    kept.pdfScale = 1.5;
    shell->documentPositions[odd.id] = kept;
    shell->isMeaningEditorPresented = true;
    std::vector<std::string> names;
    QObject listener;
    QObject::connect(shell.get(), &AppShellState::published, &listener,
                     [&](const QString& name) { names.push_back(name.toStdString()); });
    shell->openItem(odd);
    ASSERT_TRUE(shown(*shell, odd.id));
    const auto last = [&](const char* name) {
        const auto found = std::find(names.rbegin(), names.rend(), name);
        return found == names.rend() ? -1 : int(names.rend() - found) - 1;
    };
    EXPECT_LT(last("previewImageZoom"), last("detailFileURL"));
    EXPECT_LT(last("detailFileURL"), last("detailFallbackPreview"));
    EXPECT_LT(last("detailFallbackPreview"), last("detailPDFPageIndex"));
    EXPECT_LT(last("detailPDFPageIndex"), last("detailPDFScaleFactor"));
    // The fallback is published once, with the probe's result.
    EXPECT_EQ(std::count(names.begin(), names.end(), "detailFallbackPreview"), 1);
    EXPECT_EQ(shell->detailFallbackPreview(), UnclassifiedPreviewResult::text);
    EXPECT_EQ(shell->detailPDFScaleFactor(), 1.5);
    EXPECT_EQ(std::count(names.begin(), names.end(), "isMeaningEditorPresented"), 0);
    EXPECT_TRUE(shell->isMeaningEditorPresented());
}

TEST_F(DetailPublicationTest, AfterTheItemListTheOpenedFilesThumbnailIsRefreshedInPlaceOfEarlierWork) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    auto service = std::make_shared<RecordingDetailThumbnails>(store);
    shell->thumbnailService = service;
    shell->items = store->fetchAllItems();
    // The store is held from the moment the file is shown, and earlier picture work is still running then.
    std::unique_ptr<test::StoreHold> hold;
    int itemLists = 0;
    QObject listener;
    QObject::connect(shell.get(), &AppShellState::detailOpenEnded, &listener, [&](const QString&, bool published) {
        if (!published || hold) return;
        hold = std::make_unique<test::StoreHold>(*store);
        shell->thumbnailTask = shell->startTask([](platform::TaskContext& context) {
            std::mutex mutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            stopped.wait(lock, context.stop, [] { return false; });
        });
    });
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "items") ++itemLists;
    });
    shell->openItem(a);
    ASSERT_TRUE(shown(*shell, a.id));
    ASSERT_TRUE(hold);
    ASSERT_TRUE(shell->thumbnailTask);
    auto earlier = *shell->thumbnailTask;
    EXPECT_FALSE(earlier.isCancelled());
    hold->release();
    // The usage record publishes the list once, the read after the inspector batch a second time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return itemLists >= 2; }, test::kDocumentsShellWait));
    EXPECT_TRUE(earlier.isCancelled());
    ASSERT_TRUE(shell->thumbnailTask);
    EXPECT_TRUE(shell->thumbnailTask->waitFor(std::chrono::seconds(60)));
    // The earlier work is cancelled, so it ends without being asked to.
    EXPECT_TRUE(earlier.waitFor(std::chrono::seconds(60)));
    const auto asked = service->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, a.id);
    EXPECT_EQ(asked[0].second, store->itemFileURL(a.id));
}

}  // namespace
}  // namespace tessaril
