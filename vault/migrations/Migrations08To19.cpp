// Migrations 8-19: parser runs, organisation tables, trash, importance, image facts, semantic links
// and visual descriptions.

#include "vault/migrations/MigrationSupport_impl.hpp"

#include "vault/index/ImageCaptureDate.hpp"
#include "vault/index/SemanticLinkInput.hpp"

namespace tessaril::migrations {
namespace {

// The four statements that mark an item dirty for importance scoring; `item` is an SQL expression.
std::string markImportanceDirtySQL(const std::string& item) {
    // The order matters. The revision rises first, so a new row reads the raised value. changes()
    // must be read straight after the INSERT OR IGNORE: it gives 1 for a new row and 0 for an
    // ignored one, so pending_count counts distinct dirty items. From revision 7, a first change
    // adds the row at 8 and one pending; a second moves the row to 9 and leaves pending alone.
    return "UPDATE importance_state SET input_revision = input_revision + 1 WHERE id = 1;"
           " INSERT OR IGNORE INTO importance_dirty (item_id, latest_revision)"
           " SELECT " + item + ", input_revision FROM importance_state WHERE id = 1;"
           " UPDATE importance_state SET pending_count = pending_count + changes() WHERE id = 1;"
           " UPDATE importance_dirty SET latest_revision = (SELECT input_revision FROM importance_state WHERE id = 1)"
           " WHERE item_id = " + item + ";";
}

// The link triggers raise the revision once per link and mark both of its items.
std::string markLinkItemsDirtySQL(const std::string& source, const std::string& target) {
    // Each insert has its own pending_count update right behind it, since changes() reports just
    // the latest statement; one shared update after both inserts would miss the source item. If
    // one end is already dirty, pending rises by 1, and both rows still end at the same new
    // revision.
    return "UPDATE importance_state SET input_revision = input_revision + 1 WHERE id = 1;"
           " INSERT OR IGNORE INTO importance_dirty (item_id, latest_revision)"
           " SELECT " + source + ", input_revision FROM importance_state WHERE id = 1;"
           " UPDATE importance_state SET pending_count = pending_count + changes() WHERE id = 1;"
           " INSERT OR IGNORE INTO importance_dirty (item_id, latest_revision)"
           " SELECT " + target + ", input_revision FROM importance_state WHERE id = 1;"
           " UPDATE importance_state SET pending_count = pending_count + changes() WHERE id = 1;"
           " UPDATE importance_dirty SET latest_revision = (SELECT input_revision FROM importance_state WHERE id = 1)"
           " WHERE item_id IN (" + source + ", " + target + ");";
}

// Adds no dirty rows, as the flag covers all items at once. The revision still rises, so this
// change can be told from the state before it.
constexpr const char* fullRebuildSQL =
    "UPDATE importance_state SET input_revision = input_revision + 1, full_rebuild_required = 1 WHERE id = 1;";

// The evidence a visual description gives, in the form that the database's shape allows.
struct VisualForms {
    // True when item_localized_properties exists. The SQL built below must name tables of the
    // right shape, because SQLite refuses to prepare a statement that names a missing table.
    bool localized;

    // The alias must be the name by which the enclosing statement knows items: i in a SELECT with
    // that alias, items in an UPDATE without one.
    std::string evidence(std::string_view alias) const {
        const std::string a(alias);
        if (localized)
            return "EXISTS (SELECT 1 FROM item_localized_properties ve WHERE ve.item_id = " + a +
                   ".id AND ve.content_version = " + a +
                   ".content_version AND ve.property_key = 'visual_description' AND trim(ve.value_text) <> '')";
        // source_signature can be NULL, and NULL = requested_signature is not true, so a row
        // without a source signature fails here just as one with a differing signature does.
        return "EXISTS (SELECT 1 FROM visual_descriptions ve WHERE ve.item_id = " + a + ".id AND ve.content_version = " +
               a + ".content_version AND ve.status = 'ready' AND ve.source_signature = ve.requested_signature"
               " AND trim(coalesce(ve.description_text, '')) <> '')";
    }
    // Without localized properties, the newest summary from an active generation for the current
    // content version wins, and coalesce turns a missing one into an empty string.
    std::string summaryText(std::string_view alias) const {
        if (localized) return localizedTextsSQL(alias, "automatic_summary");
        const std::string a(alias);
        return "coalesce((SELECT s.summary_text FROM item_summaries s"
               " JOIN summary_generations g ON g.id = s.generation_id AND g.is_active = 1"
               " WHERE s.item_id = " + a + ".id AND s.content_version = " + a +
               ".content_version ORDER BY s.created_at DESC LIMIT 1), '')";
    }
    std::string visualText(std::string_view alias) const {
        if (localized) return localizedTextsSQL(alias, "visual_description");
        const std::string a(alias);
        return "coalesce((SELECT vt.description_text FROM visual_descriptions vt WHERE vt.item_id = " + a +
               ".id AND vt.content_version = " + a +
               ".content_version AND vt.status = 'ready' AND vt.source_signature = vt.requested_signature), '')";
    }
    std::string linkInput(std::string_view alias) const {
        return localized ? semanticLinkInputSQL(alias, true) : legacySemanticLinkInputSQL(alias, true);
    }
};

}  // namespace

// In links the smaller id must be the source, which stores a pair once and rejects a link from an
// item to itself: (a, b) passes and (b, a) fails the CHECK. A writer has to sort the two ids
// first.
void migration08(sqlite::Connection& db, const MigrationContext&) {
    // SQLite needs a non-null default to add a NOT NULL column, so existing chunks become
    // 'content'. A CHECK that yields NULL passes, so a page_end without a page_start is accepted,
    // while pages 3 to 2 are rejected.
    db.executeScript(R"sql(
CREATE TABLE parser_runs (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    parser_kind TEXT NOT NULL,
    parser_version TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('running', 'succeeded', 'failed', 'cancelled')),
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    duration_ms INTEGER CHECK (duration_ms IS NULL OR duration_ms >= 0),
    quality_score REAL CHECK (quality_score IS NULL OR (quality_score >= 0 AND quality_score <= 1)),
    page_count INTEGER CHECK (page_count IS NULL OR page_count >= 1),
    fallback_reason TEXT,
    error_code TEXT,
    error_message TEXT,
    log_path TEXT
);
CREATE INDEX parser_runs_item_version_idx ON parser_runs (item_id, content_version DESC, started_at DESC);

ALTER TABLE chunks ADD COLUMN source_kind TEXT NOT NULL DEFAULT 'content'
    CHECK (source_kind IN ('content', 'ocr', 'sheet', 'table'));
ALTER TABLE chunks ADD COLUMN page_start INTEGER CHECK (page_start IS NULL OR page_start >= 0);
ALTER TABLE chunks ADD COLUMN page_end INTEGER CHECK (page_end IS NULL OR page_end >= page_start);
ALTER TABLE chunks ADD COLUMN sheet_name TEXT;
ALTER TABLE chunks ADD COLUMN cell_range TEXT;

CREATE TABLE tags (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    normalized_name TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL
);
CREATE TABLE item_tags (
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (item_id, tag_id)
);
CREATE INDEX item_tags_tag_idx ON item_tags (tag_id, item_id);

CREATE TABLE links (
    id TEXT PRIMARY KEY NOT NULL,
    source_item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    target_item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    link_kind TEXT NOT NULL DEFAULT 'manual' CHECK (link_kind = 'manual'),
    created_at INTEGER NOT NULL,
    CHECK (source_item_id < target_item_id),
    UNIQUE (source_item_id, target_item_id, link_kind)
);
CREATE INDEX links_target_idx ON links (target_item_id, source_item_id);
)sql");
}

void migration09(sqlite::Connection& db, const MigrationContext&) {
    // SQLite uses a partial index when the query's own conditions imply the index's WHERE, so a
    // favourites query must itself say trashed_at IS NULL and favorite = 1 to profit from the
    // first one.
    db.executeScript(R"sql(
CREATE INDEX items_favorite_idx ON items (file_modified_at DESC, imported_at DESC)
    WHERE trashed_at IS NULL AND favorite = 1;
CREATE INDEX items_recent_idx ON items (last_opened_at DESC)
    WHERE trashed_at IS NULL AND last_opened_at IS NOT NULL;
)sql");
}

void migration10(sqlite::Connection& db, const MigrationContext&) {
    // One entry can cover many items, so the item ids stand in their own table. Deleting an entry
    // cascades to its trash_entry_items rows and leaves the items themselves in place.
    db.executeScript(R"sql(
CREATE TABLE trash_entries (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    original_path TEXT NOT NULL,
    is_directory INTEGER NOT NULL CHECK (is_directory IN (0, 1)),
    trashed_at INTEGER NOT NULL,
    purge_after INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('prepared', 'trashed', 'restoring', 'purging')),
    restore_path TEXT
);
CREATE INDEX trash_entries_expiration_idx ON trash_entries (state, purge_after);
CREATE TABLE trash_entry_items (
    entry_id TEXT NOT NULL REFERENCES trash_entries (id) ON DELETE CASCADE,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    PRIMARY KEY (entry_id, item_id)
);
)sql");
}

void migration11(sqlite::Connection& db, const MigrationContext&) {
    // Existing items start with a NULL score and wait for the full rebuild that the state row asks
    // for. An item inserted later gets a first score from the trigger: 0.1 plain, 0.4 as a
    // favourite, 0.45 as a favourite with a non-blank meaning. Changed weights must stay above 0
    // and at most 1, or the CHECK makes inserting an item fail.
    db.executeScript(R"sql(
CREATE TABLE item_importance (
    item_id TEXT PRIMARY KEY NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    raw_score REAL CHECK (raw_score IS NULL OR (raw_score > 0 AND raw_score <= 1)),
    algorithm_version INTEGER NOT NULL DEFAULT 1,
    computed_revision INTEGER NOT NULL DEFAULT 0,
    computed_at INTEGER
);
CREATE INDEX item_importance_invalid_idx ON item_importance (item_id)
    WHERE raw_score IS NULL OR raw_score <= 0 OR raw_score > 1;
INSERT INTO item_importance (item_id, raw_score) SELECT id, NULL FROM items;

CREATE TABLE importance_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    algorithm_version INTEGER NOT NULL,
    input_revision INTEGER NOT NULL DEFAULT 0,
    completed_revision INTEGER NOT NULL DEFAULT 0,
    pending_count INTEGER NOT NULL DEFAULT 0,
    full_rebuild_required INTEGER NOT NULL DEFAULT 1 CHECK (full_rebuild_required IN (0, 1))
);
INSERT INTO importance_state (id, algorithm_version, input_revision, completed_revision, pending_count,
    full_rebuild_required) VALUES (1, 1, 0, 0, 0, 1);

CREATE TABLE importance_dirty (
    item_id TEXT PRIMARY KEY NOT NULL,
    latest_revision INTEGER NOT NULL
);

CREATE TRIGGER importance_new_item AFTER INSERT ON items BEGIN
    INSERT INTO item_importance (item_id, raw_score)
    VALUES (NEW.id, 0.1 + 0.3 * NEW.favorite + 0.05 * (CASE WHEN trim(NEW.meaning) <> '' THEN 1 ELSE 0 END));
END;
)sql");

    // The item and tag triggers look for a change of state, not for each write. Meaning counts as
    // blank or not blank, so 'cat' to 'dog' marks nothing. The count after an insert includes the
    // new tag, so 1 means the item's first tag. Edits to a trashed item's favorite or meaning are
    // skipped; restoring it requests a full rebuild, which covers them.
    db.executeScript(
        "CREATE TRIGGER importance_item_inputs AFTER UPDATE OF favorite, meaning ON items"
        " WHEN NEW.trashed_at IS NULL AND (OLD.favorite IS NOT NEW.favorite"
        " OR (trim(OLD.meaning) <> '') IS NOT (trim(NEW.meaning) <> '')) BEGIN " +
        markImportanceDirtySQL("NEW.id") + " END;"
        "CREATE TRIGGER importance_item_trash AFTER UPDATE OF trashed_at ON items"
        " WHEN (OLD.trashed_at IS NULL) <> (NEW.trashed_at IS NULL) BEGIN " + std::string(fullRebuildSQL) + " END;"
        "CREATE TRIGGER importance_item_delete AFTER DELETE ON items BEGIN " + std::string(fullRebuildSQL) + " END;"
        "CREATE TRIGGER importance_tag_added AFTER INSERT ON item_tags"
        " WHEN (SELECT count(*) FROM item_tags WHERE item_id = NEW.item_id) = 1 BEGIN " +
        markImportanceDirtySQL("NEW.item_id") + " END;"
        "CREATE TRIGGER importance_tag_removed AFTER DELETE ON item_tags"
        " WHEN NOT EXISTS (SELECT 1 FROM item_tags WHERE item_id = OLD.item_id) BEGIN " +
        markImportanceDirtySQL("OLD.item_id") + " END;"
        "CREATE TRIGGER importance_link_added AFTER INSERT ON links BEGIN " +
        markLinkItemsDirtySQL("(SELECT source_item_id FROM links WHERE id = NEW.id)",
                              "(SELECT target_item_id FROM links WHERE id = NEW.id)") +
        " END;"
        "CREATE TRIGGER importance_link_removed AFTER DELETE ON links BEGIN " +
        markLinkItemsDirtySQL("OLD.source_item_id", "OLD.target_item_id") + " END;");
}

void migration12(sqlite::Connection& db, const MigrationContext& context) {
    db.executeScript("ALTER TABLE items ADD COLUMN captured_at INTEGER;"
                     "CREATE INDEX items_captured_at_idx ON items (captured_at) WHERE captured_at IS NOT NULL;");

    struct Candidate {
        std::string id;
        std::string managedPath;
    };
    // The rows are read into memory before the updates to items begin. The placeholders must equal
    // the bound extensions in number, and lower() lets JPG match jpg.
    const auto candidates = db.fetchAll(
        "SELECT id, managed_path, file_extension FROM items WHERE trashed_at IS NULL AND item_kind = 'file'"
        " AND lower(file_extension) IN (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        [](const sqlite::Row& row) {
            return Candidate{row.get<std::string>("id"), row.get<std::string>("managed_path")};
        },
        "jpg", "jpeg", "heic", "heif", "png", "tif", "tiff", "webp", "gif", "bmp", "raw");

    // Normalising keeps a trailing slash, so /v/files/ would otherwise give the prefix /v/files//,
    // which no normalised path under it starts with.
    std::string filesRoot = context.filesURL.lexically_normal().string();
    while (filesRoot.size() > 1 && filesRoot.back() == '/') filesRoot.pop_back();
    // The slash at the end makes the test below work on whole directory names: /v/files2/a.jpg
    // does not start with /v/files/.
    const std::string prefix = filesRoot + "/";
    for (const auto& candidate : candidates) {
        // Normalising resolves .. parts before the comparison: ../other/a.jpg under /v/files
        // becomes /v/other/a.jpg and is skipped. An absolute managed path replaces the root when
        // joined, so it passes just when it lies under the root itself.
        const std::filesystem::path file = (std::filesystem::path(filesRoot) / candidate.managedPath).lexically_normal();
        if (file.string().rfind(prefix, 0) != 0) continue;
        // When no date comes back, captured_at stays NULL, which also keeps the row out of the
        // partial index.
        if (const auto captured = readImageCaptureDate(file))
            db.execute("UPDATE items SET captured_at = ? WHERE id = ?", *captured, candidate.id);
    }
}

void migration13(sqlite::Connection& db, const MigrationContext&) {
    // No files are read here, unlike in migration 12: existing items get NULL sizes and a scanned
    // flag of 0.
    db.executeScript(R"sql(
ALTER TABLE items ADD COLUMN pixel_width INTEGER;
ALTER TABLE items ADD COLUMN pixel_height INTEGER;
ALTER TABLE items ADD COLUMN image_dimensions_scanned INTEGER NOT NULL DEFAULT 0;
CREATE INDEX items_pixel_size_idx ON items (pixel_width, pixel_height) WHERE pixel_width IS NOT NULL;
)sql");
}

void migration14(sqlite::Connection& db, const MigrationContext&) {
    // Requested revision 1 against built revision 0 makes existing items start as out of date. A
    // job is keyed by its item, so a new request has to update that row, not add a second one.
    // Items and jobs have different status sets: 'clean' fails the CHECK on a job, and 'succeeded'
    // fails it on an item.
    db.executeScript(R"sql(
ALTER TABLE items ADD COLUMN semantic_link_status TEXT NOT NULL DEFAULT 'pending'
    CHECK (semantic_link_status IN ('pending', 'running', 'clean', 'failed'));
ALTER TABLE items ADD COLUMN semantic_link_requested_revision INTEGER NOT NULL DEFAULT 1;
ALTER TABLE items ADD COLUMN semantic_link_built_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE items ADD COLUMN embedding_snapshot_hash TEXT;
ALTER TABLE items ADD COLUMN embedding_tag_snapshot_json TEXT NOT NULL DEFAULT '[]';
CREATE INDEX items_semantic_link_status_idx ON items (semantic_link_status, trashed_at);

CREATE TABLE semantic_link_jobs (
    item_id TEXT PRIMARY KEY REFERENCES items (id) ON DELETE CASCADE,
    requested_revision INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'retry_wait', 'succeeded', 'failed')),
    priority INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    runner_id TEXT,
    lease_expires_at INTEGER,
    last_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX semantic_link_jobs_queue_idx ON semantic_link_jobs (status, next_attempt_at, priority DESC, created_at);

CREATE TABLE semantic_links (
    source_item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    target_item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    score REAL NOT NULL,
    item_score REAL NOT NULL,
    chunk_score REAL,
    tag_score REAL NOT NULL,
    evidence_json TEXT NOT NULL DEFAULT '{}',
    algorithm_version TEXT NOT NULL,
    embedding_generation_id TEXT NOT NULL REFERENCES embedding_generations (id),
    source_snapshot_hash TEXT NOT NULL,
    target_snapshot_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (source_item_id, target_item_id),
    CHECK (source_item_id < target_item_id)
);
CREATE INDEX semantic_links_target_idx ON semantic_links (target_item_id, source_item_id);
)sql");
    // Revision 1 matches the default just given to items. ?1 appears three times but is bound
    // once, so the job is due at once. Items without a current item embedding in the active
    // generation get no job here and stay 'pending'.
    db.execute("INSERT INTO semantic_link_jobs (item_id, requested_revision, status, next_attempt_at, created_at,"
               " updated_at) SELECT i.id, 1, 'pending', ?1, ?1, ?1 FROM items i WHERE i.trashed_at IS NULL"
               " AND EXISTS (SELECT 1 FROM embedding_records r"
               " JOIN embedding_generations g ON g.id = r.generation_id AND g.is_active = 1"
               " WHERE r.item_id = i.id AND r.target_kind = 'item' AND r.content_version = i.content_version)",
               nowMilliseconds());
}

void migration15(sqlite::Connection& db, const MigrationContext&) {
    const std::string condition = tableExists(db, "item_localized_properties")
                                      ? semanticLinkInputSQL("i", false)
                                      : legacySemanticLinkInputSQL("i", false);
    const std::string linkable = "(SELECT i.id FROM items i WHERE " + condition + ")";
    // A link goes when either end is not linkable, so an empty linkable set removes all links. NOT
    // IN is never true against a list that holds a NULL, so the subquery must yield real ids.
    db.execute("DELETE FROM semantic_links WHERE source_item_id NOT IN " + linkable +
               " OR target_item_id NOT IN " + linkable);
}

void migration16(sqlite::Connection& db, const MigrationContext&) {
    // SQLite has no IF NOT EXISTS for adding a column and rejects a duplicate name, so the column
    // is looked up first. Where migration 13 has added it, this does nothing.
    if (!hasColumn(db, "items", "image_dimensions_scanned"))
        db.executeScript("ALTER TABLE items ADD COLUMN image_dimensions_scanned INTEGER NOT NULL DEFAULT 0");
}

void migration17(sqlite::Connection& db, const MigrationContext&) {
    // With item_id as the key, an item has one description at most. If requested_signature moves
    // from s1 to s2 while the old text stays, VisualForms stops using that text until
    // source_signature is s2 as well.
    db.executeScript(R"sql(
CREATE TABLE visual_descriptions (
    item_id TEXT PRIMARY KEY NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL,
    source_signature TEXT,
    requested_signature TEXT NOT NULL,
    requested_job_id TEXT NOT NULL,
    description_text TEXT,
    model_revision TEXT NOT NULL,
    prompt_version TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'ready', 'failed')),
    updated_at INTEGER NOT NULL
);
)sql");
}

void migration18(sqlite::Connection& db, const MigrationContext&) {
    const VisualForms forms{tableExists(db, "item_localized_properties")};

    // An FTS5 table can't gain a column through ALTER TABLE, so it is dropped and made again. That
    // loses its content, and the INSERT below has to refill it.
    db.executeScript("ALTER TABLE items ADD COLUMN embedding_evidence_snapshot INTEGER NOT NULL DEFAULT 0;"
                     "ALTER TABLE items ADD COLUMN item_embedding_stale INTEGER NOT NULL DEFAULT 0;"
                     "DROP TABLE item_fts;"
                     "CREATE VIRTUAL TABLE item_fts USING fts5(item_id UNINDEXED, name, meaning, plain_text, summary,"
                     " visual_description, tokenize = 'unicode61');");
    // item_fts has no unique constraint on item_id; this gives one row per item because the table
    // is empty at this point. Trashed items get none.
    db.execute("INSERT INTO item_fts (item_id, name, meaning, plain_text, summary, visual_description)"
               " SELECT i.id, i.name, i.meaning, " + currentParsedTextSQL("i") + ", " + forms.summaryText("i") +
               ", " + forms.visualText("i") + " FROM items i WHERE i.trashed_at IS NULL");
    // This covers trashed items too, so the snapshot is set for the whole table and not left at
    // its default.
    db.execute("UPDATE items SET embedding_evidence_snapshot = CASE WHEN " + forms.linkInput("items") +
               " THEN 1 ELSE 0 END");

    const std::int64_t now = nowMilliseconds();
    const auto ids = db.fetchColumn<std::string>(
        "SELECT i.id FROM items i WHERE i.trashed_at IS NULL AND i.availability_state = 'available' AND " +
        forms.evidence("i"));
    for (const auto& id : ids) markItemForReindex(db, id, now);

    // Requested 1 becomes 2, so links built for revision 1 no longer match the request.
    // Unavailable items are included here, though the reindex above leaves them out.
    db.execute("UPDATE items SET semantic_link_status = 'pending',"
               " semantic_link_requested_revision = semantic_link_requested_revision + 1"
               " WHERE trashed_at IS NULL AND " + forms.evidence("items"));
    requestSemanticLinks(db, forms.evidence("i"), now);
}

void migration19(sqlite::Connection& db, const MigrationContext&) {
    // The extension list differs from that of migration 12: it adds mov, mp4 and m4v and leaves
    // out raw. Its placeholders must match the bindings in select one for one.
    const std::string media =
        "SELECT id FROM items WHERE trashed_at IS NULL AND availability_state = 'available' AND item_kind = 'file'"
        " AND lower(file_extension) IN (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The SQL passed in must hold the media query exactly once and no other placeholders, since
    // the extensions are bound by position. Sharing it makes the id list and the full-text update
    // cover the same items.
    auto select = [&db](const std::string& sql) {
        sqlite::Statement statement = db.prepare(sql);
        statement.bindAll("jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "webp", "gif", "bmp", "mov", "mp4", "m4v");
        return statement;
    };
    // The ids are copied out before anything is written, as the later loop updates the items table
    // that this query reads.
    std::vector<std::string> ids;
    for (sqlite::Statement statement = select(media); statement.step();)
        ids.push_back(statement.row().get<std::string>(0));
    // The full-text table has no index on item_id: clear the visual text of all of them in one pass.
    select("UPDATE item_fts SET visual_description = '' WHERE item_id IN (" + media + ")").run();

    const std::int64_t now = nowMilliseconds();
    for (const auto& id : ids) {
        markItemForReindex(db, id, now);
        // The revision is raised before links are requested for the same item, in the same order
        // as in migration 18.
        db.execute("UPDATE items SET semantic_link_status = 'pending',"
                   " semantic_link_requested_revision = semantic_link_requested_revision + 1 WHERE id = ?",
                   id);
        // The id argument names the item, so the condition is simply one that always holds.
        requestSemanticLinks(db, "1 = 1", now, id);
    }
}

}  // namespace tessaril::migrations
