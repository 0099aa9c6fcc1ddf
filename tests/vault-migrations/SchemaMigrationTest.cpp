// The migration list, the seeds of a new database, the refusal of unknown migrations and the
// per-connection set-up.

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/vault-migrations/VaultDatabaseFixture.hpp"

#include "platform/Log.hpp"

#include "vault/migrations/ModelRuntimeVersion.hpp"
#include "vault/migrations/VaultMigrations.hpp"
#include "vault/migrations/VectorExtension.hpp"

#include <algorithm>
#include <future>
#include <sqlite3.h>

using namespace tessaril;
using tessaril::test::VaultDatabaseTest;

namespace {

// The on-disk contract: these identifiers, in this order.
const std::vector<std::string> expectedIdentifiers = {
    "v1-create-items", "v2-create-parsing-and-summary-pipeline", "v3-use-plain-paragraph-summaries",
    "v4-create-serial-item-processing-queue", "v5-create-search-index-and-file-journal",
    "v6-expand-semantic-processing-pipeline", "v7-add-summary-to-full-text-index",
    "v8-phase3-parser-organization-and-links", "v9-phase3-organization-indexes", "v10-create-recoverable-trash",
    "v11-create-importance", "v12-add-image-capture-date", "v13-add-image-dimensions", "v14-create-semantic-links",
    "v15-remove-filename-only-semantic-links", "v16-repair-image-dimension-scan-column",
    "v17-create-visual-descriptions", "v18-visual-search-and-link-evidence",
    "v19-refocus-media-visual-and-link-input", "v20-create-backup-key-state", "v21-create-backup-targets",
    "v22-create-backup-inbox", "v23-backup-repository-and-change-triggers", "v24-add-backup-encrypted-size",
    "v25-track-backup-main-data", "v26-graph-node-positions", "v27-managed-directories", "v28-backup-recovery-gate",
    "v29-backup-committed-manifest-id", "v30-backup-staged-item-state", "v31-repair-backup-recovery-control-columns",
    "v32-file-browser-manual-order", "v33-recursive-directory-size-cache", "v34-create-share-packages",
    "v35-share-lifecycle-and-public-credentials", "v36-share-access-history", "v37-rotate-share-ip-buckets",
    "v38-reset-share-ip-digests", "v39-item-localized-properties", "v40-localized-summary-queue",
    "v41-localized-visual-queue", "v42-rebuild-localized-search-text", "v43-embedding-source-provenance",
    "v44-retire-legacy-item-summaries", "v45-retire-legacy-visual-text", "v46-visual-job-timeout",
    "v47-visual-job-timeout-90-seconds", "v48-dependency-artifact-locations", "v49-pdf-reading-assistant",
    "v50-analytics-error-codes", "v51-speech-voices", "v52-backup-key-missing", "v53-document-tab-session",
    "v54-semantic-link-exclusions", "v55-share-access-transfer-metrics", "v56-graph-collections",
    "v57-voice-transcript-and-playback-preferences", "v58-document-reading-progress", "v59-file-usage",
    "v60-bundled-user-guides"};
// This build's additions, recorded apart from the sixty.
const std::vector<std::string> expectedAdditions = {
    "v61-full-text-row-ids", "v62-processing-claim-index", "v63-folder-size-triggers-by-folder-path",
    "v64-folder-path-positions", "v65-summary-backlog-index", "v66-processing-model-wait-index"};

// Returns the identifiers recorded in one ledger table. The sixty migrations and the later
// additions have separate ledgers, so a caller names schema_additions to see the second.
std::vector<std::string> applied(sqlite::ConnectionPool& pool, std::string_view table = "schema_migrations") {
    return pool.read([&](sqlite::Connection& db) { return sqlite::Migrator::appliedIdentifiers(db, table); });
}

}  // namespace

TEST_F(VaultDatabaseTest, NewDatabaseAppliesTheSixtyMigrationsInOrderAndHoldsTheSeeds) {
    // These two lists are compared first and with ASSERT, because the checks of the applied
    // migrations below rely on the same expected values.
    ASSERT_EQ(vaultMigrationIdentifiers(), expectedIdentifiers);
    ASSERT_EQ(vaultSchemaAdditionIdentifiers(), expectedAdditions);
    // The language passed here ends up in bundled_guide_setup, where it is checked further down.
    migrateRest("zh-Hans");
    EXPECT_EQ(applied(pool()), expectedIdentifiers);
    EXPECT_EQ(applied(pool(), "schema_additions"), expectedAdditions);

    // Only the second summary generation is active; every seeded generation names this runtime.
    EXPECT_EQ(column<std::string>("SELECT id FROM summary_generations WHERE is_active = 1"),
              std::vector<std::string>{"qwen3-1.7b-4bit-v2"});
    // The first generation stays in the table as an inactive row; it is not deleted when the
    // second becomes the active one.
    EXPECT_EQ(column<std::string>("SELECT id FROM summary_generations ORDER BY id"),
              (std::vector<std::string>{"qwen3-1.7b-4bit-v1", "qwen3-1.7b-4bit-v2"}));
    EXPECT_EQ(column<std::string>("SELECT prompt_version FROM summary_generations ORDER BY id"),
              (std::vector<std::string>{"summary-v1", "summary-v2"}));
    // UNION ALL keeps duplicates, so two summary generations and one embedding generation give
    // three equal rows. A plain UNION would fold them into one and hide a missing row.
    EXPECT_EQ(column<std::string>("SELECT runtime_version FROM summary_generations UNION ALL"
                                  " SELECT runtime_version FROM embedding_generations"),
              std::vector<std::string>(3, std::string(modelRuntimeVersionTag)));
    // Model and tokenizer are pinned to the same revision, which is why the hash appears twice.
    EXPECT_EQ(one<std::string>("SELECT model_id || '|' || model_revision || '|' || tokenizer_revision || '|' ||"
                               " quantization FROM summary_generations WHERE id = 'qwen3-1.7b-4bit-v2'"),
              "mlx-community/Qwen3-1.7B-4bit|3b1b1768f8f8cf8351c712464f906e86c2b8269e|"
              "3b1b1768f8f8cf8351c712464f906e86c2b8269e|4bit");
    // The space after "query:" and "passage:" belongs to the stored prefix. The 384 dimensions are
    // also the vector length used by the vec_embeddings check in this file.
    EXPECT_EQ(one<std::string>("SELECT id || '|' || model_id || '|' || model_revision || '|' || dimensions || '|' ||"
                               " max_tokens || '|' || pooling || '|' || normalization || '|' || query_prefix ||"
                               " '|' || passage_prefix || '|' || chunker_version || '|' || is_active"
                               " FROM embedding_generations"),
              "multilingual-e5-small-mlx-v1|mlx-community/multilingual-e5-small-mlx|"
              "5030c7625865046d350eeea28f427d80353d0ac0|384|512|mean_attention_mask|l2|query: |passage: |"
              "markdown-heading-v1|1");

    // One NULL column would make the whole joined string NULL, so this comparison also shows that
    // each listed column holds a value.
    EXPECT_EQ(one<std::string>("SELECT id || '|' || display_name || '|' || normalized_name || '|' || is_user_named"
                               " || '|' || recording_language || '|' || prompt_text || '|' || created_at || '|' ||"
                               " reference_text || '|' || voice_speed || '|' || voice_pause FROM speech_voices"),
              "00000000-0000-4000-8000-000000000001|Default voice|__builtin__|0|en||0||normal|original");
    // The settings row has to point at the seeded voice, so its id is the one checked just above.
    EXPECT_EQ(one<std::string>("SELECT selected_voice_id FROM speech_voice_settings WHERE id = 1"),
              "00000000-0000-4000-8000-000000000001");
    // With a language given, the guide set-up starts as not completed. The upgrade test below
    // shows the other case, where no language is passed.
    EXPECT_EQ(one<std::string>("SELECT language || '|' || completed FROM bundled_guide_setup WHERE id = 1"),
              "zh-Hans|0");
    // A new database has no pending items but asks for a full rebuild, so the last value is 1
    // while the counters are 0.
    EXPECT_EQ(one<std::string>("SELECT algorithm_version || '|' || input_revision || '|' || completed_revision ||"
                               " '|' || pending_count || '|' || full_rebuild_required FROM importance_state"),
              "1|0|0|0|1");
    EXPECT_EQ(one<std::string>("SELECT id || '|' || revision FROM backup_data_revision"), "1|1");
    // A single control row with id 1 exists from the start, neither paused nor requested and with
    // no active runs.
    EXPECT_EQ(one<std::string>("SELECT id || '|' || generation || '|' || paused || '|' || requested || '|' ||"
                               " owner_run_id || '|' || active_runs FROM backup_recovery_control"),
              "1|0|0|0||0");
    EXPECT_EQ(count("item_fts"), 0);
    EXPECT_EQ(count("items"), 0);
    // Columns dropped on the way are gone; the final visual table has no text column.
    EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM pragma_table_info('visual_descriptions')"
                                " WHERE name = 'description_text'"),
              0);
    // The query yields a row only if the table exists, so an empty optional means that it was
    // dropped.
    EXPECT_FALSE(one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name = 'item_summaries'"));
    EXPECT_EQ(one<std::string>("SELECT \"table\" FROM pragma_foreign_key_check"), std::nullopt);
}

// Stops one migration short, then finishes, to show that an existing database gets just the
// missing step and keeps its earlier seeds.
TEST_F(VaultDatabaseTest, ADatabaseAtFiftyNineMigrationsRunsOnlyTheLast) {
    migrateThrough(59);
    const auto before = applied(pool());
    ASSERT_EQ(before.size(), 59u);
    // This table arrives with the sixtieth migration. Its absence proves that the database really
    // stands at fifty-nine before the rest runs.
    ASSERT_FALSE(one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name = 'bundled_guide_setup'"));
    // The summary generations seeded earlier must not be seeded again: a re-run would fail or add rows.
    const auto generationsBefore = count("summary_generations");

    // No language is passed, so the guide set-up row holds a NULL language and is already marked
    // completed, unlike the 0 that a database created with zh-Hans gets.
    migrateRest(std::nullopt);
    auto after = applied(pool());
    EXPECT_EQ(after, expectedIdentifiers);
    EXPECT_EQ(count("summary_generations"), generationsBefore);
    // coalesce turns the expected NULL language into visible text; otherwise the joined result
    // would itself be NULL.
    EXPECT_EQ(one<std::string>("SELECT coalesce(language, 'NULL') || '|' || completed FROM bundled_guide_setup"),
              "NULL|1");

    // A second opening applies nothing.
    migrateRest(std::nullopt);
    EXPECT_EQ(applied(pool()), expectedIdentifiers);
}

TEST_F(VaultDatabaseTest, UnknownMigrationsAreFoundInTheOrderTheyWereRecorded) {
    // Gives the first recorded identifier that this build does not know, or nullopt if it knows
    // them all. The first call runs before any migration has been applied.
    auto check = [this] { return pool().read([](sqlite::Connection& db) { return checkKnownMigrations(db); }); };
    EXPECT_EQ(check(), std::nullopt) << "a never-migrated database passes";
    migrateRest();
    EXPECT_EQ(check(), std::nullopt);
    // v63 is recorded before v62 on purpose. Sorting by name or number would report v62, while the
    // order of recording reports v63.
    run("INSERT INTO schema_migrations (identifier) VALUES ('v63-from-the-future')");
    run("INSERT INTO schema_migrations (identifier) VALUES ('v62-from-the-future')");
    EXPECT_EQ(check(), "v63-from-the-future");
    // The count covers the sixty main migrations. The six additions are recorded in their own
    // table and do not raise it.
    EXPECT_EQ(knownMigrationIdentifiers().size(), 60u);
    EXPECT_TRUE(knownMigrationIdentifiers().contains("v33-recursive-directory-size-cache"));
}

TEST_F(VaultDatabaseTest, EveryConnectionHasTheVectorExtensionAndThePragmas) {
    migrateRest();
    auto settings = [](sqlite::Connection& db) {
        return db.fetchOne<std::string>("SELECT vec_version()").value_or("") + "|" +
               std::to_string(db.fetchOne<std::int64_t>("PRAGMA foreign_keys").value_or(-1)) + "|" +
               std::to_string(db.fetchOne<std::int64_t>("PRAGMA busy_timeout").value_or(-1));
    };
    EXPECT_EQ(pool().write(settings), "v0.1.9|1|5000");
    // Three readers at once force three reader connections.
    std::promise<void> release;
    // A shared future lets all three reader threads wait for the same signal; a plain future has a
    // single owner.
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<std::string>> readers;
    std::atomic<int> inside{0};
    for (int i = 0; i < 3; ++i) {
        // launch::async is required: a deferred task would not start before get(), and the loop
        // that waits for inside to reach 3 would never end.
        readers.push_back(std::async(std::launch::async, [&] {
            return pool().read([&](sqlite::Connection& db) {
                // Counted inside the read and before the wait, so a count of 3 means that three
                // connections are held at the same moment. The pool must therefore allow at least
                // three readers.
                ++inside;
                released.wait();
                return settings(db);
            });
        }));
    }
    while (inside < 3) std::this_thread::yield();
    // Released only once all three are inside; an earlier signal would let one reader finish and
    // its connection serve the next.
    release.set_value();
    // get() also rethrows an exception from the reader thread, so a failed query there fails this
    // test.
    for (auto& reader : readers) EXPECT_EQ(reader.get(), "v0.1.9|1|5000");
    EXPECT_GE(pool().openedReaderCount(), 3);

    // The vec0 table of the schema answers cosine-distance queries.
    std::vector<float> vector(384, 0.0f);
    // One component must be non-zero, since the cosine distance divides by the vector length.
    vector[0] = 1.0f;
    // The blob is the raw memory of the floats, 384 times 4 bytes or 1536 bytes, and the pointer
    // pair marks its start and end.
    sqlite::Blob blob(reinterpret_cast<const std::uint8_t*>(vector.data()),
                      reinterpret_cast<const std::uint8_t*>(vector.data()) + vector.size() * sizeof(float));
    // No generation is named 'g'. A virtual table has no foreign keys, so the row is accepted
    // although enforcement is on.
    run("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (7, 'g', ?)", blob);
    // A vector compared with itself has cosine 1, so the distance is 1 - 1 = 0. With a single
    // component of 1 this comes out exactly, and no tolerance is needed.
    EXPECT_EQ(one<double>("SELECT vec_distance_cosine(embedding, ?) FROM vec_embeddings WHERE embedding_record_id = 7",
                          blob),
              0.0);
}

TEST(VectorExtension, ANullHandleIsMisuseAndSqlLoadExtensionStaysOff) {
    EXPECT_EQ(registerVectorExtension(nullptr), SQLITE_MISUSE);
    tessaril::test::TempDir folder;
    // Opened directly and not through the pool, so the extension has to be registered by hand on
    // this handle.
    sqlite::Connection connection(folder / "plain.sqlite", sqlite::Connection::OpenMode::readWriteCreate);
    // ASSERT stops here on failure, because the vec_version query that follows needs the
    // registered functions.
    ASSERT_EQ(registerVectorExtension(connection.handle()), SQLITE_OK);
    EXPECT_EQ(connection.fetchOne<std::string>("SELECT vec_version()"), "v0.1.9");
    EXPECT_THROW(connection.executeScript("SELECT load_extension('/nonexistent/vec0')"), sqlite::DatabaseError);
}

TEST(VectorExtension, AMissingLibraryGivesSQLitesErrorCode) {
    tessaril::test::TempDir folder;
    tessaril::test::ScopedEnvironment environment;
    // Points the library lookup at a file that does not exist in the temporary folder. The
    // variable has to be set before registerVectorExtension is called.
    environment.set("TESSARIL_SQLITE_VEC_PATH", (folder / "missing-vec0.so").string());
    // The failure is intended, so logging to standard error is off around the call. The check in
    // between is an EXPECT, which lets the test go on and switch logging back on even if the code
    // is wrong.
    platform::setLogToStandardError(false);
    sqlite::Connection connection(folder / "plain.sqlite", sqlite::Connection::OpenMode::readWriteCreate);
    EXPECT_EQ(registerVectorExtension(connection.handle()), SQLITE_ERROR);
    platform::setLogToStandardError(true);
    // After the failed load the connection still works but does not know vec_version, so the query
    // throws.
    EXPECT_THROW(connection.fetchOne<std::string>("SELECT vec_version()"), sqlite::DatabaseError);
}

// Compares complete name lists, so an extra table, index or trigger fails the test just as a
// missing one does. A migration that adds or drops one has to change these lists too.
TEST_F(VaultDatabaseTest, TheFinalSchemaHasEveryTableIndexAndTrigger) {
    migrateRest();
    // Leaves out objects that SQLite and the two virtual tables create for themselves. The
    // underscore is a LIKE wildcard and is escaped to match literally. The full-text tables are
    // named one by one, since a pattern such as item_fts_% would also hide item_fts_rows, which is
    // expected below.
    auto names = [this](const std::string& type) {
        return column<std::string>("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                                   " AND name NOT IN ('item_fts_data', 'item_fts_idx', 'item_fts_content',"
                                   " 'item_fts_docsize', 'item_fts_config')"
                                   " AND name NOT LIKE 'vec\\_embeddings\\_%' ESCAPE '\\' ORDER BY name",
                                   type);
    };
    // Lets the expected names be grouped by topic in the code; both sides end up in byte order
    // before they are compared.
    auto sorted = [](std::vector<std::string> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    EXPECT_EQ(names("table"),
              sorted({"items", "item_fts", "managed_directories", "trash_entries", "trash_entry_items", "file_operations",
                      "parsed_documents", "chunks", "parser_runs", "embedding_generations", "embedding_records",
                      "vec_embeddings", "summary_generations", "summary_jobs", "item_localized_properties",
                      "visual_descriptions", "processing_jobs", "processing_steps", "analytics_error_codes",
                      "item_importance", "importance_state", "importance_dirty", "tags", "item_tags", "links",
                      "semantic_links", "semantic_link_jobs", "semantic_link_pair_jobs", "semantic_link_exclusions",
                      "graph_node_positions", "graph_camera_state", "graph_groups", "graph_item_placements",
                      "pdf_reading_positions", "document_reading_progress", "document_tab_session",
                      "local_preferences", "speech_voices", "speech_voice_settings", "speech_voice_deletions",
                      "bundled_user_guides", "bundled_guide_setup", "dependency_artifacts", "share_packages",
                      "share_access_events", "share_package_ip_failures", "share_security_events",
                      "backup_key_state", "backup_targets", "backup_events", "backup_target_inbox",
                      "backup_item_state", "backup_staged_item_state", "backup_repository_state",
                      "backup_data_revision", "backup_recovery_control", "schema_migrations", "schema_additions", "item_fts_rows",
                             "folder_path_positions"}));
    // Indexes that SQLite makes for primary keys and unique constraints have names starting with
    // sqlite_ and are filtered out, so only explicitly created ones are listed.
    EXPECT_EQ(names("index"),
              sorted({"items_present_path_key_unique_idx", "items_managed_path_idx", "items_modified_at_idx",
                      "items_index_status_idx", "items_availability_idx", "items_trash_idx", "items_favorite_idx",
                      "items_recent_idx", "items_captured_at_idx", "items_pixel_size_idx",
                      "items_semantic_link_status_idx", "items_manual_sort_idx", "items_summary_backlog_idx",
                      "managed_directories_present_path_idx", "managed_directories_path_idx", "directories_manual_sort_idx",
                      "directories_size_refresh_idx", "trash_entries_expiration_idx", "file_operations_recovery_idx",
                      "parsed_documents_item_version_idx", "chunks_item_version_idx", "parser_runs_item_version_idx",
                      "embedding_generations_one_active_idx", "embedding_records_item_idx",
                      "embedding_records_one_link_source_idx", "embedding_records_locale_idx",
                      "summary_generations_one_active_idx", "summary_jobs_queue_idx", "summary_jobs_item_idx",
                      "item_localized_properties_item_language_idx", "visual_descriptions_job_idx",
                      "processing_jobs_queue_idx", "processing_jobs_claim_idx", "processing_jobs_item_idx", "processing_steps_job_order_idx", "processing_steps_model_wait_idx",
                      "item_importance_invalid_idx", "item_tags_tag_idx", "links_target_idx",
                      "semantic_links_target_idx", "semantic_link_jobs_queue_idx", "semantic_link_pair_jobs_queue_idx",
                      "semantic_link_exclusions_target_idx", "graph_item_placements_group_order_idx",
                      "share_packages_state_expiry_idx", "share_packages_public_token_idx",
                      "share_access_events_share_idx", "share_security_events_share_idx", "backup_targets_enabled_idx",
                      "backup_target_inbox_claim_idx", "backup_item_state_path_idx"}));

    std::vector<std::string> triggers = {
        "importance_new_item", "importance_item_inputs", "importance_item_trash", "importance_item_delete",
        "importance_tag_added", "importance_tag_removed", "importance_link_added", "importance_link_removed",
        "backup_item_insert", "backup_item_update", "backup_item_delete", "backup_item_tag_insert",
        "backup_data_items_insert", "backup_data_items_delete", "backup_data_items_update", "backup_data_tags_insert",
        "backup_data_tags_update", "backup_data_tags_delete", "backup_data_item_tags_insert",
        "backup_data_item_tags_delete", "backup_data_links_insert", "backup_data_links_delete",
        "backup_data_managed_directories_insert", "backup_data_managed_directories_update",
        "backup_data_items_manual_sort_update", "backup_data_directories_manual_sort_update",
        "directory_size_items_insert", "directory_size_items_update", "directory_size_items_delete",
        "semantic_exclusions_backup_insert", "semantic_exclusions_backup_delete", "backup_item_usage_update"};
    // Seven tables times three events add 21 names of one pattern, such as
    // graph_groups_backup_insert. The names that do not follow it are in the list above.
    for (const char* table : {"speech_voices", "speech_voice_settings", "graph_groups", "graph_item_placements",
                              "graph_node_positions", "graph_camera_state", "item_importance"})
        for (const char* event : {"insert", "update", "delete"})
            triggers.push_back(std::string(table) + "_backup_" + event);
    EXPECT_EQ(names("trigger"), sorted(triggers));

    // cid is the position of a column in the table, so this checks the order as well as the names.
    // Neither side is sorted.
    EXPECT_EQ(column<std::string>("SELECT name FROM pragma_table_info('items') ORDER BY cid"),
              (std::vector<std::string>{
                  "id", "item_kind", "resource_kind", "name", "file_extension", "uti", "mime_type", "size_bytes",
                  "managed_path", "path_key", "original_path", "placement_kind", "discovery_source", "content_version",
                  "file_created_at", "file_modified_at", "imported_at", "updated_at", "last_seen_at", "last_opened_at",
                  "meaning", "meaning_updated_at", "favorite", "availability_state", "identity_marker_state",
                  "parse_status", "index_status", "last_indexed_content_version", "trashed_at", "purge_after",
                  "captured_at", "pixel_width", "pixel_height", "image_dimensions_scanned", "semantic_link_status",
                  "semantic_link_requested_revision", "semantic_link_built_revision", "embedding_snapshot_hash",
                  "embedding_tag_snapshot_json", "embedding_evidence_snapshot", "item_embedding_stale",
                  "manual_sort_order", "manual_sort_parent_id", "views"}));
    // Column order matters in a full-text table: FTS5 functions such as bm25 and snippet address
    // columns by position, so moving one would silently shift weights or excerpts to another
    // field.
    EXPECT_EQ(column<std::string>("SELECT name FROM pragma_table_info('item_fts') ORDER BY cid"),
              (std::vector<std::string>{"item_id", "name", "meaning", "plain_text", "summary", "visual_description"}));
}
