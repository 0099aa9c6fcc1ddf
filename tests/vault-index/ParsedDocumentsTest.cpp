/*
 * Takes parser runs through their life, from start to completion, failure or cancellation, and
 * checks what each step leaves in the parser_runs, parsed_documents, items, item_fts and
 * summary_jobs tables. The id returned by startParserRun is handed to the call that closes the
 * run, and the item's parse_status follows both calls. Most checks read the tables with SQL, so
 * they depend on column names and status words as well as on the store's methods. Time comes from
 * the fixture's clock, which the tests move with advance(), so durations can be compared exactly.
 */
#include <functional>

#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;

namespace {

class ParsedDocumentsTest : public test::IndexFixture {
protected:
    // The document belongs to item "a", so a test has to add that item first. The source hash is
    // built from the id, which lets a test see whose fields were stored even when the row kept
    // another id. The character count is the byte length, equal to the number of characters only
    // for ASCII text.
    ParsedDocument document(const std::string& id, std::int64_t version, const std::string& text) {
        ParsedDocument d;
        d.id = id;
        d.itemID = "a";
        d.contentVersion = version;
        d.parserKind = "native";
        d.parserVersion = "1";
        d.plainText = text;
        d.languageCode = "en";
        d.characterCount = static_cast<std::int64_t>(text.size());
        d.qualityScore = 0.5;
        d.sourceHash = "h-" + id;
        d.createdAt = now();
        return d;
    }
    // Writes the summary straight into the table, without a summary job. The row id comes from the
    // language alone, so use a different language for each call in a test.
    void addSummary(const std::string& language, const std::string& text, std::int64_t version = 1) {
        write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                      " value_text, created_at, updated_at) VALUES (?, 'a', ?, 'automatic_summary', ?, ?, 1, 1)",
                      "p-" + language, version, language, text);
        });
    }
};

TEST_F(ParsedDocumentsTest, CompletingARunStoresTheParseAndTheFullTextRow) {
    addItem("a", "a.pdf");
    addSummary("en-US", "English summary");
    addSummary("zh-Hans-CN", "中文摘要");
    const auto run = store->startParserRun("a", 1, "native", "1");
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items"), "parsing");
    // Set while the run is open, this reason is replaced at completion by the one passed there;
    // nullopt clears it, hence the "null" read below.
    store->setParserFallbackReason("page 1 of 3", run);
    advance(40);
    store->completeParserRun(document("d1", 1, "Hello body"), run, std::nullopt);
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || duration_ms || ' ' || coalesce(page_count, 'null') || ' ' ||"
                                 " coalesce(fallback_reason, 'null') FROM parser_runs"),
              "succeeded 40 null null");
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items"), "succeeded");
    // The summaries of both languages end up in the one full-text row, joined by a line break, so
    // a search can hit either.
    EXPECT_EQ(value<std::string>("SELECT plain_text || '|' || summary FROM item_fts WHERE item_id = 'a'"),
              "Hello body|English summary\n中文摘要");
    // The summary job is for en-US although the document itself says "en": the job's language is
    // not copied from the parse.
    EXPECT_EQ(value<std::string>("SELECT status || language_code FROM summary_jobs"), "pendingen-US");
    // The run has ended, so a reason that arrives late is ignored.
    store->setParserFallbackReason("late", run);
    EXPECT_EQ(optionalValue<std::string>("SELECT fallback_reason FROM parser_runs"), std::nullopt);

    // The same version again keeps the row id and replaces the rest.
    const auto second = store->startParserRun("a", 1, "native", "2");
    store->completeParserRun(document("d2", 1, "New body"), second, std::string("ocr"));
    const auto stored = store->fetchParsedDocument("a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, "d1");
    EXPECT_EQ(stored->plainText, "New body");
    // The hash of d2 under the id d1 proves that the row was updated in place rather than left
    // alone.
    EXPECT_EQ(stored->sourceHash, "h-d2");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_fts WHERE item_fts MATCH 'new'"), 1);
}

TEST_F(ParsedDocumentsTest, AnOutdatedParseIsRefusedAndChangesNothing) {
    addItem("a", "a.pdf", 4);
    // The item is at version 4 and the run parsed version 3, so completing it must be refused.
    const auto run = store->startParserRun("a", 3, "native", "1");
    try {
        store->completeParserRun(document("d1", 3, "old"), run, std::nullopt);
        FAIL() << "an outdated parse was stored";
    } catch (const sqlite::DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), 1);
        EXPECT_STREQ(error.what(), "File content changed; the old parsing result was discarded.");
    }
    // The refusal undoes the whole completion: even the run stays open, and the caller still has
    // to fail or cancel it.
    EXPECT_EQ(value<std::string>("SELECT status FROM parser_runs"), "running");
    // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM parsed_documents") + value<std::int64_t>("SELECT count(*) FROM item_fts") +
                  value<std::int64_t>("SELECT count(*) FROM summary_jobs"),
              0);

    // Closing a run marks the item whatever version the run parsed: the pipeline fails the refused run, and
    // cancels an outdated one, and the item shows it.
    store->failParserRun(run, "a", "native_parse_failed", std::string(5'000, 'm'));
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items"), "failed");
    // The 5'000 characters passed in are cut to 2'000 before they are stored.
    EXPECT_EQ(value<std::int64_t>("SELECT length(error_message) FROM parser_runs"), 2'000);
    EXPECT_EQ(value<std::string>("SELECT error_code FROM analytics_error_codes WHERE failure_id = ?", run), "E10008");
    const auto current = store->startParserRun("a", 4, "native", "1");
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items"), "parsing");
    // Cancelling the version 3 run puts the item back to pending although the version 4 run is
    // still open.
    store->cancelParserRun(store->startParserRun("a", 3, "native", "1"), "a");
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items"), "pending");
    // The version 4 run was never closed, so its failure still counts and replaces the pending
    // status.
    store->failParserRun(current, "a", "native_parse_failed", "boom");
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items"), "failed");
}

// A clock set back while a parse runs must not leave the run open for ever: failing or cancelling it still
// closes it, with no negative duration.
TEST_F(ParsedDocumentsTest, ARunClosedByAClockSetBackStillEndsWithNoNegativeDuration) {
    const struct {
        const char* name;
        std::function<void(VaultStore&, const std::string&)> close;
        const char* status;
        const char* parseStatus;
    } rows[] = {
        {"fail", [](VaultStore& s, const std::string& run) { s.failParserRun(run, "a", "native_parse_failed", "boom"); },
         "failed", "failed"},
        {"cancel", [](VaultStore& s, const std::string& run) { s.cancelParserRun(run, "a"); }, "cancelled", "pending"},
    };
    addItem("a", "a.pdf");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto run = store->startParserRun("a", 1, "native", "1");
        // The run ends 5 ms before it started; the raw difference of -5 has to be stored as 0.
        advance(-5);
        row.close(*store, run);
        EXPECT_EQ(value<std::string>("SELECT status || ' ' || duration_ms FROM parser_runs WHERE id = ?", run),
                  std::string(row.status) + " 0");
        EXPECT_EQ(value<std::string>("SELECT parse_status FROM items"), row.parseStatus);
        // With the -5 above, each pass moves the clock 5 ms forward overall, so the second run
        // starts later than the first.
        advance(10);
    }
}

// The reason the inspector shows for a failed parse: the message of the current version's latest run, only
// while that run has failed.
TEST_F(ParsedDocumentsTest, TheReasonOfAFailedParseIsItsLatestRunsMessage) {
    addItem("a", "a.pdf", 4);
    EXPECT_EQ(store->fetchParseFailureMessage("a"), std::nullopt);
    // This failure belongs to version 3 while the item is at version 4, so its message must not be
    // shown.
    store->failParserRun(store->startParserRun("a", 3, "native", "1"), "a", "native_parse_failed", "outdated");
    EXPECT_EQ(store->fetchParseFailureMessage("a"), std::nullopt);
    const auto current = store->startParserRun("a", 4, "native", "1");
    EXPECT_EQ(store->fetchParseFailureMessage("a"), std::nullopt);
    store->failParserRun(current, "a", "native_parse_failed", "The PDF has a complex layout.");
    EXPECT_EQ(store->fetchParseFailureMessage("a"), "The PDF has a complex layout.");
    // The clock has not moved since the previous run started, so the start time alone does not
    // tell which run is the latest. The new one must win and hide the old message while it runs.
    const auto retried = store->startParserRun("a", 4, "native", "1");
    EXPECT_EQ(store->fetchParseFailureMessage("a"), std::nullopt);
    // An empty message is replaced by a general sentence, so a failed parse still shows a reason.
    store->failParserRun(retried, "a", "native_parse_failed", "");
    EXPECT_EQ(store->fetchParseFailureMessage("a"), "No specific error was recorded.");
}

TEST_F(ParsedDocumentsTest, ATrashedItemKeepsNoFullTextRow) {
    addItem("a", "a.pdf");
    execute("UPDATE items SET trashed_at = 1, purge_after = 2");
    const auto run = store->startParserRun("a", 1, "native", "1");
    store->completeParserRun(document("d1", 1, "text"), run, std::nullopt);
    // The parse itself is kept for a trashed item; only the search row is left out.
    EXPECT_EQ(value<std::string>("SELECT status FROM parser_runs"), "succeeded");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_fts"), 0);
    EXPECT_THROW(store->fetchItem("a"), VaultStore::StoreError);
}

TEST_F(ParsedDocumentsTest, FetchWithoutVersionGivesTheHighestStored) {
    addItem("a", "a.md", 3);
    // The item's version is moved along before each insert, so each document is stored while its
    // version is the current one.
    execute("UPDATE items SET content_version = 1");
    write([&](sqlite::Connection& c) { VaultStore::insertParsedDocument(c, document("v1", 1, "one")); });
    execute("UPDATE items SET content_version = 2");
    write([&](sqlite::Connection& c) { VaultStore::insertParsedDocument(c, document("v2", 2, "two")); });
    execute("UPDATE items SET content_version = 3");
    // The item is now at version 3, which has no document. Without a version the newest stored one
    // is given, here version 2, while asking for 3 by number finds nothing and does not fall back.
    EXPECT_EQ(store->fetchParsedDocument("a")->id, "v2");
    EXPECT_EQ(store->fetchParsedDocument("a", 1)->id, "v1");
    EXPECT_FALSE(store->fetchParsedDocument("a", 3));
}

}  // namespace
