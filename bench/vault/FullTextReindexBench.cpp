// Re-indexing changed items of a large vault: each stored parse replaces the item's full-text row (delete,
// insert, visual-text refresh). Timed as the store does it now (rows found by their reserved rowid) and as
// it did before (rows found by matching the unindexed item_id column, a scan of the table per statement).
//
//   tessaril_fulltext_reindex_bench [items, default 100000] [changed items, default 10000]
//                                   [changed items for the old form, default the same]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/index/IndexSupport.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `count` live items, each with its reserved rowid and a full-text row of a few words.
void fill(VaultStore& store, int count) {
    store.database().write([&](sqlite::Connection& c) {
        c.execute("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x + 1 < ?)"
                  " INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                  " content_version, imported_at, updated_at, file_modified_at) SELECT 'item-' || x,"
                  " 'file-' || x || '.txt', 'txt', 'inbox/file-' || x || '.txt', 'inbox/file-' || x || '.txt',"
                  " 'app_import', 1, 1, 1, 1 FROM n",
                  count);
        c.execute("INSERT INTO item_fts_rows (item_id) SELECT id FROM items ORDER BY rowid");
        c.execute("INSERT INTO item_fts (rowid, item_id, name, meaning, plain_text, summary, visual_description)"
                  " SELECT r.fts_rowid, i.id, i.name, '', 'words of item ' || i.id, '', '' FROM items i"
                  " JOIN item_fts_rows r ON r.item_id = i.id");
    });
}

ParsedDocument document(int n) {
    ParsedDocument d;
    d.id = "doc-" + std::to_string(n);
    d.itemID = "item-" + std::to_string(n);
    d.contentVersion = 1;
    d.parserKind = "native";
    d.parserVersion = "1";
    d.plainText = "changed words of item " + std::to_string(n);
    d.languageCode = "en";
    d.characterCount = static_cast<std::int64_t>(d.plainText.size());
    d.qualityScore = 0.5;
    d.sourceHash = "h";
    d.createdAt = 1;
    return d;
}

// The earlier statements of a stored parse's full-text row, matching on item_id.
void replaceRowByItemID(sqlite::Connection& c, const ParsedDocument& d) {
    c.execute("DELETE FROM item_fts WHERE item_id = ?", d.itemID);
    c.execute("INSERT INTO item_fts (item_id, name, meaning, plain_text, summary, visual_description)"
              " SELECT i.id, i.name, i.meaning, ?1, " +
                  index_support::joinedPropertySQL("automatic_summary", "i.id", "i.content_version") +
                  ", '' FROM items i WHERE i.id = ?2 AND i.content_version = ?3 AND i.trashed_at IS NULL",
              d.plainText, d.itemID, d.contentVersion);
    c.execute("UPDATE item_fts SET visual_description = " +
                  index_support::joinedPropertySQL("visual_description", "?1",
                                                   "(SELECT content_version FROM items WHERE id = ?1)") +
                  " WHERE item_id = ?1",
              d.itemID);
}

}  // namespace

int main(int argc, char** argv) {
    const int items = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int changed = argc > 2 ? std::atoi(argv[2]) : 10'000;
    const int changedOld = argc > 3 ? std::atoi(argv[3]) : changed;
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());

    for (const bool byRowID : {true, false}) {
        const int count = byRowID ? changed : changedOld;
        VaultStore store(dir / (byRowID ? "vault-rowid" : "vault-item-id"));
        fill(store, items);
        const auto start = Clock::now();
        // One write transaction per item, as the processing queue stores one parse at a time.
        for (int k = 0; k < count; ++k) {
            const ParsedDocument d = document(static_cast<int>((static_cast<long long>(k) * 7919) % items));
            store.database().write([&](sqlite::Connection& c) {
                if (byRowID) VaultStore::insertParsedDocument(c, d);
                else replaceRowByItemID(c, d);
            });
        }
        const double seconds = secondsSince(start);
        std::printf("%s: re-indexed %d of %d items in %.2f s (%.3f ms per item)\n",
                    byRowID ? "rows by reserved rowid" : "rows by item_id (before)", count, items, seconds,
                    1000.0 * seconds / count);
        std::fflush(stdout);
    }
    return 0;
}
