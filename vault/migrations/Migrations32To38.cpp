// Migrations 32-38: the manual order of the file browser, the folder-size cache and share packages.

#include "vault/migrations/MigrationSupport_impl.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace tessaril::migrations {
namespace {

// Byte-wise order with ASCII letters folded to lower case: the order of SQLite's NOCASE collation.
int asciiCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    // Only the shared prefix is compared byte by byte; the lengths decide afterwards, so "ab"
    // comes before "abc".
    const std::size_t length = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        auto fold = [](char c) {
            // Going through unsigned char keeps UTF-8 bytes from 0x80 up above ASCII letters. With
            // a signed char they would be negative and sort first.
            const auto byte = static_cast<unsigned char>(c);
            return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 0x20) : byte;
        };
        const unsigned char x = fold(a[i]);
        const unsigned char y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// "docs/a/x.txt" gives "docs/a". A path without a slash gives the empty string, which serves as
// the group key of the top level.
std::string parentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct SortEntry {
    bool isFolder;
    std::string id;
    std::string name;
    // Folders carry nullopt here, and so do items whose file_modified_at is NULL.
    std::optional<std::int64_t> modifiedAt;
};

// Strict ordering for std::sort: folders come before items, folders go by name, and items go from
// newest to oldest. The last comparison in each branch breaks ties, so the ranks do not depend on
// the order in which rows were read.
bool entryPrecedes(const SortEntry& a, const SortEntry& b) {
    if (a.isFolder != b.isFolder) return a.isFolder;
    if (a.isFolder) {
        const int order = asciiCaseInsensitiveCompare(a.name, b.name);
        if (order != 0) return order < 0;
        // Names that differ only in ASCII case are told apart by their bytes, so "Docs" comes
        // before "docs".
        return a.name < b.name;
    }
    // Items without a modification time go after those with one. Past this line both times are set
    // or both are missing, so the next test needs to check only one before it reads both.
    if (a.modifiedAt.has_value() != b.modifiedAt.has_value()) return a.modifiedAt.has_value();
    if (a.modifiedAt && *a.modifiedAt != *b.modifiedAt) return *a.modifiedAt > *b.modifiedAt;
    return a.id < b.id;
}

}  // namespace

// Adds the manual order and fills it from a computed starting order. Each group of siblings is
// ranked 1, 2, 3 and so on; trashed items and folders that are not present keep NULL in both
// columns.
void migration32(sqlite::Connection& db, const MigrationContext&) {
    // A REAL rank leaves room between neighbours: 1.5 fits between 1 and 2 without renumbering the
    // other rows.
    db.executeScript(R"sql(
ALTER TABLE items ADD COLUMN manual_sort_order REAL;
ALTER TABLE items ADD COLUMN manual_sort_parent_id TEXT;
ALTER TABLE managed_directories ADD COLUMN manual_sort_order REAL;
ALTER TABLE managed_directories ADD COLUMN manual_sort_parent_id TEXT;
CREATE INDEX items_manual_sort_idx ON items (manual_sort_parent_id, manual_sort_order);
CREATE INDEX directories_manual_sort_idx ON managed_directories (manual_sort_parent_id, manual_sort_order);
)sql");
    // Both triggers exist before the ranks are written, so the updates at the end of this
    // migration already count as changes to the watched columns.
    createDataRevisionTrigger(db, "backup_data_items_manual_sort_update",
                              "UPDATE OF manual_sort_order, manual_sort_parent_id", "items");
    createDataRevisionTrigger(db, "backup_data_directories_manual_sort_update",
                              "UPDATE OF manual_sort_order, manual_sort_parent_id", "managed_directories");

    struct Folder {
        std::string id;
        std::string managedPath;
    };
    const auto folders = db.fetchAll(
        "SELECT id, parent_id, managed_path FROM managed_directories WHERE is_present = 1", [](const sqlite::Row& row) {
            return Folder{row.get<std::string>("id"), row.get<std::string>("managed_path")};
        });
    // Turns a parent path back into a folder ID. If two present folders had the same path, the one
    // read later would win.
    std::map<std::string, std::string> folderIDByPath;
    for (const auto& folder : folders) folderIDByPath[folder.managedPath] = folder.id;

    // Siblings are grouped by parent path, not by parent ID, because items are matched to their
    // folder through managed_path alone.
    std::map<std::string, std::vector<SortEntry>> groups;
    for (const auto& folder : folders) {
        // The folder "inbox" gets no rank of its own. It stays in folderIDByPath, so the items
        // inside it are still ranked and receive its ID as their parent.
        if (folder.managedPath == "inbox") continue;
        groups[parentPath(folder.managedPath)].push_back(
            {true, folder.id, lastComponent(folder.managedPath), std::nullopt});
    }
    // Rows are put straight into groups by the callback; its return value is a dummy and the
    // fetched result is dropped.
    db.fetchAll("SELECT id, managed_path, file_modified_at FROM items WHERE trashed_at IS NULL",
                [&groups](const sqlite::Row& row) {
                    const auto path = row.get<std::string>("managed_path");
                    groups[parentPath(path)].push_back({false, row.get<std::string>("id"), lastComponent(path),
                                                        row.get<std::optional<std::int64_t>>("file_modified_at")});
                    return 0;
                });

    // One statement per table and form, reused for every entry.
    auto rankStatement = [&db](const char* table, bool withParent) {
        // A table name cannot be a bound parameter, so it is joined into the text. The
        // placeholders are rank, then the parent ID if present, then the row ID, and the bindAll
        // calls below must keep that order.
        return db.prepare(std::string("UPDATE ") + table + " SET manual_sort_order = ?" +
                          (withParent ? ", manual_sort_parent_id = ?" : "") + " WHERE id = ?");
    };
    sqlite::Statement folderWithParent = rankStatement("managed_directories", true);
    sqlite::Statement folderAlone = rankStatement("managed_directories", false);
    sqlite::Statement itemWithParent = rankStatement("items", true);
    sqlite::Statement itemAlone = rankStatement("items", false);

    for (auto& [parent, entries] : groups) {
        std::sort(entries.begin(), entries.end(), entryPrecedes);
        // A parent path that matches no present folder takes the statements without a parent,
        // which leave manual_sort_parent_id NULL. The group is still ranked.
        const auto parentFolder = folderIDByPath.find(parent);
        // Ranks restart in every group, and folders and items share one sequence: two folders and
        // one item get 1, 2 and 3.
        double rank = 1;
        for (const auto& entry : entries) {
            if (parentFolder != folderIDByPath.end()) {
                sqlite::Statement& statement = entry.isFolder ? folderWithParent : itemWithParent;
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset has to come before bindAll.
                statement.reset();
                statement.bindAll(rank, parentFolder->second, entry.id).run();
            } else {
                sqlite::Statement& statement = entry.isFolder ? folderAlone : itemAlone;
                statement.reset();
                statement.bindAll(rank, entry.id).run();
            }
            rank += 1;
        }
    }
}

// Adds a cached folder size with two counters. Triggers raise recursive_size_revision on every
// present folder above a changed item. The counters start at 1 and 0, so they differ for every
// existing folder, and no size is computed here.
void migration33(sqlite::Connection& db, const MigrationContext&) {
    // Folder F contains path P: F is present and P begins with F's path followed by "/".
    auto contains = [](const std::string& path) {
        // The bare managed_path is the folder row being updated, while the path argument is a NEW
        // or OLD item column. For folder "docs", the path "docs/a/x.txt" matches because its first
        // five characters are "docs/"; "docs2/x.txt" gives "docs2" and does not. Comparing with
        // substr instead of LIKE keeps "%" and "_" in folder names from acting as wildcards.
        return "(length(" + path + ") > length(managed_path) AND substr(" + path +
               ", 1, length(managed_path) + 1) = managed_path || '/')";
    };
    // The text ends in an open AND, so whatever is appended must be one parenthesised term. A bare
    // OR would let its second half reach folders that are not present.
    const std::string raise = "UPDATE managed_directories SET recursive_size_revision = recursive_size_revision + 1"
                              " WHERE is_present = 1 AND ";
    // The update trigger joins the old and new paths in a single UPDATE, so a folder holding both
    // is raised once. Moving "docs/a/x" to "docs/b/x" raises "docs", "docs/a" and "docs/b" by one
    // each. Trashing an item matches only the OLD half and restoring it only the NEW half. IS NOT
    // also detects a change to or from NULL, which <> would miss.
    db.executeScript(
        "ALTER TABLE managed_directories ADD COLUMN recursive_size_bytes INTEGER"
        " CHECK (recursive_size_bytes IS NULL OR recursive_size_bytes >= 0);"
        "ALTER TABLE managed_directories ADD COLUMN recursive_size_revision INTEGER NOT NULL DEFAULT 1;"
        "ALTER TABLE managed_directories ADD COLUMN recursive_size_computed_revision INTEGER NOT NULL DEFAULT 0;"
        "CREATE INDEX directories_size_refresh_idx ON managed_directories"
        " (is_present, recursive_size_computed_revision, recursive_size_revision);"
        "CREATE TRIGGER directory_size_items_insert AFTER INSERT ON items WHEN NEW.trashed_at IS NULL BEGIN " +
        raise + contains("NEW.managed_path") +
        "; END;"
        "CREATE TRIGGER directory_size_items_delete AFTER DELETE ON items WHEN OLD.trashed_at IS NULL BEGIN " +
        raise + contains("OLD.managed_path") +
        "; END;"
        "CREATE TRIGGER directory_size_items_update AFTER UPDATE OF managed_path, size_bytes, trashed_at ON items"
        " WHEN OLD.managed_path IS NOT NEW.managed_path OR OLD.size_bytes IS NOT NEW.size_bytes"
        " OR OLD.trashed_at IS NOT NEW.trashed_at BEGIN " +
        raise + "((OLD.trashed_at IS NULL AND " + contains("OLD.managed_path") + ") OR (NEW.trashed_at IS NULL AND " +
        contains("NEW.managed_path") + ")); END;");
}

void migration34(sqlite::Connection& db, const MigrationContext&) {
    // Failures are counted in one row per share and ip_hash. With foreign keys enforced, deleting
    // a share also deletes its failure counters and security events.
    db.executeScript(R"sql(
CREATE TABLE share_packages (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 120),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    requires_password INTEGER NOT NULL DEFAULT 0 CHECK (requires_password IN (0, 1)),
    password_verifier BLOB,
    state TEXT NOT NULL CHECK (state IN ('active', 'locked', 'revoked')),
    failed_attempts_total INTEGER NOT NULL DEFAULT 0 CHECK (failed_attempts_total >= 0),
    locked_at INTEGER,
    lock_reason TEXT,
    manifest_version INTEGER NOT NULL DEFAULT 1,
    root_paths_json TEXT NOT NULL,
    manifest_json TEXT NOT NULL,
    total_bytes INTEGER NOT NULL DEFAULT 0 CHECK (total_bytes >= 0),
    file_count INTEGER NOT NULL DEFAULT 0 CHECK (file_count >= 0),
    folder_count INTEGER NOT NULL DEFAULT 0 CHECK (folder_count >= 0)
);
CREATE INDEX share_packages_state_expiry_idx ON share_packages (state, expires_at);

CREATE TABLE share_package_ip_failures (
    share_id TEXT NOT NULL REFERENCES share_packages (id) ON DELETE CASCADE,
    ip_hash TEXT NOT NULL,
    failure_count INTEGER NOT NULL DEFAULT 0 CHECK (failure_count >= 0),
    window_started_at INTEGER NOT NULL,
    blocked_until INTEGER,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (share_id, ip_hash)
);

CREATE TABLE share_security_events (
    id TEXT PRIMARY KEY NOT NULL,
    share_id TEXT NOT NULL REFERENCES share_packages (id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    occurred_at INTEGER NOT NULL,
    ip_hash TEXT,
    failure_count INTEGER,
    detail TEXT
);
CREATE INDEX share_security_events_share_idx ON share_security_events (share_id, occurred_at DESC);
)sql");
}

// The CASE branches are tested in order and read the values from before the update. Expiry comes
// first: an expired share keeps its locked_at and lock_reason even if it had a password. A revoked
// share with a password gets 'legacy_pin_requires_reset', because that test precedes the one on
// state. The old state column is left as it was.
void migration35(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
ALTER TABLE share_packages ADD COLUMN public_token TEXT;
ALTER TABLE share_packages ADD COLUMN pin TEXT;
ALTER TABLE share_packages ADD COLUMN credential_version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE share_packages ADD COLUMN lifecycle_state TEXT NOT NULL DEFAULT 'sharing'
    CHECK (lifecycle_state IN ('sharing', 'stopped', 'locked', 'expired'));
)sql");
    // Every share that asked for a password or was locked or revoked must be reset by its owner:
    // its old verifier is dropped and it stays locked until then.
    db.execute(R"sql(
UPDATE share_packages SET
    public_token = id,
    lifecycle_state = CASE
        WHEN expires_at <= ?1 THEN 'expired'
        WHEN requires_password = 1 OR state IN ('locked', 'revoked') THEN 'locked'
        ELSE 'sharing' END,
    locked_at = CASE
        WHEN expires_at <= ?1 THEN locked_at
        WHEN locked_at IS NULL AND (requires_password = 1 OR state IN ('locked', 'revoked')) THEN ?1
        ELSE locked_at END,
    lock_reason = CASE
        WHEN expires_at <= ?1 THEN lock_reason
        WHEN requires_password = 1 THEN 'legacy_pin_requires_reset'
        WHEN state = 'locked' THEN coalesce(lock_reason, 'password_attempt_limit')
        WHEN state = 'revoked' THEN 'legacy_revoked_requires_reset'
        ELSE lock_reason END,
    password_verifier = NULL
)sql",
               nowMilliseconds());
    // Built only after public_token has been filled from the primary key, whose values are
    // distinct. Rows with a NULL token would not collide, as SQLite treats NULLs in a unique index
    // as different.
    db.executeScript("CREATE UNIQUE INDEX share_packages_public_token_idx ON share_packages (public_token)");
}

void migration36(sqlite::Connection& db, const MigrationContext&) {
    // SQLite cannot alter a CHECK in place, so a further event type means rebuilding the table, as
    // migration 55 does.
    db.executeScript(R"sql(
CREATE TABLE share_access_events (
    id TEXT PRIMARY KEY NOT NULL,
    share_id TEXT NOT NULL REFERENCES share_packages (id) ON DELETE CASCADE,
    occurred_at INTEGER NOT NULL,
    remote_address TEXT NOT NULL,
    event_type TEXT NOT NULL
        CHECK (event_type IN ('page_view', 'pin_success', 'pin_failure', 'file_download', 'zip_download'))
);
CREATE INDEX share_access_events_share_idx ON share_access_events (share_id, occurred_at DESC);
)sql");
}

// Clears the per-address counters only; failed_attempts_total and the lock columns of
// share_packages are untouched.
void migration37(sqlite::Connection& db, const MigrationContext&) {
    db.execute("DELETE FROM share_package_ip_failures");
}

// Same statement as 37 under its own number, so a database already past 37 loses the counters
// gathered since then.
void migration38(sqlite::Connection& db, const MigrationContext&) {
    db.execute("DELETE FROM share_package_ip_failures");
}

}  // namespace tessaril::migrations
