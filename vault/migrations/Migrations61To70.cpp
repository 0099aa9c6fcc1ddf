// Migrations from 61: the full-text rows addressed by rowid, the processing claim's index.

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

// The claim takes the first claimable job by priority and age. The queue index leads with the status and the
// next attempt time, so finding the first one meant sorting every due job on each claim. This index holds
// only claimable jobs, in claim order, so the claim reads from its front and stops at the first that qualifies.
void migration62(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
CREATE INDEX processing_jobs_claim_idx ON processing_jobs (priority DESC, created_at)
    WHERE status IN ('pending', 'retry_wait') AND cancellation_requested = 0;
)sql");
}

}  // namespace tessaril::migrations
