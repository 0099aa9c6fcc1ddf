/*
 * Checks links that a user adds between items by hand, one item at a time or in bulk, and how they
 * are listed and removed. A pair is stored as one row with the smaller ID as source, so each call
 * has to find it from either end. Trashing an item hides its links from counts and lists but keeps
 * the rows, which is why restoring it brings them back. The tests compare the store's answers with
 * the links table itself where the two could differ.
 */
#include <algorithm>

#include "tests/vault-org/OrgFixture.hpp"

namespace tessaril::test {
namespace {

class ManualLinks : public OrgFixture {
protected:
    void SetUp() override {
        OrgFixture::SetUp();
        for (const char* id : {"A", "B", "C", "D"}) addItem(id, std::string(id) + ".txt");
    }
};

TEST_F(ManualLinks, StoredOnceWithTheSmallerIDFirst) {
    auto result = store->addManualLinks("B", {"A"});
    EXPECT_EQ(result.createdIDs, std::vector<std::string>{"A"});
    // The reversed pair meets the existing row. The result lists name the other end as seen from
    // the first argument, so this time it is B.
    result = store->addManualLinks("A", {"B"});
    EXPECT_EQ(result.alreadyLinkedIDs, std::vector<std::string>{"B"});
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM links"), 1);
    EXPECT_EQ(value<std::string>("SELECT source_item_id FROM links"), "A");

    // Gives the link to C a later time than the link to B, which the newest-first check below
    // depends on.
    advance(5);
    // A repeated ID is created and reported once. The item itself and an unknown ID are reported
    // as unavailable without stopping the rest, whereas an unknown first argument throws.
    result = store->addManualLinks("A", {"C", "C", "A", "missing"});
    EXPECT_EQ(result.createdIDs, std::vector<std::string>{"C"});
    EXPECT_EQ(result.unavailableIDs, (std::vector<std::string>{"A", "missing"}));
    EXPECT_THROW(store->addManualLinks("missing", {"A"}), VaultStore::StoreError);
    EXPECT_EQ(store->countManualLinks("A"), 2);
    EXPECT_EQ(store->fetchLinks().size(), 2u);

    trash("C");
    EXPECT_EQ(store->countManualLinks("A"), 1);
    EXPECT_EQ(store->fetchManualLinkDetails("A").size(), 1u);
    EXPECT_EQ(store->fetchLinks().size(), 1u);
    restore("C");
    const auto details = store->fetchManualLinkDetails("A");
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].otherItemID, "C");  // newest first
    EXPECT_EQ(details[0].managedPath, "inbox/C.txt");
}

TEST_F(ManualLinks, BulkSelectionRules) {
    using C = VaultStore::StoreError::Case;
    // A repeated ID, a single item and an unknown ID are each refused as a whole; the count after
    // the loop shows that not even the valid pair A, B was written.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"A", "B", "A"}, std::vector<std::string>{"A"}, std::vector<std::string>{"A", "zz"}}) {
        try {
            store->addManualLinksInBulk(bad);
            ADD_FAILURE() << "accepted";
        } catch (const VaultStore::StoreError& error) {
            EXPECT_EQ(error.errorCase(), C::invalidManualLinkSelection);
        }
    }
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM links"), 0);
    store->addManualLinks("A", {"B"});
    // Three items form three pairs. A and B are already linked, so two links are created and one
    // is counted as existing.
    EXPECT_EQ(store->addManualLinksInBulk({"C", "B", "A"}), (BulkManualLinksResult{2, 1}));
}

// One list holds both kinds: a manual link under its own id, a current semantic link under "semantic:" with
// its two ends and its score.
TEST_F(ManualLinks, TheLinkListHoldsManualAndCurrentSemanticLinks) {
    store->addManualLinks("A", {"B"});
    // The inserted row carries the snapshot hashes of its two items and the ID of the active
    // embedding generation, so that it counts as current.
    execute("UPDATE items SET embedding_snapshot_hash = 'snap-' || id, meaning = 'm', item_embedding_stale = 0;"
            "INSERT INTO semantic_links (source_item_id, target_item_id, score, item_score, tag_score, algorithm_version,"
            " embedding_generation_id, source_snapshot_hash, target_snapshot_hash, created_at, updated_at)"
            " SELECT 'C', 'D', 0.75, 0.75, 0, 'semantic-links-v1', id, 'snap-C', 'snap-D', 1, 1"
            " FROM embedding_generations WHERE is_active = 1;");
    auto links = store->fetchLinks();
    // Sorting by kind keeps the checks independent of the order in which the list mixes the two
    // kinds.
    std::sort(links.begin(), links.end(), [](const ItemLink& a, const ItemLink& b) { return a.kind < b.kind; });
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].kind, ItemLink::Kind::manual);
    EXPECT_EQ(links[0].id, value<std::string>("SELECT id FROM links"));
    EXPECT_EQ(links[0].sourceItemID + links[0].targetItemID, "AB");
    EXPECT_EQ(links[0].score, std::nullopt);
    EXPECT_EQ(links[1].kind, ItemLink::Kind::semantic);
    EXPECT_EQ(links[1].id, "semantic:C:D");
    EXPECT_EQ(links[1].sourceItemID + links[1].targetItemID, "CD");
    EXPECT_EQ(links[1].score, 0.75);
}

TEST_F(ManualLinks, Disconnecting) {
    store->addManualLinks("A", {"B", "C", "D"});
    // An empty list removes nothing, while std::nullopt further down means all links of the item.
    EXPECT_TRUE(store->disconnectManualLinks("A", std::vector<std::string>{}).empty());
    // The repeated B yields one removed link, and the item's own ID is passed over.
    auto removed = store->disconnectManualLinks("A", std::vector<std::string>{"B", "B", "A"});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].targetItemID, "B");
    trash("D");
    removed = store->disconnectManualLinks("A", std::nullopt);
    ASSERT_EQ(removed.size(), 1u);  // the link to the trashed item stays
    EXPECT_EQ(removed[0].targetItemID, "C");
    restore("D");
    const auto links = store->fetchLinks();
    ASSERT_EQ(links.size(), 1u);
    store->deleteManualLink(links[0].id);
    // Deleting an unknown link ID is a quiet no-op.
    store->deleteManualLink("no-such-link");
    EXPECT_TRUE(store->fetchLinks().empty());

    // Without others every link of the item goes, in link-id order.
    store->addManualLinks("D", {"A", "B", "C"});
    // The IDs are read first because the rows are gone after the call. D is the larger ID in all
    // three links, so this also covers removal from the target end.
    const auto ids = column<std::string>("SELECT id FROM links ORDER BY id");
    removed = store->disconnectManualLinks("D", std::nullopt);
    std::vector<std::string> removedIDs;
    for (const auto& link : removed) removedIDs.push_back(link.id);
    EXPECT_EQ(removedIDs, ids);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM links"), 0);
}

}  // namespace
}  // namespace tessaril::test
