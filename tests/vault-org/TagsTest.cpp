/*
 * Runs the vault store's tag operations against a fixture vault and judges them by the returned
 * change counts, by the rows read back and by how many card jobs an item has queued. Tests create
 * a tag first and then look up its id by name, because assigning, renaming and deleting work by
 * id. Refusals come in two exception types, one for a bad name and one for a bad request, and each
 * has its own helper. Job counts are compared with a count taken shortly before the call, so jobs
 * queued by the setup don't matter.
 */
#include "tests/vault-org/OrgFixture.hpp"

#include "vault/organisation/TagNames.hpp"

namespace tessaril::test {
namespace {

class Tags : public OrgFixture {
protected:
    std::string tagID(const std::string& name) {
        return value<std::string>("SELECT id FROM tags WHERE name = ?", name);
    }
    // Passes only if the body throws a StoreError with the expected case. A body that returns
    // normally is recorded as a failure, and an exception of another type leaves the helper and
    // fails the test.
    template <class Body>
    void expectStoreError(VaultStore::StoreError::Case expected, Body&& body) {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const VaultStore::StoreError& error) {
            EXPECT_EQ(error.errorCase(), expected);
        }
    }
    // Name problems carry their reason in issue() rather than errorCase(), so they can't go
    // through expectStoreError.
    template <class Body>
    void expectTagIssue(TagNameIssue expected, Body&& body) {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const TagNameIssueError& error) {
            EXPECT_EQ(error.issue(), expected);
        }
    }
};

TEST_F(Tags, FoldedDuplicatesAndRename) {
    addItem("a", "a.txt");
    store->createTag("caf\xC3\xA9");
    // "Cafe" differs from the stored name in both case and accent and still clashes, so uniqueness
    // applies to a folded form of the name, not to its bytes.
    expectTagIssue(TagNameIssue::duplicate, [&] { store->createTag("Cafe"); });
    const std::string cafe = tagID("caf\xC3\xA9");
    EXPECT_EQ(store->updateTagAssignments({"a"}, {cafe}, {}), 1);
    // Counted after the assignment, so that only the rename can add to it.
    const auto jobsBefore = itemCardJobs("a");
    store->renameTag(cafe, "Caf\xC3\xA9");  // another case form of itself
    EXPECT_EQ(value<std::string>("SELECT name FROM tags WHERE id = ?", cafe), "Caf\xC3\xA9");
    // The new name queues one more card job for the item that carries the tag.
    EXPECT_EQ(itemCardJobs("a"), jobsBefore + 1);
    store->createTag("Other");
    // The clash is with another tag this time. The rename above was accepted because the tag
    // itself was the sole holder of that folded form.
    expectTagIssue(TagNameIssue::duplicate, [&] { store->renameTag(tagID("Other"), "CAFE"); });
    // The new name is valid, so the unknown id alone causes the refusal.
    expectStoreError(VaultStore::StoreError::Case::tagNotFound, [&] { store->renameTag("missing", "x"); });
    expectTagIssue(TagNameIssue::invalidCharacters, [&] { store->createTag("R&D"); });
}

TEST_F(Tags, InUseCountsTrashedCarriers) {
    addItem("a", "a.txt");
    store->createTag("Old");
    const std::string old = tagID("Old");
    store->updateTagAssignments({"a"}, {old}, {});
    trash("a");
    // The item is in the trash, but its assignment row remains and blocks the deletion.
    expectStoreError(VaultStore::StoreError::Case::tagInUse, [&] { store->deleteTag(old); });
    const auto tags = store->fetchTagsWithUsage();
    ASSERT_EQ(tags.size(), 1u);
    // The usage count includes trashed carriers, which explains the refusal above even though the
    // assignment list below is empty.
    EXPECT_EQ(tags[0].usageCount, 1);
    EXPECT_TRUE(store->fetchItemTagAssignments().empty());  // trashed items are not listed
    // Removing the tag from the trashed item deletes the row without queuing anything.
    const auto jobs = itemCardJobs("a");
    store->removeTagFromItem(old, "a");
    EXPECT_EQ(itemCardJobs("a"), jobs);
    store->deleteTag(old);
    EXPECT_TRUE(store->fetchTagsWithUsage().empty());
    // Deleting the same tag twice is an error, not a silent success.
    expectStoreError(VaultStore::StoreError::Case::tagNotFound, [&] { store->deleteTag(old); });
}

// The tag changes of the file-metadata sheet: only a missing item or tag is an error; nothing to change,
// or an item named twice, is not.
TEST_F(Tags, FileMetadataTagChangesRefuseOnlyMissingItemsAndTags) {
    addItem("a", "a.txt");
    addItem("b", "b.txt");
    store->createTag("One");
    store->createTag("Two");
    const std::string one = tagID("One"), two = tagID("Two");
    using C = VaultStore::StoreError::Case;
    // Item "a" exists, yet the unknown "zz" refuses the whole call. The empty assignment list
    // below shows that "a" got nothing.
    expectStoreError(C::itemNotFound, [&] { store->setTagAssigned({"a", "zz"}, {one}, {}); });
    // A tag to be removed must exist, just like one to be added.
    expectStoreError(C::tagNotFound, [&] { store->setTagAssigned({"a"}, {}, {"nope"}); });
    EXPECT_TRUE(store->fetchItemTagAssignments().empty());

    const auto jobs = itemCardJobs("a");
    EXPECT_EQ(store->setTagAssigned({"a"}, {}, {}), 0);
    // An empty item list returns 0 here, while updateTagAssignments refuses it with itemNotFound.
    EXPECT_EQ(store->setTagAssigned({}, {one}, {}), 0);
    EXPECT_EQ(itemCardJobs("a"), jobs);
    // The repeated "a" counts once: two distinct items times two tags make 4 new rows, not 6.
    EXPECT_EQ(store->setTagAssigned({"a", "b", "a"}, {one, two}, {}), 4);
    // Item "a" gained two tags but one job, so jobs follow the changed item and not the number of
    // rows.
    EXPECT_EQ(itemCardJobs("a"), jobs + 1);
    // Both items already carry the first tag, so the 2 counts just the removals of the second.
    EXPECT_EQ(store->setTagAssigned({"a", "b"}, {one}, {two}), 2);
    // A tag that none of the items carries is left out of the map instead of appearing with 0. The
    // extra parentheses keep the commas from splitting the macro's arguments.
    EXPECT_EQ((store->fetchTagUsage({"a", "b"})), (std::map<std::string, int>{{one, 2}}));
}

TEST_F(Tags, BulkAssignmentRules) {
    addItem("a", "a.txt");
    addItem("b", "b.txt");
    store->createTag("One");
    store->createTag("Two");
    const std::string one = tagID("One"), two = tagID("Two");
    using C = VaultStore::StoreError::Case;
    // Malformed bulk requests are reported as itemNotFound even when the item exists: a tag both
    // added and removed, no items, a repeated item, or no tags at all.
    expectStoreError(C::itemNotFound, [&] { store->updateTagAssignments({"a"}, {one}, {one}); });
    expectStoreError(C::itemNotFound, [&] { store->updateTagAssignments({}, {one}, {}); });
    expectStoreError(C::itemNotFound, [&] { store->updateTagAssignments({"a", "a"}, {one}, {}); });
    expectStoreError(C::itemNotFound, [&] { store->updateTagAssignments({"a"}, {}, {}); });
    expectStoreError(C::tagNotFound, [&] { store->updateTagAssignments({"a"}, {"nope"}, {}); });
    expectStoreError(C::itemNotFound, [&] { store->updateTagAssignments({"a", "zz"}, {one}, {}); });
    // No refused call left a row behind, not even the last one, where "a" and the tag were both
    // valid.
    EXPECT_TRUE(store->fetchItemTagAssignments().empty());

    EXPECT_EQ(store->updateTagAssignments({"a", "b"}, {one, two}, {}), 4);
    const auto jobs = itemCardJobs("a");
    EXPECT_EQ(store->updateTagAssignments({"a", "b"}, {one}, {}), 0);  // already there
    EXPECT_EQ(itemCardJobs("a"), jobs);
    EXPECT_EQ(store->updateTagAssignments({"a"}, {}, {two}), 1);
    EXPECT_EQ(itemCardJobs("a"), jobs + 1);
    // The second tag was taken from "a" alone, so "b" accounts for its remaining use.
    EXPECT_EQ((store->fetchTagUsage({"a", "b"})), (std::map<std::string, int>{{one, 2}, {two, 1}}));
    const auto tags = store->fetchItemTags("b");
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].name, "One");

    // The picker: the current set changes nothing.
    const auto before = itemCardJobs("b");
    store->replaceItemTags({one, two}, "b");
    EXPECT_EQ(itemCardJobs("b"), before);
    // The list is the complete wanted set, so the tag left out of it is removed, and that one
    // change queues one job.
    store->replaceItemTags({two}, "b");
    EXPECT_EQ(itemCardJobs("b"), before + 1);
    EXPECT_EQ(store->fetchItemTags("b").size(), 1u);
    expectStoreError(C::tagNotFound, [&] { store->replaceItemTags({"nope"}, "b"); });
    trash("b");
    // A trashed item is treated as if it didn't exist.
    expectStoreError(C::itemNotFound, [&] { store->replaceItemTags({one}, "b"); });
}

TEST_F(Tags, UsageBatchesAndFolderPaths) {
    std::vector<std::string> ids;
    write([&](sqlite::Connection& c) {
        for (int i = 0; i < 401; ++i) {
            const std::string id = "item-" + std::to_string(1000 + i);
            // The single bound id fills the id, the name and both paths, which keeps the paths
            // distinct across the 401 rows.
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                      " imported_at, updated_at) VALUES (?1, ?1, 'txt', 'f/' || ?1, 'f/' || ?1, 'app_import', 0, 0)",
                      id);
            ids.push_back(id);
        }
    });
    store->createTag("T");
    const std::string t = tagID("T");
    // The carriers are the first and last ids, so a lookup that works in batches must add up the
    // counts of its first and last batch to reach 2.
    store->updateTagAssignments({ids.front(), ids.back()}, {t}, {});
    EXPECT_EQ(store->fetchTagUsage(ids), (std::map<std::string, int>{{t, 2}}));
    trash(ids.back());
    // One trashed id makes the whole query throw rather than lowering the count.
    EXPECT_THROW(store->fetchTagUsage(ids), VaultStore::StoreError);
    EXPECT_TRUE(store->fetchTagUsage({}).empty());

    // Clears the 401 rows under "f/", so that the exact comparison at the end depends on p1 to p3
    // alone.
    execute("DELETE FROM items;");
    addItem("p1", "x.pdf");
    write([&](sqlite::Connection& c) {
        c.execute("UPDATE items SET managed_path = 'a/b/c.pdf' WHERE id = 'p1'");
    });
    addItem("p2", "y.txt");
    write([&](sqlite::Connection& c) { c.execute("UPDATE items SET managed_path = 'x/b/d.txt' WHERE id = 'p2'"); });
    addItem("p3", "top.txt");
    write([&](sqlite::Connection& c) { c.execute("UPDATE items SET managed_path = 'top.txt' WHERE id = 'p3'"); });
    // Each folder on the way to a file is listed under its own name: 'a/b/c.pdf' gives "a" and
    // "a/b", 'x/b/d.txt' gives "x" and "x/b", so "b" collects two paths. 'top.txt' lies in no
    // folder and adds nothing.
    const std::map<std::string, std::vector<std::string>> expected{
        {"a", {"a"}}, {"b", {"a/b", "x/b"}}, {"x", {"x"}}};
    EXPECT_EQ(store->fetchFolderPathsByName(), expected);
}

}  // namespace
}  // namespace tessaril::test
