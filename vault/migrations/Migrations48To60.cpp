// Migrations 48-60: model artifacts, reading state, analytics codes, reading voices, the tab session,
// semantic-link exclusions, share transfer metrics, graph collections, usage and built-in guides.

#include "vault/migrations/MigrationSupport_impl.hpp"

namespace tessaril::migrations {
namespace {

// One data-revision trigger per event, named table + "_backup_" + event.
void createBackupTriggers(sqlite::Connection& db, std::string_view table) {
    // For "speech_voices" this creates "speech_voices_backup_insert",
    // "speech_voices_backup_update" and "speech_voices_backup_delete". The table prefix keeps the
    // names apart, since trigger names are shared across the schema.
    for (std::string_view event : {"INSERT", "UPDATE", "DELETE"}) {
        std::string name = std::string(table) + "_backup_";
        // The arithmetic is right only for the letters A to Z, which is all the event names above
        // contain.
        for (char c : event) name += static_cast<char>(c - 'A' + 'a');
        createDataRevisionTrigger(db, name, event, table);
    }
}

// Used for both the seeded voice and the settings row that selects it; the two must match to
// satisfy the foreign key.
constexpr std::string_view builtInVoiceID = "00000000-0000-4000-8000-000000000001";

}  // namespace

void migration48(sqlite::Connection& db, const MigrationContext&) {
    // The path and fingerprint may be NULL, so an artifact can be recorded by model and revision
    // before it has an installed directory.
    db.executeScript(R"sql(
CREATE TABLE dependency_artifacts (
    artifact_id TEXT PRIMARY KEY NOT NULL,
    model_id TEXT NOT NULL,
    revision TEXT NOT NULL,
    installed_directory_path TEXT,
    manifest_fingerprint TEXT,
    updated_at INTEGER NOT NULL
);
)sql");
}

void migration49(sqlite::Connection& db, const MigrationContext&) {
    // Each item has at most one reading position, which disappears with the item.
    // local_preferences holds numbers: its REAL column turns a stored 1 into 1.0.
    db.executeScript(R"sql(
CREATE TABLE pdf_reading_positions (
    item_id TEXT PRIMARY KEY NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    page_index INTEGER NOT NULL CHECK (page_index >= 0),
    updated_at INTEGER NOT NULL
);
CREATE TABLE local_preferences (
    key TEXT PRIMARY KEY NOT NULL,
    value REAL NOT NULL
);
)sql");
}

void migration50(sqlite::Connection& db, const MigrationContext&) {
    // failure_id has no foreign key, so a code can outlive or precede whatever record it
    // describes.
    db.executeScript(R"sql(
CREATE TABLE analytics_error_codes (
    failure_id TEXT PRIMARY KEY NOT NULL,
    error_code TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql");
}

// Creates the voice tables and seeds one selected voice. The backup triggers come last, so the
// seed rows do not fire them. speech_voice_deletions gets none.
void migration51(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
CREATE TABLE speech_voices (
    id TEXT PRIMARY KEY NOT NULL,
    display_name TEXT NOT NULL,
    normalized_name TEXT NOT NULL UNIQUE,
    is_user_named INTEGER NOT NULL DEFAULT 1,
    audio_relative_path TEXT,
    audio_sha256 TEXT,
    recording_language TEXT NOT NULL,
    prompt_text TEXT NOT NULL,
    prompt_version INTEGER NOT NULL DEFAULT 1,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    audio_data BLOB,
    needs_materialization INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE speech_voice_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    selected_voice_id TEXT NOT NULL REFERENCES speech_voices (id)
);
CREATE TABLE speech_voice_deletions (
    id TEXT PRIMARY KEY NOT NULL
);
)sql");
    // This row takes '__builtin__' in the UNIQUE normalized_name column, so no other voice can use
    // that name. It has no audio, and both timestamps are 0.
    db.execute("INSERT INTO speech_voices (id, display_name, normalized_name, is_user_named, recording_language,"
               " prompt_text, created_at, updated_at) VALUES (?, 'Default voice', '__builtin__', 0, 'en', '', 0, 0)",
               builtInVoiceID);
    // The CHECK on id allows only this one row. It references the voice inserted just before, so
    // the order of the two inserts matters when foreign keys are enforced; a selected voice then
    // cannot be deleted until another is chosen.
    db.execute("INSERT INTO speech_voice_settings (id, selected_voice_id) VALUES (1, ?)", builtInVoiceID);
    createBackupTriggers(db, "speech_voices");
    createBackupTriggers(db, "speech_voice_settings");
}

void migration52(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript("ALTER TABLE backup_key_state ADD COLUMN key_missing INTEGER NOT NULL DEFAULT 0");
}

void migration53(sqlite::Connection& db, const MigrationContext&) {
    // The CHECK limits the table to one row, so saving a session replaces the earlier payload.
    db.executeScript(R"sql(
CREATE TABLE document_tab_session (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    payload BLOB NOT NULL
);
)sql");
}

void migration54(sqlite::Connection& db, const MigrationContext&) {
    // A pair is stored once, with the smaller ID as source: a link between "b" and "a" is written
    // as ("a", "b"). The strict comparison also rules out linking an item to itself. The primary
    // key serves lookups by source, and the extra index serves those by target, including the
    // cascade when that item is deleted.
    db.executeScript(R"sql(
CREATE TABLE semantic_link_exclusions (
    source_item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    target_item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (source_item_id, target_item_id),
    CHECK (source_item_id < target_item_id)
);
CREATE INDEX semantic_link_exclusions_target_idx ON semantic_link_exclusions (target_item_id);

CREATE TABLE semantic_link_pair_jobs (
    source_item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    target_item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    requested_revision INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'retry_wait', 'succeeded', 'failed')),
    next_attempt_at INTEGER NOT NULL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    runner_id TEXT,
    lease_expires_at INTEGER,
    last_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (source_item_id, target_item_id),
    CHECK (source_item_id < target_item_id)
);
CREATE INDEX semantic_link_pair_jobs_queue_idx ON semantic_link_pair_jobs (status, next_attempt_at, created_at);
)sql");
    // Exclusions are watched for inserts and deletes only. The pair jobs get no trigger, so queue
    // activity does not raise the data revision.
    createDataRevisionTrigger(db, "semantic_exclusions_backup_insert", "INSERT", "semantic_link_exclusions");
    createDataRevisionTrigger(db, "semantic_exclusions_backup_delete", "DELETE", "semantic_link_exclusions");
}

// Rebuilds the table to admit 'file_preview' in the CHECK. Events copied over have NULL
// duration_ms and bytes_sent. Dropping the old table also removes its index and frees the name, so
// the index is created again at the end.
void migration55(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
CREATE TABLE share_access_events_new (
    id TEXT PRIMARY KEY NOT NULL,
    share_id TEXT NOT NULL REFERENCES share_packages (id) ON DELETE CASCADE,
    occurred_at INTEGER NOT NULL,
    remote_address TEXT NOT NULL,
    event_type TEXT NOT NULL CHECK (event_type IN ('page_view', 'pin_success', 'pin_failure', 'file_download',
        'zip_download', 'file_preview')),
    duration_ms INTEGER,
    bytes_sent INTEGER
);
INSERT INTO share_access_events_new (id, share_id, occurred_at, remote_address, event_type)
    SELECT id, share_id, occurred_at, remote_address, event_type FROM share_access_events;
DROP TABLE share_access_events;
ALTER TABLE share_access_events_new RENAME TO share_access_events;
CREATE INDEX share_access_events_share_idx ON share_access_events (share_id, occurred_at DESC);
)sql");
}

void migration56(sqlite::Connection& db, const MigrationContext&) {
    // An item is in one place at most: in a group, with a group_id, or in the stash, without one.
    // RESTRICT makes a group keep its row while items are placed in it; setting group_id to NULL
    // instead would break the last CHECK.
    db.executeScript(R"sql(
CREATE TABLE graph_groups (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL CHECK (trim(name) <> ''),
    x REAL NOT NULL,
    y REAL NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE graph_item_placements (
    item_id TEXT PRIMARY KEY NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    location TEXT NOT NULL CHECK (location IN ('group', 'stash')),
    group_id TEXT REFERENCES graph_groups (id) ON DELETE RESTRICT,
    sort_key INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    CHECK ((location = 'group' AND group_id IS NOT NULL) OR (location = 'stash' AND group_id IS NULL))
);
CREATE INDEX graph_item_placements_group_order_idx ON graph_item_placements (group_id, sort_key, item_id);
)sql");
    // The last three tables are not created here and must already exist, since SQLite refuses a
    // trigger on a missing table.
    for (std::string_view table :
         {"graph_groups", "graph_item_placements", "graph_node_positions", "graph_camera_state", "item_importance"})
        createBackupTriggers(db, table);
}

void migration57(sqlite::Connection& db, const MigrationContext&) {
    // The constant defaults fill existing voices, including the built-in one, and let NOT NULL
    // columns be added to a table with rows.
    db.executeScript(R"sql(
ALTER TABLE speech_voices ADD COLUMN reference_text TEXT NOT NULL DEFAULT '';
ALTER TABLE speech_voices ADD COLUMN voice_speed TEXT NOT NULL DEFAULT 'normal';
ALTER TABLE speech_voices ADD COLUMN voice_pause TEXT NOT NULL DEFAULT 'original';
)sql");
}

void migration58(sqlite::Connection& db, const MigrationContext&) {
    // page_index counts from zero, so a document of 10 pages accepts 0 to 9. An item has a single
    // row, and content_version tells which version its page numbers belong to.
    db.executeScript(R"sql(
CREATE TABLE document_reading_progress (
    item_id TEXT PRIMARY KEY REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL,
    page_index INTEGER NOT NULL CHECK (page_index >= 0),
    page_count INTEGER NOT NULL,
    CHECK (page_count > 0 AND page_index < page_count)
);
)sql");
}

void migration59(sqlite::Connection& db, const MigrationContext&) {
    // Items already in the vault start at 0 views.
    db.executeScript("ALTER TABLE items ADD COLUMN views INTEGER NOT NULL DEFAULT 0 CHECK (views >= 0)");
    createDataRevisionTrigger(db, "backup_item_usage_update", "UPDATE OF views, last_opened_at", "items");
}

void migration60(sqlite::Connection& db, const MigrationContext& context) {
    // Deleting a guide's item only clears item_id. The guide_key row remains, so a guide that was
    // added and later deleted still has an entry.
    db.executeScript(R"sql(
CREATE TABLE bundled_user_guides (
    guide_key TEXT PRIMARY KEY NOT NULL,
    item_id TEXT REFERENCES items (id) ON DELETE SET NULL
);
CREATE TABLE bundled_guide_setup (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    language TEXT,
    completed INTEGER NOT NULL CHECK (completed IN (0, 1))
);
)sql");
    // With a setup language the row starts as unfinished and keeps that language. Without one it
    // is stored as already completed, with no language. Either way the row with id 1 exists
    // afterwards.
    if (context.setupLanguage)
        db.execute("INSERT INTO bundled_guide_setup (id, language, completed) VALUES (1, ?, 0)", *context.setupLanguage);
    else
        db.execute("INSERT INTO bundled_guide_setup (id, language, completed) VALUES (1, NULL, 1)");
}

}  // namespace tessaril::migrations
