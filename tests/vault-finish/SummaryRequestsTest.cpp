// Summary requests, the background sweep, regeneration, the summary panel and visual-description progress.

#include "vault/model/VisualDescriptionSource.hpp"
#include "platform/Uuid.hpp"
#include "tests/vault-index/IndexFixture.hpp"
#include "vault/index/SummaryBacklog.hpp"

namespace tessaril::test {
namespace {

// The tests act through the store and then read the raw job, step and property rows with SQL. The
// status words, pipeline kinds and column names spelled in the queries therefore have to change
// together with the schema and the store.
class SummaryRequests : public IndexFixture {
protected:
    // Stores an item and one parsed document for it at content version 1. The character count is
    // the byte length of the text, which equals the number of characters for plain ASCII texts.
    void addParsed(const std::string& id, const std::string& name, const std::string& text) {
        addItem(id, name);
        ParsedDocument document;
        document.id = platform::randomUUID();
        document.itemID = id;
        document.contentVersion = 1;
        document.parserKind = "test";
        document.parserVersion = "1";
        document.plainText = text;
        document.languageCode = "en";
        document.characterCount = static_cast<std::int64_t>(text.size());
        // The hash follows from the item's id, so a test can write a matching fingerprint by hand:
        // "hash-a" is current for item "a", while "hash-old" is stale for item "e".
        document.sourceHash = "hash-" + id;
        document.createdAt = now();
        write([&](sqlite::Connection& c) { VaultStore::insertParsedDocument(c, document); });
    }
    std::int64_t count(const std::string& sql) { return value<std::int64_t>(sql); }
};

// A PDF gets a job of its own pipeline kind and no row in summary_jobs. A parsed text gets a
// regeneration job with a summary step, and a summary job beside it.
TEST_F(SummaryRequests, RequestsByKindOfItem) {
    // The upper-case extension must still lead to the PDF pipeline. The item has no parsed
    // document, and the request is accepted all the same.
    addItem("pdf", "REPORT.PDF");
    store->requestManualSummary("pdf", "en-US");
    EXPECT_EQ(count("SELECT count(*) FROM processing_jobs WHERE item_id = 'pdf'"
                    " AND pipeline_kind = 'pdf_summary_manual_v1_en-US'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM summary_jobs WHERE item_id = 'pdf'"), 0);

    // Texts that are only white space and line breaks, also those of other scripts, ask for nothing.
    int blanks = 0;
    // U+3000, U+00A0, U+2028 and U+2029 are blanks outside ASCII. A check that knew only the ASCII
    // blanks would take these texts for content and queue work with nothing to summarize.
    for (const char* text : {"   \n ", "\u3000\u3000", "\u00A0\u2028 ", "\t\u3000\r\n\u2029"}) {
        const std::string id = "blank" + std::to_string(blanks++);
        addParsed(id, id + ".md", text);
        store->requestManualSummary(id, "en-US");
        // No pipeline kind is named here, so a job left behind by storing the document would fail
        // the check just like one from the request.
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = ?", id), 0) << id;
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM summary_jobs WHERE item_id = ?", id), 0) << id;
    }

    addItem("unparsed", "unparsed.txt");
    // A text file is summarized from its parsed document, so without one the request throws. The
    // PDF above and the Word document in PanelState are accepted unparsed.
    EXPECT_THROW(store->requestManualSummary("unparsed", "en-US"), sqlite::DatabaseError);
    try {
        store->requestManualSummary("missing", "en-US");
        // Reached only if the call returns normally. Without it the test would pass when nothing
        // is thrown. The catch is written out because the error's case has to be checked as well
        // as its type.
        ADD_FAILURE();
    } catch (const VaultStore::StoreError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::StoreError::Case::itemNotFound);
    }

    // The sizes sit on the borders of the timeout tiers: 19,999 characters still get 60 seconds,
    // 20,000 already get 180, and 100,000 get 600. A lower bound thus belongs to its own tier.
    const std::vector<std::pair<std::size_t, std::int64_t>> timeouts{{19'999, 60}, {20'000, 180}, {100'000, 600}};
    for (const auto& [size, timeout] : timeouts) {
        // The id carries the size, and the second half of the test goes on with the first of these
        // items under the name "t19999".
        const std::string id = "t" + std::to_string(size);
        addParsed(id, id + ".txt", std::string(size, 'x'));
        store->requestManualSummary(id, "en-US");
        EXPECT_EQ(value<std::int64_t>("SELECT s.timeout_seconds FROM processing_steps s JOIN processing_jobs j"
                                      " ON j.id = s.job_id WHERE j.item_id = ? AND j.pipeline_kind ="
                                      " 'summary_regeneration_v1_en-US' AND s.step_kind = 'summary'",
                                      id),
                  timeout);
        EXPECT_EQ(value<std::int64_t>("SELECT priority FROM processing_jobs WHERE item_id = ? AND pipeline_kind ="
                                      " 'summary_regeneration_v1_en-US'",
                                      id),
                  10);
    }

    // A running summary-only job is left alone; the summary job is reset.
    execute("UPDATE processing_jobs SET status = 'running', attempt_count = 2 WHERE item_id = 't19999';"
            "UPDATE summary_jobs SET status = 'failed', attempt_count = 3 WHERE item_id = 't19999';");
    // Job and step both stand at attempt 2, so a reset of either would show as a changed status or
    // count in the checks that follow.
    execute("UPDATE processing_steps SET status = 'running', attempt_count = 2 WHERE job_id IN"
            " (SELECT id FROM processing_jobs WHERE item_id = 't19999')");
    store->requestManualSummary("t19999", "en-US");
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || attempt_count FROM processing_jobs WHERE item_id = 't19999'"
                                 " AND pipeline_kind = 'summary_regeneration_v1_en-US'"),
              "running 2");
    EXPECT_EQ(value<std::string>("SELECT s.status || ' ' || s.attempt_count FROM processing_steps s JOIN processing_jobs j"
                                 " ON j.id = s.job_id WHERE j.item_id = 't19999'"),
              "running 2");
    // The summary job had failed with 3 attempts. It goes back to "pending" even though the
    // processing job beside it is running and stays untouched.
    EXPECT_EQ(value<std::string>("SELECT status FROM summary_jobs WHERE item_id = 't19999'"), "pending");
    // Any other status is reset.
    execute("UPDATE processing_jobs SET status = 'failed' WHERE item_id = 't19999';");
    store->requestManualSummary("t19999", "en-US");
    // The job still carried attempt count 2 from above, so reading 0 from a row that is "pending"
    // proves that status and count were both reset.
    EXPECT_EQ(value<std::int64_t>("SELECT attempt_count FROM processing_jobs WHERE item_id = 't19999'"
                                  " AND pipeline_kind = 'summary_regeneration_v1_en-US' AND status = 'pending'"),
              0);
}

// Eleven items, each in a different state, go through one sweep. The test checks two separate
// things: which items the page lists, and which of them got a regeneration job.
TEST_F(SummaryRequests, SweepSkipsItemsThatNeedNothing) {
    // What each item of one page already has, and whether the sweep asks for a summary of it in English.
    struct Case {
        const char* id;
        // Used for the failure trace alone. The state it describes is written by the calls further
        // down, so a change to one needs the same change in the other.
        const char* has;
        bool requested;
    };
    // The ids have to stay in ascending order, because the page comes back in id order and is
    // compared with the ids in the order of this array.
    const Case cases[] = {
        {"a", "a current summary", false},
        {"b", "a job that failed 59 minutes ago", false},
        {"c", "a job that failed 61 minutes ago", true},
        {"d", "nothing", true},
        {"e", "a summary of an earlier text (another fingerprint)", true},
        {"f", "a running summary job", false},
        {"g", "a pending job with a pending summary step in English", false},
        {"h", "a pending job with a pending summary step in Chinese", true},
        {"i", "a pending job with a summary step and no language", false},
        {"j", "a pending job whose summary step has succeeded", true},
        {"k", "a summary in Chinese only", true},
    };
    for (const auto& item : cases) addParsed(item.id, std::string(item.id) + ".txt", "some words");
    // The sweep starts with empty job tables, so the jobs it meets are exactly the ones written by
    // the block below.
    execute("DELETE FROM summary_jobs; DELETE FROM processing_jobs;");
    write([&](sqlite::Connection& c) {
        // Generation, model revision and prompt version are the same for every row. Items a, e and
        // k therefore differ in fingerprint and language alone, which is what their cases are
        // about.
        auto summary = [&](const char* id, const char* language, const std::string& fingerprint) {
            c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                      " value_text, source_fingerprint, generation_id, model_revision, prompt_version, created_at,"
                      " updated_at) VALUES (?, ?, 1, 'automatic_summary', ?, 'A summary', ?, 'qwen3-1.7b-4bit-v2',"
                      " '3b1b1768f8f8cf8351c712464f906e86c2b8269e', 'summary-v2', 0, 0)",
                      std::string("p-") + id, std::string(id), std::string(language), fingerprint);
        };
        summary("a", "en-US", "hash-a");
        summary("e", "en-US", "hash-old");
        // The fingerprint matches item k's text, so the language is the one reason why an English
        // summary is still requested.
        summary("k", "zh-Hans-CN", "hash-k");
        auto summaryJob = [&](const char* id, const char* status, std::int64_t finishedAt) {
            c.execute("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
                      " attempt_count, created_at, finished_at) VALUES (?, ?, 1, 'qwen3-1.7b-4bit-v2', 'en-US', ?,"
                      " 3, 0, ?)",
                      std::string("job-") + id, std::string(id), std::string(status), finishedAt);
        };
        // A failed job holds back a new request for a while. At 59 * 60,000 = 3,540,000 ms after
        // the failure the item is still skipped; at 3,660,000 ms it is asked for again. The hour
        // itself is not pinned down.
        summaryJob("b", "failed", now() - 59 * 60'000);
        summaryJob("c", "failed", now() - 61 * 60'000);
        summaryJob("f", "running", now());
        // Writes a pending ingest job whose single step is the summary. The job's language and the
        // step's status are the two things that decide whether this job already covers the
        // request.
        auto processingJob = [&](const char* id, std::optional<std::string> language, const char* stepStatus) {
            c.execute("INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, language_code, status,"
                      " priority, attempt_count, max_attempts, next_attempt_at, cancellation_requested,"
                      " current_step_order, created_at, updated_at) VALUES (?1, ?2, 1, 'document_ingest', ?3,"
                      " 'pending', 0, 0, 3, 0, 0, 0, 0, 0)",
                      std::string("pj-") + id, std::string(id), language);
            // The step finds its job through the id "pj-" plus the item's id, so both inserts have
            // to build that id in the same way.
            c.execute("INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count,"
                      " max_attempts, timeout_seconds, next_attempt_at, created_at)"
                      " VALUES (?1, ?2, 0, 'summary', ?3, 0, 3, 60, 0, 0)",
                      std::string("ps-") + id, std::string("pj-") + id, std::string(stepStatus));
        };
        processingJob("g", std::string("en-US"), "pending");
        processingJob("h", std::string("zh-Hans-CN"), "pending");
        // A step waiting for a retry counts as open work just like a pending one, and a job with
        // no language counts as covering the English request.
        processingJob("i", std::nullopt, "retry_wait");
        // The job itself is still pending, but its summary step is over and will bring no further
        // summary, so the item must be requested.
        processingJob("j", std::string("en-US"), "succeeded");
    });
    const auto page = store->enqueueMissingSummaries(std::nullopt, 100, "en-US");
    std::vector<std::string> ids;
    for (const auto& item : cases) ids.push_back(item.id);
    // The page lists the items visited, including those that needed nothing. A caller takes the
    // last id as its next cursor and a short page as the end, so leaving out skipped items could
    // stop a walk too early.
    EXPECT_EQ(page, ids);
    for (const auto& item : cases) {
        SCOPED_TRACE(std::string(item.id) + ": " + item.has);
        // The pipeline kind has to be named, since items g to j already own an ingest job that
        // must not be counted.
        EXPECT_EQ(count("SELECT count(*) FROM processing_jobs WHERE pipeline_kind = 'summary_regeneration_v1_en-US'"
                        " AND item_id = '" + std::string(item.id) + "'"),
                  item.requested ? 1 : 0);
    }
    // The cursor is exclusive: after "b" with a limit of 1 the page holds "c". After the last id,
    // "k", the page is empty.
    EXPECT_EQ(store->enqueueMissingSummaries(std::string("b"), 1, "en-US"), (std::vector<std::string>{"c"}));
    EXPECT_EQ(store->enqueueMissingSummaries(std::string("k"), 100, "en-US"), (std::vector<std::string>{}));
}

// The check reads SQLite's own plan text. SQLite reports a separate sorting step as a temporary
// B-tree, so that phrase must not appear, while the name of the index must.
TEST_F(SummaryRequests, BacklogPagesReadTheBacklogIndexInOrderWithoutSorting) {
    addParsed("a", "a.txt", "words");
    for (const std::string& sql : {summary_backlog::firstPageSQL(), summary_backlog::pageAfterSQL()}) {
        SCOPED_TRACE(sql);
        const auto plan = store->database().read([&](sqlite::Connection& c) {
            std::string lines;
            // The query is explained, not run, so its parameters can stay unbound. Column 3 of a
            // plan row holds the readable description.
            auto statement = c.prepare("EXPLAIN QUERY PLAN " + sql);
            while (statement.step()) lines += statement.row().get<std::string>(3) + "\n";
            return lines;
        });
        // With a sort, SQLite would have to gather all the remaining matching rows before
        // returning the first one, and would do so again for every page.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        EXPECT_NE(plan.find("items_summary_backlog_idx"), std::string::npos) << plan;
    }
}

TEST_F(SummaryRequests, BacklogWalkVisitsEveryLiveParsedItemOnceInIdentifierOrder) {
    // Identifiers in another order than the rows, and items the walk leaves out between them.
    std::vector<std::string> expected;
    // Random ids make the insertion order differ from the id order. As 250 is no multiple of the
    // page size of 100, the walk ends with a partly filled page.
    for (int n = 0; n < 250; ++n) {
        const std::string id = platform::randomUUID();
        addParsed(id, id + ".txt", "words of item " + std::to_string(n));
        expected.push_back(id);
    }
    // One item for each ground of exclusion: blank text, in the trash, file not available, never
    // parsed. These do not appear in a page at all, unlike items in the sweep test that are listed
    // but need no request.
    for (const char* id : {"blank", "trashed", "missing", "unparsed"}) {
        if (std::string(id) == "unparsed") addItem(id, "unparsed.txt");
        else addParsed(id, std::string(id) + ".txt", std::string(id) == "blank" ? "   " : "words");
    }
    execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = 'trashed';"
            "UPDATE items SET availability_state = 'missing' WHERE id = 'missing';");
    // std::sort compares the strings byte by byte, as SQLite does by default, so the expected
    // order matches the order of the query.
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> visited;
    std::vector<std::size_t> pages;
    std::optional<std::string> cursor;
    for (;;) {
        const auto page = store->enqueueMissingSummaries(cursor, 100, "en-US");
        pages.push_back(page.size());
        visited.insert(visited.end(), page.begin(), page.end());
        // A page below the limit is the last one. This test has to come before page.back(), which
        // is undefined for an empty page.
        if (page.size() < 100) break;
        cursor = page.back();
    }
    // The 250 items split into 100, 100 and 50. Together with the comparison of the ids this shows
    // that no item is lost or repeated at a page border, although the walk itself adds jobs
    // between the pages.
    EXPECT_EQ(pages, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(visited, expected);
}

// The item starts out finished, with jobs succeeded, index ready and a summary stored. One call
// has to undo all of these.
TEST_F(SummaryRequests, RegenerationResetsEverything) {
    addParsed("x", "x.txt", "words");
    execute("UPDATE processing_jobs SET status = 'succeeded', attempt_count = 1 WHERE item_id = 'x';"
            "UPDATE summary_jobs SET status = 'succeeded' WHERE item_id = 'x';"
            "UPDATE items SET index_status = 'ready', last_indexed_content_version = 1 WHERE id = 'x';");
    write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, created_at, updated_at) VALUES ('p', 'x', 1, 'automatic_summary', 'en-US', 'old', 0, 0)");
    });
    store->regenerateSummary("x");
    // Neither a language nor a version is named, so a localized property left over in any language
    // would fail the check.
    EXPECT_EQ(count("SELECT count(*) FROM item_localized_properties WHERE item_id = 'x'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM processing_jobs WHERE item_id = 'x' AND status <> 'pending'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM summary_jobs WHERE item_id = 'x' AND status <> 'pending'"), 0);
    EXPECT_EQ(value<std::string>("SELECT index_status FROM items WHERE id = 'x'"), "pending");
}

// The steps build on each other. The Word document in particular is taken from waiting for its
// parse to a failed summary by changing its rows in place, so the blocks cannot be reordered.
TEST_F(SummaryRequests, PanelState) {
    using Status = ItemSummaryState::Status;
    addParsed("empty", "empty.md", "");
    EXPECT_EQ(store->fetchDocumentSummaryState("empty").status, Status::notNeededEmpty);
    EXPECT_EQ(store->fetchDocumentSummaryState("empty").contentVersion, 1);
    // No item has this id. Reading its state gives the default value, whereas requesting a summary
    // for an unknown item throws.
    EXPECT_EQ(store->fetchDocumentSummaryState("nothing"), ItemSummaryState{});

    addParsed("note", "note.md", "words");
    // A parsed document without a request also reads as the default state; it turns to "pending"
    // with the request that follows.
    EXPECT_EQ(store->fetchDocumentSummaryState("note"), ItemSummaryState{});
    store->requestManualSummary("note", "en-US");
    EXPECT_EQ(store->fetchDocumentSummaryState("note").status, Status::pending);
    write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, created_at, updated_at) VALUES ('p', 'note', 1, 'automatic_summary', 'en-US', 'S', 0, 0)");
    });
    const auto stored = store->fetchDocumentSummaryState("note");
    // The job is still pending, yet the stored summary decides the status. In the Word cases
    // below, a running, waiting or failed job is reported instead, with the stored text beside it.
    EXPECT_EQ(stored.status, Status::succeeded);
    EXPECT_EQ(stored.summaryText, "S");

    // A Word document waiting for its parse, then with a character count at its summary step.
    addItem("word", "letter.docx");
    store->requestManualSummary("word", "en-US");
    auto state = store->fetchDocumentSummaryState("word");
    EXPECT_EQ(state.status, Status::pending);
    // errorMessage also carries progress text while nothing has failed, so a filled message alone
    // does not mean an error. The Chinese text is the key for the lookup, here resolved for "en".
    EXPECT_EQ(state.errorMessage, L10n::localizedString("正在提取 Word 正文…", "en"));
    // While it is parsed: the running parser run's own progress text, or the wait behind another item's job
    // that holds a live lease. Each row changes the state left by the one before.
    addItem("other", "other.pdf");
    // This job is pending at first and holds no lease, so it does not count as something to wait
    // for until the third case sets it running.
    store->requestManualSummary("other", "en-US");
    const std::string inAMinute = std::to_string(now() + 60'000), aMomentAgo = std::to_string(now() - 1);
    struct ParseCase {
        const char* what;
        std::string sql;
        std::string message;
    };
    // The finished run's text is ignored. The running run's text is shown until the other job
    // holds a live lease, and it returns once that lease is over, although the other job's status
    // still says "running".
    const ParseCase parseCases[] = {
        {"a finished parser run", "INSERT INTO parser_runs (id, item_id, content_version, parser_kind, parser_version,"
                                  " status, started_at, fallback_reason) VALUES ('old', 'word', 1, 'docx', '1',"
                                  " 'succeeded', 0, 'Finished long ago')",
         L10n::localizedString("正在提取 Word 正文…", "en")},
        {"a running parser run", "INSERT INTO parser_runs (id, item_id, content_version, parser_kind, parser_version,"
                                 " status, started_at, fallback_reason) VALUES ('run', 'word', 1, 'docx', '1',"
                                 " 'running', 1, 'Page 3 of 9')",
         "Page 3 of 9"},
        {"another item's job running", "UPDATE processing_jobs SET status = 'running', lease_expires_at = " + inAMinute +
                                           " WHERE item_id = 'other'",
         L10n::localizedString("正在等待其他文件处理完成…", "en")},
        {"the other job's lease ran out", "UPDATE processing_jobs SET lease_expires_at = " + aMomentAgo +
                                              " WHERE item_id = 'other'",
         "Page 3 of 9"},
    };
    for (const auto& testCase : parseCases) {
        execute(testCase.sql);
        state = store->fetchDocumentSummaryState("word");
        EXPECT_EQ(state.status, Status::pending) << testCase.what;
        EXPECT_EQ(state.errorMessage, testCase.message) << testCase.what;
    }
    // Clears the parser run and the other job, so that neither of their messages can cover the
    // summary step's message.
    execute("DELETE FROM parser_runs; DELETE FROM processing_jobs WHERE item_id = 'other'");
    write([&](sqlite::Connection& c) {
        ParsedDocument document;
        document.id = "doc";
        document.itemID = "word";
        document.contentVersion = 1;
        document.parserKind = "docx";
        document.parserVersion = "1";
        document.plainText = "text";
        document.languageCode = "en";
        document.characterCount = 4;
        // The count shown comes from this value and not from characterCount, which is 4: 1,234 is
        // shortened to "1.2K".
        document.structuredJSON = R"({"effective_characters":1234})";
        document.sourceHash = "h";
        document.createdAt = now();
        VaultStore::insertParsedDocument(c, document);
        // Moves the job on to its summary step. The step's position is looked up, so the test does
        // not depend on how many steps come before it.
        c.execute("UPDATE processing_jobs SET current_step_order = (SELECT step_order FROM processing_steps s"
                  " WHERE s.job_id = processing_jobs.id AND s.step_kind = 'summary') WHERE item_id = 'word'");
    });
    state = store->fetchDocumentSummaryState("word");
    // An assertion that ends the test, because the next line dereferences the optional message.
    ASSERT_TRUE(state.errorMessage);
    EXPECT_NE(state.errorMessage->find("1.2K"), std::string::npos) << *state.errorMessage;
    EXPECT_EQ(state.errorMessage, "Waiting to write the summary (1.2K characters)");

    // The summary step at work, waiting for its model, and failed (with the previous summary kept beside it).
    write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, created_at, updated_at) VALUES ('w', 'word', 1, 'automatic_summary', 'en-US', 'Before',"
                  " 0, 0)");
    });
    struct SummaryCase {
        const char* what;
        std::string sql;
        // Given in the order status, summary text, message and content version, and compared as a
        // whole.
        ItemSummaryState expected;
    };
    // These rows add up too. The "failed" case still has the missing-model code on its step, yet
    // the job's own status and message win. That code leads to waitingModel while the job is in
    // "retry_wait".
    const SummaryCase summaryCases[] = {
        {"running", "UPDATE processing_jobs SET status = 'running' WHERE item_id = 'word'",
         {Status::running, "Before", "Writing the summary... (1.2K characters)", 1}},
        {"model missing", "UPDATE processing_jobs SET status = 'retry_wait' WHERE item_id = 'word';"
                          " UPDATE processing_steps SET last_error_code = 'model_not_installed' WHERE step_kind = 'summary'"
                          " AND job_id IN (SELECT id FROM processing_jobs WHERE item_id = 'word')",
         {Status::waitingModel, "Before", "Waiting to write the summary (1.2K characters)", 1}},
        {"failed", "UPDATE processing_jobs SET status = 'failed', last_error_message = 'The model stopped'"
                   " WHERE item_id = 'word'",
         {Status::failed, "Before", "The model stopped", 1}},
    };
    for (const auto& testCase : summaryCases) {
        execute(testCase.sql);
        EXPECT_EQ(store->fetchDocumentSummaryState("word"), testCase.expected) << testCase.what;
    }
}

TEST_F(SummaryRequests, VisualDescriptionProgressCountsStoredSignatures) {
    addItem("p1", "one.png");
    addItem("p2", "two.JPG");
    addItem("v1", "clip.mov");
    addItem("doc", "report.pdf");
    // Taken from the source instead of being spelled out, so the rows below keep matching the
    // current prompt when its id changes.
    const std::string prompt = VisualDescriptionSource::profileID("en-US");
    write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, priority,"
                  " attempt_count, max_attempts, next_attempt_at, cancellation_requested, current_step_order,"
                  " created_at, updated_at) VALUES ('j1', 'p1', 1, 'visual_description_v1_j1', 'succeeded', 0, 0, 1, 0,"
                  " 0, 0, 0, 0), ('j2', 'p2', 1, 'visual_description_v1_j2', 'running', 0, 0, 1, 0, 0, 0, 0, 0)");
        // p1 has a finished signature equal to the requested one. p2 has a request but no finished
        // signature, and its job is running. v1 gets no row at all.
        c.execute("INSERT INTO visual_descriptions (item_id, language_code, content_version, source_signature,"
                  " requested_signature, requested_job_id, model_revision, prompt_version, status, updated_at)"
                  " VALUES ('p1', 'en-US', 1, 'sig1', 'sig1', 'j1', '9c4f520', ?1, 'ready', 0),"
                  " ('p2', 'en-US', 1, NULL, 'sig2', 'j2', '9c4f520', ?1, 'pending', 0)",
                  prompt);
        // The stored text carries the same signature, model revision and prompt version as p1's
        // description row, which ties the text to that request.
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, source_fingerprint, model_revision, prompt_version, created_at, updated_at)"
                  " VALUES ('d1', 'p1', 1, 'visual_description', 'en-US', 'A cat', 'sig1', '9c4f520', ?, 0, 0)",
                  prompt);
    });
    const auto progress = store->fetchVisualDescriptionProgress();
    // The leading 3 stands for the two pictures and the video, upper-case extension included; the
    // PDF is not counted.
    EXPECT_EQ(progress, (VisualDescriptionProgress{3, 1, 1, 1, 0}));
}

}  // namespace
}  // namespace tessaril::test
