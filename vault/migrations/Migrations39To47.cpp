// Migrations 39-47: generated texts per language (localized properties), the summary and visual
// queues keyed by language, embedding provenance, and the retirement of the older text tables.

#include "vault/migrations/MigrationSupport_impl.hpp"

#include "vault/index/SummaryLanguage.hpp"

namespace tessaril::migrations {
namespace {

// A visual description whose text is ready for its item's current content version.
constexpr const char* readyCurrentVisualDescription =
    " FROM visual_descriptions vd JOIN items i ON i.id = vd.item_id AND i.content_version = vd.content_version"
    " WHERE vd.status = 'ready' AND vd.source_signature = vd.requested_signature"
    " AND trim(coalesce(vd.description_text, '')) <> ''";

}  // namespace

// Copies summaries and visual descriptions into one table. Old summary codes are mapped first, so
// a version with both an 'en' and an 'en-US' summary has two candidates for 'en-US'. The window
// partition repeats the same CASE, so they are ranked together and only position 1 is inserted;
// otherwise the UNIQUE key would reject the second and fail the migration.
void migration39(sqlite::Connection& db, const MigrationContext&) {
    // An item version holds at most one value per property and language. The CHECK on value_text
    // rejects blank text, which is why both copies below filter blank sources out first.
    db.executeScript(R"sql(
CREATE TABLE item_localized_properties (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    property_key TEXT NOT NULL CHECK (trim(property_key) <> ''),
    language_code TEXT NOT NULL CHECK (trim(language_code) <> ''),
    value_text TEXT NOT NULL CHECK (trim(value_text) <> ''),
    source_kind TEXT NOT NULL DEFAULT 'unknown',
    source_language_code TEXT,
    source_fingerprint TEXT,
    generation_id TEXT,
    model_id TEXT,
    model_revision TEXT,
    prompt_version TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (item_id, content_version, property_key, language_code)
);
CREATE INDEX item_localized_properties_item_language_idx
    ON item_localized_properties (item_id, language_code, property_key, content_version DESC);
)sql");

    // One summary per item version and language: the active generation's first, then the newest.
    db.execute(withIdExpressions(R"sql(
INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code, value_text,
    source_kind, source_language_code, source_fingerprint, generation_id, model_id, model_revision,
    prompt_version, created_at, updated_at)
SELECT {uuid}, item_id, content_version, 'automatic_summary', mapped_language, summary_text, 'generated',
    original_language, source_hash, generation_id, model_id, model_revision, prompt_version, created_at, created_at
FROM (
    SELECT s.item_id, s.content_version, s.summary_text, s.source_hash, s.generation_id, s.created_at,
        s.language_code AS original_language, g.model_id, g.model_revision, g.prompt_version,
        CASE s.language_code WHEN 'en' THEN 'en-US' WHEN 'zh-Hans' THEN 'zh-Hans-CN'
            WHEN 'zh-Hant' THEN 'zh-Hant-TW' ELSE s.language_code END AS mapped_language,
        row_number() OVER (
            PARTITION BY s.item_id, s.content_version,
                CASE s.language_code WHEN 'en' THEN 'en-US' WHEN 'zh-Hans' THEN 'zh-Hans-CN'
                    WHEN 'zh-Hant' THEN 'zh-Hant-TW' ELSE s.language_code END
            ORDER BY g.is_active DESC, s.created_at DESC, s.id DESC) AS position
    FROM item_summaries s JOIN summary_generations g ON g.id = s.generation_id
    WHERE trim(s.summary_text) <> ''
)
WHERE position = 1
)sql"));

    // visual_descriptions has no language column until migration 41, so the language is worked out
    // from the prompt version. Only descriptions of the item's current content version are copied,
    // unlike summaries, which are copied for every version.
    db.execute(withIdExpressions(
        "INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code, value_text,"
        " source_kind, source_fingerprint, model_revision, prompt_version, created_at, updated_at)"
        " SELECT {uuid}, vd.item_id, vd.content_version, 'visual_description', " +
        promptLanguageSQL("vd.prompt_version") +
        ", vd.description_text, 'generated', vd.source_signature, vd.model_revision, vd.prompt_version,"
        " vd.updated_at, vd.updated_at" + readyCurrentVisualDescription));
}

// Rebuilds summary_jobs because the language becomes part of its UNIQUE key, and SQLite cannot
// change such a constraint on an existing table. Jobs keep their IDs, status and counters. It
// reads item_localized_properties, so it depends on migration 39 having run.
void migration40(sqlite::Connection& db, const MigrationContext& context) {
    // The rename frees the table name for the new definition and keeps the old rows readable until
    // they are copied.
    db.executeScript("ALTER TABLE summary_jobs RENAME TO summary_jobs_legacy");
    // Used for jobs whose item version has no summary to take a language from, such as one that is
    // still pending.
    const std::string fallback = summaryLanguageCodeFor(context.interfaceLanguageCode());
    db.executeScript(R"sql(
CREATE TABLE summary_jobs (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    content_version INTEGER NOT NULL CHECK (content_version >= 1),
    generation_id TEXT NOT NULL REFERENCES summary_generations (id),
    language_code TEXT NOT NULL DEFAULT 'en-US',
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
    UNIQUE (item_id, content_version, generation_id, language_code)
);
)sql");
    // A job takes the language of the most recently updated summary of the same item and content
    // version. With 'en-US' updated at 100 and 'zh-Hans-CN' at 200, it becomes 'zh-Hans-CN'. The
    // subquery gives NULL when there is no summary, and coalesce then picks the fallback bound as
    // ?1.
    db.execute(R"sql(
INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status, attempt_count,
    strategy, effective_context_limit, source_token_count, input_token_count, output_token_count,
    termination_reason, created_at, started_at, finished_at, duration_ms, error_code, error_message)
SELECT l.id, l.item_id, l.content_version, l.generation_id,
    coalesce((SELECT p.language_code FROM item_localized_properties p
              WHERE p.item_id = l.item_id AND p.content_version = l.content_version
                AND p.property_key = 'automatic_summary'
              ORDER BY p.updated_at DESC LIMIT 1), ?1),
    l.status, l.attempt_count, l.strategy, l.effective_context_limit, l.source_token_count, l.input_token_count,
    l.output_token_count, l.termination_reason, l.created_at, l.started_at, l.finished_at, l.duration_ms,
    l.error_code, l.error_message
FROM summary_jobs_legacy l
)sql",
               fallback);
    // Index names are unique across a whole SQLite schema and a renamed table keeps its indexes,
    // so the new ones are created after the legacy table is gone. Existing processing_jobs rows
    // get a NULL language_code.
    db.executeScript(R"sql(
DROP TABLE summary_jobs_legacy;
CREATE INDEX summary_jobs_queue_idx ON summary_jobs (status, language_code, created_at);
CREATE INDEX summary_jobs_item_idx ON summary_jobs (item_id, content_version DESC, language_code);
ALTER TABLE processing_jobs ADD COLUMN language_code TEXT;
)sql");
}

// Rebuilds the table because its primary key now includes the language. An item has one row per
// language whatever its content version, so a description of a newer version has to replace the
// earlier row.
void migration41(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript(R"sql(
ALTER TABLE visual_descriptions RENAME TO visual_descriptions_legacy;
CREATE TABLE visual_descriptions (
    item_id TEXT NOT NULL REFERENCES items (id) ON DELETE CASCADE,
    language_code TEXT NOT NULL DEFAULT 'en-US',
    content_version INTEGER NOT NULL,
    source_signature TEXT,
    requested_signature TEXT NOT NULL,
    requested_job_id TEXT NOT NULL,
    description_text TEXT,
    model_revision TEXT NOT NULL,
    prompt_version TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'ready', 'failed')),
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (item_id, language_code)
);
)sql");
    // The language comes from the same promptLanguageSQL expression as in migration 39, so these
    // rows and the localized properties copied there agree on the code. Rows of every status are
    // carried over, including pending and failed ones.
    db.execute("INSERT INTO visual_descriptions (item_id, language_code, content_version, source_signature,"
               " requested_signature, requested_job_id, description_text, model_revision, prompt_version, status,"
               " updated_at) SELECT item_id, " + promptLanguageSQL("prompt_version") +
               ", content_version, source_signature, requested_signature, requested_job_id, description_text,"
               " model_revision, prompt_version, status, updated_at FROM visual_descriptions_legacy");
    // Dropped only after the copy, since the legacy table is the sole source of the rows inserted
    // above.
    db.executeScript("DROP TABLE visual_descriptions_legacy;"
                     "CREATE INDEX visual_descriptions_job_idx ON visual_descriptions (requested_job_id);");
}

void migration42(sqlite::Connection& db, const MigrationContext&) {
    // There is no WHERE clause, so every search row is rewritten. The subquery runs once per row
    // and column, and coalesce stores an empty string where there is no text or no matching item,
    // replacing whatever the row held before.
    db.execute("UPDATE item_fts SET"
               " summary = coalesce((SELECT " + localizedTextsSQL("i", "automatic_summary") +
               " FROM items i WHERE i.id = item_fts.item_id), ''),"
               " visual_description = coalesce((SELECT " + localizedTextsSQL("i", "visual_description") +
               " FROM items i WHERE i.id = item_fts.item_id), '')");
}

void migration43(sqlite::Connection& db, const MigrationContext&) {
    // The existing item records are marked as link sources before the partial unique index is
    // built. From then on a generation may have only one link source per item and content version,
    // while further item records with is_semantic_link_source = 0 are unrestricted. Records of
    // other target kinds keep the default 0 and NULL provenance. 'und' is the standard language
    // tag for an undetermined language.
    db.executeScript(R"sql(
ALTER TABLE embedding_records ADD COLUMN source_language_code TEXT;
ALTER TABLE embedding_records ADD COLUMN source_properties_fingerprint TEXT;
ALTER TABLE embedding_records ADD COLUMN source_selection_policy TEXT;
ALTER TABLE embedding_records ADD COLUMN is_semantic_link_source INTEGER NOT NULL DEFAULT 0
    CHECK (is_semantic_link_source IN (0, 1));
UPDATE embedding_records SET source_language_code = 'und', source_selection_policy = 'legacy-v1',
    is_semantic_link_source = 1 WHERE target_kind = 'item';
CREATE UNIQUE INDEX embedding_records_one_link_source_idx ON embedding_records (generation_id, item_id, content_version)
    WHERE target_kind = 'item' AND is_semantic_link_source = 1;
CREATE INDEX embedding_records_locale_idx ON embedding_records (item_id, content_version, generation_id,
    source_language_code) WHERE target_kind = 'item';
)sql");
}

// Must come after migration 39, which copied the chosen summaries out of this table.
// summary_generations stays, because summary_jobs still refers to it.
void migration44(sqlite::Connection& db, const MigrationContext&) {
    db.executeScript("DROP TABLE item_summaries");
}

// Moves the remaining description texts into item_localized_properties and then removes their old
// column, leaving visual_descriptions with the request and status data.
void migration45(sqlite::Connection& db, const MigrationContext&) {
    // OR IGNORE keeps a value already stored for the same item version, property and language, so
    // texts copied by migration 39 are not replaced. Rows added here can be told apart by the
    // source kind 'legacy_visual_backfill'. The std::string conversion is needed because two C
    // strings cannot be joined with +.
    db.execute(withIdExpressions(
                   "INSERT OR IGNORE INTO item_localized_properties (id, item_id, content_version, property_key,"
                   " language_code, value_text, source_kind, source_fingerprint, model_id, model_revision,"
                   " prompt_version, created_at, updated_at)"
                   " SELECT {uuid}, vd.item_id, vd.content_version, 'visual_description', vd.language_code,"
                   " vd.description_text, 'legacy_visual_backfill', vd.source_signature, ?1, vd.model_revision,"
                   " vd.prompt_version, vd.updated_at, vd.updated_at" +
                   std::string(readyCurrentVisualDescription)),
               "mlx-community/Qwen3-VL-2B-Instruct-4bit");
    // The copy has to come first, as this discards the text. Descriptions that were not ready, or
    // belonged to another content version, are not copied and go with the column. SQL built on
    // readyCurrentVisualDescription cannot run after this point, because it reads
    // description_text.
    db.executeScript("ALTER TABLE visual_descriptions DROP COLUMN description_text");
}

namespace {

// Applies to matching jobs whatever their status. In LIKE an underscore stands for any one
// character, so the pattern needs at least one character after "v1": 'visual_description_v1_x'
// matches and 'visual_description_v1' does not.
void limitVisualDescriptionJobs(sqlite::Connection& db, int timeoutSeconds) {
    db.execute("UPDATE processing_jobs SET max_attempts = 1 WHERE pipeline_kind LIKE 'visual_description_v1_%'");
    // A step does not carry the pipeline kind, so it is found through its job. Other steps of the
    // same jobs keep their limits.
    db.execute("UPDATE processing_steps SET max_attempts = 1, timeout_seconds = ? WHERE step_kind = 'visual_description'"
               " AND job_id IN (SELECT id FROM processing_jobs WHERE pipeline_kind LIKE 'visual_description_v1_%')",
               timeoutSeconds);
}

}  // namespace

void migration46(sqlite::Connection& db, const MigrationContext&) { limitVisualDescriptionJobs(db, 180); }

// Replaces the 180 seconds set by migration 46 with 90, and also covers matching jobs queued
// between the two migrations.
void migration47(sqlite::Connection& db, const MigrationContext&) { limitVisualDescriptionJobs(db, 90); }

}  // namespace tessaril::migrations
