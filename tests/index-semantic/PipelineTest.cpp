// Indexing and search over a real vault (SQLite file, vec0), the real scheduler and a tiny real model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "index/semantic/SearchQueryAnalyzer.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "platform/Errors.hpp"
#include "tests/index-semantic/SemanticTestSupport.hpp"
#include "tests/vault-index/IndexFixture.hpp"

namespace tessaril::semantic {
namespace {

class PipelineTest : public test::IndexFixture {
protected:
    void SetUp() override {
        IndexFixture::SetUp();
        runner = std::make_shared<test::RecordingRunner>(
            std::make_shared<E5EmbeddingModelRunner>(test::TinyModelFolder::embeddingRoot()));
        shared = std::shared_ptr<VaultStore>(store.get(), [](VaultStore*) {});
        pipeline = std::make_unique<SemanticIndexPipeline>(shared, models::ScheduledEmbeddingModel(runner, harness.scheduler),
                                                           MarkdownChunker(512, 48), SearchRelevancePolicy{}, clock);
    }
    void TearDown() override {
        pipeline.reset();
        IndexFixture::TearDown();
    }

    void addParsedDocument(const std::string& itemID, const std::string& text) {
        ParsedDocument document;
        document.id = "doc-" + itemID;
        document.itemID = itemID;
        document.contentVersion = 1;
        document.parserKind = "markdown";
        document.parserVersion = "1";
        document.plainText = text;
        document.languageCode = "en";
        document.characterCount = static_cast<std::int64_t>(text.size());
        document.sourceHash = "hash-" + itemID;
        document.createdAt = now();
        write([&](sqlite::Connection& c) { VaultStore::insertParsedDocument(c, document); });
    }

    // `count` stored chunks of one item version, each with its own text.
    void addChunks(const std::string& itemID, int count, const std::string& stem) {
        addParsedDocument(itemID, stem);
        std::vector<MarkdownChunk> chunks;
        for (int i = 0; i < count; ++i) {
            MarkdownChunk chunk;
            chunk.id = itemID + "-chunk-" + std::to_string(i);
            chunk.itemID = itemID;
            chunk.parsedDocumentID = "doc-" + itemID;
            chunk.contentVersion = 1;
            chunk.ordinal = i;
            chunk.characterStart = i * 10;
            chunk.characterEnd = i * 10 + 9;
            chunk.tokenCount = 5;
            chunk.chunkText = stem + " paragraph " + std::to_string(i);
            chunk.sourceHash = MarkdownChunker::sourceHash(chunk.chunkText);
            chunk.createdAt = now();
            chunk.sourceKind = "content";
            chunks.push_back(chunk);
        }
        store->replaceChunks(itemID, 1, chunks);
    }

    QueryPlanV1 plan(const std::string& query) {
        QueryPlanV1 p;
        p.originalText = query.find_first_not_of(' ') == std::string::npos ? "all" : query;
        p.semanticQuery = query;
        return p;
    }

    test::SchedulerHarness harness;
    std::shared_ptr<test::RecordingRunner> runner;
    std::shared_ptr<VaultStore> shared;
    std::unique_ptr<SemanticIndexPipeline> pipeline;
};

TEST_F(PipelineTest, ChunkStepCutsTheParsedTextWithTheModelsOwnCounts) {
    addItem("a", "notes.md");
    addParsedDocument("a", "# Plan\nfirst part of the plan\n\n# Budget\nnumbers and more numbers");
    pipeline->buildChunks("a", 1);
    auto chunks = store->fetchChunks("a", 1);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].headingPath, "Plan");
    EXPECT_EQ(chunks[1].headingPath, "Budget");
    auto container = std::make_shared<E5EmbeddingModelRunner>(test::TinyModelFolder::embeddingRoot());
    EXPECT_EQ(chunks[1].tokenCount, container->tokenCount("passage: " + chunks[1].chunkText, {}));

    // No parsed document of the version: the old chunks stay.
    try {
        pipeline->buildChunks("a", 2);
        FAIL();
    } catch (const SemanticIndexPipeline::PipelineError& error) {
        EXPECT_EQ(error.value(), SemanticIndexPipeline::PipelineError::Case::parsedDocumentMissing);
    }
    EXPECT_EQ(store->fetchChunks("a", 1).size(), 2u);
    runner->installed = false;
    EXPECT_THROW(pipeline->buildChunks("a", 1), SemanticIndexPipeline::PipelineError);
    try {
        pipeline->buildChunks("a", 1);
        FAIL();
    } catch (const SemanticIndexPipeline::PipelineError& error) {
        EXPECT_EQ(error.value(), SemanticIndexPipeline::PipelineError::Case::modelNotInstalled);
    }
    EXPECT_EQ(store->fetchChunks("a", 1).size(), 2u);
}

TEST_F(PipelineTest, EmbeddingStepBatchesBy16ReusesVectorsAndRefusesChangedCards) {
    addItem("n", "long-note.md");
    addChunks("n", 35, "note");
    pipeline->indexChunks("n", 1);
    EXPECT_EQ(runner->takeBatches(), (std::vector<std::size_t>{16, 16, 3, 1}));  // chunks, then the item card
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records WHERE item_id = 'n'"), 36);
    const auto before = column<std::string>("SELECT hex(embedding_blob) FROM embedding_records ORDER BY target_id");

    // Unchanged content: every vector is found by its source hash, nothing is embedded, the vectors stay.
    pipeline->indexChunks("n", 1);
    EXPECT_TRUE(runner->takeBatches().empty());
    EXPECT_EQ(column<std::string>("SELECT hex(embedding_blob) FROM embedding_records ORDER BY target_id"), before);

    // The item is renamed while its vectors are computed: nothing is saved.
    addItem("m", "other.md");
    addChunks("m", 2, "fresh");
    std::atomic<bool> renamed{false};
    std::atomic<int> embedCalls{0};
    runner->beforeEmbed = [&] {  // the second call embeds the card read before the rename
        if (++embedCalls == 2 && !renamed.exchange(true)) execute("UPDATE items SET name = 'renamed.md' WHERE id = 'm'");
    };
    try {
        pipeline->indexChunks("m", 1);
        FAIL() << "a changed card must not be saved";
    } catch (const SemanticIndexPipeline::PipelineError& error) {
        EXPECT_EQ(error.value(), SemanticIndexPipeline::PipelineError::Case::sourceChanged);
        EXPECT_EQ(error.localizedDescription(), "The file changed while it was being indexed; waiting to retry.");
    }
    EXPECT_TRUE(renamed);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records WHERE item_id = 'm'"), 0);
    runner->beforeEmbed = nullptr;

    // Fewer vectors than texts is an error, not a partial save.
    runner->takeBatches();
    runner->dropLast = true;
    EXPECT_THROW(pipeline->indexChunks("m", 1), SemanticIndexPipeline::EmbeddingCountMismatch);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records WHERE item_id = 'm'"), 0);
    runner->dropLast = false;

    // A cancelled step stops before its next slice and saves nothing.
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_THROW(pipeline->indexChunks("m", 1, {models::ModelScheduler::Priority::background, cancel.get_token()}),
                 platform::CancellationError);

    // Cancelled while its second slice is embedded: the third slice is never sent and nothing is saved.
    addItem("c", "cancelled.md");
    addChunks("c", 35, "cancelled");
    runner->takeBatches();
    std::stop_source midway;
    std::atomic<int> slices{0};
    runner->beforeEmbed = [&] {
        if (++slices == 2) midway.request_stop();
    };
    EXPECT_THROW(pipeline->indexChunks("c", 1, {models::ModelScheduler::Priority::background, midway.get_token()}),
                 platform::CancellationError);
    runner->beforeEmbed = nullptr;
    EXPECT_EQ(runner->takeBatches(), (std::vector<std::size_t>{16, 16}));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records WHERE item_id = 'c'"), 0);
}

// A chunk whose text equals a chunk of another item takes that item's stored vector.
TEST_F(PipelineTest, EmbeddingStepReusesAnotherItemsVectorForTheSameText) {
    addItem("x", "first.md");
    addChunks("x", 2, "shared");
    pipeline->indexChunks("x", 1);
    addItem("y", "second.md");
    addChunks("y", 2, "shared");
    runner->takeBatches();
    pipeline->indexChunks("y", 1);
    EXPECT_EQ(runner->takeBatches(), std::vector<std::size_t>{1});  // only the card of the second item
    const std::string vectors = "SELECT group_concat(hex(embedding_blob), ',') FROM (SELECT embedding_blob FROM "
                                "embedding_records WHERE item_id = '%' AND target_kind = 'chunk' ORDER BY source_hash)";
    const auto of = [&](const std::string& item) {
        std::string query = vectors;
        query.replace(query.find('%'), 1, item);
        return value<std::string>(query);
    };
    EXPECT_FALSE(of("x").empty());
    EXPECT_EQ(of("y"), of("x"));
}

TEST_F(PipelineTest, ItemVectorStepOnlyMarksFreshWhenHashesMatch) {
    addItem("i", "card.md");
    pipeline->indexChunks("i", 1);  // no chunks: the save holds the item vector alone
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records WHERE item_id = 'i'"), 1);
    EXPECT_EQ(value<std::string>("SELECT target_id FROM embedding_records WHERE item_id = 'i'"), "i::und");
    runner->takeBatches();
    execute("UPDATE items SET item_embedding_stale = 1 WHERE id = 'i'");
    const auto stored = column<std::string>("SELECT target_id || hex(embedding_blob) || created_at FROM embedding_records");
    pipeline->indexItemEmbedding("i", 1);
    EXPECT_TRUE(runner->takeBatches().empty());
    // Matching hashes: the stale mark is cleared and nothing is saved again.
    EXPECT_EQ(value<std::int64_t>("SELECT item_embedding_stale FROM items WHERE id = 'i'"), 0);
    EXPECT_EQ(column<std::string>("SELECT target_id || hex(embedding_blob) || created_at FROM embedding_records"), stored);
    execute("UPDATE items SET name = 'card renamed.md' WHERE id = 'i'");
    pipeline->indexItemEmbedding("i", 1);
    EXPECT_EQ(runner->takeBatches(), std::vector<std::size_t>{1});
    execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = 'i'");
    EXPECT_THROW(pipeline->indexItemEmbedding("i", 1), SemanticIndexPipeline::PipelineError);
    try {
        pipeline->indexItemEmbedding("i", 1);
        FAIL();
    } catch (const SemanticIndexPipeline::PipelineError& error) {
        EXPECT_EQ(error.value(), SemanticIndexPipeline::PipelineError::Case::parsedDocumentMissing);
    }
}

TEST_F(PipelineTest, TextFittingKeepsCardLinesFirst) {
    std::string body(3000, 'x');
    for (std::size_t i = 1; i < body.size(); i += 2) body[i] = ' ';
    const std::string card = "Title line\n标签：alpha\n" + body + "\n文件名：report.pdf";
    const std::string fitted = pipeline->fitEmbeddingText(card);
    EXPECT_NE(fitted, card);
    EXPECT_EQ(fitted.rfind("Title line\n标签：alpha\n", 0), 0u);
    EXPECT_NE(fitted.find("\n文件名：report.pdf"), std::string::npos);
    E5EmbeddingModelRunner direct(test::TinyModelFolder::embeddingRoot());
    EXPECT_LE(direct.tokenCount("passage: " + fitted, {}), 512);
    EXPECT_EQ(pipeline->fitEmbeddingText("short\ntext"), "short\ntext");
}

// With one token per byte the window holds 503 bytes after "passage: ", which makes each rule visible.
TEST_F(PipelineTest, TextFittingRulesOnAByteCountingTokenizer) {
    runner->countTokens = [](const std::string& text) { return static_cast<int>(text.size()); };
    const auto repeat = [](const std::string& unit, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += unit;
        return text;
    };
    const std::string name = "文件名：" + std::string(488, 'a');  // 500 bytes
    struct Case {
        const char* label;
        std::string text;
        std::string fitted;
    };
    const std::vector<Case> cases{
        {"empty text", "", ""},
        {"fits with its line breaks", "\n" + std::string(500, 'x') + "\n", "\n" + std::string(500, 'x') + "\n"},
        {"one long line keeps its longest prefix in characters", repeat("合", 300), repeat("合", 167)},
        {"a line whose first character does not fit disappears, later lines are still tried",
         "合合\nb\n" + name, "b\n" + name},
        {"the file name line first, then tags, then the rest in text order",
         "title\n标签：" + std::string(20, 't') + "\n" + std::string(600, 'x') + "\n文件名：report.pdf",
         "title\n标签：" + std::string(20, 't') + "\n" + std::string(503 - 5 - 1 - 29 - 1 - 1 - 22, 'x') + "\n文件名：report.pdf"},
        {"a tag word without the full-width colon ranks with plain lines",
         std::string(400, 'y') + "\n标签 " + std::string(200, 'z'),
         std::string(400, 'y') + "\n标签 " + std::string(503 - 400 - 1 - 7, 'z')},
    };
    for (const auto& c : cases) {
        const std::string fitted = pipeline->fitEmbeddingText(c.text);
        EXPECT_EQ(fitted, c.fitted) << c.label;
        EXPECT_LE(fitted.size() + 9, 512u) << c.label;
    }
}

TEST_F(PipelineTest, SearchRules) {
    // The relevance cut on crafted distances.
    auto hit = [](const std::string& id, double distance) {
        SemanticSearchResult result;
        result.item.id = id;
        result.distance = distance;
        result.matchKind = SemanticSearchResult::MatchKind::semantic;
        return result;
    };
    auto kept = pipeline->applyRelevancePolicy({hit("a", 0.05), hit("b", 0.10), hit("c", 0.12)});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(pipeline->applyRelevancePolicy({hit("a", 0.20), hit("b", 0.24), hit("c", 0.25)}).size(), 2u);
    EXPECT_TRUE(pipeline->applyRelevancePolicy({hit("a", 0.30)}).empty());
    EXPECT_EQ(pipeline->applyRelevancePolicy({hit("a", -0.01), hit("b", 0.05)}).size(), 2u);

    // Fusion: a keyword snippet survives a chunk hit that follows it, which brings its page.
    SemanticSearchResult keyword = hit("x", 1.0);
    keyword.matchKind = SemanticSearchResult::MatchKind::keyword;
    keyword.matchedText = "snippet";
    keyword.matchedTerms = {"zeta", "alpha"};
    SemanticSearchResult chunk = hit("x", 0.1);
    chunk.matchedText = "chunk text";
    chunk.pageIndex = 4;
    auto merged = pipeline->hybridRanker().merge({{keyword}, {}, {chunk}});
    ASSERT_EQ(merged.hits.size(), 1u);
    EXPECT_EQ(merged.hits[0].matchKind, SemanticSearchResult::MatchKind::hybrid);
    EXPECT_EQ(merged.hits[0].matchedText, "snippet");
    EXPECT_EQ(merged.hits[0].pageIndex, 4);
    EXPECT_DOUBLE_EQ(merged.hits[0].distance, 0.1);
    EXPECT_EQ(merged.hits[0].matchedTerms, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_DOUBLE_EQ(merged.scores["x"], 2.0 / 61.0);
    auto three = pipeline->hybridRanker().merge({{keyword}, {hit("x", 0.2)}, {chunk}});
    EXPECT_EQ(three.hits[0].matchedText, "chunk text");
    // Thirty equally close hits are all kept; an item found by both vector searches is hybrid at the closer one.
    std::vector<SemanticSearchResult> thirty;
    for (int n = 0; n < 30; ++n) thirty.push_back(hit("t" + std::to_string(n), 0.01));
    EXPECT_EQ(pipeline->applyRelevancePolicy(thirty).size(), 30u);
    auto vectors = pipeline->hybridRanker().merge({{}, {hit("v", 0.15)}, {hit("v", 0.2)}});
    ASSERT_EQ(vectors.hits.size(), 1u);
    EXPECT_EQ(vectors.hits[0].matchKind, SemanticSearchResult::MatchKind::hybrid);
    EXPECT_DOUBLE_EQ(vectors.hits[0].distance, 0.15);

    // Without a plan sort the item named as the query comes first, whatever its case and accents; a name that
    // only begins with the query gets no such preference.
    auto named = [&](const std::string& id, const std::string& name) {
        SemanticSearchResult result = hit(id, 0.5);
        result.item.name = name;
        return result;
    };
    std::vector<SemanticSearchResult> byName{named("n1", "Report 2.pdf"), named("n2", "notes.md"),
                                             named("n3", "R\xC3\x89PORT.md")};
    pipeline->hybridRanker().sort(byName, plan("report"), {}, {{"n1", 0.04}, {"n2", 0.03}, {"n3", 0.01}});
    std::vector<std::string> nameOrder;
    for (const auto& r : byName) nameOrder.push_back(r.item.id);
    EXPECT_EQ(nameOrder, (std::vector<std::string>{"n3", "n1", "n2"}));

    // Ordering by a plan's sort: present keys first in both directions, then fused score, then id.
    auto sized = [&](const std::string& id, std::int64_t size) {
        SemanticSearchResult result = hit(id, 0.5);
        result.item.sizeBytes = size;
        result.item.name = id + ".txt";
        return result;
    };
    std::vector<SemanticSearchResult> bySize{sized("a", 10), sized("b", 30), sized("c", 30), sized("d", 20)};
    QueryPlanV1 sorted = plan("x");
    sorted.sort = QueryPlanV1::Sort{QueryPlanV1::SortField::sizeBytes, QueryPlanV1::Direction::desc};
    pipeline->hybridRanker().sort(bySize, sorted, {}, {{"a", 0.1}, {"b", 0.01}, {"c", 0.02}, {"d", 0.1}});
    std::vector<std::string> order;
    for (const auto& r : bySize) order.push_back(r.item.id);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "d", "a"}));
    for (auto direction : {QueryPlanV1::Direction::asc, QueryPlanV1::Direction::desc}) {
        std::vector<SemanticSearchResult> byImportance{sized("p", 1), sized("q", 1), sized("r", 1)};
        sorted.sort = QueryPlanV1::Sort{QueryPlanV1::SortField::importance, direction};
        pipeline->hybridRanker().sort(byImportance, sorted, {{"q", 0.2}, {"r", 0.9}}, {});
        EXPECT_EQ(byImportance.back().item.id, "p");  // no importance score: last either way
    }

    // A plan that is not ready: refused before any store call, the callback not called.
    QueryPlanV1 waiting = plan("report");
    waiting.status = QueryPlanV1::Status::needsConfirmation;
    waiting.needsConfirmation.push_back({});
    bool finished = false;
    try {
        pipeline->search(waiting, 10, [&] { finished = true; });
        FAIL();
    } catch (const VaultStore::SearchPlanError& error) {
        EXPECT_EQ(error.localizedDescription(), "Please confirm the search conditions first.");
    }
    EXPECT_FALSE(finished);

    // A plan that is both invalid and not ready: the validation error comes first, passed on unchanged.
    QueryPlanV1 broken = plan("report");
    broken.status = QueryPlanV1::Status::unsupported;
    broken.version = 3;
    try {
        pipeline->search(broken, 10, [&] { finished = true; });
        FAIL();
    } catch (const QueryPlanV1::ValidationFailure& failure) {
        EXPECT_EQ(failure.error, QueryPlanV1::ValidationError::unknownVersion);
    }
    EXPECT_FALSE(finished);
}

// A model folder that looks installed but holds no loadable model (its weights no longer match their
// manifest): the runner's error ends the search as it is, and the model-work callback is not reached.
TEST_F(PipelineTest, AModelThatCannotBeLoadedFailsTheSearchWithItsError) {
    test::TempDir root("tessaril-semantic-altered-model");
    const auto folder = test::installTinyEmbeddingModel(root.path());
    std::filesystem::path weights;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".safetensors") weights = entry.path();
    std::string bytes = test::readFile(weights);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x21);
    test::writeFile(weights, bytes);
    auto altered = std::make_shared<test::RecordingRunner>(std::make_shared<E5EmbeddingModelRunner>(root.path()));
    SemanticIndexPipeline search(shared, models::ScheduledEmbeddingModel(altered, harness.scheduler),
                                 MarkdownChunker(512, 48), SearchRelevancePolicy{}, clock);
    addItem("r1", "report.md");
    addItem("r2", "garden.md");
    int finished = 0;
    try {
        search.search(plan("report"), 100, [&] { ++finished; });
        FAIL() << "the search returned results";
    } catch (const E5EmbeddingModelRunner::ModelError& error) {
        EXPECT_EQ(error.kind(), E5EmbeddingModelRunner::ModelError::Kind::notInstalled);
    }
    EXPECT_EQ(finished, 0);
}

// The keyword pass comes first: when it fails, the model is neither asked nor used and the model-work callback
// is not called (the caller ends its search session itself).
TEST_F(PipelineTest, AKeywordPassThatFailsEndsTheSearchBeforeTheModelIsAsked) {
    addItem("r1", "report.md");
    pipeline->indexChunks("r1", 1);
    execute("DROP TABLE item_fts");
    const int asksBefore = runner->installedAsks;
    int finished = 0;
    EXPECT_ANY_THROW(pipeline->search(plan("report"), 100, [&] { ++finished; }));
    EXPECT_EQ(runner->installedAsks, asksBefore);
    EXPECT_EQ(runner->queries, 0);
    EXPECT_EQ(finished, 0);
}

TEST_F(PipelineTest, KeywordOrderWithoutTheModelAndTheExactNameRule) {
    addItem("r1", "quarterly report summary.md");
    addItem("r2", "Report.pdf");
    addItem("r3", "report notes.txt");
    runner->installed = false;
    int finished = 0;
    auto results = pipeline->search(plan("report"), 100, [&] { ++finished; });
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].item.id, "r2");  // the name without its extension equals the query
    for (const auto& result : results) EXPECT_EQ(result.matchKind, SemanticSearchResult::MatchKind::keyword);
    EXPECT_EQ(runner->queries, 0);
    EXPECT_TRUE(pipeline->search(plan("report"), 0).empty());

    // A filter query: no terms, every item in the store's order, distance 1.
    auto all = pipeline->search(plan("   "), 2, [&] { ++finished; });
    EXPECT_EQ(finished, 2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].distance, 1.0);
    EXPECT_FALSE(all[0].matchedText);

    // With the model: one query embedding at search priority, released before the store's vector query.
    runner->installed = true;
    pipeline->indexChunks("r1", 1);
    auto withModel = pipeline->search(plan("report"), 100, [&] { ++finished; });
    EXPECT_EQ(runner->queries, 1);
    EXPECT_FALSE(withModel.empty());
    bool sawSearchLease = false;
    for (const auto& line : test::readLogLines(harness.logs / "model-scheduler.log"))
        if (line.find("kind=embed_query") != std::string::npos && line.find("priority=2") != std::string::npos) sawSearchLease = true;
    EXPECT_TRUE(sawSearchLease);
}


// A hybrid search over a mixed Chinese and English vault returns exactly the fusion of the store's three lists:
// every hit with its snippet, page, fields, terms and distance, in the order the ranking gives, ties included.
TEST_F(PipelineTest, HybridSearchIsTheFusionOfTheStoresListsHitForHit) {
    const std::string query = "季度报告 budget report";
    E5EmbeddingModelRunner direct(test::TinyModelFolder::embeddingRoot());
    const auto centre = direct.embedQuery(query, {});
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    const auto near = [&](float spread) {
        auto v = centre;
        for (auto& x : v) x += spread * normal(random);
        return v;
    };
    const char* names[] = {"季度报告.pdf", "budget 2024.xlsx", "Report.md", "旅行计划.md", "会议纪要 report.txt", "notes.md"};
    const char* bodies[] = {"[Page 1] 摘要 [Page 2] 季度报告 budget", "budget report budget", "报告 and REPORT",
                            "去杭州旅行", "[Page 4] report 会议 季度报告总结", "nothing here"};
    for (int n = 0; n < 36; ++n) {
        const std::string id = "h" + std::to_string(100 + (n * 13) % 36);
        addItem(id, std::to_string(n / 6) + " " + names[n % 6]);
        addChunks(id, 3, bodies[(n * 5) % 6]);
        execute("UPDATE chunks SET page_start = ordinal + 1 WHERE item_id = '" + id + "' AND ordinal > 0");
        // Vectors near the query for two items in three (some as close as the query itself, for ties), far
        // for the rest; item vectors in the interface language for some.
        std::vector<EmbeddingValue> values;
        for (int k = 0; k < 3; ++k) {
            const auto chunkID = id + "-chunk-" + std::to_string(k);
            values.push_back({EmbeddingValue::TargetKind::chunk, chunkID, "c" + chunkID,
                              n % 3 == 2 ? near(1.0f) : n % 4 == 0 ? centre : near(0.004f * float(k + 1)), {}, {}});
        }
        const char* language = n % 5 == 0 ? "en-US" : "und";
        values.push_back({EmbeddingValue::TargetKind::item, id + "::" + language, "i" + id,
                          n % 3 == 1 ? near(0.003f) : near(1.0f), language, "fp"});
        store->saveEmbeddings(values, id, 1);
    }
    execute("DELETE FROM importance_dirty; UPDATE importance_state SET full_rebuild_required = 0;"
            " UPDATE item_importance SET raw_score = (CAST(substr(item_id, 2) AS INTEGER) % 4 + 1) * 0.25");

    // The fusion as the ranking rules state it, over the lists the store gives for the same query.
    const auto fused = [&](const QueryPlanV1& p, int limit) {
        const auto terms = SearchQueryAnalyzer().terms(query, 8);
        auto keyword = store->fullTextSearch(terms, 500, p);
        auto [items, chunks] = store->semanticSearch(centre, p, 80);
        std::vector<std::vector<SemanticSearchResult>> lists{keyword, pipeline->applyRelevancePolicy(items),
                                                             pipeline->applyRelevancePolicy(chunks)};
        EXPECT_FALSE(lists[0].empty());
        EXPECT_FALSE(lists[1].empty());
        EXPECT_FALSE(lists[2].empty());
        std::vector<SemanticSearchResult> hits;
        std::map<std::string, double> scores;
        for (const auto& list : lists) {
            for (std::size_t r = 0; r < list.size(); ++r) {
                const auto& later = list[r];
                scores[later.item.id] += 1.0 / (60.0 + double(r + 1));
                auto earlier = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.item.id == later.item.id; });
                if (earlier == hits.end()) {
                    hits.push_back(later);
                    continue;
                }
                SemanticSearchResult both = later;
                both.distance = std::min(earlier->distance, later.distance);
                both.matchedText = earlier->matchKind == SemanticSearchResult::MatchKind::keyword
                                       ? earlier->matchedText
                                       : (later.matchedText ? later.matchedText : earlier->matchedText);
                both.matchKind = SemanticSearchResult::MatchKind::hybrid;
                both.matchedFields.insert(earlier->matchedFields.begin(), earlier->matchedFields.end());
                std::set<std::string> terms(earlier->matchedTerms.begin(), earlier->matchedTerms.end());
                terms.insert(later.matchedTerms.begin(), later.matchedTerms.end());
                both.matchedTerms.assign(terms.begin(), terms.end());
                both.matchedTermByField = earlier->matchedTermByField;
                for (const auto& [field, term] : later.matchedTermByField) both.matchedTermByField.emplace(field, term);
                both.pageIndex = later.pageIndex ? later.pageIndex : earlier->pageIndex;
                *earlier = both;
            }
        }
        std::vector<std::string> ids;
        for (const auto& hit : hits) ids.push_back(hit.item.id);
        pipeline->hybridRanker().sort(hits, p, store->fetchImportanceScores(ids), scores);
        if (hits.size() > std::size_t(limit)) hits.resize(std::size_t(limit));
        return hits;
    };
    QueryPlanV1 bySize = plan(query);
    bySize.sort = QueryPlanV1::Sort{QueryPlanV1::SortField::name, QueryPlanV1::Direction::desc};
    for (const auto& p : {plan(query), bySize}) {
        for (int limit : {100, 7}) {
            const auto expected = fused(p, limit);
            const auto actual = pipeline->search(p, limit);
            ASSERT_EQ(actual.size(), expected.size()) << limit;
            for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "rank " << i << " limit " << limit;
        }
    }
    const auto all = pipeline->search(plan(query), 100);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& h) { return h.matchKind == SemanticSearchResult::MatchKind::hybrid; }));
}

}  // namespace
}  // namespace tessaril::semantic
