// The comparison of a fresh item list with the one published before, as the file-system refresh makes it.
#include <gtest/gtest.h>

#include "app/shell/ItemListChange.hpp"

namespace tessaril {
namespace {

// An empty name falls back to the id, so record("a") gets "a.md" and "inbox/a.md". A rename
// therefore changes name and path together, and version 2 also moves the modification time to
// 2000.
VaultItem record(const std::string& id, std::int64_t version = 1, const std::string& name = "") {
    VaultItem item;
    // The padding makes the id too long for a string's inline buffer, so its text sits on the heap
    // and keeps its address when the record is moved. The pointer check below relies on this.
    item.id = "item-" + id + "-0000000000000000000000000000";
    item.name = name.empty() ? id + ".md" : name;
    item.managedPath = "inbox/" + item.name;
    item.contentVersion = version;
    item.fileModifiedAt = 1000 * version;
    return item;
}

TEST(ItemListChange, MovesTheUnchangedRecordsAndTakesTheRest) {
    struct Case {
        const char* name;
        std::vector<VaultItem> before;
        std::vector<VaultItem> after;
        std::size_t fresh;
        std::vector<std::string> changedContent;
        std::vector<std::string> vanished;
    };
    // A record counts as fresh when it is new or any field differs, but its id enters
    // changedContent only when an existing record's version changes. The rename stays at version
    // 1, so it gives one fresh record and no changed content.
    const std::vector<Case> cases = {
        {"nothing changed", {record("a"), record("b")}, {record("a"), record("b")}, 0, {}, {}},
        {"a new item in front", {record("a"), record("b")}, {record("n"), record("a"), record("b")}, 1, {}, {}},
        {"a new version", {record("a"), record("b")}, {record("b", 2), record("a")}, 1, {record("b").id}, {}},
        {"a renamed item keeps its picture", {record("a")}, {record("a", 1, "renamed.md")}, 1, {}, {}},
        {"a vanished item", {record("a"), record("b"), record("c")}, {record("a"), record("c")}, 0, {}, {record("b").id}},
    };
    for (const auto& c : cases) {
        // A working copy, because apply moves records out of it while c.before is still needed for
        // the comparisons.
        auto previous = c.before;
        const auto digest = ItemListDigest::of(previous);
        auto change = ItemListChange::between(*digest, c.after);
        EXPECT_EQ(change.fresh.size(), c.fresh) << c.name;
        EXPECT_EQ(change.changedContent, c.changedContent) << c.name;
        EXPECT_EQ(change.vanished, c.vanished) << c.name;
        EXPECT_EQ(change.changesNothing(previous.size()), c.before == c.after) << c.name;
        // The addresses must be noted before apply, while previous still owns the texts.
        std::vector<const char*> texts;
        for (const auto& item : previous) texts.push_back(item.id.data());
        const auto next = change.apply(previous);
        EXPECT_EQ(next, c.after) << c.name;
        // A record taken over from the old list is the old record itself, moved.
        for (const auto& item : next) {
            for (std::size_t index = 0; index < c.before.size(); ++index) {
                // Fresh records equal nothing in c.before and are skipped here. The cast to void
                // makes a failure print addresses instead of the texts.
                if (c.before[index] == item) EXPECT_EQ(static_cast<const void*>(item.id.data()), texts[index]) << c.name;
            }
        }
    }
}

TEST(ItemListChange, EveryFieldTakesPartInTheDigest) {
    const VaultItem base = record("a");
    // Each copy differs from base in one field, so a failing index names the field the digest
    // misses. A new field needs a larger count and its own line.
    std::vector<VaultItem> variants(19, base);
    variants[0].id += "x";
    variants[1].itemKind = "file";
    variants[2].name = "other.md";
    variants[3].fileExtension = "txt";
    variants[4].sizeBytes = 7;
    variants[5].managedPath = "inbox/elsewhere.md";
    variants[6].contentVersion = 9;
    variants[7].fileCreatedAt = 5;
    variants[8].fileModifiedAt = 6;
    variants[9].capturedAt = 7;
    variants[10].importedAt = 8;
    variants[11].updatedAt = 9;
    variants[12].meaning = "meaning";
    variants[13].meaningUpdatedAt = 10;
    variants[14].isFavorite = true;
    variants[15].views = 3;
    variants[16].lastOpenedAt = 11;
    variants[17].parseStatus = "parsed";
    variants[18].indexStatus = "indexed";
    for (std::size_t index = 0; index < variants.size(); ++index)
        EXPECT_NE(recordDigest(variants[index]), recordDigest(base)) << index;
    // Guards against a digest that differs on every call, which would pass the loop above.
    EXPECT_EQ(recordDigest(record("a")), recordDigest(base));
}

}  // namespace
}  // namespace tessaril
