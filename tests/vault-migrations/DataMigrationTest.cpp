// Data migrations run over databases seeded in an older state: migrate to N, add rows as an older
// build would have written them, migrate the rest, check what the bodies made of them.

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/vault-migrations/ExifFixture.hpp"
#include "tests/vault-migrations/VaultDatabaseFixture.hpp"
#include "vault/Records.hpp"

#include <algorithm>
#include <chrono>

using tessaril::test::VaultDatabaseTest;
using tessaril::MarkdownChunk;
using tessaril::kMarkdownChunkColumns;
namespace sqlite = tessaril::sqlite;

namespace {

// Milliseconds since the Unix epoch by the system clock. The share test reads it before and after
// a migration, so that a time stamped by the migration itself can be checked against a range
// instead of an exact value.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Checks the manual order that a migrated database starts with: inside one folder the present
// subfolders are numbered first and the items follow in the same sequence. Rows are added at
// version 31, before the order exists, and the results are read after the remaining migrations
// have run.
TEST_F(VaultDatabaseTest, Migration32RanksFoldersThenItemsPerFolder) {
    migrateThrough(31);
    // The parent id is stored as NULL for all of these folders, including the nested ones, so the
    // parent ids expected below can only have been worked out from the paths.
    auto folder = [this](const std::string& id, const std::string& path, int present) {
        run("INSERT INTO managed_directories (id, parent_id, managed_path, path_key, created_at, updated_at,"
            " is_present) VALUES (?, NULL, ?, ?, 1, 1, ?)",
            id, path, path, present);
    };
    // The subfolders go in as b, A, a and are expected back as A, a, b, so numbering them in
    // insertion order would fail the test.
    folder("d-inbox", "inbox", 1);
    folder("d-b", "inbox/b", 1);
    folder("d-A", "inbox/A", 1);
    folder("d-a", "inbox/a", 1);
    // The last argument is is_present. A folder with 0 here must get neither an order nor a
    // parent, and must not use up a number among its siblings.
    folder("d-gone", "inbox/old", 0);
    // The extra columns are given as pairs of name and SQL literal, so numbers stand bare while
    // text values elsewhere in these tests carry their own quotes. The older file goes in first,
    // which tells sorting by modification time from sorting by insertion.
    insertItem("i-3", "inbox/three.pdf", {{"file_modified_at", "3"}});
    insertItem("i-5", "inbox/five.pdf", {{"file_modified_at", "5"}});
    insertItem("i-none", "inbox/none.pdf");
    // No row exists for the folder inbox/unknown, so this item has no parent to point to. It still
    // gets order 1, because items without a known folder are numbered apart from those in inbox.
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
    // Inside inbox the numbers run on from folders to items: A, a and b take 1 to 3, then the
    // items follow from the newest file to the oldest, with 5 at place 4, 3 at place 5 and the one
    // without a time last at 6. The root folder, the absent folder and the trashed item stay NULL,
    // and the numbering starts again at 1 inside inbox/b.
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
        // Two optionals are nested here: the inner one stands for a NULL column, while value() on
        // an empty outer one throws. A row that was lost in the migration therefore cannot pass
        // for one with a NULL order.
        EXPECT_EQ(one<std::optional<double>>("SELECT manual_sort_order" + where, expected.id).value(), expected.order);
        EXPECT_EQ(one<std::optional<std::string>>("SELECT manual_sort_parent_id" + where, expected.id).value(),
                  expected.parent);
    }
}

// Checks how the old share states and password settings become lifecycle states, and which lock
// times and reasons survive. The five shares differ in state, expiry, password and lock data so
// that the precedence between these rules shows.
TEST_F(VaultDatabaseTest, Migration35ConvertsSharesToLifecycleStates) {
    migrateThrough(34);
    // In milliseconds this lies in the year 2096, so shares with this expiry are not expired when
    // the test runs, while the expiry of 1000 used below is one second after the epoch.
    constexpr std::int64_t future = 4'000'000'000'000;
    auto share = [this](const std::string& id, std::int64_t expiresAt, int requiresPassword, const std::string& state,
                        std::optional<std::int64_t> lockedAt, std::optional<std::string> reason) {
        // All of the shares get a password verifier, even those that require no password, so the
        // later check that it is NULL proves that the migration cleared it in all of them.
        run("INSERT INTO share_packages (id, name, created_at, updated_at, expires_at, requires_password,"
            " password_verifier, state, locked_at, lock_reason, root_paths_json, manifest_json)"
            " VALUES (?, 'share', 1, 1, ?, ?, x'0102', ?, ?, ?, '[]', '{}')",
            id, expiresAt, requiresPassword, state, lockedAt, reason);
    };
    share("pin", future, 1, "active", std::nullopt, std::nullopt);
    // This share is both locked and past its expiry. Expiry decides the new state, but the lock
    // time 5 and the reason are carried over unchanged.
    share("expired", 1000, 1, "locked", 5, std::string("kept"));
    share("locked", future, 0, "locked", 7, std::nullopt);
    share("revoked", future, 0, "revoked", std::nullopt, std::nullopt);
    share("plain", future, 0, "active", std::nullopt, std::nullopt);
    // The two clock readings must enclose the migration closely, since lock times set by it are
    // accepted only between them, both ends included.
    const std::int64_t before = nowMs();
    migrateRest();
    const std::int64_t after = nowMs();

    struct Expected {
        const char* id;
        const char* lifecycle;
        std::optional<std::int64_t> lockedAt;  // -1: the migration time
        std::optional<std::string> reason;
    };
    // An active share with a password becomes locked, because its verifier is not kept, and so
    // does a revoked one; both get a reason of their own and the migration time. A share that was
    // already locked keeps its time 7 and gets password_attempt_limit only because its reason was
    // NULL. An active share without a password goes on sharing.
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
        // The migration fills the public token with the share's own id. That is why setting the
        // token of plain to 'pin' at the end must collide with the share named pin.
        EXPECT_EQ(one<std::string>("SELECT public_token FROM share_packages WHERE id = ?", expected.id), expected.id);
        // SQLite yields 1 for a true condition, so a single value covers both facts: the verifier
        // is gone and the credential version starts at 1.
        EXPECT_EQ(one<std::int64_t>("SELECT password_verifier IS NULL AND credential_version = 1 FROM share_packages"
                                    " WHERE id = ?",
                                    expected.id),
                  1);
        EXPECT_EQ(one<std::optional<std::string>>("SELECT lock_reason FROM share_packages WHERE id = ?", expected.id)
                      .value(),
                  expected.reason);
        const auto lockedAt =
            one<std::optional<std::int64_t>>("SELECT locked_at FROM share_packages WHERE id = ?", expected.id).value();
        // The value -1 never comes from the database; it marks the cases whose lock time is set
        // during the migration. The assertion that a time exists has to come first, because the
        // optional is dereferenced right after it.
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

// Follows generated summaries and visual descriptions from their own tables into the shared table
// of localized properties. It covers which text wins when several compete, which texts are left
// behind, how language codes are widened, and that the full-text rows are rebuilt from the result.
TEST_F(VaultDatabaseTest, Migrations39To42MoveGeneratedTextsIntoLocalizedProperties) {
    migrateThrough(38);
    insertItem("doc", "inbox/doc.pdf", {{"content_version", "2"}});
    insertItem("pic", "inbox/pic.jpg");
    insertItem("other", "inbox/other.png");
    // In SQLite a plain ? takes the number after the highest one used so far, so ?1 reuses the id
    // for the hash without shifting the arguments after it. Summary s2 thus gets the hash hash-s2,
    // which shows up later as the source fingerprint.
    auto summary = [this](const std::string& id, const std::string& item, int version, const std::string& generation,
                          const std::string& text, const std::string& language, int createdAt) {
        run("INSERT INTO item_summaries (id, item_id, content_version, generation_id, source_hash, summary_text,"
            " language_code, strategy, effective_context_limit, source_token_count, input_token_count,"
            " output_token_count, termination_reason, created_at, duration_ms)"
            " VALUES (?, ?, ?, ?, 'hash-' || ?1, ?, ?, 'single', 4096, 1, 1, 1, 'stop', ?, 1)",
            id, item, version, generation, text, language, createdAt);
    };
    // These two compete for the same item, content version and language. The v2 generation is
    // expected to win although its summary is older, 200 against 300, so picking the latest
    // creation time would give the wrong text.
    summary("s1", "doc", 2, "qwen3-1.7b-4bit-v1", "旧摘要", "zh-Hans", 300);
    summary("s2", "doc", 2, "qwen3-1.7b-4bit-v2", "新摘要", "zh-Hans", 200);
    // The English summary gets a generation of its own, with the model columns copied from an
    // existing row. It is marked inactive, and its summary must be moved all the same.
    run("INSERT INTO summary_generations (id, model_id, model_revision, quantization, runtime_version,"
        " tokenizer_revision, prompt_version, is_active, created_at) SELECT 'english', model_id, model_revision,"
        " quantization, runtime_version, tokenizer_revision, 'summary-en', 0, 1 FROM summary_generations LIMIT 1");
    summary("s3", "doc", 2, "english", "English summary", "en", 100);
    // Text of nothing but blanks produces no property. The next summary belongs to the same old
    // content version and is moved, so being of an earlier version is not what keeps this one out.
    summary("s4", "doc", 1, "qwen3-1.7b-4bit-v2", "   ", "zh-Hans", 60);
    summary("s5", "doc", 1, "qwen3-1.7b-4bit-v1", "舊版", "zh-Hant", 50);
    auto visual = [this](const std::string& item, const std::string& source, const std::string& text,
                         const std::string& prompt) {
        run("INSERT INTO visual_descriptions (item_id, content_version, source_signature, requested_signature,"
            " requested_job_id, description_text, model_revision, prompt_version, status, updated_at)"
            " VALUES (?, 1, ?, 'sig', 'job-' || ?1, ?, 'rev', ?, 'ready', 400)",
            item, source, text, prompt);
    };
    // The requested signature is 'sig' for both rows. Here the source signature equals it and the
    // text is moved; in the next row it differs, so the text is left behind. The language comes
    // from the prompt version, where the case of EN does not matter.
    visual("pic", "sig", "a red bicycle", "visual-zh-Hant-v2");
    visual("other", "stale-sig", "ignored", "visual-EN-v1");
    auto job = [this](const std::string& id, const std::string& item, int version) {
        run("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, status, created_at)"
            " VALUES (?, ?, ?, 'qwen3-1.7b-4bit-v2', 'pending', 1)",
            id, item, version);
    };
    job("job-doc", "doc", 2);
    job("job-other", "other", 1);
    // Both rows start with wrong text in the two generated columns, so an index that was not
    // refreshed from the properties would be noticed.
    script("INSERT INTO item_fts (item_id, name, meaning, plain_text, summary, visual_description) VALUES"
           " ('doc', 'doc.pdf', '', '', 'stale', 'stale'), ('pic', 'pic.jpg', '', '', 'stale', 'stale')");

    migrateRest("en", "zh-Hant");

    // Joining the columns into one string per row compares whole rows at once. The coalesce calls
    // are needed because joining with NULL in SQL gives NULL, which would wipe out the line for a
    // description that has no source language or generation.
    const auto properties = column<std::string>(
        "SELECT item_id || '|' || content_version || '|' || property_key || '|' || language_code || '|' || value_text"
        " || '|' || source_kind || '|' || coalesce(source_language_code, '-') || '|' || coalesce(generation_id, '-')"
        " || '|' || coalesce(source_fingerprint, '-') || '|' || created_at FROM item_localized_properties"
        " ORDER BY item_id, content_version, property_key, language_code");
    // The short codes become full ones: en turns into en-US, zh-Hans into zh-Hans-CN and zh-Hant
    // into zh-Hant-TW, with the summary's original code kept as its source language. The
    // description takes its creation time, 400, from the old row's update time.
    EXPECT_EQ(properties, (std::vector<std::string>{
                              "doc|1|automatic_summary|zh-Hant-TW|舊版|generated|zh-Hant|qwen3-1.7b-4bit-v1|hash-s5|50",
                              "doc|2|automatic_summary|en-US|English summary|generated|en|english|hash-s3|100",
                              "doc|2|automatic_summary|zh-Hans-CN|新摘要|generated|zh-Hans|qwen3-1.7b-4bit-v2|hash-s2|200",
                              "pic|1|visual_description|zh-Hant-TW|a red bicycle|generated|-|-|sig|400",
                          }));
    // The migration makes new ids in the form of a lower-case UUID: eight hex digits, a dash, and
    // 36 characters in total. The count of 4 equals the number of rows expected above, so no row
    // has an id of another form.
    EXPECT_EQ(count("item_localized_properties",
                    "id GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*' AND length(id) = 36"),
              4);

    // The document's job gets zh-Hans-CN, the language of its stored v2 summary, which neither
    // argument of migrateRest names. The other item has no summary, and its job gets the full form
    // of the second argument, zh-Hant.
    EXPECT_EQ(column<std::string>("SELECT id || '|' || language_code FROM summary_jobs ORDER BY id"),
              (std::vector<std::string>{"job-doc|zh-Hans-CN", "job-other|zh-Hant-TW"}));
    // The row with the outdated text keeps its place in this table and gets a language too,
    // although its text did not become a property.
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || language_code FROM visual_descriptions ORDER BY item_id"),
              (std::vector<std::string>{"other|en-US", "pic|zh-Hant-TW"}));

    // The summary column holds the texts of both languages for the current content version, one
    // per line and in no fixed order, hence the two accepted results. The text of version 1 must
    // not appear in it.
    auto docSummary = one<std::string>("SELECT summary FROM item_fts WHERE item_id = 'doc'").value();
    EXPECT_TRUE(docSummary == "English summary\n新摘要" || docSummary == "新摘要\nEnglish summary") << docSummary;
    EXPECT_EQ(one<std::string>("SELECT visual_description FROM item_fts WHERE item_id = 'doc'"), "");
    EXPECT_EQ(one<std::string>("SELECT summary || '|' || visual_description FROM item_fts WHERE item_id = 'pic'"),
              "|a red bicycle");
    EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM pragma_table_info('processing_jobs') WHERE name = 'language_code'"),
              1);
}

// A chunk stored before chunks had a source kind reads back as content, with no page, sheet or cell range.
TEST_F(VaultDatabaseTest, AChunkFromBeforeTheSourceKindReadsBackAsContent) {
    migrateThrough(7);
    insertItem("doc", "inbox/doc.md");
    run("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
        " character_count, quality_score, source_hash, created_at) VALUES ('p', 'doc', 1, 'markdown_native', '1.0.0',"
        " 'old text', 8, 1, 'h', 1)");
    run("INSERT INTO chunks (id, item_id, parsed_document_id, content_version, ordinal, heading_path, character_start,"
        " character_end, token_count, chunk_text, source_hash, created_at) VALUES ('c', 'doc', 'p', 1, 0, 'Old', 0, 8,"
        " 2, 'old text', 'ch', 5)");
    migrateRest();
    // The rows are read with the column list and the fromRow function of the record type itself,
    // so a list and a reader that no longer agree would show here as well.
    const auto chunks = pool().read([](sqlite::Connection& db) {
        return db.fetchAll("SELECT " + std::string(kMarkdownChunkColumns) + " FROM chunks",
                           [](const sqlite::Row& row) { return MarkdownChunk::fromRow(row); });
    });
    // This must stop the test when the count is wrong, because the lines after it index the first
    // element.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].sourceKind, "content");
    EXPECT_EQ(chunks[0].headingPath, "Old");
    EXPECT_EQ(chunks[0].createdAt, 5);
    EXPECT_FALSE(chunks[0].pageStart || chunks[0].pageEnd || chunks[0].sheetName || chunks[0].cellRange);
}

// Checks that capture dates are read from the image files while the database migrates. The files
// have to be on disk before the remaining migrations run, and the time zone has to be set by then,
// because a date without an offset is taken as local time.
TEST_F(VaultDatabaseTest, Migration12ReadsCaptureDatesOfImagesInsideTheFilesFolder) {
    tessaril::test::ScopedEnvironment environment;
    // In POSIX notation the sign is reversed: JST-9 means nine hours ahead of UTC. This differs
    // from the +08:00 written into the first file, so mixing up the two offsets would change the
    // result.
    environment.set("TZ", "JST-9");
    tessaril::test::writeJpeg(filesURL() / "inbox/offset.JPG", "2024:05:01 08:30:00", "+08:00");
    tessaril::test::writeJpeg(filesURL() / "inbox/local.jpeg", "2024:05:01 08:30:00");
    tessaril::test::writeJpeg(filesURL() / "inbox/plain.jpg", std::nullopt);
    // This file does carry a date. The item that points at it through a path leading out of the
    // files folder must still get none.
    tessaril::test::writeJpeg(folder_.path() / "outside.jpg", "2024:05:01 08:30:00");
    migrateThrough(11);
    insertItem("offset", "inbox/offset.JPG");
    insertItem("local", "inbox/local.jpeg");
    insertItem("plain", "inbox/plain.jpg");
    insertItem("outside", "inbox/../../outside.jpg");
    insertItem("missing", "inbox/missing.jpg");
    // This item shares its file with the item named local, which does get a date, so its NULL can
    // only come from being in the trash.
    insertItem("trashed", "inbox/local.jpeg", {{"trashed_at", "1"}, {"purge_after", "2"}});
    migrateRest();

    const std::int64_t utc = 1'714'552'200'000;  // 2024-05-01 08:30:00 UTC
    struct Expected {
        const char* id;
        std::optional<std::int64_t> capturedAt;
    };
    // The same clock time gives two instants: 08:30 at +08:00 is 00:30 UTC on the same day, and
    // 08:30 at nine hours ahead is 23:30 UTC on the day before. A missing file simply leaves the
    // column NULL and does not stop the migration.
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

// Migration 18 puts visual descriptions into the index and queues the items concerned, and 19
// takes the text out again for media and queues them once more. The test stops between the two,
// because the second overwrites most of what the first did.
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
    // Only the photo has a description, so it alone is marked stale and moves from revision 1 to
    // 2. The link job below must ask for that same revision.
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
    // The link job is raised from revision 2 to 3 in place, so there is still one row, whereas the
    // card job above is replaced: the old one turns stale and a new one is added.
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || requested_revision || '|' || status FROM semantic_link_jobs"),
              std::vector<std::string>{"photo|3|pending"});
    EXPECT_EQ(count("processing_jobs", "item_id IN ('doc', 'gone')"), 0);
}

// Builds the table by hand without its later columns and records the v28 step as done, so the
// migrations that follow meet the narrow table instead of creating a full one. The stored
// generation 4 and the paused flag must survive the repair.
TEST_F(VaultDatabaseTest, Migration31AddsMissingRecoveryControlColumns) {
    migrateThrough(27);
    // An older build created the gate without its last three columns.
    script("CREATE TABLE backup_recovery_control (id INTEGER PRIMARY KEY CHECK (id = 1), generation INTEGER NOT NULL,"
           " paused INTEGER NOT NULL CHECK (paused IN (0, 1)));"
           "INSERT INTO backup_recovery_control (id, generation, paused) VALUES (1, 4, 1);"
           "INSERT INTO schema_migrations (identifier) VALUES ('v28-backup-recovery-gate');");
    migrateRest();
    // The gap between the last two bars is an owner that is an empty string. Were it NULL, the
    // joined value would be NULL as a whole and the comparison would fail.
    EXPECT_EQ(one<std::string>("SELECT generation || '|' || paused || '|' || requested || '|' || owner_run_id || '|' ||"
                               " active_runs FROM backup_recovery_control"),
              "4|1|0||0");
}

// Walks one database through the early queue migrations in stages, changing rows between them to
// imitate work done at that version. Item a has real text, b has only blanks and t is in the
// trash, so the three show which items get work queued.
TEST_F(VaultDatabaseTest, Migrations3To7RequeueSummariesAndBuildTheQueueAndIndex) {
    migrateThrough(2);
    insertItem("a", "inbox/a.pdf");
    insertItem("b", "inbox/b.pdf");
    insertItem("t", "inbox/t.pdf", {{"trashed_at", "1"}, {"purge_after", "2"}});
    auto parsed = [this](const std::string& item, const std::string& text) {
        run("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
            " character_count, quality_score, source_hash, created_at) VALUES ('p-' || ?1, ?1, 1, 'k', 'v', ?2, 1, 1,"
            " 'h', 1)",
            item, text);
    };
    parsed("a", "hello");
    parsed("b", "  ");
    parsed("t", "trashed text");
    run("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, status, created_at)"
        " VALUES ('old', 'a', 1, 'qwen3-1.7b-4bit-v1', 'running', 1)");
    migrateThrough(4);

    // A job of the old generation that was still running is closed with a finish time, not
    // deleted, and a pending job for the v2 generation takes its place. Neither the blank document
    // nor the trashed one gets a job.
    EXPECT_EQ(one<std::string>("SELECT status || '|' || (finished_at IS NOT NULL) FROM summary_jobs WHERE id = 'old'"),
              "stale|1");
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || generation_id || '|' || status || '|' || length(id)"
                                  " FROM summary_jobs WHERE id <> 'old'"),
              std::vector<std::string>{"a|qwen3-1.7b-4bit-v2|pending|32"});
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || pipeline_kind || '|' || status FROM processing_jobs"),
              std::vector<std::string>{"a|semantic_index_v1|pending"});
    // A job that finished before the later steps existed is reopened by them; a stale job gets none.
    script("UPDATE processing_jobs SET status = 'succeeded', finished_at = 5;"
           "UPDATE processing_steps SET status = 'succeeded';"
           "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, next_attempt_at,"
           " created_at, updated_at) VALUES ('stale', 'b', 1, 'semantic_index_v1', 'stale', 1, 1, 1);");
    migrateThrough(6);
    // The finished summary step keeps its state while the three later steps are added as pending,
    // so work already done is not repeated. The job itself goes back to pending and loses its
    // finish time of 5.
    EXPECT_EQ(column<std::string>("SELECT s.step_order || '|' || s.step_kind || '|' || s.timeout_seconds || '|' ||"
                                  " s.status FROM processing_steps s JOIN processing_jobs j ON j.id = s.job_id"
                                  " WHERE j.item_id = 'a' ORDER BY s.step_order"),
              (std::vector<std::string>{"0|summary|60|succeeded", "1|chunk|120|pending", "2|embedding|1800|pending",
                                        "3|vector_index|60|pending"}));
    EXPECT_EQ(column<std::string>("SELECT status || '|' || coalesce(finished_at, '-') FROM processing_jobs ORDER BY item_id"),
              (std::vector<std::string>{"pending|-", "stale|-"}));
    EXPECT_EQ(count("processing_steps", "job_id = 'stale'"), 0);

    run("INSERT INTO item_summaries (id, item_id, content_version, generation_id, source_hash, summary_text,"
        " strategy, effective_context_limit, source_token_count, input_token_count, output_token_count,"
        " termination_reason, created_at, duration_ms)"
        " VALUES ('s', 'a', 1, 'qwen3-1.7b-4bit-v2', 'h', 'A greeting.', 'single', 1, 1, 1, 1, 'stop', 1, 1)");
    migrateThrough(7);
    // The index has wider entry rules than the queue: the document of blanks gets a row although
    // it got no job. The trashed item is left out of both.
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || plain_text || '|' || summary FROM item_fts ORDER BY item_id"),
              (std::vector<std::string>{"a|hello|A greeting.", "b|  |"}));
}

// Checks which items count as having input for semantic links. Migration 14 queues jobs for items
// with a current item vector, and 15 deletes stored links when either end has no input at all.
TEST_F(VaultDatabaseTest, Migrations14And15QueueLinkJobsAndRemoveLinksWithoutInput) {
    migrateThrough(13);
    insertItem("x", "inbox/x.pdf", {{"meaning", "'a reason'"}});
    insertItem("y", "inbox/y.pdf");
    insertItem("z", "inbox/z.pdf");
    insertItem("w", "inbox/w.jpg");
    insertItem("v", "inbox/v.pdf", {{"content_version", "2"}});
    insertItem("u", "inbox/u.pdf");
    // As a blob literal, two hex digits make one byte, so 3072 zeros give 1536 bytes. The literal
    // is pasted into the SQL text instead of being bound.
    const std::string blob = "x'" + std::string(3072, '0') + "'";
    auto vector = [&](const std::string& item, const std::string& kind, int version) {
        // Numbered parameters let the arguments stay in the order item, kind, version although the
        // columns want the version before the kind. The target id is the two joined, such as
        // xitem.
        run("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
            " source_hash, embedding_blob, created_at) VALUES ('multilingual-e5-small-mlx-v1', ?1, ?3, ?2, ?1 || ?2,"
            " 'h', " + blob + ", 1)",
            item, kind, version);
    };
    vector("x", "item", 1);
    vector("u", "chunk", 1);  // chunk vectors are link input of documents, but queue no link job
    vector("v", "item", 1);  // a vector of an older content version
    migrateThrough(14);
    EXPECT_EQ(column<std::string>("SELECT item_id || '|' || requested_revision || '|' || status FROM semantic_link_jobs"),
              std::vector<std::string>{"x|1|pending"});

    run("INSERT INTO item_summaries (id, item_id, content_version, generation_id, source_hash, summary_text,"
        " strategy, effective_context_limit, source_token_count, input_token_count, output_token_count,"
        " termination_reason, created_at, duration_ms)"
        " VALUES ('s', 'z', 1, 'qwen3-1.7b-4bit-v1', 'h', 'old but real', 'single', 1, 1, 1, 1, 'stop', 1, 1)");
    // A photo's summary does not count: photos link by meaning and tags.
    run("INSERT INTO item_summaries (id, item_id, content_version, generation_id, source_hash, summary_text,"
        " strategy, effective_context_limit, source_token_count, input_token_count, output_token_count,"
        " termination_reason, created_at, duration_ms)"
        " VALUES ('s2', 'w', 1, 'qwen3-1.7b-4bit-v2', 'h', 'a photo summary', 'single', 1, 1, 1, 1, 'stop', 1, 1)");
    // The four links each test one end: y has no input, z has a real summary of an older
    // generation, w is a photo with nothing but a summary, and u has only a chunk vector.
    for (const auto& [source, target] : std::vector<std::pair<std::string, std::string>>{
             {"x", "y"}, {"x", "z"}, {"w", "x"}, {"u", "x"}}) {
        run("INSERT INTO semantic_links (source_item_id, target_item_id, score, item_score, tag_score,"
            " algorithm_version, embedding_generation_id, source_snapshot_hash, target_snapshot_hash, created_at,"
            " updated_at) VALUES (?, ?, 1, 1, 0, 'v', 'multilingual-e5-small-mlx-v1', 'a', 'b', 1, 1)",
            source, target);
    }
    migrateThrough(15);
    // The links to z and from u stay, since an older summary and a chunk vector both count as
    // input. The link to y and the link from the photo w are removed.
    EXPECT_EQ(column<std::string>("SELECT source_item_id || target_item_id FROM semantic_links ORDER BY 1"),
              (std::vector<std::string>{"ux", "xz"}));
}

// Seeds one row or more in several tables at version 42 and checks that the later migrations keep
// them, fill the added columns and change limits only where a row's kind calls for it.
TEST_F(VaultDatabaseTest, LaterMigrationsKeepRowsAndAdjustThem) {
    migrateThrough(42);
    insertItem("a", "inbox/a.pdf");
    const std::string blob = "x'" + std::string(3072, '0') + "'";
    script("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id, source_hash,"
           " embedding_blob, created_at) VALUES"
           " ('multilingual-e5-small-mlx-v1', 'a', 1, 'item', 'a', 'h', " + blob + ", 1),"
           " ('multilingual-e5-small-mlx-v1', 'a', 1, 'chunk', 'c', 'h', " + blob + ", 1);"
           "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, next_attempt_at,"
           " created_at, updated_at) VALUES ('visual', 'a', 1, 'visual_description_v1_en-US', 'pending', 1, 1, 1),"
           " ('visualx', 'a', 1, 'visual_descriptionXv1_en-US', 'pending', 1, 1, 1),"
           " ('native', 'a', 1, 'native_document_v1', 'pending', 1, 1, 1);"
           "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, timeout_seconds, next_attempt_at,"
           " created_at) VALUES ('s1', 'visual', 0, 'visual_description', 'pending', 600, 1, 1),"
           " ('s2', 'native', 0, 'parse', 'pending', 900, 1, 1);"
           "INSERT INTO share_packages (id, name, created_at, updated_at, expires_at, state, root_paths_json,"
           " manifest_json, public_token) VALUES ('share', 'S', 1, 1, 2, 'active', '[]', '{}', 'share');"
           "INSERT INTO share_access_events (id, share_id, occurred_at, remote_address, event_type)"
           " VALUES ('e', 'share', 5, '127.0.0.1', 'zip_download');");
    migrateRest();

    // Only the item vector is marked as a source for links and gets a language and a policy; the
    // chunk vector keeps NULL in both columns.
    EXPECT_EQ(column<std::string>("SELECT target_kind || '|' || coalesce(source_language_code, '-') || '|' ||"
                                  " coalesce(source_selection_policy, '-') || '|' || is_semantic_link_source"
                                  " FROM embedding_records ORDER BY target_kind"),
              (std::vector<std::string>{"chunk|-|-|0", "item|und|legacy-v1|1"}));
    EXPECT_EQ(column<std::string>("SELECT id || '|' || max_attempts FROM processing_jobs ORDER BY id"),
              (std::vector<std::string>{"native|3", "visual|1", "visualx|1"}))
        << "'_' in the job pattern matches any one character";
    // The visual step drops from 600 to 90 seconds and to a single attempt. The parse step keeps
    // its 900 seconds, which shows that the change depends on the kind of step.
    EXPECT_EQ(column<std::string>("SELECT id || '|' || max_attempts || '|' || timeout_seconds FROM processing_steps"
                                  " ORDER BY id"),
              (std::vector<std::string>{"s1|1|90", "s2|3|900"}));
    // The event from before the two measurements were stored reads back with NULL in both, shown
    // here as dashes, and not with zeros.
    EXPECT_EQ(one<std::string>("SELECT id || '|' || event_type || '|' || coalesce(duration_ms, '-') || '|' ||"
                               " coalesce(bytes_sent, '-') FROM share_access_events"),
              "e|zip_download|-|-");
    EXPECT_NO_THROW(run("INSERT INTO share_access_events (id, share_id, occurred_at, remote_address, event_type,"
                        " duration_ms, bytes_sent) VALUES ('p', 'share', 6, '127.0.0.1', 'file_preview', 10, 20)"));
    // SQLite drops an index together with its table, so a migration that rebuilds this table has
    // to create the index again. A lookup without a row gives an empty optional, which counts as
    // false.
    EXPECT_TRUE(one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name ="
                                  " 'share_access_events_share_idx'"));
}

// A database at version 15 normally has this column, so it is dropped by hand to get one without
// it. The item is added while the column is gone and must read 0 after the repair.
TEST_F(VaultDatabaseTest, Migration16RestoresAMissingScanColumn) {
    migrateThrough(15);
    script("ALTER TABLE items DROP COLUMN image_dimensions_scanned");
    insertItem("a", "inbox/a.jpg");
    migrateThrough(16);
    EXPECT_EQ(one<std::int64_t>("SELECT image_dimensions_scanned FROM items WHERE id = 'a'"), 0);
}

// Checks the table that ties each item to one full-text row by rowid. Duplicates and rows of items
// that no longer exist are removed, while a trashed item keeps its row because the item itself is
// still there.
TEST_F(VaultDatabaseTest, Migration61GivesEachItemsFullTextRowItsRowIDAndDropsUnreachableRows) {
    migrateThrough(60);
    insertItem("a", "inbox/a.txt");
    insertItem("b", "inbox/b.txt");
    insertItem("t", "inbox/t.txt", {{"trashed_at", "10"}, {"purge_after", "20"}});
    // An older build could leave a second row of an item and rows of items that are gone.
    script("INSERT INTO item_fts (rowid, item_id, name, meaning, plain_text, summary, visual_description) VALUES"
           " (3, 'a', 'a.txt', '', 'old text', '', ''), (5, 'b', 'b.txt', '', 'b text', '', ''),"
           " (8, 'gone', 'gone.txt', '', '', '', ''), (9, 'a', 'a.txt', '', 'new text', '', ''),"
           " (11, 't', 't.txt', '', 'trashed text', '', '')");
    migrateRest();

    // Joining on the stored rowid proves that the mapping leads to a real row. Item a had rows 3
    // and 9, and the higher one, with the newer text, is the one kept.
    EXPECT_EQ(column<std::string>("SELECT r.item_id || '|' || r.fts_rowid || '|' || f.plain_text FROM item_fts_rows r"
                                  " JOIN item_fts f ON f.rowid = r.fts_rowid ORDER BY r.item_id"),
              (std::vector<std::string>{"a|9|new text", "b|5|b text", "t|11|trashed text"}));
    // Five rows went in. The older duplicate of a and the row of the item that is gone have been
    // deleted from the index itself, not just left out of the mapping.
    EXPECT_EQ(count("item_fts", "1 = 1"), 3);
    // A new item's rowid comes after every one in use.
    insertItem("c", "inbox/c.txt");
    run("INSERT INTO item_fts_rows (item_id) VALUES ('c')");
    // The highest rowid in use is 11, held by the trashed item, so the next one is 12. The freed
    // numbers 3 and 8 are not handed out again here.
    EXPECT_EQ(one<std::int64_t>("SELECT fts_rowid FROM item_fts_rows WHERE item_id = 'c'"), 12);
    // The mapping goes with its item.
    run("DELETE FROM items WHERE id = 'b'");
    EXPECT_EQ(count("item_fts_rows", "item_id = 'b'"), 0);
}
