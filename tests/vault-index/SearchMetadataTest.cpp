#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;

namespace {

class SearchMetadataTest : public test::IndexFixture {};

TEST_F(SearchMetadataTest, MetadataFollowsLanguageValidityAndBatches) {
    addItem("a", "a.md");
    execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code, value_text,"
            " created_at, updated_at) VALUES ('s', 'a', 1, 'automatic_summary', 'en-US', 'Summary', 1, 1);"
            " INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('1', 'beta', 'beta', 1), ('2', 'Alpha', 'alpha', 1);"
            " INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('a', '1', 1), ('a', '2', 1);"
            " DELETE FROM importance_dirty; UPDATE importance_state SET full_rebuild_required = 0;"
            " UPDATE item_importance SET raw_score = 0.3");
    std::vector<std::string> ids = {"a"};
    for (int n = 0; n < 400; ++n) ids.push_back("unknown-" + std::to_string(n));
    auto metadata = store->fetchSearchResultMetadata(ids);
    EXPECT_EQ(metadata.size(), 401u);
    EXPECT_EQ(metadata["a"], (SearchResultMetadata{"Summary", std::nullopt, {"Alpha", "beta"}, 0.3}));
    setLanguage("zh-Hans-CN");
    execute("INSERT INTO importance_dirty (item_id, latest_revision) VALUES ('a', 1)");
    metadata = store->fetchSearchResultMetadata({"a"});
    EXPECT_EQ(metadata["a"], (SearchResultMetadata{std::nullopt, std::nullopt, {"Alpha", "beta"}, std::nullopt}));
}

TEST_F(SearchMetadataTest, SummaryOverviewCountsUncoveredParsedItemsAsPending) {
    const char* statuses[] = {"pending", "pending", "waiting_model", "running", "succeeded", "succeeded", "succeeded", "failed"};
    for (int n = 0; n < 10; ++n) {
        const std::string id = "i" + std::to_string(n);
        addItem(id, id + ".md");
        write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
                      " character_count, quality_score, source_hash, created_at) VALUES (?1, ?1, 1, 'm', '1', 'text', 4, 1,"
                      " 'h', 1)",
                      id);
            if (n < 8)
                c.execute("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
                          " created_at) SELECT 'j' || ?1, ?1, 1, id, 'en-US', ?2, 1 FROM summary_generations WHERE is_active = 1",
                          id, std::string(statuses[n]));
        });
    }
    EXPECT_EQ(store->fetchSummaryQueueProgress("en-US"), (SummaryQueueProgress{10, 4, 1, 1, 3, 1}));
    EXPECT_EQ(store->countParsedFileItems(), 10);
    const auto statistics = store->fetchIndexingStatistics();
    EXPECT_EQ(statistics.total, 10);
    EXPECT_EQ(statistics.ready, 0);
    EXPECT_EQ(store->countRunningProcessingJobs(), 0);
}

}  // namespace
