// The shell's thumbnail operations over a real vault: the kind a gallery treats an item as, the graph's
// one load per item, the prewarm into the memory caches, the library hooks and the image picker's cells.

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "markdown/images/MarkdownImageWorkLimiter.hpp"
#include "platform/Concurrency.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/thumbnails/ThumbnailFixtures.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using thumbnails::GalleryThumbnailKind;

class ShellThumbnails : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(store));
        thumbnails::ThumbnailMemoryCache::shared().clear();
    }
    void TearDown() override {
        shell.reset();
        store.reset();
    }
    VaultItem import(const std::string& name, const std::string& bytes = {}) {
        const fs::path source = sources / name;
        if (!bytes.empty()) test::writeFile(source, bytes);
        const auto result = store->importFiles({source}, "inbox", false);
        for (const auto& item : store->fetchAllItems())
            if (item.managedPath == result.importedPaths.at(0)) return item;
        throw std::runtime_error("not imported");
    }
    GalleryThumbnailKind load(const VaultItem& item) {
        std::optional<GalleryThumbnailKind> kind;
        shell->loadThumbnail(item, [&](GalleryThumbnailKind k) { kind = k; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return kind.has_value(); }, 60'000));
        return kind.value_or(GalleryThumbnailKind::generic);
    }
    bool hasFile(const VaultItem& item) { return fs::exists(*shell->thumbnailService->layout().thumbnailURL(item.id)); }

    test::TempDir root;
    test::TempDir sources;
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
};

TEST_F(ShellThumbnails, KindsAndPicturesByExtensionAndContent) {
    const VaultItem log = import("server.log", "started\nready\n");
    const VaultItem binary = import("blob.bin", std::string("\0\1\2", 3));
    const VaultItem audio = import("song.mp3", "ID3 not really");
    EXPECT_EQ(load(log), GalleryThumbnailKind::document);  // a plain-text generic file counts as a document
    EXPECT_TRUE(hasFile(log));
    EXPECT_EQ(load(binary), GalleryThumbnailKind::generic);
    EXPECT_FALSE(hasFile(binary));
    EXPECT_EQ(load(audio), GalleryThumbnailKind::audio);
    EXPECT_FALSE(hasFile(audio));
}

TEST_F(ShellThumbnails, GraphRequestsRunOneLoadPerItem) {
    thumbnails::fixture::writePDF(sources / "a.pdf", "graph");
    const VaultItem item = import("a.pdf");
    shell->requestGraphThumbnail(item);
    shell->requestGraphThumbnail(item);
    EXPECT_EQ(shell->graphThumbnailRequests, std::set<std::string>{item.id});
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->graphThumbnailRequests.empty(); }, 60'000));
    EXPECT_TRUE(hasFile(item));
    shell->requestGraphThumbnail(item);  // after it finished: a new load
    EXPECT_EQ(shell->graphThumbnailRequests.size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->graphThumbnailRequests.empty(); }, 60'000));
}

// A graph request that asks to hear back is answered only once the picture is on disk, also when it joins a
// load already under way; each waiter hears once.
TEST_F(ShellThumbnails, GraphRequestsReportDoneOnceThePictureIsWritten) {
    thumbnails::fixture::writePDF(sources / "w.pdf", "waiting");
    const VaultItem item = import("w.pdf");
    std::vector<bool> fileAtDone;
    shell->requestGraphThumbnail(item, [&] { fileAtDone.push_back(hasFile(item)); });
    shell->requestGraphThumbnail(item, [&] { fileAtDone.push_back(hasFile(item)); });
    EXPECT_TRUE(fileAtDone.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->graphThumbnailRequests.empty(); }, 60'000));
    QCoreApplication::processEvents();
    EXPECT_EQ(fileAtDone, (std::vector<bool>{true, true}));
    EXPECT_TRUE(shell->graphThumbnailWaiters.empty());
}

TEST_F(ShellThumbnails, PrewarmFillsBothCachesAndSkipsForeignIDs) {
    thumbnails::fixture::writePDF(sources / "p.pdf", "prewarm");
    const VaultItem pdf = import("p.pdf");
    VaultItem foreign = pdf;
    foreign.id = "abc1";
    bool done = false;
    shell->prewarmGalleryThumbnails({foreign, pdf}, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
    EXPECT_TRUE(thumbnails::ThumbnailMemoryCache::shared().image(QString::fromStdString(pdf.id)));
    const auto framed = thumbnails::GalleryThumbnailMemoryCache::shared().image(
        thumbnails::galleryThumbnailKey(pdf, GalleryThumbnailKind::document));
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->size(), QSize(452, 640));
    EXPECT_FALSE(thumbnails::ThumbnailMemoryCache::shared().image("abc1"));
    // Cancelled before it starts: nothing more is loaded.
    thumbnails::ThumbnailMemoryCache::shared().clear();
    done = false;
    auto stop = shell->prewarmGalleryThumbnails({pdf}, [&] { done = true; });
    stop->request_stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
    EXPECT_FALSE(thumbnails::ThumbnailMemoryCache::shared().image(QString::fromStdString(pdf.id)));
}

// Cancelled while the first item's picture is read and decoded (right after the service announced it): the
// decoded picture and its framed variant are dropped, and the second item is not looked at at all.
TEST_F(ShellThumbnails, APrewarmCancelledWhileDecodingKeepsNothingOfThatItemAndStops) {
    thumbnails::fixture::writePDF(sources / "first.pdf", "first");
    thumbnails::fixture::writePDF(sources / "second.pdf", "second");
    const VaultItem first = import("first.pdf");
    const VaultItem second = import("second.pdf");
    const QString firstID = QString::fromStdString(first.id);
    const QString secondID = QString::fromStdString(second.id);
    bool done = false;
    auto stop = shell->prewarmGalleryThumbnails({first, second}, [&] { done = true; });
    // The service announces the first picture from the prewarm's own worker, before that worker reads the file
    // back: the cancel lands while the worker decodes. The service's own copy in the memory cache goes too, so
    // only what the prewarm would store can show below.
    QObject receiver;
    QObject::connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange,
                     &receiver, [&](const QString& id) {
                         if (id != firstID) return;
                         stop->request_stop();
                         thumbnails::ThumbnailMemoryCache::shared().remove(firstID);
                     });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
    ASSERT_TRUE(hasFile(first));
    EXPECT_FALSE(thumbnails::ThumbnailMemoryCache::shared().image(firstID));
    EXPECT_FALSE(thumbnails::GalleryThumbnailMemoryCache::shared().image(
        thumbnails::galleryThumbnailKey(first, GalleryThumbnailKind::document)));
    EXPECT_FALSE(hasFile(second));
    EXPECT_FALSE(thumbnails::ThumbnailMemoryCache::shared().image(secondID));
}

// A second prewarm over an item both caches hold reads nothing: what the caches hold stays. A new content
// version is another gallery key and gets a framed variant of its own.
TEST_F(ShellThumbnails, APrewarmOfAHeldItemReadsNothingAndANewVersionGetsItsOwnVariant) {
    thumbnails::fixture::writePDF(sources / "p.pdf", "held");
    const VaultItem pdf = import("p.pdf");
    const QString id = QString::fromStdString(pdf.id);
    auto& plain = thumbnails::ThumbnailMemoryCache::shared();
    auto& gallery = thumbnails::GalleryThumbnailMemoryCache::shared();
    const auto prewarm = [&](const VaultItem& item) {
        bool done = false;
        shell->prewarmGalleryThumbnails({item}, [&] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
    };
    prewarm(pdf);
    const auto picture = plain.image(id);
    const QString key = thumbnails::galleryThumbnailKey(pdf, GalleryThumbnailKind::document);
    const auto framed = gallery.image(key);
    ASSERT_TRUE(picture && framed);
    // Marked pictures in both caches: a run that read and decoded the file again would replace them.
    QImage marker(40, 20, QImage::Format_ARGB32_Premultiplied);
    marker.fill(Qt::red);
    plain.setImage(marker, id);
    gallery.setImage(marker, key);
    prewarm(pdf);
    ASSERT_TRUE(plain.image(id) && gallery.image(key));
    EXPECT_TRUE(*plain.image(id) == marker);
    EXPECT_TRUE(*gallery.image(key) == marker);

    VaultItem newer = pdf;
    newer.contentVersion += 1;
    const QString newerKey = thumbnails::galleryThumbnailKey(newer, GalleryThumbnailKind::document);
    ASSERT_NE(newerKey, key);
    ASSERT_FALSE(gallery.image(newerKey));
    prewarm(newer);
    ASSERT_TRUE(gallery.image(newerKey));
    EXPECT_FALSE(*gallery.image(newerKey) == marker);
    EXPECT_TRUE(*gallery.image(key) == marker);
    EXPECT_TRUE(*plain.image(id) == marker);
}

TEST_F(ShellThumbnails, LibraryHooksPrepareAndRemove) {
    thumbnails::fixture::writePDF(sources / "h.pdf", "hooks");
    const VaultItem item = import("h.pdf");
    ASSERT_TRUE(shell->prepareThumbnailsHook);
    shell->prepareThumbnailsHook({"inbox"});
    EXPECT_TRUE(hasFile(item));
    shell->removeThumbnailHook(item.id);
    EXPECT_FALSE(hasFile(item));
}

// A refresh after the vault folder changed drops the cached picture of a file changed in place and of an item
// that left the list; an untouched file keeps its own.
TEST_F(ShellThumbnails, AFolderRefreshDropsThePicturesOfChangedAndVanishedFilesOnly) {
    const VaultItem changed = import("changed.log", "first words\n");
    const VaultItem untouched = import("untouched.log", "same words\n");
    const VaultItem vanished = import("vanished.log", "gone soon\n");
    for (const VaultItem& item : {changed, untouched, vanished}) {
        ASSERT_EQ(load(item), GalleryThumbnailKind::document) << item.name;
        ASSERT_TRUE(hasFile(item)) << item.name;
    }
    shell->reloadItems(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->items().size() == 3; }, 60'000));
    test::writeFile(store->itemFileURL(changed.id), "other words, written in place\n");
    ASSERT_EQ(store->moveToTrash({vanished.managedPath}).itemIDs, std::vector<std::string>{vanished.id});
    shell->refreshAfterFileSystemChange();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !hasFile(changed) && !hasFile(vanished); }, 60'000));
    EXPECT_TRUE(hasFile(untouched));
}

// A picker cell's picture is work the user asked for: on a busy pool it goes before work of default priority.
TEST_F(ShellThumbnails, ImageChoiceWorkGoesBeforeDefaultWorkOnABusyPool) {
    thumbnails::fixture::writePDF(sources / "p.pdf", "priority");
    const VaultItem item = import("p.pdf");
    std::mutex mutex;
    std::vector<std::string> started;
    const auto record = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        started.push_back(what);
    };
    struct RecordingService : thumbnails::ThumbnailService {
        using ThumbnailService::ThumbnailService;
        std::function<void()> onEnsure;
        void ensureThumbnail(const VaultItem&, const std::filesystem::path&, std::stop_token) override { onEnsure(); }
    };
    auto service = std::make_shared<RecordingService>(store);
    service->onEnsure = [&] { record("choice"); };
    shell->installThumbnailService(service);

    // Every thread of the pool held, then one default job and the cell's work queued behind them.
    auto& pool = platform::WorkerPool::shared();
    std::counting_semaphore<> gate(0);
    std::atomic<unsigned> holding = 0;
    std::vector<platform::TaskHandle<void>> blockers;
    for (unsigned i = 0; i < pool.threadCount(); ++i)
        blockers.push_back(pool.submit(1000, [&](platform::TaskContext&) {
            ++holding;
            gate.acquire();
        }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return holding == pool.threadCount(); }, 60'000));
    auto plain = pool.submit(0, [&](platform::TaskContext&) { record("default"); });
    int done = 0;
    shell->prepareImageChoiceThumbnail(item.id, {}, [&] { ++done; });
    // One thread freed takes the first job in line.
    gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        std::lock_guard lock(mutex);
        return !started.empty();
    }, 60'000));
    gate.release(static_cast<std::ptrdiff_t>(pool.threadCount()) - 1);
    for (const auto& blocker : blockers) blocker.wait();
    plain.wait();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 1; }, 60'000));
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, (std::vector<std::string>{"choice", "default"}));
}

TEST_F(ShellThumbnails, ImageChoiceWorkAnswersALiveShellAndLeavesAGoneOneAlone) {
    thumbnails::fixture::writePDF(sources / "c.pdf", "choice");
    const VaultItem item = import("c.pdf");
    auto& limiter = markdown::MarkdownImageWorkLimiter::shared();
    // A live shell: the picture is made and `done` follows on the main thread.
    int done = 0;
    shell->prepareImageChoiceThumbnail(item.id, {}, [&] { ++done; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 1; }, 60'000));
    EXPECT_TRUE(hasFile(item));
    ASSERT_TRUE(QTest::qWaitFor([&] { return limiter.active() == 0; }, 60'000));

    // A cell's work still waiting for a slot when its shell goes away (the picker closed with the window).
    // The shell's storage is scribbled over once it is gone, so a late use of it fails here at once.
    std::vector<std::max_align_t> storage(sizeof(AppShellState) / sizeof(std::max_align_t) + 1);
    static_assert(alignof(AppShellState) <= alignof(std::max_align_t));
    auto* gone = new (storage.data()) AppShellState(nullptr, false);
    gone->store = store;
    gone->installThumbnailService(shell->thumbnailService);
    for (int i = 0; i < markdown::MarkdownImageWorkLimiter::kCapacity; ++i) limiter.acquire([] {});
    int late = 0;
    gone->prepareImageChoiceThumbnail(item.id, {}, [&] { ++late; });
    ASSERT_EQ(limiter.waiting(), 1u);
    gone->~AppShellState();
    std::memset(static_cast<void*>(storage.data()), 0xA5, sizeof(AppShellState));
    // The slot reaches the waiting work, which runs and ends after the shell.
    for (int i = 0; i < markdown::MarkdownImageWorkLimiter::kCapacity; ++i) limiter.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return limiter.active() == 0 && limiter.waiting() == 0; }, 60'000));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace tessaril
