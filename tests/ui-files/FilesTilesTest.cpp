// The Files page's grid tiles on a real vault: the artwork each kind of file gets (and so where the heart
// sits), the rename field that grows with the name, and the fades along the content's edges.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "platform/Uuid.hpp"
#include "tests/ui-files/FilesPageFixture.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/BrowserInfoCard.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/browser/ContentViewportEdgeFade.hpp"
#include "ui/browser/GalleryArtwork.hpp"
#include "ui/files/FilesGalleryView_impl.hpp"
#include "ui/files/FilesHeaderRow.hpp"
#include "ui/kit/FileIconView.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using test::FilesPage;

TEST_F(FilesPage, DocumentAndAudioTilesCarryTheHeartOnTheirArtworkIconsDoNot) {
    // No thumbnail service: nothing gets a picture, so only the paper sheet and the music tile are artwork.
    fs::create_directories(store->filesURL() / "inbox/x/Folder");
    test::writeFile(store->filesURL() / "inbox/x/report.pdf", "%PDF-1.4 not really");
    test::writeFile(store->filesURL() / "inbox/x/song.mp3", std::string(300, '\x7f'));
    test::writeFile(store->filesURL() / "inbox/x/photo.png", std::string(300, '\x01'));
    test::writeFile(store->filesURL() / "inbox/x/blob.bin", std::string("\0\1\2\3\xff\xfe", 6) + std::string(200, '\0'));
    reload();
    open();
    auto* heart = view->findChild<QToolButton*>("item.favorite.quick");
    ASSERT_TRUE(heart);
    std::map<std::string, std::string> ids;
    for (const auto& entry : view->visibleEntries())
        ids[entry.isFolder() ? "Folder" : entry.item().name] = entry.selectionID();
    const auto heartShownFor = [&](const std::string& name) {
        view->selectEntry(ids.at(name));
        // The shell classifies the files on the worker pool; give it the time it needs.
        QTest::qWait(50);
        view->browserView()->viewport()->repaint();
        return heart->isVisible();
    };
    struct Case {
        const char* name;
        bool heart;
    };
    for (const auto& c : std::vector<Case>{{"report.pdf", true}, {"song.mp3", true}, {"photo.png", false},
                                           {"blob.bin", false}, {"Folder", false}}) {
        if (c.heart)
            EXPECT_TRUE(QTest::qWaitFor([&] { return heartShownFor(c.name); }, 30'000)) << c.name;
        else
            EXPECT_TRUE(QTest::qWaitFor([&] { return !heartShownFor(c.name); }, 30'000)) << c.name;
    }
    // The heart sits 10 in from the sheet's leading edge: the sheet is a portrait page narrower than the tile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return heartShownFor("report.pdf"); }, 30'000));
    std::optional<int> index;
    const auto entries = view->visibleSelectionIDs();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == ids.at("report.pdf")) index = int(i);
    ASSERT_TRUE(index);
    const QRect cell = view->browserView()->cellRectInViewport(*index);
    const double sheetWidth = (154 - 8) / std::sqrt(2.0);
    const double sheetLeft = cell.center().x() - sheetWidth / 2;
    EXPECT_NEAR(heart->geometry().center().x(), sheetLeft + 10 + 10, 2.5);
    EXPECT_TRUE(cell.contains(heart->geometry()));
    picture("files-tile-kinds-en-light");
}

// A tile still showing the system icon takes it from the extension alone: a name that a desktop type claims by
// itself ("README" is a read-me text) without an extension shows the generic icon, as an unknown extension does.
TEST_F(FilesPage, ATileIconFollowsTheExtensionNotTheWholeName) {
    // A small icon theme of our own whose read-me and generic icons differ in colour.
    const fs::path themes = root / "icons";
    test::writeFile(themes / "TileIconTest/index.theme",
                    "[Icon Theme]\nName=TileIconTest\nDirectories=mimetypes\n\n"
                    "[mimetypes]\nSize=64\nType=Scalable\nMinSize=8\nMaxSize=512\n");
    const auto icon = [&](const char* name, QColor colour) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString((themes / "TileIconTest/mimetypes" / name).string())));
    };
    fs::create_directories(themes / "TileIconTest/mimetypes");
    icon("text-x-readme.png", Qt::red);
    icon("text-x-generic.png", Qt::red);
    icon("application-octet-stream.png", Qt::blue);
    icon("application-x-generic.png", Qt::blue);
    (void)ui::systemFileIcon("settles.txt", std::nullopt);  // the app's own choice of theme is made first
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QIcon::setThemeSearchPaths(QStringList{QString::fromStdString(themes.string())} + searchPaths);
    QIcon::setThemeName("TileIconTest");
    struct Restore {
        QStringList paths;
        QString name;
        ~Restore() {
            QIcon::setThemeSearchPaths(paths);
            QIcon::setThemeName(name);
        }
    } restore{searchPaths, themeName};

    const std::string binary = std::string("\0\1\2\3\xff\xfe", 6) + std::string(200, '\0');
    test::writeFile(store->filesURL() / "inbox/x/README", binary);
    test::writeFile(store->filesURL() / "inbox/x/notes.qqzv", binary);
    reload();
    open();
    auto* heart = view->findChild<QToolButton*>("item.favorite.quick");
    ASSERT_TRUE(heart);
    std::map<std::string, int> index;
    const auto entries = view->visibleEntries();
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].isFolder()) index[entries[i].item().name] = int(i);
    ASSERT_EQ(index.size(), 2u);
    // Both resolve as generic files without a picture: the icon, no heart.
    for (const auto& [name, i] : index)
        EXPECT_TRUE(QTest::qWaitFor([&, name = name] {
            view->selectEntry(view->visibleSelectionIDs()[size_t(index.at(name))]);
            QTest::qWait(50);
            view->browserView()->viewport()->repaint();
            return !heart->isVisible();
        }, 30'000)) << name;
    view->selection() = {};
    view->browserView()->viewport()->repaint();
    const QImage shot = view->browserView()->viewport()->grab().toImage();
    const auto centre = [&](const std::string& name) {
        const QRect art = ui::files::detail::tileArtworkRect(view->browserView()->cellRectInViewport(index.at(name)));
        return shot.pixelColor(art.center() * shot.devicePixelRatio());
    };
    EXPECT_EQ(centre("notes.qqzv"), QColor(Qt::blue));
    EXPECT_EQ(centre("README"), QColor(Qt::blue));
}

// Every tile whose artwork shows carries its heart, not only the hovered or selected one: filled in the
// accent colour for a favourite, an outline in the secondary colour otherwise.
TEST_F(FilesPage, EveryTileWithArtworkShowsItsHeartAtRest) {
    test::writeFile(store->filesURL() / "inbox/x/a.pdf", "%PDF-1.4 not really");
    test::writeFile(store->filesURL() / "inbox/x/b.pdf", "%PDF-1.4 not really");
    reload();
    std::string favouriteID;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "a.pdf") favouriteID = item.id;
    shell->toggleFavorite(favouriteID);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const auto& item : shell->items())
            if (item.id == favouriteID) return item.isFavorite;
        return false;
    }, 30'000));
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    view->selection() = {};
    QTest::qWait(50);
    auto* heart = view->findChild<QToolButton*>("item.favorite.quick");
    ASSERT_TRUE(heart);
    // The heart's place on each paper sheet: 10 in from its leading edge and 30 above its foot.
    // Pixels near `colour` (or, without one, any ink darker than the white sheet) in the heart's place.
    const auto heartPixels = [&](int index, std::optional<QColor> colour) {
        view->browserView()->viewport()->repaint();
        const QImage shot = view->browserView()->viewport()->grab().toImage();
        const QRect cell = view->browserView()->cellRectInViewport(index);
        const QRectF sheet = ui::browser::galleryPaperSheet(QRectF(ui::files::detail::tileArtworkRect(cell)));
        const QRect place(int(sheet.left()) + 6, int(sheet.bottom()) - 34, 28, 28);
        int count = 0;
        const qreal ratio = shot.devicePixelRatio();
        for (int y = place.top(); y <= place.bottom(); ++y)
            for (int x = place.left(); x <= place.right(); ++x) {
                const QColor pixel = shot.pixelColor(int(x * ratio), int(y * ratio));
                if (!colour) {
                    count += pixel.lightness() < 200;
                    continue;
                }
                if (std::abs(pixel.red() - colour->red()) + std::abs(pixel.green() - colour->green()) +
                        std::abs(pixel.blue() - colour->blue()) < 40)
                    ++count;
            }
        return count;
    };
    const QColor accent = ui::palette::accent();
    EXPECT_FALSE(heart->isVisible());  // nothing hovered or selected: the hearts are the tiles' own
    EXPECT_GT(heartPixels(0, accent), 10);  // a.pdf, the favourite
    EXPECT_EQ(heartPixels(1, accent), 0);   // b.pdf
    EXPECT_GT(heartPixels(1, std::nullopt), 3);          // its outline
    picture("files-hearts-at-rest-en-light");
}

// An information card's name and values are text a person can select; a folder's card shows the refresh of
// its size with an indicator and the note saying so, then the recorded size and the note on its source.
TEST_F(FilesPage, InfoCardFactsAreSelectableAndAFolderCardShowsItsSizeRefresh) {
    fs::create_directories(store->filesURL() / "inbox/x/Projects");
    test::writeFile(store->filesURL() / "inbox/x/Projects/plan.txt", std::string(1500, 'p'));
    test::writeFile(store->filesURL() / "inbox/x/memo.txt", "memo");
    reload();
    open();
    view->showInfo(ui::browser::BrowserInfoTarget{std::string("inbox/x/Projects")});
    ASSERT_EQ(view->infoCards().size(), 1u);
    auto* card = view->infoCards().front();
    auto* indicator = card->findChild<QWidget*>("browser.info.refreshing");
    auto* note = card->findChild<QLabel*>("browser.info.sizeNote");
    ASSERT_TRUE(indicator && note);
    // The refresh runs in the background: at first the card says so.
    ASSERT_TRUE(card->isRefreshingFolderSize());
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_EQ(note->text().toStdString(), L10n::localizedString("正在后台更新大小…", "en"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->isRefreshingFolderSize(); }, 30'000));
    EXPECT_FALSE(indicator->isVisible());
    EXPECT_EQ(note->text().toStdString(), L10n::localizedString("大小来自数据库记录，不含回收站项目", "en"));
    // The total size row shows the refreshed record, and each value is a selectable label.
    const auto rows = card->rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[1].second, QStringLiteral("—"));
    for (const auto& [label, value] : rows) {
        bool found = false;
        for (auto* shown : card->findChildren<QLabel*>())
            if (shown->text() == value && (shown->textInteractionFlags() & Qt::TextSelectableByMouse)) found = true;
        EXPECT_TRUE(found) << value.toStdString();
    }
    auto* name = card->findChild<QLabel*>("browser.info.name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "Projects");
    EXPECT_TRUE(name->textInteractionFlags() & Qt::TextSelectableByMouse);
    picture("files-info-card-folder-en-light");
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    view->update();
    card->update();
    QTest::qWait(20);
    picture("files-info-card-folder-en-dark");
    // A folder the vault has no size for shows an em dash, with the indicator, while its refresh runs.
    ui::browser::BrowserInfoCard unrecorded(*shell, ui::browser::BrowserInfoTarget{std::string("inbox/x/Unrecorded")}, nullptr);
    ASSERT_EQ(shell->directorySizeCache().count("inbox/x/Unrecorded"), 0u);
    EXPECT_TRUE(unrecorded.isRefreshingFolderSize());
    EXPECT_EQ(unrecorded.rows().at(1).second, QStringLiteral("—"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !unrecorded.isRefreshingFolderSize(); }, 30'000));
}

// The close symbol of a card takes the secondary text colour of the look in force, also after a switch.
TEST_F(FilesPage, AnInfoCardsCloseSymbolFollowsTheAppearance) {
    make({"memo.txt"});
    open();
    ASSERT_FALSE(view->visibleEntries().empty());
    view->showInfo(ui::browser::BrowserInfoTarget{view->visibleEntries().front().item()});
    ASSERT_EQ(view->infoCards().size(), 1u);
    auto* card = view->infoCards().front();
    auto* close = card->findChild<QToolButton*>("browser.info.close");
    ASSERT_TRUE(close);
    // The colour of the symbol's most opaque pixel.
    const auto symbolColour = [&] {
        const QImage image = close->icon().pixmap(QSize(10, 10)).toImage().convertToFormat(QImage::Format_ARGB32);
        QColor best(0, 0, 0, 0);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > best.alpha()) best = image.pixelColor(x, y);
        return best;
    };
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        ui::setCurrentAppearance(look);
        card->repaint();
        const QColor shown = symbolColour(), expected = ui::palette::secondaryText(look);
        EXPECT_NEAR(shown.red(), expected.red(), 3) << int(look);
        EXPECT_NEAR(shown.green(), expected.green(), 3) << int(look);
        EXPECT_NEAR(shown.blue(), expected.blue(), 3) << int(look);
    }
}

TEST_F(FilesPage, TheRenameFieldGrowsWithTheNameAndSitsOverTheTilesNameArea) {
    make({"a-rather-long-file-name-that-keeps-going-well-past-one-line-of-the-field.txt", "b.txt"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    view->selectEntry(ids[0]);
    key(Qt::Key_Return);
    ASSERT_TRUE(view->inlineRenameID());
    auto* rename = view->renameView();
    ASSERT_TRUE(rename && rename->isVisible());
    EXPECT_GT(rename->lineCount(), 1);
    EXPECT_LE(rename->lineCount(), ui::browser::BrowserInlineRenameView::maximumLines);
    const QRect cell = view->browserView()->cellRectInViewport(0);
    EXPECT_NEAR(rename->geometry().center().x(), cell.center().x(), 2);
    // The field's border begins where the selected tile's name area does: padding 5, artwork 154, gap 6, and
    // the 1 above a selected name (the view keeps 2 around the field for its glow).
    EXPECT_EQ(rename->geometry().top() + 2, cell.top() + 5 + 154 + 6 + 1);
    EXPECT_EQ(view->findChild<QLabel*>("files.renameExtension")->text(), ".txt");
    picture("files-rename-long-en-light");
    // A short draft shrinks the field back to one line.
    view->renameField()->setText("short");
    EXPECT_EQ(rename->lineCount(), 1);
    QTest::keyClick(view->renameField(), Qt::Key_Escape);
    EXPECT_FALSE(view->inlineRenameID());
    EXPECT_FALSE(rename->isVisible());
    // In the list the field is a row's width.
    state->setViewMode(ui::browser::FilesViewMode::list);
    QTest::qWait(20);
    view->beginInlineRename(ids[1]);
    EXPECT_EQ(view->renameField()->width(), ui::browser::BrowserInlineRenameView::listWidth - 16);
    picture("files-rename-list-en-light");
    view->cancelInlineRename();
    // The other look and language, with a Chinese name that wraps.
    make({"二〇二六年第四季度财务汇总报告最终版本已审阅并签字确认.docx"}, "zh");
    language("zh-Hans-CN");
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    platform::SettingsStore::standard()->set("filesViewMode", "grid");
    state.reset();
    open("zh");
    view->selectEntry(view->visibleSelectionIDs().front());
    key(Qt::Key_Return);
    ASSERT_TRUE(view->inlineRenameID());
    EXPECT_GT(view->renameView()->lineCount(), 1);
    picture("files-rename-long-zh-dark");
    view->cancelInlineRename();
}

TEST_F(FilesPage, TheContentFadesAtItsEdgesWithoutCatchingClicks) {
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("file-" + std::to_string(100 + i) + ".txt");
    make(many);
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(look);
        open();
        auto* fade = view->edgeFade();
        ASSERT_TRUE(fade);
        auto* viewport = view->browserView()->viewport();
        EXPECT_EQ(fade->geometry(), viewport->rect());
        EXPECT_EQ(ui::browser::ContentViewportEdgeFade::edgeColor(), ui::palette::themeChromeColor(look));
        // A press in the bottom fade on a tile reaches the browser and selects that tile.
        const QPoint bottom(viewport->width() / 2, viewport->height() - 6);
        EXPECT_NE(viewport->childAt(bottom), fade);
        const auto index = view->browserView()->indexAt(bottom);
        ASSERT_TRUE(index);
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, bottom);
        EXPECT_EQ(view->selection().ids, std::set<std::string>{view->visibleSelectionIDs()[size_t(*index)]});
        view->resize(800, 500);
        EXPECT_EQ(fade->geometry(), viewport->rect());
        picture(std::string("files-edge-fade-") + (look == ui::ThemeAppearance::dark ? "dark" : "light"));
    }
}

TEST_F(FilesPage, APageAtRestWithTheHeartShownSchedulesNoFurtherPaints) {
    test::writeFile(store->filesURL() / "inbox/x/report.pdf", "%PDF-1.4 not really");
    reload();
    open();
    auto* heart = view->findChild<QToolButton*>("item.favorite.quick");
    ASSERT_TRUE(heart);
    view->selectEntry(view->visibleSelectionIDs().at(0));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            view->browserView()->viewport()->repaint();
            return heart->isVisible();
        },
        30'000));
    // Whatever the first paints asked for is painted; from then on a paint must not ask for another.
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++paints;
            return false;
        }
    } viewport, header, button;
    view->browserView()->viewport()->installEventFilter(&viewport);
    view->headerRow()->installEventFilter(&header);
    heart->installEventFilter(&button);
    for (int round = 0; round < 20; ++round) QCoreApplication::processEvents();
    EXPECT_EQ(viewport.paints, 0);
    EXPECT_EQ(header.paints, 0);
    EXPECT_EQ(button.paints, 0);
}

// List rows stand over a divider that begins 50 points in, past the artwork; the row above it keeps its 40
// points, and folder sizes read as the rest of the app writes byte counts.
TEST_F(FilesPage, ListRowsSitOverADividerFromTheName) {
    make({"Sub", "Sub/c.pdf", "a.pdf", "b.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    state->setViewMode(ui::browser::FilesViewMode::list);
    QTest::qWait(20);
    auto* viewport = view->browserView()->viewport();
    const QRect cell = view->browserView()->cellRectInViewport(1);
    ASSERT_EQ(cell.height(), 41);
    const QImage image = viewport->grab().toImage();
    const auto at = [&](int x, int y) { return image.pixelColor(QPoint(x, y) * image.devicePixelRatio()); };
    const QColor background = at(cell.right() - 4, cell.top() + 20);
    EXPECT_NE(at(cell.right() - 4, cell.top() + 40), background);   // the divider, to the trailing edge
    EXPECT_NE(at(cell.left() + 60, cell.top() + 40), background);
    EXPECT_EQ(at(cell.left() + 30, cell.top() + 40), background);   // not under the artwork
    EXPECT_EQ(at(cell.right() - 4, cell.top() + 39), background);   // the row itself ends above it
    picture("files-list-dividers-en-light");
    // A folder's size: "…" until the store has it, then the app's byte count text.
    EXPECT_EQ(ui::files::detail::folderSizeText(*shell, "inbox/x/Nowhere"), QStringLiteral("…"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto& sizes = shell->directorySizeCache();
        auto it = sizes.find("inbox/x/Sub");
        return it != sizes.end() && it->second.byteCount && !it->second.isPending;
    }, 60'000));
    const auto bytes = *shell->directorySizeCache().at("inbox/x/Sub").byteCount;
    EXPECT_EQ(ui::files::detail::folderSizeText(*shell, "inbox/x/Sub"),
              QString::fromStdString(L10n::byteCountString(bytes)));
}

// A folder's size text: "…" while the size is unknown or being worked out again (even with an older count in
// hand), else the app's byte count text.
TEST_F(FilesPage, AFolderSizeShowsAnEllipsisUntilItsCountIsSettled) {
    struct Case {
        const char* what;
        std::optional<DirectorySizeCacheRecord> record;
        std::optional<std::int64_t> shownBytes;  // none: "…"
    };
    const std::vector<Case> cases = {
        {"no record", std::nullopt, std::nullopt},
        {"pending without a count", DirectorySizeCacheRecord{std::nullopt, true}, std::nullopt},
        {"pending with an older count", DirectorySizeCacheRecord{4096, true}, std::nullopt},
        {"settled", DirectorySizeCacheRecord{4096, false}, 4096},
        {"settled at zero", DirectorySizeCacheRecord{0, false}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, DirectorySizeCacheRecord> sizes;
        if (c.record) sizes["inbox/x/Sub"] = *c.record;
        shell->directorySizeCache = sizes;
        EXPECT_EQ(ui::files::detail::folderSizeText(*shell, "inbox/x/Sub"),
                  c.shownBytes ? QString::fromStdString(L10n::byteCountString(*c.shownBytes)) : QStringLiteral("…"));
    }
}

// The list row's three columns: kind, then the modification day (or, with a filter on, the folder the file
// lies in), then the size; a folder's row names it a folder, leaves the middle empty and gives its size.
TEST_F(FilesPage, ListRowColumnsForFoldersFilesWithoutAnExtensionAndTopLevelFiles) {
    const auto file = [](std::string name, std::string extension, std::string managedPath) {
        VaultItem item;
        item.id = "id-" + name;
        item.itemKind = "file";
        item.name = std::move(name);
        item.fileExtension = std::move(extension);
        item.managedPath = std::move(managedPath);
        item.sizeBytes = 2048;
        item.fileModifiedAt = 1'700'000'000'000;
        return ui::files::VisibleEntry{std::make_shared<const VaultItem>(item)};
    };
    const ui::files::VisibleEntry folder{std::string("inbox/x/Projects")};
    const ui::files::VisibleEntry readme = file("README", "", "inbox/x/README");
    const ui::files::VisibleEntry pdf = file("a.pdf", "pdf", "inbox/x/a.pdf");
    const ui::files::VisibleEntry topLevel = file("b.pdf", "pdf", "b.pdf");
    const std::string size = L10n::byteCountString(2048);
    const std::string day = "<day>";  // the modification day as the language writes it
    struct Case {
        const char* language;
        bool filtered;
        const ui::files::VisibleEntry* entry;
        std::vector<std::string> columns;
    };
    const std::vector<Case> cases{
        {"en-US", false, &folder, {"Folders", "", "…"}},  // no size known yet
        {"en-US", false, &readme, {"File", day, size}},
        {"zh-Hans-CN", false, &readme, {"文件", day, size}},
        {"en-US", false, &pdf, {"PDF", day, size}},
        {"en-US", true, &pdf, {"PDF", "inbox/x", size}},
        {"en-US", true, &topLevel, {"PDF", "", size}},  // at the top of the tree: no folder to name
        {"en-US", true, &folder, {"Folders", "", "…"}},
    };
    for (const Case& c : cases) {
        language(c.language);
        searchFacet(*shell).setFavoritesOnly(c.filtered);
        ASSERT_EQ(shell->hasActiveItemFilter(), c.filtered);
        std::vector<std::string> expected = c.columns;
        if (expected[1] == day) {
            expected[1] = pdf.item().modifiedDateShortText();
            ASSERT_FALSE(expected[1].empty());
        }
        EXPECT_EQ(ui::files::detail::listColumnTexts(*shell, *c.entry), expected)
            << c.language << " " << (c.entry->isFolder() ? c.entry->folderPath() : c.entry->item().name) << " " << c.filtered;
    }
    searchFacet(*shell).setFavoritesOnly(false);
}

// An item picture view (an information card's icon) asks its owner for a picture only when it loads on screen
// and finds none in memory or on disk: a change notice for its item reloads without asking, a notice for
// another item does nothing, and a view taken off the screen while it loads asks nothing until it is back.
TEST_F(FilesPage, AThumbnailViewAsksForAMissingPictureOnlyWhenItLoadsOnScreen) {
    QWidget host;
    host.resize(100, 100);
    auto* picture = new ui::browser::CachedThumbnailView(*shell, 26, &host);
    int asked = 0;
    picture->setCacheMissAction([&] { ++asked; });
    VaultItem first;
    first.id = platform::randomUUID();
    first.name = "first.png";
    first.fileExtension = "png";
    VaultItem second = first;
    second.id = platform::randomUUID();
    const auto settle = [] { QTest::qWait(200); };  // room for a disk read and its answer
    picture->setItem(first);
    settle();
    EXPECT_EQ(asked, 0) << "off screen";
    host.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked == 1; }, 10'000)) << "shown";
    thumbnails::ThumbnailChangeCenter::shared().post(QString::fromStdString(first.id));
    thumbnails::ThumbnailChangeCenter::shared().post(QString::fromStdString(second.id));
    settle();
    EXPECT_EQ(asked, 1) << "change notices";
    picture->setItem(second);
    host.hide();
    settle();
    EXPECT_EQ(asked, 1) << "taken off the screen while loading";
    host.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked == 2; }, 10'000)) << "back on screen";
}

}  // namespace
}  // namespace tessaril
