/*
 * Drives the store through placing items in the graph's stash and groups, reordering them, and
 * saving positions and the camera. Each test starts from five items that have no placement, and
 * most read the result back through the fetch calls. Order within a collection rests on an integer
 * sort key per placement; the tests pin exact keys, so a change to the spacing or the midpoint
 * arithmetic shows up here. Some tests write rows by SQL first, to reach key gaps or item counts
 * directly.
 */
#include "tests/vault-org/OrgFixture.hpp"

#include <cmath>
#include <limits>

#include "vault/StoreErrors.hpp"

namespace tessaril::test {
namespace {

using Location = GraphItemPlacement::Location;

class GraphLayout : public OrgFixture {
protected:
    void SetUp() override {
        OrgFixture::SetUp();
        for (const char* id : {"a", "b", "c", "d", "e"}) addItem(id, std::string(id) + ".txt");
    }
    // Flattens the stash and all groups into one map by item ID. An item without a placement is
    // absent, so comparing the whole map also checks that nothing else was placed.
    std::map<std::string, std::int64_t> keys() {
        std::map<std::string, std::int64_t> result;
        for (const auto& p : store->fetchGraphCollections().second) result[p.itemID] = p.sortKey;
        return result;
    }
    // Bypasses the store's own key arithmetic to set up a chosen gap. An item without a placement
    // row stays without one, because the UPDATE matches nothing.
    void setKey(const std::string& id, std::int64_t key) {
        write([&](sqlite::Connection& c) {
            c.execute("UPDATE graph_item_placements SET sort_key = ? WHERE item_id = ?", key, id);
        });
    }
};

TEST_F(GraphLayout, AppendingSpacesKeys1024Apart) {
    // Passed as b, a but keyed a first: the order of the arguments does not decide the keys.
    store->setGraphItemsLocation({"b", "a"}, Location::stash, std::nullopt);
    EXPECT_EQ(keys(), (std::map<std::string, std::int64_t>{{"a", 1024}, {"b", 2048}}));
    setKey("b", 5000);
    // Appending counts on from the largest key, not from the number of items: 5000 + 1024 = 6024.
    store->setGraphItemsLocation({"c"}, Location::stash, std::nullopt);
    EXPECT_EQ(keys().at("c"), 6024);
    store->setGraphItemsLocation({"a"}, std::nullopt, std::nullopt);
    EXPECT_EQ(keys().count("a"), 0u);
}

TEST_F(GraphLayout, MovingBeforeATarget) {
    store->setGraphItemsLocation({"a", "b", "c"}, Location::stash, std::nullopt);  // 1024, 2048, 3072
    // With nothing before the target, the lower bound lies 2048 below it: 1024 - 2048 = -1024. One
    // item splits that gap into two steps of 1024, which gives the key 0.
    store->moveGraphItemsBefore({"c"}, "a");  // before the first: Z = -1,024, d = 1,024
    EXPECT_EQ(keys().at("c"), 0);

    // No room before the target: the collection is renumbered.
    setKey("c", 5000);
    setKey("a", 1024);
    setKey("b", 1025);
    store->setGraphItemsLocation({"d"}, Location::stash, std::nullopt);  // 6024
    // Keys 1024 and 1025 leave no whole number between a and b. Renumbering keeps the old order of
    // a, b and c, and d then lands midway: (1024 + 2048) / 2 = 1536.
    store->moveGraphItemsBefore({"d"}, "b");
    EXPECT_EQ(keys(), (std::map<std::string, std::int64_t>{{"a", 1024}, {"b", 2048}, {"c", 3072}, {"d", 1024 + 512}}));
    // With the target third after renumbering.
    setKey("a", 1024);
    setKey("b", 1025);
    setKey("c", 1026);
    setKey("d", 9000);
    store->moveGraphItemsBefore({"d"}, "c");
    EXPECT_EQ(keys(), (std::map<std::string, std::int64_t>{{"a", 1024}, {"b", 2048}, {"c", 3072}, {"d", 2560}}));

    // Moving the target itself, or before a free item, changes nothing.
    const auto before = keys();
    // A target that is itself among the moved items cancels the whole call, so a stays put as
    // well.
    store->moveGraphItemsBefore({"c", "a"}, "c");
    store->moveGraphItemsBefore({"a"}, "e");
    EXPECT_EQ(keys(), before);
}

TEST_F(GraphLayout, ManyItemsBeforeTheFirstNeedNoRenumbering) {
    std::vector<std::string> moving;
    write([&](sqlite::Connection& c) {
        for (int i = 0; i < 2000; ++i) {
            // All IDs have the same width, m10000 to m11999, so text order and numeric order
            // agree.
            const std::string id = "m" + std::to_string(10000 + i);
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                      " imported_at, updated_at) VALUES (?1, ?1, '', ?1, ?1, 'app_import', 0, 0)",
                      id);
            moving.push_back(id);
        }
    });
    store->setGraphItemsLocation({"a"}, Location::stash, std::nullopt);
    const std::int64_t x = 1024;
    store->moveGraphItemsBefore(moving, "a");
    const auto k = keys();
    EXPECT_EQ(k.at("a"), x);  // not renumbered
    // The 2000 items share the 2048 keys below the target, so the step is 2048 / 2001 = 1 in whole
    // numbers. The keys run from x - 2048 + 1 to x - 2048 + 2000.
    EXPECT_EQ(k.at(moving.front()), x - 2047);
    EXPECT_EQ(k.at(moving.back()), x - 48);
}

TEST_F(GraphLayout, GroupsNamesAndDissolving) {
    const std::string name80(80, 'n');
    // Surrounding spaces and newlines are cut before the length is checked, so exactly 80
    // characters remain and the name passes.
    const auto group = store->createGraphGroup("  \n" + name80 + " \n", 10, 20, {"b", "a"});
    EXPECT_EQ(group.name, name80);
    for (const auto& bad : {std::string(81, 'n'), std::string(" \n \t")}) {
        EXPECT_THROW(store->createGraphGroup(bad, 0, 0, {}), GraphCollectionError);
    }
    EXPECT_THROW(store->createGraphGroup("ok", std::numeric_limits<double>::infinity(), 0, {}), GraphCollectionError);
    auto [groups, placements] = store->fetchGraphCollections();
    // The rejected calls above left no group behind.
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(placements.size(), 2u);
    EXPECT_EQ(placements[0].groupID, group.id);
    EXPECT_EQ(placements[0].itemID, "a");

    advance(1);
    const auto empty = store->createGraphGroup("Empty", 0, 0, {});
    store->renameGraphGroup(empty.id, " Renamed ");
    // One non-finite coordinate drops the whole batch, including the valid move of the first
    // group, whose x stays 10.
    store->saveGraphGroupPositions({{group.id, {1, 2}}, {empty.id, {std::nan(""), 3}}});  // nothing at all
    store->setGraphGroupPosition(empty.id, 7, 8);
    std::tie(groups, placements) = store->fetchGraphCollections();
    EXPECT_EQ(groups[0].x, 10);
    EXPECT_EQ(groups[1].name, "Renamed");
    EXPECT_EQ(groups[1].x, 7);

    // Undo of an organise step: the saved placements come back exactly.
    const auto saved = placements;
    store->setGraphItemsLocation({"a", "b"}, Location::stash, std::nullopt);
    store->restoreGraphPlacements({"a", "b"}, saved);
    EXPECT_EQ(store->fetchGraphCollections().second, saved);
    // The first list names the items to reset, the second the rows they get back. Here a is named
    // without a row and loses its placement, while b is not named and keeps its own.
    store->restoreGraphPlacements({"a"}, {});
    EXPECT_EQ(store->fetchGraphCollections().second.size(), 1u);

    store->deleteGraphGroup(group.id);
    std::tie(groups, placements) = store->fetchGraphCollections();
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_TRUE(placements.empty());
}

// The 80-character limit of a group name counts what a reader sees as characters, not bytes or code points.
TEST_F(GraphLayout, GroupNameLengthCountsCharacters) {
    auto repeated = [](const std::string& character, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += character;
        return text;
    };
    // The accented and emoji rows hold 160 code points each, so a limit on code points would
    // wrongly reject them at 80 characters.
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {repeated("\xE5\x9B\xBE", 80), true},         // 80 Han characters, 240 bytes
        {repeated("\xE5\x9B\xBE", 81), false},
        {repeated("e\xCC\x81", 80), true},             // 80 accented letters, two code points each
        {repeated("e\xCC\x81", 81), false},
        {repeated("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 80), true},  // 80 thumbs-up emoji with a skin tone
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        if (testCase.accepted)
            EXPECT_EQ(store->createGraphGroup(testCase.name, 0, 0, {}).name, testCase.name);
        else
            EXPECT_THROW(store->createGraphGroup(testCase.name, 0, 0, {}), GraphCollectionError);
    }
}

TEST_F(GraphLayout, PositionsAndCamera) {
    EXPECT_EQ(store->fetchGraphCamera(), std::nullopt);
    // A third camera value of zero or below is ignored without an error, and no camera is stored.
    store->saveGraphCamera(1, 2, 0);
    store->saveGraphCamera(1, 2, -1);
    EXPECT_EQ(store->fetchGraphCamera(), std::nullopt);
    // The leading true replaces the stored node positions, false adds to them. A non-finite point
    // is skipped on its own here, unlike in the group batch, and a is still saved.
    store->saveGraphLayout(true, {{"a", {1, 1}}, {"b", {std::nan(""), 0}}}, GraphCamera{3, 4, 1.5});
    EXPECT_EQ(store->fetchGraphNodePositions(), (std::map<std::string, GraphPoint>{{"a", {1, 1}}}));
    EXPECT_EQ(store->fetchGraphCamera(), (GraphCamera{3, 4, 1.5}));
    store->saveGraphLayout(false, {{"c", {5, 5}}}, std::nullopt);
    EXPECT_EQ(store->fetchGraphNodePositions().size(), 2u);
    EXPECT_EQ(store->fetchGraphCamera(), (GraphCamera{3, 4, 1.5}));
    // The unusable camera does not stop the rest of the call: the positions are cleared and the
    // earlier camera stays.
    store->saveGraphLayout(true, {}, GraphCamera{0, 0, 0});
    EXPECT_TRUE(store->fetchGraphNodePositions().empty());
    EXPECT_EQ(store->fetchGraphCamera(), (GraphCamera{3, 4, 1.5}));
}

}  // namespace
}  // namespace tessaril::test
