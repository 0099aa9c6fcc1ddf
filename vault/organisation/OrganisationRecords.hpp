#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "localization/L10n.hpp"
#include "vault/organisation/SemanticLinkScoring.hpp"
#include <optional>
#include <set>
#include <string>
#include <vector>

// Value records of the organisation side of the vault store (what users add around their items).
namespace tessaril {

// The document tabs as they were left, restored at the next launch. JSON keys "itemIDs", "activeItemID",
// "page", "directory", "searchQuery"; absent optionals are left out.
struct SavedDocumentTabSession {
    std::vector<std::string> itemIDs;
    std::optional<std::string> activeItemID;
    std::string page;
    std::string directory;
    std::optional<std::string> searchQuery;

    std::string encodedJSON() const;
    // Throws std::invalid_argument for a payload that is not such an object.
    static SavedDocumentTabSession decodeJSON(const std::string& payload);
    bool operator==(const SavedDocumentTabSession&) const = default;
};

// The results of creating manual links.
struct AddManualLinksResult {
    std::vector<std::string> createdIDs;
    std::vector<std::string> alreadyLinkedIDs;
    std::vector<std::string> unavailableIDs;
    bool operator==(const AddManualLinksResult&) const = default;
};

struct BulkManualLinksResult {
    int createdCount = 0;
    int existingCount = 0;
    bool operator==(const BulkManualLinksResult&) const = default;
};

// A point of the relationship graph's canvas.
struct GraphPoint {
    double x = 0;
    double y = 0;
    bool operator==(const GraphPoint&) const = default;
};

// The graph's stored view: centre and zoom (scale > 0).
struct GraphCamera {
    double x = 0;
    double y = 0;
    double scale = 1;
    bool operator==(const GraphCamera&) const = default;
};

}  // namespace tessaril

namespace tessaril {

// Counts of the semantic-link queue over live, available items, and the number of current links.
struct SemanticLinkProgress {
    int total = 0;
    int clean = 0;
    int pending = 0;
    int running = 0;
    int failed = 0;
    int waitingForEmbedding = 0;
    int linkCount = 0;
    bool operator==(const SemanticLinkProgress&) const = default;
};

struct SemanticLinkExclusion {
    std::string sourceItemID;
    std::string targetItemID;
    std::int64_t createdAt = 0;
    // Directed: the same two items in swapped order are another exclusion.
    std::string id() const { return sourceItemID + ":" + targetItemID; }
    bool operator==(const SemanticLinkExclusion&) const = default;
};

}  // namespace tessaril

namespace tessaril {

enum class SpeechVoiceSpeed { slower, normal, faster };
enum class SpeechVoicePause { original, gentle, spacious };

// The choice lists, in the order they are offered.
inline constexpr SpeechVoiceSpeed allSpeechVoiceSpeeds[] = {SpeechVoiceSpeed::slower, SpeechVoiceSpeed::normal,
                                                           SpeechVoiceSpeed::faster};
inline constexpr SpeechVoicePause allSpeechVoicePauses[] = {SpeechVoicePause::original, SpeechVoicePause::gentle,
                                                           SpeechVoicePause::spacious};

// The texts the preferences are stored and compared by.
constexpr std::string_view rawValue(SpeechVoiceSpeed speed) {
    switch (speed) {
    case SpeechVoiceSpeed::slower: return "slower";
    case SpeechVoiceSpeed::faster: return "faster";
    case SpeechVoiceSpeed::normal: break;
    }
    return "normal";
}
constexpr std::string_view rawValue(SpeechVoicePause pause) {
    switch (pause) {
    case SpeechVoicePause::gentle: return "gentle";
    case SpeechVoicePause::spacious: return "spacious";
    case SpeechVoicePause::original: break;
    }
    return "original";
}
// The preference stored as `text`; nothing for any other text (readers then take normal / original).
constexpr std::optional<SpeechVoiceSpeed> speechVoiceSpeed(std::string_view text) {
    for (SpeechVoiceSpeed speed : allSpeechVoiceSpeeds)
        if (rawValue(speed) == text) return speed;
    return std::nullopt;
}
constexpr std::optional<SpeechVoicePause> speechVoicePause(std::string_view text) {
    for (SpeechVoicePause pause : allSpeechVoicePauses)
        if (rawValue(pause) == text) return pause;
    return std::nullopt;
}

// A reading voice as the vault stores it.
struct SpeechVoice {
    std::string id;
    std::string name;
    bool userNamed = false;
    std::optional<std::string> path;
    std::optional<std::string> sha256;
    std::string language;
    std::string prompt;
    double duration = 0;  // seconds
    std::string referenceText;
    SpeechVoiceSpeed speed = SpeechVoiceSpeed::normal;
    SpeechVoicePause pause = SpeechVoicePause::original;
    bool operator==(const SpeechVoice&) const = default;
};

}  // namespace tessaril

namespace tessaril {

enum class BundledUserGuide { relay, documents };

// A user guide that the application cannot supply ("guide.error.unavailable") or bring into the vault
// ("guide.error.import").
class BundledGuideError : public TessarilLocalizedError {
public:
    enum class Case { unavailable, importFailed };
    explicit BundledGuideError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    std::string localizedDescription() const override;

private:
    Case case_;
};

// "zh-Hant", "zh-Hans" or "en" for any language code ("zh_TW", "zh-HK" -> "zh-Hant"; "ja" -> "en").
std::string bundledGuideLanguageVariant(std::string_view languageCode);
// "relay.zh-Hans", "documents.en", ...
std::string bundledGuideKey(BundledUserGuide guide, std::string_view languageCode);
// The guide's file name in the string table of the code's variant (the key itself when absent).
std::string bundledGuideFileName(std::string_view languageCode, BundledUserGuide guide);
// The guide file in the "Guides" folder of the resources folder; BundledGuideError unavailable when missing.
std::filesystem::path bundledGuideURL(std::string_view languageCode, const std::filesystem::path& resourcesDirectory,
                                      BundledUserGuide guide);

// An item's link-source vector in one generation, with the snapshot hash of its current vectors and the
// tag set its links were last built with.
struct SemanticVector {
    std::string id;
    std::int64_t version = 0;
    std::string snapshot;
    std::set<std::string> tags;
    std::vector<float> vector;
};

// One item close enough to be scored: its id, the version read and the item similarity as its score.
struct SemanticLinkCandidate {
    std::string itemID;
    std::int64_t contentVersion = 0;
    double score = 0;
};

// What a link run scores from: the job item's vector and chunk vectors and the candidates, most similar
// first (ties by id).
struct SemanticLinkPreparation {
    SemanticVector vector;
    std::vector<semanticlinks::ChunkVector> chunks;
    std::vector<SemanticLinkCandidate> candidates;
};

// A candidate that passed the link threshold, with the other item's version and snapshot as scored.
struct SemanticEdgeScore {
    std::string otherID;
    std::int64_t otherVersion = 0;
    std::string otherSnapshot;
    double score = 0;
    double itemScore = 0;
    std::optional<double> chunkScore;
    double tagScore = 0;
    std::string evidence;
};

}  // namespace tessaril
