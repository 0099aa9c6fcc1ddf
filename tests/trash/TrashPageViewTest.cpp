// The Trash page over a real vault in temporary XDG folders, offscreen, found by object names: the listing
// and its counts, the empty state, restoring, the confirmation of emptying the trash (only the entries of the
// request go), the one countdown timer of the visible cells, the preview panel through Space, arrows and the
// context menu's Quick Look, and pictures in both looks and languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QEnterEvent>
#include <QGraphicsEffect>
#include <QImage>
#include <QPainter>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Concurrency.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/detail/PreviewWindow.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/DestructiveMenuItems.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/trash/TrashEntryCells.hpp"
#include "ui/trash/TrashPageView.hpp"
#include "ui/trash/TrashThumbnails.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An entry of a trashed picture whose item's thumbnail is in the cache folder.
VaultTrashEntry pictureEntry(const std::string& itemID) {
    VaultTrashEntry entry;
    entry.id = "entry";
    entry.name = "photo.png";
    entry.thumbnailItemID = itemID;
    return entry;
}

// Writes the item's thumbnail file, one colour all over.
bool writeThumbnail(const std::string& itemID, QColor colour) {
    const auto path = *thumbnails::ThumbnailCacheLayout::standard().thumbnailURL(itemID);
    fs::create_directories(path.parent_path());
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(colour);
    return picture.save(QString::fromStdString(path.string()), "PNG");
}

class TrashPage : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->dragExportRootURL = store->filesURL();
        shell->libraryClock = &clock;
    }
    void TearDown() override {
        view.reset();
        shell.reset();
        store.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    void trash(const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            fs::create_directories((store->filesURL() / path).parent_path());
            if (path.find('.') == std::string::npos) {
                fs::create_directories(store->filesURL() / path / "inside");
                test::writeFile(store->filesURL() / path / "inside/a.txt", "a");
            } else {
                test::writeFile(store->filesURL() / path, "Trashed " + fs::path(path).filename().string());
            }
        }
        store->reconcileWithFileSystem();
        store->moveToTrash(paths);
        shell->trashEntries = store->fetchTrashEntries();
    }
    ui::TrashPageView& open(QSize size = {900, 560}) {
        view = std::make_unique<ui::TrashPageView>(*shell, state);
        view->resize(size);
        view->show();
        QTest::qWait(30);
        return *view;
    }
    template <typename T>
    T* find(const char* name) {
        return view->findChild<T*>(name);
    }
    ui::browser::VirtualFileBrowser* browser() { return find<ui::browser::VirtualFileBrowser>("trash.list"); }
    // A mouse event on the browser's surface, at a point of its viewport.
    void mouse(QEvent::Type type, QPoint at, Qt::KeyboardModifiers keys = Qt::NoModifier) {
        auto* surface = browser()->viewport();
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), QPointF(surface->mapToGlobal(at)), button, held, keys);
        QApplication::sendEvent(surface, &event);
    }
    void clickAt(QPoint at, Qt::KeyboardModifiers keys = Qt::NoModifier) {
        mouse(QEvent::MouseButtonPress, at, keys);
        mouse(QEvent::MouseButtonRelease, at, keys);
    }
    std::vector<std::string> shownIDs() {
        std::vector<std::string> ids;
        for (const auto& entry : view->sortedEntries()) ids.push_back(entry.id);
        return ids;
    }
    void picture(const std::string& name) {
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(30);
        ASSERT_TRUE(view->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    test::TempDir root{"trash-page"};
    test::ScopedEnvironment environment;
    platform::FakeClock clock{platform::Clock::WallTime(std::chrono::system_clock::now())};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    trash::TrashPageState state;
    std::unique_ptr<ui::TrashPageView> view;
};

TEST_F(TrashPage, TheListingShowsEveryEntryWithItsCountsAndTheEmptyStateWhenThereIsNone) {
    auto& page = open();
    EXPECT_EQ(page.objectName(), "page.trash");
    ASSERT_TRUE(find<QWidget>("trash.emptyState"));
    EXPECT_TRUE(find<QWidget>("trash.emptyState")->isVisible());
    EXPECT_FALSE(find<QPushButton>("trash.empty")->isEnabled());
    EXPECT_EQ(find<QLabel>("trash.countSummary")->text().toStdString(), trash::countSummary({}, {}));

    trash({"inbox/a.pdf", "inbox/b.txt", "inbox/Scans"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser()->isVisible(); }, 5'000));
    EXPECT_FALSE(find<QWidget>("trash.emptyState")->isVisible());
    EXPECT_EQ(browser()->visibleRange(), (std::pair<int, int>{0, 3}));
    EXPECT_TRUE(find<QPushButton>("trash.empty")->isEnabled());
    EXPECT_EQ(find<QLabel>("trash.countSummary")->text().toStdString(), trash::countSummary(shell->trashEntries(), {}));
    const auto folder = std::find_if(shell->trashEntries().begin(), shell->trashEntries().end(),
                                     [](const auto& entry) { return entry.isDirectory; });
    page.selectIDs({folder->id});
    EXPECT_EQ(find<QLabel>("trash.countSummary")->text().toStdString(),
              trash::countSummary(shell->trashEntries(), {folder->id}));
}

// The header's and the empty state's texts and symbols: the retention hint names the 30 days, the empty
// state says the trash is empty, the empty button says what it does, and the count keeps its whole text as
// its tooltip.
TEST_F(TrashPage, TheHeaderAndTheEmptyStateCarryTheirTextsAndSymbols) {
    auto& page = open();
    const auto looked = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); };
    const QString retention = QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedString("trash.retentionHelp", L10n::currentLanguageCode()), {"30"}));
    struct Text {
        const char* objectName;
        std::function<QString(QWidget*)> read;
        QString expected;
    };
    const auto label = [](QWidget* widget) { return static_cast<QLabel*>(widget)->text(); };
    const std::vector<Text> texts{
        {"trash.retentionHint", [](QWidget* widget) { return widget->accessibleName(); }, looked("trash.retentionLabel")},
        {"trash.retentionHint", [](QWidget* widget) { return widget->toolTip(); }, retention},
        {"trash.emptyTitle", label, looked("回收站是空的")},
        {"trash.emptyDescription", label, retention},
        {"trash.empty", [](QWidget* widget) { return static_cast<QPushButton*>(widget)->text(); }, looked("清空")},
        {"trash.empty", [](QWidget* widget) { return widget->toolTip(); }, looked("永久删除回收站中的所有项目")},
        {"trash.countSummary", [](QWidget* widget) { return widget->toolTip(); },
         QString::fromStdString(trash::countSummary({}, {}))},
    };
    for (const auto& expected : texts) {
        auto* widget = find<QWidget>(expected.objectName);
        ASSERT_TRUE(widget) << expected.objectName;
        EXPECT_EQ(expected.read(widget), expected.expected) << expected.objectName;
    }
    struct Symbol {
        const char* objectName;
        const char* symbol;
        int size;
    };
    for (const auto& symbol : {Symbol{"trash.retentionHint", "questionmark.circle", 13}, Symbol{"trash.emptyIcon", "trash", 56}}) {
        auto* shown = find<QLabel>(symbol.objectName);
        ASSERT_TRUE(shown) << symbol.objectName;
        EXPECT_EQ(shown->pixmap().toImage(),
                  ui::Symbols::pixmap(symbol.symbol, symbol.size, ui::palette::secondaryText(), page.devicePixelRatioF()).toImage())
            << symbol.objectName;
    }
}

// A trashed picture is drawn from its thumbnail, which the service's trash lane makes from the trashed file
// when the cache has none; a folder never asks for one.
TEST_F(TrashPage, TheHeaderOffersTheViewModeMenuAndAnEmptyButtonThatIsDimmedWhileTheTrashIsEmpty) {
    open();
    auto* button = find<QPushButton>("trash.empty");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->height(), 18);
    EXPECT_EQ(button->width(),
              static_cast<int>(std::ceil(QFontMetricsF(button->font()).horizontalAdvance(button->text()))) + 40);
    // The plate's fill: raised under the pointer only while there is something to empty.
    const auto plateFill = [&](bool hovered) {
        if (hovered) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(button, &enter);
        }
        test::PaintedPaths paths(button->size());
        button->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button, &leave);
        std::optional<QColor> fill;
        for (const auto& painted : paths.painted())
            if (painted.filled) fill = painted.fill;
        return fill;
    };
    struct Plate {
        bool trashHoldsEntries;
        bool hovered;
        double opacity;
    };
    // The most opaque pixel of the button drawn alone: its label's ink, at 0.45 of it while disabled.
    const auto inkAlpha = [&] {
        QImage image(button->size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int most = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) most = std::max(most, qAlpha(image.pixel(x, y)));
        return most;
    };
    const int dimmedInk = inkAlpha();
    const Plate plates[] = {{false, true, 0.025}, {true, false, 0.025}, {true, true, 0.09}};
    for (const auto& plate : plates) {
        if (plate.trashHoldsEntries && !button->isEnabled()) {
            trash({"inbox/a.pdf", "inbox/b.txt"});
            ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 5'000));
        }
        EXPECT_EQ(plateFill(plate.hovered), ui::palette::withOpacity(ui::palette::primaryText(), plate.opacity))
            << plate.trashHoldsEntries << plate.hovered;
    }
    EXPECT_NEAR(dimmedInk, 0.45 * inkAlpha(), 3.0);

    // The view-mode control is the Files page's menu: choosing list view from it switches and stores the mode.
    auto* control = find<ui::files::ViewModeMenuControl>("trash.viewMode");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->size(), QSize(34, 28));
    EXPECT_EQ(control->mode(), ui::browser::FilesViewMode::grid);
    const auto label = [](const char* mode) {
        return QString::fromStdString(L10n::fillPlaceholders(
            L10n::localizedString("files.viewModeAccessibility", L10n::currentLanguageCode()),
            {L10n::localizedString(mode, L10n::currentLanguageCode())}));
    };
    EXPECT_EQ(control->accessibleName(), label("Icon view"));
    EXPECT_EQ(control->accessibleDescription().toStdString(),
              L10n::localizedString("打开菜单以选择图标视图或列表视图", L10n::currentLanguageCode()));
    QAction* list = nullptr;
    for (auto* action : control->modeMenu()->actions())
        if (action->data().toInt() == int(ui::browser::FilesViewMode::list)) list = action;
    ASSERT_TRUE(list);
    list->trigger();
    EXPECT_EQ(state.viewMode(), trash::ViewMode::list);
    EXPECT_EQ(control->mode(), ui::browser::FilesViewMode::list);
    EXPECT_EQ(control->accessibleName(), label("List view"));
    EXPECT_TRUE(find<QWidget>("trash.listHeader")->isVisible());
}

// The header's rounded plates have continuous corners: the empty button's, outlined inside, and the view-mode
// control's, filled while the pointer is over it (keyboard focus on the control fills nothing); so has the find
// bar's lower edge.
TEST_F(TrashPage, TheHeaderPlatesHaveContinuousCornersAndFillOnHoverOnly) {
    open();
    trash({"inbox/a.pdf"});
    auto* empty = find<QPushButton>("trash.empty");
    ASSERT_TRUE(QTest::qWaitFor([&] { return empty->isEnabled(); }, 5'000));
    auto* modes = find<ui::files::ViewModeMenuControl>("trash.viewMode");
    ASSERT_TRUE(modes);
    enum class Reach { none, hover, tab };
    struct Case {
        const char* name;
        QWidget* control;
        Reach reach;
        std::optional<QPainterPath> filledShape;
    };
    const QPainterPath emptyPlate = ui::continuousRoundedRect(QRectF(empty->rect()).adjusted(0.4, 0.4, -0.4, -0.4), 8);
    const QPainterPath modesPlate = ui::continuousRoundedRect(QRectF(modes->rect()), 9);
    const Case cases[] = {
        {"empty button", empty, Reach::none, emptyPlate},
        {"empty button hovered", empty, Reach::hover, emptyPlate},
        {"view mode", modes, Reach::none, std::nullopt},
        {"view mode hovered", modes, Reach::hover, modesPlate},
        {"view mode reached with Tab", modes, Reach::tab, std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.reach == Reach::hover) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(c.control, &enter);
        }
        if (c.reach == Reach::tab) c.control->setFocus(Qt::TabFocusReason);
        test::PaintedPaths paths(c.control->size());
        c.control->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        int filled = 0;
        for (const auto& p : paths.painted()) {
            if (!p.filled || p.fill == ui::palette::accent()) continue;
            ++filled;
            if (c.filledShape) EXPECT_TRUE(test::PaintedPaths::sameOutline(p.path, *c.filledShape)) << c.name;
        }
        EXPECT_EQ(filled, c.filledShape ? 1 : 0) << c.name;
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(c.control, &leave);
        view->setFocus();
    }
    // The find bar over the page: square at the top, continuous 16-point corners at the bottom.
    shell->selectedPage = AppPageID::trash;
    shell->trashFindRequestID = shell->trashFindRequestID() + 1;
    QWidget* bar = view->findBar();
    ASSERT_TRUE(bar && bar->graphicsEffect());
    bar->graphicsEffect()->setEnabled(false);  // its shadow would hand the painting over as a picture
    test::PaintedPaths paths(bar->size());
    bar->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
    const QPainterPath expected =
        ui::continuousRoundedRect(QRectF(bar->rect()), ui::CornerRadii{.bottomRight = 16, .bottomLeft = 16});
    EXPECT_TRUE(std::any_of(paths.painted().begin(), paths.painted().end(), [&](const auto& p) {
        return p.filled && test::PaintedPaths::sameOutline(p.path, expected);
    }));
}

// With the find bar showing a query, the current match alone carries the accent ring: continuous corners of
// 6 in a row and 16 in a tile, 2 wide and stroked inside the cell's content; the other match and the entry
// that does not match carry none.
TEST_F(TrashPage, OnlyTheCurrentFindMatchCarriesTheContinuousRing) {
    trash({"inbox/report one.pdf", "inbox/report two.pdf", "inbox/summary.txt"});
    struct Case {
        trash::ViewMode mode;
        double radius;
    };
    for (const Case c : {Case{trash::ViewMode::list, 6}, Case{trash::ViewMode::grid, 16}}) {
        state.setViewMode(c.mode);
        auto& page = open({900, 560});
        auto* list = browser();
        const auto ids = shownIDs();
        ASSERT_EQ(ids.size(), 3u);
        std::vector<std::string> reports;
        for (const auto& entry : page.sortedEntries())
            if (entry.name.rfind("report", 0) == 0) reports.push_back(entry.id);
        ASSERT_EQ(reports.size(), 2u);
        auto& bridge = page.findBridge();
        bridge.setQuery("report");
        bridge.setMatchingIDs({reports.begin(), reports.end()});
        bridge.setCurrentID(reports[1]);
        const int current = int(std::find(ids.begin(), ids.end(), reports[1]) - ids.begin());
        test::PaintedPaths paths(list->viewport()->size());
        list->viewport()->render(&paths);
        std::vector<QPainterPath> rings;
        for (const auto& p : paths.painted())
            if (p.stroked && !p.filled && p.stroke == ui::palette::accent()) rings.push_back(p.path);
        ASSERT_EQ(rings.size(), 1u) << int(c.mode);
        const QRectF content = trash::trashFindRingBounds(list->cellRectInViewport(current));
        EXPECT_TRUE(test::PaintedPaths::sameOutline(
            rings.front(), ui::continuousRoundedRect(content.adjusted(1, 1, -1, -1), c.radius - 1)))
            << int(c.mode);
        // Moving to the other match moves the ring with it.
        bridge.setCurrentID(reports[0]);
        const int other = int(std::find(ids.begin(), ids.end(), reports[0]) - ids.begin());
        test::PaintedPaths moved(list->viewport()->size());
        list->viewport()->render(&moved);
        int ringsNow = 0;
        for (const auto& p : moved.painted())
            if (p.stroked && !p.filled && p.stroke == ui::palette::accent()) {
                ++ringsNow;
                EXPECT_TRUE(test::PaintedPaths::sameOutline(
                    p.path, ui::continuousRoundedRect(trash::trashFindRingBounds(list->cellRectInViewport(other))
                                                          .adjusted(1, 1, -1, -1),
                                                      c.radius - 1)))
                    << int(c.mode);
            }
        EXPECT_EQ(ringsNow, 1) << int(c.mode);
        bridge.reset();
    }
    state.setViewMode(trash::ViewMode::grid);
}

// The list header is the file browser's: its name and date titles sort, the kind and the former place do not;
// the name starts ascending and turns round on a second click, the date starts descending.
// A row's tint, selected or under the pointer, lies on continuous corners of 6 around the 40-point row; a
// selected tile's fill on continuous corners of 16, 4 in from the cell's sides.
TEST_F(TrashPage, RowTintsAndTheSelectedTileHaveContinuousCorners) {
    trash::TrashThumbnails thumbnails(*shell);
    const VaultTrashEntry entry{"e1", "Folder", "inbox/Folder", true};
    struct Case {
        const char* name;
        bool grid;
        bool selected;
        bool hovered;
        QRect cell;
        QColor fill;
        QPainterPath shape;
    };
    const QColor accent = ui::palette::accent();
    const Case cases[] = {
        {"selected row", false, true, false, QRect(0, 0, 300, 41), ui::palette::withOpacity(accent, 0.12),
         ui::continuousRoundedRect(QRectF(0, 0.5, 300, 40), 6)},
        {"hovered row", false, false, true, QRect(0, 0, 300, 41), ui::palette::withOpacity(accent, 0.055),
         ui::continuousRoundedRect(QRectF(0, 0.5, 300, 40), 6)},
        {"selected tile", true, true, false, QRect(0, 0, 168, 200), ui::palette::themeSubtleFillColor(),
         ui::continuousRoundedRect(QRectF(4, 0, 160, 200), 16)},
    };
    for (const Case& c : cases) {
        test::PaintedPaths paths(c.cell.size());
        QPainter painter(&paths);
        trash::TrashCellLook look;
        look.grid = c.grid;
        look.selected = c.selected;
        look.hovered = c.hovered;
        trash::paintTrashCell(painter, entry, c.cell, look, thumbnails);
        painter.end();
        int fills = 0;
        for (const auto& p : paths.painted()) {
            if (!p.filled || p.fill != c.fill) continue;
            ++fills;
            EXPECT_TRUE(test::PaintedPaths::sameOutline(p.path, c.shape)) << c.name;
        }
        EXPECT_EQ(fills, 1) << c.name;
    }
}

TEST_F(TrashPage, TheListHeadersTitlesSortByNameAndByDeletionDate) {
    trash({"inbox/b.txt", "inbox/A.pdf", "inbox/c.md"});
    state.setViewMode(trash::ViewMode::list);
    auto& page = open();
    auto* header = find<ui::browser::FileBrowserListHeader>("trash.listHeader");
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->isVisible());
    const auto names = [&] {
        std::vector<std::string> shown;
        for (const auto& entry : page.sortedEntries()) shown.push_back(entry.name);
        return shown;
    };
    const auto click = [&](int index) {
        auto* cell = qobject_cast<QAbstractButton*>(header->cell(index));
        if (!cell) return false;
        cell->click();
        QTest::qWait(10);
        return true;
    };
    EXPECT_FALSE(click(1));  // the kind is no button
    EXPECT_FALSE(click(3));  // nor the former place
    ASSERT_TRUE(click(0));
    EXPECT_EQ(state.sortIdentity(), "name|ascending");
    EXPECT_EQ(names(), (std::vector<std::string>{"A.pdf", "b.txt", "c.md"}));
    ASSERT_TRUE(click(0));
    EXPECT_EQ(state.sortIdentity(), "name|descending");
    EXPECT_EQ(names(), (std::vector<std::string>{"c.md", "b.txt", "A.pdf"}));
    ASSERT_TRUE(click(2));
    EXPECT_EQ(state.sortIdentity(), "deletedAt|descending");
    // Each title sits over its column: the header's cells have the rows' widths.
    EXPECT_EQ(header->cell(1)->width(), 84);
    EXPECT_EQ(header->cell(2)->width(), 104);
    EXPECT_EQ(header->cell(3)->width(), 180);
    state.setViewMode(trash::ViewMode::grid);
}

// The listing is the file browser's: tiles 28 in from the sides in as many columns as the Files page shows at
// that width (the count the browser reports to the page), 30 apart and 218 high; rows 41 high under the list
// header, which exists only in the list view.
TEST_F(TrashPage, TilesAndRowsAreTheFileBrowsersCellsAndTheirColumnsAreReported) {
    trash({"inbox/a.pdf", "inbox/b.txt", "inbox/c.md", "inbox/d.md", "inbox/e.md"});
    for (const int width : {900, 1300}) {
        state.setViewMode(trash::ViewMode::grid);
        auto& page = open({width, 560});
        auto* list = browser();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->mode(), ui::browser::FilesViewMode::grid);
        EXPECT_EQ(page.browserColumns(),
                  ui::browser::browserColumnCount(list->viewport()->width(), ui::browser::FilesViewMode::grid));
        EXPECT_GE(page.browserColumns(), 4) << width;
        EXPECT_FALSE(find<QWidget>("trash.listHeader")->isVisible());
        const QRect first = list->cellRectInViewport(0);
        const QRect second = list->cellRectInViewport(1);
        EXPECT_EQ(first.left(), 28) << width;
        EXPECT_EQ(first.height(), 218) << width;
        EXPECT_EQ(second.top(), first.top()) << width;           // the second tile on the same line
        EXPECT_EQ(second.left() - first.right() - 1, 30) << width;  // 30 apart
        EXPECT_GE(first.width(), ui::browser::layout::minimumColumnWidth);
        EXPECT_LE(first.width(), ui::browser::layout::maximumColumnWidth);
        state.setViewMode(trash::ViewMode::list);
        auto& rows = open({width, 560});
        list = browser();
        EXPECT_EQ(list->mode(), ui::browser::FilesViewMode::list);
        EXPECT_EQ(rows.browserColumns(), 1);
        auto* header = find<QWidget>("trash.listHeader");
        EXPECT_TRUE(header->isVisible());
        const QRect row = list->cellRectInViewport(0);
        EXPECT_EQ(row.left(), 28) << width;
        EXPECT_EQ(row.height(), ui::browser::layout::listRowHeight);
        EXPECT_EQ(row.top(), header->geometry().bottom() + 1) << width;  // the rows right under the header
    }
    state.setViewMode(trash::ViewMode::grid);
}

// Clicks go through the browser's selection: Ctrl toggles, Shift extends from the anchor, a click on empty space
// empties the selection, a tap on the list header does not; a marquee from empty space selects what it touches,
// with Ctrl held at its start added to what was selected.
TEST_F(TrashPage, ClicksAndMarqueesSelectThroughTheBrowsersSelectionSurface) {
    trash({"inbox/1.txt", "inbox/2.txt", "inbox/3.txt", "inbox/4.txt", "inbox/5.txt"});
    state.setViewMode(trash::ViewMode::list);
    auto& page = open({900, 560});
    const auto ids = shownIDs();
    const auto cell = [&](int index) { return browser()->cellRectInViewport(index).center(); };
    const auto selected = [&](std::initializer_list<int> indexes) {
        std::set<std::string> chosen;
        for (const int index : indexes) chosen.insert(ids[static_cast<std::size_t>(index)]);
        return chosen;
    };
    clickAt(cell(0));
    EXPECT_EQ(page.selectedIDs(), selected({0}));
    EXPECT_TRUE(browser()->hasFocus());
    clickAt(cell(2), Qt::ControlModifier);
    EXPECT_EQ(page.selectedIDs(), selected({0, 2}));
    EXPECT_EQ(page.activeID(), ids[2]);
    clickAt(cell(4), Qt::ShiftModifier);
    EXPECT_EQ(page.selectedIDs(), selected({2, 3, 4}));
    EXPECT_EQ(page.activeID(), ids[4]);
    // The count summary follows the selection.
    EXPECT_EQ(find<QLabel>("trash.countSummary")->toolTip().toStdString(),
              trash::countSummary(shell->trashEntries(), selected({2, 3, 4})));
    // The list header is no empty space.
    clickAt(find<QWidget>("trash.listHeader")->mapTo(browser()->viewport(), QPoint(4, 4)));
    EXPECT_EQ(page.selectedIDs(), selected({2, 3, 4}));
    const QPoint below(300, browser()->cellRectInViewport(4).bottom() + 60);
    clickAt(below);
    EXPECT_TRUE(page.selectedIDs().empty());
    EXPECT_FALSE(page.activeID());

    // A marquee dragged up from below the rows over the last two.
    const auto marquee = [&](QPoint from, QPoint to, Qt::KeyboardModifiers keys) {
        mouse(QEvent::MouseButtonPress, from, keys);
        mouse(QEvent::MouseMove, from + QPoint(0, -8), keys);
        mouse(QEvent::MouseMove, to, keys);
        mouse(QEvent::MouseButtonRelease, to, keys);
    };
    marquee(below, cell(3), Qt::NoModifier);
    EXPECT_EQ(page.selectedIDs(), selected({3, 4}));
    EXPECT_FALSE(browser()->marqueeRect());
    clickAt(cell(0));
    marquee(below, cell(4), Qt::ControlModifier);
    EXPECT_EQ(page.selectedIDs(), selected({0, 4}));
    marquee(below, cell(4), Qt::NoModifier);
    EXPECT_EQ(page.selectedIDs(), selected({4}));
    state.setViewMode(trash::ViewMode::grid);
}

// A move of the active entry asks the browser to scroll it into view; a new order is a new browser, back at
// the top.
TEST_F(TrashPage, ArrowsRevealTheActiveEntryAndANewOrderStartsAtTheTop) {
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) paths.push_back("inbox/file-" + std::to_string(100 + i) + ".txt");
    trash(paths);
    state.setViewMode(trash::ViewMode::list);
    auto& page = open({900, 400});
    const auto ids = shownIDs();
    page.selectEntry(ids[30], Qt::NoModifier);
    ASSERT_EQ(page.moveSelection(BrowserArrow::down), 31);
    ASSERT_TRUE(page.revealRequest());
    EXPECT_EQ(page.revealRequest()->index, 31);
    const auto firstToken = page.revealRequest()->token;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto [first, last] = browser()->visibleRange();
        return first <= 31 && 31 < last && first > 0;
    }, 5'000));
    page.moveSelection(BrowserArrow::up);
    EXPECT_NE(page.revealRequest()->token, firstToken);
    EXPECT_GT(browser()->verticalScrollBar()->value(), 0);
    page.selectSortField(trash::SortField::name);
    EXPECT_EQ(browser()->verticalScrollBar()->value(), 0);
    // The selection stays with its entries in the new order.
    EXPECT_EQ(page.selectedIDs(), std::set<std::string>{ids[30]});
    state.selectSortField(trash::SortField::deletedAt);
    state.setViewMode(trash::ViewMode::grid);
}

// The context menu offers Quick Look, a divider, restore and permanent deletion, in that order.
TEST_F(TrashPage, TheEntryMenuOffersQuickLookRestoreAndPermanentDeletion) {
    trash({"inbox/a.pdf"});
    auto& page = open();
    const auto menu = page.trashEntryMenu(page.sortedEntries().front().id);
    ASSERT_TRUE(menu);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    const auto title = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); };
    EXPECT_EQ(actions[0]->text(), title("快速预览"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), title("恢复"));
    EXPECT_EQ(actions[3]->text(), title("永久删除"));
    // Only the permanent deletion is drawn as destructive.
    for (int index = 0; index < actions.size(); ++index) EXPECT_EQ(ui::isDestructiveMenuItem(actions[index]), index == 3) << index;
    actions[3]->trigger();
    EXPECT_EQ(page.pendingPermanentDeleteIDs(), std::vector<std::string>{page.sortedEntries().front().id});
}

TEST_F(TrashPage, CommandASelectsEveryEntryAndMakesTheLastOneActive) {
    trash({"inbox/a.pdf", "inbox/b.txt", "inbox/Scans"});
    auto& page = open();
    auto* list = browser();
    page.selectIDs({page.sortedEntries().front().id});
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    std::set<std::string> all;
    for (const auto& entry : page.sortedEntries()) all.insert(entry.id);
    EXPECT_EQ(page.selectedIDs(), all);
    EXPECT_EQ(page.activeID(), page.sortedEntries().back().id);
}

// A republished list keeps the active entry while it is listed, else passes it to the most recently selected
// entry that stays; Space then still previews, and arrows still move from it.
TEST_F(TrashPage, ARepublishedListKeepsTheActiveEntryOrPassesItToARemainingSelectedOne) {
    trash({"inbox/a.pdf", "inbox/b.txt", "inbox/c.md", "inbox/d.md"});
    auto& page = open();
    auto* list = browser();
    const auto ids = [&] {
        std::vector<std::string> order;
        for (const auto& entry : page.sortedEntries()) order.push_back(entry.id);
        return order;
    }();
    const auto without = [&](const std::string& id) {
        auto entries = shell->trashEntries();
        std::erase_if(entries, [&](const VaultTrashEntry& entry) { return entry.id == id; });
        shell->trashEntries = entries;
    };
    // An unselected entry leaves: the clicked entry stays selected and active.
    page.selectEntry(ids[1]);
    without(ids[3]);
    EXPECT_EQ(page.selectedIDs(), std::set<std::string>{ids[1]});
    EXPECT_EQ(page.activeID(), ids[1]);
    // Select all (the last listed entry active), then the active entry leaves: the one selected before it in
    // the select-all order becomes active.
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(page.activeID(), ids[2]);
    without(ids[2]);
    EXPECT_EQ(page.selectedIDs(), (std::set<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(page.activeID(), ids[1]);
    QTest::keyClick(list, Qt::Key_Left);
    EXPECT_EQ(page.activeID(), ids[0]);
    // Restoring the selected entries from the context menu's action leaves nothing active.
    page.restore(ids[0]);
    EXPECT_TRUE(page.selectedIDs().empty());
    EXPECT_EQ(page.activeID(), std::nullopt);
}

// An arrow key moves the active entry only while no modifier is held: with Shift, Ctrl (the Command key here),
// Alt or Meta the page leaves the key alone and lets it pass on.
TEST_F(TrashPage, AnArrowWithAModifierIsLeftToTheListing) {
    trash({"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"});
    state.setViewMode(trash::ViewMode::list);
    auto& page = open();
    auto* list = browser();
    const auto ids = shownIDs();
    ASSERT_EQ(ids.size(), 3u);
    std::optional<bool> accepted;
    QObject::connect(list, &ui::browser::VirtualFileBrowser::keyPressed, list,
            [&](QKeyEvent* event) { accepted = event->isAccepted(); });  // after the page's own handler
    const struct {
        Qt::KeyboardModifiers modifiers;
        bool moves;
    } rows[] = {{Qt::NoModifier, true},        {Qt::ShiftModifier, false}, {Qt::ControlModifier, false},
                {Qt::AltModifier, false},      {Qt::MetaModifier, false},  {Qt::ShiftModifier | Qt::AltModifier, false}};
    const struct {
        Qt::Key key;
        std::size_t movedTo;  // from the middle entry, in the list (sideways moves nothing there)
    } arrows[] = {{Qt::Key_Up, 0}, {Qt::Key_Down, 2}, {Qt::Key_Left, 1}, {Qt::Key_Right, 1}};
    for (const auto& row : rows)
        for (const auto& arrow : arrows) {
            SCOPED_TRACE(testing::Message() << "modifiers " << row.modifiers.toInt() << " key " << arrow.key);
            page.selectEntry(ids[1], Qt::NoModifier);
            ASSERT_EQ(page.activeID(), ids[1]);
            accepted.reset();
            QTest::keyClick(list, arrow.key, row.modifiers);
            ASSERT_TRUE(accepted);
            if (row.moves) {
                EXPECT_EQ(page.activeID(), ids[arrow.movedTo]);
                EXPECT_TRUE(*accepted);
            } else {
                EXPECT_FALSE(*accepted);
                EXPECT_EQ(page.activeID(), ids[1]);
                EXPECT_EQ(page.selectedIDs(), std::set<std::string>{ids[1]});
            }
        }
}

// A tile of a file without a picture shows the icon of its extension over the whole artwork area, as high as
// the folder icon's 132 points.
TEST_F(TrashPage, ATileWithoutAPictureShowsItsIconAsLargeAsTheArtworkArea) {
    trash({"inbox/data.bin"});
    state.setViewMode(trash::ViewMode::grid);
    auto& page = open();
    auto* list = browser();
    ASSERT_EQ(page.sortedEntries().size(), 1u);
    ASSERT_EQ(trash::TrashThumbnails::tileLook(page.sortedEntries().front(), false),
              ui::browser::GalleryArtworkLook::systemIcon);
    QTest::qWait(50);
    const QImage shot = list->viewport()->grab().toImage();
    const QRect tile = list->cellRectInViewport(0);
    const QColor background = shot.pixelColor(tile.left() + 2, tile.top() + 2);
    const auto differs = [&](int x, int y) {
        const QColor c = shot.pixelColor(x, y);
        return std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                   std::abs(c.blue() - background.blue()) > 60;
    };
    // The artwork lies above the name (the top 6 + 132 points of the tile).
    int top = -1, bottom = -1;
    for (int y = tile.top(); y < tile.top() + 140 && y < shot.height(); ++y)
        for (int x = tile.left(); x <= tile.right() && x < shot.width(); ++x)
            if (differs(x, y)) {
                if (top < 0) top = y;
                bottom = y;
                break;
            }
    ASSERT_GE(top, 0);
    EXPECT_GT(bottom - top, 100) << "icon drawn " << bottom - top << " high";
}

// A changed thumbnail is read again from the cache folder; a change of another item reads nothing and leaves
// the shown picture as it is.
TEST_F(TrashPage, AThumbnailChangeOfTheEntrysItemReadsItsPictureAgain) {
    const std::string itemID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    const VaultTrashEntry entry = pictureEntry(itemID);
    const auto writePicture = [&](QColor colour) { ASSERT_TRUE(writeThumbnail(itemID, colour)); };
    const QString key = QString::fromStdString(itemID);
    trash::TrashThumbnails loader(*shell);
    const auto shownColour = [&]() -> std::optional<QColor> {
        const auto image = loader.image(entry, false);
        if (!image) return std::nullopt;
        return image->pixelColor(image->width() / 2, image->height() / 2);
    };
    thumbnails::ThumbnailMemoryCache::shared().remove(key);
    writePicture(Qt::red);
    EXPECT_FALSE(shownColour());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownColour() == QColor(Qt::red); }, 10'000));

    writePicture(Qt::blue);
    thumbnails::ThumbnailMemoryCache::shared().remove(key);
    thumbnails::ThumbnailChangeCenter::shared().post("another-item");
    QTest::qWait(200);
    EXPECT_EQ(shownColour(), QColor(Qt::red));  // the picture it loaded; nothing was read again
    EXPECT_FALSE(thumbnails::ThumbnailMemoryCache::shared().image(key));

    thumbnails::ThumbnailChangeCenter::shared().post(key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownColour() == QColor(Qt::blue); }, 10'000));
    thumbnails::ThumbnailMemoryCache::shared().remove(key);
}

// Other views filling the shared memory cache past its 256 pictures drop an entry's picture there: the entry
// keeps showing what it loaded while it is on screen, and reads its picture again once scrolled away and back.
TEST_F(TrashPage, AnEntrysPictureOutlivesTheSharedCacheDroppingItAndIsReadAgainWhenShownAgain) {
    const std::string itemID = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
    const VaultTrashEntry entry = pictureEntry(itemID);
    ASSERT_TRUE(writeThumbnail(itemID, Qt::green));
    const QString key = QString::fromStdString(itemID);
    auto& cache = thumbnails::ThumbnailMemoryCache::shared();
    cache.remove(key);
    const auto isGreen = [](const std::optional<QImage>& image) {
        return image && image->pixelColor(image->width() / 2, image->height() / 2) == QColor(Qt::green);
    };
    trash::TrashThumbnails loader(*shell);
    EXPECT_FALSE(loader.image(entry, true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return isGreen(loader.image(entry, true)); }, 10'000));

    QImage filler(4, 4, QImage::Format_RGB32);
    filler.fill(Qt::black);
    for (qsizetype k = 0; k < cache.countLimit(); ++k) cache.setImage(filler, QString("filler-%1").arg(k));
    ASSERT_FALSE(cache.image(key));
    loader.retainLoads({itemID});
    EXPECT_TRUE(isGreen(loader.image(entry, true)));

    loader.retainLoads({});
    EXPECT_FALSE(loader.image(entry, true));
    EXPECT_TRUE(QTest::qWaitFor([&] { return isGreen(loader.image(entry, true)); }, 10'000));
    EXPECT_TRUE(isGreen(cache.image(key)));
    cache.clear();
}

// Reading a shown entry's picture goes ahead of the pool's ordinary work that was queued before it.
TEST_F(TrashPage, AShownEntrysPictureIsReadBeforeOrdinaryWorkQueuedEarlier) {
    const std::string itemID = "3f2504e0-4f89-11d3-9a0c-0305e82c3303";
    const VaultTrashEntry entry = pictureEntry(itemID);
    ASSERT_TRUE(writeThumbnail(itemID, Qt::red));
    const QString key = QString::fromStdString(itemID);
    thumbnails::ThumbnailMemoryCache::shared().remove(key);
    trash::TrashThumbnails loader(*shell);

    // Every worker is held; then as much ordinary work as there are workers waits behind them, each job
    // holding its worker until the end of the test.
    auto& pool = platform::WorkerPool::shared();
    std::promise<void> releaseHolders, releaseWork;
    const auto holders = releaseHolders.get_future().share();
    const auto work = releaseWork.get_future().share();
    std::atomic<unsigned> held{0};
    std::vector<platform::TaskHandle<void>> jobs;
    for (unsigned k = 0; k < pool.threadCount(); ++k)
        jobs.push_back(pool.submit(1000, [&held, holders](platform::TaskContext&) {
            ++held;
            holders.wait();
        }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load() == pool.threadCount(); }, 10'000));
    for (unsigned k = 0; k < pool.threadCount(); ++k)
        jobs.push_back(pool.submit(0, [work](platform::TaskContext&) { work.wait(); }));
    EXPECT_FALSE(loader.image(entry, false));
    releaseHolders.set_value();
    EXPECT_TRUE(QTest::qWaitFor([&] { return loader.image(entry, false).has_value(); }, 5'000));
    releaseWork.set_value();
    for (const auto& job : jobs) job.wait();
    thumbnails::ThumbnailMemoryCache::shared().remove(key);
}

TEST_F(TrashPage, TrashedPicturesShowThumbnailsMadeByTheTrashLane) {
    fs::create_directories(store->filesURL() / "inbox/Scans");
    QImage photo(400, 300, QImage::Format_RGB32);
    photo.fill(QColor(30, 110, 190));
    ASSERT_TRUE(photo.save(QString::fromStdString((store->filesURL() / "inbox/photo.png").string()), "PNG"));
    store->reconcileWithFileSystem();
    store->moveToTrash({"inbox/photo.png", "inbox/Scans"});
    shell->trashEntries = store->fetchTrashEntries();
    shell->installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(store));
    const auto entries = shell->trashEntries();
    const auto photoEntry = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return !e.isDirectory; });
    const auto folder = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.isDirectory; });
    ASSERT_TRUE(photoEntry != entries.end() && folder != entries.end());
    ASSERT_TRUE(photoEntry->thumbnailItemID);
    EXPECT_FALSE(trash::TrashThumbnails::loadsPicture(*folder, true));
    EXPECT_FALSE(trash::TrashThumbnails::loadsPicture(*folder, false));
    const QString itemID = QString::fromStdString(*photoEntry->thumbnailItemID);
    thumbnails::ThumbnailMemoryCache::shared().remove(itemID);
    for (const auto mode : {trash::ViewMode::grid, trash::ViewMode::list}) {
        state.setViewMode(mode);
        open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return thumbnails::ThumbnailMemoryCache::shared().image(itemID).has_value(); },
                                    60'000));
        const auto image = thumbnails::ThumbnailMemoryCache::shared().image(itemID);
        EXPECT_EQ(image->pixelColor(image->width() / 2, image->height() / 2).blue(), 190);
        picture(std::string("trash-thumbnails-") + (mode == trash::ViewMode::grid ? "grid" : "list"));
        thumbnails::ThumbnailMemoryCache::shared().remove(itemID);
    }
}

// A load still waiting when its entry leaves the screen is cancelled: the trash lane makes nothing for it.
// Shown again, the entry loads and the lane makes its thumbnail.
TEST_F(TrashPage, AThumbnailLoadOfAnEntryNoLongerShownStopsAndStartsAgainWhenItIsShown) {
    QImage photo(200, 150, QImage::Format_RGB32);
    photo.fill(QColor(200, 40, 40));
    ASSERT_TRUE(photo.save(QString::fromStdString((store->filesURL() / "inbox/photo.png").string()), "PNG"));
    store->reconcileWithFileSystem();
    store->moveToTrash({"inbox/photo.png"});
    shell->trashEntries = store->fetchTrashEntries();
    auto service = std::make_shared<thumbnails::ThumbnailService>(store);
    shell->installThumbnailService(service);
    const auto entry = shell->trashEntries().front();
    ASSERT_TRUE(entry.thumbnailItemID);
    const QString key = QString::fromStdString(*entry.thumbnailItemID);
    const auto cached = *service->layout().thumbnailURL(*entry.thumbnailItemID);
    thumbnails::ThumbnailMemoryCache::shared().remove(key);
    trash::TrashThumbnails loader(*shell);

    // Every worker is held, so the load waits in the queue.
    auto& pool = platform::WorkerPool::shared();
    std::promise<void> release;
    const auto gate = release.get_future().share();
    std::atomic<unsigned> held{0};
    std::vector<platform::TaskHandle<void>> blockers;
    for (unsigned k = 0; k < pool.threadCount(); ++k)
        blockers.push_back(pool.submit(1000, [&held, gate](platform::TaskContext&) {
            ++held;
            gate.wait();
        }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load() == pool.threadCount(); }, 10'000));
    EXPECT_FALSE(loader.image(entry, false));
    EXPECT_TRUE(loader.isLoading(*entry.thumbnailItemID));
    loader.retainLoads({});
    EXPECT_FALSE(loader.isLoading(*entry.thumbnailItemID));
    release.set_value();
    for (const auto& blocker : blockers) blocker.wait();
    QTest::qWait(300);
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_FALSE(thumbnails::ThumbnailMemoryCache::shared().image(key));

    EXPECT_FALSE(loader.image(entry, false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return thumbnails::ThumbnailMemoryCache::shared().image(key).has_value(); }, 60'000));
    EXPECT_TRUE(fs::exists(cached));
    thumbnails::ThumbnailMemoryCache::shared().remove(key);
}

TEST_F(TrashPage, RestoringAnUnselectedEntryRestoresOnlyItAndKeepsTheSelection) {
    trash({"inbox/a.pdf", "inbox/b.txt", "inbox/c.txt"});
    auto& page = open();
    const auto entries = page.sortedEntries();
    page.selectIDs({entries[0].id, entries[1].id});
    page.restore(entries[2].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->trashEntries().size() == 2; }, 30'000));
    EXPECT_EQ(page.selectedIDs(), (std::set<std::string>{entries[0].id, entries[1].id}));
    EXPECT_EQ(view->sortedEntries().size(), 2u);
    EXPECT_TRUE(fs::exists(store->filesURL() / entries[2].originalPath));
}

TEST_F(TrashPage, EmptyingTheTrashDeletesOnlyTheEntriesTakenAtTheRequest) {
    trash({"inbox/a.pdf", "inbox/b.txt"});
    open();
    find<QPushButton>("trash.empty")->click();
    auto* confirmation = find<QMessageBox>("trash.confirmDelete");
    ASSERT_TRUE(confirmation);
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirmation->isVisible(); }, 5'000));
    EXPECT_EQ(view->pendingPermanentDeleteIDs().size(), 2u);
    trash({"inbox/late.txt"});  // arrives while the confirmation is open
    auto* destroy = confirmation->findChild<QPushButton*>("trash.confirmDelete.destructive");
    ASSERT_TRUE(destroy);
    EXPECT_EQ(confirmation->buttonRole(destroy), QMessageBox::DestructiveRole);
    destroy->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->trashEntries().size() == 1; }, 30'000));
    EXPECT_EQ(shell->trashEntries().front().name, "late.txt");
    EXPECT_TRUE(view->pendingPermanentDeleteIDs().empty());
}

TEST_F(TrashPage, CancellingTheConfirmationDeletesNothing) {
    trash({"inbox/a.pdf"});
    auto& page = open();
    page.requestPermanentDelete(page.sortedEntries().front().id);
    auto* confirmation = find<QMessageBox>("trash.confirmDelete");
    ASSERT_TRUE(confirmation);
    confirmation->findChild<QPushButton*>("trash.confirmDelete.cancel")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.pendingPermanentDeleteIDs().empty(); }, 5'000));
    QTest::qWait(100);
    EXPECT_EQ(shell->trashEntries().size(), 1u);
}

TEST_F(TrashPage, OneTimerWaitsForTheFirstVisibleCountdownToChange) {
    trash({"inbox/a.pdf", "inbox/b.txt"});
    // Ninety seconds before the first entry's purge: its text changes 30.01 s from now.
    const auto earliest = std::min_element(shell->trashEntries().begin(), shell->trashEntries().end(),
                                           [](const auto& a, const auto& b) { return a.purgeAfter < b.purgeAfter; });
    clock.setNow(platform::Clock::WallTime(std::chrono::milliseconds(earliest->purgeAfter - 90'000)));
    auto& page = open();
    ASSERT_TRUE(page.armedCountdownMoment());
    EXPECT_NEAR(*page.armedCountdownMoment(), static_cast<double>(earliest->purgeAfter) / 1000.0 - 90 + 30.01, 1e-3);
    // Everything expired: nothing will change, no timer.
    clock.setNow(platform::Clock::WallTime(std::chrono::milliseconds(earliest->purgeAfter + 3'000'000'000LL)));
    auto& later = open();
    EXPECT_FALSE(later.armedCountdownMoment());
}

// The real preview window as the shell's presenter, as the main window installs it.
class TrashQuickLook : public TrashPage {
protected:
    void SetUp() override {
        TrashPage::SetUp();
        presenter = ui::PreviewWindow::install(*shell, nullptr);
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == "preview.window") window = qobject_cast<ui::PreviewWindow*>(widget);
    }
    void TearDown() override {
        presenter.reset();
        TrashPage::TearDown();
    }
    fs::path fileOf(const VaultTrashEntry& entry) { return store->fetchTrashEntry(entry.id); }
    bool shows(const VaultTrashEntry& entry) { return window->isPresented() && window->shownURL() == fileOf(entry); }
    void click(int row) {
        QTest::mouseClick(browser()->viewport(), Qt::LeftButton, {}, browser()->cellRectInViewport(row).center());
    }

    std::shared_ptr<QuickLookPresenter> presenter;
    QPointer<ui::PreviewWindow> window;
};

TEST_F(TrashQuickLook, SpaceShowsTheClickedEntryArrowsInThePanelMoveTheSelectionAndSpaceAgainCloses) {
    trash({"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"});
    state.setViewMode(trash::ViewMode::list);
    auto& page = open();
    ASSERT_TRUE(window);
    auto* list = browser();
    const auto entries = page.sortedEntries();

    // Nothing active: the key is not taken and nothing is asked.
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_FALSE(page.toggleQuickLookForActiveEntry());
    EXPECT_EQ(shell->trashPreviewAnswers, 0);

    click(0);
    ASSERT_EQ(page.activeID(), entries[0].id);
    QTest::keyClick(list, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows(entries[0]); }, 10'000));
    EXPECT_TRUE(shell->quickLookShowsTrash);
    EXPECT_EQ(window->size(), QSize(820, 620));
    QTest::qWait(30);
    ASSERT_TRUE(window->grab().save(QString::fromStdString(
        (fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "trash-quicklook.png").string())));

    // Arrows pressed in the panel walk the listing and the panel follows.
    QTest::keyClick(window, Qt::Key_Down);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows(entries[1]); }, 10'000));
    EXPECT_EQ(page.selectedIDs(), std::set<std::string>{entries[1].id});
    QTest::keyClick(window, Qt::Key_Down);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows(entries[2]); }, 10'000));
    // Past the end nothing moves and no new preview is asked for.
    const int answers = shell->trashPreviewAnswers;
    QTest::keyClick(window, Qt::Key_Down);
    QTest::qWait(50);
    EXPECT_EQ(shell->trashPreviewAnswers, answers);
    EXPECT_EQ(page.activeID(), entries[2].id);

    // Space in the listing toggles the panel closed.
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_FALSE(window->isPresented());
    // An arrow in the listing moves the selection without opening anything.
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(page.activeID(), entries[1].id);
    QTest::qWait(50);
    EXPECT_FALSE(window->isPresented());

    // While a share is being created the listing answers no key: no preview, no move, no select-all.
    shell->isShareCreationPresented = true;
    QTest::keyClick(list, Qt::Key_Space);
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QTest::qWait(50);
    EXPECT_FALSE(window->isPresented());
    EXPECT_EQ(page.activeID(), entries[1].id);
    EXPECT_EQ(page.selectedIDs(), std::set<std::string>{entries[1].id});
    shell->isShareCreationPresented = false;
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(page.activeID(), entries[0].id);
}

TEST_F(TrashQuickLook, LeavingThePageTakesItsQuickLookArrowKeysAway) {
    shell->selectedPage = AppPageID::trash;
    trash({"inbox/a.pdf", "inbox/b.txt"});
    auto& page = open();
    click(0);
    ASSERT_TRUE(page.toggleQuickLookForActiveEntry());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(shell->quickLookArrowHandler); }, 10'000));
    shell->selectedPage = AppPageID::files;
    EXPECT_FALSE(shell->quickLookArrowHandler);
}

TEST_F(TrashQuickLook, ArrowsWalkRowsInTheListAndLinesOfTilesInTheIconView) {
    trash({"inbox/1.txt", "inbox/2.txt", "inbox/3.txt", "inbox/4.txt", "inbox/5.txt", "inbox/6.txt", "inbox/7.txt"});
    struct Case {
        trash::ViewMode mode;
        int from;
        BrowserArrow arrow;
        int columnsAhead;  // when it moves, the target is from + columnsAhead × columns + extra
        int extra;
        bool moves;
    };
    const Case cases[] = {
        {trash::ViewMode::list, 0, BrowserArrow::down, 0, 1, true},
        {trash::ViewMode::list, 3, BrowserArrow::up, 0, -1, true},
        {trash::ViewMode::list, 0, BrowserArrow::up, 0, 0, false},
        {trash::ViewMode::list, 6, BrowserArrow::down, 0, 0, false},
        {trash::ViewMode::list, 2, BrowserArrow::right, 0, 0, false},
        {trash::ViewMode::list, 2, BrowserArrow::left, 0, 0, false},
        {trash::ViewMode::grid, 0, BrowserArrow::right, 0, 1, true},
        {trash::ViewMode::grid, 2, BrowserArrow::left, 0, -1, true},
        {trash::ViewMode::grid, 0, BrowserArrow::left, 0, 0, false},
        {trash::ViewMode::grid, 6, BrowserArrow::right, 0, 0, false},
        {trash::ViewMode::grid, 0, BrowserArrow::down, 1, 0, true},
        {trash::ViewMode::grid, 0, BrowserArrow::up, 0, 0, false},
        {trash::ViewMode::grid, 6, BrowserArrow::down, 0, 0, false},
    };
    for (const auto& c : cases) {
        state.setViewMode(c.mode);
        auto& page = open({700, 560});
        const int columns = page.browserColumns();
        if (c.mode == trash::ViewMode::grid) {
            ASSERT_GE(columns, 3);
        }
        page.selectEntry(page.sortedEntries()[static_cast<std::size_t>(c.from)].id);
        const auto moved = page.moveSelection(c.arrow);
        const std::string label = "from " + std::to_string(c.from) + " arrow " + std::to_string(static_cast<int>(c.arrow)) +
                                  (c.mode == trash::ViewMode::grid ? " grid" : " list");
        if (!c.moves) {
            EXPECT_FALSE(moved) << label;
            EXPECT_EQ(page.activeID(), page.sortedEntries()[static_cast<std::size_t>(c.from)].id) << label;
            continue;
        }
        const int target = c.from + c.columnsAhead * columns + c.extra;
        EXPECT_EQ(moved, target) << label;
        EXPECT_EQ(page.selectedIDs(), std::set<std::string>{page.sortedEntries()[static_cast<std::size_t>(target)].id}) << label;
    }
    // Nothing moves the preview that is not open.
    EXPECT_EQ(shell->trashPreviewAnswers, 0);
}

TEST_F(TrashQuickLook, TheMenusQuickLookSelectsTheEntryAndAMissingFileGivesTheAlert) {
    trash({"inbox/a.txt", "inbox/b.txt"});
    auto& page = open();
    const auto entries = page.sortedEntries();
    page.selectIDs({entries[0].id});
    page.quickLook(entries[1].id);
    EXPECT_EQ(page.selectedIDs(), std::set<std::string>{entries[1].id});
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows(entries[1]); }, 10'000));
    // Not a toggle: asking again keeps the panel up.
    page.quickLook(entries[1].id);
    const int answers = shell->trashPreviewAnswers;
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->trashPreviewAnswers > answers; }, 10'000));
    EXPECT_TRUE(shows(entries[1]));

    // The trashed file vanished from disk: the alert, and the panel is not pointed at it.
    fs::remove(fileOf(entries[0]));
    page.quickLook(entries[0].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, 10'000));
    EXPECT_EQ(shell->activePresentation()->title, L10n::localizedString("无法快速预览回收站项目", L10n::currentLanguageCode()));
    EXPECT_FALSE(shows(entries[0]));
}

TEST_F(TrashPage, PicturesInBothLooksAndLanguages) {
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            const std::string suffix = std::string(language == std::string("en") ? "en" : "zh") + "-" +
                                       (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            shell->trashEntries = {};
            open();
            picture("trash-empty-" + suffix);
            if (store->fetchTrashEntries().empty())
                trash({"inbox/Quarterly report with a rather long name for the row.pdf", "inbox/notes.md",
                       "inbox/Scans", "inbox/photo.jpg"});
            shell->trashEntries = store->fetchTrashEntries();
            state.setViewMode(trash::ViewMode::grid);
            auto& grid = open();
            grid.selectIDs({grid.sortedEntries().front().id});
            picture("trash-grid-" + suffix);
            state.setViewMode(trash::ViewMode::list);
            auto& page = open();
            page.selectIDs({page.sortedEntries().front().id});
            picture("trash-list-" + suffix);
        }
    }
}

}  // namespace
}  // namespace tessaril
