#pragma once

// Value records of the index facet of the vault store (derived content, searches, processing), beside the
// shared records of Records.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vault/Records.hpp"

namespace tessaril {

// One vector handed to the store: an item-level or a chunk vector of 384 components.
struct EmbeddingValue {
    enum class TargetKind { item, chunk };
    TargetKind targetKind = TargetKind::chunk;
    std::string targetID;
    std::string sourceHash;
    std::vector<float> vector;
    std::optional<std::string> sourceLanguageCode;
    std::optional<std::string> sourcePropertiesFingerprint;
    bool operator==(const EmbeddingValue&) const = default;
};
// The text the store writes into the target-kind column: "item" or "chunk".
std::string_view rawValue(EmbeddingValue::TargetKind kind);
// The kind of that exact text; any other text (another case, empty) is no kind.
std::optional<EmbeddingValue::TargetKind> embeddingTargetKindFromRawValue(std::string_view raw);

// The item-card text of one language, from which the item-level vector of that language is made.
struct ItemEmbeddingSource {
    std::string languageCode;
    std::string text;
    std::string propertiesFingerprint;
    bool operator==(const ItemEmbeddingSource&) const = default;
};

// Where a search term was found.
enum class SearchMatchField { filename, body, summary, visualDescription, meaning, tag };
std::string_view rawValue(SearchMatchField field);
std::optional<SearchMatchField> searchMatchFieldFromRawValue(std::string_view raw);
// Every field, in case order.
const std::vector<SearchMatchField>& allSearchMatchFields();

struct SemanticSearchResult {
    enum class MatchKind { semantic, keyword, hybrid };
    VaultItem item;
    double distance = 1.0;
    std::optional<std::string> matchedText;
    MatchKind matchKind = MatchKind::keyword;
    std::set<SearchMatchField> matchedFields;
    std::vector<std::string> matchedTerms;
    std::map<SearchMatchField, std::string> matchedTermByField;
    std::optional<int> pageIndex;  // zero-based
    // A list tells hits apart by their item: two hits of one item share it, though they may differ.
    const std::string& id() const { return item.id; }
    bool operator==(const SemanticSearchResult&) const = default;
};

struct SearchResultMetadata {
    std::optional<std::string> summary;
    std::optional<std::string> visualDescription;
    std::vector<std::string> tags;
    std::optional<double> importance;
    bool operator==(const SearchResultMetadata&) const = default;
};

struct SemanticIndexProgress {
    int ready = 0;
    int total = 0;
    int active = 0;
    int running = 0;
    int failed = 0;
    bool operator==(const SemanticIndexProgress&) const = default;
};

enum class VisualDescriptionPhase { idle, ready, processing, failed, unavailable };
enum class VisualDescriptionRequestResult { submitted, alreadyProcessing, unavailable };

// What the detail page shows of an item's visual description.
struct VisualDescriptionState {
    std::optional<std::string> text;
    std::string message;
    VisualDescriptionPhase phase = VisualDescriptionPhase::idle;
    bool operator==(const VisualDescriptionState&) const = default;
};

// Progress of the visual descriptions of the available image and video files.
struct VisualDescriptionProgress {
    int total = 0;
    int completed = 0;
    int pending = 0;
    int running = 0;
    int failed = 0;
    bool operator==(const VisualDescriptionProgress&) const = default;
};

}  // namespace tessaril
