// Migrations from 61: the full-text rows addressed by rowid, the processing claim's index, folder-size
// triggers that look up the item's folders instead of reading every folder, and those triggers reading the
// positions of a path from a table instead of parsing a list on every row, and the summary backlog's index.

#include "vault/migrations/MigrationSupport_impl.hpp"

#include <functional>
#include <string>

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

namespace {

// "[2,3,…,last]": the character positions at which a path of up to `last` characters can hold a "/"
// that ends one of its folders (position 1 would end an empty name).
std::string positionList(int last) {
    std::string list = "[";
    for (int position = 2; position <= last; ++position) {
        if (position > 2) list += ',';
        list += std::to_string(position);
    }
    return list + "]";
}

constexpr int kShortPath = 128;  // most paths: the shorter list is read
constexpr int kLongPath = 512;   // longer paths fall back to comparing with every folder

// (path expression, condition) -> a query of the folder paths above the path when the condition holds.
using FoldersAboveSQL = std::function<std::string(const std::string&, const std::string&)>;

// The three folder-size triggers, dropped and made again with `foldersAbove` listing an item path's
// folders (paths of up to kLongPath characters; longer ones compare with every folder).
std::string folderSizeTriggersSQL(const FoldersAboveSQL& foldersAbove) {
    // The comparison of migration 33, for paths longer than kLongPath.
    auto contains = [](const std::string& path) {
        return "(length(" + path + ") > length(managed_path) AND substr(" + path +
               ", 1, length(managed_path) + 1) = managed_path || '/')";
    };
    auto isLong = [](const std::string& path) { return "length(" + path + ") > " + std::to_string(kLongPath); };
    const std::string raise = "UPDATE managed_directories SET recursive_size_revision = recursive_size_revision + 1"
                              " WHERE is_present = 1 AND ";
    // The unary "+" keeps the presence test off the size-refresh index, which leads with is_present and
    // would otherwise be chosen to read every present folder.
    const std::string raiseListed = "UPDATE managed_directories SET recursive_size_revision = recursive_size_revision + 1"
                                    " WHERE +is_present = 1 AND ";
    // One item path: the indexed lookup for a short path, the comparison for a long one.
    auto raiseFoldersAbove = [&](const std::string& path) {
        return raiseListed + "NOT " + isLong(path) + " AND managed_path IN (" + foldersAbove(path, "1") + "); " + raise +
               isLong(path) + " AND " + contains(path) + "; ";
    };
    const std::string oldLive = "OLD.trashed_at IS NULL";
    const std::string newLive = "NEW.trashed_at IS NULL";
    const std::string anyLong =
        "((" + oldLive + " AND " + isLong("OLD.managed_path") + ") OR (" + newLive + " AND " + isLong("NEW.managed_path") + "))";
    return "DROP TRIGGER directory_size_items_insert;"
           "DROP TRIGGER directory_size_items_delete;"
           "DROP TRIGGER directory_size_items_update;"
           "CREATE TRIGGER directory_size_items_insert AFTER INSERT ON items WHEN NEW.trashed_at IS NULL BEGIN " +
           raiseFoldersAbove("NEW.managed_path") +
           "END;"
           "CREATE TRIGGER directory_size_items_delete AFTER DELETE ON items WHEN OLD.trashed_at IS NULL BEGIN " +
           raiseFoldersAbove("OLD.managed_path") +
           "END;"
           // Old and new place in one statement, so a folder above both is raised once.
           "CREATE TRIGGER directory_size_items_update AFTER UPDATE OF managed_path, size_bytes, trashed_at ON items"
           " WHEN OLD.managed_path IS NOT NEW.managed_path OR OLD.size_bytes IS NOT NEW.size_bytes"
           " OR OLD.trashed_at IS NOT NEW.trashed_at BEGIN " +
           raiseListed + "NOT " + anyLong + " AND managed_path IN (" + foldersAbove("OLD.managed_path", oldLive) +
           " UNION ALL " + foldersAbove("NEW.managed_path", newLive) + "); " + raise + anyLong + " AND ((" + oldLive +
           " AND " + contains("OLD.managed_path") + ") OR (" + newLive + " AND " + contains("NEW.managed_path") +
           ")); END;";
}

}  // namespace

// Adding, moving or deleting an item raised the size revision of its folders by comparing the item's
// path with every folder row, so recording thousands of files in a vault of thousands of folders cost
// their product. The folders of a path are its prefixes that end before a "/": for paths of up to
// kLongPath characters the triggers now list those prefixes and find them through an index on the folder
// path. Longer paths still compare with every folder. The folders raised, and each by one, are the same.
void migration63(sqlite::Connection& db, const MigrationContext&) {
    const std::string shortList = "'" + positionList(kShortPath) + "'";
    const std::string longList = "'" + positionList(kLongPath) + "'";
    // The present folders above `path` when `considered`, as a list of paths (short and long paths).
    auto foldersAbove = [&](const std::string& path, const std::string& considered) {
        return "SELECT substr(" + path + ", 1, p.value - 1) FROM json_each(CASE WHEN length(" + path +
               ") <= " + std::to_string(kShortPath) + " THEN " + shortList + " ELSE " + longList +
               " END) AS p WHERE " + considered + " AND p.value <= length(" + path + ") AND substr(" + path +
               ", p.value, 1) = '/'";
    };
    db.executeScript("CREATE INDEX managed_directories_path_idx ON managed_directories (managed_path);" +
                     folderSizeTriggersSQL(foldersAbove));
}

// The triggers of migration 63 parsed a JSON list of up to 511 positions for every item row they met,
// which cost more than the rest of an item insert together. The positions now come from a table of them,
// read by a range of its key up to the path's length. The folders raised, and each by one, are the same.
void migration64(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript("CREATE TABLE folder_path_positions (position INTEGER PRIMARY KEY);"
                     "WITH RECURSIVE p(position) AS (SELECT 2 UNION ALL SELECT position + 1 FROM p WHERE position < " +
                     std::to_string(kLongPath) + ") INSERT INTO folder_path_positions SELECT position FROM p;");
    auto foldersAbove = [](const std::string& path, const std::string& considered) {
        return "SELECT substr(" + path + ", 1, p.position - 1) FROM folder_path_positions AS p WHERE " + considered +
               " AND p.position <= length(" + path + ") AND substr(" + path + ", p.position, 1) = '/'";
    };
    db.executeScript(folderSizeTriggersSQL(foldersAbove));
}

// The summary backlog walks live items in identifier order a page at a time. Without an index in that order
// SQLite read every available item and sorted them for each page, so a walk of the vault cost the square of
// its size. This index holds only the items the walk may take, in its order, so each page starts where the
// last one ended.
void migration65(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
CREATE INDEX items_summary_backlog_idx ON items (id) WHERE trashed_at IS NULL AND availability_state = 'available';
)sql");
}

// The steps waiting for a model to be installed, so that resuming them when it arrives does not read the
// whole queue.
void migration66(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
CREATE INDEX processing_steps_model_wait_idx ON processing_steps (step_kind, next_attempt_at)
    WHERE status = 'retry_wait' AND last_error_code = 'model_not_installed';
)sql");
}

}  // namespace tessaril::migrations
