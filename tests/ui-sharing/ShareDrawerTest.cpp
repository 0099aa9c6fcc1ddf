// The share package drawer offscreen over a real vault and the real shell facet: the name edited in place,
// the content tabs, the contents rows and the rows waiting for review (their artwork, marks and guides), the
// rows kept across the 1 s ticker, the header's code switch and lock note, and the keyboard walk.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QHelpEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QVariantAnimation>
#include <QtMath>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "tests/support/SpokenNames.hpp"
#include "tests/ui-sharing/ShareViewsFixture.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/DestructiveMenuItems.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/ShareAccessHistoryList.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/sharing/ShareContentTabBar.hpp"
#include "ui/sharing/ShareDrawerParts.hpp"
#include "ui/sharing/ShareNameBubble.hpp"
#include "ui/sharing/ShareNodePictures.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using share_test::ShareViews;

// MARK: Helpers of the look tests

// Whether a colour is close to another (a thumbnail scaled and drawn keeps its colour within a few steps).
bool near(const QColor& seen, const QColor& wanted, int tolerance = 40) {
    return std::abs(seen.red() - wanted.red()) <= tolerance && std::abs(seen.green() - wanted.green()) <= tolerance &&
           std::abs(seen.blue() - wanted.blue()) <= tolerance;
}

// Pixels of a rectangle of an image that are orange (the colour of the waiting mark).
int orangePixels(const QImage& image, const QRect& area) {
    int count = 0;
    for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 180 && c.green() > 80 && c.green() < 170 && c.blue() < 90) ++count;
        }
    return count;
}

void changePicture(VaultStore& store, const std::string& managed, const QColor& colour) {
    QImage picture(96, 64, QImage::Format_RGB32);
    picture.fill(colour);
    picture.save(QString::fromStdString((store.filesURL() / managed).string()), "PNG");
}

// The name is shown with an edit button; the field and its save button come only while editing, which only
// Return or the save button ends (leaving the field keeps it); a drawer opened again starts afresh.
TEST_P(ShareViews, TheNameIsEditedInPlaceAndAReopenedDrawerStartsAfresh) {
    const auto shared = create("Trip", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    auto* drawer = page.drawer();
    auto* text = find<QLabel>(drawer, "shares.drawer.nameText");
    auto* edit = find<QToolButton>(drawer, "shares.drawer.rename");
    auto* field = find<QLineEdit>(drawer, "shares.drawer.name");
    auto* saveName = find<KitButton>(drawer, "shares.drawer.saveName");
    ASSERT_TRUE(text && edit && field && saveName);
    // The save button is the kit's icon button with its hover and pressed fills.
    EXPECT_EQ(saveName->style(), ButtonStyle::icon);
    EXPECT_EQ(saveName->symbol(), "checkmark");
    const auto code = L10n::currentLanguageCode();
    EXPECT_EQ(edit->accessibleName().toStdString(), L10n::localizedString("修改", code));
    EXPECT_EQ(saveName->accessibleName().toStdString(), L10n::localizedString("保存", code));
    // The edit button's pen is cut at the top four fifths of its square: ink above, none in the lower fifth.
    const QImage pen = edit->icon().pixmap(QSize(18, 18), 2.0).toImage();
    ASSERT_FALSE(pen.isNull());
    int upperInk = 0, lowerInk = 0;
    for (int y = 0; y < pen.height(); ++y)
        for (int x = 0; x < pen.width(); ++x) {
            if (qAlpha(pen.pixel(x, y)) == 0) continue;
            if (y < pen.height() * 0.8 - 1) ++upperInk;
            else if (y > pen.height() * 0.8 + 1) ++lowerInk;
        }
    EXPECT_GT(upperInk, 20);
    EXPECT_EQ(lowerInk, 0);
    const auto stored = [&] { return store->fetchSharePackage(shared.id)->name; };
    const auto atRest = [&](const std::string& name) {
        EXPECT_FALSE(drawer->isEditingName());
        EXPECT_TRUE(text->isVisible());
        EXPECT_EQ(text->text().toStdString(), name);
        EXPECT_TRUE(edit->isVisible());
        EXPECT_FALSE(field->isVisible());
        EXPECT_FALSE(saveName->isVisible());
    };
    atRest("Trip");
    save(&page, "shares-drawer-name-at-rest");

    enum class End { nothing, returnKey, saveButton, leaveField };
    struct Step {
        const char* typed;
        End end;
        bool editingAfter;
        bool saveEnabled;
        std::string storedAfter;
    };
    const std::vector<Step> steps = {
        {"a-b", End::saveButton, true, false, "Trip"},     // invalid: the save button does nothing
        {"a-b", End::returnKey, true, false, "Trip"},      // Return keeps the field with its error
        {"Beach", End::leaveField, true, true, "Trip"},    // leaving the field stores nothing and keeps editing
        {"Beach", End::saveButton, false, true, "Beach"},  // the save button stores and ends
        {" Beach ", End::returnKey, false, true, "Beach"}, // the same name after trimming: nothing to store
        {"Sea", End::returnKey, false, true, "Sea"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        if (!drawer->isEditingName()) {
            edit->click();
            ASSERT_TRUE(drawer->isEditingName());
            EXPECT_TRUE(field->isVisible());
            EXPECT_TRUE(saveName->isVisible());
            EXPECT_EQ(field->text().toStdString(), stored());  // the field starts from the current name
        }
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, step.typed);
        EXPECT_EQ(saveName->isEnabled(), step.saveEnabled);
        switch (step.end) {
            case End::returnKey: QTest::keyClick(field, Qt::Key_Return); break;
            case End::saveButton: saveName->click(); break;
            case End::leaveField: find(drawer, "shares.drawer.tabs")->setFocus(); break;
            case End::nothing: break;
        }
        settle();
        page.tick();
        EXPECT_EQ(drawer->isEditingName(), step.editingAfter);
        EXPECT_EQ(stored(), step.storedAfter);
        if (step.typed == std::string("a-b") && step.end == End::returnKey) {
            EXPECT_TRUE(drawer->showsNameError());
        }
    }
    atRest("Sea");

    // Renamed elsewhere while an invalid name is typed: the field takes the new name and drops the error,
    // and the editing goes on.
    edit->click();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "a-b");
    ASSERT_TRUE(drawer->showsNameError());
    shell->renameSharePackage(shared.id, "Elsewhere");
    settle();
    page.tick();
    EXPECT_TRUE(drawer->isEditingName());
    EXPECT_EQ(field->text().toStdString(), "Elsewhere");
    EXPECT_FALSE(drawer->showsNameError());
    EXPECT_TRUE(saveName->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    atRest("Elsewhere");

    // Closed while editing on the history tab: it opens again on the contents tab, the name at rest.
    edit->click();
    drawer->selectTab(2);
    settle();
    page.closeDrawer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    page.openDrawer(shared.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    settle();
    EXPECT_EQ(drawer->findChild<QTabBar*>("shares.drawer.tabs")->currentIndex(), 0);
    atRest("Elsewhere");
}

// The tab row: three 96 x 28 tabs 2 points apart on a track; the selected tab's highlight slides to a clicked
// tab (in 0.12 s with reduce motion), a hovered tab that is not selected is tinted, and the files waiting for
// review badge the second tab.
TEST_P(ShareViews, TheContentTabsSlideTheirHighlightTintTheHoveredTabAndBadgeTheWaitingFiles) {
    const auto shared = create("Tabs", {"inbox/beach.png", "inbox/sunset.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    page.tick();
    auto* tabs = page.drawer()->findChild<ShareContentTabBar*>("shares.drawer.tabs");
    ASSERT_TRUE(tabs);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tabs->tabFrame(i).size(), QSize(96, 28)) << i;
    EXPECT_EQ(tabs->tabFrame(1).left() - tabs->tabFrame(0).right() - 1, 2);
    EXPECT_EQ(tabs->highlightRect(), QRectF(tabs->tabFrame(0)));
    EXPECT_EQ(tabs->badgeCount(1), 0);
    EXPECT_TRUE(tabs->badgeRect(1).isEmpty());

    // A click slides the highlight over 0.22 s; with reduce motion the slide lasts 0.12 s.
    struct Move {
        int to;
        bool reduceMotion;
    };
    for (const auto& move : std::vector<Move>{{2, false}, {1, true}, {0, false}}) {
        SCOPED_TRACE(move.to);
        AccessibilityPrefs::shared().setReduceMotion(move.reduceMotion);
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabFrame(move.to).center());
        EXPECT_EQ(tabs->currentIndex(), move.to);
        EXPECT_TRUE(tabs->isSliding());
        EXPECT_EQ(tabs->highlightDuration(), move.reduceMotion ? 120 : 220);
        // The slide is the standard ease-in-out (0.42, 0, 0.58, 1).
        for (double f = 0.1; f < 1; f += 0.1)
            EXPECT_NEAR(tabs->highlightCurve().valueForProgress(f), easeInOutCurve().valueForProgress(f), 1e-4) << f;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tabs->isSliding(); }, 10000));
        EXPECT_EQ(tabs->highlightRect(), QRectF(tabs->tabFrame(move.to)));
        settle();
    }
    AccessibilityPrefs::shared().setReduceMotion(false);

    // Only the rounded frame takes a click: not the badge band above the track, the track's inset, the gap
    // between two tabs or the frame's square corners outside the rounded shape. Hover agrees.
    {
        const QRect frame = tabs->tabFrame(2);
        struct Click {
            const char* where;
            QPoint at;
            int selects;  // the tab then selected (0 when the click is not taken)
        };
        const std::vector<Click> clicks = {
            {"badge band above", {frame.center().x(), frame.top() - 5}, 0},
            {"track inset after the last tab", {frame.right() + 2, frame.center().y()}, 0},
            {"gap before the tab", {frame.left() - 1, frame.center().y()}, 0},
            {"square top-left corner", {frame.left() + 1, frame.top() + 1}, 0},
            {"square bottom-right corner", {frame.right() - 1, frame.bottom() - 1}, 0},
            {"top edge between the corners", {frame.center().x(), frame.top() + 1}, 2},
            {"left end at mid height", {frame.left() + 1, frame.center().y()}, 2},
        };
        for (const auto& click : clicks) {
            SCOPED_TRACE(click.where);
            tabs->setCurrentIndex(0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !tabs->isSliding(); }, 10000));
            QMouseEvent moved(QEvent::MouseMove, click.at, tabs->mapToGlobal(click.at), Qt::NoButton, Qt::NoButton,
                              Qt::NoModifier);
            QApplication::sendEvent(tabs, &moved);
            EXPECT_EQ(tabs->hoveredTab(), click.selects == 0 ? -1 : click.selects);
            QTest::mouseClick(tabs, Qt::LeftButton, {}, click.at);
            EXPECT_EQ(tabs->currentIndex(), click.selects);
        }
        tabs->setCurrentIndex(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tabs->isSliding(); }, 10000));
        settle();
    }

    // Hover: an unselected tab gets a tint; the selected tab keeps its highlight.
    const auto pixel = [&](int tab) {
        const QRect frame = tabs->tabFrame(tab);
        return tabs->grab().toImage().pixelColor(frame.left() + 10, frame.center().y());
    };
    const auto hover = [&](const QPoint& at) {
        QMouseEvent moved(QEvent::MouseMove, at, tabs->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(tabs, &moved);
    };
    const QColor plain = pixel(1), selected = pixel(0);
    // The track is the control fill; the first tab is titled "文件".
    EXPECT_EQ(plain, palette::themeControlFillColor());
    EXPECT_EQ(tabs->tabText(0).toStdString(), L10n::localizedString("文件", L10n::currentLanguageCode()));
    hover(tabs->tabFrame(1).center());
    EXPECT_EQ(tabs->hoveredTab(), 1);
    EXPECT_NE(pixel(1), plain);
    hover(tabs->tabFrame(0).center());
    EXPECT_EQ(pixel(1), plain);
    EXPECT_EQ(pixel(0), selected);
    QEvent left(QEvent::Leave);
    QApplication::sendEvent(tabs, &left);
    EXPECT_EQ(tabs->hoveredTab(), -1);

    // A changed file waits for review: the second tab shows a red badge with the count.
    changePicture(*store, "inbox/beach.png", QColor(20, 200, 60));
    store->reconcileWithFileSystem();
    shell->refreshShareReviews();
    settle();
    page.tick();
    const auto reviews = shell->shareFileReviews().at(shared.id).size();
    ASSERT_GE(reviews, 1u);
    EXPECT_EQ(tabs->badgeCount(1), static_cast<int>(reviews));
    const QRect badge = tabs->badgeRect(1);
    ASSERT_FALSE(badge.isEmpty());
    const QColor fill = tabs->grab().toImage().pixelColor(badge.left() + 2, badge.center().y());
    EXPECT_GT(fill.red(), 170);
    EXPECT_LT(fill.green(), 110);
    save(&page, "shares-drawer-tab-badge");
}

// The contents rows are at least 47 points high and show the node's artwork (a file's share thumbnail), an
// orange mark while files below wait for review with the note under the name, and the size apart from it; a
// folder opens from its name part only.
// Rows making room for a dragged entry, and sliding back, move over 0.15 s on the shared ease-out curve, told
// from the steeper cubic a quarter of the way.
TEST_P(ShareViews, ContentRowsShiftOnTheSharedEaseOutCurve) {
    const auto shared = create("Shift", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* contents = find<QTreeWidget>(page.drawer(), "shares.drawer.contents");
    ASSERT_TRUE(contents);
    const QVariantAnimation* shift = nullptr;
    for (auto* motion : contents->findChildren<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly))
        if (motion->duration() == 150) shift = motion;
    ASSERT_TRUE(shift);
    for (const double t : {0.25, 0.75})
        EXPECT_NEAR(shift->easingCurve().valueForProgress(t), ui::easeOutCurve().valueForProgress(t), 1e-4) << t;
}

TEST_P(ShareViews, ContentRowsShowTheirArtworkTheWaitingMarkAndTheirSize) {
    const std::string longName = "一个很长很长的中文文件名 with a long English tail that cannot fit on one row.txt";
    std::ofstream(store->filesURL() / "inbox" / longName) << "long";
    store->reconcileWithFileSystem();
    const auto shared = create("Rows", {"inbox/beach.png", "inbox/Projects", "inbox/" + longName});
    changePicture(*store, "inbox/Projects/plan.png", QColor(20, 200, 60));
    store->reconcileWithFileSystem();
    shell->refreshShareReviews();
    settle();
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    page.tick();
    auto* drawer = page.drawer();
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    ASSERT_TRUE(contents);
    const auto row = [&](const QString& name) {
        const auto found = contents->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.front();
    };
    auto* beach = row("beach.png");
    auto* projects = row("Projects");
    ASSERT_TRUE(beach && projects);
    const auto package = store->fetchSharePackage(shared.id);
    ASSERT_TRUE(package);
    const auto* projectsNode = shareNodeWithPath("inbox/Projects", package->roots);
    ASSERT_TRUE(projectsNode);
    // What waits below the folder, counted from the shell's reviews.
    int waiting = 0;
    for (const auto& review : shell->shareFileReviews().at(shared.id))
        for (const auto& child : projectsNode->children)
            if (child.id == review.nodeID) ++waiting;
    ASSERT_GE(waiting, 1);

    struct Expected {
        QTreeWidgetItem* item;
        int pending;
        QString note;
    };
    const std::vector<Expected> rows = {
        {beach, 0, QString()},
        {projects, waiting,
         QString::fromStdString(L10n::fillPlaceholders(L10n::localizedTemplate("share.pendingCount", L10n::currentLanguageCode(),
                                                                                 {std::to_string(waiting)}),
                                                       {std::to_string(waiting)}))},
    };
    // The thumbnails are read off the main thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !beach->data(0, SharePackageDrawer::contentsPictureRole).isNull(); }, 20000));
    const QImage shown = contents->viewport()->grab().toImage();
    for (const auto& expected : rows) {
        SCOPED_TRACE(expected.item->text(0).toStdString());
        const QRect r = contents->visualItemRect(expected.item);
        EXPECT_GE(r.height(), 47);
        EXPECT_EQ(expected.item->data(0, SharePackageDrawer::contentsPendingRole).toInt(), expected.pending);
        EXPECT_EQ(expected.item->data(0, SharePackageDrawer::contentsNoteRole).toString(), expected.note);
        // The mark sits over the artwork's top-trailing corner (12 + 60 points in, 2.5 below the row's top).
        const QRect corner(r.left() + 12 + 60 - 17, r.top(), 22, 22);
        if (expected.pending) {
            EXPECT_GT(orangePixels(shown, corner), 12);
            // The mark sits on a 17-point disc of the window background: the disc's rim shows between the
            // 14-point mark and the disc's edge, 7.5 points below the mark's centre.
            QRect mark;
            const QRect around = corner.adjusted(-6, -6, 6, 6);
            for (int y = around.top(); y <= around.bottom(); ++y)
                for (int x = around.left(); x <= around.right(); ++x)
                    if (orangePixels(shown, QRect(x, y, 1, 1)) == 1) mark |= QRect(x, y, 1, 1);
            ASSERT_FALSE(mark.isEmpty());
            const QPointF centre = QRectF(mark).center();
            const QColor rim = shown.pixelColor(qFloor(centre.x()), qFloor(centre.y() + 7.5));
            EXPECT_TRUE(near(rim, palette::chromeBackground(), 3)) << rim.name().toStdString() << " at " << centre.x() << "," << centre.y();
        } else {
            EXPECT_EQ(orangePixels(shown, corner), 0);
        }
    }
    // A name too long for its row is cut to one line; its tooltip holds it whole.
    auto* longRow = row(QString::fromStdString(longName));
    ASSERT_TRUE(longRow);
    EXPECT_EQ(longRow->toolTip(0).toStdString(), longName);
    EXPECT_LE(contents->visualItemRect(longRow).height(), 50);
    // Hovering a row's name, its eye or its remove button shows that tooltip in the kit's bubble below it, at
    // once and again when Qt asks; a folder has no eye, and the size column says nothing.
    {
        auto& presenter = ui::TooltipPresenter::shared();
        const auto code = L10n::currentLanguageCode();
        const struct {
            const char* place;
            QTreeWidgetItem* item;
            int column;
            std::optional<std::string> text;
        } hovers[] = {
            {"long name", longRow, 0, longName},
            {"file eye", beach, 2, L10n::localizedString("快速预览", code)},
            {"file remove", beach, 3, L10n::localizedString("从分享包移除，不删除原文件", code)},
            {"folder remove", projects, 3, L10n::localizedString("从分享包移除，不删除原文件", code)},
            {"folder where a file has its eye", projects, 2, std::nullopt},
            {"file size", beach, 1, std::nullopt},
        };
        for (const bool askedByQt : {false, true}) {
            for (const auto& hover : hovers) {
                SCOPED_TRACE(std::string(hover.place) + (askedByQt ? " (asked by Qt)" : " (pointer moved)"));
                presenter.hide();
                const QRect cell = contents->visualRect(contents->indexFromItem(hover.item, hover.column));
                ASSERT_FALSE(cell.isEmpty());
                const QPoint at = cell.center();
                if (askedByQt) {
                    QHelpEvent help(QEvent::ToolTip, at, contents->viewport()->mapToGlobal(at));
                    QApplication::sendEvent(contents->viewport(), &help);
                } else {
                    QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(contents->viewport()->mapToGlobal(at)),
                                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
                    QApplication::sendEvent(contents->viewport(), &move);
                }
                EXPECT_EQ(presenter.isShowing(), hover.text.has_value());
                if (!hover.text) continue;
                EXPECT_EQ(presenter.shownText().toStdString(), *hover.text);
                EXPECT_EQ(presenter.owner(), contents);
                EXPECT_GE(presenter.bubble()->geometry().top(), contents->viewport()->mapToGlobal(cell.bottomLeft()).y());
            }
        }
        // Leaving the list takes the bubble away.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(contents->viewport(), &leave);
        EXPECT_FALSE(presenter.isShowing());
    }
    // Rows of 47 points 2.4 points apart: row n starts 49.4 × n points below the first (rounded).
    ASSERT_GE(contents->topLevelItemCount(), 3);
    const int firstTop = contents->visualItemRect(contents->topLevelItem(0)).top();
    for (int i = 0; i < contents->topLevelItemCount(); ++i)
        EXPECT_EQ(contents->visualItemRect(contents->topLevelItem(i)).top() - firstTop, qRound(i * 49.4)) << i;
    // The size text is drawn in the tertiary grey: no glyph pixel strays further from the row's background
    // than that colour does, and the strongest ones come close to it.
    {
        const QRect projectsRect = contents->visualItemRect(projects);
        const QRect sizeArea(contents->header()->sectionViewportPosition(1), projectsRect.top(),
                             contents->header()->sectionSize(1), projectsRect.height());
        const QColor background = shown.pixelColor(sizeArea.left() + 1, sizeArea.top() + 1);
        const QColor tertiary = palette::tertiaryText();
        const double fullInk = std::abs(tertiary.red() - background.red()) * tertiary.alphaF();
        int strongest = 0;
        for (int y = sizeArea.top(); y <= sizeArea.bottom(); ++y)
            for (int x = sizeArea.left(); x <= sizeArea.right(); ++x)
                strongest = std::max(strongest, std::abs(shown.pixelColor(x, y).red() - background.red()));
        EXPECT_LE(strongest, fullInk + 3);
        EXPECT_GE(strongest, fullInk * 0.6);
    }
    // The size column keeps the size while files wait.
    const std::vector<std::string> args{std::to_string(projectsNode->fileCount()), L10n::byteCountString(projectsNode->totalBytes())};
    EXPECT_EQ(projects->text(1).toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("share.nodeCountSize", L10n::currentLanguageCode(), args), args));
    // The file's artwork is its thumbnail: the picture's blue in the middle of the tile.
    const QRect beachRect = contents->visualItemRect(beach);
    EXPECT_TRUE(near(shown.pixelColor(beachRect.left() + 12 + 30, beachRect.center().y()), QColor(60, 140, 220)));
    save(&page, "shares-drawer-contents-rows");
    // The rows are plain buttons: a chosen row takes no fill.
    const QPoint blank(beachRect.left() + 12 + 60 + 8 + QFontMetrics(uiFont(12)).horizontalAdvance(beach->text(0)) + 30,
                       beachRect.center().y());
    contents->clearFocus();
    beach->setSelected(true);
    EXPECT_EQ(contents->viewport()->grab().toImage().pixelColor(blank), shown.pixelColor(blank));
    beach->setSelected(false);

    // The folder opens from its open button only (artwork, name and chevron): not from the free space after
    // the chevron, nor from its size; a file's artwork opens nothing.
    const QRect folderRow = contents->visualItemRect(projects);
    const int nameLeft = folderRow.left() + 12 + 60 + 8;
    const int textWidth = std::max(QFontMetrics(uiFont(12)).horizontalAdvance(projects->text(0)),
                                   QFontMetrics(uiFont(10, QFont::Medium)).horizontalAdvance(rows[1].note));
    const int chevronCentre = nameLeft + textWidth + 8 + 5;
    const int sizeCentre = contents->header()->sectionViewportPosition(1) + contents->header()->sectionSize(1) / 2;
    ASSERT_LT(chevronCentre + 40, contents->header()->sectionViewportPosition(1));
    const struct {
        const char* place;
        const char* row;
        int x;
        bool opens;
    } clicks[] = {
        {"folder artwork", "Projects", folderRow.left() + 12 + 30, true},
        {"folder name", "Projects", nameLeft + 4, true},
        {"folder chevron", "Projects", chevronCentre, true},
        {"space after the chevron", "Projects", chevronCentre + 40, false},
        {"folder size", "Projects", sizeCentre, false},
        {"file artwork", "beach.png", folderRow.left() + 12 + 30, false},
    };
    for (const auto& click : clicks) {
        auto* item = row(click.row);  // the rows are made again as the folder opens and closes
        ASSERT_TRUE(item) << click.row;
        QTest::mouseClick(contents->viewport(), Qt::LeftButton, {}, QPoint(click.x, contents->visualItemRect(item).center().y()));
        EXPECT_EQ(drawer->openFolders().size(), click.opens ? 1u : 0u) << click.place;
        if (!drawer->openFolders().empty()) {
            EXPECT_EQ(drawer->openFolders(), std::vector<std::string>{projectsNode->id});
            drawer->leaveFolder();
        }
    }
}

// Each row waiting for review leads with the node's artwork; a note's images follow it, each joined to it by a
// guide that runs on to the next image and stops at the last, under a short line hanging below the note's
// artwork; the decisions are in the row's menu.
TEST_P(ShareViews, PendingRowsShowTheirArtworkAndAGuideJoinsEachImageToItsNote) {
    fs::create_directories(store->filesURL() / "inbox" / "Album");
    const QColor sharedOne(60, 140, 220), sharedTwo(200, 60, 90);
    changePicture(*store, "inbox/Album/one.png", sharedOne);
    changePicture(*store, "inbox/Album/two.png", sharedTwo);
    std::ofstream(store->filesURL() / "inbox" / "Album" / "album.md") << "# Album\n\n![one](one.png)\n\n![two](two.png)\n";
    store->reconcileWithFileSystem();
    const auto shared = create("Album", {"inbox/Album"});
    // The note and both pictures change.
    std::ofstream(store->filesURL() / "inbox" / "Album" / "album.md") << "# Album\n\nNew.\n\n![one](one.png)\n\n![two](two.png)\n";
    const QColor oneColour(230, 120, 40), twoColour(20, 200, 60);
    changePicture(*store, "inbox/Album/one.png", oneColour);
    changePicture(*store, "inbox/Album/two.png", twoColour);
    store->reconcileWithFileSystem();
    shell->refreshShareReviews();
    settle();
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    drawer->selectTab(1);
    settle();
    page.tick();
    const auto package = store->fetchSharePackage(shared.id);
    ASSERT_TRUE(package);
    auto* reviews = find(drawer, "shares.drawer.reviews");
    const auto leadingOf = [&](const std::string& path) -> SharePendingLeading* {
        const auto* node = shareNodeWithPath(path, package->roots);
        if (!node) return nullptr;
        auto* row = find(reviews, QString::fromStdString("shares.review." + node->id));
        return row ? row->findChild<SharePendingLeading*>() : nullptr;
    };
    auto* note = leadingOf("inbox/Album/album.md");
    auto* one = leadingOf("inbox/Album/one.png");
    auto* two = leadingOf("inbox/Album/two.png");
    ASSERT_TRUE(note && one && two);
    // The images come under the note, in the order of the reviews; which of them is last follows from it.
    auto* first = one->parentWidget()->y() < two->parentWidget()->y() ? one : two;
    auto* last = first == one ? two : one;
    EXPECT_LT(note->parentWidget()->y(), first->parentWidget()->y());
    struct Expected {
        SharePendingLeading* leading;
        bool guide;
        bool isLast;
        bool connector;
    };
    for (const auto& expected : std::vector<Expected>{{note, false, false, true}, {first, true, false, false}, {last, true, true, false}}) {
        EXPECT_EQ(expected.leading->hasGuide(), expected.guide);
        EXPECT_EQ(expected.leading->hasOwnerConnector(), expected.connector);
        if (!expected.guide) continue;
        EXPECT_EQ(expected.leading->isLast(), expected.isLast);
        EXPECT_EQ(expected.leading->guideVertical(), QLineF(30, 0, 30, expected.isLast ? 28 : 60));
        EXPECT_EQ(expected.leading->guideHorizontal(), QLineF(30, 28, 48, 28));
        EXPECT_EQ(expected.leading->artworkRect().left(), SharePendingLeading::guideWidth);
        // The guide is drawn: its line differs from the empty corner beside it.
        const QImage drawn = expected.leading->grab().toImage();
        EXPECT_NE(drawn.pixelColor(30, 12), drawn.pixelColor(12, 12));
    }
    // The note's connector hangs under its artwork, on the guide's line.
    EXPECT_EQ(note->ownerConnector().center().x(), one->guideVertical().x1());
    // Each picture's artwork is its share thumbnail: the version visitors get until the change is approved.
    ASSERT_TRUE(QTest::qWaitFor([&] { return one->hasThumbnail() && two->hasThumbnail(); }, 20000));
    for (const auto& [leading, colour] : std::vector<std::pair<SharePendingLeading*, QColor>>{{one, sharedOne}, {two, sharedTwo}}) {
        const QImage drawn = leading->grab().toImage();
        const QColor seen = drawn.pixelColor(leading->artworkRect().center().toPoint());
        EXPECT_TRUE(near(seen, colour)) << seen.name().toStdString();
    }
    // The decisions are the menu's; a row holds no button of its own beside quick look and the menu.
    for (auto* leading : {note, one, two}) {
        auto* row = leading->parentWidget();
        EXPECT_TRUE(row->findChild<QAction*>("shares.review.approveCurrent"));
        EXPECT_TRUE(row->findChildren<QPushButton*>().isEmpty());
    }
    save(&page, "shares-drawer-review-guides");

    // The last image shared: the other one is now the last under the note; with both shared the note's line
    // goes.
    const auto approve = [&](SharePendingLeading* leading) {
        leading->parentWidget()->findChild<QAction*>("shares.review.approveCurrent")->trigger();
        settle();
        page.tick();
    };
    QPointer<SharePendingLeading> remaining(first);
    approve(last);
    ASSERT_TRUE(remaining);
    EXPECT_TRUE(remaining->isLast());
    EXPECT_EQ(remaining->guideVertical(), QLineF(30, 0, 30, 28));
    EXPECT_TRUE(note->hasOwnerConnector());
    approve(remaining);
    EXPECT_FALSE(note->hasOwnerConnector());
}

// A package shown in the drawer (opened, or switched to) loads its reviews, and its history while that tab
// is chosen; choosing the review tab loads nothing, choosing the history tab loads it every time; the add
// button rests while a share operation runs.
TEST_P(ShareViews, TheDrawerLoadsAShownPackagesReviewsAndItsHistoryEachTimeItsTabIsChosen) {
    const auto first = create("First", {"inbox/beach.png", "inbox/sunset.png"});
    const auto second = create("Second", {"inbox/Projects"});
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    settle();
    const auto reviews = [&](const std::string& id) {
        const auto found = shell->shareFileReviews().find(id);
        return found == shell->shareFileReviews().end() ? std::size_t{0} : found->second.size();
    };
    const auto events = [&](const std::string& id) {
        const auto found = shell->shareAccessEvents().find(id);
        return found == shell->shareAccessEvents().end() ? std::size_t{0} : found->second.size();
    };
    const auto visit = [&](const std::string& id) { store->recordShareAccessEvent(id, "192.168.77.9", "page_view", 0, std::nullopt); };
    // A file changes after the page has read every package's reviews: opening the drawer finds it.
    changePicture(*store, "inbox/beach.png", QColor(20, 200, 60));
    store->reconcileWithFileSystem();
    ASSERT_EQ(reviews(first.id), 0u);
    page.openDrawer(first.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    settle();
    auto* drawer = page.drawer();
    EXPECT_EQ(reviews(first.id), 1u);
    // The review tab shows what was loaded: a later change waits for the re-check.
    changePicture(*store, "inbox/sunset.png", QColor(20, 200, 60));
    store->reconcileWithFileSystem();
    drawer->selectTab(1);
    settle();
    EXPECT_EQ(reviews(first.id), 1u);
    // The history tab loads each time it is chosen.
    visit(first.id);
    drawer->selectTab(2);
    settle();
    EXPECT_EQ(events(first.id), 1u);
    visit(first.id);
    drawer->selectTab(0);
    drawer->selectTab(2);
    settle();
    EXPECT_EQ(events(first.id), 2u);
    // Switched to the other package on the history tab: the tab stays and both of its lists load.
    visit(second.id);
    changePicture(*store, "inbox/Projects/plan.png", QColor(20, 200, 60));
    store->reconcileWithFileSystem();
    page.openDrawer(second.id);
    settle();
    EXPECT_EQ(drawer->findChild<QTabBar*>("shares.drawer.tabs")->currentIndex(), 2);
    EXPECT_EQ(events(second.id), 1u);
    EXPECT_GE(reviews(second.id), 1u);
    // The add button, "plus" and its title in the compact secondary look, rests only while the page says it
    // is working, not while another share operation (a package being created) runs.
    auto* add = find<KitButton>(drawer, "shares.drawer.add");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->style(), ButtonStyle::compactSecondary);
    EXPECT_EQ(add->symbol(), "plus");
    EXPECT_EQ(add->text().toStdString(), L10n::localizedString("添加", L10n::currentLanguageCode()));
    EXPECT_GE(add->width(), 67);
    shell->shareOperationInProgress = true;
    EXPECT_TRUE(add->isEnabled());
    shell->shareOperationInProgress = false;
    for (const bool busy : {true, false}) {
        drawer->setWorking(busy);
        EXPECT_EQ(add->isEnabled(), !busy);
    }
}

// The validity line: the state and the remaining time before the expiry, the state alone after it, and a
// shared package without a usable link says so; green only while the link works.
TEST_P(ShareViews, TheValidityNamesTheStateAndTheTimeLeftAndIsGreenOnlyWhileTheLinkWorks) {
    const auto shared = create("Valid", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* status = find<QLabel>(page.drawer(), "shares.drawer.status");
    ASSERT_TRUE(status);
    const auto current = [&] { return shell->sharePackages().at(0); };
    const auto code = L10n::currentLanguageCode();
    enum class Expect { stateAndTime, noLink, stateAlone };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Expect text;
        bool green;
    };
    const std::vector<Case> cases = {
        {"live", [] {}, Expect::stateAndTime, true},
        {"live without the service", [&] { shell->shareServiceAddress = std::nullopt; }, Expect::noLink, false},
        {"paused", [&] {
             shell->shareServiceAddress = std::string("192.168.77.1");
             shell->stopSharePackage(shared.id);
         },
         Expect::stateAndTime, false},
        {"expired", [&] { clock.setNow(current().expiresAt + 1s); }, Expect::stateAlone, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        settle();
        page.tick();
        const auto package = current();
        const auto now = clock.now();
        std::string expected;
        switch (c.text) {
            case Expect::stateAndTime: {
                const std::vector<std::string> args{package.stateLabel(now), remainingText(package.expiresAt, now)};
                expected = L10n::fillPlaceholders(L10n::localizedTemplate("{0} · {1} remaining", code, args), args);
                break;
            }
            case Expect::noLink:
                expected = L10n::fillPlaceholders(L10n::localizedString("share.unavailableRemaining", code),
                                                  {remainingText(package.expiresAt, now)});
                break;
            case Expect::stateAlone: expected = L10n::localizedString("已过期", code); break;
        }
        EXPECT_EQ(status->text().toStdString(), expected);
        const QColor colour = status->palette().color(QPalette::WindowText);
        EXPECT_EQ(colour.green() > colour.red(), c.green) << colour.name().toStdString();
    }
}

// The link row keeps to one line in the link's monospaced face: a link wider than its room is cut in the
// middle, so the address and the end of the token both stay in view; one that fits is shown whole.
TEST_P(ShareViews, TheLinkStaysOnOneLineAndIsCutInTheMiddle) {
    const auto shared = create("Link", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    auto* link = find<QLabel>(drawer, "shares.drawer.link");
    ASSERT_TRUE(link);
    const QString full = QString::fromStdString(*shell->shareLinkURL(shared.id));
    const QFontMetrics metrics(link->font());
    page.resize(1400, 720);
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(link->text(), full);
    EXPECT_LE(link->height(), metrics.height() + 4) << "one line";
    const QString shown = drawer->shownLink();
    const int cut = shown.indexOf(QChar(0x2026));
    ASSERT_GT(cut, 0) << shown.toStdString();
    EXPECT_TRUE(full.startsWith(shown.left(cut))) << "the address stays at the start";
    EXPECT_TRUE(full.endsWith(shown.mid(cut + 1))) << "the token's end stays at the end";
    EXPECT_GE(shown.mid(cut + 1).size(), 4);
    EXPECT_LE(metrics.horizontalAdvance(shown), link->width());
    save(&page, "shares-drawer-link-cut");
    // A stopped package's text in place of the link fits and is shown whole, on the same one line.
    shell->stopSharePackage(shared.id);
    settle();
    page.tick();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString stopped = QString::fromStdString(L10n::localizedString("此分享已停止，恢复分享后可继续访问", L10n::currentLanguageCode()));
    EXPECT_EQ(link->text(), stopped);
    EXPECT_EQ(drawer->shownLink(), stopped);
    EXPECT_LE(link->height(), metrics.height() + 4);
}

// A long folder reads only the share thumbnails of the rows on screen, and a row scrolled into view gets its
// own.
TEST_P(ShareViews, ALongFolderReadsOnlyTheThumbnailsOfTheRowsOnScreen) {
    fs::create_directories(store->filesURL() / "inbox" / "Many");
    constexpr int files = 40;
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "inbox/Many/p%02d.png", i);
        changePicture(*store, name, QColor(10 + i * 5, 120, 200));
    }
    store->reconcileWithFileSystem();
    const auto shared = create("Many", {"inbox/Many"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    auto* pictures = drawer->findChild<ShareNodePictures*>();
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    ASSERT_TRUE(pictures && contents);
    const auto many = contents->findItems("Many", Qt::MatchExactly);
    ASSERT_EQ(many.size(), 1);
    drawer->openFolder(many.front()->data(0, SharePackageDrawer::contentsIDRole).toString().toStdString());
    const auto before = pictures->readsStarted();
    const auto onScreen = [&] {
        int count = 0;
        for (int i = 0; i < contents->topLevelItemCount(); ++i)
            if (contents->visualItemRect(contents->topLevelItem(i)).intersects(contents->viewport()->rect())) ++count;
        return count;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return pictures->readsStarted() > before; }, 10000));
    QTest::qWait(0);
    const int shown = onScreen();
    ASSERT_LT(shown, files / 2);  // the drawer is not tall enough for the folder
    EXPECT_LE(pictures->readsStarted() - before, static_cast<std::size_t>(shown));
    // The last row, scrolled to, is painted with its thumbnail.
    auto* last = contents->topLevelItem(contents->topLevelItemCount() - 1);
    contents->scrollToItem(last);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !last->data(0, SharePackageDrawer::contentsPictureRole).isNull(); }, 20000));
}

// The contents tab keeps its open folder across tabs: another package shown while the tab is on screen
// starts at the top level, one shown while another tab is chosen keeps the path (an empty level under the up
// row where it does not resolve), and a changed manifest that loses the folder goes back to the top.
TEST_P(ShareViews, TheOpenFolderFollowsThePackageOnlyWhileTheContentsTabIsShown) {
    const auto first = create("First", {"inbox/beach.png", "inbox/Projects"});
    const auto second = create("Second", {"inbox/sunset.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, first.id));
    auto* drawer = page.drawer();
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    ASSERT_TRUE(contents);
    const auto stored = store->fetchSharePackage(first.id);
    ASSERT_TRUE(stored);
    const auto* projects = shareNodeWithPath("inbox/Projects", stored->roots);
    ASSERT_TRUE(projects);
    const std::vector<std::string> inProjects{projects->id};
    const auto names = [&] {
        std::vector<std::string> shown;
        for (int i = 0; i < contents->topLevelItemCount(); ++i) {
            auto* item = contents->topLevelItem(i);
            shown.push_back(item->data(0, SharePackageDrawer::contentsUpRole).toBool() ? ".." : item->text(0).toStdString());
        }
        return shown;
    };
    const auto show = [&](const std::string& id) {
        page.openDrawer(id);
        settle();
        page.tick();
    };
    // On the contents tab: the other package starts at its top level.
    drawer->openFolder(projects->id);
    ASSERT_EQ(drawer->openFolders(), inProjects);
    show(second.id);
    EXPECT_TRUE(drawer->openFolders().empty());
    EXPECT_EQ(names(), std::vector<std::string>{"sunset.png"});
    // From the review tab: the path stays; in the other package it resolves to nothing but the up row.
    show(first.id);
    drawer->openFolder(projects->id);
    drawer->selectTab(1);
    show(second.id);
    drawer->selectTab(0);
    EXPECT_EQ(drawer->openFolders(), inProjects);
    EXPECT_EQ(names(), std::vector<std::string>{".."});
    QTest::mouseClick(contents->viewport(), Qt::LeftButton, {}, contents->visualItemRect(contents->topLevelItem(0)).center());
    EXPECT_TRUE(drawer->openFolders().empty());
    EXPECT_EQ(names(), std::vector<std::string>{"sunset.png"});
    // The open folder leaves the package: the list goes back to the top level.
    show(first.id);
    drawer->openFolder(projects->id);
    shell->removeShareRoot(first.id, "inbox/Projects");
    settle();
    page.tick();
    EXPECT_TRUE(drawer->openFolders().empty());
    EXPECT_EQ(names(), std::vector<std::string>{"beach.png"});
}

// The drawer's name is checked while it is typed: the red outline and the bubble come at once and go as
// soon as the name is fixed; Return stores a valid name.
TEST_P(ShareViews, DrawerNameShowsTheBubbleLiveWhileTyping) {
    create("Other", {"inbox/sunset.png"});
    const auto shared = create("Trip", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    auto* name = find<QLineEdit>(drawer, "shares.drawer.name");
    auto* bubble = find<ShareNameValidationBubble>(drawer, "shares.drawer.nameBubble");
    ASSERT_TRUE(name && bubble);
    EXPECT_FALSE(bubble->isVisible());
    const auto code = L10n::currentLanguageCode();
    const auto redOutline = [&] {
        const QImage field = drawer->grab(name->geometry()).toImage();
        int reddish = 0;
        for (int y = 4; y < field.height() - 4; ++y) {
            const QColor c = field.pixelColor(0, y);
            if (c.red() > 150 && c.green() < 120 && c.blue() < 120) ++reddish;
        }
        return reddish > field.height() / 2;
    };
    // The field comes with the edit button; an editing that goes on keeps it.
    const auto type = [&](const QString& text) {
        if (!drawer->isEditingName()) find<QToolButton>(drawer, "shares.drawer.rename")->click();
        ASSERT_TRUE(name->isVisible());
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, text);
    };
    const std::string invalid = L10n::localizedString("名称只能包含文字、数字、Emoji 和词间单个空格，不能包含标点或特殊符号。", code);
    const std::vector<std::pair<QString, std::optional<std::string>>> cases{
        {"a  b", invalid},
        {"a-b", invalid},
        {"OTHER", SharePackageError(SharePackageError::Case::duplicateName).localizedDescription()},
        {"Trip 2", std::nullopt},
    };
    std::set<int> bubbleWidths;
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text.toStdString());
        type(text);
        // At once, without Return and without a turn of the event loop.
        EXPECT_EQ(bubble->isVisible(), message.has_value());
        if (!message) continue;
        EXPECT_EQ(bubble->message().toStdString(), *message);
        bubbleWidths.insert(bubble->width());
        EXPECT_TRUE(redOutline());
        // Under the field: 27 points down, 16 to the left of its leading edge.
        const QPoint corner = name->mapTo(drawer, QPoint(0, 0));
        EXPECT_EQ(bubble->pos(), corner + QPoint(-16, 27));
        if (text == "a  b") save(&page, "shares-drawer-name-bubble");
    }
    // The bubble takes the field's width (it is narrower than the limit) for a short and a long message.
    ASSERT_EQ(bubbleWidths.size(), 1u);
    EXPECT_EQ(*bubbleWidths.begin(), ShareNameValidationBubble(nullptr).sizeForWidth(name->width()).width());
    EXPECT_FALSE(redOutline());
    // Fixing a name by one keystroke hides the bubble and the outline at once.
    type("a  b");
    ASSERT_TRUE(bubble->isVisible());
    QTest::keyClick(name, Qt::Key_Backspace);
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_FALSE(redOutline());
    // Return with an invalid name keeps it in the field with the bubble; with a valid one it is stored.
    type("a-b");
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_EQ(store->fetchSharePackage(shared.id)->name, "Trip");
    type("Trip 2 ");
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    EXPECT_EQ(store->fetchSharePackage(shared.id)->name, "Trip 2");
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_FALSE(drawer->isEditingName());
}

// Text limited to a number of lines: a long path takes two lines, the second cut with an ellipsis; a short one
// takes one; without a limit every line shows.
TEST(ShareLineLimitedText, StopsAtItsLastLineWithAnEllipsis) {
    const QString longPath = QString("Trip/Photos of the coast/").repeated(6) + "beach.png";
    share_drawer::LineLimitedText two(uiFont(11), QColor(Qt::black), 2, nullptr);
    share_drawer::LineLimitedText unlimited(uiFont(11), QColor(Qt::black), 0, nullptr);
    two.setText(longPath);
    unlimited.setText(longPath);
    const int lineHeight = two.fontMetrics().height();
    const auto lines = two.shownLines(160);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
    EXPECT_LE(two.fontMetrics().horizontalAdvance(lines.back()), 160);
    EXPECT_EQ(two.heightForWidth(160), 2 * lineHeight);
    EXPECT_GT(unlimited.shownLines(160).size(), 2);
    EXPECT_FALSE(unlimited.shownLines(160).back().endsWith(QChar(0x2026)));
    two.setText("beach.png");
    EXPECT_EQ(two.shownLines(160), QStringList{"beach.png"});
    EXPECT_EQ(two.heightForWidth(160), lineHeight);
}

// The bubble's outline: the tail's tip on the top edge at 72 % of the width, the body 11 points lower.
TEST(ShareNameBubbleShape, TailSitsRightOfCentreWhateverTheWidth) {
    for (const double width : {60.0, 230.0}) {
        const auto path = ShareNameValidationBubble::bubblePath(QRectF(10, 20, width, 60));
        EXPECT_EQ(path.elementAt(0), QPointF(10 + 16, 31)) << width;
        EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(10 + 0.65 * width, 31)) << width;
        EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(10 + 0.72 * width, 20)) << width;
        EXPECT_EQ(QPointF(path.elementAt(3)), QPointF(10 + 0.77 * width, 31)) << width;
        EXPECT_EQ(path.boundingRect(), QRectF(10, 20, width, 60)) << width;
    }
    // A long message wraps within the 230-point limit and grows downwards.
    ShareNameValidationBubble one, long_;
    one.setMessage("Taken");
    long_.setMessage(QString("Names may hold letters, numbers, emoji and single spaces between words ").repeated(3));
    EXPECT_LE(long_.sizeHint().width(), ShareNameValidationBubble::maximumWidth + 10);
    EXPECT_GT(long_.sizeHint().height(), one.sizeHint().height() + 20);
    // Its width is the width offered, up to the limit, for a one-word and a long message alike.
    for (const int offered : {120, 190, 230, 400}) {
        SCOPED_TRACE(offered);
        EXPECT_EQ(one.sizeForWidth(offered).width(), long_.sizeForWidth(offered).width());
        EXPECT_GE(long_.sizeForWidth(offered).height(), one.sizeForWidth(offered).height());
    }
    EXPECT_EQ(one.sizeForWidth(400), one.sizeForWidth(230));
    EXPECT_EQ(one.sizeForWidth(230).width() - one.sizeForWidth(190).width(), 40);
}

// The 1 s ticker and a republished but equal state leave the drawer's rows alone: a click that is under way
// on a review's button reaches it, and the access history paints its rows instead of making widgets.
TEST_P(ShareViews, DrawerRowsSurviveTheTickerAndTheHistoryMakesNoWidgetPerEvent) {
    shell->dragExportRootURL = store->filesURL();  // as the services set it when the vault opens
    const auto shared = create("Ticker", {"inbox/beach.png", "inbox/sunset.png"});
    for (int i = 0; i < 1000; ++i)
        store->recordShareAccessEvent(shared.id, "192.168.77." + std::to_string(i % 200 + 2),
                                      i % 3 ? "file_download" : "page_view", i * 7, i % 3 ? std::optional<std::int64_t>(i * 1000) : std::nullopt);
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    // A file changes while the drawer is open: its contents row counts it as waiting.
    QImage picture(96, 64, QImage::Format_RGB32);
    picture.fill(QColor(20, 200, 60));
    picture.save(QString::fromStdString((store->filesURL() / "inbox/beach.png").string()), "PNG");
    store->reconcileWithFileSystem();
    shell->refreshShareReviews();
    settle();
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    const auto beachRow = contents->findItems("beach.png", Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(beachRow.size(), 1);
    // A waiting file says it is held back (a folder counts what waits below it).
    EXPECT_EQ(beachRow.front()->data(0, SharePackageDrawer::contentsNoteRole).toString().toStdString(),
              L10n::localizedString("share.pendingPaused", L10n::currentLanguageCode()));
    drawer->selectTab(1);
    settle();
    const auto* beach = shareNodeWithPath("inbox/beach.png", shell->sharePackages()[0].roots);
    ASSERT_TRUE(beach);
    const auto rowName = QString::fromStdString("shares.review." + beach->id);  // the list is republished below
    auto* row = find(drawer, rowName);
    ASSERT_TRUE(row);
    QPointer<QToolButton> look = find<QToolButton>(row, "shares.review.quickLook");
    QPointer<QAction> approve = row->findChild<QAction*>("shares.review.approveCurrent");
    ASSERT_TRUE(look && approve);
    save(&page, "shares-drawer-review-ticker");

    // Ticks and an equal republication keep the very same row and button.
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        page.tick();
    }
    shell->refreshShareReviews();
    settle();
    ASSERT_TRUE(look && approve);
    EXPECT_EQ(find(drawer, rowName), row);
    // Pressed before a tick and released after it: the click is delivered.
    shell->quickLookURL.reset();
    QTest::mousePress(look, Qt::LeftButton);
    clock.advance(1s);
    page.tick();
    ASSERT_TRUE(look);
    QTest::mouseRelease(look, Qt::LeftButton);
    EXPECT_EQ(shell->quickLookURL, std::optional<fs::path>(store->filesURL() / "inbox/beach.png"));
    // The row's menu shares the current version.
    ASSERT_TRUE(approve);
    approve->trigger();
    settle();
    EXPECT_TRUE(shell->shareFileReviews().count(shared.id) == 0 || shell->shareFileReviews().at(shared.id).empty());

    // The history: 1,000 events as rows of a list, none of them a widget, and kept across ticks.
    drawer->selectTab(2);
    settle();
    auto* list = find<QListView>(drawer, "shares.drawer.history.list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->model()->rowCount(), 1000);
    auto* history = find(drawer, "shares.drawer.history");
    EXPECT_LT(history->findChildren<QWidget*>().size(), 12);
    int resets = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(list->model(), &QAbstractItemModel::modelReset, &listener, [&] { ++resets; });
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        page.tick();
    }
    shell->loadShareAccessEvents(shared.id);
    settle();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(list->model()->rowCount(), 1000);
    // A row reads the date and time of the event in the app's locale, the address and the detail.
    const auto first = list->model()->index(0, 0);
    const auto events = store->fetchShareAccessEvents(shared.id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(first.data(ShareAccessEventModel::addressRole).toString().toStdString(), events.front().remoteAddress);
    EXPECT_EQ(first.data(ShareAccessEventModel::dateRole).toString().toStdString(), shareDateText(events.front().occurredAt));
    EXPECT_EQ(first.data(ShareAccessEventModel::detailRole).toString().toStdString(), events.front().detailText());
    save(&page, "shares-drawer-history-1000");
}

// The contents rows preview files and take nodes out of the package (mouse and keys); the review and history
// tabs load again from their headers; the review row's menu removes its file; an emptied package says so.
TEST_P(ShareViews, DrawerRowsPreviewAndRemoveAndTheTabHeadersLoadAgain) {
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    shell->dragExportRootURL = store->filesURL();  // as the services set it when the vault opens
    const auto shared = create("Rows", {"inbox/beach.png", "inbox/sunset.png", "inbox/Projects"});
    page.openDrawer(shared.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    settle();
    page.tick();
    auto* drawer = page.drawer();
    EXPECT_EQ(drawer->objectName(), "share.detail.drawer");
    // The live link copies alone.
    auto* copyLink = find<QAbstractButton>(drawer, "shares.drawer.copyLink");
    ASSERT_TRUE(copyLink && copyLink->isVisible());
    QApplication::clipboard()->clear();
    copyLink->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), shell->shareLinkURL(shared.id).value_or("?"));
    EXPECT_FALSE(find(drawer, "shares.drawer.copyCode")->isVisible());  // no code to copy
    EXPECT_EQ(drawer->findChild<QTabBar*>()->tabText(0).toStdString(), L10n::localizedString("文件", L10n::currentLanguageCode()));
    EXPECT_EQ(drawer->findChild<QTabBar*>()->tabText(2).toStdString(), L10n::localizedString("访问记录", L10n::currentLanguageCode()));
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    const auto row = [&](const QString& name) -> QTreeWidgetItem* {
        const auto found = contents->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    };
    const auto click = [&](const QString& name, int column) {
        auto* item = row(name);
        ASSERT_TRUE(item) << name.toStdString();
        contents->scrollToItem(item);
        // The main column is clicked on the artwork, which a folder's open button holds.
        const int x = column == 0 ? contents->visualItemRect(item).left() + 12 + 30
                                  : contents->header()->sectionViewportPosition(column) + contents->header()->sectionSize(column) / 2;
        QTest::mouseClick(contents->viewport(), Qt::LeftButton, {}, QPoint(x, contents->visualItemRect(item).center().y()));
    };
    const auto key = [&](const QString& name, Qt::Key pressed) {
        ASSERT_TRUE(row(name)) << name.toStdString();
        contents->setCurrentItem(row(name));
        contents->setFocus();
        QTest::keyClick(contents, pressed);
    };
    const auto reviewsOf = [&] {
        const auto found = shell->shareFileReviews().find(shared.id);
        return found == shell->shareFileReviews().end() ? std::vector<ShareFileReview>{} : found->second;
    };
    const auto holds = [&](const std::string& path) {
        const auto package = store->fetchSharePackage(shared.id);
        return package && shareNodeWithPath(path, package->roots) != nullptr;
    };

    // Sizes: the header the package's totals, a folder its files and bytes, a file its bytes.
    {
        const auto package = store->fetchSharePackage(shared.id);
        ASSERT_TRUE(package);
        const std::vector<std::string> totals{std::to_string(package->fileCount), std::to_string(package->folderCount),
                                              L10n::byteCountString(package->totalBytes)};
        EXPECT_EQ(find<QLabel>(drawer, "shares.drawer.summary")->text().toStdString(),
                  L10n::fillPlaceholders(L10n::localizedTemplate("share.drawerSummary", L10n::currentLanguageCode(), totals), totals));
        const auto* projects = shareNodeWithPath("inbox/Projects", package->roots);
        const auto* beach = shareNodeWithPath("inbox/beach.png", package->roots);
        ASSERT_TRUE(projects && beach);
        const std::vector<std::string> args{std::to_string(projects->fileCount()), L10n::byteCountString(projects->totalBytes())};
        EXPECT_EQ(row("Projects")->text(1).toStdString(),
                  L10n::fillPlaceholders(L10n::localizedTemplate("share.nodeCountSize", L10n::currentLanguageCode(), args), args));
        EXPECT_EQ(row("beach.png")->text(1).toStdString(), L10n::byteCountString(beach->sizeBytes));
    }
    // The summary stays on one line: a little too wide, it shrinks and shows all of itself; far too wide,
    // it stops at 0.85 of its size and ends in an ellipsis.
    {
        auto* summary = find<share_drawer::ShrinkingLineLabel>(drawer, "shares.drawer.summary");
        ASSERT_TRUE(summary);
        const QString text = summary->text();
        const double natural = QFontMetricsF(uiFont(11)).horizontalAdvance(text);
        const QRect kept = summary->geometry();
        summary->resize(int(std::ceil(natural * 0.93)), summary->height());
        EXPECT_EQ(summary->shownText(), text);
        EXPECT_LT(summary->shownFont().pixelSize(), uiFont(11).pixelSize());
        EXPECT_LE(QFontMetricsF(summary->shownFont()).horizontalAdvance(text), summary->contentsRect().width());
        summary->resize(int(natural * 0.5), summary->height());
        EXPECT_TRUE(summary->shownText().endsWith(QChar(0x2026))) << summary->shownText().toStdString();
        EXPECT_EQ(summary->shownFont(), uiFont(11 * 0.85));
        summary->setGeometry(kept);
    }

    // Quick look: the eye of a file (mouse) and Space (keys) show the file; a folder has none.
    click("Projects", 2);
    EXPECT_FALSE(shell->quickLookURL);
    key("Projects", Qt::Key_Return);  // into the folder
    click("plan.png", 2);
    EXPECT_EQ(shell->quickLookURL, std::optional<fs::path>(store->filesURL() / "inbox/Projects/plan.png"));
    key("plan.png", Qt::Key_Backspace);  // back up
    key("beach.png", Qt::Key_Space);
    EXPECT_EQ(shell->quickLookURL, std::optional<fs::path>(store->filesURL() / "inbox/beach.png"));

    // Removal: the minus of a top-level file, Delete on a file inside a folder; the files stay on disk.
    click("sunset.png", 3);
    settle();
    page.tick();
    EXPECT_FALSE(holds("inbox/sunset.png"));
    EXPECT_TRUE(holds("inbox/beach.png"));
    EXPECT_FALSE(row("sunset.png"));
    click("Projects", 0);  // into the folder
    key("notes.md", Qt::Key_Delete);
    settle();
    page.tick();
    EXPECT_FALSE(holds("inbox/Projects/notes.md"));
    EXPECT_TRUE(row("plan.png"));  // the folder stays open after the change
    drawer->leaveFolder();
    EXPECT_TRUE(holds("inbox/Projects/plan.png"));
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/sunset.png"));
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/Projects/notes.md"));

    // History: an event recorded after the tab was loaded shows once its refresh is pressed.
    drawer->selectTab(2);
    settle();
    auto* history = find<ShareAccessHistoryList>(drawer, "shares.drawer.history.list");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->eventModel()->rowCount(), 0);
    EXPECT_TRUE(find(drawer, "shares.drawer.history.empty")->isVisible());
    store->recordShareAccessEvent(shared.id, "192.168.77.2", "page_view", std::nullopt, std::nullopt);
    page.tick();
    EXPECT_EQ(history->eventModel()->rowCount(), 0);
    auto* refresh = find<KitButton>(drawer, "shares.drawer.history.refresh");
    ASSERT_TRUE(refresh && refresh->isVisible());
    EXPECT_EQ(refresh->style(), ButtonStyle::compactSecondary);
    EXPECT_EQ(find<share_drawer::LineLimitedText>(drawer, "shares.drawer.history.refresh.note")->font().weight(), QFont::Medium);
    EXPECT_FALSE(refresh->accessibleName().isEmpty());
    EXPECT_NE(refresh->focusPolicy() & Qt::TabFocus, 0);
    refresh->click();
    settle();
    page.tick();
    EXPECT_EQ(history->eventModel()->rowCount(), 1);
    save(&page, "shares-drawer-history-refreshed");

    // The address is selectable text: a click on it opens it selected; a click beside it opens nothing.
    const QRect rowRect = history->visualRect(history->eventModel()->index(0));
    // The address line: past the 82-point time column and its 16-point gap, 10 points down in the row.
    const QPoint onAddress(rowRect.left() + 12 + 82 + 16 + 8, rowRect.top() + 10 + 6);
    QTest::mouseClick(history->viewport(), Qt::LeftButton, {}, QPoint(rowRect.left() + 30, rowRect.center().y()));
    EXPECT_FALSE(history->findChild<QLineEdit*>("shares.history.address"));
    // A click on a row chooses nothing: the row is not highlighted.
    EXPECT_TRUE(history->selectionModel()->selectedIndexes().isEmpty());
    QTest::mouseClick(history->viewport(), Qt::LeftButton, {}, onAddress);
    auto* address = history->findChild<QLineEdit*>("shares.history.address");
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->isVisible());
    EXPECT_TRUE(address->isReadOnly());
    EXPECT_EQ(address->text(), "192.168.77.2");
    EXPECT_EQ(address->selectedText(), "192.168.77.2");
    QApplication::clipboard()->clear();
    address->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), "192.168.77.2");
    EXPECT_EQ(history->eventModel()->events().front().remoteAddress, "192.168.77.2");

    // Reviews: a file changed after the tab was loaded waits for review once the re-check is pressed; its
    // row's menu takes it out of the package.
    drawer->selectTab(1);
    settle();
    EXPECT_TRUE(reviewsOf().empty());
    // The empty state stands at the top of the list (its symbol 28 points down), not 8 points lower.
    auto* reviewsEmpty = find(drawer, "shares.drawer.reviews.empty");
    auto* reviewsList = find(drawer, "shares.drawer.reviews");
    ASSERT_TRUE(reviewsEmpty && reviewsList && reviewsEmpty->isVisible());
    EXPECT_EQ(reviewsEmpty->mapTo(reviewsList, QPoint(0, 0)).y(), 0);
    QImage changed(120, 80, QImage::Format_RGB32);
    changed.fill(QColor(10, 10, 10));
    changed.save(QString::fromStdString((store->filesURL() / "inbox/beach.png").string()), "PNG");
    auto* recheck = find<KitButton>(drawer, "shares.drawer.reviews.recheck");
    ASSERT_TRUE(recheck && recheck->isVisible());
    EXPECT_FALSE(recheck->accessibleName().isEmpty());
    // The header: the note in 11 points regular over two lines at most, the compact button with its symbol.
    EXPECT_EQ(recheck->style(), ButtonStyle::compactSecondary);
    EXPECT_EQ(recheck->symbol(), "arrow.clockwise");
    auto* recheckNote = find<share_drawer::LineLimitedText>(drawer, "shares.drawer.reviews.recheck.note");
    ASSERT_TRUE(recheckNote);
    EXPECT_EQ(recheckNote->font().weight(), QFont::Normal);
    EXPECT_EQ(recheckNote->maximumLines(), 2);
    EXPECT_EQ(recheckNote->color(), palette::secondaryText());
    recheck->click();
    settle();
    page.tick();
    ASSERT_EQ(reviewsOf().size(), 1u);
    const auto beachID = reviewsOf().front().nodeID;
    EXPECT_EQ(row("beach.png")->data(0, SharePackageDrawer::contentsNoteRole).toString().toStdString(),
              L10n::localizedString("share.pendingPaused", L10n::currentLanguageCode()));
    auto* reviewRow = find(drawer, QString::fromStdString("shares.review." + beachID));
    ASSERT_TRUE(reviewRow);
    reviewsList->layout()->activate();
    EXPECT_EQ(reviewRow->mapTo(reviewsList, QPoint(0, 0)).y(), 8);  // rows start 8 points in
    auto* size = find<QLabel>(reviewRow, "shares.review.size");
    EXPECT_EQ(size->text().toStdString(), L10n::byteCountString(shareNodeWithID(beachID, drawer->package().roots)->sizeBytes));
    EXPECT_EQ(size->palette().color(QPalette::WindowText), palette::tertiaryText());
    // The path over two lines at most, the reason under it in orange.
    auto* path = find<share_drawer::LineLimitedText>(reviewRow, "shares.review.path");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->text().toStdString(), reviewsOf().front().virtualPath);
    EXPECT_EQ(path->maximumLines(), 2);
    auto* reason = find<QLabel>(reviewRow, "shares.review.reason");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text().toStdString(), L10n::localizedString(reviewsOf().front().reason, L10n::currentLanguageCode()));
    // The system orange of the appearance drawn in.
    EXPECT_EQ(reason->palette().color(QPalette::WindowText),
              currentAppearance() == ThemeAppearance::dark ? QColor(255, 159, 10) : QColor(255, 149, 0));
    save(&page, "shares-drawer-reviews-waiting");
    find<QToolButton>(reviewRow, "shares.review.quickLook")->click();
    EXPECT_EQ(shell->quickLookURL, std::optional<fs::path>(store->filesURL() / "inbox/beach.png"));
    shell->quickLookURL.reset();
    auto* remove = drawer->findChild<QAction*>("shares.review.remove");
    ASSERT_TRUE(remove);
    // Only the removal is the menu's destructive (red) item.
    EXPECT_TRUE(isDestructiveMenuItem(remove));
    for (const char* name : {"shares.review.approveCurrent", "shares.review.auto"}) {
        const auto* action = drawer->findChild<QAction*>(name);
        ASSERT_TRUE(action) << name;
        EXPECT_FALSE(isDestructiveMenuItem(action)) << name;
    }
    remove->trigger();
    settle();
    page.tick();
    EXPECT_FALSE(holds("inbox/beach.png"));
    EXPECT_TRUE(reviewsOf().empty());

    // The last entry taken out: the contents tab says the package is empty.
    drawer->selectTab(0);
    EXPECT_FALSE(find(drawer, "shares.drawer.contents.empty")->isVisible());
    key("Projects", Qt::Key_Delete);
    settle();
    page.tick();
    EXPECT_FALSE(holds("inbox/Projects"));
    EXPECT_TRUE(find(drawer, "shares.drawer.contents.empty")->isVisible());
    EXPECT_FALSE(contents->isVisible());
    save(&page, "shares-drawer-empty");
}

// The code line, the code switch and the lock note of the drawer follow the package's state and the clock.
TEST_P(ShareViews, DrawerCodeSwitchAndLockNoteFollowTheState) {
    const auto code = L10n::currentLanguageCode();
    const auto text = [&](const char* key) { return L10n::localizedString(key, code); };
    const ShareTime now = std::chrono::time_point_cast<ShareTime::duration>(clock.now());
    struct Row {
        const char* what;
        std::string state;
        std::optional<std::string> lockReason;
        bool requiresPassword;
        std::optional<std::string> pin;
        bool expired;
        std::string codeText;
        bool switchShown;
        std::string switchTooltip;
        std::optional<std::string> lockNote;
        bool codeCopyShown = false;
    };
    const std::vector<Row> rows = {
        {"live with a code", "sharing", std::nullopt, true, "Ab3dE9", false, "Ab3dE9", true, text("访问者将无需输入密码"), std::nullopt,
         true},
        {"a code the store lost", "sharing", std::nullopt, true, std::nullopt, false, text("待重置"), true,
         text("访问者将无需输入密码"), std::nullopt},
        {"live without a code", "sharing", std::nullopt, false, std::nullopt, false, text("无密码"), true,
         text("访问者需要输入自动生成的六位字母数字密码（区分大小写）"), std::nullopt},
        {"paused", "stopped", std::nullopt, false, std::nullopt, false, text("无密码"), true,
         text("访问者需要输入自动生成的六位字母数字密码（区分大小写）"), std::nullopt},
        {"locked by wrong codes", "locked", "password_attempt_limit", true, "Ab3dE9", false, "Ab3dE9", false, "",
         L10n::fillPlaceholders(text("share.passwordLimit"), {"12"})},
        {"locked for another reason", "locked", std::nullopt, true, "Ab3dE9", false, "Ab3dE9", false, "",
         text("此分享包已锁定；重置后可重新开启。")},
        {"locked and expired", "locked", "password_attempt_limit", true, "Ab3dE9", true, "Ab3dE9", false, "", std::nullopt},
        {"past its expiry", "sharing", std::nullopt, false, std::nullopt, true, text("无密码"), false, "", std::nullopt},
    };
    SharePackageDrawer drawer(*shell);
    drawer.resize(520, 700);
    drawer.show();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SharePackageSummary package;
        package.id = "00000000-0000-4000-8000-000000000001";
        package.name = "State";
        package.publicToken = "token";
        package.state = row.state;
        package.lockReason = row.lockReason;
        package.failureCount = 12;
        package.requiresPassword = row.requiresPassword;
        package.pin = row.pin;
        package.expiresAt = row.expired ? now - std::chrono::seconds(1) : now + std::chrono::hours(1);
        drawer.setPackage(package, now);
        auto* codeLabel = find<QLabel>(&drawer, "shares.drawer.code");
        EXPECT_EQ(codeLabel->text().toStdString(), row.codeText);
        // A required code is in the system's monospaced face, as the link is; "no code" in the ordinary one.
        EXPECT_EQ(codeLabel->font().family() == QFontDatabase::systemFont(QFontDatabase::FixedFont).family(),
                  row.requiresPassword)
            << codeLabel->font().family().toStdString();
        // The switch is the kit's link button: accent text, underlined only while hovered.
        auto* toggle = find<KitButton>(&drawer, "shares.drawer.password");
        ASSERT_TRUE(toggle);
        EXPECT_EQ(toggle->style(), ButtonStyle::hoverLink);
        EXPECT_EQ(toggle->isVisible(), row.switchShown);
        if (row.switchShown) {
            EXPECT_EQ(attachedTooltip(toggle).toStdString(), row.switchTooltip);
            EXPECT_EQ(toggle->accessibleName(), toggle->text());
        }
        auto* note = find<QLabel>(&drawer, "shares.drawer.lockNote");
        EXPECT_EQ(note->isVisible(), row.lockNote.has_value());
        if (row.lockNote) EXPECT_EQ(note->text().toStdString(), *row.lockNote);
        // The code copies alone only while the package is live and holds one.
        auto* copyCode = find<QAbstractButton>(&drawer, "shares.drawer.copyCode");
        ASSERT_TRUE(copyCode);
        EXPECT_EQ(copyCode->isVisible(), row.codeCopyShown);
        if (row.codeCopyShown) {
            QApplication::clipboard()->clear();
            copyCode->click();
            EXPECT_EQ(QApplication::clipboard()->text().toStdString(), *row.pin);
        }
    }
}

// Without a mouse: on each tab, Tab walks the drawer's controls round, each with a name a screen reader says,
// and reaches that tab's own header button and list.
TEST_P(ShareViews, TabWalksEachDrawerTabAndEveryControlHasAName) {
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    const auto shared = create("Keys", {"inbox/beach.png", "inbox/Projects"}, "Ab3dE9");
    page.openDrawer(shared.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    settle();
    page.tick();
    auto* drawer = page.drawer();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    const std::vector<std::pair<int, std::vector<const char*>>> tabs = {
        {0, {"shares.drawer.add", "shares.drawer.contents", "shares.drawer.copyLink", "shares.drawer.copyCode"}},
        {1, {"shares.drawer.reviews.recheck"}},
        {2, {"shares.drawer.history.refresh"}},
    };
    for (const auto& [index, wanted] : tabs) {
        SCOPED_TRACE("tab " + std::to_string(index));
        drawer->selectTab(index);
        settle();
        page.tick();
        find(drawer, "shares.drawer.rename")->setFocus(Qt::TabFocusReason);
        std::set<QString> reached;
        QWidget* first = QApplication::focusWidget();
        ASSERT_TRUE(first);
        for (int press = 0; press < 60; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            ASSERT_TRUE(now) << "the focus was lost";
            if (now == first) break;
            if (!drawer->isAncestorOf(now)) continue;
            EXPECT_FALSE(test::spokenName(now).trimmed().isEmpty()) << now->metaObject()->className() << "#" << now->objectName().toStdString();
            reached.insert(now->objectName());
        }
        for (const char* name : wanted) EXPECT_TRUE(reached.count(name)) << "Tab never reaches " << name;
    }
}

// Every user action of the drawer is one call of its own callback with the action's values, and nothing else:
// the drawer reaches the shell only through the page's wiring.
TEST_P(ShareViews, EachDrawerActionCallsItsOwnCallbackOnce) {
    const ShareTime now = std::chrono::time_point_cast<ShareTime::duration>(clock.now());
    SharePackageSummary package;
    package.id = "00000000-0000-4000-8000-0000000000c1";
    package.name = "Calls";
    package.publicToken = "token";
    package.state = "sharing";
    package.requiresPassword = true;
    package.pin = "Ab3dE9";
    package.expiresAt = now + std::chrono::hours(1);
    for (const char* id : {"n1", "n2"}) {
        SharePackageNode node;
        node.id = id;
        node.name = std::string(id) + ".txt";
        node.managedPath = std::string("inbox/") + id + ".txt";
        package.roots.push_back(node);
    }
    SharePackageDrawer drawer(*shell);
    drawer.resize(560, 720);
    std::vector<std::string> calls;
    drawer.onClose = [&] { calls.push_back("close"); };
    drawer.onAdd = [&] { calls.push_back("add"); };
    drawer.onRemove = [&](const SharePackageNode& node) { calls.push_back("remove:" + node.managedPath); };
    drawer.onReorder = [&](const std::optional<std::string>& parent, const std::string& moved, const std::string& target,
                           bool after) {
        calls.push_back("reorder:" + parent.value_or("-") + ":" + moved + ":" + target + ":" + (after ? "after" : "before"));
    };
    drawer.onQuickLook = [&](const SharePackageNode& node) { calls.push_back("quickLook:" + node.id); };
    drawer.onApprove = [&](const std::string& nodeID, bool automatic) {
        calls.push_back("approve:" + nodeID + ":" + (automatic ? "auto" : "once"));
    };
    drawer.onLoadReviews = [&] { calls.push_back("loadReviews"); };
    drawer.onRename = [&](const std::string& name) { calls.push_back("rename:" + name); };
    drawer.onStop = [&] { calls.push_back("stop"); };
    drawer.onResume = [&] { calls.push_back("resume"); };
    drawer.onReset = [&](double seconds) { calls.push_back("reset:" + std::to_string(static_cast<long long>(seconds))); };
    drawer.onSetPassword = [&](bool required) { calls.push_back(required ? "password:on" : "password:off"); };
    drawer.onDelete = [&] { calls.push_back("delete"); };
    drawer.onLoadAccessEvents = [&] { calls.push_back("loadAccessEvents"); };
    drawer.setPackage(package, now);
    drawer.show();
    // Shown, the package asks for its reviews.
    EXPECT_EQ(calls, std::vector<std::string>{"loadReviews"});

    const auto confirm = [&] {
        auto* ok = find<QAbstractButton>(&drawer, "shares.confirm.ok");
        ASSERT_TRUE(ok);
        ok->click();
    };
    const auto setState = [&](const char* state) {
        package.state = state;
        drawer.setPackage(package, now);
    };
    struct Row {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"close", [&] { find<QAbstractButton>(&drawer, "shares.drawer.close")->click(); }, {"close"}},
        {"add", [&] { find<QAbstractButton>(&drawer, "shares.drawer.add")->click(); }, {"add"}},
        {"code switch", [&] { find<QAbstractButton>(&drawer, "shares.drawer.password")->click(); }, {"password:off"}},
        {"pause while live", [&] { find<QAbstractButton>(&drawer, "shares.drawer.pause")->click(); }, {"stop"}},
        {"rename",
         [&] {
             drawer.beginRename();
             find<QLineEdit>(&drawer, "shares.drawer.name")->setText("Renamed");
             drawer.commitRename();
         },
         {"rename:Renamed"}},
        {"rename to the same name",
         [&] {
             drawer.beginRename();
             drawer.commitRename();
         },
         {}},
        {"history tab", [&] { drawer.selectTab(2); }, {"loadAccessEvents"}},
        {"history refresh", [&] { find<QAbstractButton>(&drawer, "shares.drawer.history.refresh")->click(); },
         {"loadAccessEvents"}},
        {"contents tab", [&] { drawer.selectTab(0); }, {}},
        {"reviews recheck", [&] { find<QAbstractButton>(&drawer, "shares.drawer.reviews.recheck")->click(); },
         {"loadReviews"}},
        {"remove", [&] { drawer.removeNode("n2"); }, {"remove:inbox/n2.txt"}},
        {"remove of an unknown node", [&] { drawer.removeNode("missing"); }, {}},
        {"quick look", [&] { drawer.quickLookNode("n1"); }, {"quickLook:n1"}},
        {"reorder", [&] { drawer.dropNode("n1", "n2", true); }, {"reorder:-:n1:n2:after"}},
        {"reset confirmed",
         [&] {
             drawer.askReset(3600);
             confirm();
         },
         {"reset:3600"}},
        {"delete confirmed",
         [&] {
             drawer.askDelete();
             confirm();
         },
         {"delete"}},
        {"auto-share confirmed",
         [&] {
             drawer.askAutoApproval("n1");
             confirm();
         },
         {"approve:n1:auto"}},
        {"auto-share cancelled",
         [&] {
             drawer.askAutoApproval("n1");
             auto* cancel = find<QAbstractButton>(&drawer, "shares.confirm.cancel");
             ASSERT_TRUE(cancel);
             cancel->click();
             QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
             EXPECT_FALSE(find<QAbstractButton>(&drawer, "shares.confirm.ok"));
         },
         {}},
        {"resume while paused",
         [&] {
             setState("stopped");
             find<QAbstractButton>(&drawer, "shares.drawer.pause")->click();
         },
         {"resume"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        calls.clear();
        row.act();
        EXPECT_EQ(calls, row.expected);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The drawer changed nothing in the vault by itself.
    EXPECT_TRUE(shell->sharePackages().empty());
}


// Waiting files counted through every level: a folder with three waiting files and a nested folder with two more
// shows 5, the nested folder 2 and each waiting file 1; a reorder inside a folder names the innermost folder.
TEST_P(ShareViews, PendingCountsAddUpThroughNestedFoldersAndAReorderNamesItsFolder) {
    const ShareTime now = std::chrono::time_point_cast<ShareTime::duration>(clock.now());
    const auto file = [](const char* id) {
        SharePackageNode node;
        node.id = id;
        node.name = std::string(id) + ".txt";
        node.managedPath = std::string("inbox/") + id + ".txt";
        node.sizeBytes = 1;
        return node;
    };
    const auto folder = [](const char* id, std::vector<SharePackageNode> children) {
        SharePackageNode node;
        node.id = id;
        node.name = id;
        node.managedPath = std::string("inbox/") + id;
        node.isDirectory = true;
        node.children = std::move(children);
        return node;
    };
    SharePackageSummary package;
    package.id = "00000000-0000-4000-8000-0000000000d2";
    package.name = "Nested";
    package.publicToken = "token";
    package.state = "sharing";
    package.expiresAt = now + std::chrono::hours(1);
    package.roots = {folder("outer", {file("f1"), file("f2"), file("f3"), file("f4"),
                                      folder("inner", {file("g1"), file("g2"), file("g3")})}),
                     file("top")};
    SharePackageDrawer drawer(*shell);
    drawer.resize(560, 720);
    std::vector<std::string> reorders;
    drawer.onReorder = [&](const std::optional<std::string>& parent, const std::string& moved, const std::string& target,
                           bool after) {
        reorders.push_back(parent.value_or("-") + ":" + moved + ":" + target + ":" + (after ? "after" : "before"));
    };
    std::vector<ShareFileReview> reviews;
    for (const char* id : {"f1", "f2", "f3", "g1", "g2"}) reviews.push_back({id, std::string("/") + id + ".txt", "changed"});
    drawer.setReviews(reviews);
    drawer.setPackage(package, now);
    drawer.show();
    auto* contents = find<QTreeWidget>(&drawer, "shares.drawer.contents");
    ASSERT_TRUE(contents);
    const auto shownCounts = [&] {
        std::vector<std::pair<std::string, int>> counts;
        for (int i = 0; i < contents->topLevelItemCount(); ++i) {
            auto* item = contents->topLevelItem(i);
            if (item->data(0, SharePackageDrawer::contentsIDRole).toString().isEmpty()) continue;  // the row back up
            counts.emplace_back(item->text(0).toStdString(), item->data(0, SharePackageDrawer::contentsPendingRole).toInt());
        }
        return counts;
    };
    using Counts = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(shownCounts(), (Counts{{"outer", 5}, {"top.txt", 0}}));
    drawer.openFolder("outer");
    EXPECT_EQ(shownCounts(), (Counts{{"f1.txt", 1}, {"f2.txt", 1}, {"f3.txt", 1}, {"f4.txt", 0}, {"inner", 2}}));
    EXPECT_TRUE(drawer.dropNode("f1", "f2", true));
    drawer.openFolder("inner");
    EXPECT_EQ(shownCounts(), (Counts{{"g1.txt", 1}, {"g2.txt", 1}, {"g3.txt", 0}}));
    EXPECT_TRUE(drawer.dropNode("g3", "g1", false));
    EXPECT_EQ(reorders, (std::vector<std::string>{"outer:f1:f2:after", "inner:g3:g1:before"}));
}

// The reset question names the chosen duration in minutes below an hour and in whole hours from there on; the four
// controls of the action bar share its width equally.
TEST_P(ShareViews, TheResetQuestionNamesTheDurationAndTheFourControlsShareTheBar) {
    const ShareTime now = std::chrono::time_point_cast<ShareTime::duration>(clock.now());
    SharePackageSummary package;
    package.id = "00000000-0000-4000-8000-0000000000d1";
    package.name = "Durations";
    package.publicToken = "token";
    package.state = "sharing";
    package.expiresAt = now + std::chrono::hours(1);
    SharePackageDrawer drawer(*shell);
    // 26 + 440 + 22: a bar 440 points wide between its insets.
    drawer.resize(26 + 440 + 22, 720);
    std::vector<double> resets;
    drawer.onReset = [&](double seconds) { resets.push_back(seconds); };
    drawer.setPackage(package, now);
    drawer.show();
    QApplication::processEvents();
    drawer.layout()->activate();
    int previousRight = -1;
    for (const char* name : {"shares.drawer.copy", "shares.drawer.pause", "shares.drawer.reset", "shares.drawer.delete"}) {
        auto* control = find(&drawer, name);
        ASSERT_TRUE(control) << name;
        EXPECT_EQ(control->width(), 104) << name;
        if (previousRight >= 0) EXPECT_EQ(control->x() - previousRight, 8) << name;
        previousRight = control->geometry().right() + 1;
    }

    const auto code = L10n::currentLanguageCode();
    struct Row {
        std::int64_t seconds;
        const char* key;
        const char* amount;
        const char* simplifiedChinese;
    };
    const Row rows[] = {
        {600, "duration.minutes", "10", "链接和访问密码将更换，分享有效期为 10 分钟。旧链接将失效。"},
        {1800, "duration.minutes", "30", "链接和访问密码将更换，分享有效期为 30 分钟。旧链接将失效。"},
        {3600, "duration.hours", "1", "链接和访问密码将更换，分享有效期为 1 小时。旧链接将失效。"},
        {21600, "duration.hours", "6", "链接和访问密码将更换，分享有效期为 6 小时。旧链接将失效。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        drawer.askReset(row.seconds);
        auto* message = find<QLabel>(&drawer, "shares.confirm.message");
        ASSERT_TRUE(message);
        const std::vector<std::string> amount{row.amount};
        const auto duration = L10n::fillPlaceholders(L10n::localizedTemplate(row.key, code, amount), amount);
        EXPECT_EQ(message->text().toStdString(),
                  L10n::fillPlaceholders(L10n::localizedString("share.resetMessage", code), {duration}));
        if (code.rfind("zh-Hans", 0) == 0) EXPECT_EQ(message->text().toStdString(), row.simplifiedChinese);
        find<QAbstractButton>(&drawer, "shares.confirm.cancel")->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(resets.empty());
    // Escape answers nothing; choosing a duration again asks again.
    drawer.askReset(600);
    auto* panel = find(&drawer, "shares.confirm");
    ASSERT_TRUE(panel);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : panel, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find(&drawer, "shares.confirm"); }, 10'000));
    EXPECT_TRUE(resets.empty());
    drawer.askReset(600);
    ASSERT_TRUE(find(&drawer, "shares.confirm"));
    find<QAbstractButton>(&drawer, "shares.confirm.ok")->click();
    EXPECT_EQ(resets, std::vector<double>{600});
}

// The drawer shows the link text and tests the other names it is given: only a text that begins "http://" or
// "https://" is a link (with its copy button and QR code); any other text stands in the link row alone.
TEST_P(ShareViews, TheDrawerTakesItsLinkTextAndTheOtherNamesFromThePage) {
    const ShareTime now = std::chrono::time_point_cast<ShareTime::duration>(clock.now());
    SharePackageSummary package;
    package.id = "00000000-0000-4000-8000-0000000000c2";
    package.name = "Given";
    package.publicToken = "token";
    package.state = "sharing";
    package.expiresAt = now + std::chrono::hours(1);
    SharePackageDrawer drawer(*shell);
    drawer.resize(560, 720);
    drawer.setPackage(package, now);
    drawer.show();
    const struct {
        std::string shareURL;
        bool isLink;
    } rows[] = {
        {"http://192.168.77.9:49821/share/token", true},
        {"https://share.example/share/token", true},
        {L10n::localizedString("分享服务暂不可用", L10n::currentLanguageCode()), false},
        {"ftp://192.168.77.9/share/token", false},
        {"HTTP://192.168.77.9:49821/share/token", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shareURL);
        drawer.setShareURL(row.shareURL);
        drawer.setTime(now);
        EXPECT_EQ(find<QLabel>(&drawer, "shares.drawer.link")->text().toStdString(), row.shareURL);
        EXPECT_EQ(find(&drawer, "shares.drawer.qr")->isVisible(), row.isLink);
        EXPECT_EQ(find(&drawer, "shares.drawer.copyLink")->isVisible(), row.isLink);
        EXPECT_EQ(find(&drawer, "shares.drawer.copy")->isEnabled(), row.isLink);
        EXPECT_EQ(find(&drawer, "shares.drawer.rightColumn")->maximumWidth(), row.isLink ? 140 : 20);
        if (row.isLink) EXPECT_EQ(find<ShareQRCodeView>(&drawer, "shares.drawer.qr")->value(), row.shareURL);
    }
    // A name of another package, in another case, is taken; the package's own name is not in the list.
    drawer.setExistingNames({"Holiday"});
    drawer.beginRename();
    auto* field = find<QLineEdit>(&drawer, "shares.drawer.name");
    for (const auto& [typed, taken] : std::vector<std::pair<QString, bool>>{{"holiday", true}, {"Given", false}, {"Workday", false}}) {
        field->selectAll();
        QTest::keyClicks(field, typed);
        EXPECT_EQ(drawer.showsNameError(), taken) << typed.toStdString();
    }
}

}  // namespace
}  // namespace tessaril::ui
