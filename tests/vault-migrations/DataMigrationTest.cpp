// Data migrations run over databases seeded in an older state: migrate to N, add rows as an older
// build would have written them, migrate the rest, check what the bodies made of them.

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/vault-migrations/ExifFixture.hpp"
#include "tests/vault-migrations/VaultDatabaseFixture.hpp"

#include <algorithm>
#include <chrono>

using tessaril::test::VaultDatabaseTest;

namespace {

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST_F(VaultDatabaseTest, Migration32RanksFoldersThenItemsPerFolder) {
    migrateThrough(31);
    auto folder = [this](const std::string& id, const std::string& path, int present) {
        run("INSERT INTO managed_directories (id, parent_id, managed_path, path_key, created_at, updated_at,"
            " is_present) VALUES (?, NULL, ?, ?, 1, 1, ?)",
            id, path, path, present);
    };
    folder("d-inbox", "inbox", 1);
    folder("d-b", "inbox/b", 1);
    folder("d-A", "inbox/A", 1);
    folder("d-a", "inbox/a", 1);
    folder("d-gone", "inbox/old", 0);
    insertItem("i-3", "inbox/three.pdf", {{"file_modified_at", "3"}});
    insertItem("i-5", "inbox/five.pdf", {{"file_modified_at", "5"}});
    insertItem("i-none", "inbox/none.pdf");
    insertItem("i-orphan", "inbox/unknown/z.txt", {{"file_modified_at", "9"}});
    insertItem("i-trashed", "inbox/t.pdf", {{"trashed_at", "10"}, {"purge_after", "20"}});
    insertItem("i-nested", "inbox/b/n.txt");
    migrateRest();

    struct Expected {
        const char* table;
        const char* id;
        std::optional<double> order;
        std::optional<std::string> parent;
    };
    const Expected cases[] = {
        {"managed_directories", "d-inbox", std::nullopt, std::nullopt},
        {"managed_directories", "d-A", 1, "d-inbox"},
        {"managed_directories", "d-a", 2, "d-inbox"},
        {"managed_directories", "d-b", 3, "d-inbox"},
        {"items", "i-5", 4, "d-inbox"},
        {"items", "i-3", 5, "d-inbox"},
        {"items", "i-none", 6, "d-inbox"},
        {"managed_directories", "d-gone", std::nullopt, std::nullopt},
        {"items", "i-orphan", 1, std::nullopt},
        {"items", "i-trashed", std::nullopt, std::nullopt},
        {"items", "i-nested", 1, "d-b"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.id);
        const std::string where = std::string(" FROM ") + expected.table + " WHERE id = ?";
        EXPECT_EQ(one<std::optional<double>>("SELECT manual_sort_order" + where, expected.id).value(), expected.order);
        EXPECT_EQ(one<std::optional<std::string>>("SELECT manual_sort_parent_id" + where, expected.id).value(),
                  expected.parent);
    }
}

TEST_F(VaultDatabaseTest, Migration35ConvertsSharesToLifecycleStates) {
    migrateThrough(34);
    constexpr std::int64_t future = 4'000'000'000'000;
    auto share = [this](const std::string& id, std::int64_t expiresAt, int requiresPassword, const std::string& state,
                        std::optional<std::int64_t> lockedAt, std::optional<std::string> reason) {
        run("INSERT INTO share_packages (id, name, created_at, updated_at, expires_at, requires_password,"
            " password_verifier, state, locked_at, lock_reason, root_paths_json, manifest_json)"
            " VALUES (?, 'share', 1, 1, ?, ?, x'0102', ?, ?, ?, '[]', '{}')",
            id, expiresAt, requiresPassword, state, lockedAt, reason);
    };
    share("pin", future, 1, "active", std::nullopt, std::nullopt);
    share("expired", 1000, 1, "locked", 5, std::string("kept"));
    share("locked", future, 0, "locked", 7, std::nullopt);
    share("revoked", future, 0, "revoked", std::nullopt, std::nullopt);
    share("plain", future, 0, "active", std::nullopt, std::nullopt);
    const std::int64_t before = nowMs();
    migrateRest();
    const std::int64_t after = nowMs();

    struct Expected {
        const char* id;
        const char* lifecycle;
        std::optional<std::int64_t> lockedAt;  // -1: the migration time
        std::optional<std::string> reason;
    };
    const Expected cases[] = {
        {"pin", "locked", -1, "legacy_pin_requires_reset"},
        {"expired", "expired", 5, "kept"},
        {"locked", "locked", 7, "password_attempt_limit"},
        {"revoked", "locked", -1, "legacy_revoked_requires_reset"},
        {"plain", "sharing", std::nullopt, std::nullopt},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.id);
        EXPECT_EQ(one<std::string>("SELECT lifecycle_state FROM share_packages WHERE id = ?", expected.id),
                  expected.lifecycle);
        EXPECT_EQ(one<std::string>("SELECT public_token FROM share_packages WHERE id = ?", expected.id), expected.id);
        EXPECT_EQ(one<std::int64_t>("SELECT password_verifier IS NULL AND credential_version = 1 FROM share_packages"
                                    " WHERE id = ?",
                                    expected.id),
                  1);
        EXPECT_EQ(one<std::optional<std::string>>("SELECT lock_reason FROM share_packages WHERE id = ?", expected.id)
                      .value(),
                  expected.reason);
        const auto lockedAt =
            one<std::optional<std::int64_t>>("SELECT locked_at FROM share_packages WHERE id = ?", expected.id).value();
        if (expected.lockedAt == -1) {
            ASSERT_TRUE(lockedAt);
            EXPECT_GE(*lockedAt, before);
            EXPECT_LE(*lockedAt, after);
        } else {
            EXPECT_EQ(lockedAt, expected.lockedAt);
        }
    }
    // Public tokens are unique from now on.
    EXPECT_THROW(run("UPDATE share_packages SET public_token = 'pin' WHERE id = 'plain'"), tessaril::sqlite::DatabaseError);
}

TEST_F(VaultDatabaseTest, Migrations39To42MoveGeneratedTextsIntoLocalizedProperties) {
    migrateThrough(38);
    insertItem("doc", "inbox/doc.pdf", {{"content_version", "2"}});
    insertItem("pic", "inbox/pic.jpg");
    insertItem("other", "inbox/other.png");
    auto summary = [this](const std::string& id, const std::string& item, int version, const std::string& generation,
                          const std::string& text, const std::string& language, int createdAt) {
        run("INSERT INTO item_summaries (id, item_id, content_version, generation_id, source_hash, summary_text,"
            " language_code, strategy, effective_context_limit, source_token_count, input_token_count,"
            " output_token_count, termination_reason, created_at, duration_ms)"
            " VALUES (?, ?, ?, ?, 'hash-' || ?1, ?, ?, 'single', 4096, 1, 1, 1, 'stop', ?, 1)",
            id, item, version, generation, text, language, createdAt);
    };
    summary("s1", "doc", 2, "qwen3-1.7b-4bit-v1", "旧摘要", "zh-Hans", 300);
    summary("s2", "doc", 2, "qwen3-1.7b-4bit-v2", "新摘要", "zh-Hans", 200);
    run("INSERT INTO summary_generations (id, model_id, model_revision, quantization, runtime_version,"
        " tokenizer_revision, prompt_version, is_active, created_at) SELECT 'english', model_id, model_revision,"
        " quantization, runtime_version, tokenizer_revision, 'summary-en', 0, 1 FROM summary_generations LIMIT 1");
    summary("s3", "doc", 2, "english", "English summary", "en", 100);
    summary("s4", "doc", 1, "qwen3-1.7b-4bit-v2", "   ", "zh-Hans", 60);
    summary("s5", "doc", 1, "qwen3-1.7b-4bit-v1", "舊版", "zh-Hant", 50);
    auto visual = [this](const std::string& item, const std::string& source, const std::string& text,
                         const std::string& prompt) {
        run("INSERT INTO visual_descriptions (item_id, content_version, source_signature, requested_signature,"
            " requested_job_id, description_text, model_revision, prompt_version, status, updated_at)"
            " VALUES (?, 1, ?, 'sig', 'job-' || ?1, ?, 'rev', ?, 'ready', 400)",
            item, source, text, prompt);
    };
    visual("pic", "sig", "a red bicycle", "visual-zh-Hant-v2");
    visual("other", "stale-sig", "ignored", "visual-EN-v1");
    auto job = [this](const std::string& id, const std::string& item, int version) {
        run("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, status, created_at)"
            " VALUES (?, ?, ?, 'qwen3-1.7b-4bit-v2', 'pending', 1)",
            id, item, version);
    };
    job("job-doc", "doc", 2);
    job("job-other", "other", 1);
    script("INSERT INTO item_fts (item_id, name, meaning, plain_text, summary, visual_description) VALUES"
           " ('doc', 'doc.pdf', '', '', 'stale', 'stale'), ('pic', 'pic.jpg', '', '', 'stale', 'stale')");

    migrateRest("en", "zh-Hant");

    const auto properties = column<std::string>(
        "SELECT item_id || '|' || content_version || '|' || property_key || '|' || language_code || '|' || value_text"
        " || '|' || source_kind || '|' || coalesce(source_language_code, '-') || '|' || coalesce(generation_id, '-')"
        " || '|' || coalesce(source_fingerprint, '-') || '|' || created_at FROM item_localized_properties"
        " ORDER BY item_id, content_version, property_key, language_code");
    EXPECT_EQ(properties, (std::vector<std::string>{
                              "doc|1|automatic_summary|zh-Hant-TW|舊版|generated|zh-Hant|qwen3-1.7b-4bit-v1|hash-s5|50",
                              "doc|2|automatic_summary|en-US|English summary|generated|en|english|hash-s3|100",
                              "doc|2|automatic_summary|zh-Hans-CN|新摘要|generated|zh-Hans|qwen3-1.7b-4bit-v2|hash-s2|200",
                              "pic|1|visual_description|zh-Hant-TW|a red bicycle|generated|-|-|sig|400",
                          }));
    EXPECT_EQ(count("item_localized_properties",
                    "id GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*' AND length(id) = 36"),
              4);

    EXPECT_EQ(column<std::string>("SELECT id || '|' || language_code FROM summary_jobs ORDER BY id"),
              (std::vector<std::string>{"job-doc|zh-Hans-CN", "job-other|zh-Hant-TW"}));
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || language_code FROM visual_descriptions ORDER BY item_id"),
              (std::vector<std::string>{"other|en-US", "pic|zh-Hant-TW"}));

    auto docSummary = one<std::string>("SELECT summary FROM item_fts WHERE item_id = 'doc'").value();
    EXPECT_TRUE(docSummary == "English summary\n新摘要" || docSummary == "新摘要\nEnglish summary") << docSummary;
    EXPECT_EQ(one<std::string>("SELECT visual_description FROM item_fts WHERE item_id = 'doc'"), "");
    EXPECT_EQ(one<std::string>("SELECT summary || '|' || visual_description FROM item_fts WHERE item_id = 'pic'"),
              "|a red bicycle");
    EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM pragma_table_info('processing_jobs') WHERE name = 'language_code'"),
              1);
}

TEST_F(VaultDatabaseTest, Migration12ReadsCaptureDatesOfImagesInsideTheFilesFolder) {
    tessaril::test::ScopedEnvironment environment;
    environment.set("TZ", "JST-9");
    tessaril::test::writeJpeg(filesURL() / "inbox/offset.JPG", "2024:05:01 08:30:00", "+08:00");
    tessaril::test::writeJpeg(filesURL() / "inbox/local.jpeg", "2024:05:01 08:30:00");
    tessaril::test::writeJpeg(filesURL() / "inbox/plain.jpg", std::nullopt);
    tessaril::test::writeJpeg(folder_.path() / "outside.jpg", "2024:05:01 08:30:00");
    migrateThrough(11);
    insertItem("offset", "inbox/offset.JPG");
    insertItem("local", "inbox/local.jpeg");
    insertItem("plain", "inbox/plain.jpg");
    insertItem("outside", "inbox/../../outside.jpg");
    insertItem("missing", "inbox/missing.jpg");
    insertItem("trashed", "inbox/local.jpeg", {{"trashed_at", "1"}, {"purge_after", "2"}});
    migrateRest();

    const std::int64_t utc = 1'714'552'200'000;  // 2024-05-01 08:30:00 UTC
    struct Expected {
        const char* id;
        std::optional<std::int64_t> capturedAt;
    };
    const Expected cases[] = {{"offset", utc - 8 * 3'600'000},
                              {"local", utc - 9 * 3'600'000},
                              {"plain", std::nullopt},
                              {"outside", std::nullopt},
                              {"missing", std::nullopt},
                              {"trashed", std::nullopt}};
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.id);
        EXPECT_EQ(one<std::optional<std::int64_t>>("SELECT captured_at FROM items WHERE id = ?", expected.id).value(),
                  expected.capturedAt);
    }
}

TEST_F(VaultDatabaseTest, Migrations18And19RequeueItemsWithVisualEvidence) {
    migrateThrough(17);
    insertItem("photo", "inbox/photo.jpg");
    insertItem("doc", "inbox/doc.pdf");
    insertItem("gone", "inbox/gone.jpg", {{"availability_state", "'missing'"}});
    run("INSERT INTO visual_descriptions (item_id, content_version, source_signature, requested_signature,"
        " requested_job_id, description_text, model_revision, prompt_version, status, updated_at)"
        " VALUES ('photo', 1, 's', 's', 'j', 'a cat', 'r', 'p-en', 'ready', 1)");
    script("INSERT INTO item_fts (item_id, name, meaning, plain_text, summary) VALUES ('photo', 'photo.jpg', '', '', '')");
    migrateThrough(18);

    EXPECT_EQ(one<std::string>("SELECT visual_description FROM item_fts WHERE item_id = 'photo'"), "a cat");
    EXPECT_EQ(column<std::string>("SELECT id || '|' || embedding_evidence_snapshot || '|' || item_embedding_stale ||"
                                  " '|' || semantic_link_requested_revision FROM items ORDER BY id"),
              (std::vector<std::string>{"doc|0|0|1", "gone|0|0|1", "photo|1|1|2"}));
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || requested_revision || '|' || status FROM semantic_link_jobs"),
              std::vector<std::string>{"photo|2|pending"});
    EXPECT_EQ(count("processing_jobs", "item_id = 'photo' AND pipeline_kind LIKE 'item_card_index_v1_%'"), 1);

    migrateThrough(19);
    // Media items lose their visual text in the index and are queued again; the earlier card job is stale.
    EXPECT_EQ(one<std::string>("SELECT visual_description FROM item_fts WHERE item_id = 'photo'"), "");
    EXPECT_EQ(column<std::string>("SELECT status FROM processing_jobs WHERE item_id = 'photo' ORDER BY status"),
              (std::vector<std::string>{"pending", "stale"}));
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || requested_revision || '|' || status FROM semantic_link_jobs"),
              std::vector<std::string>{"photo|3|pending"});
    EXPECT_EQ(count("processing_jobs", "item_id IN ('doc', 'gone')"), 0);
}

TEST_F(VaultDatabaseTest, Migration31AddsMissingRecoveryControlColumns) {
    migrateThrough(27);
    // An older build created the gate without its last three columns.
    script("CREATE TABLE backup_recovery_control (id INTEGER PRIMARY KEY CHECK (id = 1), generation INTEGER NOT NULL,"
           " paused INTEGER NOT NULL CHECK (paused IN (0, 1)));"
           "INSERT INTO backup_recovery_control (id, generation, paused) VALUES (1, 4, 1);"
           "INSERT INTO schema_migrations (identifier) VALUES ('v28-backup-recovery-gate');");
    migrateRest();
    EXPECT_EQ(one<std::string>("SELECT generation || '|' || paused || '|' || requested || '|' || owner_run_id || '|' ||"
                               " active_runs FROM backup_recovery_control"),
              "4|1|0||0");
}
