// The full-text row of an item is reached through its reserved rowid: updating or replacing one item's row
// in a large table steps the virtual machine a handful of times, where matching on the unindexed item_id
// column would read every row. Counted with SQLite's own per-statement VM step counter.

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/vault-index/IndexFixture.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/index/IndexSupport.hpp"

using namespace tessaril;

namespace {

// VM steps of every finished statement that writes item_fts, by statement text, while installed on the
// store's writer connection.
class FullTextStepCounter {
public:
    explicit FullTextStepCounter(sqlite::ConnectionPool& pool) : pool_(pool) {
        pool_.write([&](sqlite::Connection& c) {
            sqlite3_trace_v2(c.handle(), SQLITE_TRACE_PROFILE, &FullTextStepCounter::profile, this);
        });
    }
    ~FullTextStepCounter() {
        pool_.write([](sqlite::Connection& c) { sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
    }
    // The largest count of one statement since the last call, and how many statements ran.
    std::pair<int, int> takeLargest() {
        std::pair<int, int> result{largest_, statements_};
        largest_ = statements_ = 0;
        return result;
    }

private:
    static int profile(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<FullTextStepCounter*>(context);
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        const std::string sql = sqlite3_sql(stmt);
        const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
        const bool writesFullText = sql.find("item_fts ") != std::string::npos &&
                                    (sql.rfind("UPDATE", 0) == 0 || sql.rfind("DELETE", 0) == 0 ||
                                     sql.rfind("INSERT", 0) == 0);
        if (writesFullText) {
            self->largest_ = std::max(self->largest_, steps);
            ++self->statements_;
        }
        return 0;
    }

    sqlite::ConnectionPool& pool_;
    int largest_ = 0;
    int statements_ = 0;
};

class FullTextRowsTest : public test::IndexFixture {
protected:
    // `count` live items "item-<n>" named "file-<n>.txt", each with its reserved rowid and full-text row.
    void addItemsWithRows(int count) {
        write([&](sqlite::Connection& c) {
            c.execute(
                "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x + 1 < ?)"
                " INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                " content_version, imported_at, updated_at, file_modified_at) SELECT 'item-' || x,"
                " 'file-' || x || '.txt', 'txt', 'inbox/file-' || x || '.txt', 'inbox/file-' || x || '.txt',"
                " 'app_import', 1, 1, 1, 1 FROM n",
                count);
            c.execute("INSERT INTO item_fts_rows (item_id) SELECT id FROM items ORDER BY rowid");
            c.execute("INSERT INTO item_fts (rowid, item_id, name, meaning, plain_text) SELECT r.fts_rowid, i.id,"
                      " i.name, '', '' FROM items i JOIN item_fts_rows r ON r.item_id = i.id");
        });
    }

    ParsedDocument document(const std::string& itemID, const std::string& text) {
        ParsedDocument d;
        d.id = "doc-" + itemID;
        d.itemID = itemID;
        d.contentVersion = 1;
        d.parserKind = "native";
        d.parserVersion = "1";
        d.plainText = text;
        d.languageCode = "en";
        d.characterCount = static_cast<std::int64_t>(text.size());
        d.qualityScore = 0.5;
        d.sourceHash = "h";
        d.createdAt = now();
        return d;
    }
};

TEST_F(FullTextRowsTest, OneItemsWritesReadOneRowOfAHundredThousand) {
    constexpr int kItems = 100'000;
    addItemsWithRows(kItems);
    const std::string target = "item-54321";
    FullTextStepCounter counter(store->database());

    struct Operation {
        const char* what;
        std::function<void()> run;
        int statements;  // item_fts writes it makes
    } operations[] = {
        {"meaning", [&] { store->setMeaning(target, "harbour cranes"); }, 1},
        {"parsed document (delete, insert, visual refresh)",
         [&] { write([&](sqlite::Connection& c) { VaultStore::insertParsedDocument(c, document(target, "quay notes")); }); },
         3},
        {"summary refresh", [&] { write([&](sqlite::Connection& c) { index_support::refreshFullTextSummary(c, target, 1); }); }, 1},
        {"row delete", [&] { write([&](sqlite::Connection& c) { full_text_rows::deleteRow(c, "item-7"); }); }, 1},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.what);
        counter.takeLargest();
        operation.run();
        const auto [largest, statements] = counter.takeLargest();
        EXPECT_EQ(statements, operation.statements);
        // A scan of the table takes several steps per row; one row by rowid takes a few dozen.
        EXPECT_LT(largest, 1'000) << "steps of the largest item_fts statement";
    }

    // The writes landed on the right rows, and only there.
    EXPECT_EQ(value<std::string>("SELECT name || '|' || meaning || '|' || plain_text FROM item_fts WHERE item_id = ?",
                                 target),
              "file-54321.txt|harbour cranes|quay notes");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_fts WHERE item_fts MATCH 'harbour OR quay'"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_fts"), kItems - 1);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_fts WHERE item_id = 'item-7'"), 0);
    // The replaced row kept the item's reserved rowid.
    EXPECT_EQ(value<std::int64_t>("SELECT rowid FROM item_fts WHERE item_id = ?", target),
              value<std::int64_t>("SELECT fts_rowid FROM item_fts_rows WHERE item_id = ?", target));
}

TEST_F(FullTextRowsTest, ReservedRowIDsBelongToExistingItemsAndGoWithThem) {
    addItem("a", "a.txt");
    write([&](sqlite::Connection& c) {
        full_text_rows::insertEmptyRow(c, "a", "a.txt", "meaning");
        // No item row: nothing is reserved and no full-text row can be addressed.
        full_text_rows::reserveRowID(c, "ghost");
    });
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_fts_rows"), 1);
    EXPECT_EQ(value<std::string>("SELECT name || '|' || meaning FROM item_fts WHERE " +
                                     full_text_rows::rowConditionSQL("'a'")),
              "a.txt|meaning");
    const auto reserved = value<std::int64_t>("SELECT fts_rowid FROM item_fts_rows WHERE item_id = 'a'");

    // Deleting and inserting again reuses the item's rowid; deleting the item frees its reservation, and a
    // rowid is never handed to another item.
    write([&](sqlite::Connection& c) {
        full_text_rows::deleteRow(c, "a");
        full_text_rows::insertEmptyRow(c, "a", "renamed.txt");
    });
    EXPECT_EQ(value<std::int64_t>("SELECT rowid FROM item_fts WHERE item_id = 'a'"), reserved);
    write([&](sqlite::Connection& c) {
        full_text_rows::deleteRow(c, "a");
        c.execute("DELETE FROM items WHERE id = 'a'");
    });
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_fts_rows"), 0);
    addItem("b", "b.txt");
    write([&](sqlite::Connection& c) { full_text_rows::insertEmptyRow(c, "b", "b.txt"); });
    EXPECT_GT(value<std::int64_t>("SELECT rowid FROM item_fts WHERE item_id = 'b'"), reserved);
}

}  // namespace
