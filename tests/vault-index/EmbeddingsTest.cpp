/*
 * Saves chunk and item vectors through the store and checks what becomes of them: their stored
 * bytes, the reuse of unchanged records, refused input, the choice of the vector that feeds
 * semantic links, and the requests for link jobs. Every test works on item "a" at content version
 * 1, which SetUp adds. The helpers build vectors from a seed, so a test decides by the seed
 * whether a vector counts as changed. Results are read by SQL from embedding_records, its mirror
 * vec_embeddings, items and semantic_link_jobs. An item can be marked as indexed only after
 * vectors were saved for it.
 */
#include <cstring>

#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;

namespace {

// Equal seeds give equal vectors and different seeds point in different directions. The leading 1
// keeps the vector from being all zero even for seed 0, which the store would refuse; 384 is the
// length it demands.
std::vector<float> vectorOf(float seed) {
    std::vector<float> v(384, 0.0f);
    v[0] = 1.0f;
    v[1] = seed;
    return v;
}

// Chunks share the hash "h" unless a test gives another. Language and fingerprint stay empty, as
// these two are filled for item vectors.
EmbeddingValue chunkValue(const std::string& id, float seed, const std::string& hash = "h") {
    return {EmbeddingValue::TargetKind::chunk, id, hash, vectorOf(seed), std::nullopt, std::nullopt};
}
// The target id names item "a", so tests that save vectors for another item have to spell out
// their values.
EmbeddingValue itemValue(const std::string& language, float seed) {
    return {EmbeddingValue::TargetKind::item, "a::" + language, "card-" + language, vectorOf(seed), language, "fp"};
}

class EmbeddingsTest : public test::IndexFixture {
protected:
    void SetUp() override {
        IndexFixture::SetUp();
        addItem("a", "a.md");
    }
    // Puts id, target, hash and link flag of every record into one string in id order. Since the
    // ids are part of it, equal strings before and after a save mean that the records were kept
    // and not written anew.
    std::string records() {
        return value<std::string>(
            "SELECT group_concat(id || ':' || target_id || ':' || source_hash || ':' || is_semantic_link_source, ' ')"
            " FROM (SELECT * FROM embedding_records ORDER BY id)");
    }
    std::int64_t mirrorCount() { return value<std::int64_t>("SELECT count(*) FROM vec_embeddings"); }
    // Returns the message of the refusal, or a text that matches no expected message if the body
    // succeeds. Exceptions of other types pass through and fail the test.
    std::string expectRefused(const std::function<void()>& body) {
        try {
            body();
        } catch (const sqlite::DatabaseError& error) {
            return error.what();
        }
        return "not refused";
    }
};

// A chunk's optional fields go into their columns only when present, and every chunk reads back equal.
TEST_F(EmbeddingsTest, ChunksKeepAbsentOptionalFieldsAsNullAndReadBackEqual) {
    ParsedDocument document;
    document.id = "p";
    document.itemID = "a";
    document.contentVersion = 1;
    document.parserKind = "native";
    document.parserVersion = "1";
    document.plainText = "first second third";
    document.languageCode = "en";
    // The length of the text: 5 + 1 + 6 + 1 + 5 = 18.
    document.characterCount = 18;
    document.qualityScore = 0.5;
    document.sourceHash = "h-p";
    document.createdAt = now();
    write([&](sqlite::Connection& c) { VaultStore::insertParsedDocument(c, document); });
    // Builds a chunk with its page, sheet and cell fields unset. Ranges are 5 characters long and
    // start 6 apart, so ordinal 2 covers 12 to 17 and stays inside the 18 characters.
    const auto chunk = [](int ordinal, const std::string& kind) {
        MarkdownChunk c;
        c.id = "c" + std::to_string(ordinal);
        c.itemID = "a";
        c.parsedDocumentID = "p";
        c.contentVersion = 1;
        c.ordinal = ordinal;
        c.headingPath = ordinal == 0 ? "" : "Part / Section";
        c.characterStart = ordinal * 6;
        c.characterEnd = ordinal * 6 + 5;
        c.tokenCount = 2;
        c.chunkText = "text " + std::to_string(ordinal);
        c.sourceHash = "hash-" + std::to_string(ordinal);
        c.createdAt = 1'700'000'000'000 + ordinal;
        c.sourceKind = kind;
        return c;
    };
    std::vector<MarkdownChunk> chunks{chunk(0, "content"), chunk(1, "sheet"), chunk(2, "ocr")};
    // Page 0 and an empty sheet name are values that are present. They must reach the columns as 0
    // and '' and must not be mistaken for absent fields.
    chunks[1].pageStart = 0;
    chunks[1].pageEnd = 3;
    chunks[1].sheetName = "";
    chunks[1].cellRange = "A2:C9";
    // An end without a start: each optional field is stored on its own.
    chunks[2].pageEnd = 4;
    store->replaceChunks("a", 1, chunks);
    // In SQL, joining text with NULL gives NULL for the whole row. ifnull prevents that and also
    // lets NULL be told apart from the empty sheet name of c1.
    EXPECT_EQ(column<std::string>("SELECT id || '|' || ifnull(page_start, 'NULL') || '|' || ifnull(page_end, 'NULL') ||"
                                  " '|' || ifnull(sheet_name, 'NULL') || '|' || ifnull(cell_range, 'NULL') FROM chunks"
                                  " ORDER BY ordinal"),
              (std::vector<std::string>{"c0|NULL|NULL|NULL|NULL", "c1|0|3||A2:C9", "c2|NULL|4|NULL|NULL"}));
    EXPECT_EQ(store->fetchChunks("a", 1), chunks);
}

TEST_F(EmbeddingsTest, BlobIsThe384LittleEndianFloats) {
    auto v = vectorOf(0.5f);
    // Together with the 1.0 at index 0 this marks both ends of the vector, so a shifted or
    // shortened blob would be noticed.
    v[383] = -2.0f;
    store->saveEmbeddings({chunkValue("c1", 0.5f), {EmbeddingValue::TargetKind::chunk, "c2", "h", v, {}, {}}}, "a", 1);
    const auto blob = value<sqlite::Blob>("SELECT embedding_blob FROM embedding_records WHERE target_id = 'c2'");
    // 384 floats of 4 bytes make 1,536 bytes. The test has to stop here on another size, because
    // the comparisons below read up to the last byte.
    ASSERT_EQ(blob.size(), 1'536u);
    const std::uint8_t one[4] = {0x00, 0x00, 0x80, 0x3f};      // 1.0f
    const std::uint8_t minusTwo[4] = {0x00, 0x00, 0x00, 0xc0};  // -2.0f
    EXPECT_EQ(std::memcmp(blob.data(), one, 4), 0);
    // The last float starts at byte 383 * 4 = 1,532.
    EXPECT_EQ(std::memcmp(blob.data() + 383 * 4, minusTwo, 4), 0);
    EXPECT_EQ(mirrorCount(), 2);
    // Joined on both the record id and the bytes, so a count of 2 means that each mirrored vector
    // is identical to that of its record.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM vec_embeddings v JOIN embedding_records r"
                                  " ON r.id = v.embedding_record_id AND r.embedding_blob = v.embedding"),
              2);
    // The lookup goes by source hash alone, without item or target. An unknown hash gives an empty
    // result, not an exception.
    EXPECT_EQ(store->fetchCachedEmbedding("h")->size(), 384u);
    EXPECT_FALSE(store->fetchCachedEmbedding("unknown"));
}

TEST_F(EmbeddingsTest, AnUnchangedSetKeepsItsRecordsAndTakesNewHashes) {
    store->saveEmbeddings({chunkValue("c1", 0.1f), chunkValue("c2", 0.2f), itemValue("en-US", 0.3f)}, "a", 1);
    const auto before = records();
    advance(1000);
    // The vectors are those of the first save and only c2's hash differs, so the hash is updated
    // in place while ids and link flags stay.
    store->saveEmbeddings({chunkValue("c1", 0.1f), chunkValue("c2", 0.2f, "new"), itemValue("en-US", 0.3f)}, "a", 1);
    auto expected = before;
    expected.replace(expected.find("c2:h"), 4, "c2:new");
    EXPECT_EQ(records(), expected);
    EXPECT_EQ(mirrorCount(), 3);
    // A changed vector replaces the whole set with new ids.
    store->saveEmbeddings({chunkValue("c1", 0.9f)}, "a", 1);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records"), 1);
    // The call passes a whole set, so c2 and the item vector are gone as well. The new id lies
    // above 3, so the ids of the three removed records are not handed out again.
    EXPECT_GT(value<std::int64_t>("SELECT min(id) FROM embedding_records"), 3);
    EXPECT_EQ(mirrorCount(), 1);
}

TEST_F(EmbeddingsTest, RefusedSavesWriteNothing) {
    store->saveEmbeddings({chunkValue("c1", 0.1f)}, "a", 1);
    const auto before = records();
    auto shortValue = chunkValue("c2", 0.2f);
    shortValue.vector.pop_back();
    auto zero = chunkValue("c3", 0.0f);
    // vectorOf sets the first component to 1, so the zeros have to be written over it.
    std::fill(zero.vector.begin(), zero.vector.end(), 0.0f);
    auto notFinite = chunkValue("c4", std::numeric_limits<float>::quiet_NaN());
    // The first value is valid and differs from the stored one. If values were written one by one
    // before the check, c1 would already be replaced when the short vector is refused.
    EXPECT_EQ(expectRefused([&] { store->saveEmbeddings({chunkValue("c1", 0.5f), shortValue}, "a", 1); }),
              "Embeddings must have 384 dimensions.");
    EXPECT_EQ(expectRefused([&] { store->saveEmbeddings({zero}, "a", 1); }),
              "Embedding vectors must be finite and not all zero.");
    EXPECT_EQ(expectRefused([&] { store->saveEmbeddings({notFinite}, "a", 1); }),
              "Embedding vectors must be finite and not all zero.");
    // The item is at version 1, so a save for version 2 does not match it. The next block covers
    // the opposite case, an item that is already further on.
    EXPECT_EQ(expectRefused([&] { store->saveEmbeddings({chunkValue("c1", 0.5f)}, "a", 2); }),
              "The file version changed; outdated vectors were ignored.");
    // An older version than the item's is refused the same way.
    execute("UPDATE items SET content_version = 3");
    EXPECT_EQ(expectRefused([&] { store->saveEmbeddings({chunkValue("c1", 0.5f)}, "a", 2); }),
              "The file version changed; outdated vectors were ignored.");
    EXPECT_EQ(expectRefused([&] { store->saveItemEmbedding({itemValue("en-US", 0.3f)}, "a", 2); }),
              "The file version changed; outdated vectors were ignored.");
    // Back to the matching version, so that the refusals below come from their own cause and not
    // from the version check.
    execute("UPDATE items SET content_version = 1");
    EXPECT_EQ(expectRefused([&] { store->saveEmbeddings({chunkValue("c1", 0.5f)}, "a", 1, std::string("nope")); }),
              "The requested embedding generation could not be found.");
    // An empty set and a set holding a chunk value are both refused with the message about
    // dimensions, although the chunk's vector has the right length.
    EXPECT_EQ(expectRefused([&] { store->saveItemEmbedding({}, "a", 1); }), "Embeddings must have 384 dimensions.");
    EXPECT_EQ(expectRefused([&] { store->saveItemEmbedding({chunkValue("c1", 0.5f)}, "a", 1); }),
              "Embeddings must have 384 dimensions.");
    // The version still matches here; being in the trash is enough to be refused, with the same
    // message as for an outdated version.
    execute("UPDATE items SET trashed_at = 1, purge_after = 1");
    EXPECT_EQ(expectRefused([&] { store->saveItemEmbedding({itemValue("en-US", 0.3f)}, "a", 1); }),
              "The file version changed; outdated vectors were ignored.");
    EXPECT_EQ(expectRefused([&] { store->saveEmbeddings({chunkValue("c1", 0.5f)}, "a", 1); }),
              "The file version changed; outdated vectors were ignored.");
    // Compared once after all refusals, with ids included, so a single one that wrote something
    // would show.
    EXPECT_EQ(records(), before);
}

TEST_F(EmbeddingsTest, TheLinkSourceFollowsThePreferredThenThePinnedLanguage) {
    setLanguage("zh-Hans-CN");
    store->saveEmbeddings({chunkValue("c1", 0.1f)}, "a", 1);
    store->saveItemEmbedding({itemValue("en-US", 0.3f), itemValue("zh-Hans-CN", 0.4f)}, "a", 1);
    EXPECT_EQ(value<std::string>("SELECT source_language_code FROM embedding_records WHERE is_semantic_link_source = 1"),
              "zh-Hans-CN");
    // Saving item vectors replaces the item's own set and leaves its chunk vector in place.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records WHERE target_kind = 'chunk'"), 1);
    EXPECT_EQ(value<std::string>("SELECT source_selection_policy FROM embedding_records WHERE target_kind = 'item'"),
              "pinned-first-complete-v1");
    // Pinned: re-saved with new vectors, the same language stays the source whatever the interface language.
    setLanguage("en-US");
    // New seeds force the records to be replaced, so the choice of language has to outlive the
    // records that carried it.
    store->saveItemEmbedding({itemValue("en-US", 0.5f), itemValue("zh-Hans-CN", 0.6f)}, "a", 1);
    EXPECT_EQ(value<std::string>("SELECT source_language_code FROM embedding_records WHERE is_semantic_link_source = 1"),
              "zh-Hans-CN");
    // No record in the preferred language: the earliest one.
    store->saveItemEmbedding({itemValue("zh-Hant-TW", 0.7f)}, "a", 1);
    EXPECT_EQ(value<std::string>("SELECT source_language_code FROM embedding_records WHERE is_semantic_link_source = 1"),
              "zh-Hant-TW");
    // The new set held a single language, so the vectors of the two earlier ones are gone.
    EXPECT_EQ(store->fetchItemEmbeddingSources("a", 1), (std::map<std::string, std::string>{{"zh-Hant-TW", "card-zh-Hant-TW"}}));

    // Several records, none in the preferred language and none pinned: the earliest written, then the lowest id.
    addItem("b", "b.md");
    store->saveItemEmbedding({{EmbeddingValue::TargetKind::item, "b::zh-Hant-TW", "x", vectorOf(0.1f), "zh-Hant-TW", {}},
                              {EmbeddingValue::TargetKind::item, "b::fr", "y", vectorOf(0.2f), "fr", {}}},
                             "b", 1);
    const auto sourceOfB = [&] {
        return value<std::string>("SELECT source_language_code FROM embedding_records WHERE item_id = 'b'"
                                  " AND is_semantic_link_source = 1");
    };
    // Both were written by one save, so the lower id decides, which belongs to the value listed
    // first.
    EXPECT_EQ(sourceOfB(), "zh-Hant-TW");
    // Clears the mark, so nothing is pinned, and makes the zh-Hant-TW record 1 ms younger. Now
    // "fr" is the earliest although its id is higher, which shows that time is compared before id.
    execute("UPDATE embedding_records SET is_semantic_link_source = 0 WHERE item_id = 'b';"
            " UPDATE embedding_records SET created_at = created_at + 1 WHERE target_id = 'b::zh-Hant-TW'");
    // Marks the source directly, since another save could write the records anew and undo the
    // times just set.
    write([&](sqlite::Connection& c) {
        VaultStore::markSemanticLinkSource(c, "b", 1, VaultStore::activeEmbeddingGenerationID(c), std::nullopt);
    });
    EXPECT_EQ(sourceOfB(), "fr");
}

TEST_F(EmbeddingsTest, SemanticLinkRequestsFollowSnapshotChanges) {
    // Reads without a condition, which works as long as "a" is the only item; the check on the
    // photo at the end names its id.
    const auto revision = [&] { return value<std::int64_t>("SELECT semantic_link_requested_revision FROM items"); };
    const auto start = revision();
    store->saveEmbeddings({chunkValue("c1", 0.1f)}, "a", 1);
    EXPECT_EQ(revision(), start + 1);
    // The job carries the revision it was requested for, so it has to move in step with the
    // item's.
    EXPECT_EQ(value<std::string>("SELECT status || requested_revision FROM semantic_link_jobs"),
              "pending" + std::to_string(start + 1));
    const auto hash = value<std::string>("SELECT embedding_snapshot_hash FROM items");
    store->markItemEmbeddingFresh("a", 1);
    EXPECT_EQ(revision(), start + 1);  // nothing changed
    // A new tag changes the tag snapshot.
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t', 'Work', 'work', 1);"
            " INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('a', 't', 1)");
    store->markItemEmbeddingFresh("a", 1);
    EXPECT_EQ(revision(), start + 2);
    EXPECT_EQ(value<std::string>("SELECT embedding_tag_snapshot_json FROM items"), "[\"work\"]");
    // The hash covers the vectors and not the tags. The tags have a snapshot of their own, and a
    // change in either one raises the revision.
    EXPECT_EQ(value<std::string>("SELECT embedding_snapshot_hash FROM items"), hash);
    // Independent of record order.
    write([&](sqlite::Connection& c) {
        EXPECT_EQ(VaultStore::embeddingSnapshotHash(c, "a", 1, VaultStore::activeEmbeddingGenerationID(c)), hash);
    });
    addItem("x", "x.md");
    addItem("y", "y.md");
    // Items x and y hold the same two vectors under different target ids and in opposite order.
    // Equal hashes show that neither the ids nor the order enters the hash.
    store->saveEmbeddings({chunkValue("x1", 0.1f), chunkValue("x2", 0.7f)}, "x", 1);
    store->saveEmbeddings({chunkValue("y2", 0.7f), chunkValue("y1", 0.1f)}, "y", 1);
    EXPECT_EQ(value<std::string>("SELECT embedding_snapshot_hash FROM items WHERE id = 'x'"),
              value<std::string>("SELECT embedding_snapshot_hash FROM items WHERE id = 'y'"));
    // A photo's chunk vectors do not count: no hash, no request.
    addItem("p", "p.jpg");
    store->saveEmbeddings({{EmbeddingValue::TargetKind::chunk, "pc", "h", vectorOf(0.2f), {}, {}}}, "p", 1);
    EXPECT_EQ(optionalValue<std::string>("SELECT embedding_snapshot_hash FROM items WHERE id = 'p'"), std::nullopt);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM semantic_link_jobs WHERE item_id = 'p'"), 0);
    // The photo still has the revision a newly added item starts with.
    EXPECT_EQ(value<std::int64_t>("SELECT semantic_link_requested_revision FROM items WHERE id = 'p'"), start);
}

// A freshness mark for an item that went to the trash leaves the item row as it was, but still sets its
// semantic-link job back to "pending" at the unchanged revision.
TEST_F(EmbeddingsTest, AFreshnessMarkForATrashedItemOnlyRequeuesItsLinkJob) {
    store->saveEmbeddings({chunkValue("c1", 0.1f)}, "a", 1);
    // Joined into one string, which would be NULL if one part were NULL. The save above has to
    // come first, as it fills the hash and the tag snapshot.
    const auto itemRow = [&] {
        return value<std::string>("SELECT embedding_snapshot_hash || ' ' || embedding_tag_snapshot_json || ' ' ||"
                                  " semantic_link_requested_revision || ' ' || item_embedding_stale FROM items");
    };
    // The job is set to "succeeded" with 2 attempts so that a requeue can be seen. The new tag
    // would raise the revision of an item outside the trash.
    execute("UPDATE semantic_link_jobs SET status = 'succeeded', attempt_count = 2;"
            " INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t', 'Work', 'work', 1);"
            " INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('a', 't', 1);"
            " UPDATE items SET trashed_at = 1, purge_after = 1, item_embedding_stale = 1");
    const auto before = itemRow();
    const auto revision = value<std::int64_t>("SELECT semantic_link_requested_revision FROM items");
    store->markItemEmbeddingFresh("a", 1);
    // The tag snapshot, the revision and the stale flag are all as before, although the tags did
    // change.
    EXPECT_EQ(itemRow(), before);
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || requested_revision || ' ' || attempt_count"
                                 " FROM semantic_link_jobs"),
              "pending " + std::to_string(revision) + " 0");
}

TEST_F(EmbeddingsTest, IndexedOnlyWithVectors) {
    try {
        // Without a single vector the item must not become "ready", so the call throws.
        store->markItemIndexed("a", 1);
        FAIL();
    } catch (const sqlite::DatabaseError& error) {
        EXPECT_STREQ(error.what(), "There are no vector records to commit.");
    }
    store->saveEmbeddings({chunkValue("c1", 0.1f)}, "a", 1);
    store->markItemIndexed("a", 1);
    EXPECT_EQ(value<std::string>("SELECT index_status || last_indexed_content_version FROM items"), "ready1");

    // The item moved on to another version meanwhile: the call succeeds and changes no row.
    execute("UPDATE items SET content_version = 2, index_status = 'pending', last_indexed_content_version = NULL,"
            " updated_at = 7");
    // Moves the clock on, so that a write to updated_at would leave something other than the 7 set
    // above.
    advance(1000);
    store->markItemIndexed("a", 1);
    // Expected are "pending", a dash in place of the NULL version, and the untouched 7. A late
    // call for version 1 must not mark version 2 as indexed.
    EXPECT_EQ(value<std::string>("SELECT index_status || coalesce(last_indexed_content_version, '-') || updated_at"
                                 " FROM items"),
              "pending-7");
}

}  // namespace
