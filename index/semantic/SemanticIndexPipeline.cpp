/*
 * Turns one version of an item into stored chunks and embedding vectors, and answers searches by
 * fusing full-text hits with vector hits. The embedding steps read from the store, fit card texts
 * to the token limit, reuse a cached vector by hash or ask the model, and write only at the end,
 * so a failure on the way saves no vectors. indexChunks works on the chunks that buildChunks
 * stored, so it comes second. A search gathers up to three hit lists, drops weak vector hits, and
 * has the ranker merge and sort the rest before the limit is applied.
 */
#include "index/semantic/SemanticIndexPipeline.hpp"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "index/semantic/TextSupport.hpp"
#include "platform/Errors.hpp"

namespace tessaril::semantic {

namespace {
// Put in front of a text whenever its tokens are counted here, so a limit covers the prefix as
// well as the text.
constexpr const char* passagePrefix = "passage: ";
using Priority = models::ModelScheduler::Priority;
}  // namespace

// The Chinese sentence is itself the lookup key, and the language is read on each call, so the
// same error object can be described in another language later. The initial value of key covers a
// case_ outside the listed ones.
std::string SemanticIndexPipeline::PipelineError::localizedDescription() const {
    const char* key = "多语言语义检索模型尚未安装。";
    switch (case_) {
        case Case::modelNotInstalled: key = "多语言语义检索模型尚未安装。"; break;
        case Case::parsedDocumentMissing: key = "没有找到当前版本的解析文本。"; break;
        case Case::chunksMissing: key = "没有找到当前版本的 Chunk。"; break;
        case Case::sourceChanged: key = "文件内容在索引构建过程中发生变化，等待重试。"; break;
    }
    return L10n::localizedString(key, L10n::currentLanguageCode());
}

SemanticIndexPipeline::EmbeddingCountMismatch::EmbeddingCountMismatch(std::size_t sent, std::size_t received)
    : std::runtime_error("embedding model returned " + std::to_string(received) + " vectors for " + std::to_string(sent) +
                         " texts") {}

// clock_ is held by reference, so a clock passed in must outlive the pipeline.
SemanticIndexPipeline::SemanticIndexPipeline(std::shared_ptr<VaultStore> store, models::ScheduledEmbeddingModel model,
                                             MarkdownChunker chunker, SearchRelevancePolicy relevancePolicy,
                                             const platform::Clock& clock)
    : store_(std::move(store)),
      model_(std::move(model)),
      chunker_(chunker),
      relevancePolicy_(relevancePolicy),
      clock_(clock) {}

// ---------------------------------------------------------------------------------------------------------
// Indexing

std::vector<std::vector<float>> SemanticIndexPipeline::embedChecked(const std::vector<std::string>& texts,
                                                                     const ModelContext& context) {
    // The vectors are matched to the texts by position, so the count is the one thing checked
    // here. Callers rely on it: they index the answer by batch offset or take front() without
    // testing for an empty list.
    auto vectors = model_.embedPassages(texts, context);
    // A shorter answer would leave chunks without vectors while the step reports success.
    if (vectors.size() != texts.size()) throw EmbeddingCountMismatch(texts.size(), vectors.size());
    return vectors;
}

// Replaces the chunks of this version from its parsed document. It needs the model although it
// makes no vectors, because the chunker measures text with the model's own token counter.
void SemanticIndexPipeline::buildChunks(const std::string& itemID, std::int64_t contentVersion, const ModelContext& context) {
    if (!model_.isInstalled()) throw PipelineError(PipelineError::Case::modelNotInstalled);
    auto document = store_->fetchParsedDocument(itemID, contentVersion);
    if (!document) throw PipelineError(PipelineError::Case::parsedDocumentMissing);
    // Read once, before chunking starts, so the chunker gets a single creation time for the whole
    // run.
    const auto createdAt = clock_.now();
    auto chunks = chunker_.chunk(
        *document, [&](const std::string& text) -> std::int64_t { return model_.tokenCount(passagePrefix + text, context); },
        createdAt);
    store_->replaceChunks(itemID, contentVersion, chunks);
}

// Maps language code to fitted text. Both indexing steps call it after the model work to see
// whether the cards still read the same; as a map, it compares equal whatever order the store
// returns the languages in.
std::map<std::string, std::string> SemanticIndexPipeline::fittedCards(const std::vector<ItemEmbeddingSource>& sources,
                                                                       const ModelContext& context) {
    std::map<std::string, std::string> fitted;
    for (const auto& source : sources) fitted[source.languageCode] = fitEmbeddingText(source.text, context);
    return fitted;
}

// Collects vectors for the chunks and for the item's cards in one list and saves them with a
// single call. Unlike indexItemEmbedding, it accepts an empty card list and then saves chunk
// vectors alone.
void SemanticIndexPipeline::indexChunks(const std::string& itemID, std::int64_t contentVersion, const ModelContext& context) {
    if (!model_.isInstalled()) throw PipelineError(PipelineError::Case::modelNotInstalled);
    const auto chunks = store_->fetchChunks(itemID, contentVersion);
    std::vector<EmbeddingValue> values;
    // Points into chunks, which is const and outlives the loop below, so the pointers stay valid.
    std::vector<const MarkdownChunk*> pending;
    for (const auto& chunk : chunks) {
        // The lookup goes by source hash, not by chunk id, so a chunk whose hash already has a
        // vector costs no model work. Cached chunks enter values first, so the list does not
        // follow chunk order.
        if (auto cached = store_->fetchCachedEmbedding(chunk.sourceHash))
            values.push_back({EmbeddingValue::TargetKind::chunk, chunk.id, chunk.sourceHash, std::move(*cached), {}, {}});
        else
            pending.push_back(&chunk);
    }
    for (std::size_t offset = 0; offset < pending.size(); offset += embeddingBatchSize) {
        // Checked before each batch, so cancelling stops the work between model calls. Nothing has
        // been saved at this point.
        if (context.stop.stop_requested()) throw platform::CancellationError();
        // The last batch may be short: 35 pending chunks go out as 16, 16 and 3.
        const std::size_t end = std::min(pending.size(), offset + embeddingBatchSize);
        std::vector<std::string> texts;
        for (std::size_t i = offset; i < end; ++i) texts.push_back(pending[i]->chunkText);
        auto vectors = embedChecked(texts, context);
        // vectors is numbered from 0 within the batch while i runs over all pending chunks, hence
        // i - offset: in the second batch, chunk 16 takes vector 0.
        for (std::size_t i = offset; i < end; ++i)
            values.push_back({EmbeddingValue::TargetKind::chunk, pending[i]->id, pending[i]->sourceHash,
                              std::move(vectors[i - offset]), {}, {}});
    }

    const auto sources = store_->fetchItemCardInput(itemID, contentVersion);
    std::map<std::string, std::string> remembered;
    for (const auto& source : sources) {
        std::string fitted = fitEmbeddingText(source.text, context);
        remembered[source.languageCode] = fitted;
        // The hash is taken from the fitted text, the one that is embedded. An edit that falls
        // entirely in the part cut away gives the same hash and reuses the vector.
        const std::string hash = text::sha256Hex(fitted);
        std::vector<float> vector;
        if (auto cached = store_->fetchCachedEmbedding(hash)) vector = std::move(*cached);
        else vector = std::move(embedChecked({fitted}, context).front());
        values.push_back({EmbeddingValue::TargetKind::item, itemID + "::" + source.languageCode, hash, std::move(vector),
                          source.languageCode, source.propertiesFingerprint});
    }
    // The card is read again because it may have been edited while the model was working. A
    // changed text or an added or removed language makes the maps differ, and the step fails
    // instead of storing vectors for outdated text.
    if (fittedCards(store_->fetchItemCardInput(itemID, contentVersion), context) != remembered)
        throw PipelineError(PipelineError::Case::sourceChanged);
    store_->saveEmbeddings(values, itemID, contentVersion);
}

// Refreshes the card vectors alone and leaves the chunks untouched. The work is skipped when the
// stored hashes, language by language, equal those of the current fitted texts.
void SemanticIndexPipeline::indexItemEmbedding(const std::string& itemID, std::int64_t contentVersion,
                                               const ModelContext& context) {
    const auto sources = store_->fetchItemCardInput(itemID, contentVersion);
    if (sources.empty()) throw PipelineError(PipelineError::Case::parsedDocumentMissing);
    std::map<std::string, std::string> fitted, hashes;
    for (const auto& source : sources) {
        fitted[source.languageCode] = fitEmbeddingText(source.text, context);
        hashes[source.languageCode] = text::sha256Hex(fitted[source.languageCode]);
    }
    // This comparison comes before the installation check, so an unchanged card is marked fresh
    // without raising modelNotInstalled here.
    if (store_->fetchItemEmbeddingSources(itemID, contentVersion) == hashes) {
        store_->markItemEmbeddingFresh(itemID, contentVersion);
        return;
    }
    if (!model_.isInstalled()) throw PipelineError(PipelineError::Case::modelNotInstalled);
    std::vector<EmbeddingValue> values;
    for (const auto& source : sources) {
        const std::string& text = fitted[source.languageCode];
        const std::string& hash = hashes[source.languageCode];
        std::vector<float> vector;
        if (auto cached = store_->fetchCachedEmbedding(hash)) vector = std::move(*cached);
        else vector = std::move(embedChecked({text}, context).front());
        // The target id joins item and language, for example "42::en" for item 42, so the cards of
        // one item keep separate ids.
        values.push_back({EmbeddingValue::TargetKind::item, itemID + "::" + source.languageCode, hash, std::move(vector),
                          source.languageCode, source.propertiesFingerprint});
    }
    if (fittedCards(store_->fetchItemCardInput(itemID, contentVersion), context) != fitted)
        throw PipelineError(PipelineError::Case::sourceChanged);
    store_->saveItemEmbedding(values, itemID, contentVersion);
}

// ---------------------------------------------------------------------------------------------------------
// Text fitting

std::string SemanticIndexPipeline::fitEmbeddingText(const std::string& value, const ModelContext& context) {
    auto fits = [&](const std::string& candidate) { return model_.tokenCount(passagePrefix + candidate, context) <= tokenLimit; };
    if (fits(value)) return value;
    std::vector<std::string> lines;
    // Splits at each line feed and keeps empty lines, so joining all the pieces again gives the
    // original text. An empty value yields one empty line.
    for (std::size_t start = 0;;) {
        std::size_t end = value.find('\n', start);
        lines.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    static const std::vector<std::string> labels{"文件名：", "视觉描述：", "我的定义：", "自动摘要：", "标签："};
    // rfind with position 0 can only match at the start of the line, so this is a prefix test.
    // Lines without a known label get rank 5 and are considered last.
    auto rank = [&](const std::string& line) {
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (line.rfind(labels[i], 0) == 0) return static_cast<int>(i);
        return static_cast<int>(labels.size());
    };
    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort must be stable so that lines of equal rank, above all the unlabelled ones, are
    // considered in the order they were written.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank(lines[a]) < rank(lines[b]); });

    // Keyed by the original line number. Lines are added by rank, but iterating the map puts them
    // back in text order.
    std::map<std::size_t, std::string> selected;
    auto candidateText = [&]() {
        std::string joined;
        bool first = true;
        for (const auto& [position, line] : selected) {
            if (!first) joined += "\n";
            joined += line;
            first = false;
        }
        return joined;
    };
    for (std::size_t position : order) {
        selected[position] = lines[position];
        // The whole joined text is measured each time rather than adding up counts per line, since
        // token counts of separate pieces need not sum to the count of the joined text.
        if (fits(candidateText())) continue;
        const text::Characters characters(lines[position]);
        // Binary search for the longest prefix of this line that still fits, counted in characters
        // so that a cut does not split one. With 5 characters of which 3 fit, it tries 3 (fits),
        // then 4 (too long), and ends with low at 3.
        std::size_t low = 0, high = characters.count();
        while (low < high) {
            // Rounded up on purpose: with low 3 and high 4, rounding down would try 3 again and
            // the loop would never end.
            std::size_t mid = (low + high + 1) / 2;
            selected[position] = std::string(characters.slice(0, mid));
            if (fits(candidateText())) low = mid;
            else high = mid - 1;
        }
        // selected may still hold the last prefix tried, which can be one that was too long, so
        // the result is written again from low. When not even one character fits, the line is
        // removed, and the loop goes on because a later line may be shorter.
        if (low >= 1) selected[position] = std::string(characters.slice(0, low));
        else selected.erase(position);
    }
    return candidateText();
}

// ---------------------------------------------------------------------------------------------------------
// Search

std::vector<SemanticSearchResult> SemanticIndexPipeline::applyRelevancePolicy(
    const std::vector<SemanticSearchResult>& hits) const {
    // Distance becomes similarity as 1 - distance, held within 0 to 1.
    auto similarity = [](const SemanticSearchResult& hit) { return std::clamp(1.0 - hit.distance, 0.0, 1.0); };
    double best = 0;
    for (const auto& hit : hits) best = std::max(best, similarity(hit));
    std::vector<SemanticSearchResult> kept;
    for (const auto& hit : hits) {
        const double value = similarity(hit);
        // A hit must pass both a fixed floor and a limit relative to the best hit of this list.
        // With the defaults, similarities 0.90, 0.85 and 0.82 give a cutoff of 0.84, so the third
        // is dropped; if the best is 0.80, the floor of 0.76 decides instead.
        if (value >= relevancePolicy_.minimumSimilarity && value >= best - relevancePolicy_.maximumDropFromBest)
            kept.push_back(hit);
    }
    return kept;
}

std::vector<SemanticSearchResult> SemanticIndexPipeline::search(const QueryPlanV1& plan, int limit,
                                                                const std::function<void()>& onModelWorkFinished,
                                                                std::stop_token stop) {
    // Runs before any storage or model work, so an invalid plan, or one that is not ready, ends
    // the search at once.
    plan.validate();
    if (plan.status != QueryPlanV1::Status::ready) throw VaultStore::SearchPlanError();
    // Done before the searches that apply the plan's filters, as a filter on image dimensions
    // needs them to be stored.
    if (plan.filters.imageDimensions) store_->backfillImageDimensions(64);
    const std::string trimmed = text::trimWhiteSpaceAndLineEnds(plan.semanticQuery);
    // Without query text only the filters apply. The callback still runs, so a caller waiting for
    // it is released, and the ranker is bypassed: order and limit are the store's.
    if (trimmed.empty()) {
        if (onModelWorkFinished) onModelWorkFinished();
        std::vector<SemanticSearchResult> results;
        for (auto& item : store_->searchByFilters(plan, limit)) {
            SemanticSearchResult result;
            result.item = std::move(item);
            result.distance = 1.0;
            result.matchKind = SemanticSearchResult::MatchKind::keyword;
            results.push_back(std::move(result));
        }
        return results;
    }
    const auto terms = queryAnalyzer_.terms(trimmed, 8);
    auto keyword = store_->fullTextSearch(terms, 500, plan);
    std::vector<SemanticSearchResult> itemHits, chunkHits;
    // Stays empty when the model is not installed; the search then rests on the keyword list
    // alone.
    std::optional<std::vector<float>> vector;
    // Errors of the query embedding end the search as they are, before the model-work callback.
    if (model_.isInstalled()) vector = model_.embedQuery(trimmed, ModelContext{Priority::search, stop});
    if (onModelWorkFinished) onModelWorkFinished();
    if (vector) {
        auto [items, chunks] = store_->semanticSearch(*vector, plan, 80);
        // Items and chunks are filtered separately, so each list is measured against its own best
        // hit.
        itemHits = applyRelevancePolicy(items);
        chunkHits = applyRelevancePolicy(chunks);
    }
    std::vector<std::vector<SemanticSearchResult>> lists;
    // Filled by push_back because an initializer list would copy the hits. The keyword list goes
    // first, since merge gives the earlier list precedence for some fields.
    lists.reserve(3);
    lists.push_back(std::move(keyword));
    lists.push_back(std::move(itemHits));
    lists.push_back(std::move(chunkHits));
    auto merged = hybridRanker_.merge(std::move(lists));
    std::map<std::string, double> importance;
    if (!merged.hits.empty()) {
        std::vector<std::string> ids;
        for (const auto& hit : merged.hits) ids.push_back(hit.item.id);
        importance = store_->fetchImportanceScores(ids);
    }
    hybridRanker_.sort(merged.hits, plan, importance, merged.scores);
    // A negative limit would turn into a huge size_t and return every hit. The cut comes after the
    // sort, so it removes the lowest-placed hits.
    if (limit < 0) limit = 0;
    if (merged.hits.size() > static_cast<std::size_t>(limit)) merged.hits.resize(static_cast<std::size_t>(limit));
    return merged.hits;
}

// Each appearance adds 1 / (60 + rank) to the item's score, with ranks starting at 1. An item
// first in one list and third in another gets 1/61 + 1/63, about 0.0323, which beats an item that
// is first in just one list (about 0.0164).
HybridSearchRanker::Merged HybridSearchRanker::merge(std::vector<std::vector<SemanticSearchResult>> lists) const {
    Merged merged;
    std::map<std::string, std::size_t> position;
    for (auto& list : lists) {
        for (std::size_t rank = 1; rank <= list.size(); ++rank) {
            SemanticSearchResult& hit = list[rank - 1];
            merged.scores[hit.item.id] += 1.0 / (60.0 + static_cast<double>(rank));
            auto found = position.find(hit.item.id);
            if (found == position.end()) {
                // The index is recorded before push_back, while size() is still the slot the new
                // hit will take and before hit is moved from.
                position[hit.item.id] = merged.hits.size();
                merged.hits.push_back(std::move(hit));
                continue;
            }
            SemanticSearchResult& earlier = merged.hits[found->second];
            SemanticSearchResult combined;
            combined.distance = std::min(earlier.distance, hit.distance);
            // A keyword hit keeps its own text when it is first combined. After that the entry
            // counts as hybrid, so the text of a further hit replaces it if there is one.
            if (earlier.matchKind == SemanticSearchResult::MatchKind::keyword) combined.matchedText = std::move(earlier.matchedText);
            else combined.matchedText = hit.matchedText ? std::move(hit.matchedText) : std::move(earlier.matchedText);
            combined.matchKind = SemanticSearchResult::MatchKind::hybrid;
            combined.matchedFields = std::move(earlier.matchedFields);
            combined.matchedFields.insert(hit.matchedFields.begin(), hit.matchedFields.end());
            // The set removes duplicate terms and leaves them in sorted order.
            std::set<std::string> terms(earlier.matchedTerms.begin(), earlier.matchedTerms.end());
            terms.insert(hit.matchedTerms.begin(), hit.matchedTerms.end());
            combined.matchedTerms.assign(terms.begin(), terms.end());
            combined.matchedTermByField = std::move(earlier.matchedTermByField);
            // emplace does not overwrite, so a field found in both hits keeps the term of the
            // earlier one.
            for (auto& [field, term] : hit.matchedTermByField) combined.matchedTermByField.emplace(field, term);
            combined.pageIndex = hit.pageIndex ? hit.pageIndex : earlier.pageIndex;
            combined.item = std::move(hit.item);
            earlier = std::move(combined);
        }
    }
    return merged;
}

namespace {

// Returns -1, 0 or 1. Digits compare as numbers, so "file2" comes before "file10", and names that
// differ only in case compare as equal. The collator is built once, from the default locale at the
// first call, and shared under the mutex; if it can't be created, plain byte order is used.
int compareNames(const std::string& a, const std::string& b) {
    static std::mutex mutex;
    static std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    std::lock_guard guard(mutex);
    if (!collator) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    auto result = collator->compareUTF8(a, b, status);
    return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

std::string withoutExtension(const std::string& name) {
    // Only the last dot counts: "a.tar.gz" becomes "a.tar". A name whose only dot is in front,
    // such as ".profile", stays whole.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

// Has two modes: an explicit sort field in the plan decides alone, with the score as tie-break;
// otherwise exact name matches lead, followed by the rest in order of relevance.
void HybridSearchRanker::sort(std::vector<SemanticSearchResult>& hits, const QueryPlanV1& plan,
                              const std::map<std::string, double>& importance,
                              const std::map<std::string, double>& scores) const {
    auto score = [&](const SemanticSearchResult& hit) {
        auto found = scores.find(hit.item.id);
        return found == scores.end() ? 0.0 : found->second;
    };
    // Settles ties by higher score, then by smaller id, whatever the sort direction, so equal keys
    // give the same order on every run.
    auto tail = [&](const SemanticSearchResult& a, const SemanticSearchResult& b) {
        if (score(a) != score(b)) return score(a) > score(b);
        return a.item.id < b.item.id;
    };
    if (plan.sort) {
        const bool ascending = plan.sort->direction == QueryPlanV1::Direction::asc;
        using Field = QueryPlanV1::SortField;
        auto key = [&](const SemanticSearchResult& hit) -> std::optional<double> {
            switch (plan.sort->field) {
                case Field::importance: {
                    auto found = importance.find(hit.item.id);
                    return found == importance.end() ? std::nullopt : std::optional<double>(found->second);
                }
                case Field::createdAt:
                    return hit.item.fileCreatedAt ? std::optional<double>(static_cast<double>(*hit.item.fileCreatedAt)) : std::nullopt;
                case Field::modifiedAt:
                    return hit.item.fileModifiedAt ? std::optional<double>(static_cast<double>(*hit.item.fileModifiedAt)) : std::nullopt;
                case Field::importedAt: return static_cast<double>(hit.item.importedAt);
                case Field::sizeBytes: return static_cast<double>(hit.item.sizeBytes);
                case Field::name: return std::nullopt;
            }
            return std::nullopt;
        };
        std::stable_sort(hits.begin(), hits.end(), [&](const SemanticSearchResult& a, const SemanticSearchResult& b) {
            if (plan.sort->field == Field::name) {
                int order = compareNames(a.item.name, b.item.name);
                if (order != 0) return ascending ? order < 0 : order > 0;
                return tail(a, b);
            }
            auto ka = key(a), kb = key(b);
            // Hits without a value go last in both directions, which is why this is decided before
            // ascending is looked at.
            if (ka && !kb) return true;
            if (!ka && kb) return false;
            if (ka && kb && *ka != *kb) return ascending ? *ka < *kb : *ka > *kb;
            return tail(a, b);
        });
        return;
    }
    // Each hit's keys are worked out once (folding a name is costly), then the hits are ordered by them.
    const std::string query = SearchQueryAnalyzer::fold(plan.semanticQuery);
    // Sorting these small keys avoids moving whole hits around; index leads back to the hit.
    struct Key {
        bool exact;
        double ranking;
        double score;
        std::size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const auto& hit = hits[i];
        auto found = importance.find(hit.item.id);
        // 3/61 is the score of an item placed first in all three lists, so dividing by it scales
        // that case to 1. Each unit of importance adds 0.03, enough to reorder close hits but
        // little against a clear lead. A hit without an importance counts as 0 here.
        keys.push_back({SearchQueryAnalyzer::fold(withoutExtension(hit.item.name)) == query,
                        score(hit) / (3.0 / 61.0) + 0.03 * (found == importance.end() ? 0.0 : found->second), score(hit),
                        i});
    }
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.exact != b.exact) return a.exact;
        if (a.ranking != b.ranking) return a.ranking > b.ranking;
        if (a.score != b.score) return a.score > b.score;
        return hits[a.index].item.id < hits[b.index].item.id;
    });
    std::vector<SemanticSearchResult> sorted;
    sorted.reserve(hits.size());
    // The hits may be moved only now, because the comparison above still reads their ids.
    for (const auto& key : keys) sorted.push_back(std::move(hits[key.index]));
    hits = std::move(sorted);
}

}  // namespace tessaril::semantic
