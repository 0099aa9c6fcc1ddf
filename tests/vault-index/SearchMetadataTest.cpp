/*
 * Checks what the store reports beside the hits themselves: metadata per item, the list of
 * failures with their codes, and the summary and indexing counts. A test seeds tables through the
 * fixture, mostly with raw SQL, then calls the store and compares what comes back, so the database
 * is the state the two sides share. Raw SQL puts rows straight into states such as failed, dirty
 * or outdated. The visual-description test also needs real files, and there the order matters: the
 * file is written, its signature stored, and then the file changed.
 */
#include "tests/vault-index/IndexFixture.hpp"

#include <filesystem>
#include <fstream>

#include "vault/model/VisualDescriptionSource.hpp"

using namespace tessaril;

namespace {

class SearchMetadataTest : public test::IndexFixture {};

TEST_F(SearchMetadataTest, MetadataFollowsLanguageValidityAndBatches) {
    addItem("a", "a.md");
    // The tags go in as beta, Alpha, Charlie and are expected as Alpha, beta, Charlie: the order
    // ignores case, where a byte order would put beta last. Dirty rows and the rebuild flag are
    // cleared first so that the score of 0.3 counts as settled.
    execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code, value_text,"
            " created_at, updated_at) VALUES ('s', 'a', 1, 'automatic_summary', 'en-US', 'Summary', 1, 1);"
            " INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('1', 'beta', 'beta', 1), ('2', 'Alpha', 'alpha', 1),"
            " ('3', 'Charlie', 'charlie', 1);"
            " INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('a', '1', 1), ('a', '2', 1), ('a', '3', 1);"
            " DELETE FROM importance_dirty; UPDATE importance_state SET full_rebuild_required = 0;"
            " UPDATE item_importance SET raw_score = 0.3");
    // The item is the 401st id, so only the second batch of 400 finds it.
    std::vector<std::string> ids;
    for (int n = 0; n < 400; ++n) ids.push_back("unknown-" + std::to_string(n));
    ids.push_back("a");
    auto metadata = store->fetchSearchResultMetadata(ids);
    // Unknown ids get an entry too, 400 of them plus the one real item. The size is checked before
    // the lookups below because operator[] would itself add an empty entry for a missing id.
    EXPECT_EQ(metadata.size(), 401u);
    EXPECT_EQ(metadata["a"], (SearchResultMetadata{"Summary", std::nullopt, {"Alpha", "beta", "Charlie"}, 0.3}));
    EXPECT_EQ(metadata["unknown-0"], (SearchResultMetadata{}));
    // The only summary is in en-US, so after the switch it has to vanish and not appear as a
    // fallback. Tags do not depend on the language and stay.
    setLanguage("zh-Hans-CN");
    // A dirty row means the stored score is out of date. The score is then reported as absent,
    // although 0.3 is still in the table.
    execute("INSERT INTO importance_dirty (item_id, latest_revision) VALUES ('a', 1)");
    metadata = store->fetchSearchResultMetadata({"a"});
    EXPECT_EQ(metadata["a"],
              (SearchResultMetadata{std::nullopt, std::nullopt, {"Alpha", "beta", "Charlie"}, std::nullopt}));
}

// A visual description is shown only while it is current: the pinned vision revision, the profile of the
// interface language, and the signature of the file as it is now.
TEST_F(SearchMetadataTest, VisualDescriptionsAreShownOnlyWhileCurrent) {
    // The rows differ from the first one in a single respect, so the label of a failing row names
    // the condition that broke.
    struct Case {
        const char* label;
        std::optional<std::string> revision;
        std::optional<std::string> prompt;
        bool withFingerprint;
        // What happens to the picture after its signature has been stored.
        enum class File { kept, modified, deleted } file;
        bool shown;
    };
    const std::string revision(visualDescriptionModelRevision);
    const std::string profile = VisualDescriptionSource::profileID("en-US");
    const std::vector<Case> cases{
        {"current", revision, profile, true, Case::File::kept, true},
        {"another model revision", std::string("1a2b3c4"), profile, true, Case::File::kept, false},
        {"no model revision", std::nullopt, profile, true, Case::File::kept, false},
        {"another prompt version", revision, VisualDescriptionSource::profileID("zh-Hans-CN"), true, Case::File::kept, false},
        {"no fingerprint", revision, profile, false, Case::File::kept, false},
        {"file modified since", revision, profile, true, Case::File::modified, false},
        {"file deleted since", revision, profile, true, Case::File::deleted, false},
    };
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const std::string id = "v" + std::to_string(n);
        addItem(id, id + ".png");
        const auto file = store->filesURL() / "inbox" / (id + ".png");
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary that closes at the end of this statement. The bytes are
        // therefore on disk before the signature is taken from the file.
        std::ofstream(file, std::ios::binary) << "picture";
        const std::string fingerprint = VisualDescriptionSource::fileSignature(file);
        write([&](sqlite::Connection& db) {
            db.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                       " value_text, source_fingerprint, model_revision, prompt_version, created_at, updated_at)"
                       " VALUES (?1, ?1, 1, 'visual_description', 'en-US', 'A red door', ?2, ?3, ?4, 1, 1)",
                       id, c.withFingerprint ? std::optional<std::string>(fingerprint) : std::nullopt, c.revision,
                       c.prompt);
        });
        // The change has to follow the insert, or the stored signature would already describe the
        // new content. Appending takes the file from 7 to 18 bytes, so its length differs as well
        // as its modification time.
        if (c.file == Case::File::modified) std::ofstream(file, std::ios::binary | std::ios::app) << ", retouched";
        if (c.file == Case::File::deleted) std::filesystem::remove(file);
        ids.push_back(id);
    }
    // One call covers all the items, so a hidden description must not affect the shown one beside
    // it.
    const auto metadata = store->fetchSearchResultMetadata(ids);
    for (std::size_t n = 0; n < cases.size(); ++n)
        EXPECT_EQ(metadata.at(ids[n]).visualDescription,
                  cases[n].shown ? std::optional<std::string>("A red door") : std::nullopt)
            << cases[n].label;
}

// The codes handed back are stored per failure id in one transaction: a failing upsert keeps none of the call's.
TEST_F(SearchMetadataTest, HandedBackErrorCodesAreStoredTogetherOrNotAtAll) {
    auto failure = [](const std::string& id, const std::string& code) {
        return AnalyticsFailure{id, "a.pdf", "Content extraction", "x", 1, code};
    };
    // Gives nullopt when no row exists for the id, which tells "nothing stored" apart from an
    // empty code.
    auto codeOf = [&](const std::string& id) {
        return optionalValue<std::string>("SELECT error_code FROM analytics_error_codes WHERE failure_id = ?", id);
    };
    store->setAnalyticsErrorCode({failure("first", "E-PARSE-01"), failure("second", "E-SUM-02")});
    EXPECT_EQ(codeOf("first"), "E-PARSE-01");
    EXPECT_EQ(codeOf("second"), "E-SUM-02");

    // The trigger refuses a single id, so the other entry of the same call is acceptable by
    // itself. RAISE(ABORT) undoes just the failing statement; earlier statements of the
    // transaction stay until the transaction is rolled back.
    execute("CREATE TRIGGER refuse_code BEFORE INSERT ON analytics_error_codes WHEN NEW.failure_id = 'refused'"
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_ANY_THROW(store->setAnalyticsErrorCode({failure("first", "E-PARSE-09"), failure("refused", "E-SUM-02")}));
    // The old code is back although E-PARSE-09 was part of the call, which shows that the whole
    // call was rolled back and not merely its refused row.
    EXPECT_EQ(codeOf("first"), "E-PARSE-01");
    EXPECT_EQ(codeOf("refused"), std::nullopt);
}

TEST_F(SearchMetadataTest, SummaryOverviewCountsUncoveredParsedItemsAsPending) {
    // Job states of items i0 to i7. Items i8 and i9 get a parsed document but no job, which makes
    // them the uncovered ones.
    const char* statuses[] = {"pending", "pending", "waiting_model", "running", "succeeded", "succeeded", "succeeded", "failed"};
    for (int n = 0; n < 10; ++n) {
        const std::string id = "i" + std::to_string(n);
        addItem(id, id + ".md");
        write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
                      " character_count, quality_score, source_hash, created_at) VALUES (?1, ?1, 1, 'm', '1', 'text', 4, 1,"
                      " 'h', 1)",
                      id);
            // The generation id is read from the active generation by the INSERT ... SELECT, so
            // the jobs belong to the generation the progress is counted for. Without an active
            // generation this would insert nothing.
            if (n < 8)
                c.execute("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
                          " created_at) SELECT 'j' || ?1, ?1, 1, id, 'en-US', ?2, 1 FROM summary_generations WHERE is_active = 1",
                          id, std::string(statuses[n]));
        });
    }
    // Of 10 parsed items, 2 have pending jobs and 2 have none, which gives 4 pending. With 1
    // waiting, 1 running, 3 succeeded and 1 failed, the parts add up to the total again.
    EXPECT_EQ(store->fetchSummaryQueueProgress("en-US"), (SummaryQueueProgress{10, 4, 1, 1, 3, 1}));
    EXPECT_EQ(store->countParsedFileItems(), 10);
    const auto statistics = store->fetchIndexingStatistics();
    EXPECT_EQ(statistics.total, 10);
    // Parsed text alone does not make an item ready: all ten have it and the count is still 0.
    EXPECT_EQ(statistics.ready, 0);
    // The running summary job lives in summary_jobs and does not count as a running processing
    // job.
    EXPECT_EQ(store->countRunningProcessingJobs(), 0);
}

}  // namespace

namespace {

TEST_F(SearchMetadataTest, FailuresListOnlyCurrentWorkNewestFirst) {
    addItem("a", "a.pdf");
    // Both parser runs concern the same item, version and parser, so the run started at 5 replaces
    // the one started at 1. The link job was updated at 9, after the newer run finished at 6, and
    // therefore comes first.
    execute("INSERT INTO parser_runs (id, item_id, content_version, parser_kind, parser_version, status, started_at,"
            " finished_at, error_code, error_message) VALUES ('old', 'a', 1, 'n', '1', 'failed', 1, 2, 'empty_text', 'x'),"
            " ('new', 'a', 1, 'n', '1', 'failed', 5, 6, 'empty_text', '');"
            " INSERT INTO semantic_link_jobs (item_id, requested_revision, status, next_attempt_at, created_at, updated_at,"
            " last_error) VALUES ('a', 1, 'failed', 1, 1, 9, 'link broke')");
    const auto failures = store->fetchProcessingFailures();
    ASSERT_EQ(failures.size(), 2u);
    // Link jobs are keyed by item, so the failure id is made from a prefix and the item id.
    EXPECT_EQ(failures[0].id, "semantic-link-a");
    EXPECT_EQ(failures[0].taskName, "Semantic links");
    EXPECT_EQ(failures[1].id, "new");
    // The newer run has an empty message, and a fixed sentence takes its place so that the list
    // shows no blank entry.
    EXPECT_EQ(failures[1].message, "没有记录到具体错误信息。");
    EXPECT_EQ(failures[1].errorCode, "E10003");
    // The test stores no code itself. Listing the failures leaves the derived code in the table
    // under the failure's id.
    EXPECT_EQ(value<std::string>("SELECT error_code FROM analytics_error_codes WHERE failure_id = 'new'"), "E10003");
}

// A failed visual-description job is listed only while the item's request row still names it.
TEST_F(SearchMetadataTest, AFailedVisualDescriptionJobIsListedOnlyWhileItsRequestNamesIt) {
    addItem("a", "a.png");
    // The request row names job 'vd' in requested_job_id. This link, and not the failed status by
    // itself, keeps the job in the list.
    execute("INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, next_attempt_at,"
            " created_at, updated_at, finished_at, last_error_code, last_error_message) VALUES"
            " ('vd', 'a', 1, 'visual_description_v1_en-US', 'failed', 0, 0, 3, 3, 'visual_timeout', 'too slow');"
            " INSERT INTO visual_descriptions (item_id, language_code, content_version, requested_signature,"
            " requested_job_id, model_revision, prompt_version, status, updated_at) VALUES"
            " ('a', 'en-US', 1, 'sig', 'vd', 'r', 'p', 'failed', 3)");
    auto failures = store->fetchProcessingFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].id, "vd");
    EXPECT_EQ(failures[0].taskName, "Visual description");
    // The job row stays failed; just the request moves on to another job. That is enough to empty
    // the list.
    execute("UPDATE visual_descriptions SET requested_job_id = 'newer', status = 'pending'");
    EXPECT_TRUE(store->fetchProcessingFailures().empty());
}

// A failed job is listed once per failed step, in step order, and a parse that failed is listed both by the
// job that stopped at that step and by its parser run.
TEST_F(SearchMetadataTest, FailuresListEveryFailedStepOfAJob) {
    addItem("a", "nettle.pdf");
    addItem("b", "notes.pdf");
    // Step b1 is inserted before b0, so the expected order can come only from step_order. Step a1
    // is pending and must not be listed. The finishing times 4, 3 and 2 put job-b before job-a and
    // job-a before run-a.
    execute("INSERT INTO parser_runs (id, item_id, content_version, parser_kind, parser_version, status, started_at,"
            " finished_at, error_code, error_message) VALUES ('run-a', 'a', 1, 'pdfkit_vision', '2.0.0', 'failed', 1, 2,"
            " 'native_parse_failed', 'The PDF text could not be extracted completely.');"
            " INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, next_attempt_at,"
            " created_at, updated_at, finished_at) VALUES"
            " ('job-a', 'a', 1, 'native_document_v1', 'failed', 0, 0, 3, 3),"
            " ('job-b', 'b', 1, 'native_document_v1', 'failed', 0, 0, 4, 4);"
            " INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, timeout_seconds, next_attempt_at,"
            " created_at, last_error_code, last_error_message) VALUES"
            " ('a0', 'job-a', 0, 'parse', 'failed', 60, 0, 0, 'processing_failed', 'The PDF text could not be extracted completely.'),"
            " ('a1', 'job-a', 1, 'summary', 'pending', 60, 0, 0, NULL, NULL),"
            " ('b1', 'job-b', 1, 'embedding', 'failed', 60, 0, 0, 'processing_failed', 'second'),"
            " ('b0', 'job-b', 0, 'chunk', 'failed', 60, 0, 0, 'processing_failed', 'first')");
    const auto failures = store->fetchProcessingFailures();
    std::vector<std::string> rows;
    for (const auto& failure : failures) rows.push_back(failure.id + " " + failure.errorCode + " " + failure.message);
    // Both entries of job-b carry the same id, so an id in this list does not identify one entry.
    // The two entries for the failed parse share their message but not their code, since the step
    // and the parser run recorded different error codes.
    EXPECT_EQ(rows, (std::vector<std::string>{"job-b E90002 first", "job-b E90002 second",
                                              "job-a E90002 The PDF text could not be extracted completely.",
                                              "run-a E10008 The PDF text could not be extracted completely."}));

    // Once a later run of that version no longer fails, the run leaves the list and the job stays.
    execute("INSERT INTO parser_runs (id, item_id, content_version, parser_kind, parser_version, status, started_at)"
            " VALUES ('run-a2', 'a', 1, 'pdfkit_vision', '2.0.0', 'running', 7)");
    rows.clear();
    for (const auto& failure : store->fetchProcessingFailures()) rows.push_back(failure.id);
    EXPECT_EQ(rows, (std::vector<std::string>{"job-b", "job-b", "job-a"}));
}

}  // namespace
