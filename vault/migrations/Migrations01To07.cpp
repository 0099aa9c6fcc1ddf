// Migrations 1-7: items, parsing and summaries, the processing queue, the search index and the
// file-operations journal.

#include "vault/migrations/MigrationSupport_impl.hpp"
#include "vault/migrations/ModelRuntimeVersion.hpp"

namespace tessaril::migrations {

// Creates the root table that the later tables refer to by item id. The CHECK lists are closed
// sets, and SQLite cannot alter a CHECK in place, so allowing a new state later means rebuilding
// the table.
void migration01(sqlite::Connection& db, const MigrationContext&) {
    // The partial unique index reserves path_key only for rows that are not trashed and not
    // 'missing'. A trashed or missing item can therefore share its key with a newer one, but
    // bringing it back while the key is taken fails on the index. The last CHECK ties the two
    // trash columns together: both are NULL, or both are set with purge_after no earlier than
    // trashed_at, so 1000 with 900 is rejected. Set and clear them in the same UPDATE.
    db.executeScript(R"sql(
CREATE TABLE items (
    id TEXT PRIMARY KEY NOT NULL,
    item_kind TEXT NOT NULL DEFAULT 'file' CHECK (item_kind IN ('file', 'note')),
    resource_kind TEXT NOT NULL DEFAULT 'regular_file'
        CHECK (resource_kind IN ('regular_file', 'package', 'alias', 'symbolic_link')),
    name TEXT NOT NULL,
    file_extension TEXT NOT NULL DEFAULT '',
    uti TEXT,
    mime_type TEXT,
    size_bytes INTEGER NOT NULL DEFAULT 0 CHECK (size_bytes >= 0),
    managed_path TEXT NOT NULL,
    path_key TEXT NOT NULL,
    original_path TEXT,
    placement_kind TEXT NOT NULL DEFAULT 'inbox' CHECK (placement_kind IN ('inbox', 'imported_tree', 'user')),
    discovery_source TEXT NOT NULL
        CHECK (discovery_source IN ('app_import', 'finder', 'note_created', 'repair_scan')),
    content_version INTEGER NOT NULL DEFAULT 1 CHECK (content_version >= 1),
    file_created_at INTEGER,
    file_modified_at INTEGER,
    imported_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_seen_at INTEGER,
    last_opened_at INTEGER,
    meaning TEXT NOT NULL DEFAULT '',
    meaning_updated_at INTEGER,
    favorite INTEGER NOT NULL DEFAULT 0 CHECK (favorite IN (0, 1)),
    availability_state TEXT NOT NULL DEFAULT 'available'
        CHECK (availability_state IN ('settling', 'available', 'missing', 'unreadable')),
    identity_marker_state TEXT NOT NULL DEFAULT 'pending'
        CHECK (identity_marker_state IN ('pending', 'verified', 'missing', 'unsupported', 'failed', 'duplicate')),
    parse_status TEXT NOT NULL DEFAULT 'pending'
        CHECK (parse_status IN ('pending', 'parsing', 'succeeded', 'partial', 'unsupported', 'failed')),
    index_status TEXT NOT NULL DEFAULT 'pending'
        CHECK (index_status IN ('pending', 'indexing', 'ready', 'stale', 'failed')),
    last_indexed_content_version INTEGER,
    trashed_at INTEGER,
    purge_after INTEGER,
    CHECK ((trashed_at IS NULL AND purge_after IS NULL)
        OR (trashed_at IS NOT NULL AND purge_after IS NOT NULL AND purge_after >= trashed_at))
);
CREATE UNIQUE INDEX items_present_path_key_unique_idx ON items (path_key)
    WHERE trashed_at IS NULL AND availability_state IN ('settling', 'available', 'unreadable');
CREATE INDEX items_managed_path_idx ON items (managed_path);
CREATE INDEX items_modified_at_idx ON items (file_modified_at DESC);
CREATE INDEX items_index_status_idx ON items (index_status, parse_status);
CREATE INDEX items_availability_idx ON items (availability_state, identity_marker_state);
CREATE INDEX items_trash_idx ON items (trashed_at, purge_after) WHERE trashed_at IS NOT NULL;
)sql");
}

// Stores parsed text, summaries and summary jobs per content version, so results for an older
// version can stay beside the current ones. A reader has to match content_version with the item's
// own value to get the current row.
void migration02(sqlite::Connection& db, const MigrationContext&) {
    // The partial unique index covers only rows with is_active = 1, so there can be many inactive
    // generations but at most one active. Summaries and jobs go with their item through ON DELETE
    // CASCADE, whereas their reference to a generation has no cascade: with foreign keys enforced,
    // a generation still in use cannot be deleted and is retired by clearing is_active instead.
    db.executeScript(R"sql(
CREATE TABLE parsed_documents (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    parser_kind TEXT NOT NULL,
    parser_version TEXT NOT NULL,
    plain_text TEXT NOT NULL,
    language_code TEXT NOT NULL DEFAULT 'und',
    page_count INTEGER CHECK (page_count IS NULL OR page_count >= 1),
    character_count INTEGER NOT NULL CHECK (character_count >= 0),
    quality_score REAL NOT NULL CHECK (quality_score >= 0 AND quality_score <= 1),
    structured_json TEXT,
    source_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE (item_id, content_version)
);
CREATE INDEX parsed_documents_item_version_idx ON parsed_documents (item_id, content_version DESC);

CREATE TABLE summary_generations (
    id TEXT PRIMARY KEY NOT NULL,
    model_id TEXT NOT NULL,
    model_revision TEXT NOT NULL,
    quantization TEXT NOT NULL,
    runtime_version TEXT NOT NULL,
    tokenizer_revision TEXT NOT NULL,
    prompt_version TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 0 CHECK (is_active IN (0, 1)),
    created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX summary_generations_one_active_idx ON summary_generations (is_active) WHERE is_active = 1;

CREATE TABLE item_summaries (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    generation_id TEXT NOT NULL REFERENCES summary_generations (id),
    source_hash TEXT NOT NULL,
    summary_text TEXT NOT NULL,
    language_code TEXT NOT NULL DEFAULT 'und',
    strategy TEXT NOT NULL,
    effective_context_limit INTEGER NOT NULL CHECK (effective_context_limit > 0),
    source_token_count INTEGER NOT NULL CHECK (source_token_count >= 0),
    input_token_count INTEGER NOT NULL CHECK (input_token_count >= 0),
    output_token_count INTEGER NOT NULL CHECK (output_token_count >= 0),
    termination_reason TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL CHECK (duration_ms >= 0),
    UNIQUE (item_id, content_version, generation_id)
);
CREATE INDEX item_summaries_current_lookup_idx ON item_summaries (item_id, content_version DESC, generation_id);

CREATE TABLE summary_jobs (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    generation_id TEXT NOT NULL REFERENCES summary_generations (id),
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'waiting_model', 'running', 'succeeded', 'failed', 'cancelled', 'stale')),
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    strategy TEXT,
    effective_context_limit INTEGER,
    source_token_count INTEGER,
    input_token_count INTEGER,
    output_token_count INTEGER,
    termination_reason TEXT,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    duration_ms INTEGER,
    error_code TEXT,
    error_message TEXT,
    UNIQUE (item_id, content_version, generation_id)
);
CREATE INDEX summary_jobs_queue_idx ON summary_jobs (status, created_at);
CREATE INDEX summary_jobs_item_idx ON summary_jobs (item_id, content_version DESC);
)sql");
    // Needs the table from the script above. With no other generation present, this row can be
    // active from the start.
    insertSummaryGeneration(db, "qwen3-1.7b-4bit-v1", "summary-v1", true, nowMilliseconds());
}

// Moves summarising to a new prompt version in a fixed order: close the open jobs, retire the
// active generation, add the new one, then queue work for it. Summaries already written stay in
// place under the old generation's id.
void migration03(sqlite::Connection& db, const MigrationContext&) {
    const std::int64_t now = nowMilliseconds();
    // Only unfinished jobs become 'stale'; succeeded, failed and cancelled ones keep their outcome
    // and finish time.
    db.execute("UPDATE summary_jobs SET status = 'stale', finished_at = ?"
               " WHERE status IN ('pending', 'waiting_model', 'running')",
               now);
    // This must come before the insert, since the unique index on active generations would reject
    // a second active row.
    db.execute("UPDATE summary_generations SET is_active = 0 WHERE is_active = 1");
    insertSummaryGeneration(db, "qwen3-1.7b-4bit-v2", "summary-v2", true, now);
    // Queues one job for each live item whose current version has parsed text that is not blank.
    // An item at version 3 with parsed text only for version 2 gets none, because the join
    // compares both versions. The id expression is evaluated for each selected row, so every job
    // gets its own random id. OR IGNORE skips a row whose item, version and generation already
    // have a job.
    db.execute(withIdExpressions(
                   "INSERT OR IGNORE INTO summary_jobs (id, item_id, content_version, generation_id, status,"
                   " attempt_count, created_at)"
                   " SELECT {hexId}, i.id, i.content_version, ?1, 'pending', 0, ?2 FROM items i"
                   " JOIN parsed_documents p ON p.item_id = i.id AND p.content_version = i.content_version"
                   " WHERE i.trashed_at IS NULL AND trim(p.plain_text) <> ''"),
               "qwen3-1.7b-4bit-v2", now);
}

// Introduces a general queue of jobs made of ordered steps, then carries the open summary work
// over to it. The three statements after the script depend on each other: running jobs are reset,
// jobs are created from the reset rows, and steps are created from the jobs.
void migration04(sqlite::Connection& db, const MigrationContext&) {
    // An item has at most one job per content version and pipeline kind, and a job cannot repeat a
    // step order or a step kind. Steps are deleted with their job, and jobs with their item. Both
    // tables carry their own attempt counter and limit, so a step's retries are counted apart from
    // the job's.
    db.executeScript(R"sql(
CREATE TABLE processing_jobs (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    pipeline_kind TEXT NOT NULL,
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'running', 'retry_wait', 'succeeded', 'failed', 'cancelled', 'stale')),
    priority INTEGER NOT NULL DEFAULT 0,
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    max_attempts INTEGER NOT NULL DEFAULT 3 CHECK (max_attempts >= 1),
    next_attempt_at INTEGER NOT NULL,
    runner_id TEXT,
    lease_expires_at INTEGER,
    cancellation_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancellation_requested IN (0, 1)),
    current_step_order INTEGER NOT NULL DEFAULT 0 CHECK (current_step_order >= 0),
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    updated_at INTEGER NOT NULL,
    last_error_code TEXT,
    last_error_message TEXT,
    UNIQUE (item_id, content_version, pipeline_kind)
);
CREATE INDEX processing_jobs_queue_idx ON processing_jobs (status, next_attempt_at, priority DESC, created_at);
CREATE INDEX processing_jobs_item_idx ON processing_jobs (item_id, content_version DESC);

CREATE TABLE processing_steps (
    id TEXT PRIMARY KEY NOT NULL,
    job_id TEXT NOT NULL REFERENCES processing_jobs (id) ON DELETE CASCADE,
    step_order INTEGER NOT NULL CHECK (step_order >= 0),
    step_kind TEXT NOT NULL,
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'running', 'retry_wait', 'succeeded', 'failed', 'cancelled', 'skipped')),
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    max_attempts INTEGER NOT NULL DEFAULT 3 CHECK (max_attempts >= 1),
    timeout_seconds INTEGER NOT NULL CHECK (timeout_seconds > 0),
    next_attempt_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    duration_ms INTEGER CHECK (duration_ms IS NULL OR duration_ms >= 0),
    last_error_code TEXT,
    last_error_message TEXT,
    UNIQUE (job_id, step_order),
    UNIQUE (job_id, step_kind)
);
CREATE INDEX processing_steps_job_order_idx ON processing_steps (job_id, step_order);
)sql");

    const std::int64_t now = nowMilliseconds();
    // The next statement selects pending, waiting and failed jobs but not running ones, so without
    // this reset work that was under way would get no processing job. Only jobs of the active
    // generation are reopened.
    db.execute("UPDATE summary_jobs SET status = 'pending', started_at = NULL, finished_at = NULL,"
               " error_code = NULL, error_message = NULL"
               " WHERE status = 'running' AND generation_id IN (SELECT id FROM summary_generations WHERE is_active = 1)");
    // Only jobs of the active generation for a live item at its current version are carried over.
    // If an item is at version 2, its open summary job for version 1 is left out. Failed jobs are
    // included and start afresh with zero attempts. As ?1 is also next_attempt_at, the new jobs
    // are due at once. A version whose summary already succeeded gets no processing job here.
    db.execute(withIdExpressions(
                   "INSERT OR IGNORE INTO processing_jobs (id, item_id, content_version, pipeline_kind, status,"
                   " priority, attempt_count, max_attempts, next_attempt_at, cancellation_requested,"
                   " current_step_order, created_at, updated_at)"
                   " SELECT {hexId}, s.item_id, s.content_version, 'semantic_index_v1', 'pending', 0, 0, 3, ?1, 0,"
                   " 0, ?1, ?1 FROM summary_jobs s"
                   " JOIN summary_generations g ON g.id = s.generation_id AND g.is_active = 1"
                   " JOIN items i ON i.id = s.item_id AND i.trashed_at IS NULL AND i.content_version = s.content_version"
                   " WHERE s.status IN ('pending', 'waiting_model', 'failed')"),
               now);
    // Job ids are random and made inside SQL, so the steps read them back from the table, which
    // must be filled first. The table is new in this migration, so selecting all of it touches
    // only the jobs just added, and each receives 'summary' as step 0.
    db.execute(withIdExpressions(
                   "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count,"
                   " max_attempts, timeout_seconds, next_attempt_at, created_at)"
                   " SELECT {hexId}, id, 0, 'summary', 'pending', 0, 3, 60, ?1, ?1 FROM processing_jobs"),
               now);
}

// Adds chunks, embeddings, the vector and full-text tables and the file journal, then seeds the
// active embedding generation and fills the full-text index. The connection must have the modules
// for vec0 and fts5 available, or creating the virtual tables fails.
void migration05(sqlite::Connection& db, const MigrationContext&) {
    // The vector size is fixed in three places that must change together: dimensions = 384,
    // float[384] in the vector table, and a blob of 1536 bytes, which is 384 values of 4 bytes
    // each. Foreign keys do not cover the virtual tables, so the cascade from an item removes its
    // chunks and embedding records but not its rows in vec_embeddings or item_fts. In the journal,
    // item_id is set to NULL when the item goes, so the entry itself outlives it.
    db.executeScript(R"sql(
CREATE TABLE chunks (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    parsed_document_id TEXT NOT NULL REFERENCES parsed_documents (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    heading_path TEXT NOT NULL DEFAULT '',
    character_start INTEGER NOT NULL CHECK (character_start >= 0),
    character_end INTEGER NOT NULL CHECK (character_end >= character_start),
    token_count INTEGER NOT NULL CHECK (token_count > 0 AND token_count <= 512),
    chunk_text TEXT NOT NULL CHECK (trim(chunk_text) <> ''),
    source_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE (item_id, content_version, ordinal)
);
CREATE INDEX chunks_item_version_idx ON chunks (item_id, content_version, ordinal);

CREATE TABLE embedding_generations (
    id TEXT PRIMARY KEY NOT NULL,
    model_id TEXT NOT NULL,
    model_revision TEXT NOT NULL,
    tokenizer_revision TEXT NOT NULL,
    runtime_version TEXT NOT NULL,
    dimensions INTEGER NOT NULL CHECK (dimensions = 384),
    max_tokens INTEGER NOT NULL CHECK (max_tokens = 512),
    pooling TEXT NOT NULL,
    normalization TEXT NOT NULL,
    query_prefix TEXT NOT NULL,
    passage_prefix TEXT NOT NULL,
    chunker_version TEXT NOT NULL,
    is_active INTEGER NOT NULL CHECK (is_active IN (0, 1)),
    created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX embedding_generations_one_active_idx ON embedding_generations (is_active) WHERE is_active = 1;

CREATE TABLE embedding_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    generation_id TEXT NOT NULL REFERENCES embedding_generations (id),
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    target_kind TEXT NOT NULL CHECK (target_kind IN ('item', 'chunk')),
    target_id TEXT NOT NULL,
    source_hash TEXT NOT NULL,
    embedding_blob BLOB NOT NULL CHECK (length(embedding_blob) = 1536),
    created_at INTEGER NOT NULL,
    UNIQUE (generation_id, target_kind, target_id, content_version)
);
CREATE INDEX embedding_records_item_idx ON embedding_records (item_id, content_version, generation_id);

CREATE VIRTUAL TABLE vec_embeddings USING vec0(
    embedding_record_id INTEGER PRIMARY KEY,
    generation_id TEXT PARTITION KEY,
    embedding float[384] distance_metric=cosine
);

CREATE VIRTUAL TABLE item_fts USING fts5(item_id UNINDEXED, name, meaning, plain_text, tokenize = 'unicode61');

CREATE TABLE file_operations (
    id TEXT PRIMARY KEY NOT NULL,
    operation_kind TEXT NOT NULL
        CHECK (operation_kind IN ('create_note', 'import', 'save', 'move', 'trash', 'restore')),
    item_id TEXT REFERENCES items (id) ON DELETE SET NULL,
    source_path TEXT,
    destination_path TEXT,
    state TEXT NOT NULL CHECK (state IN ('prepared', 'file_written', 'committed', 'rolled_back', 'failed')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    error_message TEXT
);
CREATE INDEX file_operations_recovery_idx ON file_operations (state, updated_at);
)sql");

    constexpr std::string_view revision = "5030c7625865046d350eeea28f427d80353d0ac0";
    // The literals 384 and 512 have to satisfy the CHECKs of the table, and one revision is stored
    // for both model and tokenizer. The trailing space in each prefix is part of the stored value.
    db.execute("INSERT INTO embedding_generations (id, model_id, model_revision, tokenizer_revision, runtime_version,"
               " dimensions, max_tokens, pooling, normalization, query_prefix, passage_prefix, chunker_version,"
               " is_active, created_at) VALUES (?, ?, ?, ?, ?, 384, 512, ?, ?, ?, ?, ?, 1, ?)",
               "multilingual-e5-small-mlx-v1", "mlx-community/multilingual-e5-small-mlx", revision, revision,
               modelRuntimeVersionTag, "mean_attention_mask", "l2", "query: ", "passage: ", "markdown-heading-v1",
               nowMilliseconds());
    // Each live item gets a row even when it has no parsed text, so its name and meaning can still
    // be searched. The alias passed to the helper must be the one used in FROM, since the returned
    // subquery refers to it.
    db.execute("INSERT INTO item_fts (item_id, name, meaning, plain_text)"
               " SELECT i.id, i.name, i.meaning, " + currentParsedTextSQL("i") +
               " FROM items i WHERE i.trashed_at IS NULL");
}

// Extends existing jobs from the single 'summary' step to the whole index pipeline, then reopens
// those that had counted as finished. The steps must be added before the reopening, which looks
// for pending ones.
void migration06(sqlite::Connection& db, const MigrationContext&) {
    const std::int64_t now = nowMilliseconds();
    struct Step {
        int order;
        const char* kind;
        int timeoutSeconds;
    };
    // Orders continue from step 0, which migration 4 added, and have to stay distinct within a
    // job. The last number is the timeout in seconds, so embedding may take 1800, or 30 minutes,
    // against 2 minutes for chunking.
    constexpr Step steps[] = {{1, "chunk", 120}, {2, "embedding", 1800}, {3, "vector_index", 60}};
    for (const Step& step : steps) {
        // Every job that is not stale gets the steps, failed and cancelled ones included, though
        // the update below does not reopen those. OR IGNORE leaves a job's existing step alone
        // when the order or kind is already taken.
        db.execute(withIdExpressions(
                       "INSERT OR IGNORE INTO processing_steps (id, job_id, step_order, step_kind, status,"
                       " attempt_count, max_attempts, timeout_seconds, next_attempt_at, created_at)"
                       " SELECT {hexId}, j.id, ?1, ?2, 'pending', 0, 3, ?3, ?4, ?4 FROM processing_jobs j"
                       " WHERE j.status <> 'stale'"),
                   step.order, step.kind, step.timeoutSeconds, now);
    }
    // A job that succeeded with only its summary done now has three pending steps, so it goes back
    // to 'pending' and is due at once. Its finished summary step is not touched. Jobs in other
    // states keep their status.
    db.execute("UPDATE processing_jobs SET status = 'pending', finished_at = NULL, next_attempt_at = ?1,"
               " updated_at = ?1 WHERE status = 'succeeded' AND EXISTS (SELECT 1 FROM processing_steps s"
               " WHERE s.job_id = processing_jobs.id AND s.status = 'pending')",
               now);
}

// Adds summaries to the full-text index. An fts5 table cannot gain a column through ALTER TABLE,
// so it is dropped and built again. Nothing is lost, because its text is copied from ordinary
// tables and can be filled in anew.
void migration07(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript("DROP TABLE item_fts;"
                     "CREATE VIRTUAL TABLE item_fts USING fts5(item_id UNINDEXED, name, meaning, plain_text, summary,"
                     " tokenize = 'unicode61');");
    // The summary must belong to the active generation and to the item's current version. An item
    // at version 2 with a summary only for version 1 is indexed with empty summary text, and so is
    // one that has no summary at all. Trashed items are left out, as in the first fill.
    db.execute("INSERT INTO item_fts (item_id, name, meaning, plain_text, summary)"
               " SELECT i.id, i.name, i.meaning, " + currentParsedTextSQL("i") +
               ", coalesce((SELECT s.summary_text FROM item_summaries s"
               " JOIN summary_generations g ON g.id = s.generation_id AND g.is_active = 1"
               " WHERE s.item_id = i.id AND s.content_version = i.content_version LIMIT 1), '')"
               " FROM items i WHERE i.trashed_at IS NULL");
}

}  // namespace tessaril::migrations
