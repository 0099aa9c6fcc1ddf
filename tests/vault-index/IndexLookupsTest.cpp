// The lookups the index and organisation stores share: the failure code upsert and the active embedding
// generation, inside the caller's write transaction.
#include <sqlite3.h>

#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;

namespace {

class IndexLookupsTest : public test::IndexFixture {};

// The stored time of a failure's code is when the code last changed: the same code again keeps it, a new
// code replaces both columns.
TEST_F(IndexLookupsTest, AnUnchangedCodeKeepsItsTimeAndANewOneReplacesBoth) {
    struct Step {
        const char* code;
        std::int64_t advanceBy;
        const char* expectedCode;
        int expectedTimeOfStep;  // the step whose time the row must hold
    };
    const Step steps[] = {{"E10003", 0, "E10003", 0}, {"E10003", 1500, "E10003", 0}, {"E20005", 700, "E20005", 2},
                          {"E20005", 900, "E20005", 2}};
    std::vector<std::int64_t> times;
    for (const auto& step : steps) {
        advance(step.advanceBy);
        times.push_back(now());
        write([&](sqlite::Connection& c) { VaultStore::upsertAnalyticsErrorCode(c, "failure", step.code, now()); });
        SCOPED_TRACE(times.size());
        EXPECT_EQ(value<std::string>("SELECT error_code FROM analytics_error_codes WHERE failure_id = 'failure'"),
                  step.expectedCode);
        EXPECT_EQ(value<std::int64_t>("SELECT updated_at FROM analytics_error_codes WHERE failure_id = 'failure'"),
                  times[static_cast<std::size_t>(step.expectedTimeOfStep)]);
    }
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM analytics_error_codes"), 1);
}

// Without an active generation the lookup fails with SQLITE_ERROR and the interface language's text, and
// the write transaction it ran in is rolled back whole.
TEST_F(IndexLookupsTest, WithoutAnActiveGenerationTheLookupFailsAndRollsTheWriteBack) {
    write([](sqlite::Connection& c) { c.execute("UPDATE embedding_generations SET is_active = 0"); });
    struct Case {
        const char* language;
        const char* message;
    };
    const Case cases[] = {{"en-US", "There is no active embedding generation."},
                          {"zh-Hant-TW", "沒有 active Embedding generation。"}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.language);
        setLanguage(testCase.language);
        try {
            write([](sqlite::Connection& c) {
                VaultStore::upsertAnalyticsErrorCode(c, "before-the-lookup", "E10003", 1);
                return VaultStore::activeEmbeddingGenerationID(c);
            });
            ADD_FAILURE() << "a generation was found";
        } catch (const sqlite::DatabaseError& error) {
            EXPECT_EQ(error.resultCode(), SQLITE_ERROR);
            EXPECT_NE(std::string(error.what()).find(testCase.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM analytics_error_codes"), 0);
    }
    setLanguage("en-US");
    write([](sqlite::Connection& c) {
        c.execute("UPDATE embedding_generations SET is_active = 1 WHERE rowid = (SELECT min(rowid) FROM embedding_generations)");
    });
    EXPECT_FALSE(
        store->database().read([](sqlite::Connection& c) { return VaultStore::activeEmbeddingGenerationID(c); }).empty());
}

}  // namespace
