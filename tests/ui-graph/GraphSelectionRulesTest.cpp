// Selection rules of the graph canvas that protect what the keys act on and what a drop connects: a visible
// filter takes hidden items out of the selection, keys are left alone while a group is selected, a node
// linked only by meaning can still be connected by dropping, and a find step restyles and selects only the
// nodes it concerns.

#include <QCoreApplication>
#include <QGraphicsEllipseItem>

#include <chrono>

#include "tests/ui-graph/GraphCanvasFixture.hpp"

namespace tessaril::test::graphcanvas {
namespace {

using namespace std::chrono_literals;
namespace names = ui::canvas::names;
using ui::canvas::childNamed;

GraphGroup bubble(const std::string& id, double x, double y) {
    GraphGroup value;
    value.id = id;
    value.name = "Work";
    value.x = x;
    value.y = y;
    return value;
}

TEST_F(GraphCanvasTest, AVisibleFilterTakesHiddenItemsOutOfTheSelectionAndTheTrashKey) {
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{0, 0}, {200, 0}, {-200, 0}});
    std::vector<std::set<std::string>> published;
    scene->canvasSelectionChanged = [&](const std::set<std::string>& ids) { published.push_back(ids); };
    std::vector<std::vector<std::string>> trashed;
    scene->trash = [&](const std::vector<std::string>& ids, const auto&) { trashed.push_back(ids); };
    click(viewPoint({0, 0}));
    click(viewPoint({200, 0}), Qt::ControlModifier);
    ASSERT_EQ(scene->selectedIDs(), (std::set<std::string>{uuid(1), uuid(2)}));
    // Hover the item that the filter is about to hide.
    mouse(QEvent::MouseMove, viewPoint({200, 0}), Qt::NoButton, Qt::NoButton);
    ASSERT_EQ(scene->hoveredID(), std::optional<std::string>(uuid(2)));

    // Selection changes reach the page on the next turn of the event loop: let the clicks' ones arrive first.
    QCoreApplication::processEvents();
    published.clear();
    scene->setVisibleItemIDs(std::set<std::string>{uuid(1), uuid(3)});
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
    QCoreApplication::processEvents();
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), std::set<std::string>{uuid(1)});
    EXPECT_EQ(scene->hoveredID(), std::nullopt);
    key(view.get(), Qt::Key_Backspace, Qt::ControlModifier);
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0], std::vector<std::string>{uuid(1)});

    // Lifting the filter keeps the selection as it is.
    scene->setVisibleItemIDs(std::nullopt);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});

    // A filter ends the hover over a group bubble too: the filter names items, never a group.
    scene->applyGroups({GraphGroup{"g1", "Inbox", 0, 250, 0, 0}}, {});
    scene->setHoveredID(std::string("g1"));
    scene->setVisibleItemIDs(std::set<std::string>{uuid(1), uuid(3)});
    EXPECT_EQ(scene->hoveredID(), std::nullopt);
}

TEST_F(GraphCanvasTest, ItemsThatLeaveTheGraphLeaveItsSelectionAndHover) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")};
    show(items, {{0, 0}, {200, 0}, {-200, 0}});
    std::vector<std::set<std::string>> published;
    scene->canvasSelectionChanged = [&](const std::set<std::string>& ids) { published.push_back(ids); };
    click(viewPoint({0, 0}));
    click(viewPoint({200, 0}), Qt::ControlModifier);
    mouse(QEvent::MouseMove, viewPoint({200, 0}), Qt::NoButton, Qt::NoButton);
    ASSERT_EQ(scene->hoveredID(), std::optional<std::string>(uuid(2)));
    QCoreApplication::processEvents();
    published.clear();
    // b is gone from the next input of the same revision (trashed, say).
    RelationshipScene::GraphInput input;
    input.items = {items[0], items[2]};
    input.restoredPositions = {{uuid(1), {0, 0}}, {uuid(3), {-200, 0}}};
    input.refreshRevision = 1;
    scene->applyGraphInput(input);
    EXPECT_FALSE(scene->graph().nodes.count(uuid(2)));
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
    QCoreApplication::processEvents();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], std::set<std::string>{uuid(1)});
    EXPECT_EQ(scene->hoveredID(), std::nullopt);
}

// A press that starts moving groups and nodes together clears any tag highlight first, as a node drag does.
TEST_F(GraphCanvasTest, MovingTheSelectionTogetherStartsWithNoTagHighlighted) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {300, 0}});
    scene->applyGroups({bubble("g1", -250, 0)}, {{"g1", 0}});
    std::vector<std::optional<std::string>> targets;
    scene->tagTargetChanged = [&](const std::optional<std::string>& tag) { targets.push_back(tag); };
    const std::vector<std::optional<std::string>> cleared{std::nullopt};
    // On the group itself, and on a selected node while a group is selected too.
    click(viewPoint({-250, 0}));
    ASSERT_EQ(scene->selectedGroupIDs(), std::set<std::string>{"g1"});
    EXPECT_EQ(targets, cleared);
    targets.clear();
    scene->setSelection({uuid(1)});
    click(viewPoint({0, 0}));
    EXPECT_EQ(targets, cleared);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
}

TEST_F(GraphCanvasTest, KeysAreNotTakenWhileAGroupIsSelected) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {300, 0}});
    scene->applyGroups({bubble("g1", -250, 0)}, {{"g1", 0}});
    std::vector<std::vector<std::string>> trashed;
    scene->trash = [&](const std::vector<std::string>& ids, const auto&) { trashed.push_back(ids); };
    int previews = 0;
    scene->quickLook = [&](const VaultItem&, bool) { ++previews; };
    click(viewPoint({0, 0}));
    ASSERT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
    // With the item alone, the keys act on it.
    EXPECT_TRUE(scene->handleKey(Qt::Key_Space, Qt::NoModifier, false));
    EXPECT_EQ(previews, 1);
    // Selecting the group alongside (the item stays selected) hands every key to the window.
    scene->setSelectedGroupIDs({"g1"});
    ASSERT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
    EXPECT_FALSE(scene->handleKey(Qt::Key_Space, Qt::NoModifier, false));
    EXPECT_FALSE(scene->handleKey(Qt::Key_Backspace, Qt::ControlModifier, false));
    EXPECT_FALSE(scene->handleKey(Qt::Key_Right, Qt::NoModifier, false));
    EXPECT_EQ(previews, 1);
    EXPECT_TRUE(trashed.empty());
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
}

TEST_F(GraphCanvasTest, ANodeLinkedOnlyByMeaningCanBeConnectedByDropping) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt")};
    // a and b share a semantic link; no manual link is stored.
    show(items, {{0, 0}, {200, 0}}, {link("s1", uuid(1), uuid(2), ItemLink::Kind::semantic)});
    scene->setExistingManualPairs({});
    std::vector<std::pair<std::string, std::vector<std::string>>> connections;
    scene->connect = [&](const std::string& center, const std::vector<std::string>& ids,
                         const std::optional<graph::RelationshipDropSeparation>&) { connections.emplace_back(center, ids); };
    press(viewPoint({0, 0}));
    dragTo(viewPoint({100, 0}));
    dragTo(viewPoint({185, 5}));
    EXPECT_EQ(scene->candidateCenterID(), std::optional<std::string>(uuid(2)));
    release(viewPoint({185, 5}));
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].first, uuid(2));
    EXPECT_EQ(connections[0].second, std::vector<std::string>{uuid(1)});

    // Once the manual link is stored, the same drop offers nothing.
    scene->setExistingManualPairs({graph::RelationshipLinkPair::of(uuid(1), uuid(2))});
    press(viewPoint({185, 5}));
    dragTo(viewPoint({100, 0}));
    dragTo(viewPoint({190, 0}));
    EXPECT_EQ(scene->candidateCenterID(), std::nullopt);
    release(viewPoint({190, 0}));
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(GraphCanvasTest, AFindStepSelectsOnlyTheMatchAndDropsTheGroupAndLinkSelection) {
    show({item(1, "alpha.txt"), item(2, "alpine.txt"), item(3, "beta.txt")}, {{0, 0}, {200, 0}, {-200, 0}},
         {link("m1", uuid(1), uuid(3))});
    scene->applyGroups({bubble("g1", 0, -250)}, {{"g1", 0}});
    scene->setSelectedGroupIDs({"g1"});
    ASSERT_EQ(scene->selectedGroupIDs(), std::set<std::string>{"g1"});
    scene->applyFind("alp", {uuid(1), uuid(2)}, std::nullopt);
    auto halo = [&](int n) {
        return static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(n)), names::findHalo));
    };
    ASSERT_NE(halo(1), nullptr);
    EXPECT_DOUBLE_EQ(halo(1)->pen().widthF(), 1.5);
    EXPECT_EQ(halo(3), nullptr);

    int reports = 0;
    scene->cameraChanged = [&](graph::Point, double) { ++reports; };
    scene->focusFindMatch(uuid(2), true);
    EXPECT_TRUE(scene->selectedGroupIDs().empty());
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(2)});
    EXPECT_EQ(scene->findCurrentID(), std::optional<std::string>(uuid(2)));
    EXPECT_DOUBLE_EQ(halo(2)->pen().widthF(), 3);
    EXPECT_DOUBLE_EQ(halo(1)->pen().widthF(), 1.5);
    // The glide reports the camera once, at its end.
    clock.advance(200ms);
    scene->actions().tick();
    EXPECT_EQ(reports, 0);
    clock.advance(200ms);
    scene->actions().tick();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(scene->camera().position, (graph::Point{200, 0}));

    // Stepping on moves the strong ring from the old current match to the new one.
    scene->focusFindMatch(uuid(1), false);
    EXPECT_DOUBLE_EQ(halo(1)->pen().widthF(), 3);
    EXPECT_DOUBLE_EQ(halo(2)->pen().widthF(), 1.5);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(2)});
}

}  // namespace
}  // namespace tessaril::test::graphcanvas
