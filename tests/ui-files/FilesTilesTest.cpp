// The Files page's grid tiles on a real vault: the artwork each kind of file gets (and so where the heart
// sits), the rename field that grows with the name, and the fades along the content's edges.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "tests/ui-files/FilesPageFixture.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/browser/ContentViewportEdgeFade.hpp"
#include "ui/browser/GalleryArtwork.hpp"
#include "ui/files/FilesHeaderRow.hpp"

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
    EXPECT_GT(rename->geometry().top(), cell.top() + 154);  // under the artwork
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

}  // namespace
}  // namespace tessaril
