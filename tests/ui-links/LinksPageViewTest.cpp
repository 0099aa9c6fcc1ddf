// The Links page's widgets offscreen over a real vault, found by object names: the layers of the surface, the
// drawers with their tiles and inspection lines, the settings panel and the limit list, the zoom cluster, the
// confirmations, drops of tiles on the stash button, and pictures in both looks and languages.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDropEvent>
#include <QEnterEvent>
#include <QFontInfo>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include <unicode/locid.h>

#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "platform/OpenWith.hpp"
#include "tests/support/AnimationHold.hpp"
#include "tests/support/ApplicationSandbox.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ShownAsTyped.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/browser/ImportReceptionRing.hpp"
#include "tests/ui-links/LinksViewFixture.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/window/GlobalActionsView.hpp"
#include "ui/window/TopBarView.hpp"
#include "ui/window/PageViews.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ApplicationIcon.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "tests/support/CreationControlChecks.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril {
namespace {

// A stashed tile dropped on the canvas comes back exactly where it was dropped, not wherever new items go.
TEST_F(LinksView, AStashedTileDroppedOnTheCanvasLandsAtTheDropPoint) {
    make({"notes.md", "plan.md"});  // the canvas is not empty: the tile joins the graph shown
    const auto id = stashedTextFile();
    ASSERT_EQ(view->scene().graph().nodes.size(), 2u);
    auto& canvas = view->canvas();
    canvas.setActive(true);
    ASSERT_EQ(view->scene().graph().nodes.count(id), 0u);
    const QPointF at(canvas.viewport()->width() / 2.0 + 140, 120);
    const graph::Point expected = canvas.scenePointAt(at);
    ASSERT_TRUE(canvas.dropGraphItems({id}, at));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->scene().graph().nodes.count(id) > 0; }, 20'000));
    settle();
    const graph::Point placed = view->scene().graph().nodes.at(id).position;
    EXPECT_NEAR(placed.x, expected.x, 1e-6);
    EXPECT_NEAR(placed.y, expected.y, 1e-6);
    // The shell keeps that position too.
    ASSERT_TRUE(shell->graphNodePositions().count(id));
    EXPECT_NEAR(shell->graphNodePositions().at(id).x, expected.x, 1e-6);
}

// The share menu of graph items shares the files in the order of the vault's item list, whatever order the
// ids come in; ids of no item are left out, and with none left the menu still comes, with nothing to share.
TEST_F(LinksView, TheShareMenuSharesTheItemsInTheVaultsOrder) {
    const auto ids = make({"c.txt", "a.txt", "b.txt"});
    open();
    std::vector<std::string> inVaultOrder;
    std::vector<std::string> reversed;
    for (const auto& item : shell->items.get()) {
        if (std::find(ids.begin(), ids.end(), item.id) == ids.end()) continue;
        inVaultOrder.push_back(item.managedPath);
        reversed.insert(reversed.begin(), item.id);
    }
    ASSERT_EQ(inVaultOrder.size(), 3u);
    reversed.insert(reversed.begin() + 1, "00000000-0000-4000-8000-000000000000");
    struct Row {
        const char* what;
        std::vector<std::string> asked;
        std::vector<std::string> shared;
    };
    const std::vector<Row> rows{
        {"reversed, with an unknown id", reversed, inVaultOrder},
        {"only unknown ids", {"00000000-0000-4000-8000-000000000000"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        shell->pendingSharePaths = std::vector<std::string>{"stale"};
        QWidget parent;
        QMenu* menu = view->scene().shareMenu(row.asked, &parent);
        ASSERT_NE(menu, nullptr);
        auto* local = menu->findChild<QAction*>(QStringLiteral("share.menu.local"));
        ASSERT_NE(local, nullptr);
        local->trigger();
        EXPECT_EQ(shell->pendingSharePaths(), row.shared);
    }
}

// The canvas's edges fade into the surface: the fade lies right above the canvas, under every other layer,
// covers it and takes no pointer. Every layer is cut to the surface's leading rounded corners.
TEST_F(LinksView, TheCanvasFadesAtItsEdgesAndTheLayersAreCutToTheLeadingCorners) {
    furnish();
    open();
    auto* surface = find("links.surface");
    auto* canvas = find("links.graph.canvas");
    auto* fade = find("links.canvas.edgeFade");
    ASSERT_TRUE(surface && canvas && fade);
    EXPECT_TRUE(fade->isVisible());
    EXPECT_EQ(fade->parentWidget(), surface);
    EXPECT_EQ(fade->geometry(), canvas->geometry());
    EXPECT_TRUE(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
    const QObjectList layers = surface->children();
    const auto at = [&](QObject* layer) { return layers.indexOf(layer); };
    EXPECT_EQ(at(fade), at(canvas) + 1);
    for (const char* name : {"links.settingsPanel", "links.zoomCluster", "links.stashButton", "links.loading"})
        EXPECT_GT(at(find(name)), at(fade)) << name;
    // The fade paints the chrome colour at the canvas's edge and nothing in its middle.
    QImage painted(fade->size(), QImage::Format_ARGB32_Premultiplied);
    painted.fill(Qt::transparent);
    fade->render(&painted, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    EXPECT_EQ(painted.pixelColor(fade->width() / 2, 0).rgb(), ui::palette::themeChromeColor().rgb());
    EXPECT_EQ(painted.pixelColor(fade->width() / 2, fade->height() / 2).alpha(), 0);

    // The corners: the top and bottom left are cut, the right ones stay square.
    const QRegion mask = surface->mask();
    ASSERT_FALSE(mask.isEmpty());
    const int w = surface->width(), h = surface->height();
    struct Corner {
        QPoint point;
        bool inside;
    };
    for (const auto& corner : std::vector<Corner>{{{0, 0}, false},
                                                  {{0, h - 1}, false},
                                                  {{1, 1}, false},
                                                  {{w - 1, 0}, true},
                                                  {{w - 1, h - 1}, true},
                                                  {{12, 12}, true},
                                                  {{0, h / 2}, true}})
        EXPECT_EQ(mask.contains(corner.point), corner.inside) << corner.point.x() << "," << corner.point.y();
}

// The floating controls sit on glass with continuous corners, and the placement-undo capsule floats on its
// soft shadow while it shows.
// While the layout is optimised the loading card shows in the middle of the page at its own 128 × 112, also
// after the page changes size and when its title changes.
TEST_F(LinksView, TheLoadingCardSitsInTheMiddleOfThePage) {
    furnish();
    open();
    shell->isGraphOptimizing = true;
    settle();
    auto* loading = find("links.loading");
    ASSERT_TRUE(loading && loading->isVisible());
    const auto card = [&] { return loading->findChild<ui::LoadingIndicatorPanel*>(); };
    ASSERT_TRUE(card());
    EXPECT_EQ(card()->size(), QSize(128, 112));
    EXPECT_EQ(card()->geometry().center(), loading->rect().center());
    grab("links-optimising");
    view->resize(view->size() + QSize(90, 50));
    settle();
    EXPECT_EQ(card()->geometry().center(), loading->rect().center());
    shell->isGraphOptimizing = false;
    shell->isGraphLayoutReady = false;  // "loading" in place of "optimising": a new card
    settle();
    ASSERT_TRUE(card());
    EXPECT_EQ(card()->title(), QString::fromStdString(L10n::localizedString("正在加载…", L10n::currentLanguageCode())));
    EXPECT_EQ(card()->geometry().center(), loading->rect().center());
    shell->isGraphLayoutReady = true;
    settle();
}

TEST_F(LinksView, TheFloatingControlsHaveContinuousCornersAndTheUndoCapsuleItsShadow) {
    const auto ids = furnish();
    open();
    for (const auto& [name, radius] : {std::pair{"links.zoomCluster", 16.0}, std::pair{"links.settingsPanel", 16.0}}) {
        SCOPED_TRACE(name);
        QWidget* box = find(name);
        ASSERT_TRUE(box);
        test::PaintedPaths paths(box->size());
        box->render(&paths, {}, {}, QWidget::DrawWindowBackground);
        const QRectF glass = QRectF(box->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const auto painted = paths.paintedWithin(glass);
        EXPECT_TRUE(std::any_of(painted.begin(), painted.end(), [&](const auto& shape) {
            return test::PaintedPaths::sameOutline(shape.path, ui::continuousRoundedRect(glass, radius));
        }));
    }
    shell->graphPlacementUndo = GraphPlacementUndo{"undo-1", {ids[0], ids[1]}, {}};
    settle();
    ASSERT_TRUE(find("links.undoCapsule")->isVisible());
    QWidget* shadow = find("links.undoCapsule.shadow");
    ASSERT_TRUE(shadow);
    EXPECT_TRUE(shadow->isVisible());
    EXPECT_EQ(shadow->geometry(), find("links.undoCapsule")->geometry().adjusted(-8, -8, 8, 8).translated(0, 3));
    // The capsule's text and its undo button share the row's plain 12-point system font.
    for (const char* name : {"links.undoText", "links.undo"}) {
        const QFont font = find(name)->font();
        EXPECT_EQ(QFontInfo(font).pixelSize(), QFontInfo(ui::uiFont(12)).pixelSize()) << name;
        EXPECT_EQ(font.weight(), QFont::Normal) << name;
    }
}

// In the 10-point gap between the open tag panel and the graph the page shows its own canvas grey, in
// either appearance.
TEST_F(LinksView, ThePageShowsTheCanvasGreyBetweenTheTagPanelAndTheGraph) {
    for (const auto& [appearance, grey] :
         std::vector<std::pair<ui::ThemeAppearance, int>>{{ui::ThemeAppearance::light, 245},
                                                          {ui::ThemeAppearance::dark, 27}}) {
        ui::setCurrentAppearance(appearance);
        open();
        searchFacet(*shell).setLinkTagFilterPanelExpanded(true);
        finishAnimations();
        const int gapTop = view->tagPanel()->geometry().bottom() + 1;
        ASSERT_EQ(view->surface().y() - gapTop, 10);
        const QImage picture = view->grab().toImage();
        for (const QPoint at : {QPoint(0, gapTop), QPoint(view->width() / 2, gapTop + 5),
                                QPoint(view->width() - 1, gapTop + 9)}) {
            const QColor seen = picture.pixelColor(at);
            EXPECT_EQ(seen, QColor(grey, grey, grey)) << grey << " at " << at.x() << "," << at.y() << ": "
                                                      << seen.name().toStdString();
        }
        searchFacet(*shell).setLinkTagFilterPanelExpanded(false);
        view.reset();
    }
}

TEST_F(LinksView, TheSurfaceStacksItsLayersAndTheControlsFollowTheModel) {
    furnish();
    open();
    EXPECT_EQ(view->objectName(), "page.links");
    for (const char* name :
         {"links.graph.canvas", "links.settingsPanel", "links.zoomCluster", "links.stashButton"})
        EXPECT_TRUE(find(name) && find(name)->isVisible()) << name;
    EXPECT_EQ(find("links.settingsPanel")->width(), 48);
    EXPECT_EQ(find("links.settingsPanel")->geometry().topLeft(), QPoint(18, 18));

    // The counts ignore the switches: the two links among the canvas items.
    find<QCheckBox>("links.showManual")->setChecked(false);
    settle();
    EXPECT_FALSE(page().showManualLinks());
    EXPECT_EQ(find<QLabel>("links.manualCount")->text(),
              QString::fromStdString(templated("links.manualCount", {"2"})));

    QTest::mouseClick(find<QPushButton>("links.expandSettings"), Qt::LeftButton);
    settle();
    // It widens over 0.2 s, easing in and out, as its content fades in.
    EXPECT_EQ(find("links.settingsPanel")->width(), 48);
    clock.advance(100ms);
    page().actions().tick();
    const int halfway = find("links.settingsPanel")->width();
    // The expand button fades out meanwhile and takes no click.
    auto* expand = find("links.expandSettings");
    ASSERT_TRUE(expand->isVisible());
    auto* expandFade = qobject_cast<QGraphicsOpacityEffect*>(expand->graphicsEffect());
    ASSERT_TRUE(expandFade) << "the expand button went at once";
    EXPECT_GT(expandFade->opacity(), 0.0);
    EXPECT_LT(expandFade->opacity(), 1.0);
    EXPECT_TRUE(expand->testAttribute(Qt::WA_TransparentForMouseEvents));
    finishAnimations();
    EXPECT_FALSE(expand->isVisible());
    const int expanded = find("links.settingsPanel")->width();
    EXPECT_GT(halfway, 48);
    EXPECT_NEAR(halfway, (48 + expanded) / 2, 2);
    EXPECT_GT(find("links.settingsPanel")->width(), 48);

    // The limit list: the limit button toggles it; six rows, a checkmark on the stored one, the hovered row on
    // an accent fill in white; choosing 5 is stored and closes the list.
    auto* limitButton = find<QPushButton>("links.semanticLimit");
    ASSERT_TRUE(limitButton);
    limitButton->click();
    auto* list = top("links.semanticLimitList");
    ASSERT_TRUE(list && list->isVisible());
    EXPECT_TRUE(page().isSemanticLimitPresented);
    EXPECT_EQ(list->width(), 160);
    limitButton->click();
    settle();
    EXPECT_FALSE(page().isSemanticLimitPresented);
    EXPECT_FALSE(top("links.semanticLimitList"));
    limitButton->click();
    list = top("links.semanticLimitList");
    ASSERT_TRUE(list);
    std::vector<QPushButton*> rows;
    for (int option : {1, 2, 3, 5, 8, 10}) {
        rows.push_back(list->findChild<QPushButton*>(QStringLiteral("links.semanticLimit.%1").arg(option)));
        ASSERT_TRUE(rows.back()) << option;
        EXPECT_EQ(rows.back()->isChecked(), option == 3) << option;
    }
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i]->y(), rows[i - 1]->y());
    EXPECT_EQ(rows[0]->x(), 5);
    EXPECT_EQ(rows[0]->y(), 5);
    EXPECT_EQ(rows[0]->height(), QFontMetrics(rows[0]->font()).height() + 12);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), rows[3]->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(rows[3], &enter);
    EXPECT_EQ(page().hoveredSemanticLimitOption, std::optional<int>(5));
    QImage picture(rows[3]->size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    rows[3]->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(picture.pixelColor(rows[3]->width() / 2, 2).rgb(), ui::palette::accent().rgb());  // the fill
    EXPECT_EQ(picture.pixelColor(0, 0).alpha(), 0);  // its rounded corner
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(rows[3], &leave);
    EXPECT_FALSE(page().hoveredSemanticLimitOption);
    QTest::mouseClick(rows[3], Qt::LeftButton);
    settle();
    EXPECT_EQ(platform::SettingsStore::standard()->number("relationshipSemanticMaximumPerNode"), 5);
    EXPECT_FALSE(page().isSemanticLimitPresented);
    EXPECT_FALSE(top("links.semanticLimitList"));

    // 1:1 is disabled at scale 1; a visibility report shows the notice.
    auto* reset = find<QPushButton>("links.resetZoom");
    EXPECT_FALSE(reset->isEnabled());
    EXPECT_EQ(reset->toolTip(), "当前比例 1:1");
    page().viewportVisibilityChanged(0, 12, true);
    settle();
    ASSERT_TRUE(find("links.outOfView")->isVisible());
    EXPECT_EQ(find<QLabel>("links.outOfViewText")->text(),
              QString::fromStdString(templated("links.outOfView", {"12"})));
    finishAnimations();
    grab("links-out-of-view-zh-Hans-light");
    QTest::mouseClick(find<QAbstractButton>("links.recall"), Qt::LeftButton);
    EXPECT_FALSE(page().offscreenGraphFileCount());
    finishAnimations();  // it fades out
    EXPECT_FALSE(find("links.outOfView")->isVisible());
    EXPECT_EQ(page().recallRevision(), 1);
}

// A drawer tile's drag lines, preview and badge lie over the find bar and the undo capsule; a manual link
// made while manual links were hidden is marked as temporary only while they stay hidden.
TEST_F(LinksView, DragPreviewsLieOnTopAndTemporaryPairsShowOnlyWhileManualLinksAreHidden) {
    const auto ids = furnish();
    open();
    QWidget* preview = find("links.drawerDragPreview");
    ASSERT_TRUE(preview);
    const QObjectList& layers = preview->parentWidget()->children();
    const auto stackIndex = [&](const char* name) {
        const auto at = std::find_if(layers.begin(), layers.end(),
                                     [&](const QObject* child) { return child->objectName() == name; });
        return at == layers.end() ? -1 : int(at - layers.begin());
    };
    for (const char* name : {"links.findHost", "links.undoCapsule", "links.stashButton", "links.graph.canvas"}) {
        ASSERT_GE(stackIndex(name), 0) << name;
        EXPECT_GT(stackIndex("links.drawerDragPreview"), stackIndex(name)) << name;
    }

    const std::set<graph::RelationshipLinkPair> made{graph::RelationshipLinkPair::of(ids[1], ids[2])};
    ASSERT_TRUE(page().showManualLinks());
    shell->temporaryGraphManualLinkPairs = made;
    settle();
    EXPECT_TRUE(view->scene().temporaryManualLinkPairs().empty());
    find<QCheckBox>("links.showManual")->setChecked(false);
    settle();
    shell->temporaryGraphManualLinkPairs = made;
    settle();
    EXPECT_EQ(view->scene().temporaryManualLinkPairs().size(), 1u);
    // Showing manual links again leaves none marked, whatever the shell still holds.
    find<QCheckBox>("links.showManual")->setChecked(true);
    shell->temporaryGraphManualLinkPairs = made;
    settle();
    EXPECT_TRUE(view->scene().temporaryManualLinkPairs().empty());
}

// The out-of-view notice comes on a spring once the counts settle, and leaves within 0.08 s as soon as
// they move again.
TEST_F(LinksView, TheOutOfViewNoticeLeavesQuicklyWhileTheCountsMove) {
    furnish();
    open();
    finishAnimations();
    auto* notice = find("links.outOfView");
    page().viewportVisibilityChanged(0, 12, true);
    settle();
    finishAnimations();
    ASSERT_TRUE(notice->isVisible());
    page().viewportVisibilityChanged(0, 12, false);
    settle();
    clock.advance(80ms);
    page().actions().tick();
    settle();
    EXPECT_FALSE(notice->isVisible());
    EXPECT_FALSE(page().offscreenGraphFileCount());
}

// The out-of-view notice grows from 0.96 about its centre as it fades in; a recall takes it away on a 0.04 s
// ease-out rather than its spring.
TEST_F(LinksView, TheOutOfViewNoticeGrowsInAndARecallTakesItAwayAtOnce) {
    furnish();
    open();
    finishAnimations();
    auto* notice = find("links.outOfView");
    page().viewportVisibilityChanged(0, 12, true);
    settle();
    clock.advance(60ms);
    page().actions().tick();
    settle();
    ASSERT_TRUE(notice->isVisible());
    auto* effect = dynamic_cast<ui::links::view_detail::ScaleFadeEffect*>(notice->graphicsEffect());
    ASSERT_TRUE(effect) << "the notice only fades";
    EXPECT_GT(effect->opacity(), 0.0);
    EXPECT_LT(effect->opacity(), 1.0);
    EXPECT_NEAR(effect->scale(), 0.96 + 0.04 * effect->opacity(), 1e-9);
    finishAnimations();
    EXPECT_FALSE(notice->graphicsEffect()) << "a notice at rest is drawn as it is";
    QTest::mouseClick(find<QAbstractButton>("links.recall"), Qt::LeftButton);
    settle();
    clock.advance(40ms);
    page().actions().tick();
    settle();
    EXPECT_FALSE(notice->isVisible());
}

// The selected drawer tile's links are drawn onto the canvas, semantic ones dashed as well as manual ones;
// only the manual lines take a double click, which disconnects them.
TEST_F(LinksView, TheInspectedTileDrawsItsManualAndSemanticLinesAndOnlyManualOnesTakeClicks) {
    const auto ids = furnish();
    open();
    finishAnimations();
    auto links = shell->allLinks.get();
    links.push_back(semantic("s-draft", ids[4], ids[2], 0.9));
    shell->allLinks = links;
    settle();
    page().openGroupDrawer(shell->graphGroups->front().id);
    settle();
    finishAnimations();
    page().selectDrawerItem(ids[4], false, true);
    clock.advance(100ms);
    page().actions().tick();
    settle();
    view->refreshNow();
    settle();
    const auto segments = page().drawerInspectionSegments;
    ASSERT_EQ(segments.size(), 2u);
    const auto semanticSegment =
        std::find_if(segments.begin(), segments.end(), [](const auto& s) { return !s.isManual; });
    const auto manualSegment =
        std::find_if(segments.begin(), segments.end(), [](const auto& s) { return s.isManual; });
    ASSERT_NE(semanticSegment, segments.end());
    ASSERT_NE(manualSegment, segments.end());
    auto* overlay = find("links.inspection");
    ASSERT_TRUE(overlay && overlay->isVisible());
    const QRectF tile = *page().selectedDrawerFrame();
    const QPointF anchor = tile.center() - page().graphCanvasFrame.topLeft();
    grab("links-inspection-zh-Hans-light");
    // Pixels along the semantic line differ from the bare surface beside them.
    const QImage picture = view->surface().grab().toImage();
    const QPointF target = semanticSegment->target;
    int painted = 0;
    for (int step = 30; step <= 80; ++step) {
        const QPointF p = anchor + (target - anchor) * (step / 100.0);
        const QColor on = picture.pixelColor(p.toPoint());
        const QColor off = picture.pixelColor((p + QPointF(0, 12)).toPoint());
        if (std::abs(on.lightness() - off.lightness()) > 20) ++painted;
    }
    EXPECT_GT(painted, 5);
    // The manual line is the light appearance's blue (0, 122, 255) at 0.85, not the dark one's (10, 132, 255):
    // its most covered pixel lies nearer the light blend over the surface beside it than the dark blend.
    {
        const QPointF to = manualSegment->target;
        QColor best, beside;
        int bestScore = -1000;
        for (int step = 30; step <= 70; ++step) {
            const QPointF p = anchor + (to - anchor) * (step / 100.0);
            for (int dx = -2; dx <= 2; ++dx)
                for (int dy = -2; dy <= 2; ++dy) {
                    const QColor c = picture.pixelColor(p.toPoint() + QPoint(dx, dy));
                    if (c.blue() - c.red() > bestScore) {
                        bestScore = c.blue() - c.red();
                        best = c;
                        const QPointF normal(-(to - anchor).y(), (to - anchor).x());
                        beside = picture.pixelColor(
                            (p + normal / std::max(1.0, std::hypot(normal.x(), normal.y())) * 12).toPoint());
                    }
                }
        }
        const auto distance = [&](QColor blue) {
            const double r = 0.85 * blue.red() + 0.15 * beside.red(), g = 0.85 * blue.green() + 0.15 * beside.green();
            return std::hypot(best.red() - r, best.green() - g);
        };
        EXPECT_LT(distance(QColor(0, 122, 255)), distance(QColor(10, 132, 255)))
            << best.name().toStdString() << " beside " << beside.name().toStdString();
    }
    // A double click on the semantic line passes through to the canvas: nothing is disconnected or proposed.
    const QPointF onSemantic = anchor + (target - anchor) * 0.6;
    QWidget* underSemantic = view->surface().childAt(onSemantic.toPoint());
    EXPECT_FALSE(underSemantic && (underSemantic->objectName() == "links.inspectionHits" ||
                                   underSemantic->objectName() == "links.inspection"));
    // The manual line takes the double click and disconnects draft from notes.
    const QPointF onManual = anchor + (manualSegment->target - anchor) * 0.6;
    QWidget* underManual = view->surface().childAt(onManual.toPoint());
    ASSERT_TRUE(underManual);
    EXPECT_EQ(underManual->objectName(), "links.inspectionHits");
    QTest::mouseDClick(underManual, Qt::LeftButton, {}, underManual->mapFrom(&view->surface(), onManual.toPoint()));
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->countManualLinks(ids[4]), 0);
}

// Drawers slide in from their edges as they fade in (a spring of 0.38 s) and rest at 0.9 as a whole, tiles
// included; the stash button shrinks into its corner while the stash is open, and its swell over the pointer
// rises and settles on springs.
TEST_F(LinksView, DrawersSlideInAndTheStashButtonSwellsOnSprings) {
    furnish();
    open();
    finishAnimations();
    auto* group = find("links.groupDrawer");
    auto* stashDrawer = find("links.stashDrawer");
    EXPECT_EQ(view->stashButtonPresence(), 1);
    page().openGroupDrawer(shell->graphGroups->front().id);
    settle();
    ASSERT_TRUE(group->isVisible());
    EXPECT_EQ(group->x(), -group->width());
    clock.advance(120ms);
    page().actions().tick();
    EXPECT_GT(group->x(), -group->width());
    EXPECT_LT(group->x(), 0);
    ASSERT_TRUE(group->graphicsEffect());
    finishAnimations();
    EXPECT_EQ(group->x(), 0);
    const auto restingOpacity = [](QWidget* drawer) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(drawer->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    EXPECT_NEAR(restingOpacity(group), 0.9, 1e-9);

    // The stash drawer replaces it, rising from the bottom; the group drawer leaves and the button goes.
    page().openStashDrawer();
    settle();
    EXPECT_TRUE(group->isVisible());  // still sliding out
    EXPECT_EQ(stashDrawer->y(), view->surface().height());
    finishAnimations();
    EXPECT_FALSE(group->isVisible());
    EXPECT_EQ(stashDrawer->y() + stashDrawer->height(), view->surface().height());
    EXPECT_NEAR(restingOpacity(stashDrawer), 0.9, 1e-9);
    EXPECT_EQ(view->stashButtonPresence(), 0);
    // Its shadow, black at 0.14 along the panel's edge, rests at 0.9 with it.
    {
        auto* shadow = find("links.stashDrawer.shadow");
        ASSERT_TRUE(shadow && shadow->isVisible());
        QImage image(shadow->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        shadow->render(&image, {}, {}, QWidget::RenderFlags());
        int darkest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) darkest = std::max(darkest, qAlpha(image.pixel(x, y)));
        EXPECT_NEAR(darkest, 0.14 * 0.9 * 255, 1.0);
        EXPECT_LE(qAlpha(image.pixel(0, image.height() / 2)), darkest / 16 + 1);  // faded out over 16 points
    }
    page().closeDrawers();
    settle();
    finishAnimations();
    EXPECT_EQ(view->stashButtonPresence(), 1);

    // Only the round button takes the click: its square corners let it through.
    auto* button = find("links.stashButton");
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, 4));
    settle();
    EXPECT_FALSE(page().stashIsOpen());
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    settle();
    EXPECT_TRUE(page().stashIsOpen());
    page().closeDrawers();
    settle();
    finishAnimations();

    // The swell: up on a quick spring, back on a soft one once the model lets go after 0.14 s.
    page().setStashHovered(true);
    settle();
    EXPECT_EQ(view->stashButtonScale(), 1);
    clock.advance(60ms);
    page().actions().tick();
    EXPECT_GT(view->stashButtonScale(), 1.02);
    EXPECT_LT(view->stashButtonRotation(), -0.5);
    finishAnimations();  // the model lets go; the soft spring starts with the next refresh
    finishAnimations();
    EXPECT_EQ(view->stashButtonScale(), 1);
    EXPECT_EQ(view->stashButtonRotation(), 0);
    // Leaving in the middle of the wiggle eases straight back within 0.15 s, without a spring's overshoot.
    page().setStashHovered(true);
    settle();
    clock.advance(60ms);
    page().actions().tick();
    ASSERT_GT(view->stashButtonScale(), 1.02);
    page().setStashHovered(false);
    settle();
    // Along the ease-out curve.
    const double swollen = view->stashButtonScale();
    double smallest = swollen;
    for (int step = 0; step < 15; ++step) {
        clock.advance(10ms);
        page().actions().tick();
        smallest = std::min(smallest, view->stashButtonScale());
        if (step == 2)
            EXPECT_NEAR(view->stashButtonScale(), swollen + (1 - swollen) * ui::easeOutCurve().valueForProgress(0.2),
                        (swollen - 1) * 0.02);
    }
    EXPECT_GE(smallest, 1);
    EXPECT_EQ(view->stashButtonScale(), 1);
    EXPECT_EQ(view->stashButtonRotation(), 0);

    // With the desktop's reduced motion everything is where it goes at once.
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    settle();
    page().openGroupDrawer(shell->graphGroups->front().id);
    settle();
    EXPECT_EQ(group->x(), 0);
    EXPECT_EQ(view->groupDrawerPresence(), 1);
}

// The stash button's number changes as a numeric text: each new number rolls in on a spring (response
// 0.35, damping 0.7) and settles; every step of a count roll does so in turn; under reduced motion the
// number stands at once.
TEST_F(LinksView, TheStashCountRollsInOnASpringAndSettles) {
    const auto ids = furnish();
    open();
    finishAnimations();
    const auto shown = [&] { return view->stashCountTransition(); };
    EXPECT_EQ(shown().to, 2);
    EXPECT_EQ(shown().progress, 1);

    shell->placeGraphItems({ids[0]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    settle();
    ASSERT_EQ(page().stashDisplayedCount(), 3);
    EXPECT_EQ(shown().from, 2);
    EXPECT_EQ(shown().to, 3);
    EXPECT_EQ(shown().progress, 0);
    clock.advance(60ms);
    page().actions().tick();
    // Part way in after 60 ms (the spring's own value then), and on its way past the end later.
    const graph::DampedSpring countSpring{0.35, 0.7};
    EXPECT_NEAR(shown().progress, countSpring.value(1, 0, 0.06), 1e-6);
    EXPECT_GT(shown().progress, 0.05);
    EXPECT_LT(shown().progress, 0.95);
    finishAnimations();
    EXPECT_EQ(shown().to, 3);
    EXPECT_EQ(shown().progress, 1);

    // Two more: the roll's steps 4 and 5 each roll in.
    shell->placeGraphItems({ids[1], ids[2]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    settle();
    EXPECT_EQ(shown().from, 3);
    EXPECT_EQ(shown().to, 4);
    EXPECT_LT(shown().progress, 1);
    clock.advance(160ms);
    page().actions().tick();
    settle();
    EXPECT_EQ(shown().from, 4);
    EXPECT_EQ(shown().to, 5);
    EXPECT_LT(shown().progress, 1);
    finishAnimations();
    EXPECT_EQ(shown().to, 5);
    EXPECT_EQ(shown().progress, 1);

    // Reduced motion: the new total stands at once.
    page().reduceMotion = true;
    shell->placeGraphItems({ids[4]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    settle();
    EXPECT_EQ(shown().to, 6);
    EXPECT_EQ(shown().progress, 1);
}

// Each drawer's grip is a named control reached with Tab: a drag follows the pointer and snaps to whole rows
// or columns on release, and the arrow keys along the grip add or take away one at a time.
TEST_F(LinksView, TheDrawersGripsResizeByDragAndByKeysAndAreReachedWithTab) {
    furnish();
    open();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    page().reduceMotion = true;
    // The stash button itself is a Tab stop that Space opens; once the stash is open it is not.
    auto* stashButton = find("links.stashButton");
    ASSERT_TRUE(stashButton);
    EXPECT_TRUE(stashButton->focusPolicy() & Qt::TabFocus);
    stashButton->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(stashButton->hasFocus());
    grab("links-stash-button-focused-zh-Hans-light");
    QTest::keyClick(stashButton, Qt::Key_Space);
    EXPECT_TRUE(page().stashIsOpen());
    finishAnimations();
    EXPECT_FALSE(stashButton->focusPolicy() & Qt::TabFocus);
    auto* stashDrawer = find("links.stashDrawer");
    auto* grip = find("links.stashDrawer.resize");
    ASSERT_TRUE(stashDrawer && grip);
    EXPECT_EQ(grip->accessibleName(), QString::fromStdString(text("调整收纳箱高度")));
    EXPECT_TRUE(grip->isVisible());
    EXPECT_LE(std::abs(grip->geometry().center().x() - stashDrawer->width() / 2), 1);
    EXPECT_EQ(grip->y(), 0);
    // Tab from the drawer's close button reaches it.
    find("links.stashDrawer.close")->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 40 && QApplication::focusWidget() != grip; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), grip);

    const int rows = page().stashRows();
    const double row = page().stashCellSize() + 24;
    const int heightBefore = stashDrawer->height();
    const QPoint start = grip->rect().center();
    // The pointer's target on screen: the grip itself rises with the drawer on the way.
    const QPoint target = grip->mapToGlobal(start - QPoint(0, static_cast<int>(1.5 * row)));
    QTest::mousePress(grip, Qt::LeftButton, {}, start);
    QTest::mouseMove(grip, grip->mapFromGlobal(target));
    EXPECT_NEAR(page().stashResizeTranslation, 1.5 * row, 1);
    settle();
    EXPECT_GT(stashDrawer->height(), heightBefore);  // follows the pointer
    const int dragged = stashDrawer->height();
    page().reduceMotion = false;
    QTest::mouseRelease(grip, Qt::LeftButton, {}, grip->mapFromGlobal(target));
    EXPECT_EQ(page().stashRows(), rows + 2);
    EXPECT_EQ(page().stashResizeTranslation, 0);
    // The release springs from where the pointer left the drawer to its whole rows.
    settle();
    EXPECT_NEAR(stashDrawer->height(), dragged, 1);
    clock.advance(60ms);
    page().actions().tick();
    settle();
    EXPECT_GT(stashDrawer->height(), dragged + 1);
    EXPECT_LT(stashDrawer->height(), static_cast<int>(page().stashDrawerHeight()) - 1);
    finishAnimations();
    EXPECT_EQ(stashDrawer->height(), static_cast<int>(page().stashDrawerHeight()));
    page().reduceMotion = true;
    grip->setFocus(Qt::TabFocusReason);
    QTest::keyClick(grip, Qt::Key_Down);
    EXPECT_EQ(page().stashRows(), rows + 1);
    QTest::keyClick(grip, Qt::Key_Up);
    EXPECT_EQ(page().stashRows(), rows + 2);
    QTest::keyClick(grip, Qt::Key_Left);  // across the grip: nothing
    EXPECT_EQ(page().stashRows(), rows + 2);
    settle();
    grab("links-stash-grip-focused-zh-Hans-light");

    page().openGroupDrawer(shell->graphGroups->front().id);
    finishAnimations();
    auto* groupGrip = find("links.groupDrawer.resize");
    ASSERT_TRUE(groupGrip);
    EXPECT_EQ(groupGrip->accessibleName(), QString::fromStdString(text("调整分组宽度")));
    const int columns = page().groupColumns();
    groupGrip->setFocus(Qt::TabFocusReason);
    QTest::keyClick(groupGrip, Qt::Key_Left);
    EXPECT_EQ(page().groupColumns(), std::max(2, columns - 1));
    QTest::keyClick(groupGrip, Qt::Key_Right);
    EXPECT_EQ(page().groupColumns(), std::max(2, columns - 1) + 1);
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    language("en");
    view->update();
    settle();
    grab("links-group-grip-focused-en-dark");
}

// The glyph buttons over the graph are heard by what they do, not by their glyph, in either language.
TEST_F(LinksView, TheGlyphButtonsAreNamedByWhatTheyDo) {
    for (const char* code : {"zh-Hans-CN", "en"}) {
        language(code);
        view.reset();
        open();
        const std::vector<std::pair<const char*, const char*>> expected{
            {"links.zoomIn", "放大连接图"}, {"links.zoomOut", "缩小连接图"}, {"links.expandSettings", "展开连接设置"},
            {"links.collapseSettings", "收起连接设置"}, {"links.stashDrawer.close", "关闭"}};
        for (const auto& [name, key] : expected) {
            auto* button = find(name);
            ASSERT_TRUE(button) << name;
            EXPECT_EQ(button->accessibleName(), QString::fromStdString(text(key))) << name << " " << code;
        }
        // The expand button shows its name as a tooltip; the collapse button has none.
        EXPECT_EQ(find("links.expandSettings")->toolTip(), QString::fromStdString(text("展开连接设置"))) << code;
        EXPECT_TRUE(find("links.collapseSettings")->toolTip().isEmpty()) << code;
    }
}

// The zoom cluster's buttons rest in the tertiary grey and take the secondary one under the pointer; the 1:1
// button is quaternary while the view is at its original scale. The panel's fold buttons stay secondary.
TEST_F(LinksView, TheGraphControlsTakeTheirGreyFromThePointerAndTheScale) {
    using ui::links::view_detail::ScaleTextButton;
    using ui::links::view_detail::SymbolButton;
    make({"a.txt"});
    open();
    finishAnimations();
    const auto hover = [](QWidget* button, bool on) {
        if (on) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)));
            QCoreApplication::sendEvent(button, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(button, &leave);
        }
    };
    const struct {
        const char* name;
        QColor rest;
    } symbols[] = {{"links.zoomIn", ui::palette::tertiaryText()},
                   {"links.zoomOut", ui::palette::tertiaryText()},
                   {"links.graph.helpButton", ui::palette::tertiaryText()},
                   {"links.collapseSettings", ui::palette::secondaryText()},
                   {"links.expandSettings", ui::palette::secondaryText()}};
    for (const auto& c : symbols) {
        auto* button = find<SymbolButton>(c.name);
        ASSERT_TRUE(button) << c.name;
        EXPECT_EQ(button->currentColor(), c.rest) << c.name;
        hover(button, true);
        EXPECT_EQ(button->currentColor(), ui::palette::secondaryText()) << c.name;
        hover(button, false);
        EXPECT_EQ(button->currentColor(), c.rest) << c.name;
    }

    auto* reset = find<ScaleTextButton>("links.resetZoom");
    ASSERT_TRUE(reset);
    ASSERT_FALSE(reset->isEnabled());
    EXPECT_EQ(reset->currentColor(), ui::palette::quaternaryText());
    hover(reset, true);
    EXPECT_EQ(reset->currentColor(), ui::palette::quaternaryText());
    hover(reset, false);
    view->scene().setCamera({{0, 0}, 0.45});
    settle();
    ASSERT_TRUE(reset->isEnabled());
    EXPECT_EQ(reset->currentColor(), ui::palette::tertiaryText());
    hover(reset, true);
    EXPECT_EQ(reset->currentColor(), ui::palette::secondaryText());
}

// The drawer's close circle swells by 1.16 under the pointer, eased over 0.14 s, or at once with reduced motion.
TEST_F(LinksView, TheDrawersCloseCircleSwellsUnderThePointer) {
    stashedTextFile();
    finishAnimations();
    auto* close = find<ui::links::view_detail::SymbolButton>("links.stashDrawer.close");
    ASSERT_TRUE(close && close->isVisible());
    EXPECT_DOUBLE_EQ(close->drawnScale(), 1);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), close->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(close, &enter);
    EXPECT_LT(close->drawnScale(), 1.16);  // on its way
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(close->drawnScale() - 1.16) < 1e-9; }, 10'000));
    EXPECT_EQ(close->currentColor(), ui::palette::accent());
    page().reduceMotion = true;
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(close, &leave);
    EXPECT_DOUBLE_EQ(close->drawnScale(), 1);
    EXPECT_EQ(close->currentColor(), ui::palette::secondaryText());
}

TEST_F(LinksView, TilesDraggedOntoTheStashButtonAreStashed) {
    const auto ids = furnish();
    open();
    page().openGroupDrawer(shell->graphGroups->front().id);
    settle();
    auto* body = find<ui::links::DrawerBody>("links.groupDrawer.body");
    ASSERT_TRUE(body && body->isVisible());
    ASSERT_EQ(body->items().size(), 3u);

    // A drag that started in the app, as a tile starts it.
    page().currentGraphDragItemIDs = {ids[4]};
    QMimeData mime;
    mime.setData(ui::links::kGraphItemsMime, QByteArray::fromStdString(graph::graphItemsText({ids[4]})));
    auto* stash = find("links.stashButton");
    page().closeDrawers();
    settle();
    const QPoint centre = stash->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The event's source stands for a drag started inside the app.
    QApplication::sendEvent(stash, &enter);
    QDragMoveEvent move(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(stash, &move);
    QDropEvent drop(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(stash, &drop);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchGraphCollections().second.size(), 5u);
    EXPECT_EQ(shell->graphItemPlacements->at(ids[4]).location, GraphItemPlacement::Location::stash);
}

// A drag the stash accepts wiggles the button like the pointer does; when it leaves, or drops, the button
// eases back at once instead of finishing the wiggle.
TEST_F(LinksView, TheStashButtonEasesBackWhenAnAcceptedDragLeavesOrDrops) {
    const auto ids = furnish();
    open();
    finishAnimations();
    page().currentGraphDragItemIDs = {ids[4]};
    QMimeData mime;
    mime.setData(ui::links::kGraphItemsMime, QByteArray::fromStdString(graph::graphItemsText({ids[4]})));
    auto* stash = find("links.stashButton");
    ASSERT_TRUE(stash);
    const QPoint centre = stash->rect().center();
    for (const bool drops : {false, true}) {
        SCOPED_TRACE(drops ? "drop" : "leave");
        QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(stash, &enter);
        QDragMoveEvent move(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(stash, &move);
        ASSERT_TRUE(page().stashDropTargeted);
        EXPECT_EQ(page().stashHoverScale(), 1.06);
        if (drops) {
            QDropEvent drop(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(stash, &drop);
        } else {
            QDragLeaveEvent leave;
            QApplication::sendEvent(stash, &leave);
        }
        EXPECT_FALSE(page().stashDropTargeted);
        EXPECT_EQ(std::make_pair(page().stashHoverScale(), page().stashHoverRotation()), std::make_pair(1.0, 0.0));
        EXPECT_TRUE(page().stashHoverEasesBack());
        ASSERT_TRUE(idle());
    }
}

TEST_F(LinksView, ATileIsRenamedInPlaceAndItsMenuListsTheApplications) {
    // Only the sandbox's applications for plain text: one is the default, the other is listed after it.
    ASSERT_TRUE(test::ApplicationSandbox::shared().replace(
        {{"Alph.desktop", "Alpha Editor", "true %f", "text/plain;", ""},
         {"Beta.desktop", "Beta Viewer", "true %f", "text/plain;", ""}},
        {{"text/plain", "Beta.desktop"}}));
    const std::vector<std::string> ids{stashedTextFile()};
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_EQ(body->items().size(), 1u);

    const auto menu = body->buildMenu(0);
    auto* openWith = menu->findChild<QMenu*>("links.menu.openWith");
    ASSERT_TRUE(openWith);
    QStringList titles;
    for (auto* action : openWith->actions())
        if (!action->isSeparator()) titles << action->text();
    ASSERT_GE(titles.size(), 2) << titles.join("|").toStdString();
    EXPECT_EQ(titles[0], QString::fromStdString(templated("graph.defaultApp", {"Beta Viewer"})));
    EXPECT_EQ(titles.count("Alpha Editor"), 1) << titles.join("|").toStdString();
    EXPECT_FALSE(titles.contains("Beta Viewer")) << titles.join("|").toStdString();  // the default only once
    EXPECT_FALSE(titles.contains(QString::fromUtf8("没有其他可用应用")));
    EXPECT_FALSE(menu->findChild<QAction*>("links.menu.moveToStash"));

    page().selectDrawerItem(ids[0], false, true);
    page().beginDrawerRename(*page().item(ids[0]));
    settle();
    // The file browser's rename view: 220 wide, centred under the disc as far as the drawer allows, the
    // extension beneath the field.
    auto* rename = find<ui::browser::BrowserInlineRenameView>("links.drawerRename");
    ASSERT_TRUE(rename && rename->isVisible());
    auto* field = rename->field();
    EXPECT_EQ(field->text(), "report");
    EXPECT_TRUE(rename->extensionLabel()->isVisible());
    EXPECT_EQ(rename->extensionLabel()->text(), ".txt");
    EXPECT_EQ(rename->extensionLabel()->width(), ui::browser::BrowserInlineRenameView::gridWidth);
    const double middle = body->tileRect(0).center().x();
    EXPECT_LT(rename->geometry().left(), middle);
    EXPECT_GT(rename->geometry().right(), middle);
    EXPECT_GE(rename->geometry().left(), 0);
    EXPECT_LE(rename->geometry().right(), body->width());
    EXPECT_GE(rename->geometry().top(), body->thumbnailRect(0).bottom());
    field->setText("summary");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/summary.txt"));
    settle();
    EXPECT_FALSE(page().renamingDrawerItemID());
    EXPECT_TRUE(page().stashIsOpen());
    EXPECT_FALSE(find<ui::browser::BrowserInlineRenameView>("links.drawerRename"));
    // Escape ends a rename without renaming.
    page().selectDrawerItem(ids[0], false, true);
    page().beginDrawerRename(*page().item(ids[0]));
    settle();
    rename = find<ui::browser::BrowserInlineRenameView>("links.drawerRename");
    ASSERT_TRUE(rename);
    rename->field()->setText("other");
    QTest::keyClick(rename->field(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(page().renamingDrawerItemID());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/summary.txt"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/other.txt"));
}

// The drawer's Open With submenu when there is nothing else to offer: a type with only its default
// application, and an item without a file to hand over.
TEST_F(LinksView, TheDrawerOpenWithMenuSaysWhenNoOtherApplicationIsThere) {
    const auto tr = [](const char* key) {
        return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
    };
    struct Entry {
        QString title;
        bool enabled;
        bool operator==(const Entry&) const = default;
    };
    struct Case {
        const char* what;
        bool withFile;
        std::vector<Entry> entries;  // "-" for a separator
    };
    const Case cases[] = {
        {"only the default application", true,
         {{QString::fromStdString(templated("graph.defaultApp", {"Beta Viewer"})), true}, {"-", false},
          {tr("没有其他可用应用"), false}, {"-", false}, {tr("选择其他应用…"), true}}},
        {"no file", false,
         {{tr("用默认应用打开"), true}, {"-", false}, {tr("没有其他可用应用"), false}, {"-", false},
          {tr("选择其他应用…"), true}}},
    };
    ASSERT_TRUE(test::ApplicationSandbox::shared().replace({{"Beta.desktop", "Beta Viewer", "true %f", "text/plain;", ""}},
                                                          {{"text/plain", "Beta.desktop"}}));
    stashedTextFile();
    for (const auto& c : cases) {
        view.reset();
        if (!c.withFile) shell->dragExportRootURL = std::nullopt;
        open();
        page().openStashDrawer();
        settle();
        auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
        ASSERT_TRUE(body) << c.what;
        ASSERT_EQ(body->items().size(), 1u) << c.what;
        const auto menu = body->buildMenu(0);
        auto* openWith = menu->findChild<QMenu*>("links.menu.openWith");
        ASSERT_TRUE(openWith) << c.what;
        std::vector<Entry> entries;
        for (auto* action : openWith->actions())
            entries.push_back(action->isSeparator() ? Entry{"-", false} : Entry{action->text(), action->isEnabled()});
        ASSERT_EQ(entries.size(), c.entries.size()) << c.what;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].title, c.entries[i].title) << c.what << " " << i;
            if (entries[i].title != "-") EXPECT_EQ(entries[i].enabled, c.entries[i].enabled) << c.what << " " << i;
        }
    }
}

TEST_F(LinksView, TheDrawerOpenWithMenuShowsEachApplicationsOwnIcon) {
    // Only the sandbox's applications; their themed icons are looked up in the data folders.
    const auto data = root / "data";
    fs::create_directories(data / "icons/hicolor/48x48/apps");
    const auto square = [](QColor colour, const fs::path& file) {
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
    };
    square(QColor(220, 30, 30), root / "alpha.png");                                     // an icon file path
    square(QColor(30, 60, 220), data / "icons/hicolor/48x48/apps/tessaril-beta.png");  // a themed name
    ASSERT_TRUE(test::ApplicationSandbox::shared().replace(
        {{"alpha.desktop", "Alpha Editor", "true %f", "text/plain;", (root / "alpha.png").string()},
         {"beta.desktop", "Beta Viewer", "true %f", "text/plain;", "tessaril-beta"},
         {"gamma.desktop", "Gamma Tool", "true %f", "text/plain;", ""},
         {"delta.desktop", "Delta Reader", "true %f", "text/plain;", "tessaril-missing-icon"}},
        {{"text/plain", "delta.desktop"}}));
    stashedTextFile();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_EQ(body->items().size(), 1u);

    const auto menu = body->buildMenu(0);
    auto* openWith = menu->findChild<QMenu*>("links.menu.openWith");
    ASSERT_TRUE(openWith);
    const auto actions = openWith->actions();
    ASSERT_GE(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), QString::fromStdString(templated("graph.defaultApp", {"Delta Reader"})));
    std::map<QString, QAction*> byName;
    QStringList titles;
    for (auto* action : actions) {
        byName[action->text()] = action;
        titles << action->text();
    }
    const auto centre = [](QAction* action) {
        return action->icon().pixmap(32, 32).toImage().pixelColor(16, 16).rgb();
    };
    ASSERT_TRUE(byName.count("Alpha Editor") && byName.count("Beta Viewer") && byName.count("Gamma Tool"))
        << titles.join("|").toStdString();
    EXPECT_EQ(centre(byName["Alpha Editor"]), QColor(220, 30, 30).rgb());
    EXPECT_EQ(centre(byName["Beta Viewer"]), QColor(30, 60, 220).rgb());
    // No icon in the entry: the letter tile.
    EXPECT_EQ(byName["Gamma Tool"]->icon().pixmap(32, 32).toImage(),
              ui::applicationLetterTile("Gamma Tool").pixmap(32, 32).toImage());
    EXPECT_FALSE(ui::resolvedApplicationIcon("tessaril-missing-icon"));
    EXPECT_FALSE(ui::resolvedApplicationIcon((root / "missing.png").string()));
    // The choices were kept for the next menu.
    EXPECT_EQ(page().drawerOpenWithCache().size(), 1u);

    const auto directory = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "links";
    fs::create_directories(directory);
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark})
        for (const auto* code : {"zh-Hans-CN", "en"}) {
            ui::setCurrentAppearance(appearance);
            language(code);
            const auto again = body->buildMenu(0);
            auto* submenu = again->findChild<QMenu*>("links.menu.openWith");
            submenu->ensurePolished();
            submenu->adjustSize();
            submenu->grab().save(QString::fromStdString(
                (directory / (std::string("drawer-open-with-") +
                              (appearance == ui::ThemeAppearance::dark ? "dark-" : "light-") + code + ".png"))
                    .string()));
        }
}

TEST_F(LinksView, TheEmptyCanvasMenuMarksWhatCanRunNow) {
    make({"a.txt"});
    open();
    struct Case {
        bool creatingNote, layoutReady, optimizing;
        bool note, optimize;
    };
    for (const auto& c : {Case{false, true, false, true, true}, Case{true, false, false, false, false},
                          Case{false, true, true, true, false}}) {
        shell->isCreatingNote = c.creatingNote;
        shell->isGraphLayoutReady = c.layoutReady;
        shell->isGraphOptimizing = c.optimizing;
        const auto menu = view->buildCreationMenu();
        EXPECT_EQ(menu->findChild<QAction*>("links.creationMenu.note")->isEnabled(), c.note);
        EXPECT_EQ(menu->findChild<QAction*>("links.creationMenu.optimize")->isEnabled(), c.optimize);
        EXPECT_TRUE(menu->findChild<QAction*>("links.creationMenu.relay")->isEnabled());
        // Every entry carries its picture.
        for (const char* name : {"links.creationMenu.note", "links.creationMenu.relay", "links.creationMenu.import",
                                 "links.creationMenu.phone", "links.creationMenu.optimize"})
            EXPECT_FALSE(menu->findChild<QAction*>(name)->icon().isNull()) << name;
    }
    shell->isGraphOptimizing = false;
    shell->relayCreationError = std::string("earlier failure");
    view->buildCreationMenu()->findChild<QAction*>("links.creationMenu.relay")->trigger();
    EXPECT_TRUE(shell->isRelayCreationPresented());
    EXPECT_FALSE(shell->relayCreationError());
    // "从手机导入" opens the phone import popover, which counts down on the system clock.
    view->buildCreationMenu()->findChild<QAction*>("links.creationMenu.phone")->trigger();
    settle();
    auto* phone = view->findChild<QWidget*>("links.phoneImport");
    ASSERT_TRUE(phone);
    EXPECT_TRUE(phone->isVisible());
    EXPECT_TRUE(phone->findChild<QWidget*>("phone.destination"));
    phone->close();
    settle();
}

// The tag filter panel above the graph: opened from the top bar's tag button, its chips filter the canvas,
// and a node dragged from the canvas onto a chip asks to tag it.
TEST_F(LinksView, TheTagPanelOpensAboveTheGraphAndANodeDroppedOnAChipAsksToTagIt) {
    for (const auto& [code, appearance, picture] :
         std::vector<std::tuple<const char*, ui::ThemeAppearance, const char*>>{
             {"zh-Hans-CN", ui::ThemeAppearance::light, "links-tag-panel-zh-Hans-light"},
             {"en-US", ui::ThemeAppearance::dark, "links-tag-panel-en-dark"}}) {
        language(code);
        ui::setCurrentAppearance(appearance);
        const auto ids = make({"a.txt", "tagged.txt"});
        if (store->fetchTagsWithUsage().empty()) store->createTag("Urgent review of quarterly plans");
        store->updateTagAssignments({ids[1]}, {store->fetchTagsWithUsage().at(0).id}, {});
        reloadOrganization();
        open();
        ui::links::registerLinksPageView();
        ui::PageStateStore states;
        std::unique_ptr<QWidget> actions(ui::makePageActions(AppPageID::links, states, *shell, false, nullptr));
        ASSERT_TRUE(actions);
        // The Files page's creation controls: the add menu known as "global.add", labelled "导入或新建" here,
        // and the phone button with the top bar's title as its identifier and name.
        const QString phoneTitle = QString::fromStdString(L10n::localizedString("从手机导入", L10n::currentLanguageCode()));
        for (const QString& name : {QString("global.add"), "toolbar." + phoneTitle, QString("links.optimize")})
            EXPECT_TRUE(actions->findChild<QWidget*>(name)) << name.toStdString();
        auto* add = actions->findChild<QWidget*>("global.add");
        ASSERT_TRUE(add);
        EXPECT_EQ(add->accessibleName().toStdString(), L10n::localizedString("导入或新建", L10n::currentLanguageCode()));
        EXPECT_NE(add->accessibleName().toStdString(), L10n::localizedString("导入或新建文件", L10n::currentLanguageCode()));
        auto* phone = actions->findChild<ui::files::FilterToolbarButton*>("toolbar." + phoneTitle);
        ASSERT_TRUE(phone);  // the button that counts the batches on their way in with its badge
        EXPECT_EQ(phone->accessibleName(), phoneTitle);
        EXPECT_TRUE(phone->accessibleDescription().isEmpty());  // no batch is on its way
        // While a share is being created only the creation control goes quiet; the phone keeps its title.
        for (const bool presented : {true, false}) {
            shell->isShareCreationPresented = presented;
            EXPECT_EQ(add->toolTip().isEmpty(), presented) << presented;
            EXPECT_EQ(phone->toolTip(), phoneTitle) << presented;
        }
        auto* menu = actions->findChild<QMenu*>("links.addMenu");
        ASSERT_TRUE(menu);
        // It is the Files page's creation control: a rounded fill while the pointer is over it or its menu is open.
        test::expectFillWhileHoveredOrMenuOpen(add, menu);
        QStringList entries;
        for (QAction* action : menu->actions()) entries << action->objectName();
        EXPECT_EQ(entries, (QStringList{"links.addMenu.import", "global.new", "global.newRelay"}));
        std::unique_ptr<QWidget> narrow(ui::makePageActions(AppPageID::links, states, *shell, true, nullptr));
        auto* hidden = narrow->findChild<QWidget*>("global.add");  // the search field is expanded
        EXPECT_TRUE(!hidden || !hidden->isVisibleTo(narrow.get()));

        EXPECT_FALSE(view->tagPanel()->isVisible());
        auto* tagButton = actions->findChild<QAbstractButton*>("filter.tags");
        ASSERT_TRUE(tagButton);
        tagButton->click();
        settle();
        // It comes down from the top edge with a fade.
        ASSERT_TRUE(view->tagPanel()->isVisible());
        EXPECT_TRUE(page().isTagPanelExpanded);
        EXPECT_EQ(view->tagPanelPresence(), 0);
        // Along the ease-in-out curve over 0.22 s: its value a quarter of the way, half way at half time, there
        // at the end.
        clock.advance(55ms);
        page().actions().tick();
        EXPECT_NEAR(view->tagPanelPresence(), ui::easeInOutCurve().valueForProgress(0.25), 1e-4);
        clock.advance(55ms);
        page().actions().tick();
        EXPECT_NEAR(view->tagPanelPresence(), 0.5, 0.01);
        EXPECT_LT(view->tagPanel()->height(), view->tagPanel()->sizeHint().height());
        clock.advance(110ms);
        page().actions().tick();
        EXPECT_EQ(view->tagPanelPresence(), 1);
        finishAnimations();
        EXPECT_EQ(view->tagPanelPresence(), 1);
        EXPECT_GT(view->surface().y(), view->tagPanel()->y() + view->tagPanel()->height());
        auto chips = view->tagPanel()->findChildren<QAbstractButton*>();
        const auto chip = std::find_if(chips.begin(), chips.end(),
                                       [](QAbstractButton* b) { return b->objectName() != "tags.filter.open-manager"; });
        ASSERT_NE(chip, chips.end());
        finishAnimations();
        grab(picture);

        // Dragged from its node up onto the chip, the item is offered the tag.
        auto& scene = view->scene();
        QWidget* viewport = view->canvas().viewport();
        const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
            QMouseEvent event(type, QPointF(at), viewport->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
            QApplication::sendEvent(viewport, &event);
        };
        const QPoint node =
            view->canvas().mapFromScene(ui::canvas::coordinates::toQt(scene.graph().nodes.at(ids[0]).position));
        const QPoint target = viewport->mapFromGlobal((*chip)->mapToGlobal((*chip)->rect().center()));
        ASSERT_LT(target.y(), 0);  // above the canvas
        send(QEvent::MouseButtonPress, node, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, node + QPoint(0, -30), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseMove, target, Qt::NoButton, Qt::LeftButton);
        settle();
        EXPECT_TRUE(page().dropTargetTagID().has_value());
        send(QEvent::MouseButtonRelease, target, Qt::LeftButton, Qt::NoButton);
        settle();
        ASSERT_TRUE(page().pendingQuickTagDrop());
        EXPECT_EQ(page().pendingQuickTagDrop()->itemIDs, std::vector<std::string>{ids[0]});
        EXPECT_TRUE(top("links.quickTagAlert"));
        page().cancelQuickTag();
        settle();

        // Collapsed again: no chip takes drops, and the panel fades out.
        tagButton->click();
        settle();
        EXPECT_FALSE(page().isTagPanelExpanded);
        EXPECT_TRUE(view->tagPanel()->isVisible());
        finishAnimations();
        EXPECT_FALSE(view->tagPanel()->isVisible());
        // Showing the Links page without filters closes the panel too.
        tagButton->click();
        EXPECT_TRUE(searchFacet(*shell).state().isLinkTagFilterPanelExpanded);
        shell->showLinksPageWithoutFilters();
        EXPECT_FALSE(searchFacet(*shell).state().isLinkTagFilterPanelExpanded);
        view.reset();
    }
}

// A confirmation that names a file shows a name that looks like markup as it is.
TEST_F(LinksView, AConfirmationShowsANameThatLooksLikeMarkupAsItIs) {
    const auto ids = make({"<b>Report.pdf", "notes.md"});
    link(ids[0], ids[1]);
    reloadOrganization();
    open();
    page().proposeBulkDisconnection(ids[0], std::nullopt);
    settle();
    auto* box = qobject_cast<QMessageBox*>(top("links.disconnectConfirm"));
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->informativeText().contains("<b>Report.pdf"));
    EXPECT_TRUE(test::showsTextAsTyped(test::informativeLabel(*box)));
    box->findChild<QPushButton*>("links.disconnectConfirm.cancel")->click();
    settle();
}

TEST_F(LinksView, ConfirmationsShowWhileProposedAndTheirButtonsAct) {
    const auto ids = furnish();
    open();
    page().proposeBulkDisconnection(ids[0], std::nullopt);
    settle();
    auto* box = qobject_cast<QMessageBox*>(top("links.disconnectConfirm"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "<b>断开所有手动连接？</b>");
    EXPECT_EQ(box->informativeText(),
              QString::fromStdString(templated("links.disconnectAllConfirm",
                                               {"Quarterly report with a rather long name.pdf", "2"})));
    grab("links-confirmation-zh-Hans-light");
    box->findChild<QPushButton*>("links.disconnectConfirm.cancel")->click();
    settle();
    EXPECT_FALSE(page().proposedBulkDisconnection());
    EXPECT_EQ(store->countManualLinks(ids[0]), 2);

    // Files dropped on a node: the import-and-connect question; Escape removes the staging folder.
    page().stagingParent = root / "tmp";
    fs::create_directories(page().stagingParent);
    const auto dropped = root / "outside" / "new.txt";
    fs::create_directories(dropped.parent_path());
    test::writeFile(dropped, "new");
    {
        // Dropped on the node through the canvas: the drop point is kept for the imported items.
        QWidget* viewport = view->canvas().viewport();
        const QPoint onNode =
            view->canvas().mapFromScene(ui::canvas::coordinates::toQt(view->scene().graph().nodes.at(ids[0]).position));
        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped.string()))});
        QDropEvent drop(QPointF(onNode), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QDragEnterEvent enter(onNode, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        ASSERT_TRUE(enter.isAccepted());
        QApplication::sendEvent(viewport, &drop);
        ASSERT_TRUE(view->scene().pendingExternalDropPoint().has_value());
        EXPECT_EQ(view->scene().candidateCenterID(), std::nullopt);  // cleared before the page is asked
        view->scene().setCandidateCenter(ids[0]);  // as a later hover would leave it
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return top("links.importConfirm") != nullptr; }, 10'000));
    auto* question = qobject_cast<QMessageBox*>(top("links.importConfirm"));
    EXPECT_EQ(question->informativeText(),
              QString::fromStdString(templated("links.importAndConnect",
                                               {"1", "Quarterly report with a rather long name.pdf"})));
    grab("links-import-question-zh-Hans-light");
    QTest::keyClick(question, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(page().proposedExternalImport());
    EXPECT_EQ(page().externalDropCancelRevision(), 1);
    // The cancelled drop leaves neither its point nor its target mark behind.
    EXPECT_FALSE(view->scene().pendingExternalDropPoint().has_value());
    EXPECT_FALSE(view->scene().candidateCenterID().has_value());
    EXPECT_TRUE(fs::is_empty(page().stagingParent));
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchAllItems().size(), ids.size());

    page().proposeGroup({ids[0], ids[1]}, {0, 0});
    settle();
    auto* alert = top("links.groupNameAlert");
    ASSERT_TRUE(alert);
    QTest::keyClicks(alert->findChild<QLineEdit*>("links.groupNameField"), "  Travel ");
    alert->findChild<QPushButton*>("links.groupNameAlert.save")->click();
    ASSERT_TRUE(idle());
    settle();
    EXPECT_FALSE(top("links.groupNameAlert"));
    EXPECT_EQ(store->fetchGraphCollections().first.size(), 2u);
}

// MARK: the canvas's features on the page

// A right click asks the scene: a bubble gives its group menu, a node or its name the node menu, and only
// empty canvas the page's creation menu.
TEST_F(LinksView, ARightClickOffersTheMenuOfWhatIsUnderIt) {
    const auto ids = furnish();
    open();
    auto& scene = view->scene();
    const auto group = shell->graphGroups->front().id;
    ASSERT_TRUE(scene.groupVisual(group));
    ASSERT_TRUE(scene.graph().nodes.count(ids[1]));
    const graph::Point node = scene.graph().nodes.at(ids[1]).position;
    const auto* label = ui::canvas::childNamed(scene.sprite(ids[1]), ui::canvas::names::label);
    ASSERT_TRUE(label);
    const QRectF name = ui::canvas::labelSceneFrame(label);
    const graph::Point onName{name.center().x(), -(name.bottom() + 2)};
    ASSERT_FALSE(scene.nodeAt(onName));
    const graph::Point empty{node.x, node.y + 5000};
    ASSERT_FALSE(scene.nodeAt(empty) || scene.edgeAtPoint(empty) || scene.groupAt(empty));
    struct Case {
        graph::Point at;
        const char* menu;
        bool groupMenu;
    };
    for (const Case& c : {Case{scene.groupPositions().at(group), "links.graph.menu", true},
                          Case{node, "links.graph.menu", false}, Case{onName, "links.graph.menu", false},
                          Case{empty, "links.creationMenu", false}}) {
        const auto menu = scene.buildContextMenu(c.at);
        ASSERT_TRUE(menu) << c.menu;
        EXPECT_EQ(menu->objectName(), QString::fromLatin1(c.menu)) << c.at.x << "," << c.at.y;
        bool dissolves = false;
        for (auto* action : menu->actions()) dissolves = dissolves || action->text() == QString::fromStdString(text("解散分组"));
        EXPECT_EQ(dissolves, c.groupMenu) << c.at.x << "," << c.at.y;
    }
}

// The zoom buttons and the recall button run the scene's own camera commands: resetting the zoom redraws
// what the wider view now shows, and recall glides to the most important shown item.
TEST_F(LinksView, TheZoomResetAndRecallButtonsRunTheScenesCameraCommands) {
    furnish();
    open();
    finishAnimations();
    auto& scene = view->scene();
    ASSERT_FALSE(scene.graph().order.empty());
    const std::string id = scene.graph().order.front();
    const graph::Point at = scene.graph().nodes.at(id).position;
    // Each update of the page arms the canvas's render watchdog once.
    clock.advance(1s);
    scene.actions().tick();
    ASSERT_FALSE(view->canvas().hasPendingProbe());
    page().recall();
    settle();
    EXPECT_TRUE(view->canvas().hasPendingProbe());
    clock.advance(1200ms);  // the probe and the recall glide run out
    scene.actions().tick();
    EXPECT_FALSE(view->canvas().hasPendingProbe());
    // Zoomed in, 500 points to the left of the node: it lies beyond the drawn margin.
    scene.setCamera({{at.x - 500, at.y}, 0.45});
    scene.refreshVisibleElements(true);
    settle();
    ASSERT_EQ(scene.sprite(id), nullptr);
    auto* reset = find<QPushButton>("links.resetZoom");
    ASSERT_TRUE(reset->isEnabled());
    QTest::mouseClick(reset, Qt::LeftButton);
    settle();
    EXPECT_DOUBLE_EQ(scene.camera().scale, 1);
    EXPECT_NE(scene.sprite(id), nullptr);

    // Recall: the most important item (others have none) is where the camera ends.
    shell->linkImportanceScores = std::map<std::string, double>{{id, 0.9}};
    settle();
    scene.setCamera({{at.x - 2000, at.y + 2000}, 1});
    auto* recall = find<QAbstractButton>("links.recall");
    ASSERT_TRUE(recall);
    QTest::mouseClick(recall, Qt::LeftButton);
    settle();
    clock.advance(1200ms);
    scene.actions().tick();
    settle();
    EXPECT_EQ(scene.camera().position, scene.graph().nodes.at(id).position);
}

// The selected tile's frame is the one its tile last reported: a tile selected before it was laid out
// gets its frame once it is painted, and a tile that moves takes its frame along.
TEST_F(LinksView, TheSelectedTileFrameFollowsItsTile) {
    const auto id = stashedTextFile();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_TRUE(body && body->isVisible());
    body->grab();  // paints every tile
    ASSERT_TRUE(page().drawerFrameStore.item.count(id));
    page().drawerFrameStore.item.erase(id);
    page().selectDrawerItem(id, false, true);
    EXPECT_FALSE(page().selectedDrawerFrame());
    body->grab();  // paints every tile
    ASSERT_TRUE(page().drawerFrameStore.item.count(id));
    ASSERT_TRUE(page().selectedDrawerFrame());
    EXPECT_EQ(*page().selectedDrawerFrame(), page().drawerFrameStore.item.at(id));
    // The frame is the tile's thumbnail disc, not its whole cell, so the inspection lines leave the disc's centre.
    EXPECT_EQ(*page().selectedDrawerFrame(),
              body->thumbnailRect(0).translated(QPointF(body->mapTo(view.get(), QPoint(0, 0)))));
    EXPECT_LT(page().selectedDrawerFrame()->height(), body->tileRect(0).height());
    const QRectF before = *page().selectedDrawerFrame();
    body->move(body->pos() + QPoint(0, 7));
    body->grab();  // paints every tile
    EXPECT_EQ(*page().selectedDrawerFrame(), before.translated(0, 7));
}

// A drawer tile whose item matches the find marks the match in the name in black on the find yellow, selected or
// not, and drops the mark when the find ends.
TEST_F(LinksView, DrawerNamesMarkTheFindMatch) {
    const auto id = stashedTextFile();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_TRUE(body && body->isVisible());
    const QColor yellow = QColor::fromRgbF(1, 0.88f, 0.2f);
    const auto yellowPixels = [&] {
        const QImage picture = body->grab().toImage();
        int count = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (picture.pixelColor(x, y).rgb() == yellow.rgb()) ++count;
        return count;
    };
    EXPECT_EQ(yellowPixels(), 0);
    // What the find bar writes once its search returns.
    page().findBridge.setQuery("PORT");
    page().findBridge.setMatchingIDs({id});
    settle();
    EXPECT_GT(yellowPixels(), 20);
    // A selected tile's name keeps the mark on its accent capsule.
    page().selectDrawerItem(id, false, true);
    settle();
    EXPECT_GT(yellowPixels(), 20);
    page().resetDrawerSelection();
    settle();
    finishAnimations();
    {
        const auto directory = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "links";
        fs::create_directories(directory);
        body->grab().save(QString::fromStdString((directory / "links-drawer-find-light.png").string()));
        ui::setCurrentAppearance(ui::ThemeAppearance::dark);
        settle();
        EXPECT_GT(yellowPixels(), 20);
        body->grab().save(QString::fromStdString((directory / "links-drawer-find-dark.png").string()));
    }
    page().findBridge.reset();
    settle();
    EXPECT_EQ(yellowPixels(), 0);
}

// The canvas hears of the open drawer, its size, the inspected tile and that tile's links whatever the page's
// state; only the point the lines start from is withheld while the page is not shown. A placement naming a
// group makes its item a member of that group even in the stash.
TEST_F(LinksView, TheCanvasKeepsTheDrawerContextWhileOnlyTheLineSourceIsWithheld) {
    const auto ids = furnish();
    open();
    const std::string group = shell->graphGroups->front().id;
    page().openGroupDrawer(group);
    settle();
    finishAnimations();
    page().selectDrawerItem(ids[4], false, true);
    clock.advance(100ms);
    page().actions().tick();
    settle();
    view->refreshNow();
    auto& scene = view->scene();
    ASSERT_EQ(page().inspectionDrawerItemID(), ids[4]);
    const auto links = page().drawerInspectionLinks();
    ASSERT_FALSE(links.empty());
    EXPECT_EQ(scene.drawerSelectedItemID(), ids[4]);
    EXPECT_EQ(scene.drawerInspectionLinks(), links);
    ASSERT_TRUE(scene.drawerInspectionSource().has_value());
    // The lines start at the centre of the inspected tile's thumbnail disc, in the surface's points.
    auto* body = find<ui::links::DrawerBody>("links.groupDrawer.body");
    ASSERT_TRUE(body);
    int inspected = 0;
    for (int i = 0; i < static_cast<int>(body->items().size()); ++i) {
        if (body->items()[static_cast<std::size_t>(i)].id != ids[4]) continue;
        ++inspected;
        const QPointF centre =
            body->thumbnailRect(i).translated(QPointF(body->mapTo(&view->surface(), QPoint(0, 0)))).center();
        EXPECT_NEAR(scene.drawerInspectionSource()->x(), centre.x(), 1e-9);
        EXPECT_NEAR(scene.drawerInspectionSource()->y(), centre.y(), 1e-9);
    }
    EXPECT_EQ(inspected, 1);
    const double width = scene.groupDrawerWidth();
    EXPECT_GT(width, 0);

    view->setPageActive(false);
    settle();
    view->refreshNow();
    EXPECT_EQ(scene.openGroupID(), group);
    EXPECT_EQ(scene.groupDrawerWidth(), width);
    EXPECT_EQ(scene.drawerSelectedItemID(), ids[4]);
    EXPECT_EQ(scene.drawerInspectionLinks(), links);
    EXPECT_FALSE(scene.drawerInspectionSource().has_value());

    auto placements = shell->graphItemPlacements();
    ASSERT_TRUE(placements.count(ids[3]));
    placements[ids[3]].groupID = group;  // stashed, yet naming the group
    shell->graphItemPlacements = placements;
    settle();
    view->refreshNow();
    EXPECT_EQ(scene.groupMembershipOf(ids[3]), group);
}

// A node dragged against the open drawer lights the drawer's edge without counting as a drop over it; with
// no drawer open the stash button rises only while the drag shows previews, which show only over an open
// drawer. Clearing the drawer selection from the canvas always resets it, also with no tile selected.
TEST_F(LinksView, CanvasDragContactLightsTheDrawerEdgeAndPreviewsRaiseTheStash) {
    const auto ids = furnish();
    open();
    auto& scene = view->scene();
    ASSERT_TRUE(scene.drawerContactChanged && scene.drawerDragPreviewChanged && scene.clearDrawerSelection);
    scene.drawerContactChanged(true);
    EXPECT_TRUE(page().groupDrawerEdgeContact);
    EXPECT_FALSE(page().stashDropTargeted);  // contact alone is not a drop on the stash
    scene.drawerContactChanged(false);
    ui::canvas::GraphDrawerDragPreview preview;
    preview.itemID = ids[0];
    preview.frame = QRectF(100, 100, 60, 60);
    // The previews are clipped to the open drawer: with none open nothing of them shows.
    auto* dragOverlay = find("links.drawerDragPreview");
    ASSERT_TRUE(dragOverlay);
    const auto paintedPixels = [dragOverlay] {
        QImage image(dragOverlay->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        dragOverlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int painted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 0) ++painted;
        return painted;
    };
    scene.drawerDragPreviewChanged({preview}, true, {});
    EXPECT_TRUE(page().stashDropTargeted);
    EXPECT_EQ(paintedPixels(), 0);
    scene.drawerDragPreviewChanged({}, false, {});
    EXPECT_FALSE(page().stashDropTargeted);

    page().openGroupDrawer(shell->graphGroups->front().id);
    settle();
    finishAnimations();
    const QRectF drawer = page().openDrawerRect();
    ASSERT_GT(drawer.width(), 40);
    ui::canvas::GraphDrawerDragPreview inside = preview;
    inside.frame = QRectF(drawer.center() - QPointF(20, 20), QSizeF(40, 40));
    scene.drawerDragPreviewChanged({inside}, true, {});
    EXPECT_GT(paintedPixels(), 0);
    scene.drawerDragPreviewChanged({preview}, true, {});
    EXPECT_FALSE(page().stashDropTargeted);  // a drawer is open
    scene.drawerContactChanged(true);
    EXPECT_TRUE(page().groupDrawerEdgeContact);
    EXPECT_FALSE(page().groupDrawerDropTargeted);
    grab("links-drawer-edge-contact");
    scene.drawerContactChanged(false);
    EXPECT_FALSE(page().groupDrawerEdgeContact);

    ASSERT_TRUE(page().selectedDrawerItemIDs().empty());
    page().drawerInspectionSegments = {{"l", QPointF(1, 1), 10, true}};
    scene.clearDrawerSelection();
    EXPECT_TRUE(page().drawerInspectionSegments.empty());
}

// Closing the find bar clears the search at once, so the canvas stops marking matches; the bar then rises
// out of the top edge as it fades over 0.18 s and only then goes. Opening again cuts the exit short.
TEST_F(LinksView, TheFindBarClearsItsSearchAndThenRisesOutOfTheTopEdge) {
    furnish();
    open();
    finishAnimations();
    shell->graphFindRequestID = shell->graphFindRequestID() + 1;
    settle();
    finishAnimations();
    QWidget* host = find("links.findHost");
    ASSERT_TRUE(host && host->isVisible());
    ASSERT_NE(host->findChild<ui::RelationshipGraphFindBar*>(), nullptr);
    EXPECT_EQ(host->y(), 0);
    page().findBridge.setQuery("report");
    page().closeFind();
    settle();
    EXPECT_EQ(page().findBridge.query(), "");
    EXPECT_TRUE(page().findBridge.matchingIDs().empty());
    ASSERT_TRUE(host->isVisible());
    EXPECT_NE(host->findChild<ui::RelationshipGraphFindBar*>(), nullptr);
    // Halfway through the kit's ease-in (0.42, 0, 1, 1) about 31.5 % of the way is covered (a quadratic would be 25 %).
    clock.advance(90ms);
    page().actions().tick();
    settle();
    EXPECT_NEAR(view->findBarPresence(), 0.685, 0.01);
    EXPECT_TRUE(host->isVisible());
    EXPECT_LT(host->y(), 0);
    grab("links-find-closing");
    clock.advance(100ms);
    page().actions().tick();
    settle();
    EXPECT_FALSE(host->isVisible());
    EXPECT_EQ(host->findChild<ui::RelationshipGraphFindBar*>(), nullptr);
    EXPECT_EQ(view->findBarPresence(), 0);

    // Reopened while leaving: a new, empty bar comes down from the top and stays.
    shell->graphFindRequestID = shell->graphFindRequestID() + 1;
    settle();
    finishAnimations();
    page().closeFind();
    settle();
    clock.advance(90ms);
    page().actions().tick();
    shell->graphFindRequestID = shell->graphFindRequestID() + 1;
    settle();
    EXPECT_EQ(view->findBarPresence(), 0);
    finishAnimations();
    EXPECT_TRUE(host->isVisible());
    EXPECT_EQ(host->findChildren<ui::RelationshipGraphFindBar*>().size(), 1);
    EXPECT_EQ(view->findBarPresence(), 1);
    EXPECT_EQ(host->y(), 0);
}

// A group standing in the middle of the canvas keeps its place when the page opens, and the nodes are laid
// out around it rather than under its bubble.
TEST_F(LinksView, TheFirstLayoutKeepsTheNodesOffAGroupsBubble) {
    const auto ids = make({"a.md", "b.md", "c.md"});
    link(ids[0], ids[1]);
    shell->createGraphGroup("Reading", {ids[2]}, 0, 0);
    ASSERT_TRUE(idle());
    reloadOrganization();
    open();
    auto& scene = view->scene();
    const auto group = shell->graphGroups->front().id;
    ASSERT_TRUE(scene.groupVisual(group));
    EXPECT_EQ(scene.groupPositions().at(group), (graph::Point{0, 0}));
    for (const auto& id : {ids[0], ids[1]}) {
        ASSERT_TRUE(scene.graph().nodes.count(id));
        const graph::Point p = scene.graph().nodes.at(id).position;
        // The bubble's 116-point square, the node's halo (37) and a 6-point gap.
        EXPECT_GE(std::max(std::fabs(p.x), std::fabs(p.y)), 58 + 37 + 6 - 3) << p.x << "," << p.y;
    }
    finishAnimations();
    grab("links-first-layout-around-a-group");
}

TEST_F(LinksView, TheShellsGroupsAreBubblesWhoseGesturesAndMenuReachTheModel) {
    furnish();
    open();
    auto& scene = view->scene();
    const auto group = shell->graphGroups->front().id;
    ASSERT_TRUE(scene.groupVisual(group));
    const auto at = scene.groupPositions().at(group);

    // A click on the bubble opens its drawer; the scene keeps the drawer's place clear.
    scene.pointerPressed(at, 1, Qt::NoModifier);
    scene.pointerReleased(at);
    settle();
    EXPECT_EQ(page().openGroupID(), group);
    auto* drawer = find("links.groupDrawer");
    ASSERT_TRUE(drawer->isVisible());
    EXPECT_EQ(scene.openGroupID(), group);
    EXPECT_EQ(scene.drawerRect().top(), drawer->geometry().top());
    EXPECT_NEAR(scene.drawerRect().width(), drawer->width(), 1);

    // The bubble's menu: renaming asks for the name, dissolving removes the group and closes its drawer.
    const auto menu = scene.buildContextMenu(at);
    ASSERT_TRUE(menu);
    const auto action = [&](const char* key) -> QAction* {
        for (auto* candidate : menu->actions())
            if (candidate->text() == QString::fromStdString(text(key))) return candidate;
        ADD_FAILURE() << "no entry " << key;
        return nullptr;
    };
    action("graph.renameGroup.menu")->trigger();
    settle();
    EXPECT_EQ(page().renamingGroupID(), group);
    EXPECT_EQ(page().groupName, "Reading");
    page().cancelGroupName();
    action("解散分组")->trigger();
    ASSERT_TRUE(idle());
    settle();
    EXPECT_TRUE(store->fetchGraphCollections().first.empty());
    EXPECT_FALSE(page().openGroupID());
    EXPECT_FALSE(scene.groupVisual(group));
}

TEST_F(LinksView, ANodeDraggedIntoTheOpenDrawerLightsItAndJoinsTheGroup) {
    const auto ids = furnish();
    open();
    const auto group = shell->graphGroups->front().id;
    page().openGroupDrawer(group);
    finishAnimations();
    auto& scene = view->scene();
    // What the scene reports reaches the page's overlay as before; the test only keeps a copy of it.
    std::vector<ui::canvas::GraphDrawerDragPreview> reported;
    bool reportedReady = false;
    auto overlayHook = scene.drawerDragPreviewChanged;
    scene.drawerDragPreviewChanged = [&](const std::vector<ui::canvas::GraphDrawerDragPreview>& previews, bool ready,
                                         const std::vector<ui::canvas::GraphDrawerDragLine>& lines) {
        reported = previews;
        reportedReady = ready;
        overlayHook(previews, ready, lines);
    };
    const auto start = scene.graph().nodes.at(ids[1]).position;
    const auto inside = view->canvas().scenePointAt(QPointF(70, 400));
    scene.pointerPressed(start, 1, Qt::NoModifier);
    scene.pointerDragged({(start.x + inside.x) / 2, (start.y + inside.y) / 2});
    scene.pointerDragged(inside);
    settle();
    EXPECT_TRUE(page().groupDrawerEdgeContact);  // the drawer's edge is lit by the touching node
    auto* preview = find("links.drawerDragPreview");
    ASSERT_TRUE(preview && preview->isVisible());
    ASSERT_FALSE(reported.empty());
    ASSERT_TRUE(reportedReady);
    {
        // The overlay alone, on a transparent ground: the picture is ringed in blue with a blue "+" badge at
        // its lower right, and nothing of it is drawn beyond the open drawer.
        QImage drawn(preview->size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        preview->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
        const QPointF offset = view->canvas().viewport()->mapTo(&view->surface(), QPoint(0, 0));
        const QRectF frame = reported.front().frame.translated(offset);
        const auto blue = [&](QPointF at) {
            const QColor c = drawn.pixelColor(at.toPoint());
            return c.alpha() > 200 && c.blue() > 200 && c.red() < 80;
        };
        EXPECT_TRUE(blue({frame.right() + 6, frame.bottom() + 6})) << "badge";
        EXPECT_TRUE(blue({frame.center().x(), frame.top() + 1})) << "ring";
        const QRectF drawer = page().openDrawerRect();
        int outside = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = static_cast<int>(drawer.right()) + 2; x < drawn.width(); ++x)
                if (drawn.pixelColor(x, y).alpha() > 0) ++outside;
        EXPECT_EQ(outside, 0);
    }
    grab("links-drawer-drag-zh-Hans-light");
    scene.pointerReleased(inside);
    ASSERT_TRUE(idle());
    settle();
    EXPECT_EQ(shell->graphItemPlacements->at(ids[1]).groupID, group);
    EXPECT_EQ(view->model().itemsInGroup(group).size(), 4u);
    EXPECT_FALSE(page().groupDrawerEdgeContact);
    EXPECT_FALSE(preview->isVisible());
}

TEST_F(LinksView, ItemsDroppedAtABubbleJoinItsGroupInTheStore) {
    const auto ids = furnish();
    open();
    auto& scene = view->scene();
    const auto group = shell->graphGroups->front().id;
    const QPointF bubble = scene.viewPointOf(scene.groupPositions().at(group));
    // A stashed item brought back onto the canvas at the bubble.
    ASSERT_TRUE(view->canvas().dropGraphItems({ids[3]}, bubble));
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->graphItemPlacements->at(ids[3]).groupID, group);
    const auto placements = store->fetchGraphCollections().second;
    EXPECT_TRUE(std::any_of(placements.begin(), placements.end(), [&](const GraphItemPlacement& placement) {
        return placement.itemID == ids[3] && placement.groupID == group;
    }));
}

TEST_F(LinksView, TheStashTakesItemsDraggedOutOfTheCanvasOrADrawer) {
    const auto ids = furnish();
    open();
    auto* stash = find("links.stashButton");
    QMimeData mime;
    mime.setData(ui::links::kGraphItemsMime, QByteArray::fromStdString(graph::graphItemsText({ids[1]})));
    const QPoint centre = stash->rect().center();
    struct Case {
        bool fromCanvas;
        bool fromDrawer;
        bool accepted;
    };
    for (const auto& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        if (c.fromCanvas) ui::canvas::GraphView::graphDragItemIDs() = {ids[1]};
        if (c.fromDrawer) page().currentGraphDragItemIDs = {ids[1]};
        QDragEnterEvent enter(centre, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(stash, &enter);
        EXPECT_EQ(enter.isAccepted(), c.accepted) << c.fromCanvas << c.fromDrawer;
        ui::canvas::GraphView::graphDragItemIDs().clear();
        page().currentGraphDragItemIDs.clear();
    }
    ui::canvas::GraphView::graphDragItemIDs() = {ids[1]};
    QDragMoveEvent move(centre, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(stash, &move);
    QDropEvent drop(centre, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(stash, &drop);
    ui::canvas::GraphView::graphDragItemIDs().clear();
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->graphItemPlacements->at(ids[1]).location, GraphItemPlacement::Location::stash);
}

// In the window's top bar, expanding the search field fades the Links creation controls out over a fifth of a
// second while the optimise button stays; collapsing it fades them back in. The row itself is not rebuilt.
TEST_F(LinksView, TheCreationControlsFadeWithTheSearchField) {
    ui::links::registerLinksPageView();
    shell->showPage(AppPageID::links);
    ui::PageStateStore states;
    ui::TopBarView bar(*shell, states);
    bar.resize(1100, 64);
    bar.show();
    settle();
    QPointer<QWidget> actions = bar.findChild<QWidget*>("links.actions");
    ASSERT_TRUE(actions);
    auto* controls = actions->findChild<QWidget*>("links.creationControls");
    auto* optimize = actions->findChild<QWidget*>("links.optimize");
    ASSERT_TRUE(controls && optimize);
    ASSERT_TRUE(controls->isVisible());
    const auto opacity = [&] {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(controls->graphicsEffect());
        return effect ? effect->opacity() : (controls->isVisible() ? 1.0 : 0.0);
    };
    for (const bool expanded : {true, false}) {
        bar.searchField()->setSearchExpanded(expanded);
        {
            // Half way through the fifth of a second the group is half faded (ease-in-out).
            const test::AnimationHold halfWay(actions, 100);
            EXPECT_NE(std::find(halfWay.durations().begin(), halfWay.durations().end(), 200),
                      halfWay.durations().end())
                << expanded;
            EXPECT_EQ(bar.findChild<QWidget*>("links.actions"), actions.data()) << expanded;
            EXPECT_TRUE(controls->isVisible()) << "still fading " << expanded;
            EXPECT_NEAR(opacity(), 0.5, 0.02) << expanded;
            EXPECT_TRUE(optimize->isVisible());
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return controls->isVisible() != expanded && !controls->graphicsEffect(); }, 10'000))
            << expanded;
        EXPECT_TRUE(optimize->isVisible());
    }
}

// Items arriving in a collection are answered with a copy; a tile takes the drawer's own items as a move;
// the stash button refuses items that are already stashed. The drag offers both, as the canvas's does.
TEST_F(LinksView, ACollectionAnswersArrivingItemsWithACopyAndItsOwnWithAMove) {
    const auto ids = furnish();  // canvas 0-2, group "Reading" 4-6, stash 3 and 7
    open();
    page().openGroupDrawer(shell->graphGroups->front().id);
    settle();
    auto* body = find<ui::links::DrawerBody>("links.groupDrawer.body");
    auto* stash = find("links.stashButton");
    ASSERT_TRUE(body && body->isVisible() && stash);
    const QPoint onTile = body->tileRect(0).center().toPoint();
    struct Case {
        const char* name;
        QWidget* target;
        QPoint at;
        std::string item;
        bool accepted;
        Qt::DropAction action;
    };
    const std::vector<Case> cases{
        {"canvas item onto a tile", body, onTile, ids[0], true, Qt::CopyAction},
        {"group item onto a tile", body, onTile, ids[5], true, Qt::MoveAction},
        {"canvas item onto the stash", stash, stash->rect().center(), ids[1], true, Qt::CopyAction},
        {"stashed item onto the stash", stash, stash->rect().center(), ids[3], false, Qt::IgnoreAction},
    };
    for (const auto& c : cases) {
        QMimeData mime;
        mime.setData(ui::links::kGraphItemsMime, QByteArray::fromStdString(graph::graphItemsText({c.item})));
        page().currentGraphDragItemIDs = {c.item};
        QDragEnterEvent enter(c.at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(c.target, &enter);
        QDragMoveEvent move(c.at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        move.setDropAction(c.action == Qt::CopyAction ? Qt::MoveAction : Qt::CopyAction);  // not the answer
        QApplication::sendEvent(c.target, &move);
        EXPECT_EQ(move.isAccepted(), c.accepted) << c.name;
        if (c.accepted) EXPECT_EQ(move.dropAction(), c.action) << c.name;
        QDragLeaveEvent leave;
        QApplication::sendEvent(c.target, &leave);
        page().currentGraphDragItemIDs.clear();
    }
}

// A picture dragged in from another program without a file (a browser's image) is written into a staging
// folder and imported like a dropped file.
TEST_F(LinksView, APictureDroppedWithoutAFileIsImported) {
    make({"existing.txt"});
    open();
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    QMimeData mime;
    mime.setImageData(picture);
    auto* viewport = view->canvas().viewport();
    const QPointF corner(20, viewport->height() - 20);  // empty canvas, away from any node
    QDragEnterEvent enter(corner.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(corner, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !page().isReceivingGraphDrop() && !page().isImportingGraphDrop() && !shell->isImporting(); },
        60'000));
    ASSERT_TRUE(idle());
    const auto items = store->fetchAllItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const VaultItem& item) { return item.fileExtension == "png"; }));
}

TEST_F(LinksView, TheNodeMenuOffersOpenWithSharingTagsAGroupAndTheStash) {
    const auto ids = make({"report.txt", "notes.txt"});
    shell->dragExportRootURL = store->filesURL();
    open();
    auto& scene = view->scene();
    const auto menu = scene.buildContextMenu(scene.graph().nodes.at(ids[0]).position);
    ASSERT_TRUE(menu);
    std::map<QString, QAction*> entries;
    int submenus = 0;
    for (auto* action : menu->actions()) {
        entries[action->text()] = action;
        if (action->menu()) ++submenus;
    }
    auto* openWith = menu->findChild<QMenu*>("links.graph.openWithMenu");
    ASSERT_TRUE(openWith);
    QStringList names;
    for (auto* action : openWith->actions())
        if (!action->isSeparator()) names << action->text();
    // The desktop's default application first, every other one it offers for the file, then the chooser.
    const auto file = shell->managedFileURL(scene.graph().nodes.at(ids[0]).item.managedPath);
    ASSERT_TRUE(file);
    const auto defaultApp = platform::defaultApplicationForFile(*file);
    EXPECT_EQ(names.front(), QString::fromStdString(defaultApp ? templated("graph.defaultApp", {defaultApp->name})
                                                               : text("用默认应用打开")));
    for (const auto& application : platform::applicationsForFile(*file))
        if (!defaultApp || application.id != defaultApp->id)
            EXPECT_TRUE(names.contains(QString::fromStdString(application.name))) << application.name;
    EXPECT_EQ(names.back(), QString::fromStdString(text("选择其他应用…")));
    EXPECT_EQ(submenus, 2);  // Open With and sharing
    for (const char* key : {"打开所在文件夹", "在 Finder 中显示", "快速预览", "制作副本", "调整标签…",
                            "graph.createGroup.menu", "移到收纳箱"})
        ASSERT_TRUE(entries.count(QString::fromStdString(text(key)))) << key;

    // The item's folder in the Files page, with the item picked out there.
    entries.at(QString::fromStdString(text("打开所在文件夹")))->trigger();
    EXPECT_EQ(shell->selectedPage.get(), AppPageID::files);
    EXPECT_EQ(shell->fileBrowserRevealItemID.get(), std::optional<std::string>(ids[0]));
    shell->showPage(AppPageID::links);
    settle();
    // The file manager shows the file itself.
    std::vector<fs::path> revealed;
    shell->revealFiles = [&](const std::vector<fs::path>& files) { revealed = files; };
    entries.at(QString::fromStdString(text("在 Finder 中显示")))->trigger();
    ASSERT_TRUE(idle());
    EXPECT_EQ(revealed, std::vector<fs::path>{*file});

    entries.at(QString::fromStdString(text("调整标签…")))->trigger();
    ASSERT_TRUE(shell->fileMetadataRequest());
    EXPECT_EQ(shell->fileMetadataRequest()->mode, FileMetadataRequest::Mode::adjustTags);
    EXPECT_EQ(shell->fileMetadataRequest()->itemIDs, std::vector<std::string>{ids[0]});
    EXPECT_FALSE(shell->tagPickerRequest());
    // With both nodes selected the sheet gets both, in the scene's selection order.
    shell->fileMetadataRequest = std::nullopt;
    scene.setSelection({ids[0], ids[1]});
    const auto both = scene.buildContextMenu(scene.graph().nodes.at(ids[0]).position);
    ASSERT_TRUE(both);
    for (auto* action : both->actions())
        if (action->text() == QString::fromStdString(text("调整标签…"))) action->trigger();
    ASSERT_TRUE(shell->fileMetadataRequest());
    EXPECT_EQ(std::set<std::string>(shell->fileMetadataRequest()->itemIDs.begin(),
                                    shell->fileMetadataRequest()->itemIDs.end()),
              (std::set<std::string>{ids[0], ids[1]}));
    entries.at(QString::fromStdString(text("graph.createGroup.menu")))->trigger();
    settle();
    ASSERT_TRUE(page().groupDraft());
    EXPECT_EQ(page().groupDraft()->ids, std::vector<std::string>{ids[0]});
    EXPECT_TRUE(top("links.groupNameAlert"));
    page().cancelGroupName();
    entries.at(QString::fromStdString(text("移到收纳箱")))->trigger();
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->graphItemPlacements->at(ids[0]).location, GraphItemPlacement::Location::stash);
}

// A copy needs the vault: without one the node menu's copy does nothing.
TEST_F(LinksView, ACopyOfANodeNeedsTheVault) {
    const auto ids = make({"report.txt"});
    open();
    auto& scene = view->scene();
    ASSERT_TRUE(scene.duplicate);
    const auto item = scene.graph().nodes.at(ids[0]).item;
    auto vault = shell->store;
    shell->store = nullptr;
    scene.duplicate(item);
    ASSERT_TRUE(idle());
    shell->store = vault;
    EXPECT_EQ(store->fetchAllItems().size(), 1u);
    scene.duplicate(item);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchAllItems().size(), 2u);
}

// Space previews the selected node; the preview's arrow keys then walk the graph, the preview following.
TEST_F(LinksView, ThePreviewsArrowKeysWalkTheGraph) {
    const auto ids = make({"first.txt", "second.txt"});
    shell->dragExportRootURL = store->filesURL();
    open();
    auto& scene = view->scene();
    const auto fileOf = [&](const std::string& id) { return shell->managedFileURL(scene.graph().nodes.at(id).item.managedPath); };
    scene.setSelection({ids[0]});
    ASSERT_TRUE(scene.handleKey(Qt::Key_Space, Qt::NoModifier, false));
    ASSERT_TRUE(fileOf(ids[0]));
    EXPECT_EQ(shell->quickLookURL, fileOf(ids[0]));
    // The arrow that points from the first node to the second.
    const auto a = scene.graph().nodes.at(ids[0]).position;
    const auto b = scene.graph().nodes.at(ids[1]).position;
    const double dx = b.x - a.x, dy = b.y - a.y;  // y grows upwards in the scene
    const BrowserArrow towards = std::abs(dx) >= std::abs(dy) ? (dx > 0 ? BrowserArrow::right : BrowserArrow::left)
                                                               : (dy > 0 ? BrowserArrow::up : BrowserArrow::down);
    ASSERT_TRUE(shell->handleQuickLookArrow(towards));
    EXPECT_EQ(scene.selectedIDs(), std::set<std::string>{ids[1]});
    EXPECT_EQ(shell->quickLookURL, fileOf(ids[1]));
    // Nothing lies further that way: the selection and the preview stay.
    ASSERT_TRUE(shell->handleQuickLookArrow(towards));
    EXPECT_EQ(scene.selectedIDs(), std::set<std::string>{ids[1]});
    EXPECT_EQ(shell->quickLookURL, fileOf(ids[1]));
}

// The file-system refresh as the app runs it, waited for until the shell lists `expected` items and its
// library is idle (its steps pause on the shell's fake clock).
// A refresh has published once a new list digest is in place: a count the list already had says nothing
// about whether the refresh has been applied yet.
static bool refreshed(AppShellState& shell, platform::FakeClock& shellClock, std::size_t expected) {
    const auto before = shell.fileSystemItemsDigest;
    shell.refreshAfterFileSystemChange();
    if (!QTest::qWaitFor([&] { return shell.fileSystemItemsDigest != before && shell.items->size() == expected; }, 20'000))
        return false;
    auto idle = std::make_shared<bool>(false);
    shell.whenLibraryIdle([idle] { *idle = true; });
    return QTest::qWaitFor(
        [&] {
            if (shellClock.sleepers() > 0) shellClock.advance(1500ms);
            return *idle;
        },
        20'000);
}

TEST_F(LinksView, ABatchOfChangedFilesReachesTheSceneAsChangesAndLeavesTheOtherNodesInPlace) {
    const auto ids = make({"a.txt", "b.txt", "c.txt", "d.txt"});
    link(ids[0], ids[1]);
    reloadOrganization();
    open();
    auto& scene = view->scene();
    // The first refresh publishes a whole list (the shell knows no digest yet); the next ones are changes.
    ASSERT_TRUE(refreshed(*shell, shellClock, 4));
    settle();
    ASSERT_EQ(scene.graph().nodes.size(), 4u);
    std::map<std::string, graph::Point> before;
    for (const auto& [id, node] : scene.graph().nodes) before[id] = node.position;
    const int wholeLists = scene.wholeItemListInputs();

    test::writeFile(store->filesURL() / "inbox" / "e.txt", "new");
    test::writeFile(store->filesURL() / "inbox" / "f.txt", "new too");
    test::writeFile(store->filesURL() / "inbox" / "c.txt", "c, written again and longer");
    ASSERT_TRUE(refreshed(*shell, shellClock, 6));
    settle();
    ASSERT_TRUE(shell->lastItemsUpdate);
    EXPECT_EQ(shell->lastItemsUpdate->freshAt.size(), 3u);
    EXPECT_EQ(scene.wholeItemListInputs(), wholeLists) << "the scene was handed the whole list again";

    // Every listed item has its node; the unchanged ones stay where they were, the rewritten one shows its
    // new record, and the link is still drawn.
    const auto& nodes = scene.graph().nodes;
    ASSERT_EQ(nodes.size(), 6u);
    for (const auto& item : shell->items.get()) {
        const auto found = nodes.find(item.id);
        ASSERT_NE(found, nodes.end()) << item.name;
        EXPECT_EQ(found->second.item, item) << item.name;
        if (before.count(item.id)) EXPECT_EQ(found->second.position, before[item.id]) << item.name;
    }
    EXPECT_EQ(nodes.at(id("c.txt")).item.sizeBytes, std::string("c, written again and longer").size());
    ASSERT_EQ(scene.displayedLinks().size(), 1u);

    const std::string linkID = scene.displayedLinks().front().id;
    ASSERT_TRUE(scene.edgeItem(linkID));

    // A stashed item leaves the canvas through a whole list, as before, and its line with it.
    shell->placeGraphItems({ids[1]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(refreshed(*shell, shellClock, 6));
    settle();
    ASSERT_EQ(shell->graphItemPlacements->count(ids[1]), 1u);
    EXPECT_GT(scene.wholeItemListInputs(), wholeLists);
    EXPECT_FALSE(scene.graph().nodes.contains(ids[1]));
    EXPECT_EQ(scene.graph().nodes.size(), 5u);
    EXPECT_FALSE(scene.edgeItem(linkID));
}

// The link settings: a stored limit off the list marks no row; collapsing with the limit list open closes
// the list; the expanded width follows a count that grew while the panel was collapsed.
TEST_F(LinksView, TheLinkSettingsMarkOnlyAListedLimitCloseTheListAndFollowTheirCounts) {
    const auto ids = make({"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt", "h.txt", "i.txt", "j.txt",
                           "k.txt", "l.txt", "m.txt"});
    link(ids[0], ids[1]);
    reloadOrganization();
    const auto expand = [&] {
        QTest::mouseClick(find<QPushButton>("links.expandSettings"), Qt::LeftButton);
        settle();
        finishAnimations();
    };
    const auto checkedRows = [&] {
        std::vector<int> checked;
        if (QWidget* list = top("links.semanticLimitList"))
            for (int option : {1, 2, 3, 5, 8, 10})
                if (auto* row = list->findChild<QPushButton*>(QStringLiteral("links.semanticLimit.%1").arg(option));
                    row && row->isChecked())
                    checked.push_back(option);
        return checked;
    };
    struct Stored {
        double value;
        std::vector<int> checked;
    };
    const Stored stored[] = {{0, {}}, {-2, {}}, {4, {}}, {8, {8}}, {1, {1}}};
    for (const auto& c : stored) {
        platform::SettingsStore::standard()->set("relationshipSemanticMaximumPerNode", c.value);
        open();
        expand();
        find<QPushButton>("links.semanticLimit")->click();
        settle();
        ASSERT_TRUE(top("links.semanticLimitList")) << c.value;
        EXPECT_EQ(checkedRows(), c.checked) << c.value;
        if (c.value < 1)
            EXPECT_EQ(find<QPushButton>("links.semanticLimit")->text(),
                      QString::fromStdString(templated("links.maxPerNode", {"1"})));
        // Collapsing closes the list with the panel.
        find<QPushButton>("links.collapseSettings")->click();
        settle();
        EXPECT_FALSE(page().isSemanticLimitPresented) << c.value;
        EXPECT_FALSE(top("links.semanticLimitList")) << c.value;
        EXPECT_FALSE(page().isLinkPanelExpanded) << c.value;
        view.reset();
        settle();
    }

    platform::SettingsStore::standard()->set("relationshipSemanticMaximumPerNode", 10);
    open();
    expand();
    const int oneLink = find("links.settingsPanel")->width();
    find<QPushButton>("links.collapseSettings")->click();
    settle();
    finishAnimations();
    ASSERT_EQ(find("links.settingsPanel")->width(), 48);
    // While collapsed both counts gain a digit.
    for (std::size_t i = 2; i < ids.size(); ++i) link(ids[0], ids[i]);
    reloadOrganization();
    auto links = shell->allLinks.get();
    for (std::size_t i = 2; i < ids.size(); ++i) links.push_back(semantic("s" + std::to_string(i), ids[1], ids[i], 0.9));
    shell->allLinks = links;
    settle();
    ASSERT_EQ(find<QLabel>("links.manualCount")->text(), QString::fromStdString(templated("links.manualCount", {"12"})));
    ASSERT_GE(find<QLabel>("links.semanticCount")->text().size(),
              QString::fromStdString(templated("links.semanticCount", {"10"})).size());
    EXPECT_EQ(find("links.settingsPanel")->width(), 48);
    expand();
    const int wider = find("links.settingsPanel")->width();
    EXPECT_GT(wider, oneLink);
    EXPECT_EQ(wider, find("links.settingsContent")->sizeHint().width());
}

TEST_F(LinksView, TrashedLinksAndNewConnectionsAreHandedToTheScene) {
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    link(ids[0], ids[1]);
    reloadOrganization();
    open();
    auto& scene = view->scene();
    ASSERT_EQ(scene.displayedLinks().size(), 1u);
    const auto linkID = scene.displayedLinks().front().id;
    scene.setSelection({ids[0]});
    scene.trashSelectedItems();
    ASSERT_TRUE(idle());
    settle();
    ASSERT_TRUE(page().disconnectionRetraction());
    ASSERT_EQ(page().disconnectionRetraction()->links.size(), 1u);
    EXPECT_EQ(page().disconnectionRetraction()->links.front().linkID, linkID);

    // A connection the canvas does not draw yet waits in the scene.
    EXPECT_FALSE(scene.hasPendingCelebration());
    page().celebrateConnection(ids[1], {ids[2]}, std::nullopt);
    settle();
    EXPECT_TRUE(scene.hasPendingCelebration());
}

TEST_F(LinksView, AManualDisconnectionRetractsForTwoSecondsAndItemsLeavingTheCanvasRetractTheirLines) {
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    link(ids[0], ids[1]);
    link(ids[0], ids[2]);
    reloadOrganization();
    open();
    auto& scene = view->scene();
    ASSERT_EQ(scene.displayedLinks().size(), 2u);
    const auto linkBetween = [&](const std::string& a, const std::string& b) {
        for (const auto& link : scene.displayedLinks())
            if ((link.sourceItemID == a && link.targetItemID == b) || (link.sourceItemID == b && link.targetItemID == a))
                return link.id;
        ADD_FAILURE() << "no link " << a << " " << b;
        return std::string();
    };
    const auto toB = linkBetween(ids[0], ids[1]);
    const auto toC = linkBetween(ids[0], ids[2]);
    const auto advance = [&](std::chrono::milliseconds duration) {
        clock.advance(duration);
        page().actions().tick();
        settle();
    };

    page().disconnectManualLink(toB);
    ASSERT_TRUE(idle());
    settle();
    ASSERT_TRUE(page().disconnectionRetraction());
    ASSERT_EQ(page().disconnectionRetraction()->links.size(), 1u);
    EXPECT_EQ(page().disconnectionRetraction()->links.front().linkID, toB);
    advance(1900ms);
    EXPECT_TRUE(page().disconnectionRetraction());
    advance(200ms);
    EXPECT_FALSE(page().disconnectionRetraction());

    // Leaving the canvas: the remaining line of the item retracts and stays until replaced.
    page().retractLinks({ids[0]});
    ASSERT_TRUE(page().disconnectionRetraction());
    ASSERT_EQ(page().disconnectionRetraction()->links.size(), 1u);
    EXPECT_EQ(page().disconnectionRetraction()->links.front().linkID, toC);
    const auto recordID = page().disconnectionRetraction()->id;
    advance(3000ms);
    ASSERT_TRUE(page().disconnectionRetraction());
    EXPECT_EQ(page().disconnectionRetraction()->id, recordID);
    // An item already off the canvas has no drawn lines to retract: the record stays as it was.
    shell->placeGraphItems({ids[2]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    page().retractLinks({ids[2]});
    ASSERT_TRUE(page().disconnectionRetraction());
    EXPECT_EQ(page().disconnectionRetraction()->id, recordID);
}

TEST_F(LinksView, ALinkDoubleClickedOnTheCanvasIsRemovedOrOfferedForExclusionByItsKind) {
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    link(ids[0], ids[1]);
    reloadOrganization();
    // The page as the app registers it.
    ui::links::registerLinksPageView();
    shell->isGraphDataReady = true;
    ui::PageStateStore states;
    view.reset(dynamic_cast<LinksPageView*>(ui::makePageView(AppPageID::links, states, *shell, nullptr)));
    ASSERT_TRUE(view);
    view->resize(1000, 900);
    view->show();
    QTest::qWaitFor([&] { return shell->isGraphLayoutReady(); }, 20'000);
    settle();
    auto& scene = view->scene();
    const auto midpoint = [&](const std::string& a, const std::string& b) {
        const auto from = scene.graph().nodes.at(a).position;
        const auto to = scene.graph().nodes.at(b).position;
        return graph::Point{(from.x + to.x) / 2, (from.y + to.y) / 2};
    };
    const auto doubleClick = [&](graph::Point p) {
        scene.pointerPressed(p, 1, Qt::NoModifier);
        scene.pointerReleased(p);
        scene.pointerPressed(p, 2, Qt::NoModifier);
        scene.pointerReleased(p);
        settle();
    };

    // A semantic link: the exclusion is asked for, and the link stays until it is confirmed.
    auto links = shell->allLinks.get();
    links.push_back(semantic("s1", ids[0], ids[2], 0.9));
    shell->allLinks = links;
    page().setShowManualLinks(false);
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scene.graph().nodes.count(ids[2]) > 0; }, 10'000));
    EXPECT_TRUE(scene.useSemanticLayout);  // only semantic links show: the layout follows them
    const auto onSemantic = midpoint(ids[0], ids[2]);
    ASSERT_TRUE(scene.edgeAtPoint(onSemantic));
    ASSERT_EQ(scene.edgeAtPoint(onSemantic)->id, "s1");
    doubleClick(onSemantic);
    auto* box = qobject_cast<QMessageBox*>(top("links.exclusionConfirm"));
    ASSERT_TRUE(box);
    ASSERT_TRUE(page().proposedSemanticExclusion());
    EXPECT_EQ(page().proposedSemanticExclusion()->id, "s1");
    grab("links-semantic-exclusion-zh-Hans-light");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(store->fetchSemanticLinkExclusions().empty());
    ASSERT_TRUE(scene.edgeAtPoint(onSemantic));
    box->findChild<QPushButton*>("links.exclusionConfirm.exclude")->click();
    ASSERT_TRUE(idle());
    settle();
    EXPECT_FALSE(page().proposedSemanticExclusion());
    EXPECT_EQ(store->fetchSemanticLinkExclusions().size(), 1u);

    // A manual link goes at once, without the bulk question.
    page().setShowManualLinks(true);
    settle();
    EXPECT_FALSE(scene.useSemanticLayout);
    const auto onManual = midpoint(ids[0], ids[1]);
    ASSERT_TRUE(scene.edgeAtPoint(onManual));
    ASSERT_EQ(scene.edgeAtPoint(onManual)->kind, ItemLink::Kind::manual);
    doubleClick(onManual);
    EXPECT_FALSE(top("links.disconnectConfirm"));
    ASSERT_TRUE(idle());
    settle();
    EXPECT_EQ(store->countManualLinks(ids[0]), 0);
}

TEST_F(LinksView, TheShellsReadingProgressIsDrawnOnTheNode) {
    const auto ids = make({"book.pdf"});
    open();
    auto& scene = view->scene();
    auto* sprite = scene.sprite(ids[0]);
    ASSERT_TRUE(sprite);
    EXPECT_FALSE(ui::canvas::childNamed(sprite, ui::canvas::names::readingProgress));
    const auto version = scene.graph().nodes.at(ids[0]).item.contentVersion;
    shell->readingProgress = {{ids[0], DocumentReadingProgress{version, 3, 10}}};
    settle();
    ASSERT_TRUE(scene.sprite(ids[0]));
    EXPECT_TRUE(ui::canvas::childNamed(scene.sprite(ids[0]), ui::canvas::names::readingProgress));
}

// Without a Links filter the page holds no link back from its scene: a link to a stashed file reaches it
// too, and the scene, which shows no node for that file, draws no line for it.
TEST_F(LinksView, WithoutAFilterNoLinkIsHeldBackFromTheScene) {
    const auto ids = furnish();  // the photo and the summary are in the stash
    link(ids[0], ids[3]);
    reloadOrganization();
    open();
    settle();
    ASSERT_FALSE(shell->hasActiveLinkFilter());
    const auto& passed = view->scene().displayedLinks();
    EXPECT_TRUE(std::any_of(passed.begin(), passed.end(), [&](const ItemLink& l) {
        return (l.sourceItemID == ids[0] && l.targetItemID == ids[3]) || (l.sourceItemID == ids[3] && l.targetItemID == ids[0]);
    }));
    EXPECT_FALSE(view->scene().sprite(ids[3]));
}

TEST_F(LinksView, TheHelpButtonShowsTheInteractionHelp) {
    make({"a.txt"});
    open();
    auto* help = find<QAbstractButton>("links.graph.helpButton");
    ASSERT_TRUE(help && help->isVisible());
    EXPECT_EQ(help->parentWidget()->objectName(), "links.zoomCluster");
    // The cluster's symbols share the system font size 21.
    for (const char* name : {"links.zoomIn", "links.zoomOut", "links.graph.helpButton"})
        EXPECT_EQ(find<ui::links::view_detail::SymbolButton>(name)->symbolSize(), 21) << name;
    finishAnimations();
    QTest::mouseClick(help, Qt::LeftButton);
    settle();
    auto* card = top("links.graph.help");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->width(), 330);
    grab("links-help-zh-Hans-light");
    card->close();
    settle();
    EXPECT_FALSE(top("links.graph.help"));
    // Pressing the button again while the card is shown closes it and opens no new one; the next press opens it.
    QTest::mouseClick(help, Qt::LeftButton);
    settle();
    ASSERT_TRUE(top("links.graph.help"));
    QTest::mouseClick(help, Qt::LeftButton);
    settle();
    EXPECT_FALSE(top("links.graph.help"));
    QTest::mouseClick(help, Qt::LeftButton);
    settle();
    EXPECT_TRUE(top("links.graph.help"));
}

TEST_F(LinksView, Pictures) {
    struct Look {
        const char* language;
        const char* tag;
        ui::ThemeAppearance appearance;
        const char* name;
    };
    const std::vector<Look> looks{{"zh-Hans-CN", "zh-Hans", ui::ThemeAppearance::light, "light"},
                                  {"zh-Hans-CN", "zh-Hans", ui::ThemeAppearance::dark, "dark"},
                                  {"en-US", "en", ui::ThemeAppearance::light, "light"},
                                  {"en-US", "en", ui::ThemeAppearance::dark, "dark"}};
    const auto ids = furnish();
    for (const auto& look : looks) {
        language(look.language);
        ui::setCurrentAppearance(look.appearance);
        view.reset();
        open();
        const std::string suffix = std::string("-") + look.tag + "-" + look.name;
        finishAnimations();
        grab("links-group-bubble" + suffix);
        page().openGroupDrawer(shell->graphGroups->front().id);
        settle();
        finishAnimations();  // the drawer has slid in
        page().selectDrawerItem(ids[4], false, true);
        clock.advance(100ms);
        page().actions().tick();
        settle();
        view->refreshNow();
        grab("links-group-drawer" + suffix);
        page().openStashDrawer();
        page().isLinkPanelExpanded = true;
        settle();
        finishAnimations();
        grab("links-stash-panel" + suffix);
        page().closeDrawers();
        shell->graphFindRequestID = shell->graphFindRequestID() + 1;
        settle();
        EXPECT_TRUE(find("links.findHost")->isVisible());
        finishAnimations();  // the find bar has come down and the stash button is back
        grab("links-find" + suffix);
        page().closeFind();
        // The stash button under the pointer, and the page's actions in the top bar.
        const auto directory = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "links";
        auto* button = find("links.stashButton");
        const QPointF centre = QRectF(button->rect()).center();
        QEnterEvent enter(centre, centre, button->mapToGlobal(centre));
        QApplication::sendEvent(button, &enter);
        settle();
        button->grab().save(QString::fromStdString((directory / ("links-stash-hover" + suffix + ".png")).string()));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button, &leave);
        ui::links::registerLinksPageView();
        ui::PageStateStore states;
        std::unique_ptr<QWidget> actions(ui::makePageActions(AppPageID::links, states, *shell, false, nullptr));
        actions->adjustSize();
        QPixmap row(actions->size());
        row.fill(ui::palette::themeChromeColor());
        actions->render(&row, QPoint(), QRegion(), QWidget::DrawChildren);
        row.save(QString::fromStdString((directory / ("links-actions" + suffix + ".png")).string()));
    }
}

// Files dropped on a node: while they arrive the badge turns its ring with the fixed text; once the import
// runs it shows the shell's status, the fraction on the ring and as a percentage beside it.
TEST_F(LinksView, TheReceivingBadgeTurnsItsRingAndThenShowsTheImportsProgress) {
    const auto ids = make({"target.txt"});
    open();
    page().stagingParent = root / "tmp";
    fs::create_directories(page().stagingParent);
    const auto dropped = root / "outside" / "new.txt";
    fs::create_directories(dropped.parent_path());
    test::writeFile(dropped, "new");
    ASSERT_TRUE(page().externalDrop({dropped}, std::nullopt, ids[0]));
    view->refreshNow();
    auto* badge = find("links.receivingBadge");
    auto* ring = find<ui::browser::ImportReceptionRing>("links.receivingRing");
    auto* percent = find<QLabel>("links.receivingPercent");
    ASSERT_TRUE(badge && ring && percent);
    EXPECT_TRUE(badge->isVisible());
    EXPECT_TRUE(ring->isVisible());
    EXPECT_FALSE(ring->progress());
    EXPECT_FALSE(percent->isVisible());
    EXPECT_EQ(find<QLabel>("links.receivingText")->text(), QString::fromStdString(text("正在接收拖入文件…")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page().proposedExternalImport().has_value(); }, 10'000));
    // Confirmed: the import runs; the shell reports half of the reception.
    page().confirmExternalImport();
    ASSERT_TRUE(page().isImportingGraphDrop());
    shell->importReceptionProgress = 0.5;
    shell->importStatus = L10n::LocalizedMessage::verbatim("importing one");
    view->refreshNow();
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(ring->progress(), std::optional<double>(0.5));
    EXPECT_TRUE(percent->isVisible());
    EXPECT_EQ(percent->width(), 36);
    // The percentage takes the system locale's own percent form, sign and spacing included.
    const icu::Locale systemLocale = icu::Locale::getDefault();
    for (const auto& [locale, expected] : {std::pair{"en_US", u"50%"}, std::pair{"tr_TR", u"%50"},
                                           std::pair{"fr_FR", u"50\u00a0%"}}) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        view->refreshNow();
        EXPECT_EQ(percent->text(), QString::fromUtf16(expected)) << locale;
    }
    UErrorCode restored = U_ZERO_ERROR;
    icu::Locale::setDefault(systemLocale, restored);
    view->refreshNow();
    EXPECT_EQ(find<QLabel>("links.receivingText")->text(), QStringLiteral("importing one"));
    {
        const auto directory = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "links";
        fs::create_directories(directory);
        badge->adjustSize();
        badge->grab().save(QString::fromStdString((directory / "links-receiving-badge-zh-Hans-light.png").string()));
    }
    ASSERT_TRUE(idle());
    settle();
}

// The percentage changes in place while files arrive: its digits keep one width even in a face whose digits
// differ (the serif CJK face), so that the badge does not jitter.
TEST_F(LinksView, TheReceivingPercentageKeepsItsDigitsOneWidth) {
    QFont serif("Noto Serif CJK SC");
    serif.setPixelSize(12);
    ASSERT_EQ(QFontInfo(serif).family(), "Noto Serif CJK SC") << "the serif CJK face comes with fonts-noto-cjk";
    ASSERT_FALSE(ui::hasMonospacedDigits(serif));
    const QFont before = QApplication::font();
    QApplication::setFont(serif);
    open();
    QApplication::setFont(before);
    auto* percent = find<QLabel>("links.receivingPercent");
    ASSERT_TRUE(percent);
    EXPECT_TRUE(ui::hasMonospacedDigits(percent->font()));
    EXPECT_EQ(percent->font().pixelSize(), 12);
    EXPECT_TRUE(percent->font().families().contains("Noto Serif CJK SC"));
}

TEST_F(LinksView, AnEmptyVaultSaysSoInBothLanguages) {
    for (const auto& [code, tag, title] : {std::tuple{"zh-Hans-CN", "zh-Hans", "画布里还没有文件"},
                                           std::tuple{"en-US", "en", "No files on the canvas yet"}}) {
        language(code);
        view.reset();
        open();
        ASSERT_TRUE(find("links.emptyState")->isVisible());
        EXPECT_EQ(find<QLabel>("links.emptyTitle")->text(), title);
        grab(std::string("links-empty-") + tag + "-light");
    }
}

// The page's status texts: the undo capsule counts in the singular for one file, the empty state tells an
// empty vault from one whose items the Links filters exclude, and the loading wash is translucent only
// while the layout is optimised.
TEST_F(LinksView, StatusTextsAndTheLoadingWashFollowTheirCases) {
    language("en-US");
    const auto ids = make({"a.txt", "b.txt"});
    reloadOrganization();
    open();
    struct Undo {
        std::size_t items;
        const char* text;
    };
    for (const auto& c : {Undo{1, "Organized 1 file"}, Undo{2, "Organized 2 files"}}) {
        shell->graphPlacementUndo =
            GraphPlacementUndo{"undo-" + std::to_string(c.items), std::vector<std::string>(ids.begin(), ids.begin() + c.items), {}};
        settle();
        ASSERT_TRUE(find("links.undoCapsule")->isVisible()) << c.items;
        EXPECT_EQ(find<QLabel>("links.undoText")->text(), c.text);
    }
    shell->graphPlacementUndo = std::nullopt;

    const QColor chrome = ui::palette::themeChromeColor();
    struct Wash {
        const char* what;
        bool layoutReady, optimizing;
        double alpha;
    };
    for (const auto& c : {Wash{"optimising", true, true, 0.18}, Wash{"before the first layout", false, false, 1.0}}) {
        shell->isGraphLayoutReady = c.layoutReady;
        shell->isGraphOptimizing = c.optimizing;
        settle();
        QWidget* loading = find("links.loading");
        ASSERT_TRUE(loading && loading->isVisible()) << c.what;
        const QColor wash = loading->palette().color(QPalette::Window);
        EXPECT_EQ(wash.rgb(), chrome.rgb()) << c.what;
        EXPECT_NEAR(wash.alphaF(), c.alpha, 0.005) << c.what;
        EXPECT_TRUE(loading->autoFillBackground()) << c.what;
    }
    shell->isGraphOptimizing = false;
    shell->isGraphLayoutReady = true;
    settle();
    view.reset();

    // The empty states, in the source language.
    language("zh-Hans-CN");
    open();
    searchFacet(*shell).setLinkFavoritesOnly(true);  // no item is a favourite
    settle();
    ASSERT_TRUE(shell->hasActiveLinkFilter());
    ASSERT_TRUE(find("links.emptyState")->isVisible());
    EXPECT_EQ(find<QLabel>("links.emptyTitle")->text(), "没有符合条件的文件");
    EXPECT_EQ(find<QLabel>("links.emptyHint")->text(), "试试调整左上角的筛选条件。");
    searchFacet(*shell).setLinkFavoritesOnly(false);
    settle();
    EXPECT_FALSE(find("links.emptyState")->isVisible());
    shell->items = std::vector<VaultItem>{};
    settle();
    ASSERT_TRUE(find("links.emptyState")->isVisible());
    EXPECT_EQ(find<QLabel>("links.emptyTitle")->text(), "画布里还没有文件");
    EXPECT_EQ(find<QLabel>("links.emptyHint")->text(), "导入文件后，它们会出现在这里。");
}

// A tile's plate casts a soft shadow: black at 0.08, 2 points down, blurred with a radius of 3, so it fades
// out a few points below the plate instead of ending at a hard edge.
TEST_F(LinksView, ATilesPlateCastsABlurredShadow) {
    stashedTextFile();
    page().resetDrawerSelection();
    finishAnimations();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_TRUE(body);
    ASSERT_EQ(body->items().size(), 1u);
    const QImage image = body->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QRectF disc = body->thumbnailRect(0);
    const auto darkening = [&](double below) {
        const QColor background = image.pixelColor(static_cast<int>(disc.center().x() * ratio),
                                                   static_cast<int>((disc.top() - 14) * ratio));
        const QColor c = image.pixelColor(static_cast<int>(disc.center().x() * ratio),
                                          static_cast<int>((disc.bottom() + below) * ratio));
        return background.red() - c.red();
    };
    // 2 points below the shadow's own edge the blur still shows; by 9 it is gone.
    EXPECT_GE(darkening(4), 3);
    EXPECT_LE(darkening(4), 8);
    EXPECT_GT(darkening(1), darkening(4));
    EXPECT_LE(darkening(1), 0.08 * 255 + 1);
    EXPECT_LE(darkening(7.5), 1);
}

// A tile dragged out shows its round picture ringed in the accent colour, with its name below it.
TEST_F(LinksView, ADraggedTileShowsItsRingedPictureAboveItsName) {
    const auto id = stashedTextFile();
    finishAnimations();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_TRUE(body);
    ASSERT_EQ(body->items().size(), 1u);
    const QImage preview = body->dragPreview(0).toImage();
    const double d = body->thumbnailRect(0).width();
    const qreal ratio = preview.devicePixelRatio();
    const QSizeF size = QSizeF(preview.size()) / ratio;
    EXPECT_GE(size.width(), std::max(d, page().stashCellSize() - 10) + 20 - 1);
    EXPECT_GT(size.height(), d + 20 + 4 + 8);  // room for the name line
    // The top of the ring, in the accent colour.
    const QColor accent = ui::palette::accent();
    bool ringed = false;
    for (int y = static_cast<int>(8 * ratio); y <= static_cast<int>(12 * ratio); ++y) {
        const QColor c = preview.pixelColor(static_cast<int>(size.width() / 2 * ratio), y);
        ringed = ringed || (c.alpha() > 100 && std::abs(c.blue() - accent.blue()) + std::abs(c.red() - accent.red()) +
                                                       std::abs(c.green() - accent.green()) < 120);
    }
    EXPECT_TRUE(ringed);
    // Something is written under the disc: the name.
    int inked = 0;
    for (int y = static_cast<int>((10 + d + 4) * ratio); y < preview.height(); ++y)
        for (int x = 0; x < preview.width(); ++x)
            if (preview.pixelColor(x, y).alpha() > 100) ++inked;
    EXPECT_GT(inked, 10);
    (void)id;
}

// A find hit in the open drawer scrolls its tile to the middle unless the tile's reported frame already lies
// within the drawer's height less 60 points.
TEST_F(LinksView, AFoundDrawerTileScrollsIntoViewUnlessItIsAlreadyShown) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("sheet " + std::to_string(i) + ".txt");
    const auto ids = make(names);
    shell->placeGraphItems(ids, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    open();
    page().openStashDrawer();
    page().endStashResize(10'000);  // as tall as the surface allows
    finishAnimations();
    auto* panel = find("links.stashDrawer");
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    auto* scroll = find<QScrollArea>("links.stashDrawer.scroll");
    ASSERT_TRUE(panel && body && scroll);
    auto* bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 300) << "the drawer must need scrolling";
    const auto indexOf = [&](const std::string& id) {
        for (int i = 0; i < static_cast<int>(body->items().size()); ++i)
            if (body->items()[static_cast<std::size_t>(i)].id == id) return i;
        return -1;
    };
    // The ninth row's first tile, brought to so many points above the drawer's bottom edge.
    const std::string target = body->items()[static_cast<std::size_t>(8 * body->columns())].id;
    const QRectF tile = body->tileRect(indexOf(target));
    struct Case {
        double aboveBottom;
        bool scrolls;
    };
    for (const Case c : {Case{60, false}, Case{59, true}, Case{120, false}}) {
        const int value = static_cast<int>(tile.bottom() - (panel->height() - c.aboveBottom));
        ASSERT_GE(value, 0);
        ASSERT_LE(value, bar->maximum());
        bar->setValue(value);
        body->repaint();
        settle();
        ASSERT_TRUE(page().drawerFrameStore.tile.count(target));
        page().focusGraphItem(target, true);
        settle();
        EXPECT_EQ(bar->value() != value, c.scrolls) << c.aboveBottom;
    }
    // A tile far below scrolls up to the middle.
    const std::string last = body->items().back().id;
    bar->setValue(0);
    body->repaint();
    settle();
    page().focusGraphItem(last, true);
    settle();
    const QRectF lastTile = body->tileRect(indexOf(last));
    EXPECT_GE(lastTile.top() - bar->value(), 0);
    EXPECT_LE(lastTile.bottom() - bar->value(), scroll->viewport()->height());
}

// The drawer keeps the round pictures of its tiles within a byte budget while it scrolls through many
// pictures; the tiles on screen always keep theirs, even past the budget.
TEST_F(LinksView, TheDrawerKeepsItsRoundPicturesWithinABudgetAndNeverDropsTheShownOnes) {
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) names.push_back("page " + std::to_string(i) + ".txt");
    const auto ids = make(names);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        QImage picture(64, 64, QImage::Format_ARGB32);
        picture.fill(QColor::fromHsv(static_cast<int>(i * 2), 200, 220));
        thumbnails::ThumbnailMemoryCache::shared().setImage(picture, QString::fromStdString(ids[i]));
    }
    shell->placeGraphItems(ids, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    open();
    page().openStashDrawer();
    finishAnimations();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_TRUE(body);
    ASSERT_EQ(body->items().size(), ids.size());
    auto* scroll = find<QScrollArea>("links.stashDrawer.scroll");
    ASSERT_TRUE(scroll);
    const auto shown = [&] {
        std::vector<std::string> result;
        const QRect area = body->visibleRegion().boundingRect();
        for (int i = 0; i < static_cast<int>(body->items().size()); ++i)
            if (body->tileRect(i).intersects(area)) result.push_back(body->items()[static_cast<std::size_t>(i)].id);
        return result;
    };
    const auto paintNow = [&] {
        body->repaint();
        settle();
    };
    paintNow();
    const auto first = shown();
    ASSERT_FALSE(first.empty());
    ASSERT_LT(first.size() * 3, ids.size()) << "the drawer must need scrolling";
    const auto* sample = body->discs().peek(first.front());
    ASSERT_TRUE(sample);
    const std::size_t perDisc = ui::canvas::NodePictureCache::cost(sample->picture);
    ASSERT_GT(perDisc, 0u);

    // Room for the shown tiles and two rows more (a scrolled view shows parts of one more row): scrolling
    // from top to bottom stays within it.
    const std::size_t limit = perDisc * (first.size() + 2 * static_cast<std::size_t>(body->columns()));
    ASSERT_LT(limit, perDisc * ids.size());
    body->setDiscByteLimit(limit);
    std::set<std::string> painted;
    for (int value = 0;; value += scroll->verticalScrollBar()->pageStep() / 2) {
        scroll->verticalScrollBar()->setValue(value);
        paintNow();
        for (const auto& id : shown()) {
            painted.insert(id);
            EXPECT_TRUE(body->discs().peek(id)) << "a shown tile lost its picture";
        }
        EXPECT_LE(body->discs().bytes(), limit);
        if (value >= scroll->verticalScrollBar()->maximum()) break;
    }
    EXPECT_EQ(painted.size(), ids.size());
    EXPECT_LT(body->discs().size(), ids.size());

    // Below what the screen needs, the shown tiles keep theirs and nothing else stays.
    body->setDiscByteLimit(0);
    const auto last = shown();
    for (const auto& id : last) EXPECT_TRUE(body->discs().peek(id));
    EXPECT_EQ(body->discs().size(), last.size());
    paintNow();
    EXPECT_EQ(body->discs().size(), last.size());
}

}  // namespace
}  // namespace tessaril
