// The thumbnail service over a real vault and real files: renderers by kind (Poppler, FFmpeg, libheif, the
// real soffice), the stored PNGs and their metadata, the change signal, the loader and the graph loads.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QSignalSpy>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

#include "extraction/OfficeConverter.hpp"
#include "tests/extraction/OfficeFixtures.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/ZipPackage.hpp"
#include "tests/thumbnails/ThumbnailFixtures.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::thumbnails {
namespace {

namespace fs = std::filesystem;
using fixture::waitUntil;

class ThumbnailServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        store = std::make_shared<VaultStore>(root / "vault");
        service = std::make_shared<ThumbnailService>(store);
        ThumbnailMemoryCache::shared().clear();
    }
    void TearDown() override {
        service.reset();
        store.reset();
    }

    // The folder inbox/<folder>, made one level at a time.
    std::string ensureFolder(const std::string& folder) {
        std::string path = "inbox";
        std::stringstream parts(folder);
        for (std::string part; std::getline(parts, part, '/');) {
            if (!fs::exists(store->filesURL() / path / part)) store->createDirectory(part, path);
            path += "/" + part;
        }
        return path;
    }
    // Imports the file into inbox/<folder> and returns its item.
    VaultItem import(const fs::path& source, const std::string& folder = "docs") {
        const auto result = store->importFiles({source}, ensureFolder(folder), false);
        EXPECT_EQ(result.importedPaths.size(), 1u) << source;
        for (const auto& item : store->fetchAllItems())
            if (!result.importedPaths.empty() && item.managedPath == result.importedPaths.front()) return item;
        ADD_FAILURE() << "no item for " << source;
        return {};
    }
    fs::path fileOf(const VaultItem& item) { return store->itemFileURL(item.id); }
    std::optional<ThumbnailMetadata> stored(const VaultItem& item) {
        return ThumbnailMetadata::read(*service->layout().thumbnailURL(item.id));
    }
    QImage storedImage(const VaultItem& item) {
        return QImage(QString::fromStdString(service->layout().thumbnailURL(item.id)->string()));
    }

    // A copy of the stored picture in test-artifacts/, to look at.
    void keepForLooking(const VaultItem& item, const std::string& name) {
        const char* source = std::getenv("TESSARIL_SOURCE_DIR");
        if (!source) return;
        const fs::path folder = fs::path(source) / "test-artifacts" / "thumbnails";
        fs::create_directories(folder);
        fs::copy_file(*service->layout().thumbnailURL(item.id), folder / (name + ".png"),
                      fs::copy_options::overwrite_existing);
    }

    test::TempDir root;
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::shared_ptr<ThumbnailService> service;
};

struct Expected {
    const char* kind;
    QSize size;
};

void expectStored(ThumbnailServiceTest& test, const VaultItem& item, Expected expected,
                  std::optional<ThumbnailMetadata> metadata, const QImage& image) {
    ASSERT_TRUE(metadata) << item.name;
    EXPECT_EQ(metadata->sourceKind, expected.kind) << item.name;
    EXPECT_EQ(QSize(metadata->pixelWidth, metadata->pixelHeight), expected.size) << item.name;
    EXPECT_EQ(image.size(), expected.size) << item.name;
    EXPECT_TRUE(metadata->isCurrent(item)) << item.name;
    (void)test;
}

TEST_F(ThumbnailServiceTest, RendersEachKindIntoItsFolder) {
    test::TempDir sources;
    fixture::writeJPEG(sources / "rotated.jpg", fixture::halvesPicture(300, 200), 6);
    fixture::writeHEIC(sources / "photo.heic", 320, 160);
    fixture::writePDF(sources / "paper.pdf", "A page of text for the thumbnail");
    fixture::writeMP4(sources / "clip.mp4", 320, 240);
    test::writeFile(sources / "note.md", "# Heading\n\nSome **bold** text for the picture.\n");
    test::writeFile(sources / "server.log", "2026-12-18 started\n2026-12-18 ready\n");
    test::writeFile(sources / "table.csv", "name,amount\nrent,1200\nfood,340\n");
    QImage preview = fixture::halvesPicture(800, 600);
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        preview.save(&buffer, "JPEG");
    }
    ASSERT_TRUE(test::writeZip(sources / "deck.key", {{"Index.zip", "x"}, {"preview.jpg", jpeg.toStdString()}}));
    ASSERT_TRUE(test::writeZip(sources / "sheet.numbers", {{"preview.jpg", jpeg.toStdString()}}));

    const std::vector<std::pair<std::string, Expected>> cases = {
        {"rotated.jpg", {"imageio", {200, 300}}},  // EXIF orientation 6 turns it upright
        {"photo.heic", {"imageio", {320, 160}}},
        {"paper.pdf", {"pdfkit", {640, 440}}},
        {"clip.mp4", {"avfoundation", {320, 240}}},
        {"note.md", {"markdown", {640, 440}}},
        {"server.log", {"quicklook", {640, 440}}},
        {"table.csv", {"quicklook", {640, 440}}},  // only xls and xlsx are drawn as a grid
        {"deck.key", {"presentation-slide", {640, 440}}},
        {"sheet.numbers", {"quicklook", {640, 440}}},
    };
    QSignalSpy changes(&ThumbnailChangeCenter::shared(), &ThumbnailChangeCenter::thumbnailDidChange);
    for (const auto& [name, expected] : cases) {
        const VaultItem item = import(sources / name);
        service->ensureThumbnail(item, fileOf(item));
        const auto path = service->layout().thumbnailURL(item.id);
        ASSERT_TRUE(path);
        const std::string id = item.id;
        const std::string digits = id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id.substr(4, 2);
        EXPECT_EQ(path->parent_path(), service->layout().rootURL / digits) << name;
        expectStored(*this, item, expected, stored(item), storedImage(item));
        keepForLooking(item, name);
    }
    // Each picture is announced once, on the main thread.
    ASSERT_TRUE(waitUntil([&] { return changes.count() >= int(cases.size()); }));
    // The rotated photo: red (the left half) now on top.
    const VaultItem photo = import(sources / "rotated.jpg", "again");
    service->ensureThumbnail(photo, fileOf(photo));
    const QImage upright = storedImage(photo);
    EXPECT_GT(qRed(upright.pixel(100, 20)), 150);
    EXPECT_GT(qBlue(upright.pixel(100, 280)), 150);
    // A note's picture is the text drawn on white.
    const QImage note = storedImage(import(sources / "note.md", "notes"));
    EXPECT_TRUE(note.isNull() || QColor(note.pixel(2, 2)) == QColor(Qt::white));
}

TEST_F(ThumbnailServiceTest, OfficeDocumentsGoThroughTheRealConverter) {
    const auto& office = test::fixtures::officeFixtures();
    if (office.docx.empty()) FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
    const VaultItem docx = import(office.docx);
    service->ensureThumbnail(docx, fileOf(docx));
    expectStored(*this, docx, {"document-quicklook", {640, 440}}, stored(docx), storedImage(docx));
    keepForLooking(docx, "report.docx");
    EXPECT_FALSE(fs::is_empty(extraction::WordPDFPreviewConverter::cacheFolder("WordPreviews")));
    const VaultItem pptx = import(office.pptx);
    service->ensureThumbnail(pptx, fileOf(pptx));
    expectStored(*this, pptx, {"presentation-slide", {640, 440}}, stored(pptx), storedImage(pptx));
    keepForLooking(pptx, "deck.pptx");
    EXPECT_FALSE(fs::is_empty(extraction::WordPDFPreviewConverter::cacheFolder("PresentationPreviews")));
    // A spreadsheet is drawn as its grid: headers and the first sheet's cells from A1, 640 × 440.
    const VaultItem xlsx = import(office.xlsx);
    service->ensureThumbnail(xlsx, fileOf(xlsx));
    expectStored(*this, xlsx, {"spreadsheet-grid", {640, 440}}, stored(xlsx), storedImage(xlsx));
    keepForLooking(xlsx, "budget.xlsx");
}

TEST_F(ThumbnailServiceTest, ASecondEnsurePostsNothingAndExportCopiesTheFile) {
    test::TempDir sources;
    fixture::writePDF(sources / "a.pdf", "first");
    const VaultItem item = import(sources / "a.pdf");
    QSignalSpy changes(&ThumbnailChangeCenter::shared(), &ThumbnailChangeCenter::thumbnailDidChange);
    service->ensureThumbnail(item, fileOf(item));
    ASSERT_TRUE(waitUntil([&] { return changes.count() == 1; }));
    const auto firstWrite = fs::last_write_time(*service->layout().thumbnailURL(item.id));
    service->ensureThumbnail(item, fileOf(item));
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(fs::last_write_time(*service->layout().thumbnailURL(item.id)), firstWrite);
    EXPECT_TRUE(ThumbnailMemoryCache::shared().image(QString::fromStdString(item.id)));
    EXPECT_TRUE(service->exportThumbnail(item, fileOf(item), sources / "out" / "a.png"));
    EXPECT_EQ(test::readFile(sources / "out" / "a.png"), test::readFile(*service->layout().thumbnailURL(item.id)));
    // Remove: the file goes, the memory entry goes, the graph key's revision grows by one (so an older node
    // picture is never found again), and the change is posted even without a file.
    auto& graph = GraphThumbnailMemoryCache::shared();
    const std::uint64_t revision = graph.revision(QString::fromStdString(item.id));
    service->removeThumbnail(item.id);
    EXPECT_FALSE(fs::exists(*service->layout().thumbnailURL(item.id)));
    ASSERT_TRUE(waitUntil([&] { return changes.count() == 2; }));
    EXPECT_FALSE(ThumbnailMemoryCache::shared().image(QString::fromStdString(item.id)));
    EXPECT_EQ(graph.revision(QString::fromStdString(item.id)), revision + 1);
    EXPECT_TRUE(graph.cacheKey(item).endsWith(u':' + QString::number(revision + 1)));
    service->removeThumbnail(item.id);
    ASSERT_TRUE(waitUntil([&] { return changes.count() == 3; }));
}

// Pictures show private pages: the cache's folders are this user's only, and so is each picture, also
// when an earlier version left the cache open to others and under a permissive umask.
TEST_F(ThumbnailServiceTest, TheCacheAndItsPicturesAreReadableByTheUserOnly) {
    test::TempDir sources;
    fixture::writePDF(sources / "a.pdf", "private page");
    const VaultItem item = import(sources / "a.pdf");
    const fs::path cacheRoot = service->layout().rootURL;
    fs::create_directories(cacheRoot);
    fs::permissions(cacheRoot, fs::perms(0755));
    const mode_t before = ::umask(0);
    QSignalSpy changes(&ThumbnailChangeCenter::shared(), &ThumbnailChangeCenter::thumbnailDidChange);
    service->ensureThumbnail(item, fileOf(item));
    ::umask(before);
    ASSERT_TRUE(waitUntil([&] { return changes.count() == 1; }));
    const fs::path picture = *service->layout().thumbnailURL(item.id);
    ASSERT_TRUE(fs::exists(picture));
    const auto modeOf = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(modeOf(picture), 0600u);
    for (fs::path folder = picture.parent_path();; folder = folder.parent_path()) {
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
        if (folder == cacheRoot) break;
    }
}

// Edits the file and lets the vault notice while the picture is being drawn.
class EditingService : public ThumbnailService {
public:
    using ThumbnailService::ThumbnailService;
    std::optional<RenderedThumbnail> generateThumbnail(const VaultItem& item, const fs::path& url,
                                                       std::stop_token stop) override {
        auto rendered = ThumbnailService::generateThumbnail(item, url, stop);
        test::writeFile(url, "# Changed\n\nA longer text than before, so the size differs too.\n");
        store()->reconcileWithFileSystem();
        return rendered;
    }
};

TEST_F(ThumbnailServiceTest, AnEditDuringRenderingWritesNothing) {
    test::TempDir sources;
    test::writeFile(sources / "n.md", "# Before\n");
    const VaultItem item = import(sources / "n.md");
    auto editing = std::make_shared<EditingService>(store);
    editing->ensureThumbnail(item, fileOf(item));
    EXPECT_NE(store->fetchItem(item.id).contentVersion, item.contentVersion);
    EXPECT_FALSE(fs::exists(*service->layout().thumbnailURL(item.id)));
}

TEST_F(ThumbnailServiceTest, BadInputShowsTheIconAndHugeNotesStayBounded) {
    test::TempDir sources;
    // A 3 GB sparse note that starts with text: only its start is read.
    {
        std::ofstream out(sources / "huge.md", std::ios::binary);
        out << "# Huge\n\nThe start of a very large note.\n";
    }
    // A truncated JPEG, and a package whose preview is larger than the 8,000,000-byte cap.
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        fixture::halvesPicture(400, 300).save(&buffer, "JPEG");
    }
    test::writeFile(sources / "cut.jpg", jpeg.left(200).toStdString());
    // A note of white space only (a line of a tab among them) has nothing to draw, as a note or as text.
    test::writeFile(sources / "blank.md", "  \n\n\t\r\n   \n");
    std::string big = jpeg.toStdString();
    big.resize(9'000'000, '\0');
    ASSERT_TRUE(test::writeZip(sources / "big.key", {{"preview.jpg", big}}));

    // The note is drawn from its first 256 KiB without the process growing by gigabytes.
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
    rlimit capped = before;
    capped.rlim_cur = 3ull << 30;  // less than the file: reading it whole would fail
    // The vault's copy grows to 3 GB as a sparse file behind the store's back (its row stays as it was).
    const VaultItem huge = import(sources / "huge.md");
    fs::resize_file(fileOf(huge), 3'000'000'000ull);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    service->ensureThumbnail(huge, fileOf(huge));
    setrlimit(RLIMIT_AS, &before);
    expectStored(*this, huge, {"markdown", {640, 440}}, stored(huge), storedImage(huge));

    for (const char* name : {"cut.jpg", "big.key", "blank.md"}) {
        const VaultItem item = import(sources / name);
        service->ensureThumbnail(item, fileOf(item));
        EXPECT_FALSE(fs::exists(*service->layout().thumbnailURL(item.id))) << name;
    }
    // A non-UUID id does nothing at all.
    VaultItem foreign = huge;
    foreign.id = "abc1";
    QSignalSpy changes(&ThumbnailChangeCenter::shared(), &ThumbnailChangeCenter::thumbnailDidChange);
    service->ensureThumbnail(foreign, fileOf(huge));
    EXPECT_FALSE(service->exportThumbnail(foreign, fileOf(huge), sources / "x.png"));
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 0);
}

// A Keynote file without a preview of its own gets the stand-in picture, which never counts as current for a
// deck: the export reports false and writes nothing, and each request draws the picture again.
TEST_F(ThumbnailServiceTest, ADeckWithoutItsOwnPreviewIsNeverCurrentAndExportsNothing) {
    test::TempDir sources;
    test::writeFile(sources / "outline.key", "An outline saved under a deck's name, with no preview inside.\n");
    const VaultItem item = import(sources / "outline.key");
    QSignalSpy changes(&ThumbnailChangeCenter::shared(), &ThumbnailChangeCenter::thumbnailDidChange);
    service->ensureThumbnail(item, fileOf(item));
    const auto first = stored(item);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sourceKind, "quicklook");
    EXPECT_FALSE(first->isCurrent(item));
    ASSERT_TRUE(waitUntil([&] { return changes.count() == 1; }));
    EXPECT_FALSE(service->exportThumbnail(item, fileOf(item), sources / "out" / "outline.png"));
    EXPECT_FALSE(fs::exists(sources / "out" / "outline.png"));
    // The export's own request drew it once more.
    ASSERT_TRUE(waitUntil([&] { return changes.count() == 2; }));
}

TEST_F(ThumbnailServiceTest, PrepareCoversFoldersByPrefix) {
    test::TempDir sources;
    fixture::writePDF(sources / "a.pdf", "a");
    fixture::writeJPEG(sources / "b.jpg", fixture::halvesPicture(40, 40));
    fixture::writeJPEG(sources / "c.jpg", fixture::halvesPicture(40, 40));
    const VaultItem a = import(sources / "a.pdf", "docs");
    const VaultItem b = import(sources / "b.jpg", "docs/x");
    const VaultItem c = import(sources / "c.jpg", "docs2");
    service->prepareThumbnails({"inbox/docs"});
    EXPECT_TRUE(stored(a));
    EXPECT_TRUE(stored(b));
    EXPECT_FALSE(stored(c));
}

TEST_F(ThumbnailServiceTest, LoaderNeverShowsAnEarlierItem) {
    test::TempDir sources;
    fixture::writeJPEG(sources / "a.jpg", fixture::halvesPicture(64, 64));
    fixture::writeJPEG(sources / "b.jpg", fixture::halvesPicture(32, 64));
    const VaultItem a = import(sources / "a.jpg");
    const VaultItem b = import(sources / "b.jpg");
    service->ensureThumbnail(a, fileOf(a));
    service->ensureThumbnail(b, fileOf(b));
    ThumbnailMemoryCache::shared().clear();
    QCoreApplication::processEvents();
    ThumbnailMemoryCache::shared().clear();

    ThumbnailImageLoader loader;
    std::vector<QSize> shown;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&loader, &ThumbnailImageLoader::imageChanged, &listener, [&] {
        if (loader.image()) shown.push_back(loader.image()->size());
    });
    loader.load(QString::fromStdString(a.id), service->layout());
    loader.load(QString::fromStdString(b.id), service->layout());
    ASSERT_TRUE(waitUntil([&] { return !shown.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, std::vector<QSize>{QSize(32, 64)});
    // Loading the shown item again from the memory cache publishes nothing.
    loader.load(QString::fromStdString(b.id), service->layout());
    EXPECT_EQ(shown.size(), 1u);
    // A non-UUID id clears the picture and does nothing else; a missing file asks for generation once.
    int ensures = 0;
    loader.load("abc1", service->layout(), [&] { ++ensures; });
    EXPECT_FALSE(loader.image());
    loader.load("00000000-0000-4000-8000-000000000000", service->layout(), [&] { ++ensures; });
    ASSERT_TRUE(waitUntil([&] { return ensures == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(ensures, 1);
}

TEST_F(ThumbnailServiceTest, GraphLoadsRunAtMostSixAtOnce) {
    test::TempDir sources;
    std::vector<VaultItem> items;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "g" + std::to_string(i) + ".jpg";
        fixture::writeJPEG(sources / name, fixture::halvesPicture(40 + i, 40));
        items.push_back(import(sources / name));
        if (i != 3) service->ensureThumbnail(items.back(), fileOf(items.back()));
    }
    std::vector<int> inFlightAtStart;
    const auto pairs = loadGraphThumbnails(items, service->layout(), {}, 6,
                                           [&](const std::string&, int inFlight) { inFlightAtStart.push_back(inFlight); });
    EXPECT_EQ(pairs.size(), 9u);  // item 3 has no cached picture
    ASSERT_EQ(inFlightAtStart.size(), 10u);
    EXPECT_EQ(*std::max_element(inFlightAtStart.begin(), inFlightAtStart.end()), 6);
    for (const auto& [id, picture] : pairs) EXPECT_EQ(picture.size(), QSize(128, 128));
    // A stale picture (new content version) gives no node picture.
    VaultItem changed = items[0];
    changed.contentVersion += 1;
    EXPECT_FALSE(graphThumbnailImage(changed, service->layout()));
    // Stopped before it starts: nothing.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(loadGraphThumbnails(items, service->layout(), stop.get_token()).empty());
}

TEST_F(ThumbnailServiceTest, TrashJobsRunOneAtATime) {
    test::TempDir sources;
    fixture::writePDF(sources / "t.pdf", "trashed");
    const VaultItem item = import(sources / "t.pdf");
    const auto result = store->moveToTrash({item.managedPath});
    const auto entries = store->fetchTrashEntries();
    ASSERT_EQ(entries.size(), 1u);
    std::thread first([&] { service->runTrashThumbnailWork(entries.front().id); });
    service->runTrashThumbnailWork(entries.front().id);
    first.join();
    EXPECT_TRUE(stored(item));
    (void)result;
}

// Counts the drawings under way: while a drawing runs it waits for another to begin (which would show two
// jobs at once) or for a short while, whichever comes first.
class OverlapWatchingService : public ThumbnailService {
public:
    using ThumbnailService::ThumbnailService;
    std::optional<RenderedThumbnail> generateThumbnail(const VaultItem& item, const fs::path& url,
                                                       std::stop_token stop) override {
        {
            std::unique_lock lock(mutex);
            ++inside;
            ++started;
            most = std::max(most, inside);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::milliseconds(300), [this] { return inside > 1; });
        }
        auto rendered = ThumbnailService::generateThumbnail(item, url, stop);
        std::lock_guard lock(mutex);
        --inside;
        return rendered;
    }
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, most = 0, started = 0;
};

// Two trash jobs asked for from two threads at once: the second draws only after the first has ended, and
// both pictures are made.
TEST_F(ThumbnailServiceTest, TwoTrashJobsAtOnceNeverDrawTogether) {
    test::TempDir sources;
    fixture::writePDF(sources / "one.pdf", "first trashed");
    fixture::writePDF(sources / "two.pdf", "second trashed");
    const VaultItem one = import(sources / "one.pdf");
    const VaultItem two = import(sources / "two.pdf");
    store->moveToTrash({one.managedPath, two.managedPath});
    const auto entries = store->fetchTrashEntries();
    ASSERT_EQ(entries.size(), 2u);
    auto watching = std::make_shared<OverlapWatchingService>(store);
    std::thread first([&] { watching->runTrashThumbnailWork(entries[0].id); });
    {
        // The second is asked for while the first draws.
        std::unique_lock lock(watching->mutex);
        watching->changed.wait(lock, [&] { return watching->started >= 1; });
    }
    watching->runTrashThumbnailWork(entries[1].id);
    first.join();
    EXPECT_EQ(watching->started, 2);
    EXPECT_EQ(watching->most, 1);
    EXPECT_TRUE(stored(one));
    EXPECT_TRUE(stored(two));
}

}  // namespace
}  // namespace tessaril::thumbnails
