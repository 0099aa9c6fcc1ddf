// Migrations from 61: the full-text rows addressed by rowid.

#include "vault/migrations/MigrationSupport_impl.hpp"

namespace tessaril::migrations {

// item_fts.item_id is not indexed, so finding an item's row by it reads the whole table. From here each
// item keeps a fixed rowid for its full-text row in item_fts_rows. Rows of items that no longer exist and
// all but the newest row of an item are dropped first: the store keeps at most one row per item and can no
// longer reach the others.
void migration61(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
CREATE TABLE item_fts_rows (
    fts_rowid INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id TEXT NOT NULL UNIQUE REFERENCES items (id) ON DELETE CASCADE
);
DELETE FROM item_fts WHERE rowid NOT IN (
    SELECT max(f.rowid) FROM item_fts f JOIN items i ON i.id = f.item_id GROUP BY f.item_id);
INSERT INTO item_fts_rows (fts_rowid, item_id) SELECT rowid, item_id FROM item_fts ORDER BY rowid;
)sql");
}

}  // namespace tessaril::migrations
