// The scene as the page changes it and the pointer meets it: changed items keep their drawn node, removed
// selected items leave the page's selection, hit tests only find what is drawn, the label's hit area and its
// plates, presses and right clicks on hearts and names, and the entrance of an empty first layout.

#include <QGraphicsEllipseItem>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QMenu>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>

#include "tests/ui-graph/GraphCanvasFixture.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test::graphcanvas {
namespace {

using namespace std::chrono_literals;
namespace names = ui::canvas::names;
using ui::canvas::childNamed;
using ui::canvas::labelSceneFrame;

// The same revision again, with the whole item list: the scene takes it as changes to what it shows.
void feed(RelationshipScene& scene, const std::vector<VaultItem>& items, const std::vector<ItemLink>& links = {}) {
    RelationshipScene::GraphInput input;
    input.items = items;
    input.links = links;
    input.refreshRevision = 1;
    scene.applyGraphInput(input);
}

int countPixels(const QImage& image, QColor color) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).rgb() == color.rgb()) ++count;
    return count;
}

TEST_F(GraphCanvasTest, ChangedItemsKeepTheirDrawnNodeAndRedrawOnlyWhatChanged) {
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.png")};
    show(items, {{0, 0}, {200, 0}});
    for (const auto& id : {uuid(1), uuid(2)}) scene->sprite(id)->setData(77, QStringLiteral("drawn before"));

    auto changed = items;
    changed[0].name = "a considerably longer name.md";
    changed[0].isFavorite = true;
    changed[1].fileModifiedAt = 1234;  // only the modification time
    const QRectF oldLabel = labelSceneFrame(childNamed(scene->sprite(uuid(1)), names::label));
    auto* picture = static_cast<QGraphicsPixmapItem*>(childNamed(scene->sprite(uuid(2)), names::thumbnail));
    const qint64 pictureKey = picture->pixmap().cacheKey();
    feed(*scene, changed);
    settle();

    for (const auto& id : {uuid(1), uuid(2)}) {
        ASSERT_NE(scene->sprite(id), nullptr);
        EXPECT_EQ(scene->sprite(id)->data(77).toString(), QStringLiteral("drawn before")) << id;
    }
    EXPECT_GT(labelSceneFrame(childNamed(scene->sprite(uuid(1)), names::label)).width(), oldLabel.width() + 40);
    auto* heart = static_cast<QGraphicsPathItem*>(childNamed(
        childNamed(childNamed(scene->sprite(uuid(1)), names::favoriteBadge), names::favoriteMark),
        names::favoriteHeartGlyph));
    ASSERT_NE(heart, nullptr);
    EXPECT_EQ(heart->brush().color(), ui::palette::accent());
    picture = static_cast<QGraphicsPixmapItem*>(childNamed(scene->sprite(uuid(2)), names::thumbnail));
    EXPECT_EQ(picture->pixmap().cacheKey(), pictureKey);
    EXPECT_EQ(scene->graph().nodes.at(uuid(2)).item.fileModifiedAt, 1234);
}

// Changes at the same revision keep the drawn lines unless there is something new to draw between: other
// links, or nodes that came or went. A renamed item or a new importance leaves them as they are.
TEST_F(GraphCanvasTest, TheLinesAreRebuiltOnlyWhenTheLinksOrTheNodesChange) {
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.md"), item(3, "c.md")};
    const std::vector<ItemLink> links{link("ab", uuid(1), uuid(2))};
    struct Case {
        const char* change;
        std::function<void(std::vector<VaultItem>&, std::vector<ItemLink>&, RelationshipScene::ImportanceMap&)> apply;
        bool rebuilt;
    };
    const Case cases[] = {
        {"rename", [](auto& is, auto&, auto&) { is[0].name = "renamed.md"; }, false},
        {"importance", [&](auto&, auto&, auto& importance) { importance[uuid(3)] = 0.7; }, false},
        {"new item", [](auto& is, auto&, auto&) { is.push_back(item(4, "d.md")); }, true},
        {"removed item", [](auto& is, auto&, auto&) { is.pop_back(); }, true},
        {"new link", [&](auto&, auto& ls, auto&) { ls.push_back(link("bc", uuid(2), uuid(3))); }, true},
    };
    for (const auto& c : cases) {
        show(items, {{0, 0}, {200, 0}, {0, 200}}, links);
        ASSERT_NE(scene->edgeItem("ab"), nullptr) << c.change;
        scene->edgeItem("ab")->setData(77, QStringLiteral("drawn before"));
        auto nextItems = items;
        auto nextLinks = links;
        RelationshipScene::ImportanceMap importance;
        c.apply(nextItems, nextLinks, importance);
        reimport(nextItems, importance, nextLinks);
        settle();
        ASSERT_NE(scene->edgeItem("ab"), nullptr) << c.change;
        EXPECT_EQ(scene->edgeItem("ab")->data(77).isValid(), !c.rebuilt) << c.change;
        EXPECT_EQ(scene->graph().nodes.size(), nextItems.size()) << c.change;
        for (const auto& l : nextLinks) EXPECT_NE(scene->edgeItem(l.id), nullptr) << c.change << " " << l.id;
    }
}

// Changes and new items handed together: the new item goes where it would have gone after the changes alone
// (into the room a removed node left, clear of a node grown by its importance or of a longer name), and the
// lines to it are drawn.
TEST_F(GraphCanvasTest, NewItemsArePlacedAmongTheOtherChangesOfTheSameUpdate) {
    using Importance = RelationshipScene::ImportanceMap;
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.md")};
    const std::map<std::string, graph::Point> at{{uuid(1), {0, 0}}, {uuid(2), {300, 0}}};
    const std::vector<ItemLink> newLinks{link("b3", uuid(2), uuid(3))};
    // Shows some items at their places, then hands them again with the new item; where does it go?
    const auto placeNewItem = [&](const std::vector<VaultItem>& shown, const Importance& shownImportance,
                                  std::vector<VaultItem> next, const Importance& importance) {
        std::vector<graph::Point> positions;
        for (const auto& i : shown) positions.push_back(at.at(i.id));
        show(shown, positions, {}, shownImportance);
        next.push_back(item(3, "new.md"));
        reimport(next, importance, newLinks);
        settle();
        const auto found = scene->graph().nodes.find(uuid(3));
        if (found == scene->graph().nodes.end()) return graph::Point{1e9, 1e9};
        // The line to it is drawn and answers a click halfway along.
        EXPECT_NE(scene->edgeItem("b3"), nullptr);
        const graph::Point from = at.at(uuid(2)), to = found->second.position;
        const auto hit = scene->edgeAtPoint({(from.x + to.x) / 2, (from.y + to.y) / 2});
        EXPECT_EQ(hit ? hit->id : "none", "b3");
        return to;
    };
    const graph::Point unchanged = placeNewItem(items, {}, items, {});
    struct Row {
        const char* change;
        std::function<void(std::vector<VaultItem>&, Importance&)> apply;
    };
    const Row rows[] = {
        {"removed", [](auto& is, auto&) { is.erase(is.begin()); }},
        {"grown", [](auto&, auto& importance) { importance[uuid(1)] = 1.0; }},
        {"renamed", [](auto& is, auto&) { is[0].name = "a much longer name for the first file.md"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        auto changed = items;
        Importance importance;
        row.apply(changed, importance);
        const graph::Point alone = placeNewItem(changed, importance, changed, importance);
        ASSERT_NE(alone, unchanged);  // the change does move the new item
        EXPECT_EQ(placeNewItem(items, {}, changed, importance), alone);
    }
}

// Only a drawer that really changes size ends the hover.
TEST_F(GraphCanvasTest, ADrawerSizeChangeEndsTheHover) {
    show({item(1, "a.md"), item(2, "b.md")}, {{0, 0}, {200, 0}});
    scene->setGroupDrawerWidth(240);
    scene->setStashDrawerHeight(160);
    const struct {
        const char* what;
        double groupWidth;
        double stashHeight;
        bool hoverEnds;
    } cases[] = {{"same sizes", 240, 160, false},
                 {"group drawer wider", 300, 160, true},
                 {"stash drawer lower", 300, 120, true},
                 {"same sizes again", 300, 120, false}};
    for (const auto& c : cases) {
        scene->setHoveredID(uuid(2));
        scene->setGroupDrawerWidth(c.groupWidth);
        scene->setStashDrawerHeight(c.stashHeight);
        EXPECT_EQ(scene->hoveredID().has_value(), !c.hoverEnds) << c.what;
    }
}

TEST_F(GraphCanvasTest, RemovingSelectedItemsTellsThePageTheSmallerSelection) {
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.md"), item(3, "c.md")};
    show(items, {{0, 0}, {200, 0}, {-200, 0}});
    scene->setSelection({uuid(1), uuid(2)});
    settle();  // that change's own call has gone by
    std::vector<std::set<std::string>> told;
    scene->canvasSelectionChanged = [&](const std::set<std::string>& selected) { told.push_back(selected); };
    scene->setHoveredID(uuid(2));

    feed(*scene, {items[0], items[2]});
    settle();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front(), std::set<std::string>{uuid(1)});
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
    EXPECT_EQ(scene->hoveredID(), std::nullopt);

    // Removing an unselected item says nothing.
    feed(*scene, {items[0]});
    settle();
    EXPECT_EQ(told.size(), 1u);
}

// The page hears of a selection change after the scene's own handling: one call per change, each with the
// selection current when it arrives.
TEST_F(GraphCanvasTest, SelectionChangesReachThePageLaterWithTheSelectionCurrentThen) {
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.md"), item(3, "c.md")};
    show(items, {{0, 0}, {200, 0}, {-200, 0}});
    std::vector<std::set<std::string>> told;
    scene->canvasSelectionChanged = [&](const std::set<std::string>& selected) { told.push_back(selected); };
    scene->setSelection({uuid(1)});
    scene->setSelection({uuid(2), uuid(3)});
    scene->setSelection({uuid(2), uuid(3)});  // no change, no call
    EXPECT_TRUE(told.empty());
    settle();
    const std::set<std::string> last{uuid(2), uuid(3)};
    EXPECT_EQ(told, (std::vector<std::set<std::string>>{last, last}));
    // A call still on its way when the scene goes is dropped.
    scene->setSelection({});
    view.reset();
    scene.reset();
    settle();
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(GraphCanvasTest, OnlyDrawnLinesAreHitWithinSevenScreenPoints) {
    // b lies far beyond the culling margin: its link to a has no line and cannot be hit.
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.md"), item(3, "c.md")};
    show(items, {{0, 0}, {6000, 0}, {0, 300}}, {link("ab", uuid(1), uuid(2)), link("ac", uuid(1), uuid(3))});
    ASSERT_EQ(scene->sprite(uuid(2)), nullptr);
    ASSERT_EQ(scene->edgeItem("ab"), nullptr);
    struct Case {
        graph::Point p;
        std::optional<std::string> link;
    };
    for (const Case& c : {Case{{200, 0}, std::nullopt}, Case{{6.5, 150}, "ac"}, Case{{7.5, 150}, std::nullopt}}) {
        const auto hit = scene->edgeAtPoint(c.p);
        EXPECT_EQ(hit ? std::optional<std::string>(hit->id) : std::nullopt, c.link) << c.p.x << "," << c.p.y;
    }
    // At scale 2 the tolerance is 14 scene points: still 7 on screen.
    scene->setCamera({{0, 0}, 2});
    scene->refreshVisibleElements(true);
    EXPECT_TRUE(scene->edgeAtPoint({13, 150}).has_value());
}

TEST_F(GraphCanvasTest, ANameIsHitFivePointsBesideAndFourAboveOrBelowItsText) {
    show({item(1, "report.md")}, {{0, 0}});
    const QRectF frame = labelSceneFrame(childNamed(scene->sprite(uuid(1)), names::label));
    ASSERT_FALSE(frame.isEmpty());
    const auto at = [](QPointF q) { return graph::Point{q.x(), -q.y()}; };  // Qt scene → y-up
    struct Case {
        QPointF q;
        bool hit;
    };
    for (const Case& c : {Case{{frame.center().x(), frame.bottom() + 3.5}, true},
                          Case{{frame.right() + 4.5, frame.center().y()}, true},
                          Case{{frame.center().x(), frame.bottom() + 4.5}, false},
                          Case{{frame.right() + 5.5, frame.center().y()}, false}})
        EXPECT_EQ(scene->labelAt(at(c.q)).has_value(), c.hit) << c.q.x() << "," << c.q.y();
}

TEST_F(GraphCanvasTest, ARightClickOnANameOpensTheNodeMenuAndOnAHeartNothing) {
    show({item(1, "report.md"), item(2, "other.md")}, {{0, 0}, {200, 0}});
    const QRectF frame = labelSceneFrame(childNamed(scene->sprite(uuid(1)), names::label));
    // Below the disc, on the name only.
    const graph::Point onName{frame.center().x(), -(frame.bottom() + 2)};
    ASSERT_EQ(scene->nodeAt(onName), std::nullopt);
    auto menu = scene->buildContextMenu(onName);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});

    scene->setSelection({uuid(2)});
    EXPECT_EQ(scene->buildContextMenu({-10.8, -10.8}), nullptr);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(2)});
}

// The menu's commands act on what the menu recorded while its node is there. Once the node has left the graph
// its node commands do nothing (no link is made or removed for an item that has gone); the tag command still
// takes the ids the menu recorded.
TEST_F(GraphCanvasTest, TheNodeMenusCommandsActOnWhatTheMenuRecorded) {
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.md"), item(3, "c.md")};
    const std::vector<ItemLink> links{link("l12", uuid(1), uuid(2))};
    show(items, {{0, 0}, {200, 0}, {-200, 0}}, links);
    std::vector<std::string> calls;
    const auto joined = [](const std::vector<std::string>& ids) {
        std::string out;
        for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
        return out;
    };
    scene->connect = [&](const std::string& node, const std::vector<std::string>& targets, const auto&) {
        calls.push_back("connect " + node + " " + joined(targets));
    };
    scene->disconnectMany = [&](const std::string& node, const std::optional<std::vector<std::string>>& targets,
                                const std::vector<ui::canvas::RelationshipLinkRetraction>& retractions) {
        calls.push_back("disconnect " + node + " " + (targets ? joined(*targets) : "all") + " " +
                        std::to_string(retractions.size()));
    };
    scene->adjustTags = [&](const std::vector<std::string>& ids) { calls.push_back("tags " + joined(ids)); };
    scene->chooseApplication = [&](const VaultItem& value) { calls.push_back("choose " + value.id); };
    std::vector<std::pair<std::vector<std::string>, std::size_t>> trashed;
    scene->trash = [&](const std::vector<std::string>& ids,
                       const std::vector<ui::canvas::RelationshipTrashRetractionSnapshot>& snapshots) {
        trashed.emplace_back(ids, snapshots.size());
    };
    scene->setSelection({uuid(1), uuid(2), uuid(3)});
    ASSERT_NE(scene->buildContextMenu({0, 0}), nullptr);
    // While the node is there: the drawn line is handed back, and the trash takes the selection's lines.
    scene->chooseContextNodeApplication();
    scene->disconnectSelectedNodes();
    scene->trashSelection();
    std::vector<std::string> expected{"choose " + uuid(1), "disconnect " + uuid(1) + " " + uuid(2) + " 1"};
    EXPECT_EQ(calls, expected);
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0].first, (std::vector<std::string>{uuid(1), uuid(2), uuid(3)}));
    EXPECT_EQ(trashed[0].second, 2u);  // the one line, seen from each of its ends

    calls.clear();
    feed(*scene, {items[1], items[2]});
    scene->chooseContextNodeApplication();
    scene->connectSelection();
    scene->disconnectAllNodes();
    scene->adjustSelectionTags();
    expected = {"tags " + uuid(1) + "," + uuid(2) + "," + uuid(3)};
    EXPECT_EQ(calls, expected);
    // The graph's order keeps the removed id; opening lists only the nodes still there.
    EXPECT_EQ(scene->graph().order, (std::vector<std::string>{uuid(1), uuid(2), uuid(3)}));
}

// A selected link loses its thick line when a right click takes the selection elsewhere: onto a node or
// another link.
TEST_F(GraphCanvasTest, ASelectedLinkThinsAgainWhenTheSelectionMovesOn) {
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.md"), item(3, "c.md")};
    show(items, {{0, 0}, {200, 0}, {0, 200}}, {link("ab", uuid(1), uuid(2)), link("ac", uuid(1), uuid(3))});
    const auto width = [&](const char* id) { return scene->edgeItem(id)->pen().widthF(); };
    const auto selectAB = [&] {
        click(viewPoint({100, 0}));
        settle();
        ASSERT_EQ(width("ab"), 3.5);
    };
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const std::vector<Case> cases{
        {"right click on a node", [&] { scene->buildContextMenu({0, 200}); }},
        {"right click on another link", [&] {
             scene->buildContextMenu({0, 100});
             EXPECT_EQ(width("ac"), 3.5);
         }},
    };
    for (const auto& c : cases) {
        selectAB();
        c.act();
        settle();
        EXPECT_EQ(width("ab"), 1.5) << c.what;
    }
    grab("graph-link-menu-after-selected-link");
}

// With only semantic links shown the graph is laid out along them, as it is along manual links otherwise.
TEST_F(GraphCanvasTest, ASemanticLayoutFollowsTheSemanticLinks) {
    const std::vector<VaultItem> items{item(1, "a.md"), item(2, "b.md"), item(3, "c.md"), item(4, "d.md"),
                                       item(5, "e.md"), item(6, "f.md")};
    const auto layoutOf = [&](bool semanticLayout, ItemLink::Kind kind) {
        freshView();
        scene->useSemanticLayout = semanticLayout;
        bool applied = false;
        scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { applied = true; };
        RelationshipScene::GraphInput input;
        input.items = items;
        input.links = {link("l1", uuid(1), uuid(2), kind), link("l2", uuid(1), uuid(3), kind),
                       link("l3", uuid(4), uuid(5), kind)};
        input.refreshRevision = 1;
        scene->applyGraphInput(input);
        EXPECT_TRUE(waitFor([&] { return applied; }));
        std::map<std::string, graph::Point> positions;
        for (const auto& [id, node] : scene->graph().nodes) positions[id] = node.position;
        // Let the entrance fade run out for the picture.
        settle();
        view->viewport()->repaint();
        clock.advance(std::chrono::milliseconds(400));
        scene->actions().tick();
        return positions;
    };
    const auto alongManual = layoutOf(false, ItemLink::Kind::manual);
    ASSERT_EQ(alongManual.size(), items.size());
    EXPECT_EQ(layoutOf(true, ItemLink::Kind::semantic), alongManual);
    grab("graph-semantic-links-semantic-layout");
    EXPECT_NE(layoutOf(false, ItemLink::Kind::semantic), alongManual);
    grab("graph-semantic-links-manual-layout");  // what following the wrong kind looks like
}

TEST_F(GraphCanvasTest, ADoubleClickOnAHeartNeitherOpensNorTogglesTwice) {
    show({item(1, "report.md")}, {{0, 0}});
    int favorites = 0;
    int opens = 0;
    scene->favorite = [&](const std::string&) { ++favorites; };
    scene->open = [&](const VaultItem&, const std::vector<std::string>&) { ++opens; };
    const QPoint heart = viewPoint({-10.8, -10.8});
    press(heart);
    release(heart);
    mouse(QEvent::MouseButtonDblClick, heart, Qt::LeftButton, Qt::LeftButton);
    release(heart);
    settle();
    EXPECT_EQ(favorites, 1);
    EXPECT_EQ(opens, 0);
    EXPECT_TRUE(scene->selectedIDs().empty());
}

TEST_F(GraphCanvasTest, AnEmptyFirstLayoutLeavesTheSceneOpaqueWithNoFadePending) {
    freshView();
    int applied = 0;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++applied; };
    RelationshipScene::GraphInput input;
    input.refreshRevision = 1;
    scene->applyGraphInput(input);
    ASSERT_TRUE(waitFor([&] { return applied > 0; }));
    EXPECT_EQ(scene->sceneOpacity(), 1);
    scene->startEntranceIfPending();
    EXPECT_FALSE(scene->actions().has("initialEntrance"));
}

struct PlateCase {
    ui::ThemeAppearance appearance;
    const char* language;
    const char* name;
    const char* query;
    const char* picture;
};

TEST_F(GraphCanvasTest, FoundLettersSitOnAYellowPlateAndASelectedNameOnAnAccentOne) {
    for (const PlateCase& c : {PlateCase{ui::ThemeAppearance::light, "en-US", "Quarterly report.md", "report",
                                         "graph-label-plates-light-en"},
                               PlateCase{ui::ThemeAppearance::dark, "en-US", "Quarterly report.md", "report",
                                         "graph-label-plates-dark-en"},
                               PlateCase{ui::ThemeAppearance::light, "zh-Hans-CN", "季度报告.md", "报告",
                                         "graph-label-plates-light-zh"},
                               PlateCase{ui::ThemeAppearance::dark, "zh-Hans-CN", "季度报告.md", "报告",
                                         "graph-label-plates-dark-zh"}}) {
        setLanguage(c.language);
        ui::setCurrentAppearance(c.appearance);
        show({item(1, c.name), item(2, "notes.txt")}, {{-90, 0}, {90, 0}});
        scene->applyAppearance(c.appearance);
        scene->applyFind(c.query, {uuid(1)}, uuid(1));
        scene->setSelection({uuid(2)});
        const QImage image(QString::fromStdString(grab(c.picture).string()));
        ASSERT_FALSE(image.isNull());
        EXPECT_GT(countPixels(image, QColor::fromRgbF(1.0f, 0.88f, 0.2f)), 20) << c.picture;
        EXPECT_GT(countPixels(image, ui::palette::accent(c.appearance)), 20) << c.picture;
    }
}

// The view follows the app's appearance: node discs and names take its node colours, kept by the nodes drawn
// later too, and a plain heart is outlined in its secondary colour.
TEST_F(GraphCanvasTest, NodeDiscsAndNamesTakeTheAppearancesNodeColours) {
    show({item(1, "Quarterly report.md"), item(2, "季度报告.pdf", true), item(3, "far.txt")}, {{-90, 0}, {90, 0}, {4000, 0}});
    const auto disc = [&](int n) {
        return static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(n)), names::base))->brush().color();
    };
    const auto nameColour = [&](int n) { return ui::canvas::labelColor(childNamed(scene->sprite(uuid(n)), names::label)); };
    const auto heartPen = [&](int n) {
        return static_cast<QGraphicsPathItem*>(
                   childNamed(childNamed(childNamed(scene->sprite(uuid(n)), names::favoriteBadge), names::favoriteMark),
                              names::favoriteHeartGlyph))
            ->pen()
            .color();
    };
    struct Case {
        ui::ThemeAppearance appearance;
        QColor disc;
        QColor name;
        const char* picture;
    };
    for (const Case& c : {Case{ui::ThemeAppearance::dark, QColor(45, 45, 45), QColor(222, 222, 222), "graph-node-colours-dark"},
                          Case{ui::ThemeAppearance::light, QColor(255, 255, 255), QColor(31, 31, 31),
                               "graph-node-colours-light"}}) {
        ui::setCurrentAppearance(c.appearance);
        settle();
        for (int n : {1, 2}) {
            ASSERT_NE(scene->sprite(uuid(n)), nullptr);
            EXPECT_EQ(disc(n), c.disc) << n;
            EXPECT_EQ(nameColour(n), c.name) << n;
        }
        EXPECT_EQ(heartPen(1), ui::palette::secondaryText(c.appearance));
        EXPECT_EQ(heartPen(2), ui::palette::accent(c.appearance));
        grab(c.picture);
        // A node drawn after the switch wears the same colours.
        scene->setCamera({{4000, 0}, 1});
        scene->refreshVisibleElements(true);
        ASSERT_NE(scene->sprite(uuid(3)), nullptr);
        EXPECT_EQ(disc(3), c.disc);
        EXPECT_EQ(nameColour(3), c.name);
        scene->setCamera({{0, 0}, 1});
        scene->refreshVisibleElements(true);
    }
}

// An appearance switch while the pointer rests on a heart recolours the node where it stands and keeps the
// heart hovered.
TEST_F(GraphCanvasTest, AnAppearanceSwitchKeepsTheHoveredHeart) {
    show({item(1, "a.txt", true), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    const auto mark = [&](int n) {
        return childNamed(childNamed(scene->sprite(uuid(n)), names::favoriteBadge), names::favoriteMark);
    };
    scene->pointerMoved({-0.4 * 27, -0.4 * 27});
    ASSERT_EQ(scene->hoveredFavoriteID(), std::optional<std::string>(uuid(1)));
    scene->sprite(uuid(1))->setData(0x7e57, true);
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    settle();
    ASSERT_TRUE(scene->sprite(uuid(1))->data(0x7e57).toBool());  // the same sprite
    clock.advance(std::chrono::milliseconds(200));
    scene->actions().tick();
    EXPECT_EQ(static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(1)), names::base))->brush().color(),
              QColor(45, 45, 45));
    EXPECT_EQ(mark(1)->scale(), 1.25);
    EXPECT_TRUE(childNamed(mark(1), names::favoriteHoverOutline)->isVisible());
    EXPECT_EQ(mark(2)->scale(), 1);
    EXPECT_FALSE(childNamed(mark(2), names::favoriteHoverOutline)->isVisible());
}

// A saved layout keeps its nodes; an item without a saved place goes into the view beside them, off the links
// drawn between them (the middle of the view lies on one).
TEST_F(GraphCanvasTest, AnItemWithoutASavedPlaceKeepsOffTheDrawnLinks) {
    freshView();
    bool applied = false;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { applied = true; };
    RelationshipScene::GraphInput input;
    input.items = {item(1, "a.md"), item(2, "b.md"), item(3, "new.md")};
    input.links = {link("l1", uuid(1), uuid(2))};
    input.restoredPositions = {{uuid(1), {-200, 0}}, {uuid(2), {200, 0}}};
    input.refreshRevision = 1;
    scene->applyGraphInput(input);
    ASSERT_TRUE(waitFor([&] { return applied; }));
    const auto& nodes = scene->graph().nodes;
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes.at(uuid(1)).position, (graph::Point{-200, 0}));
    EXPECT_EQ(nodes.at(uuid(2)).position, (graph::Point{200, 0}));
    const graph::Point placed = nodes.at(uuid(3)).position;
    // Its halo and name keep 6 points off the line: the name below reaches 52 points down, the halo 37 up.
    EXPECT_TRUE(placed.y >= 52 + 6 || placed.y <= -(37 + 6) || std::fabs(placed.x) > 200) << placed.x << "," << placed.y;
    // Still as near the camera as that allows.
    EXPECT_LT(std::hypot(placed.x, placed.y), 100);
}

}  // namespace
}  // namespace tessaril::test::graphcanvas
