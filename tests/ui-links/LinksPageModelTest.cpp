// The Links page's model over a real vault in temporary XDG folders and the real shell, headless, with a fake
// clock for its timed steps: connecting and the celebration, exclusions and disconnections, drawer sizes and
// keyboard moves, drops of graph items on the stash, drops from outside with import and connect, renames, the
// drawer menu, the link settings, the group-name and quick-tag alerts, and focus requests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>
#include <cerrno>

#include "graph/scene/SceneGeometry.hpp"
#include "platform/Uuid.hpp"
#include "tests/ui-links/LinksFixture.hpp"

namespace tessaril {
namespace {

using LinksModel = LinksFixture;

// MARK: connecting

TEST_F(LinksModel, ConnectingStoresLinksAndCelebratesForTwoSecondsEvenWithASecondWithinThem) {
    // One hub is linked to two targets, then a fourth file starts a second celebration before the
    // first has ended. The record's id tells the two apart, since both exist within the same two
    // seconds.
    const auto ids = make({"a.txt", "b.txt", "c.txt", "d.txt"});
    model->connectItems(ids[0], {ids[1], ids[2]}, std::nullopt);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->countManualLinks(ids[0]), 2);
    EXPECT_NE(std::find(toasts.begin(), toasts.end(), templated("app.createdLinks", {"2"})), toasts.end());
    ASSERT_TRUE(model->connectionCelebration());
    EXPECT_EQ(model->connectionCelebration()->centerID, ids[0]);
    const auto firstID = model->connectionCelebration()->id;

    pass(1500ms);
    // This celebration starts at 1500 ms on the model's clock, so it is due to end at 3500 ms,
    // while the first was due at 2000 ms.
    model->connectItems(ids[3], {ids[0]}, std::nullopt);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(model->connectionCelebration());
    EXPECT_NE(model->connectionCelebration()->id, firstID);
    pass(600ms);  // the first record's timer has run: the second stays
    ASSERT_TRUE(model->connectionCelebration());
    EXPECT_EQ(model->connectionCelebration()->centerID, ids[3]);
    // The clock now reads 1500 + 600 + 1500 = 3600 ms, past the 3500 ms at which the second record
    // ends.
    pass(1500ms);
    EXPECT_FALSE(model->connectionCelebration());

    // The list is emptied so that the comparison below sees the messages of the repeated
    // connection alone. A pair that is already linked gives one notice and no celebration.
    toasts.clear();
    model->connectItems(ids[0], {ids[1]}, std::nullopt);
    ASSERT_TRUE(idle());
    EXPECT_EQ(toasts, std::vector<std::string>{"手动连接已存在"});
    EXPECT_FALSE(model->connectionCelebration());
}

// Once one new link is made the celebration and the temporary pairs reach every target, also one that was
// linked already.
TEST_F(LinksModel, ACelebrationReachesEveryTargetAlsoOnesLinkedBefore) {
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    model->connectItems(ids[0], {ids[1]}, std::nullopt);
    ASSERT_TRUE(idle());
    model->setShowManualLinks(false);
    // Of the two pairs only a–c is new: the stored count goes from 1 to 2, yet the celebration
    // names both b and c, and two temporary pairs are kept.
    model->connectItems(ids[0], {ids[1], ids[2]}, std::nullopt);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->countManualLinks(ids[0]), 2);
    ASSERT_TRUE(model->connectionCelebration());
    EXPECT_EQ(model->connectionCelebration()->targetIDs, (std::vector<std::string>{ids[1], ids[2]}));
    EXPECT_EQ(shell->temporaryGraphManualLinkPairs->size(), 2u);
}

// A newly mounted page counts as at scale 1; the saved camera scale decides once the page appears.
TEST_F(LinksModel, TheOriginalZoomStartsTrueAndFollowsTheSavedScaleOnAppear) {
    // The saved scale is compared with a small tolerance, so 1.00005 still counts as original,
    // while both a larger and a smaller scale do not.
    const struct {
        double savedScale;
        bool originalAfterAppear;
    } cases[] = {{1.0, true}, {1.00005, true}, {2.0, false}, {0.5, false}};
    for (const auto& c : cases) {
        shell->relationshipGraphScale = c.savedScale;
        // Each case mounts its own model on the shared shell, because the value before `appeared`
        // is part of what is checked.
        LinksPageModel mounted(*shell, clock);
        EXPECT_TRUE(mounted.isOriginalZoom()) << c.savedScale;
        mounted.appeared();
        EXPECT_EQ(mounted.isOriginalZoom(), c.originalAfterAppear) << c.savedScale;
    }
}

// A link made while manual links are switched off would vanish at once. Its pair is therefore
// remembered as temporary and passes the display filter, until the switch is turned on and shows
// manual links anyway.
TEST_F(LinksModel, ConnectingWithManualLinksHiddenShowsTheNewPairs) {
    const auto ids = make({"a.txt", "b.txt"});
    model->setShowManualLinks(false);
    model->connectItems(ids[0], {ids[1]}, std::nullopt);
    ASSERT_TRUE(idle());
    // Brings the stored link into the shell's list, which is where the displayed links are
    // filtered from; the temporary pair must survive this reload.
    reloadOrganization();
    ASSERT_EQ(shell->allLinks->size(), 1u);
    EXPECT_EQ(model->displayedLinks(std::nullopt).size(), 1u);
    model->setShowManualLinks(true);
    EXPECT_TRUE(shell->temporaryGraphManualLinkPairs->empty());
}

// MARK: exclusions and disconnections

TEST_F(LinksModel, ASemanticLinkIsExcludedOnlyWhenConfirmed) {
    const auto ids = make({"Alpha.txt", "Beta.txt"});
    // The semantic link is placed in the shell's list by hand and is not in the store, so the
    // exclusions read from the store below can come only from the model.
    const auto link = semantic("s1", ids[0], ids[1], 0.8);
    shell->allLinks = {link};
    // For a semantic link `disconnect` just opens a question. Nothing is written until the
    // question is confirmed, and cancelling drops it.
    model->disconnect(link);
    ASSERT_TRUE(model->proposedSemanticExclusion());
    EXPECT_EQ(model->semanticExclusionMessage(), "Alpha.txt \u2194 Beta.txt\n你可以在设置中取消排除。");
    model->cancelSemanticExclusion();
    // Waiting before reading matters even though nothing should happen: a write queued by mistake
    // would otherwise land after the check and go unnoticed.
    ASSERT_TRUE(idle());
    EXPECT_TRUE(store->fetchSemanticLinkExclusions().empty());

    model->disconnect(link);
    model->confirmSemanticExclusion();
    // The question closes at once, before the library work that stores the exclusion has finished.
    EXPECT_FALSE(model->proposedSemanticExclusion());
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchSemanticLinkExclusions().size(), 1u);
}

TEST_F(LinksModel, DisconnectingAllCountsAndRemovesOnlyTheManualLinks) {
    // The hub gets three manual links and two semantic ones, with the hub at either end of the
    // semantic pair; m1 and m2 also share a manual link that does not touch the hub.
    const auto ids = make({"hub.txt", "m1.txt", "m2.txt", "m3.txt", "s1.txt", "s2.txt"});
    for (int i = 1; i <= 3; ++i) link(ids[0], ids[i]);
    link(ids[1], ids[2]);
    reloadOrganization();
    // The semantic links are added to a copy taken after the reload, so the list holds both kinds,
    // and the whole list is then published in one assignment.
    auto links = shell->allLinks.get();
    links.push_back(semantic("x1", ids[0], ids[4], 0.9));
    links.push_back(semantic("x2", ids[5], ids[0], 0.7));
    shell->allLinks = links;

    model->proposeBulkDisconnection(ids[0], std::nullopt);
    EXPECT_EQ(model->bulkDisconnectionTitle(), "断开所有手动连接？");
    // The hub has five links in the list, but the question counts the 3 manual ones that
    // confirming will remove.
    EXPECT_EQ(model->bulkDisconnectionMessage(), templated("links.disconnectAllConfirm", {"hub.txt", "3"}));
    model->confirmBulkDisconnection();
    EXPECT_FALSE(model->proposedBulkDisconnection());
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->countManualLinks(ids[0]), 0);
    EXPECT_EQ(store->countManualLinks(ids[1]), 1);  // m1–m2 stays
}

// Trashing retracts the lines of the items that really went, each line once, and keeps the record until
// the scene has drawn it (no timer).
TEST_F(LinksModel, TrashingRetractsEachLineOfTheItemsThatWentOnce) {
    // The snapshots stand for the lines as they were drawn when the trashing was asked for. Which
    // of them retract is decided by which items were really moved.
    struct Case {
        const char* what;
        std::vector<int> trashed;          // indices of the items asked for
        int vanished;                      // an item whose file is gone before the move (-1: none)
        std::vector<std::pair<int, const char*>> snapshots;  // (item, link id)
        std::vector<const char*> retracted;
    };
    const Case cases[] = {
        {"three items sharing one line", {0, 1, 2}, -1, {{0, "shared"}, {1, "shared"}, {2, "shared"}, {2, "own"}},
         {"shared", "own"}},
        {"one of three cannot be moved", {0, 1, 2}, 1, {{0, "first"}, {1, "second"}, {2, "third"}}, {"first", "third"}},
        {"nothing moved", {1}, 1, {{1, "second"}}, {}},
    };
    // The round number goes into the file names, as in r1-0.txt and r2-0.txt, so that files left
    // or trashed by an earlier round cannot clash with new ones.
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        std::vector<std::string> names;
        for (int i = 0; i < 3; ++i) names.push_back("r" + std::to_string(round) + "-" + std::to_string(i) + ".txt");
        const auto ids = make(names);
        // The file goes after the listing was published, so the shell still knows the item and
        // asks for it to be moved, but the move itself fails.
        if (c.vanished >= 0) fs::remove(store->filesURL() / "inbox" / names[static_cast<std::size_t>(c.vanished)]);
        std::vector<std::string> asked;
        for (int i : c.trashed) asked.push_back(ids[static_cast<std::size_t>(i)]);
        // All lines get the same end points, since the test tells them apart by link id alone.
        std::vector<ui::links::TrashRetractionSnapshot> snapshots;
        for (const auto& [item, linkID] : c.snapshots)
            snapshots.push_back({ids[static_cast<std::size_t>(item)], ui::links::LinkRetraction{linkID, {0, 0}, {10, 0}}});
        // A retraction record stays until it is drawn, and nothing draws here. The last round,
        // which makes no record, would otherwise read the one left by the second round, so a
        // record counts only if its id has changed.
        const auto before = model->disconnectionRetraction() ? model->disconnectionRetraction()->id : std::string();
        model->moveItemsToTrash(asked, snapshots);
        ASSERT_TRUE(idle()) << c.what;
        QCoreApplication::processEvents();
        std::vector<std::string> retracted;
        if (const auto& record = model->disconnectionRetraction(); record && record->id != before)
            for (const auto& link : record->links) retracted.push_back(link.linkID);
        // In the first round four snapshots carry the ids shared, shared, shared and own, which
        // come down to shared and own in order of first appearance. In the second the item at
        // index 1 stays, so its line does too.
        EXPECT_EQ(retracted, std::vector<std::string>(c.retracted.begin(), c.retracted.end())) << c.what;
        if (!c.retracted.empty()) {
            // Three seconds is longer than a celebration lasts, so a record that shared such a
            // timer would be gone by now.
            pass(3000ms);
            EXPECT_TRUE(model->disconnectionRetraction()) << c.what;
        }
        // Clears whatever this round put up, so that the next one starts without it.
        shell->activePresentation = std::nullopt;
    }
}

// A semantic link handed to the manual disconnection leaves the manual link between the same items alone.
TEST_F(LinksModel, TheManualDisconnectionIgnoresASemanticLink) {
    // The manual and the semantic link join the same two files, so a lookup by end points instead
    // of by link id would remove the wrong one.
    const auto ids = make({"a.txt", "b.txt"});
    link(ids[0], ids[1]);
    reloadOrganization();
    auto links = shell->allLinks.get();
    links.push_back(semantic("s1", ids[0], ids[1], 0.8));
    shell->allLinks = links;
    model->disconnectManualLink("s1");
    // The library is given time to finish first, so that a removal started by mistake would show
    // in the count.
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->countManualLinks(ids[0]), 1);
    EXPECT_FALSE(model->disconnectionRetraction());
}

// MARK: drawers

TEST(OpenWithCache, ReusesAnItemsChoicesForAMinuteWhileItsVersionAndPathStay) {
    // The cache is driven by a counter: each computed answer carries its number in the application
    // id, so a test step can see both whether something was computed and which stored answer came
    // back.
    platform::FakeClock clock;
    ui::OpenWithCache cache(clock);
    int computed = 0;
    const auto compute = [&] {
        ++computed;
        ui::OpenWithChoices choices;
        choices.otherApplications.push_back({"app" + std::to_string(computed) + ".desktop", "App", "", {}});
        return choices;
    };
    VaultItem item;
    item.id = "item-1";
    item.contentVersion = 3;
    item.managedPath = "inbox/a.txt";
    // Stores the first answer at time zero; the ages in the table are measured from here.
    cache.options(item, compute);
    ASSERT_EQ(computed, 1);
    // Each step changes the clock or the item, then asks again: how many answers were computed by then, and
    // which one the cache gives.
    struct Case { const char* what; std::function<void()> change; int computedAfter; int answer; };
    // An answer is good for less than 60 s: at 59 s it is reused, at exactly 60 s it is computed
    // again. Version and path belong to the key, so a change adds an entry and leaves the older
    // one in place. Going back to version 3 and the first path therefore finds answer 2, the one
    // stored at 60 s, with the counter still at 4.
    const std::vector<Case> cases{
        {"again at once", [] {}, 1, 1},
        {"59 s later", [&] { clock.advance(59s); }, 1, 1},
        {"60 s after storing", [&] { clock.advance(1s); }, 2, 2},
        {"a new content version", [&] { item.contentVersion = 4; }, 3, 3},
        {"a moved file", [&] { item.managedPath = "inbox/b.txt"; }, 4, 4},
        {"the first version and path again", [&] { item.contentVersion = 3; item.managedPath = "inbox/a.txt"; }, 4, 2},
    };
    for (const auto& c : cases) {
        c.change();
        // The changes add up from row to row, because the clock and the item are captured by
        // reference and never reset.
        const auto& choices = cache.options(item, compute);
        EXPECT_EQ(computed, c.computedAfter) << c.what;
        EXPECT_EQ(choices.otherApplications.at(0).id, "app" + std::to_string(c.answer) + ".desktop") << c.what;
    }
    // Past 127 entries the cache starts again.
    for (int i = 0; i < 140; ++i) {
        // A new id misses each time and adds an entry. The size is checked after every insertion,
        // so the limit must hold throughout and not just at the end.
        item.id = "many-" + std::to_string(i);
        cache.options(item, compute);
        EXPECT_LE(cache.size(), ui::OpenWithCache::capacity + 1);
    }
    // The loop alone used 140 different ids, so a smaller size shows that entries were dropped on
    // the way.
    EXPECT_LT(cache.size(), 140u);
}

// The lower limit of 200 is applied last and wins over the margins. A surface of 1500 gives 1500 /
// 3 = 500; 900 gives 300, raised to 360; 300 gives 360, cut to 300 − 32 = 268; 150 would be cut to
// 118 and ends at 200, wider than the surface itself.
TEST(LinksFindBarWidth, IsAThirdOfTheSurfaceRaisedTo360ButKeeps16PointMarginsAndNeverDropsBelow200) {
    struct Case {
        double surface, width;
    };
    for (const auto& [surface, width] : {Case{1500, 500}, Case{900, 360}, Case{1080, 360}, Case{392, 360},
                                         Case{300, 268}, Case{232, 200}, Case{150, 200}, Case{0, 200}}) {
        EXPECT_DOUBLE_EQ(LinksPageModel::findBarWidth(surface), width) << "surface " << surface;
    }
}

TEST_F(LinksModel, DrawerSizesOnAThousandByNineHundredSurface) {
    // The sizes below depend on this surface, so it is set before a drawer is opened.
    model->graphViewportSize = {1000, 900};
    shell->graphGroups = {GraphGroup{"g1", "Reading"}};
    model->openGroupDrawer("g1");
    EXPECT_EQ(model->groupCellSize(), 132);
    EXPECT_EQ(model->groupColumns(), 3);
    EXPECT_EQ(model->groupDrawerWidth(), 460);
    EXPECT_EQ(model->openDrawerRect(), QRectF(0, 90, 460, 684));
    // The scene counts y upwards from the bottom edge, so the rectangle is flipped within the
    // height of 900: 900 − (90 + 684) = 126.
    EXPECT_EQ(model->openDrawerSceneRect(), QRectF(0, 126, 460, 684));

    model->openStashDrawer();
    // Opening the stash closes the group drawer, so at most one of the two is open here.
    EXPECT_FALSE(model->openGroupID());
    EXPECT_EQ(model->stashRows(), 2);
    EXPECT_EQ(model->stashDrawerHeight(), 374);
    EXPECT_EQ(model->openDrawerRect(), QRectF(126, 526, 874, 374));
    // The stash drawer touches the bottom edge: on screen it starts at 900 − 374 = 526, and in the
    // scene at 0.
    EXPECT_EQ(model->openDrawerSceneRect(), QRectF(126, 0, 874, 374));

    // A resize 1.5 rows up from 3 rows: the cap on this surface, one more row on a higher one.
    struct Case {
        // Only the height changes between the cases, as it decides how many rows fit.
        double height;
        int rows;
    };
    for (const auto& c : {Case{900, 4}, Case{1000, 5}}) {
        model->graphViewportSize = {1000, c.height};
        model->endStashResize(0);  // back to the rows this surface allows
        while (model->stashRows() < 3) model->endStashResize(156);
        while (model->stashRows() > 3) model->endStashResize(-156);
        // One row is 156 points, so the drag asks for 3 + 1.5 = 4.5 rows. That rounds up to 5,
        // which the surface of 1000 allows, while the one of 900 stops at 4.
        model->endStashResize(1.5 * 156);
        EXPECT_EQ(model->stashRows(), c.rows) << c.height;
    }
    // Ten rows down from 5 would be negative; the drawer stops at its smallest size of 2 rows.
    model->endStashResize(-10 * 156);
    EXPECT_EQ(model->stashRows(), 2);
}

// Which place holds an item: a trashed member leaves its group's count and drawer, and a group placement
// without a group is in no drawer and not on the canvas either.
TEST_F(LinksModel, DrawersHoldTheLiveItemsPlacedInThem) {
    // The five files cover the possible places: a and b in the group, c in the stash, d with a
    // group placement that names no group, and e without any placement.
    const auto ids = make({"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"});
    const auto group = store->createGraphGroup("Reading", 0, 0, {ids[0], ids[1]});
    store->setGraphItemsLocation({ids[2]}, GraphItemPlacement::Location::stash, std::nullopt);
    shell->loadGraphLayout();
    ASSERT_TRUE(idle());
    // The placement without a group is written straight into the shell's map and not into the
    // store. The map is copied, changed and assigned back as a whole.
    auto placements = shell->graphItemPlacements.get();
    placements[ids[3]] = GraphItemPlacement{ids[3], GraphItemPlacement::Location::group, std::nullopt, 5};
    shell->graphItemPlacements = placements;
    const auto idsOf = [](const std::vector<VaultItem>& items) {
        std::set<std::string> found;
        for (const auto& item : items) found.insert(item.id);
        return found;
    };
    // The item without a group must not show up under an empty or invented key, so the whole map
    // is compared and not just the group's own count.
    EXPECT_EQ(model->groupItemCounts(), (std::map<std::string, int>{{group.id, 2}}));
    EXPECT_EQ(idsOf(model->itemsInGroup(group.id)), (std::set<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(idsOf(model->stashItems()), std::set<std::string>{ids[2]});
    EXPECT_EQ(idsOf(model->canvasItems()), std::set<std::string>{ids[4]});

    // The item is copied, because the listing it comes from is replaced right after the trashing
    // and its path is still needed for that call.
    const auto b = *model->item(ids[1]);
    store->trashItem(b.managedPath);
    shell->items = store->fetchAllItems();
    shell->loadGraphLayout();
    ASSERT_TRUE(idle());
    // The layout was loaded again from the store, which does not know the placement without a
    // group, so it is put in once more.
    placements = shell->graphItemPlacements.get();
    placements[ids[3]] = GraphItemPlacement{ids[3], GraphItemPlacement::Location::group, std::nullopt, 5};
    shell->graphItemPlacements = placements;
    EXPECT_EQ(model->groupItemCounts(), (std::map<std::string, int>{{group.id, 1}}));
    EXPECT_EQ(idsOf(model->itemsInGroup(group.id)), std::set<std::string>{ids[0]});
    // The trashed file does not fall back onto the canvas when it leaves the group.
    EXPECT_EQ(idsOf(model->canvasItems()), std::set<std::string>{ids[4]});
}

// The cell grows with the highest importance among the drawer's items, from 78 at 0 to 132 at 1,
// and the columns are chosen when the drawer opens.
TEST_F(LinksModel, CellSizesAndOpeningColumnsFollowTheLargestNodeAndTheViewport) {
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    const std::vector<VaultItem> items{*model->item(ids[0]), *model->item(ids[1])};
    struct Case {
        std::map<std::string, double> importance;
        std::vector<VaultItem> items;
        double cell;
    };
    // A score of 0.5 gives 78 + 0.5 × 54 = 105. Scores are held between 0 and 1, so 1.7 gives 132
    // and −0.5 gives 78; a missing score or one that is not a number counts as 0. A drawer without
    // items takes the full 132.
    const std::vector<Case> cells{
        {{}, {}, 132},
        {{{ids[0], 0.2}, {ids[1], 1.7}}, {items[0], items[1]}, 132},
        {{}, {items[0], items[1]}, 78},
        {{{ids[0], -0.5}, {ids[1], std::nan("")}}, {items[0], items[1]}, 78},
        {{{ids[0], 0.5}}, {items[0], items[1]}, 105},
    };
    for (std::size_t n = 0; n < cells.size(); ++n) {
        shell->linkImportanceScores = cells[n].importance;
        EXPECT_EQ(model->drawerCellSize(cells[n].items), cells[n].cell) << n;
    }
    shell->linkImportanceScores = {};
    shell->graphGroups = {GraphGroup{"g1", "Reading"}};
    struct Width {
        double viewport;
        int columns;
    };
    // The drawer is opened anew for each width, since a new viewport by itself is not what picks
    // the opening columns.
    for (const auto& c : {Width{1000, 3}, Width{2000, 5}, Width{3000, 8}}) {
        model->graphViewportSize = {c.viewport, 900};
        model->openGroupDrawer("g1");  // an empty group: cell 132
        EXPECT_EQ(model->groupColumns(), c.columns) << c.viewport;
    }
}

// Deleting a group closes the drawers only when its own drawer is the open one; the group goes either way.
TEST_F(LinksModel, DeletingAGroupClosesOnlyItsOwnDrawer) {
    const auto ids = make({"a.txt", "b.txt"});
    const auto open = store->createGraphGroup("Open", 0, 0, {ids[0]});
    const auto other = store->createGraphGroup("Other", 100, 0, {ids[1]});
    reloadOrganization();
    model->graphViewportSize = {1000, 900};
    model->openGroupDrawer(open.id);
    // No view runs here to lay out tiles, so the frame is entered by hand; the selected item's
    // frame is looked up in this store.
    model->drawerFrameStore.item[ids[0]] = QRectF(10, 10, 80, 80);
    model->selectDrawerItem(ids[0], false, true);

    // The other group goes from the store while the open drawer keeps its selection and its stored
    // frames.
    model->deleteGroup(other.id);
    ASSERT_TRUE(idle());
    EXPECT_EQ(model->openGroupID(), std::optional<std::string>(open.id));
    EXPECT_EQ(model->selectedDrawerItemIDs(), std::set<std::string>{ids[0]});
    EXPECT_EQ(model->selectedDrawerFrame(), std::optional<QRectF>(QRectF(10, 10, 80, 80)));
    EXPECT_EQ(model->drawerFrameStore.item.size(), 1u);
    EXPECT_EQ(store->fetchGraphCollections().first.size(), 1u);

    model->deleteGroup(open.id);
    // The drawer closes, and its selection and frames are cleared, before the library has
    // finished; the group's removal from the store is checked after waiting.
    EXPECT_FALSE(model->openGroupID());
    EXPECT_FALSE(model->stashIsOpen());
    EXPECT_TRUE(model->selectedDrawerItemIDs().empty());
    EXPECT_TRUE(model->drawerFrameStore.item.empty());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(store->fetchGraphCollections().first.empty());
}

// The drawer's rubber band: tiles 0..2 in a row, each with a 40-point thumbnail; "hidden" is selected but
// not shown in this drawer.
TEST_F(LinksModel, TheDrawerMarqueeSelectsTheThumbnailsItsRectangleMeets) {
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    std::vector<VaultItem> shown;
    for (const auto& id : ids) shown.push_back(*model->item(id));
    const std::set<std::string> shownIDs(ids.begin(), ids.end());
    // One row describes a whole drag: the selection before it, the pointer's path, and what must
    // hold while it runs and after it ends.
    struct Drag {
        std::set<std::string> before;  // selected when the drag starts
        QPointF start;
        std::vector<QPointF> moves;
        bool additive;
        bool marquee;                   // a rubber band was drawn
        std::set<std::string> after;    // the selection when the drag ends
        std::optional<std::string> primary;
    };
    const std::string hidden = "hidden-item";
    // The thumbnails are discs of radius 20 around (40, 20), (140, 20) and (240, 20). In the
    // fourth drag the band's corner at (124, 36) lies inside the square of 120 to 160 but 22.6
    // from the centre, so it misses; in the fifth (128, 28) is 14.4 away and hits. The third drag
    // keeps a and adds b, yet drops the hidden item, because an additive drag keeps only what this
    // drawer shows.
    const std::vector<Drag> drags{
        // Starting on a tile: never a marquee, even across empty space and thumbnails.
        {{ids[0]}, {20, 20}, {{200, 120}, {400, 120}}, false, false, {ids[0]}, ids[0]},
        // A plain drag replaces the selection; the last selected in display order is the primary.
        {{ids[0], hidden}, {90, 100}, {{150, 60}, {300, 30}}, false, true, {ids[1], ids[2]}, ids[2]},
        // A Ctrl drag keeps the shown selection and adds the hits.
        {{ids[0], hidden}, {130, 100}, {{150, 30}}, true, true, {ids[0], ids[1]}, ids[1]},
        // Only a square corner of the thumbnail, outside its disc: no hit (an empty band clears).
        {{ids[0]}, {90, 100}, {{124, 36}}, false, true, {}, std::nullopt},
        // Just inside the disc.
        {{ids[0]}, {90, 100}, {{128, 28}}, false, true, {ids[1]}, ids[1]},
    };
    for (std::size_t n = 0; n < drags.size(); ++n) {
        SCOPED_TRACE(n);
        const auto& d = drags[n];
        // Frames and selection outlive a drag, so both are put back before each one.
        model->drawerFrameStore.removeAll();
        for (int i = 0; i < 3; ++i) {
            // The three frames nest: the item with its name is 90 high, the tile is 80 square, and
            // the thumbnail is the 40-point square in which the disc lies. Tiles are 100 apart,
            // which leaves a gap of 20 for a drag to start in.
            model->drawerFrameStore.item[ids[i]] = QRectF(100.0 * i, 0, 80, 90);
            model->drawerFrameStore.tile[ids[i]] = QRectF(100.0 * i, 0, 80, 80);
            model->drawerFrameStore.thumbnail[ids[i]] = QRectF(100.0 * i + 20, 0, 40, 40);
        }
        model->resetDrawerSelection();
        // Adds each id to those before it; without the additive flag only the last would remain
        // selected.
        for (const auto& id : d.before) model->selectDrawerItem(id, true, true);
        for (const auto& at : d.moves) {
            // The full path is replayed move by move, and the state is checked after each, since a
            // drag that began on a tile must stay without a band later on too.
            model->updateDrawerMarquee(d.start, at, d.additive, shownIDs);
            EXPECT_EQ(model->isMarqueeDragging(), d.marquee);
            EXPECT_EQ(model->marqueeRect().has_value(), d.marquee);
        }
        // These drags run upwards, from y = 100 to a smaller y, so the rectangle built from the
        // two points has a negative height until it is normalized.
        if (d.marquee)
            EXPECT_EQ(*model->marqueeRect(), QRectF(d.start, d.moves.back()).normalized());
        // The items are passed in display order, which decides the primary one: after b and c were
        // both hit it is c.
        model->endDrawerMarquee(shown);
        EXPECT_FALSE(model->isMarqueeDragging());
        EXPECT_FALSE(model->marqueeRect());
        // Without a band the end of the drag must leave the selection as it was.
        if (!d.marquee) {
            EXPECT_EQ(model->selectedDrawerItemIDs(), d.before);
            continue;
        }
        EXPECT_EQ(model->selectedDrawerItemIDs(), d.after);
        EXPECT_EQ(model->selectedDrawerItemID(), d.primary);
        EXPECT_EQ(model->focusedDrawerItemID(), d.primary);
        if (d.primary) {
            const int i = static_cast<int>(std::find(ids.begin(), ids.end(), *d.primary) - ids.begin());
            // The selection's frame is the primary item's full frame, name included, and not its
            // thumbnail.
            EXPECT_EQ(model->selectedDrawerFrame(), std::optional<QRectF>(QRectF(100.0 * i, 0, 80, 90)));
        } else {
            EXPECT_FALSE(model->selectedDrawerFrame());
        }
    }
    // The next drag after one that began on a tile draws again.
    model->updateDrawerMarquee({90, 100}, {95, 95}, false, shownIDs);
    // Five points each way make about 7.1 along the diagonal, past the 6-point slop although
    // neither direction reaches it alone.
    EXPECT_TRUE(model->isMarqueeDragging());
    model->endDrawerMarquee(shown);
}

// With three columns the rows are 0 1 2, 3 4 5 and 6. From 4, up is 1, left 3 and right 5, while
// down would be 7, which does not exist. Right of 5 there is nothing, since a move does not wrap
// round to 6, and without a selection there is no place to start from.
TEST_F(LinksModel, ArrowMovesStayInTheirRowAndColumn) {
    const std::vector<std::string> ids{"0", "1", "2", "3", "4", "5", "6"};
    struct Case {
        MoveDirection direction;
        std::optional<std::string> expected;
    };
    for (const auto& c : {Case{MoveDirection::up, "1"}, Case{MoveDirection::left, "3"},
                          Case{MoveDirection::right, "5"}, Case{MoveDirection::down, std::nullopt}})
        EXPECT_EQ(LinksPageModel::drawerGridNeighbor(ids, {"4"}, c.direction, 3), c.expected);
    EXPECT_EQ(LinksPageModel::drawerGridNeighbor(ids, {"5"}, MoveDirection::right, 3), std::nullopt);
    EXPECT_EQ(LinksPageModel::drawerGridNeighbor(ids, {}, MoveDirection::up, 3), std::nullopt);
}

// The first selection would be inspected at 70 ms, but the second one at 40 ms replaces it and is
// due at 110 ms. At 80 ms there is still nothing, which shows that the first timer no longer
// counts, and at 120 ms the second item is inspected.
TEST_F(LinksModel, SelectingInspectsAfterSeventyMillisecondsAndOnlyTheLastOne) {
    const auto ids = make({"a.txt", "b.txt"});
    model->selectDrawerItem(ids[0], false, true);
    pass(40ms);
    model->selectDrawerItem(ids[1], false, true);
    pass(40ms);
    EXPECT_FALSE(model->inspectionDrawerItemID());
    pass(40ms);
    EXPECT_EQ(model->inspectionDrawerItemID(), ids[1]);
    model->selectDrawerItem(ids[1], true, true);  // Ctrl-click on the only one
    EXPECT_FALSE(model->selectedDrawerItemID());
    // Losing the selection ends the inspection at once, with no delay to wait for.
    EXPECT_FALSE(model->inspectionDrawerItemID());
}

// MARK: drops of graph items

TEST_F(LinksModel, GraphItemsDroppedOnTheStashAreStashedWithARollingCountAndAnUndo) {
    // The files are dropped in slices of 5, 3 and 25, so 33 are stashed in the end and two are
    // left over.
    std::vector<std::string> names;
    for (int i = 0; i < 35; ++i) names.push_back("f" + std::to_string(i) + ".txt");
    const auto ids = make(names);
    const std::vector<std::string> first(ids.begin(), ids.begin() + 5);
    ASSERT_TRUE(model->receiveDrawerDrop(graph::graphItemsText(first), std::nullopt));
    ASSERT_TRUE(idle());
    // The shown count runs behind the stored one: it starts at 1 and gains one every 160 ms, so
    // four steps later it reaches 5.
    EXPECT_EQ(model->stashDisplayedCount(), 1);
    for (int step = 0; step < 4; ++step) pass(160ms);
    EXPECT_EQ(model->stashDisplayedCount(), 5);

    const std::vector<std::string> three(ids.begin() + 5, ids.begin() + 8);
    ASSERT_TRUE(model->receiveDrawerDrop(graph::graphItemsText(three), std::nullopt));
    ASSERT_TRUE(idle());
    const auto [groups, placements] = store->fetchGraphCollections();
    // The store already holds all 5 + 3 = 8 placements while the button still shows 6.
    EXPECT_EQ(placements.size(), 8u);
    EXPECT_EQ(model->stashDisplayedCount(), 6);
    // The button swells with the receipt and is back at its normal size after one step, while the
    // count goes on rolling.
    EXPECT_EQ(model->stashReceiptScale(), 1.08);
    pass(160ms);
    EXPECT_EQ(model->stashDisplayedCount(), 7);
    EXPECT_EQ(model->stashReceiptScale(), 1);
    pass(160ms);
    EXPECT_EQ(model->stashDisplayedCount(), 8);
    // The text speaks of the latest drop, 3 files, and not of the 8 in the stash.
    EXPECT_EQ(model->organizedFilesText(), templated("graph.organizedFiles", {"3"}));

    // Already stashed: refused. Twenty-five at once: one step.
    EXPECT_FALSE(model->receiveDrawerDrop(graph::graphItemsText(three), std::nullopt));
    const std::vector<std::string> many(ids.begin() + 8, ids.begin() + 33);
    ASSERT_TRUE(model->receiveDrawerDrop(graph::graphItemsText(many), std::nullopt));
    ASSERT_TRUE(idle());
    // No time has passed since the drop, yet the count went from 8 straight to 33.
    EXPECT_EQ(model->stashDisplayedCount(), 33);

    shell->undoGraphPlacement();
    ASSERT_TRUE(idle());
    // Undo takes back the last drop as a whole: 33 − 25 = 8 placements stay.
    EXPECT_EQ(store->fetchGraphCollections().second.size(), 8u);
    EXPECT_FALSE(model->organizedFilesText());
    // Text that does not describe graph items is turned down, so a foreign drop changes nothing.
    EXPECT_FALSE(model->receiveDrawerDrop("not graph items", std::nullopt));

    // The wiggle over the button, and none with reduced motion.
    model->setStashHovered(true);
    EXPECT_EQ(std::make_pair(model->stashHoverScale(), model->stashHoverRotation()),
              std::make_pair(1.06, -1.5));
    // After 140 ms both the scale and the tilt are back at rest, although the pointer is still
    // over the button.
    pass(140ms);
    EXPECT_EQ(std::make_pair(model->stashHoverScale(), model->stashHoverRotation()),
              std::make_pair(1.0, 0.0));
    model->reduceMotion = true;
    model->setStashHovered(true);
    EXPECT_EQ(model->stashHoverScale(), 1);
}

// MARK: drops from outside

class LinksModelOutsideDrop : public LinksFixture {
protected:
    // Writes a file beside the vault, inside the test's own folder. A second call with the same
    // name writes the same content again.
    fs::path outside(const std::string& name) {
        const auto path = root / "outside" / name;
        fs::create_directories(path.parent_path());
        test::writeFile(path, "dropped " + name);
        return path;
    }
    // A drop is first received, then imported by the page and by the shell, and may leave library
    // work behind. All three flags are checked together, and the library is awaited after them.
    bool importsDone() {
        return QTest::qWaitFor(
                   [&] {
                       return !model->isReceivingGraphDrop() && !model->isImportingGraphDrop() &&
                              !shell->isImporting();
                   },
                   60'000) &&
               idle();
    }
    // Counts what lies in the staging folder's parent; zero means that a drop has cleared up after
    // itself.
    std::size_t stagingFolders() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(model->stagingParent)) ++n;
        return n;
    }
};

// Without a target there is nothing to ask, so the import starts without a question. One usable
// file is enough for the drop to be taken; the folder and the pipe are counted and reported.
TEST_F(LinksModelOutsideDrop, OnEmptyCanvasFilesImportAtOnceAndFoldersAndFifosAreIgnored) {
    make({"existing.txt"});
    const auto file = outside("one.txt");
    const auto folder = root / "outside" / "album";
    fs::create_directories(folder);
    const auto fifo = root / "outside" / "pipe";
    // Opening a pipe for reading normally blocks until something writes to it, so it must be
    // recognised without being read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(model->externalDrop({file, folder, fifo}, std::nullopt, std::nullopt));
    EXPECT_TRUE(model->isReceivingGraphDrop());
    EXPECT_FALSE(model->externalDrop({file}, std::nullopt, std::nullopt));  // a second one while receiving
    ASSERT_TRUE(importsDone());
    EXPECT_FALSE(model->proposedExternalImport());
    // The file that was there and the one regular file of the drop; neither the folder nor the
    // pipe made an item.
    EXPECT_EQ(store->fetchAllItems().size(), 2u);
    ASSERT_TRUE(shell->activePresentation());
    EXPECT_NE(shell->activePresentation()->message.find(templated("app.ignoredNonfiles", {"2"})),
              std::string::npos);
    EXPECT_EQ(stagingFolders(), 0u);
}

// A drop on a node is staged first and then waits for an answer. Cancelling and confirming are
// tried with the same two files, so the second half also shows that a cancelled drop does not
// stand in the way of the next.
TEST_F(LinksModelOutsideDrop, OnANodeTheImportAsksAndConnectsOrCancelsWithoutATrace) {
    const auto target = make({"target.txt"})[0];
    ASSERT_TRUE(model->externalDrop({outside("x.txt"), outside("y.txt")}, std::nullopt, target));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->proposedExternalImport().has_value(); }, 10'000));
    EXPECT_EQ(model->externalImportMessage(), templated("links.importAndConnect", {"2", "target.txt"}));
    // While the question is open no other drop is taken.
    EXPECT_FALSE(model->canAcceptExternalDrop());
    model->cancelExternalImport();
    EXPECT_EQ(model->externalDropCancelRevision(), 1);
    // Cancelling removes the staged copies before it returns, so there is no wait in front of this
    // check.
    EXPECT_EQ(stagingFolders(), 0u);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchAllItems().size(), 1u);

    ASSERT_TRUE(model->externalDrop({outside("x.txt"), outside("y.txt")}, std::nullopt, target));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->proposedExternalImport().has_value(); }, 10'000));
    model->confirmExternalImport();
    // Confirming leaves the cancel counter where the first drop put it.
    EXPECT_EQ(model->externalDropCancelRevision(), 1);
    ASSERT_TRUE(importsDone());
    EXPECT_EQ(store->fetchAllItems().size(), 3u);
    EXPECT_EQ(store->countManualLinks(target), 2);
    ASSERT_TRUE(model->connectionCelebration());
    EXPECT_EQ(model->connectionCelebration()->targetIDs.size(), 2u);
    // The celebration follows the import by itself and ends after the same two seconds as one made
    // by hand; at exactly 2000 ms it is gone.
    pass(2000ms);
    EXPECT_FALSE(model->connectionCelebration());
}

// Dropped files are staged in "tessaril-drop-" and a fresh UUID inside the temporary folder, which only the
// user may open; each drop gets its own folder.
TEST_F(LinksModelOutsideDrop, ADropStagesInAPrivateFolderNamedByAFreshUUID) {
    // The drop goes onto a node because the open question keeps the staged folder in place long
    // enough to be looked at.
    const auto target = make({"target.txt"})[0];
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(model->externalDrop({}, picture, target));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->proposedExternalImport().has_value(); }, 10'000));
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(model->stagingParent)) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1u);
    const std::string name = folders[0].filename().string();
    // A result of 0 means that the name begins with the prefix. The prefix is 14 characters long,
    // so what follows from position 14 on must be the whole UUID.
    ASSERT_EQ(name.rfind("tessaril-drop-", 0), 0u) << name;
    EXPECT_TRUE(platform::isUUID(name.substr(14))) << name;
    EXPECT_TRUE(fs::exists(folders[0] / "image.png"));
    struct stat info {};
    ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
    // The mask leaves out the bits that mark the entry as a folder, so just the permissions are
    // compared.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    model->cancelExternalImport();
    EXPECT_EQ(stagingFolders(), 0u);
}

// Only the shell loses its vault; the fixture keeps its own pointer. The drop is still accepted,
// and the missing vault shows in the status once receiving has ended, with no staged files left.
TEST_F(LinksModelOutsideDrop, WithoutAVaultNothingImportsAndTheStatusSaysSo) {
    shell->store = nullptr;
    ASSERT_TRUE(model->externalDrop({outside("x.txt")}, std::nullopt, std::nullopt));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isReceivingGraphDrop(); }, 10'000));
    EXPECT_FALSE(model->isImportingGraphDrop());
    EXPECT_EQ(shell->importStatusText(), "文件库尚未就绪，请稍后重试");
    EXPECT_EQ(stagingFolders(), 0u);
}

// A null image has no pixels, so writing it as a file fails. The drop still runs to its end and
// the failure is presented with the picture's position, here 1, in place of a name.
TEST_F(LinksModelOutsideDrop, APictureThatCannotBeWrittenNamesItsPositionAndTheReason) {
    make({"existing.txt"});
    // Picture data that cannot be written as a file (no pixels at all).
    ASSERT_TRUE(model->externalDrop({}, std::optional<QImage>(QImage()), std::nullopt));
    ASSERT_TRUE(importsDone());
    EXPECT_EQ(store->fetchAllItems().size(), 1u);
    ASSERT_TRUE(shell->activePresentation());
    const std::string& message = shell->activePresentation()->message;
    // The reason is built from the same error through the same wording function, so the test
    // follows the app's text and not the system's.
    const auto reason = L10n::userMessage(std::system_error(EIO, std::generic_category()));
    EXPECT_NE(message.find(templated("files.photoError", {"1", reason})), std::string::npos) << message;
    // A marker left in the text would mean that the template was filled with too few values.
    EXPECT_EQ(message.find("{1}"), std::string::npos) << message;
    EXPECT_EQ(stagingFolders(), 0u);
}

// Without a staging folder nothing can be received, so the drop goes on with 0 files and the cause
// is carried into the final message.
TEST_F(LinksModelOutsideDrop, AStagingFolderThatCannotBeMadeStillTakesTheDropAndReportsWhy) {
    make({"existing.txt"});
    // A plain file where the temporary folder should be: no folder can be made inside it.
    const auto blocker = root / "not-a-folder";
    test::writeFile(blocker, "x");
    model->stagingParent = blocker;
    ASSERT_TRUE(model->externalDrop({outside("x.txt")}, std::nullopt, std::nullopt));
    // Receiving is already over when the call returns, since the folder could not be made.
    EXPECT_FALSE(model->isReceivingGraphDrop());
    EXPECT_EQ(shell->importStatusText(), std::optional<std::string>(templated("app.importingFiles", {"0"})));
    ASSERT_TRUE(importsDone());
    EXPECT_EQ(store->fetchAllItems().size(), 1u);
    ASSERT_TRUE(shell->activePresentation());
    const auto reason =
        L10n::userMessage(fs::filesystem_error("", std::make_error_code(std::errc::not_a_directory)));
    EXPECT_NE(shell->activePresentation()->message.find(templated("files.tempError", {reason})), std::string::npos)
        << shell->activePresentation()->message;
    // The system's own English wording never reaches the user.
    EXPECT_EQ(shell->activePresentation()->message.find("Not a directory"), std::string::npos);
}

// MARK: renames and the drawer menu

TEST_F(LinksModel, ARenameKeepsTheExtensionAndBlanksChangeNothing) {
    // A draft is trimmed and then compared: an empty one and one equal to the present name both
    // leave the file alone. The extension never enters the draft and is put back on commit.
    const auto ids = make({"report.pdf"});
    // Ideographic, no-break and line-separator spaces are white space as much as ASCII ones.
    for (const auto* draft : {"   ", "  report ", "\u3000report\u00a0", "\u2028report\n\u3000"}) {
        model->selectDrawerItem(ids[0], false, true);
        model->beginDrawerRename(*model->item(ids[0]));
        // The draft holds the name without .pdf, so typing cannot change the kind of file.
        EXPECT_EQ(model->drawerRenameDraft, "report");
        model->drawerRenameDraft = draft;
        model->commitDrawerRename();
        ASSERT_TRUE(idle());
        EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/report.pdf")) << draft;
    }
    model->beginDrawerRename(*model->item(ids[0]));
    model->drawerRenameDraft = "\u3000summary\u00a0";
    model->commitDrawerRename();
    ASSERT_TRUE(idle());
    // The trimmed draft becomes summary, and the extension is added back to give summary.pdf.
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/summary.pdf"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/report.pdf"));
}

// The third argument names the group whose drawer is open, and none means the stash. Moves to the
// place the tile is already in are left out, and a selection on the canvas changes the connection
// entries.
TEST_F(LinksModel, TheDrawerMenuFollowsTheDrawerAndTheSelections) {
    const auto ids = make({"tile.txt", "c1.txt", "c2.txt", "c3.txt"});
    link(ids[0], ids[1]);
    reloadOrganization();
    shell->graphGroups = {GraphGroup{"g1", "One"}, GraphGroup{"g2", "Two"}};
    const auto tile = *model->item(ids[0]);

    auto stash = model->drawerMenu(tile, {tile}, std::nullopt);
    EXPECT_FALSE(find(stash, "moveToStash"));
    ASSERT_TRUE(find(stash, "moveToGroup"));
    // From the stash both groups are possible targets.
    EXPECT_EQ(find(stash, "moveToGroup")->entries.size(), 2u);
    EXPECT_EQ(find(stash, "disconnectAll")->title, templated("graph.disconnectAll", {"1"}));

    // "Show in folder" opens the file's folder on the Files page and asks the page to reveal the file.
    find(stash, "showFolder")->action();
    EXPECT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_EQ(shell->fileBrowserRevealItemID(), std::optional<std::string>(ids[0]));

    auto group = model->drawerMenu(tile, {tile}, std::string("g1"));
    EXPECT_TRUE(find(group, "moveToStash"));
    // The drawer belongs to g1, so g2 is the only group left to move to.
    EXPECT_EQ(find(group, "moveToGroup")->entries.size(), 1u);

    model->selectDrawerItem(ids[0], false, true);
    // Three canvas files are selected along with the tile. It is linked to c1 alone, so one
    // selected link can be cut and two are still to be made.
    model->setCanvasSelection({ids[1], ids[2], ids[3]});
    auto both = model->drawerMenu(tile, {tile}, std::nullopt);
    EXPECT_EQ(find(both, "disconnectSelected")->title, templated("graph.disconnectSelected", {"1"}));
    EXPECT_EQ(find(both, "createRemaining")->title, templated("graph.createRemaining", {"2"}));
    // With a canvas selection the entry for the selected links takes the place of the one for all
    // links.
    EXPECT_FALSE(find(both, "disconnectAll"));
    find(both, "createRemaining")->action();
    ASSERT_TRUE(idle());
    // The link to c1 was there before and the action added c2 and c3, so 1 + 2 = 3.
    EXPECT_EQ(store->countManualLinks(ids[0]), 3);
}

// MARK: settings and controls

TEST_F(LinksModel, SettingsPersistAndCountsIgnoreTheSwitches) {
    // One manual and one semantic link are set up, so the two counts can be checked apart from
    // each other.
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    link(ids[0], ids[1]);
    reloadOrganization();
    auto links = shell->allLinks.get();
    links.push_back(semantic("s1", ids[1], ids[2], 0.5));
    shell->allLinks = links;
    EXPECT_EQ(LinksPageModel::semanticLimitOptions(), (std::vector<int>{1, 2, 3, 5, 8, 10}));
    model->setShowManualLinks(false);
    model->setShowSemanticLinks(false);
    // The counts say what the switches would show and so stay at 1 and 1 with both switches off,
    // while the displayed list is empty.
    EXPECT_EQ(model->filteredLinkCounts(), std::make_pair(1, 1));
    EXPECT_TRUE(model->displayedLinks(std::nullopt).empty());
    model->setSemanticMaximumPerNode(5);

    // A second model on the same shell starts from the stored settings, which shows that they were
    // written and not just held in memory.
    LinksPageModel again(*shell, clock);
    EXPECT_EQ(again.semanticMaximumPerNode(), 5);
    EXPECT_FALSE(again.showManualLinks());
    EXPECT_FALSE(again.showSemanticLinks());
    EXPECT_EQ(again.semanticLimitLabel(), templated("links.maxPerNode", {"5"}));
    // The limit is never below 1, so 0 is raised to it.
    again.setSemanticMaximumPerNode(0);
    EXPECT_EQ(again.semanticLimitLabel(), templated("links.maxPerNode", {"1"}));
}

// The notice needs three things together: nothing inside the view, at least one file outside, and
// a view that has come to rest. Each of the other cases breaks one of them.
TEST_F(LinksModel, VisibilityReportsAndRecall) {
    struct Case {
        int inside, outside;
        bool settled;
        std::optional<int> shown;
    };
    for (const auto& c : {Case{0, 12, true, 12}, Case{3, 12, true, std::nullopt},
                          Case{0, 0, true, std::nullopt}, Case{0, 12, false, std::nullopt}}) {
        model->viewportVisibilityChanged(c.inside, c.outside, c.settled);
        EXPECT_EQ(model->offscreenGraphFileCount(), c.shown) << c.inside << " " << c.outside;
    }
    model->viewportVisibilityChanged(0, 12, true);
    model->recall();
    // Recalling takes the notice away at once and raises the counter by one.
    EXPECT_FALSE(model->offscreenGraphFileCount());
    EXPECT_EQ(model->recallRevision(), 1);
    EXPECT_TRUE(LinksPageModel::isOriginalScale(1.00005));
    EXPECT_FALSE(LinksPageModel::isOriginalScale(1.0002));
    // A page that is not active ignores the same report that showed the notice before.
    model->setActive(false);
    model->viewportVisibilityChanged(0, 12, true);
    EXPECT_FALSE(model->offscreenGraphFileCount());
}

// MARK: alerts and focus

TEST_F(LinksModel, AGroupNameIsTrimmedAndABlankOneCreatesNothing) {
    // The name is trimmed of white space at both ends, including the ideographic and no-break
    // kinds. If nothing remains the alert closes and no group is made.
    const auto ids = make({"a.txt", "b.txt"});
    model->proposeGroup(ids, {10, 20});
    EXPECT_EQ(model->groupAlertTitle(), "建立分组");
    for (const auto* blank : {"   \n", "\u3000\u00a0\u2029"}) {
        model->groupName = blank;
        model->saveGroupName();
        EXPECT_FALSE(model->isGroupAlertShown());
        ASSERT_TRUE(idle());
        EXPECT_TRUE(store->fetchGraphCollections().first.empty()) << blank;
        // Saving closed the alert, so it is opened again, for the next blank and at last for the
        // real name.
        model->proposeGroup(ids, {10, 20});
    }
    model->groupName = "\u3000 Reading\u00a0\n";
    model->saveGroupName();
    ASSERT_TRUE(idle());
    const auto groups = store->fetchGraphCollections().first;
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "Reading");
}

TEST_F(LinksModel, AQuickTagFlashesItsChipForAMoment) {
    const auto ids = make({"a.txt", "tagged.txt"});
    store->createTag("Urgent");
    // The tag goes to the second file, so the first one is still without it when it is dropped on
    // the tag.
    store->updateTagAssignments({ids[1]}, {store->fetchTagsWithUsage().at(0).id}, {});
    reloadOrganization();
    const auto tags = shell->linkFilterTags();
    ASSERT_FALSE(tags.empty());
    model->tagDrop({ids[0]}, tags[0].id);
    EXPECT_FALSE(model->pendingQuickTagDrop());  // the tag panel is closed
    model->isTagPanelExpanded = true;
    // The same drop now opens a question, as the panel is expanded; nothing is assigned until it
    // is confirmed.
    model->tagDrop({ids[0]}, tags[0].id);
    ASSERT_TRUE(model->pendingQuickTagDrop());
    EXPECT_EQ(model->quickTagTitle(), templated("files.confirmAddTag", {"1", "Urgent"}));
    model->confirmQuickTag();
    // The shell's importance refresh pauses on its own clock before it reports.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The shell's clock is moved only while something sleeps on it. The model's clock
            // stands still meanwhile, so the flash cannot run out before it is seen.
            if (shellClock.sleepers() > 0) shellClock.advance(1500ms);
            return model->flashingTagID().has_value();
        },
        30'000));
    // The flash is still on after 170 ms and over at 190 ms, so its end lies between the two.
    pass(170ms);
    EXPECT_TRUE(model->flashingTagID());
    pass(20ms);
    EXPECT_FALSE(model->flashingTagID());
}

TEST_F(LinksModel, FindRequestsWhileInactiveAreIgnoredAndFocusWaitsForTheLayout) {
    const auto ids = make({"a.txt", "b.txt"});
    model->setActive(false);
    shell->graphFindRequestID = shell->graphFindRequestID() + 1;
    // Becoming active again does not make up for the request that came in the meantime; only a new
    // one opens the find bar.
    model->setActive(true);
    EXPECT_FALSE(model->isFindPresented());
    shell->graphFindRequestID = shell->graphFindRequestID() + 1;
    EXPECT_TRUE(model->isFindPresented());

    shell->graphGroups = {GraphGroup{"g1", "Reading"}};
    // The item to focus lies in a group, so focusing it means opening that group's drawer and
    // selecting it there.
    shell->graphItemPlacements = {
        {ids[1], GraphItemPlacement{ids[1], GraphItemPlacement::Location::group, "g1", 1}}};
    shell->isGraphLayoutReady = false;
    // The item is set before the request id, because the change of the id is what makes the model
    // look at it.
    shell->graphFocusItemID = ids[1];
    shell->graphFocusRequestID = freshIdentifier();
    EXPECT_FALSE(model->openGroupID());
    shell->isGraphLayoutReady = true;
    EXPECT_EQ(model->openGroupID(), std::optional<std::string>("g1"));
    EXPECT_EQ(model->selectedDrawerItemIDs(), std::set<std::string>{ids[1]});
    // The request is used up once it is carried out, so a later layout change does not open the
    // drawer again.
    EXPECT_FALSE(shell->graphFocusItemID());
}

}  // namespace
}  // namespace tessaril

namespace tessaril {
namespace {

// "导入文件…" on this page: the chosen files go into the month's inbox folder; without a vault the status
// says so and nothing is imported.
TEST_F(LinksModel, FilesChosenInTheImportPanelGoIntoTheMonthsInboxFolder) {
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    test::writeFile(outside / "chosen one.txt", "one");
    test::writeFile(outside / "chosen two.md", "two");
    // The day is handed in, so the folder of year and month checked below does not depend on when
    // the test runs.
    const auto date = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14};
    LinksPageModel::importChosenFiles(*shell, {outside / "chosen one.txt", outside / "chosen two.md"}, date);
    // The import runs in the background. The files are looked for after both it and the library
    // work behind it have ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
    ASSERT_TRUE(idle());
    for (const char* name : {"chosen one.txt", "chosen two.md"}) {
        EXPECT_TRUE(fs::exists(store->filesURL() / "inbox" / "2026" / "2026-03" / name)) << name;
        EXPECT_TRUE(fs::exists(outside / name)) << name;  // copied, not moved
    }
    shell->store.reset();
    // The status of the first import is cleared, so the text read below can only come from the
    // second call.
    shell->importStatus = std::nullopt;
    LinksPageModel::importChosenFiles(*shell, {outside / "chosen one.txt"}, date);
    EXPECT_EQ(shell->importStatusText(), std::optional<std::string>(text("文件库尚未就绪，请稍后重试")));
    EXPECT_FALSE(shell->isImporting());
    // Gives the shell its vault back, as the fixture set it up.
    shell->store = store;
}

}  // namespace
}  // namespace tessaril
