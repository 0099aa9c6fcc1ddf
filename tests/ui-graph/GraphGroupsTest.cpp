// Groups on the relationship graph: bubbles with their two-line names and rolling counts, the topmost group
// under a point, moving selected groups, dragging nodes into a group, the open drawer and the stash button,
// graph items dropped near a group, and the group menu.

#include <QAction>
#include <QDropEvent>
#include <QGraphicsEllipseItem>
#include <QMenu>
#include <QMimeData>
#include <QPainter>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>

#include "graph/scene/SceneGeometry.hpp"
#include "tests/ui-graph/GraphCanvasFixture.hpp"
#include "ui/graph/SceneItems.hpp"

namespace tessaril::test::graphcanvas {
namespace {

using namespace std::chrono_literals;
namespace names = ui::canvas::names;
using ui::canvas::childNamed;
using ui::canvas::items::CenteredTextItem;
using Location = GraphItemPlacement::Location;

GraphGroup group(const std::string& id, const std::string& name, double x, double y) {
    GraphGroup value;
    value.id = id;
    value.name = name;
    value.x = x;
    value.y = y;
    return value;
}

QString countOf(QGraphicsItem* bubble) { return static_cast<CenteredTextItem*>(childNamed(bubble, names::count))->text(); }

struct Placement {
    std::vector<std::string> ids;
    Location location;
    std::optional<std::string> group;
};

class GraphGroupsTest : public GraphCanvasTest {
protected:
    void step(std::chrono::milliseconds by) {
        clock.advance(by);
        scene->actions().tick();
    }
    void record() {
        scene->placeItems = [this](const std::vector<std::string>& ids, Location location,
                                   const std::optional<std::string>& group) { placements.push_back({ids, location, group}); };
        scene->movedBatch = [this](const RelationshipScene::PositionMap& positions) { moved.push_back(positions); };
    }
    std::vector<Placement> placements;
    std::vector<RelationshipScene::PositionMap> moved;
};

TEST_F(GraphGroupsTest, GroupNamesBreakIntoTwoLinesOf72Points) {
    const QFontMetricsF metrics(ui::uiFont(11));
    struct Case {
        QString name;
        int lines;
        bool ellipsis;
    };
    const std::vector<Case> cases{
        {QStringLiteral("Work"), 1, false},
        {QStringLiteral("Spring reading list"), 2, false},
        {QStringLiteral("季度报告与全部附录材料以及会议纪要和其他需要整理的文件"), 2, true},
        {QStringLiteral("Inbox\nLater"), 2, false},
        {QStringLiteral("a\nb\nc"), 2, true},
    };
    for (const auto& c : cases) {
        const QStringList lines = ui::canvas::groupLabelLines(c.name);
        ASSERT_EQ(lines.size(), c.lines) << c.name.toStdString();
        for (const auto& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), 72.0) << line.toStdString();
        EXPECT_EQ(lines.last().endsWith(QStringLiteral("…")), c.ellipsis) << c.name.toStdString();
        if (!c.ellipsis) {
            EXPECT_EQ(lines.join(QString()), QString(c.name).remove(QLatin1Char('\n')));
        }
    }
    // The first line breaks at the first character that would pass 72 points.
    const QStringList split = ui::canvas::groupLabelLines(QStringLiteral("Spring reading list"));
    EXPECT_GT(metrics.horizontalAdvance(split[0] + split[1].left(1)), 72.0);
    EXPECT_EQ(ui::canvas::groupLabelLines(QStringLiteral("Inbox\nLater")), (QStringList{"Inbox", "Later"}));
}

TEST_F(GraphGroupsTest, AGroupAtRestIsRingedInTheAppearancesNodeFill) {
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        const bool dark = appearance == ui::ThemeAppearance::dark;
        setLanguage(dark ? "zh-Hans-CN" : "en-US");
        ui::setCurrentAppearance(appearance);
        show({item(1, dark ? "报告.txt" : "a.txt")}, {{0, -150}});
        scene->applyAppearance(appearance);
        scene->applyGroups({group("g1", dark ? "工作" : "Work", -80, 0), group("g2", dark ? "阅读" : "Reading", 80, 0)},
                           {{"g1", 2}});
        scene->setSelectedGroupIDs({"g2"});
        auto* rest = static_cast<QGraphicsEllipseItem*>(childNamed(scene->groupVisual("g1"), names::ring));
        auto* chosen = static_cast<QGraphicsEllipseItem*>(childNamed(scene->groupVisual("g2"), names::ring));
        ASSERT_NE(rest, nullptr);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(rest->pen().color(), QColor(dark ? QColor(45, 45, 45) : QColor(Qt::white))) << dark;
        EXPECT_EQ(rest->pen().widthF(), 3);
        EXPECT_EQ(chosen->pen().color(), ui::palette::accent(appearance)) << dark;
        EXPECT_EQ(chosen->pen().widthF(), 4);
        grab(dark ? "graph-groups-dark-zh" : "graph-groups-rest-light-en");
    }
}

TEST_F(GraphGroupsTest, BubblesShowNameAndCountAndRollARisingCount) {
    show({item(1, "a.txt")}, {{400, 300}});
    scene->applyGroups({group("g1", "Work", 0, 0), group("g2", "Spring reading list", 150, 0)},
                       {{"g1", 3}});
    QGraphicsItem* work = scene->groupVisual("g1");
    QGraphicsItem* reading = scene->groupVisual("g2");
    ASSERT_NE(work, nullptr);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(work->zValue(), 5);
    EXPECT_EQ(work->pos(), QPointF(0, 0));
    EXPECT_EQ(reading->pos(), QPointF(150, 0));
    for (const char* name : {names::hoverShadow, names::base, names::label, names::count, names::ring})
        EXPECT_NE(childNamed(work, name), nullptr) << name;
    // Design y values (up) stand mirrored in the scene: label at 4, count at −21.
    EXPECT_EQ(childNamed(work, names::label)->pos(), QPointF(0, -4));
    EXPECT_EQ(childNamed(work, names::count)->pos(), QPointF(0, 21));
    EXPECT_EQ(childNamed(work, names::labelSecondLine), nullptr);
    EXPECT_EQ(childNamed(reading, names::label)->pos(), QPointF(0, -10.75));
    EXPECT_EQ(childNamed(reading, names::labelSecondLine)->pos(), QPointF(0, 2.75));
    // A new bubble's first count shows at once; a missing count is 0.
    EXPECT_EQ(countOf(work), "3");
    EXPECT_EQ(countOf(reading), "0");
    EXPECT_FALSE(scene->actions().has("countRoll:g1") || scene->actions().has("countRoll:g2"));
    grab("graph-groups-light-en");

    // 3 → 5 rolls through 4 and 5 (0.48 s a step) and bumps the bubble.
    scene->applyGroups({group("g1", "Work", 0, 0), group("g2", "Spring reading list", 150, 0)},
                       {{"g1", 5}});
    EXPECT_TRUE(scene->actions().has("countRoll:g1"));
    step(300ms);
    EXPECT_EQ(countOf(work), "4");
    EXPECT_GT(work->scale(), 1.0);
    step(480ms);
    EXPECT_EQ(countOf(work), "5");
    step(1s);
    EXPECT_EQ(countOf(work), "5");
    EXPECT_EQ(work->scale(), 1.0);
    EXPECT_EQ(childNamed(work, names::count)->pos(), QPointF(0, 21));
    EXPECT_EQ(childNamed(work, names::count)->opacity(), 1.0);
    // The same input again does nothing.
    scene->applyGroups({group("g1", "Work", 0, 0), group("g2", "Spring reading list", 150, 0)},
                       {{"g1", 5}});
    EXPECT_FALSE(scene->actions().has("countRoll:g1") || scene->actions().has("receivedItems:g1"));
    // A rise of more than 20 is one step; a fall jumps; a rename keeps the count; a move only moves.
    scene->applyGroups({group("g1", "Projects", 0, 0), group("g2", "Spring reading list", 150, -80)},
                       {{"g1", 30}, {"g2", 0}});
    EXPECT_EQ(static_cast<CenteredTextItem*>(childNamed(work, names::label))->text(), "Projects");
    EXPECT_EQ(reading->pos(), QPointF(150, 80));
    step(200ms);
    EXPECT_EQ(countOf(work), "30");
    step(1s);
    scene->applyGroups({group("g1", "Projects", 0, 0)}, {{"g1", 2}});
    EXPECT_EQ(countOf(work), "2");
    EXPECT_FALSE(scene->actions().has("countRoll:g1"));
    EXPECT_EQ(scene->groupVisual("g2"), nullptr);
    // With reduced motion a rise jumps too.
    scene->reduceMotion = true;
    scene->applyGroups({group("g1", "Projects", 0, 0)}, {{"g1", 4}});
    EXPECT_EQ(countOf(work), "4");
    EXPECT_FALSE(scene->actions().has("countRoll:g1"));
}

TEST_F(GraphGroupsTest, TheTopmostGroupWithin48PointsIsHit) {
    show({item(1, "a.txt")}, {{400, 300}});
    scene->applyGroups({group("b", "B", 0, 0), group("a", "A", 60, 0), group("c", "C", 400, 0)}, {});
    EXPECT_EQ(scene->groupAt({30, 0}), std::optional<std::string>("a"));  // equal z: the smaller id
    scene->setSelectedGroupIDs({"b"});
    EXPECT_EQ(scene->groupVisual("b")->zValue(), 21);
    EXPECT_EQ(scene->groupAt({30, 0}), std::optional<std::string>("b"));  // selected bubbles stand on top
    EXPECT_EQ(scene->groupAt({448, 0}), std::optional<std::string>("c"));
    EXPECT_EQ(scene->groupAt({449, 0}), std::nullopt);
    auto* ring = static_cast<QGraphicsEllipseItem*>(childNamed(scene->groupVisual("b"), names::ring));
    EXPECT_EQ(ring->pen().widthF(), 4);
    EXPECT_EQ(static_cast<QGraphicsEllipseItem*>(childNamed(scene->groupVisual("a"), names::ring))->pen().widthF(), 3);
}

// Of two bubbles over one point the one standing higher is hit, also below zero; on equal height the
// smaller id.
TEST_F(GraphGroupsTest, TheHitFollowsTheBubblesHeightsAcrossZero) {
    show({item(1, "a.txt")}, {{400, 300}});
    scene->applyGroups({group("b", "B", 0, 0), group("a", "A", 20, 0)}, {});
    struct Case {
        double a, b;
        const char* hit;
    };
    const Case cases[] = {
        {5, 5, "a"}, {5, 21, "b"}, {21, 5, "a"}, {-2, 0, "b"}, {0, -2, "a"}, {-3, -1, "b"}, {-1, -3, "a"}, {-4, -4, "a"},
    };
    for (const auto& c : cases) {
        scene->groupVisual("a")->setZValue(c.a);
        scene->groupVisual("b")->setZValue(c.b);
        EXPECT_EQ(scene->groupAt({10, 0}), std::optional<std::string>(c.hit)) << c.a << " " << c.b;
    }
}

TEST_F(GraphGroupsTest, DraggingASelectedGroupMovesItAndReportsOnRelease) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{200, 0}, {-200, 0}});
    record();
    std::vector<std::map<std::string, graph::Point>> groupMoves;
    std::vector<std::string> opened;
    scene->moveGroups = [&](const std::map<std::string, graph::Point>& positions) { groupMoves.push_back(positions); };
    scene->openGroup = [&](const std::string& id) { opened.push_back(id); };
    scene->applyGroups({group("g1", "Work", 0, 0)}, {});
    // A press and release 3 points away opens the group and moves nothing.
    press(viewPoint({0, 0}));
    EXPECT_EQ(scene->dragMode(), RelationshipScene::DragMode::positionSelection);
    dragTo(viewPoint({3, 0}));
    release(viewPoint({3, 0}));
    EXPECT_EQ(opened, std::vector<std::string>{"g1"});
    EXPECT_TRUE(groupMoves.empty());
    EXPECT_EQ(scene->selectedGroupIDs(), std::set<std::string>{"g1"});
    // With the group and an item selected, a press on the selected item moves both.
    scene->setSelection({uuid(1)});
    press(viewPoint({200, 0}));
    EXPECT_EQ(scene->dragMode(), RelationshipScene::DragMode::positionSelection);
    dragTo(viewPoint({205, 0}));
    dragTo(viewPoint({230, -20}));
    // While it moves with the group, the selected item stands above the others (z 20) and keeps its ring.
    EXPECT_EQ(scene->sprite(uuid(1))->zValue(), 20);
    EXPECT_EQ(scene->sprite(uuid(2))->zValue(), 1);
    release(viewPoint({230, -20}));
    EXPECT_EQ(scene->sprite(uuid(1))->zValue(), 1);
    ASSERT_EQ(groupMoves.size(), 1u);
    EXPECT_EQ(groupMoves[0].at("g1"), (graph::Point{30, -20}));
    EXPECT_EQ(scene->groupVisual("g1")->pos(), QPointF(30, 20));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].at(uuid(1)), (graph::Point{230, -20}));
    EXPECT_EQ(scene->dragMode(), RelationshipScene::DragMode::none);
}

// Items moved with a selection are reported through the batch report only: a canvas that listens for
// finished layouts alone hears nothing of them.
TEST_F(GraphGroupsTest, ItemsMovedWithASelectionAreReportedOnlyAsABatch) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{200, 0}, {-200, 0}});
    scene->applyGroups({group("g1", "Work", 0, 0)}, {});
    std::vector<RelationshipScene::PositionMap> layouts;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap& positions, bool) { layouts.push_back(positions); };
    int groupMoves = 0;
    scene->moveGroups = [&](const std::map<std::string, graph::Point>&) { ++groupMoves; };
    const auto dragSelection = [&](graph::Point from, graph::Point to) {
        scene->setSelectedGroupIDs({"g1"});
        scene->setSelection({uuid(1)});
        press(viewPoint(from));
        ASSERT_EQ(scene->dragMode(), RelationshipScene::DragMode::positionSelection);
        dragTo(viewPoint({from.x + 5, from.y}));
        dragTo(viewPoint(to));
        release(viewPoint(to));
    };
    dragSelection({200, 0}, {230, -20});
    EXPECT_EQ(groupMoves, 1);
    EXPECT_TRUE(layouts.empty());
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{230, -20}));
    // With the batch report set, the moved item comes through it once.
    record();
    dragSelection({230, -20}, {260, -40});
    EXPECT_EQ(groupMoves, 2);
    EXPECT_TRUE(layouts.empty());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0], (RelationshipScene::PositionMap{{uuid(1), {260, -40}}}));
}

// Without the batch report, each dragged group is reported on its own, in group id order.
TEST_F(GraphGroupsTest, WithoutTheBatchReportEachMovedGroupIsReportedInIdOrder) {
    show({item(1, "a.txt")}, {{400, 0}});
    std::vector<std::pair<std::string, graph::Point>> groupMoves;
    scene->moveGroup = [&](const std::string& id, graph::Point p) { groupMoves.emplace_back(id, p); };
    scene->applyGroups({group("g2", "Later", 0, 0), group("g1", "Work", -200, 0)}, {});
    scene->setSelectedGroupIDs({"g1", "g2"});
    press(viewPoint({0, 0}));
    ASSERT_EQ(scene->dragMode(), RelationshipScene::DragMode::positionSelection);
    dragTo(viewPoint({10, 0}));
    release(viewPoint({10, 0}));
    EXPECT_EQ(groupMoves, (std::vector<std::pair<std::string, graph::Point>>{{"g1", {-190, 0}}, {"g2", {10, 0}}}));
}

TEST_F(GraphGroupsTest, ANodeDraggedNearAGroupJoinsIt) {
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{-200, 0}, {200, 0}, {-200, 100}});
    record();
    scene->applyGroups({group("g1", "Work", 0, 0)}, {});
    scene->setSelection({uuid(1), uuid(3)});
    press(viewPoint({-200, 0}));
    dragTo(viewPoint({-150, 0}));
    dragTo(viewPoint({-76, 0}));  // 76 from the centre: out of reach (27 + 48 = 75)
    EXPECT_EQ(scene->candidateGroupID(), std::nullopt);
    dragTo(viewPoint({-75, 0}));
    EXPECT_EQ(scene->sprite(uuid(1))->zValue(), 20);  // dragged nodes stand above the others
    EXPECT_EQ(scene->sprite(uuid(2))->zValue(), 1);
    EXPECT_EQ(scene->candidateGroupID(), std::optional<std::string>("g1"));
    EXPECT_EQ(scene->candidateCenterID(), std::nullopt);
    EXPECT_NE(childNamed(scene->groupVisual("g1"), names::candidateHalo), nullptr);
    release(viewPoint({-75, 0}));
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_EQ(placements[0].ids, (std::vector<std::string>{uuid(1), uuid(3)}));
    EXPECT_EQ(placements[0].location, Location::group);
    EXPECT_EQ(placements[0].group, std::optional<std::string>("g1"));
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(scene->candidateGroupID(), std::nullopt);
    EXPECT_EQ(childNamed(scene->groupVisual("g1"), names::candidateHalo), nullptr);
    EXPECT_EQ(scene->sprite(uuid(1))->zValue(), 1);
}

// The halo of the group a dragged node would join glows three points past its stroke; the halo of a node
// that a drag would connect to has no glow.
TEST_F(GraphGroupsTest, TheCandidateGroupsHaloGlowsPastItsStroke) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{-300, 0}, {300, 0}});
    scene->applyGroups({group("g1", "Work", 0, 0)}, {});
    // How much of the halo's paint lands `distance` points right of its centre.
    const auto alphaAt = [](QGraphicsItem* halo, double distance) {
        QImage image(160, 160, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.translate(80, 80);
        halo->paint(&painter, nullptr, nullptr);
        painter.end();
        return qAlpha(image.pixel(80 + static_cast<int>(std::floor(distance)), 80));
    };
    press(viewPoint({-300, 0}));
    dragTo(viewPoint({-250, 0}));
    struct Case {
        const char* what;
        graph::Point dragTo;
        std::function<QGraphicsItem*()> halo;
        double radius;
        bool glows;
    };
    const Case cases[] = {
        {"node", {285, 5}, [&] { return childNamed(scene->sprite(uuid(2)), names::candidateHalo); }, 34, false},
        {"group", {-70, 0}, [&] { return childNamed(scene->groupVisual("g1"), names::candidateHalo); }, 55, true},
    };
    for (const auto& c : cases) {
        dragTo(viewPoint(c.dragTo));
        QGraphicsItem* halo = c.halo();
        ASSERT_NE(halo, nullptr) << c.what;
        // Inside the 2-point stroke, just past it, at the glow's reach and beyond it.
        EXPECT_GT(alphaAt(halo, c.radius), 100) << c.what;
        EXPECT_EQ(alphaAt(halo, c.radius + 1.5) > 0, c.glows) << c.what;
        EXPECT_EQ(alphaAt(halo, c.radius + 3.5) > 0, c.glows) << c.what;
        EXPECT_EQ(alphaAt(halo, c.radius + 5.5), 0) << c.what;
        // The glow is inside what the item reports, so the scene repaints it whole.
        EXPECT_GE(halo->boundingRect().right(), c.radius + (c.glows ? 4 : 1)) << c.what;
    }
    release(viewPoint({-70, 0}));
}

TEST_F(GraphGroupsTest, DraggedNodesTouchTheOpenDrawerAndDropIntoIt) {
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{0, 0}, {100, 0}, {0, -150}},
         {link("l1", uuid(1), uuid(2)), link("l2", uuid(1), uuid(3), ItemLink::Kind::semantic)});
    record();
    std::vector<std::vector<ui::canvas::GraphDrawerDragPreview>> previews;
    std::vector<bool> ready;
    std::vector<std::vector<ui::canvas::GraphDrawerDragLine>> lines;
    std::vector<bool> contacts;
    scene->drawerDragPreviewChanged = [&](const auto& p, bool r, const auto& l) {
        previews.push_back(p);
        ready.push_back(r);
        lines.push_back(l);
    };
    scene->drawerContactChanged = [&](bool contact) { contacts.push_back(contact); };
    scene->applyGroups({group("g1", "Work", 300, 200)}, {{"g1", 1}});
    scene->setGroupMemberships({{uuid(2), "g1"}});
    scene->setOpenGroupID("g1");
    scene->setGroupDrawerWidth(200);
    // The drawer: x 0…200, from 90 below the top to 126 above the bottom of the 650-point view.
    EXPECT_EQ(scene->drawerRect(), QRectF(0, 90, 200, 434));
    // At camera scale 2 the drag starts in the middle; the node's on-screen radius is 13.5.
    scene->setCamera({{0, 0}, 2});
    scene->refreshVisibleElements(true);
    const auto at = [&](double viewX) { return scene->camera().position.x + (viewX - 450) * 2; };
    press(viewPoint({0, 0}));
    dragTo(viewPoint({at(300), 0}));
    settle();
    EXPECT_FALSE(scene->drawerContact());
    // 21 view points from the drawer edge: within 13.5 + 8, in contact but not over it.
    dragTo(viewPoint({at(221), 0}));
    settle();
    EXPECT_TRUE(scene->drawerContact());
    EXPECT_FALSE(scene->drawerDropReady());
    EXPECT_FALSE(scene->sprite(uuid(1))->isVisible());
    ASSERT_FALSE(previews.empty());
    ASSERT_EQ(previews.back().size(), 1u);
    EXPECT_EQ(previews.back()[0].frame.size(), QSizeF(27, 27));
    EXPECT_EQ(previews.back()[0].frame.center(), QPointF(221, 325));
    // The manual link to the visible node b is previewed solid, the semantic one to c dashed at half length.
    ASSERT_EQ(lines.back().size(), 2u);
    EXPECT_TRUE(lines.back()[0].dash.empty());
    EXPECT_EQ(lines.back()[1].dash, (std::vector<double>{2.5, 2}));
    // A manual link made but not stored yet is previewed dashed, as the canvas draws it.
    graph::LinkPairSet temporary;
    temporary.insert(graph::RelationshipLinkPair::of(uuid(1), uuid(2)));
    scene->setTemporaryManualLinkPairs(temporary);
    dragTo(viewPoint({at(220), 0}));
    settle();
    ASSERT_EQ(lines.back().size(), 2u);
    EXPECT_EQ(lines.back()[0].dash, (std::vector<double>{2.5, 2}));
    scene->setTemporaryManualLinkPairs({});
    dragTo(viewPoint({at(150), 0}));
    settle();
    EXPECT_TRUE(scene->drawerDropReady());
    release(viewPoint({at(150), 0}));
    settle();
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_EQ(placements[0].ids, std::vector<std::string>{uuid(1)});
    EXPECT_EQ(placements[0].group, std::optional<std::string>("g1"));
    EXPECT_TRUE(scene->sprite(uuid(1))->isVisible());
    EXPECT_TRUE(previews.back().empty());
    EXPECT_FALSE(ready.back());
    EXPECT_EQ(contacts, (std::vector<bool>{true, false}));
    // A member of the open group over its drawer only reports its new position.
    scene->setSelection({});
    press(viewPoint({100, 0}));
    dragTo(viewPoint({at(150), 0}));
    release(viewPoint({at(150), 0}));
    EXPECT_EQ(placements.size(), 1u);
    EXPECT_EQ(moved.size(), 1u);
}

// Every drag ends with the reset, after the moves it follows, even when the drawer was never touched.
TEST_F(GraphGroupsTest, EveryDragEndsWithTheDrawerFeedbackReset) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {100, 0}});
    struct Sent {
        size_t previews;
        bool ready;
        size_t lines;
    };
    std::vector<Sent> sent;
    scene->drawerDragPreviewChanged = [&](const auto& p, bool r, const auto& l) { sent.push_back({p.size(), r, l.size()}); };
    const std::function<void()> gestures[] = {
        [&] {  // a click on a node
            press(viewPoint({0, 0}));
            release(viewPoint({0, 0}));
        },
        [&] {  // a node dragged far from the drawer and the stash button
            press(viewPoint({0, 0}));
            dragTo(viewPoint({0, 60}));
            release(viewPoint({0, 60}));
        },
        [&] {  // a marquee on the empty canvas
            press(viewPoint({-200, -200}));
            dragTo(viewPoint({-150, -150}));
            release(viewPoint({-150, -150}));
        },
    };
    for (size_t i = 0; i < std::size(gestures); ++i) {
        sent.clear();
        gestures[i]();
        settle();
        ASSERT_FALSE(sent.empty()) << i;
        EXPECT_EQ(sent.back().previews, 0u) << i;
        EXPECT_FALSE(sent.back().ready) << i;
        EXPECT_EQ(sent.back().lines, 0u) << i;
    }
}

TEST_F(GraphGroupsTest, ANodeReleasedAtTheStashButtonIsStashed) {
    show({item(1, "a.txt")}, {{0, 0}});
    record();
    // The button's centre is 61 points inside the bottom right corner: (839, 589) in a 900 × 650 view.
    EXPECT_EQ(ui::canvas::coordinates::stashButtonCenter(QRectF(0, 0, 900, 650)), QPointF(839, 589));
    press(viewPoint({0, 0}));
    dragTo(viewPoint({100, 0}));
    dragTo(QPoint(839 - 79, 589));  // 79 > 27 + 43 + 8
    EXPECT_FALSE(scene->drawerContact());
    dragTo(QPoint(839 - 78, 589));
    EXPECT_TRUE(scene->drawerContact());
    EXPECT_TRUE(scene->drawerDropReady());
    release(QPoint(839 - 78, 589));
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_EQ(placements[0].location, Location::stash);
    EXPECT_EQ(placements[0].group, std::nullopt);
}

// The button stays a place to stash while a group's drawer is open.
TEST_F(GraphGroupsTest, ANodeReleasedAtTheStashButtonIsStashedWhileAGroupDrawerIsOpen) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {-400, 0}});
    record();
    scene->applyGroups({group("g1", "Work", -400, 200)}, {{"g1", 1}});
    scene->setGroupMemberships({{uuid(2), "g1"}});
    scene->setOpenGroupID("g1");
    scene->setGroupDrawerWidth(200);
    press(viewPoint({0, 0}));
    dragTo(viewPoint({100, 0}));
    dragTo(QPoint(839 - 60, 589));
    release(QPoint(839 - 60, 589));
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_EQ(placements[0].ids, std::vector<std::string>{uuid(1)});
    EXPECT_EQ(placements[0].location, Location::stash);
    EXPECT_EQ(placements[0].group, std::nullopt);
    EXPECT_TRUE(moved.empty());
}

TEST_F(GraphGroupsTest, GraphItemsDroppedNearAGroupJoinIt) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{-300, 0}, {-300, 100}});
    scene->applyGroups({group("g1", "Work", 0, 0)}, {});
    scene->setGroupMemberships({{uuid(2), "g1"}});
    scene->setCamera({{0, 0}, 2});
    std::vector<std::pair<std::vector<std::string>, std::string>> restored;
    view->restoreItemToGroup = [&](const std::vector<std::string>& ids, graph::Point, const std::string& groupID) {
        restored.emplace_back(ids, groupID);
    };
    int plainRestores = 0;
    view->restoreItem = [&](const std::vector<std::string>&, graph::Point) { ++plainRestores; };
    // At scale 2 a group is offered within 48 + 24 × 2 = 96 points.
    EXPECT_EQ(scene->dropCandidateGroup({96, 0}, {uuid(1), uuid(2)}), std::optional<std::string>("g1"));
    EXPECT_EQ(scene->dropCandidateGroup({97, 0}, {uuid(1), uuid(2)}), std::nullopt);
    // A group that already holds every dragged item is not offered.
    EXPECT_EQ(scene->dropCandidateGroup({10, 0}, {uuid(2)}), std::nullopt);
    // Hovering offers the group; over the open drawer nothing is offered.
    EXPECT_TRUE(view->hoverGraphItems({uuid(1), uuid(2)}, viewPoint({90, 0})));
    EXPECT_EQ(scene->candidateGroupID(), std::optional<std::string>("g1"));
    EXPECT_NE(childNamed(scene->groupVisual("g1"), names::candidateHalo), nullptr);
    // Dropped at the group: only the item not yet in it joins.
    EXPECT_TRUE(view->dropGraphItems({uuid(1), uuid(2)}, viewPoint({90, 0})));
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].first, std::vector<std::string>{uuid(1)});
    EXPECT_EQ(restored[0].second, "g1");
    EXPECT_EQ(plainRestores, 0);
    EXPECT_EQ(scene->candidateGroupID(), std::nullopt);
    // Away from every group the items come back at the drop point; a group holding all of them refuses.
    EXPECT_TRUE(view->dropGraphItems({uuid(1)}, viewPoint({-150, 0})));
    EXPECT_EQ(plainRestores, 1);
    EXPECT_FALSE(view->dropGraphItems({uuid(2)}, viewPoint({10, 0})));
    scene->setStashedItemIDs({});
    scene->setStashDrawerHeight(120);
    EXPECT_FALSE(view->hoverGraphItems({uuid(1)}, QPointF(450, 600)));
    EXPECT_EQ(restored.size(), 1u);
}

TEST_F(GraphGroupsTest, TheGroupMenuOpensRenamesAndDissolves) {
    for (const auto& [language, titles] :
         std::vector<std::pair<std::string, QStringList>>{{"en-US", {"Open Group", "Rename Group…", "Dissolve Group"}},
                                                          {"zh-Hans-CN", {"打开分组", "重命名分组…", "解散分组"}}}) {
        setLanguage(language);
        show({item(1, "a.txt")}, {{300, 0}});
        scene->applyGroups({group("g1", "Work", 0, 0)}, {});
        std::vector<std::string> calls;
        scene->openGroup = [&](const std::string& id) { calls.push_back("open " + id); };
        scene->renameGroup = [&](const std::string& id) { calls.push_back("rename " + id); };
        scene->dissolveGroup = [&](const std::string& id) { calls.push_back("dissolve " + id); };
        auto menu = scene->buildContextMenu({20, 10});
        ASSERT_NE(menu, nullptr);
        QStringList shown;
        for (QAction* action : menu->actions()) shown << action->text();
        EXPECT_EQ(shown, titles);
        for (QAction* action : menu->actions()) action->trigger();
        EXPECT_EQ(calls, (std::vector<std::string>{"open g1", "rename g1", "dissolve g1"}));
    }
}

TEST_F(GraphGroupsTest, GroupsAndNodesInBothLooksAndLanguages) {
    for (const auto& [language, appearance, name] :
         std::vector<std::tuple<std::string, ui::ThemeAppearance, std::string>>{
             {"en-US", ui::ThemeAppearance::light, "graph-groups-nodes-light-en"},
             {"zh-Hans-CN", ui::ThemeAppearance::dark, "graph-groups-nodes-dark-zh-Hans"}}) {
        setLanguage(language);
        ui::setCurrentAppearance(appearance);
        const std::vector<VaultItem> items{item(1, "季度报告-最终版-含附录与全部图表说明.pdf", true), item(2, "notes.md"),
                                           item(3, "Reading list.txt"), item(4, "照片.png")};
        show(items, {{-120, 40}, {60, 120}, {200, -40}, {-40, -130}},
             {link("l1", uuid(1), uuid(2)), link("l2", uuid(2), uuid(3), ItemLink::Kind::semantic)},
             {{uuid(1), 1.0}, {uuid(2), 0.3}});
        scene->applyGroups({group("g1", "项目资料", 150, 150), group("g2", "Spring reading list", -320, -110)},
                           {{"g1", 4}, {"g2", 12}});
        scene->setSelectedGroupIDs({"g1"});
        scene->setSelection({uuid(3)});
        scene->setReadingProgress({{uuid(1), {1, 2, 5}}});
        EXPECT_EQ(scene->groupVisual("g1")->zValue(), 21);
        EXPECT_EQ(static_cast<CenteredTextItem*>(childNamed(scene->groupVisual("g1"), names::label))->color(),
                  ui::canvas::items::groupTextColor());
        grab(name);
    }
}

TEST_F(GraphGroupsTest, ADrawerTileShowsLinesToItsVisibleLinkedNodes) {
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{600, 600}, {300, 0}, {-380, 0}});
    std::vector<std::vector<ui::canvas::DrawerInspectionSegment>> published;
    scene->inspectionSegmentsChanged = [&](const auto& segments) { published.push_back(segments); };
    scene->setGroupMemberships({{uuid(1), "g1"}});
    scene->setGroupDrawerWidth(200);
    scene->setOpenGroupID("g1");
    const std::vector<ItemLink> links{link("ab", uuid(1), uuid(2)), link("ac", uuid(3), uuid(1), ItemLink::Kind::semantic)};
    scene->setDrawerSelection(uuid(1), links);
    settle();
    // c lies under the drawer: only b gets a line, to its centre on screen.
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].size(), 1u);
    EXPECT_EQ(published[0][0].linkID, "ab");
    EXPECT_EQ(published[0][0].target, QPointF(750, 325));
    EXPECT_EQ(published[0][0].targetRadius, 27);
    EXPECT_TRUE(published[0][0].isManual);
    // The same selection again sends nothing; zooming out halves the radius and moves the line's end.
    scene->setDrawerSelection(uuid(1), links);
    scene->setCamera({{0, 0}, 2});
    scene->refreshVisibleElements(true);
    settle();
    ASSERT_EQ(published.size(), 2u);
    ASSERT_EQ(published[1].size(), 2u);  // c has come out from under the drawer as well
    EXPECT_EQ(published[1][0].target, QPointF(600, 325));
    EXPECT_EQ(published[1][0].targetRadius, 13.5);
    EXPECT_FALSE(published[1][1].isManual);
    // A tile that is not in the open drawer selects nothing.
    scene->setDrawerSelection(uuid(2), links);
    settle();
    EXPECT_TRUE(published.back().empty());
}

TEST_F(GraphGroupsTest, NewItemsArePlacedOffTheDrawersInspectionLines) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")};
    show(items, {{600, 600}, {300, 0}, {-380, 200}});
    scene->setGroupMemberships({{uuid(1), "g1"}});
    scene->setGroupDrawerWidth(200);
    scene->setOpenGroupID("g1");
    scene->setDrawerSelection(uuid(1), {link("ab", uuid(1), uuid(2))});
    settle();
    // The tile at view point (100, 300): the line runs to b at (300, 0) through (−25, 12.5).
    const auto without = scene->makeCanvasPlacement({0, 0}, 1);
    EXPECT_TRUE(without.segments.empty());
    scene->setDrawerInspectionSource(QPointF(100, 300));
    const auto placement = scene->makeCanvasPlacement({0, 0}, 1);
    ASSERT_EQ(placement.segments.size(), 1u);
    EXPECT_EQ(placement.segments[0].from, (graph::Point{-350, 25}));
    EXPECT_EQ(placement.segments[0].to, (graph::Point{300, 0}));
    // A new item dropped onto the line settles clear of it.
    auto input = RelationshipScene::GraphInput{};
    input.items = items;
    input.items.push_back(item(4, "new.txt"));
    input.refreshRevision = 1;
    scene->setPendingExternalDropPoint(graph::Point{-25, 12.5});
    scene->applyGraphInput(input);
    const graph::Point placed = scene->graph().nodes.at(uuid(4)).position;
    const graph::Point a{-350, 25}, b{300, 0};
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    const double away = std::abs((b.x - a.x) * (a.y - placed.y) - (a.x - placed.x) * (b.y - a.y)) / length;
    EXPECT_GT(away, 27) << placed.x << "," << placed.y;
    EXPECT_LT(std::hypot(placed.x + 25, placed.y - 12.5), 150) << placed.x << "," << placed.y;
}

// The placement works at the camera's scale held to 0.45–2.4; new nodes keep off the stash button's corner
// while the stash drawer is closed, and off the drawer's strip while it is open.
TEST_F(GraphGroupsTest, ThePlacementClampsTheScaleAndAvoidsTheStashButtonOrItsDrawer) {
    show({item(1, "a.txt")}, {{5000, 5000}});
    scene->setViewportSize(QSizeF(800, 600));
    struct Case {
        double scale;
        double used;
        double stashHeight;
    };
    const Case cases[] = {
        {3, 2.4, 0}, {0.2, 0.45, 0}, {1, 1, 0}, {2.4, 2.4, 0}, {3, 2.4, 150}, {0.2, 0.45, 150}, {1, 1, 150},
    };
    const auto same = [](const graph::Rect& a, const graph::Rect& b) {
        return std::abs(a.x - b.x) < 1e-9 && std::abs(a.y - b.y) < 1e-9 && std::abs(a.width - b.width) < 1e-9 &&
               std::abs(a.height - b.height) < 1e-9;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " stash " << c.stashHeight);
        scene->setStashDrawerHeight(c.stashHeight);
        const auto placement = scene->makeCanvasPlacement({10, 20}, c.scale);
        const double u = c.used;
        const graph::Rect v{10 - 400 * u, 20 - 300 * u, 800 * u, 600 * u};
        EXPECT_TRUE(same(placement.viewport, v))
            << placement.viewport.x << "," << placement.viewport.y << " " << placement.viewport.width << "x"
            << placement.viewport.height;
        const graph::Rect expected = c.stashHeight == 0
                                         ? graph::Rect{v.x + v.width - 116 * u, v.y + 6 * u, 110 * u, 110 * u}
                                         : graph::Rect{v.x + 126 * u, v.y, 674 * u, 150 * u};
        // The open drawer's strip may come twice (as the open drawer and as the stash's strip); nothing else.
        ASSERT_FALSE(placement.occupied.empty());
        for (const graph::Rect& r : placement.occupied)
            EXPECT_TRUE(same(r, expected)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}

// Each group marker takes the 116-point square centred on it from the space new nodes may use, and a node
// dropped onto a marker settles outside that square.
TEST_F(GraphGroupsTest, GroupMarkersOccupyTheirSquaresInThePlacement) {
    const std::vector<VaultItem> items{item(1, "a.txt")};
    show(items, {{600, 600}});
    const auto footprints = [&] {
        std::vector<std::array<double, 4>> found;
        for (const auto& r : scene->makeCanvasPlacement({0, 0}, 1).occupied)
            if (r.width == 116 && r.height == 116) found.push_back({r.x, r.y, r.width, r.height});
        std::sort(found.begin(), found.end());
        return found;
    };
    struct Case {
        std::vector<GraphGroup> groups;
        std::vector<std::array<double, 4>> footprints;  // sorted
    };
    const std::vector<Case> cases{
        {{}, {}},
        {{group("g1", "Work", 0, 0)}, {{-58, -58, 116, 116}}},
        {{group("g1", "Work", 0, 0), group("g2", "Reading", -200, 150.5)},
         {{-258, 92.5, 116, 116}, {-58, -58, 116, 116}}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        scene->applyGroups(cases[n].groups, {});
        EXPECT_EQ(footprints(), cases[n].footprints);
    }
    scene->applyGroups({group("g1", "Work", 0, 0)}, {});
    auto input = RelationshipScene::GraphInput{};
    input.items = items;
    input.items.push_back(item(2, "new.txt"));
    input.refreshRevision = 1;
    scene->setPendingExternalDropPoint(graph::Point{0, 0});
    scene->applyGraphInput(input);
    const graph::Point placed = scene->graph().nodes.at(uuid(2)).position;
    EXPECT_FALSE(graph::Rect::centered(placed, 54, 54).intersects({-58, -58, 116, 116})) << placed.x << "," << placed.y;
    EXPECT_LT(std::hypot(placed.x, placed.y), 250) << placed.x << "," << placed.y;
}

// New items are placed before the update returns, however many arrive at once: the nodes stand clear of each
// other, and every new position (the restored ones too) reaches the page in one batch, in the same call.
TEST_F(GraphGroupsTest, ALargeBatchOfNewItemsIsPlacedBeforeTheUpdateReturns) {
    std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt")};
    show(items, {{0, 0}, {300, 0}});
    record();
    const int batch = 250;
    for (int n = 0; n < batch; ++n) items.push_back(item(100 + n, "note " + std::to_string(n) + ".md"));
    items.push_back(item(8000, "restored.md"));
    RelationshipScene::GraphInput input;
    input.items = items;
    input.refreshRevision = 1;
    input.restoredPositions[uuid(8000)] = {-900, 700};
    scene->applyGraphInput(input);
    ASSERT_EQ(scene->graph().nodes.size(), items.size());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].size(), static_cast<std::size_t>(batch) + 1);
    EXPECT_EQ(moved[0].at(uuid(8000)), (graph::Point{-900, 700}));
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{0, 0}));
    for (int n = 0; n < batch; ++n) {
        const auto& placed = scene->graph().nodes.at(uuid(100 + n)).position;
        EXPECT_EQ(moved[0].at(uuid(100 + n)), placed);
        for (int m = n + 1; m < batch; ++m)
            EXPECT_GE(graph::distance(placed, scene->graph().nodes.at(uuid(100 + m)).position), 60) << n << " " << m;
    }
    // A later batch without saved positions.
    items.push_back(item(9000, "late.md"));
    input.items = items;
    input.restoredPositions.clear();
    scene->applyGraphInput(input);
    EXPECT_TRUE(scene->graph().nodes.contains(uuid(9000)));
    EXPECT_EQ(moved.size(), 2u);
}

TEST_F(GraphGroupsTest, PageLinkStateDashesUnsavedLinksAndCountsStoredNeighbours) {
    const std::vector<VaultItem> items{item(1, "n.txt"), item(2, "a.txt"), item(3, "c.txt")};
    show(items, {{0, 0}, {150, 0}, {-150, 0}}, {link("na", uuid(1), uuid(2))});
    EXPECT_EQ(scene->edgeItem("na")->pen().style(), Qt::SolidLine);
    graph::LinkPairSet temporary{graph::RelationshipLinkPair::of(uuid(1), uuid(2))};
    scene->setTemporaryManualLinkPairs(temporary);
    EXPECT_EQ(scene->edgeItem("na")->pen().style(), Qt::CustomDashLine);
    // The stored pairs (n–a and n–c) count, not only the drawn link.
    scene->setExistingManualPairs({graph::RelationshipLinkPair::of(uuid(1), uuid(2)),
                                   graph::RelationshipLinkPair::of(uuid(3), uuid(1))});
    auto menu = scene->buildContextMenu({5, 5});
    QStringList shown;
    for (QAction* action : menu->actions()) shown << action->text();
    EXPECT_TRUE(shown.contains("Disconnect All (2)")) << shown.join("|").toStdString();
    scene->setSelectedGroupIDs({});
    scene->clearSelection();
    EXPECT_TRUE(scene->selectedIDs().empty());
}

TEST_F(GraphGroupsTest, AnOptimisedLayoutPlacesGroupsNearTheirMembersLinks) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {400, 0}});
    std::vector<std::map<std::string, graph::Point>> groupMoves;
    scene->moveGroups = [&](const std::map<std::string, graph::Point>& positions) { groupMoves.push_back(positions); };
    // The group's member m (kept in the group, not on the canvas) is linked to b.
    scene->applyGroups({group("g1", "Work", 5000, 5000)}, {{"g1", 1}});
    scene->setGroupMemberships({{"m", "g1"}});
    scene->setGroupAnchorLinks({link("mb", "m", uuid(2))});
    scene->setSelectedGroupIDs({"g1"});
    graph::RelationshipMapLayout::Result result = scene->graph();
    graph::RelationshipSpatialGrid grid(240);
    for (const auto& [id, node] : result.nodes) grid.insert(id, node.position);
    // Not optimised: the group stays where it is stored.
    scene->applyLayout(result, grid, false, true, false, false, {0, 0}, 1);
    EXPECT_TRUE(groupMoves.empty());
    scene->setSelectedGroupIDs({"g1"});
    scene->applyLayout(result, grid, false, true, false, true, {0, 0}, 1);
    ASSERT_EQ(groupMoves.size(), 1u);
    const graph::Point placed = groupMoves[0].at("g1");
    EXPECT_LT(graph::distance(placed, {400, 0}), 400);
    EXPECT_EQ(scene->groupPositions().at("g1"), placed);
    EXPECT_EQ(scene->groupVisual("g1")->pos(), ui::canvas::coordinates::toQt(placed));
    // After an installation nothing is selected.
    EXPECT_TRUE(scene->selectedGroupIDs().empty());
}

// Without the batch callback an optimised layout reports each group it moved on its own, in id order; a
// group it leaves where it stands is not reported.
TEST_F(GraphGroupsTest, AnOptimisedLayoutReportsMovedGroupsOneByOneWithoutTheBatchCallback) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {400, 0}});
    std::vector<std::pair<std::string, graph::Point>> reported;
    scene->moveGroup = [&](const std::string& id, graph::Point p) { reported.emplace_back(id, p); };
    // g2 and g1 have members linked to b; g3 has no anchors and stands clear where it is stored.
    scene->applyGroups({group("g2", "Home", 5000, 5000), group("g1", "Work", -5000, 5000),
                        group("g3", "Spare", 3000, -3000)},
                       {{"g1", 1}, {"g2", 1}});
    scene->setGroupMemberships({{"m1", "g1"}, {"m2", "g2"}});
    scene->setGroupAnchorLinks({link("m1b", "m1", uuid(2)), link("m2b", "m2", uuid(2))});
    graph::RelationshipMapLayout::Result result = scene->graph();
    graph::RelationshipSpatialGrid grid(240);
    for (const auto& [id, node] : result.nodes) grid.insert(id, node.position);
    scene->applyLayout(result, grid, false, true, false, true, {0, 0}, 1);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].first, "g1");
    EXPECT_EQ(reported[1].first, "g2");
    for (const auto& [id, point] : reported) {
        SCOPED_TRACE(id);
        EXPECT_LT(graph::distance(point, {400, 0}), 400);
        EXPECT_EQ(scene->groupPositions().at(id), point);
        EXPECT_EQ(scene->groupVisual(id)->pos(), ui::canvas::coordinates::toQt(point));
    }
    EXPECT_EQ(scene->groupPositions().at("g3"), (graph::Point{3000, -3000}));
}

// A group dragged a moment ago whose new point the page has not yet handed back: an optimised layout starts
// from where the user put it, not from the older stored point, and so does not undo the drag.
TEST_F(GraphGroupsTest, AnOptimisedLayoutKeepsAGroupDraggedBeforeThePageEchoedIt) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {400, 0}});
    std::vector<std::map<std::string, graph::Point>> groupMoves;
    scene->moveGroups = [&](const std::map<std::string, graph::Point>& positions) { groupMoves.push_back(positions); };
    scene->applyGroups({group("g1", "Work", 0, 250)}, {});  // no members, so no anchors: a clear point stays
    press(viewPoint({0, 250}));
    dragTo(viewPoint({5, 250}));
    dragTo(viewPoint({-300, 250}));
    release(viewPoint({-300, 250}));
    ASSERT_EQ(groupMoves.size(), 1u);
    ASSERT_EQ(scene->groupPositions().at("g1"), (graph::Point{-300, 250}));
    graph::RelationshipMapLayout::Result result = scene->graph();
    graph::RelationshipSpatialGrid grid(240);
    for (const auto& [id, node] : result.nodes) grid.insert(id, node.position);
    scene->applyLayout(result, grid, false, true, false, true, {0, 0}, 1);
    EXPECT_EQ(groupMoves.size(), 1u);
    EXPECT_EQ(scene->groupPositions().at("g1"), (graph::Point{-300, 250}));
}

TEST_F(GraphGroupsTest, ANewAppearanceRedrawsLinksRingsAndBubbles) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {200, 0}}, {link("l1", uuid(1), uuid(2))});
    scene->applyGroups({group("g1", "Work", 0, 200), group("g2", "Home", 0, -200)}, {});
    scene->setSelectedGroupIDs({"g1"});
    scene->setSelection({uuid(1)});
    const auto edgeColour = [&] { return scene->edgeItem("l1")->pen().color().rgb(); };
    const auto ringColour = [&] {
        return static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(1)), names::ring))->pen().color().rgb();
    };
    EXPECT_EQ(ringColour(), QColor(0, 122, 255).rgb());
    const auto groupRing = [&] {
        return static_cast<QGraphicsEllipseItem*>(childNamed(scene->groupVisual("g2"), names::ring))->pen().color().rgb();
    };
    const auto disc = [&] {
        return static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(1)), names::base))->brush().color().rgb();
    };
    EXPECT_EQ(groupRing(), QColor(255, 255, 255).rgb());
    EXPECT_EQ(scene->backgroundColor().rgb(), QColor(255, 255, 255).rgb());
    // Drawn nodes are recoloured where they stand: the sprite keeps a mark put on it.
    constexpr int markKey = 0x7e57;
    scene->sprite(uuid(1))->setData(markKey, true);
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    scene->applyAppearance(ui::ThemeAppearance::dark);
    EXPECT_TRUE(scene->sprite(uuid(1))->data(markKey).toBool());
    EXPECT_EQ(disc(), QColor(45, 45, 45).rgb());
    // A group at rest is ringed in the node fill, and the scene's background is the dark chrome.
    EXPECT_EQ(groupRing(), QColor(45, 45, 45).rgb());
    EXPECT_EQ(scene->backgroundColor().rgb(), QColor(18, 18, 18).rgb());
    EXPECT_EQ(ringColour(), QColor(10, 132, 255).rgb());
    EXPECT_EQ(edgeColour(), QColor(10, 132, 255).rgb());
    EXPECT_EQ(static_cast<QGraphicsEllipseItem*>(childNamed(scene->groupVisual("g1"), names::ring))->pen().color().rgb(),
              QColor(10, 132, 255).rgb());
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
    // The same appearance again restyles nothing.
    static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(1)), names::base))->setBrush(QColor(1, 2, 3));
    scene->applyAppearance(ui::ThemeAppearance::dark);
    EXPECT_EQ(disc(), QColor(1, 2, 3).rgb());
}

TEST_F(GraphGroupsTest, ItemsAddedWhileShownLandInViewClearOfGroupsAndNodes) {
    std::vector<VaultItem> items{item(1, "a.txt")};
    show(items, {{0, 0}});
    record();
    scene->applyGroups({group("g1", "Work", 90, 0)}, {});
    const auto add = [&](int n) {
        items.push_back(item(n, "new" + std::to_string(n) + ".txt"));
        RelationshipScene::GraphInput input;
        input.items = items;
        input.refreshRevision = 1;
        scene->applyGraphInput(input);
        return scene->graph().nodes.at(uuid(n)).position;
    };
    const graph::Point first = add(2);
    EXPECT_TRUE(scene->visibleRect(0).contains(first));
    EXPECT_GT(std::max(std::abs(first.x - 90), std::abs(first.y)), 58);  // outside the group's square
    EXPECT_GE(graph::distance(first, {0, 0}), 54);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].at(uuid(2)), first);
    // A file drop's point draws the next one.
    scene->setPendingExternalDropPoint(graph::Point{-300, 200});
    const graph::Point dropped = add(3);
    EXPECT_LT(graph::distance(dropped, {-300, 200}), 60);
    EXPECT_NE(scene->sprite(uuid(3)), nullptr);
    // An insertion of items with saved positions only uses the drop point up too: a later item is placed
    // near the camera, not at the old drop.
    scene->setPendingExternalDropPoint(graph::Point{-600, 400});
    items.push_back(item(4, "restored.txt"));
    RelationshipScene::GraphInput restoring;
    restoring.items = items;
    restoring.refreshRevision = 1;
    restoring.restoredPositions[uuid(4)] = {500, -300};
    scene->applyGraphInput(restoring);
    EXPECT_EQ(scene->graph().nodes.at(uuid(4)).position, (graph::Point{500, -300}));
    EXPECT_EQ(scene->pendingExternalDropPoint(), std::nullopt);
}

// A first layout without saved positions puts the items into the view the saved camera shows, clear of the
// group bubbles already there.
TEST_F(GraphGroupsTest, AFirstLayoutPlacesItemsInViewAndClearOfGroups) {
    scene = std::make_unique<RelationshipScene>(clock);
    scene->setThumbnailLayout({root.path() / "thumbnails"});
    view = std::make_unique<GraphView>(*scene, clock);
    view->resize(900, 650);
    view->show();
    settle();
    const graph::Point camera{300, 200};
    scene->applyGroups({group("g1", "Work", 300, 200), group("g2", "Home", 420, 200)}, {});
    bool applied = false;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { applied = true; };
    RelationshipScene::GraphInput input;
    for (int n = 1; n <= 4; ++n) input.items.push_back(item(n, "file" + std::to_string(n) + ".txt"));
    input.refreshRevision = 1;
    input.initialCamera = camera;
    input.initialScale = 1;
    scene->applyGraphInput(input);
    ASSERT_TRUE(waitFor([&] { return applied; }));
    const graph::Rect shown = graph::Rect::centered(camera, 900, 650);
    for (const auto& [id, node] : scene->graph().nodes) {
        EXPECT_TRUE(shown.contains(node.position)) << id;
        for (const graph::Point centre : {graph::Point{300, 200}, graph::Point{420, 200}})
            EXPECT_GE(graph::distance(node.position, centre), 48 + 27) << id;
    }
}

}  // namespace
}  // namespace tessaril::test::graphcanvas
