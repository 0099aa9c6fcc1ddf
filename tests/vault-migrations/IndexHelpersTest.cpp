// The index-store helpers the migrations call: the semantic-link input condition, the item-card job
// and the capture date of images.

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/vault-migrations/ExifFixture.hpp"
#include "tests/vault-migrations/VaultDatabaseFixture.hpp"

#include "vault/index/ImageCaptureDate.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/index/SemanticLinkInput.hpp"
#include "vault/index/SummaryLanguage.hpp"

using namespace tessaril;
using tessaril::test::VaultDatabaseTest;

TEST_F(VaultDatabaseTest, SemanticLinkInputDependsOnTheKindOfItem) {
    migrateRest();
    insertItem("photo-visual", "inbox/a.JPG");
    insertItem("photo-summary", "inbox/b.jpg");
    // Text values in the braces bring their own SQL quotes, while numbers such as the 2 below
    // stand bare.
    insertItem("photo-meaning", "inbox/c.heic", {{"meaning", "'a trip'"}});
    insertItem("doc-chunks", "inbox/d.pdf");
    // A meaning of three spaces counts as none: doc-blank is in neither expected list.
    insertItem("doc-blank", "inbox/e.pdf", {{"meaning", "'   '"}});
    insertItem("doc-tagged", "inbox/f.txt");
    // The item is at version 2 but its only summary belongs to version 1, and it stays out of both
    // lists.
    insertItem("doc-old-summary", "inbox/g.pdf", {{"content_version", "2"}});
    // The row id joins item and key, such as 'photo-visualvisual_description', so the three rows
    // below get distinct ids.
    auto property = [this](const std::string& item, int version, const std::string& key, const std::string& text) {
        run("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
            " value_text, created_at, updated_at) VALUES (?1 || ?3, ?1, ?2, ?3, 'en-US', ?4, 1, 1)",
            item, version, key, text);
    };
    property("photo-visual", 1, "visual_description", "a beach");
    property("photo-summary", 1, "automatic_summary", "a summary");
    property("doc-old-summary", 1, "automatic_summary", "about version one");
    // 3072 hex digits make 1536 bytes, which is 384 four-byte floats, the dimension count of the
    // seeded embedding generation.
    std::string blob = "x'" + std::string(3072, '0') + "'";
    script("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
           " character_count, quality_score, source_hash, created_at) VALUES ('p', 'doc-chunks', 1, 'k', 'v', 't', 1, 1,"
           " 'h', 1);"
           "INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id, source_hash,"
           " embedding_blob, created_at) VALUES ('multilingual-e5-small-mlx-v1', 'doc-chunks', 1, 'chunk', 'c1', 'h', " +
           blob + ", 1);"
           "INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t', 't', 't', 1);"
           "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('doc-tagged', 't', 1);");

    // The condition is pasted in after WHERE, so the alias passed to semanticLinkInputSQL must be
    // the i of this query. Ordering by id lets the result compare as an exact list.
    auto linkable = [this](const std::string& condition) {
        return column<std::string>("SELECT i.id FROM items i WHERE " + condition + " ORDER BY i.id");
    };
    // With true, photo-visual qualifies through its visual description. photo-summary, which has
    // only an automatic summary, does not.
    EXPECT_EQ(linkable(semanticLinkInputSQL("i", true)),
              (std::vector<std::string>{"doc-chunks", "doc-tagged", "photo-meaning", "photo-visual"}));
    // With false, photo-visual alone drops out; a tag, a non-blank meaning or a chunk vector is
    // enough under either flag.
    EXPECT_EQ(linkable(semanticLinkInputSQL("i", false)),
              (std::vector<std::string>{"doc-chunks", "doc-tagged", "photo-meaning"}));
    // The chunk vectors count only in the active generation.
    run("UPDATE embedding_generations SET is_active = 0");
    // doc-chunks had nothing but its vector and falls out, while the tag and the meaning do not
    // depend on a generation.
    EXPECT_EQ(linkable(semanticLinkInputSQL("i", false)), (std::vector<std::string>{"doc-tagged", "photo-meaning"}));
}

TEST_F(VaultDatabaseTest, ItemCardJobsSupersedeWaitingOnesOfTheFamily) {
    migrateRest();
    insertItem("a", "inbox/a.pdf", {{"content_version", "3"}});
    // Three cases: a waiting job of the same family under another prefix, a running job of the
    // family, and a pending job of an unrelated kind. Only the first may turn stale.
    script("INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, next_attempt_at,"
           " created_at, updated_at) VALUES"
           " ('meaning', 'a', 1, 'meaning_index_v1_x', 'retry_wait', 1, 1, 1),"
           " ('running', 'a', 2, 'item_card_index_v1_1_aaaaaaaa', 'running', 1, 1, 1),"
           " ('native', 'a', 3, 'native_document_v1', 'pending', 1, 1, 1)");
    std::string first, second;
    // Both calls share item, version and time within one write, so the second has to supersede the
    // first although its priority is lower, -1 against 5.
    pool().write([&](sqlite::Connection& db) {
        first = enqueueItemCardIndexJob(db, "a", 3, 5000, 5);
        second = enqueueItemCardIndexJob(db, "a", 3, 5000, -1);
    });
    EXPECT_NE(first, second);
    // The superseded job gets the enqueue time 5000 as its finish time. coalesce is needed because
    // joining a NULL with || would make the whole row NULL.
    EXPECT_EQ(column<std::string>("SELECT id || '|' || status || '|' || coalesce(finished_at, '-') FROM processing_jobs"
                                  " WHERE id IN ('meaning', 'running', 'native') ORDER BY id"),
              (std::vector<std::string>{"meaning|stale|5000", "native|pending|-", "running|running|-"}));
    // The kind ends in the enqueue time and the first eight characters of the job id, which keeps
    // two jobs enqueued at the same time apart.
    EXPECT_EQ(one<std::string>("SELECT status || '|' || pipeline_kind FROM processing_jobs WHERE id = ?", first),
              "stale|item_card_index_v1_5000_" + first.substr(0, 8));
    EXPECT_EQ(one<std::string>("SELECT status || '|' || priority || '|' || content_version || '|' || max_attempts || '|' ||"
                               " next_attempt_at || '|' || created_at || '|' || current_step_order FROM processing_jobs"
                               " WHERE id = ?",
                               second),
              "pending|-1|3|3|5000|5000|0");
    // The embedding step comes before the vector index step and has ten times its timeout, 600
    // against 60 seconds.
    EXPECT_EQ(column<std::string>("SELECT step_order || '|' || step_kind || '|' || timeout_seconds || '|' || status ||"
                                  " '|' || max_attempts FROM processing_steps WHERE job_id = ? ORDER BY step_order",
                                  second),
              (std::vector<std::string>{"0|item_embedding|600|pending|3", "1|vector_index|60|pending|3"}));
    // 36 characters are 32 hex digits and four hyphens, the usual text form of a UUID; the next
    // check requires lower case.
    EXPECT_EQ(second.size(), 36u);
    EXPECT_EQ(second, one<std::string>("SELECT lower(?)", second));
}

TEST(ImageCaptureDate, ParsesTheExifFormsAndRefusesTheRest) {
    tessaril::test::ScopedEnvironment environment;
    // A POSIX TZ value says what to add to local time to reach UTC, the reverse of an EXIF offset
    // such as +08:00. Without an offset, 08:30 therefore means 13:30 UTC, the utc + 5 hours
    // expected below.
    environment.set("TZ", "UTC+5");  // five hours west of UTC
    const std::int64_t utc = 1'714'552'200'000;  // 2024-05-01 08:30:00 UTC
    struct Case {
        const char* dateTime;
        std::optional<std::string> offset;
        std::optional<std::int64_t> expected;
    };
    // An offset is subtracted from the local time: +08:00 turns 08:30 into 00:30 UTC, and -03:30
    // adds 12,600,000 ms. A short offset such as +8 refuses the whole date instead of falling back
    // to the local zone, and February 30 is not rolled over into March.
    const Case cases[] = {
        {"2024:05:01 08:30:00", "+08:00", 1'714'523'400'000},
        {"2024:05:01 08:30:00", "Z", utc},
        {"2024:05:01 08:30:00", "-03:30", utc + 12'600'000},
        {"2024:05:01 08:30:00", std::nullopt, utc + 5 * 3'600'000},
        {"2024:05:01 08:30:00", "+8", std::nullopt},
        {"2024:05:01 08:30:00", "", std::nullopt},
        {"2024:02:30 08:30:00", std::nullopt, std::nullopt},
        {"2024:05:01", std::nullopt, std::nullopt},
        {"    :  :     :  :  ", std::nullopt, std::nullopt},
        {"2024-05-01 08:30:00", std::nullopt, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.dateTime) + " " + testCase.offset.value_or("(none)"));
        // The view borrows the string held in the cases array, which outlives the call.
        const auto offset =
            testCase.offset ? std::optional<std::string_view>(*testCase.offset) : std::optional<std::string_view>();
        EXPECT_EQ(parseExifDateTime(testCase.dateTime, offset), testCase.expected);
    }
}

TEST(ImageCaptureDate, ReadsTheCaptureTimeFromImageFiles) {
    tessaril::test::TempDir folder;
    tessaril::test::writeJpeg(folder / "with-offset.jpg", "2024:05:01 08:30:00", "+08:00");
    tessaril::test::writeJpeg(folder / "no-date.jpg", std::nullopt);
    // The name ends in .jpg but the content is text, so the extension alone must not lead to a
    // date.
    tessaril::test::writeFile(folder / "not-an-image.jpg", "plain text, not a picture");
    // The file carries its own offset, so this result does not depend on the time zone of the
    // machine.
    EXPECT_EQ(readImageCaptureDate(folder / "with-offset.jpg"), 1'714'523'400'000);
    EXPECT_EQ(readImageCaptureDate(folder / "no-date.jpg"), std::nullopt);
    EXPECT_EQ(readImageCaptureDate(folder / "not-an-image.jpg"), std::nullopt);
    EXPECT_EQ(readImageCaptureDate(folder / "missing.jpg"), std::nullopt);
    // A folder, like a missing or unreadable image, has to give nullopt; an exception would fail
    // the test.
    EXPECT_EQ(readImageCaptureDate(folder.path()), std::nullopt);
}

// Codes match whole and with case: zh-hant and zh-HK get en-US just as the unrelated ja does.
TEST(SummaryLanguage, MapsTheInterfaceLanguageExactly) {
    const std::pair<const char*, const char*> cases[] = {
        {"zh-Hant", "zh-Hant-TW"}, {"zh-Hans", "zh-Hans-CN"}, {"en", "en-US"},
        {"ja", "en-US"},           {"zh-HK", "en-US"},        {"zh-hant", "en-US"}};
    for (const auto& [interfaceLanguage, expected] : cases)
        EXPECT_EQ(summaryLanguageCodeFor(interfaceLanguage), expected) << interfaceLanguage;
}
