// Migrations 20-31: backup keys, targets, the change inbox and its triggers, the data revision,
// graph positions, managed folders and the recovery gate.

#include "vault/migrations/MigrationSupport_impl.hpp"

namespace tessaril::migrations {
namespace {

// One backup event per change (deduplicated by its key) and one inbox row per enabled target.
// `key`, `kind`, `item`, `version` and `time` are SQL expressions over NEW or OLD.
std::string backupEventSQL(const std::string& key, const std::string& kind, const std::string& item,
                           const std::string& version, const std::string& time) {
    // The event id is random and made inside the first insert, so the second statement finds the
    // event again by its key. That also works when the first insert was ignored: an enabled target
    // that lacks the event then still gets its row, and one that has it is skipped by the primary
    // key. Two enabled targets give one event and two inbox rows. Each part of the key must be
    // non-null, because || with a NULL yields NULL and OR IGNORE would then drop the event
    // silently.
    return "INSERT OR IGNORE INTO backup_events (id, dedupe_key, event_kind, item_id, content_version, created_at)"
           " VALUES (lower(hex(randomblob(16))), " + key + ", " + kind + ", " + item + ", " + version + ", " + time +
           ");"
           " INSERT OR IGNORE INTO backup_target_inbox (target_id, event_id, state, attempt_count, next_attempt_at,"
           " lease_expires_at, last_error, created_at, updated_at)"
           " SELECT t.id, e.id, 'pending', 0, " + time + ", NULL, NULL, " + time + ", " + time +
           " FROM backup_targets t, backup_events e WHERE t.enabled = 1 AND e.dedupe_key = " + key + ";";
}

}  // namespace

void migration20(sqlite::Connection& db, const MigrationContext&) {
    // The CHECK allows a single row, and none is inserted here, so a reader must cope with an
    // empty table.
    db.executeScript(R"sql(
CREATE TABLE backup_key_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    master_key_id TEXT NOT NULL UNIQUE,
    recovery_key_format TEXT NOT NULL,
    recovery_key_backed_up INTEGER NOT NULL DEFAULT 0 CHECK (recovery_key_backed_up IN (0, 1)),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql");
}

void migration21(sqlite::Connection& db, const MigrationContext&) {
    // type is UNIQUE, so there can be one target of each type. enabled and status are independent:
    // the event triggers test enabled alone, so an enabled target that is 'inaccessible' still
    // collects inbox rows.
    db.executeScript(R"sql(
CREATE TABLE backup_targets (
    id TEXT PRIMARY KEY NOT NULL,
    type TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    location_hint TEXT,
    configuration_version INTEGER NOT NULL CHECK (configuration_version >= 1),
    configuration_data BLOB NOT NULL,
    credential_ref TEXT,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    status TEXT NOT NULL DEFAULT 'ready' CHECK (status IN ('ready', 'inaccessible', 'identity_mismatch', 'error')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_success_at INTEGER,
    last_error TEXT
);
CREATE INDEX backup_targets_enabled_idx ON backup_targets (enabled, type);
)sql");
}

void migration22(sqlite::Connection& db, const MigrationContext&) {
    // item_id has no foreign key in these tables, so a 'delete' event and the backed-up state can
    // outlive the item. Inbox rows do go with their target or event through the cascades. The
    // inbox has no state for finished work.
    db.executeScript(R"sql(
CREATE TABLE backup_events (
    id TEXT PRIMARY KEY NOT NULL,
    dedupe_key TEXT NOT NULL UNIQUE,
    event_kind TEXT NOT NULL CHECK (event_kind IN ('upsert', 'delete')),
    item_id TEXT NOT NULL,
    content_version INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE backup_target_inbox (
    target_id TEXT NOT NULL REFERENCES backup_targets (id) ON DELETE CASCADE,
    event_id TEXT NOT NULL REFERENCES backup_events (id) ON DELETE CASCADE,
    state TEXT NOT NULL CHECK (state IN ('pending', 'processing', 'failed')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL,
    lease_expires_at INTEGER,
    last_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (target_id, event_id)
);
CREATE INDEX backup_target_inbox_claim_idx ON backup_target_inbox (target_id, state, next_attempt_at);
CREATE TABLE backup_item_state (
    target_id TEXT NOT NULL REFERENCES backup_targets (id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    content_version INTEGER NOT NULL,
    managed_path TEXT NOT NULL,
    encrypted_path TEXT NOT NULL,
    plaintext_size INTEGER NOT NULL,
    plaintext_sha256 BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (target_id, item_id)
);
CREATE INDEX backup_item_state_path_idx ON backup_item_state (target_id, managed_path);
)sql");
}

void migration23(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
CREATE TABLE backup_repository_state (
    target_id TEXT PRIMARY KEY NOT NULL REFERENCES backup_targets (id) ON DELETE CASCADE,
    repository_id TEXT NOT NULL UNIQUE,
    vault_id TEXT NOT NULL,
    key_id TEXT NOT NULL,
    format_version INTEGER NOT NULL,
    container_format TEXT NOT NULL,
    manifest_format TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql");

    // For item a at version 3 this starts 'item:a:3:' and goes on with the path and updated_at.
    // Name, meaning and favorite are not part of the key, so a writer that changes one of them
    // must also change updated_at, or the event counts as a duplicate and is ignored.
    const std::string newKey = "'item:' || NEW.id || ':' || NEW.content_version || ':' || NEW.managed_path || ':' ||"
                               " NEW.updated_at";
    // The kind goes into the key as well as the event, so trashing and restoring an item with the
    // same updated_at still give two events.
    const std::string updateKind = "(CASE WHEN NEW.trashed_at IS NULL THEN 'upsert' ELSE 'delete' END)";
    // The own prefix keeps a purge apart from the 'delete' event that trashing the item produced
    // at the same version and time.
    const std::string purgeKey = "'purge:' || OLD.id || ':' || OLD.content_version || ':' || OLD.updated_at";
    // created_at is in the key so that adding the same tag again later makes a new event.
    const std::string tagKey = "'tag-add:' || NEW.item_id || ':' || NEW.tag_id || ':' || NEW.created_at";
    // item_tags holds no content version, so it is looked up from the item, which the trigger's
    // WHEN has shown to exist.
    const std::string tagItemVersion = "(SELECT content_version FROM items WHERE id = NEW.item_id)";

    // UPDATE OF fires when a column is assigned, even with its old value, so the WHEN compares old
    // and new. It uses IS NOT because trashed_at is often NULL, and NULL <> 5 would not count as
    // true.
    db.executeScript(
        "CREATE TRIGGER backup_item_insert AFTER INSERT ON items WHEN NEW.trashed_at IS NULL BEGIN " +
        backupEventSQL(newKey + " || ':upsert'", "'upsert'", "NEW.id", "NEW.content_version", "NEW.updated_at") +
        " END;"
        "CREATE TRIGGER backup_item_update AFTER UPDATE OF content_version, managed_path, name, meaning, favorite,"
        " trashed_at ON items WHEN OLD.content_version IS NOT NEW.content_version"
        " OR OLD.managed_path IS NOT NEW.managed_path OR OLD.name IS NOT NEW.name OR OLD.meaning IS NOT NEW.meaning"
        " OR OLD.favorite IS NOT NEW.favorite OR OLD.trashed_at IS NOT NEW.trashed_at BEGIN " +
        backupEventSQL(newKey + " || ':' || " + updateKind, updateKind, "NEW.id", "NEW.content_version",
                       "NEW.updated_at") +
        " END;"
        "CREATE TRIGGER backup_item_delete BEFORE DELETE ON items BEGIN " +
        backupEventSQL(purgeKey, "'delete'", "OLD.id", "OLD.content_version", "OLD.updated_at") +
        " END;"
        "CREATE TRIGGER backup_item_tag_insert AFTER INSERT ON item_tags"
        " WHEN EXISTS (SELECT 1 FROM items WHERE id = NEW.item_id AND trashed_at IS NULL) BEGIN " +
        backupEventSQL(tagKey, "'upsert'", "NEW.item_id", tagItemVersion, "NEW.created_at") + " END;");
}

void migration24(sqlite::Connection& db, const MigrationContext&) {
    // Existing rows get 0 from the default, which is not a measured size.
    db.executeScript("ALTER TABLE backup_item_state ADD COLUMN encrypted_size INTEGER NOT NULL DEFAULT 0");
}

void migration25(sqlite::Connection& db, const MigrationContext&) {
    // The data starts at revision 1 and each existing repository at published revision 0, so they
    // begin as behind the data.
    db.executeScript(R"sql(
CREATE TABLE backup_data_revision (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    revision INTEGER NOT NULL DEFAULT 1
);
INSERT INTO backup_data_revision (id, revision) VALUES (1, 1);
ALTER TABLE backup_repository_state ADD COLUMN published_data_revision INTEGER NOT NULL DEFAULT 0;
)sql");

    struct Trigger {
        const char* table;
        const char* event;
        const char* columns;  // for UPDATE: the columns whose assignment raises the revision
    };
    // The column list decides which item edits count as new data. last_opened_at and the semantic
    // link columns are absent, so opening a file or rebuilding links does not raise the revision.
    // A new column that belongs in a backup has to be added here.
    constexpr Trigger triggers[] = {
        {"items", "INSERT", nullptr},
        {"items", "DELETE", nullptr},
        {"items", "UPDATE",
         "name, managed_path, path_key, original_path, placement_kind, content_version, file_created_at,"
         " file_modified_at, meaning, meaning_updated_at, favorite, captured_at, pixel_width, pixel_height,"
         " trashed_at"},
        {"tags", "INSERT", nullptr},
        {"tags", "UPDATE", nullptr},
        {"tags", "DELETE", nullptr},
        {"item_tags", "INSERT", nullptr},
        {"item_tags", "DELETE", nullptr},
        {"links", "INSERT", nullptr},
        {"links", "DELETE", nullptr},
    };
    for (const Trigger& trigger : triggers) {
        std::string event = trigger.event;
        // The name is complete before the column list is appended to event, so it stays short:
        // backup_data_items_update.
        std::string name = std::string("backup_data_") + trigger.table + "_";
        // This arithmetic holds for the letters A to Z alone, so event names in the table must be
        // plain upper case.
        for (char c : event) name += static_cast<char>(c - 'A' + 'a');
        if (trigger.columns) event += std::string(" OF ") + trigger.columns;
        createDataRevisionTrigger(db, name, event, trigger.table);
    }
}

void migration26(sqlite::Connection& db, const MigrationContext&) {
    // Neither table gets a data revision trigger here, so moving a node or the camera does not
    // count as new data. No camera row is inserted.
    db.executeScript(R"sql(
CREATE TABLE graph_node_positions (
    item_id TEXT PRIMARY KEY NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    x REAL NOT NULL,
    y REAL NOT NULL
);
CREATE TABLE graph_camera_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    x REAL NOT NULL,
    y REAL NOT NULL,
    scale REAL NOT NULL CHECK (scale > 0)
);
)sql");
}

void migration27(sqlite::Connection& db, const MigrationContext&) {
    // The unique index covers present folders alone: a row with is_present = 0 may keep a path_key
    // that a new folder uses again. parent_id has no cascade, so with foreign keys enforced a
    // parent can't be deleted while children name it.
    db.executeScript(R"sql(
CREATE TABLE managed_directories (
    id TEXT PRIMARY KEY NOT NULL,
    parent_id TEXT REFERENCES managed_directories (id),
    managed_path TEXT NOT NULL,
    path_key TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    is_present INTEGER NOT NULL DEFAULT 1 CHECK (is_present IN (0, 1))
);
CREATE UNIQUE INDEX managed_directories_present_path_idx ON managed_directories (path_key) WHERE is_present = 1;
)sql");
    createDataRevisionTrigger(db, "backup_data_managed_directories_insert", "INSERT", "managed_directories");
    // Clearing is_present is an update and raises the revision, so a folder marked as gone is
    // noticed. A change of updated_at alone is not.
    createDataRevisionTrigger(db, "backup_data_managed_directories_update",
                              "UPDATE OF parent_id, managed_path, path_key, is_present", "managed_directories");
}

void migration28(sqlite::Connection& db, const MigrationContext&) {
    // The row is inserted at once, so later updates with id = 1 find it. An extra decrement of
    // active_runs below 0 fails the CHECK.
    db.executeScript(R"sql(
CREATE TABLE backup_recovery_control (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL,
    paused INTEGER NOT NULL CHECK (paused IN (0, 1)),
    requested INTEGER NOT NULL DEFAULT 0 CHECK (requested IN (0, 1)),
    owner_run_id TEXT NOT NULL,
    active_runs INTEGER NOT NULL DEFAULT 0 CHECK (active_runs >= 0)
);
INSERT INTO backup_recovery_control (id, generation, paused, requested, owner_run_id, active_runs)
    VALUES (1, 0, 0, 0, '', 0);
)sql");
}

void migration29(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript("ALTER TABLE backup_repository_state ADD COLUMN last_commit_id TEXT");
}

void migration30(sqlite::Connection& db, const MigrationContext&) {
    // The file columns may be NULL here, unlike in backup_item_state, which leaves room for a
    // 'delete' that has no file data. The key allows one staged operation per item and target, so
    // a later one must replace the earlier.
    db.executeScript(R"sql(
CREATE TABLE backup_staged_item_state (
    target_id TEXT NOT NULL REFERENCES backup_targets (id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
    content_version INTEGER,
    managed_path TEXT,
    encrypted_path TEXT,
    plaintext_size INTEGER,
    encrypted_size INTEGER,
    plaintext_sha256 BLOB,
    updated_at INTEGER,
    PRIMARY KEY (target_id, item_id)
);
)sql");
}

void migration31(sqlite::Connection& db, const MigrationContext&) {
    struct Repair {
        const char* column;
        const char* definition;
    };
    // Each definition needs a non-null default, as SQLite can't add a NOT NULL column without one.
    constexpr Repair repairs[] = {
        {"requested", "requested INTEGER NOT NULL DEFAULT 0 CHECK (requested IN (0, 1))"},
        {"owner_run_id", "owner_run_id TEXT NOT NULL DEFAULT ''"},
        {"active_runs", "active_runs INTEGER NOT NULL DEFAULT 0 CHECK (active_runs >= 0)"},
    };
    // Columns are tested one by one, so a table that lacks just active_runs gains that column and
    // keeps the values of the others. With all three present nothing changes.
    for (const Repair& repair : repairs) {
        if (!hasColumn(db, "backup_recovery_control", repair.column))
            db.executeScript(std::string("ALTER TABLE backup_recovery_control ADD COLUMN ") + repair.definition);
    }
}

}  // namespace tessaril::migrations
