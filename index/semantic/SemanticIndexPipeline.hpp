#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vault/model/QueryPlan.hpp"
#include "index/semantic/MarkdownChunker.hpp"
#include "index/semantic/SearchQueryAnalyzer.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/Clock.hpp"
#include "vault/VaultStore.hpp"

// Builds chunks and vectors of item versions for the processing queue's "chunk", "embedding" and
// "item_embedding" steps, reusing every vector whose source text already has one in the active embedding
// generation, and answers hybrid searches. All model work goes through the scheduled embedding model, all
// storage through the vault store; nothing is kept between calls.
namespace tessaril::semantic {

struct SearchRelevancePolicy {
    double minimumSimilarity = 0.76;
    double maximumDropFromBest = 0.06;
    int maximumResultCount = 20;
    bool operator==(const SearchRelevancePolicy&) const = default;
};

// Fuses keyword and vector hits by reciprocal rank and orders them.
class HybridSearchRanker {
public:
    struct Merged {
        std::vector<SemanticSearchResult> hits;  // first-seen order
        std::map<std::string, double> scores;    // item id -> fused score
    };
    // The lists are taken by value: a caller that hands them over spares copying every hit's texts.
    Merged merge(std::vector<std::vector<SemanticSearchResult>> lists) const;
    void sort(std::vector<SemanticSearchResult>& hits, const QueryPlanV1& plan,
              const std::map<std::string, double>& importance, const std::map<std::string, double>& scores) const;
};

class SemanticIndexPipeline {
public:
    class PipelineError : public TessarilLocalizedError {
    public:
        enum class Case { modelNotInstalled, parsedDocumentMissing, chunksMissing, sourceChanged };
        explicit PipelineError(Case value) : case_(value) {}
        Case value() const { return case_; }
        std::string localizedDescription() const override;

    private:
        Case case_;
    };

    // The vector lists came back shorter (or longer) than the texts sent: nothing is saved.
    class EmbeddingCountMismatch : public std::runtime_error {
    public:
        EmbeddingCountMismatch(std::size_t sent, std::size_t received);
    };

    using ModelContext = models::ModelScheduler::Context;

    SemanticIndexPipeline(std::shared_ptr<VaultStore> store, models::ScheduledEmbeddingModel model,
                          MarkdownChunker chunker = MarkdownChunker(512, 48),
                          SearchRelevancePolicy relevancePolicy = {}, const platform::Clock& clock = platform::systemClock());

    // The three indexing steps; `context` carries the job's priority and the step's cancellation.
    void buildChunks(const std::string& itemID, std::int64_t contentVersion, const ModelContext& context = {});
    void indexChunks(const std::string& itemID, std::int64_t contentVersion, const ModelContext& context = {});
    void indexItemEmbedding(const std::string& itemID, std::int64_t contentVersion, const ModelContext& context = {});

    // The text cut so that "passage: " + text is at most 512 tokens, keeping the card's most telling lines.
    std::string fitEmbeddingText(const std::string& text, const ModelContext& context = {});

    // One search. `onModelWorkFinished` is called once the embedding model is no longer needed.
    std::vector<SemanticSearchResult> search(const QueryPlanV1& plan, int limit,
                                             const std::function<void()>& onModelWorkFinished = {},
                                             std::stop_token stop = {});
    std::vector<SemanticSearchResult> applyRelevancePolicy(const std::vector<SemanticSearchResult>& hits) const;

    static constexpr std::size_t embeddingBatchSize = 16;
    static constexpr int tokenLimit = 512;

    const SearchQueryAnalyzer& queryAnalyzer() const { return queryAnalyzer_; }
    const HybridSearchRanker& hybridRanker() const { return hybridRanker_; }

private:
    std::vector<std::vector<float>> embedChecked(const std::vector<std::string>& texts, const ModelContext& context);
    std::map<std::string, std::string> fittedCards(const std::vector<ItemEmbeddingSource>& sources,
                                                   const ModelContext& context);

    std::shared_ptr<VaultStore> store_;
    models::ScheduledEmbeddingModel model_;
    MarkdownChunker chunker_;
    SearchRelevancePolicy relevancePolicy_;
    SearchQueryAnalyzer queryAnalyzer_;
    HybridSearchRanker hybridRanker_;
    const platform::Clock& clock_;
};

}  // namespace tessaril::semantic
