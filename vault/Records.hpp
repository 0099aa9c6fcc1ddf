#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.hpp"

namespace tessaril::sqlite {
class Row;
}

// The plain value records the vault store hands to the rest of the app. They hold no reference to the
// store and cross threads freely. Times are milliseconds since 1970 (UTC), sizes 64-bit byte counts,
// ids UUID strings; an absent optional field is a NULL column.
namespace tessaril {

using EpochMilliseconds = std::int64_t;

// One live item of the vault (a file or a note), decoded from an `items` row.
struct VaultItem {
    std::string id;
    std::string itemKind;       // "note" or "file"
    std::string name;           // file name as shown, with its extension
    std::string fileExtension;  // lower case, without the dot; empty when none
    std::int64_t sizeBytes = 0;
    std::string managedPath;
    std::int64_t contentVersion = 1;
    std::optional<EpochMilliseconds> fileCreatedAt;
    std::optional<EpochMilliseconds> fileModifiedAt;
    std::optional<EpochMilliseconds> capturedAt;
    EpochMilliseconds importedAt = 0;
    EpochMilliseconds updatedAt = 0;
    std::string meaning;  // empty when the column is NULL
    std::optional<EpochMilliseconds> meaningUpdatedAt;
    bool isFavorite = false;
    std::int64_t views = 0;  // 0 when the column is NULL
    std::optional<EpochMilliseconds> lastOpenedAt;
    std::string parseStatus = "pending";  // "pending" when NULL
    std::string indexStatus = "pending";  // "pending" when NULL

    // The one rule by which every item row becomes a VaultItem: the nineteen columns are read by name, in
    // any order, beside any other columns. A NULL in a required column throws sqlite::DatabaseError.
    static VaultItem fromRow(const sqlite::Row& row);

    // "." + the extension of `name` (after its last dot, case kept), or "" when the name has none.
    std::string dottedExtension() const;
    // `fileModifiedAt` as a short date (no time) in the app locale and the system time zone; "" when absent.
    std::string modifiedDateShortText() const;

    bool operator==(const VaultItem&) const = default;
};

// True when the item's file creation time, file modification time (each when present) or import time lies
// in [now - 7 days, now].
bool isRecent(const VaultItem& item, std::int64_t nowMilliseconds);

// The column list that VaultItem::fromRow reads, for SELECT statements ("id, item_kind, ...").
extern const std::string_view kVaultItemColumns;

struct ItemLink {
    enum class Kind { manual, semantic };
    std::string id;
    std::string sourceItemID;
    std::string targetItemID;
    EpochMilliseconds createdAt = 0;
    Kind kind = Kind::manual;
    std::optional<double> score;  // similarity of a semantic link; absent for manual links
    bool operator==(const ItemLink&) const = default;
};

struct ItemSummaryState {
    enum class Status { none, pending, waitingModel, running, succeeded, failed, cancelled, stale, notNeededEmpty };
    Status status = Status::none;
    std::optional<std::string> summaryText;
    std::optional<std::string> errorMessage;
    std::optional<std::int64_t> contentVersion;
    bool operator==(const ItemSummaryState&) const = default;
};

struct SummaryQueueProgress {
    int total = 0;
    int pending = 0;
    int waitingForModel = 0;
    int running = 0;
    int succeeded = 0;
    int failed = 0;
    bool operator==(const SummaryQueueProgress&) const = default;
};

struct ProcessingStepClaim {
    std::string jobID;
    std::string stepID;
    std::string itemID;
    std::int64_t contentVersion = 0;
    std::string stepKind;
    int timeoutSeconds = 0;
    int attemptCount = 0;
    int maxAttempts = 0;
    int priority = 0;
    bool operator==(const ProcessingStepClaim&) const = default;
};

struct VaultTag {
    std::string id;
    std::string name;
    int usageCount = 0;
    bool operator==(const VaultTag&) const = default;
};

struct ItemTagAssignment {
    std::string itemID;
    std::string tagID;
    bool operator==(const ItemTagAssignment&) const = default;
};

// One `parsed_documents` row.
struct ParsedDocument {
    std::string id;
    std::string itemID;
    std::int64_t contentVersion = 0;
    std::string parserKind;
    std::string parserVersion;
    std::string plainText;
    std::string languageCode;
    std::optional<std::int64_t> pageCount;
    std::int64_t characterCount = 0;
    double qualityScore = 0;
    std::optional<std::string> structuredJSON;
    std::string sourceHash;
    EpochMilliseconds createdAt = 0;

    static ParsedDocument fromRow(const sqlite::Row& row);
    bool operator==(const ParsedDocument&) const = default;
};
extern const std::string_view kParsedDocumentColumns;

// One stored chunk of a parsed document (`chunks` row).
struct MarkdownChunk {
    std::string id;
    std::string itemID;
    std::string parsedDocumentID;
    std::int64_t contentVersion = 0;
    std::int64_t ordinal = 0;
    std::string headingPath;
    std::int64_t characterStart = 0;
    std::int64_t characterEnd = 0;
    std::int64_t tokenCount = 0;
    std::string chunkText;
    std::string sourceHash;
    EpochMilliseconds createdAt = 0;
    std::string sourceKind;
    std::optional<std::int64_t> pageStart;
    std::optional<std::int64_t> pageEnd;
    std::optional<std::string> sheetName;
    std::optional<std::string> cellRange;

    static MarkdownChunk fromRow(const sqlite::Row& row);
    bool operator==(const MarkdownChunk&) const = default;
};
extern const std::string_view kMarkdownChunkColumns;

struct SummaryJobPayload {
    std::string jobID;
    std::string itemID;
    std::int64_t contentVersion = 0;
    std::string generationID;
    std::string sourceHash;
    std::string plainText;
    std::string languageCode;
    bool operator==(const SummaryJobPayload&) const = default;
};

struct SummaryGenerationResult {
    std::string text;
    int sourceTokenCount = 0;
    int inputTokenCount = 0;
    int outputTokenCount = 0;
    std::string strategy;
    int effectiveContextLimit = 0;
    std::int64_t durationMilliseconds = 0;
    std::string terminationReason;
    bool operator==(const SummaryGenerationResult&) const = default;
};

struct GraphGroup {
    std::string id;
    std::string name;
    double x = 0;
    double y = 0;
    EpochMilliseconds createdAt = 0;
    EpochMilliseconds updatedAt = 0;
    bool operator==(const GraphGroup&) const = default;
};

struct GraphItemPlacement {
    enum class Location { group, stash };
    std::string itemID;
    Location location = Location::stash;
    std::optional<std::string> groupID;
    std::int64_t sortKey = 0;
    bool operator==(const GraphItemPlacement&) const = default;
};

struct CustomLinkDetail {
    ItemLink link;
    std::string otherItemID;
    std::string name;
    std::string managedPath;
    const std::string& id() const { return link.id; }
    bool operator==(const CustomLinkDetail&) const = default;
};

// One entry of the recoverable trash as the trash page lists it (VaultStore::TrashEntry).
struct VaultTrashEntry {
    std::string id;
    std::string name;
    std::string originalPath;
    bool isDirectory = false;
    std::optional<std::string> thumbnailItemID;
    EpochMilliseconds trashedAt = 0;
    EpochMilliseconds purgeAfter = 0;
    bool operator==(const VaultTrashEntry&) const = default;
};

struct DirectorySizeProgress {
    int total = 0;
    int pending = 0;
    int running = 0;
    int completed = 0;
    bool operator==(const DirectorySizeProgress&) const = default;
};

struct DirectorySizeCacheRecord {
    std::optional<std::int64_t> byteCount;
    bool isPending = false;
    bool operator==(const DirectorySizeCacheRecord&) const = default;
};

struct DocumentReadingProgress {
    std::int64_t contentVersion = 0;
    int pageIndex = 0;
    int pageCount = 0;
    bool operator==(const DocumentReadingProgress&) const = default;
};

// An image item offered by the note editor's image picker (VaultStore::MarkdownImageChoice).
struct VaultMarkdownImageChoice {
    std::string id;
    std::string name;
    EpochMilliseconds importedAt = 0;
    bool operator==(const VaultMarkdownImageChoice&) const = default;
};

// A leased semantic-link job (record of the semantic index, addressed by semanticLinkJobFilter).
struct SemanticLinkJobClaim {
    std::string itemID;
    std::int64_t revision = 0;
    std::string runnerID;
    std::optional<std::string> otherItemID;  // present for a pair job
    bool operator==(const SemanticLinkJobClaim&) const = default;
};

// Which model and revision is installed for one download artifact (`dependency_artifacts` row).
struct DependencyArtifactRecord {
    std::string artifactID;
    std::string modelID;
    std::string revision;
    std::optional<std::string> installedDirectoryPath;
    std::optional<std::string> manifestFingerprint;
    bool operator==(const DependencyArtifactRecord&) const = default;
};

enum class BrowserSortDirection { ascending, descending };
enum class FileBrowserSortField { manual, name, modifiedAt, createdAt, size, kind };
enum class TrashBrowserSortField { deletedAt, name };

// Raw values ("manual", "waiting_model", ...) of the record enumerations. An unknown raw text gives nullopt.
std::string_view rawValue(ItemLink::Kind value);
std::string_view rawValue(ItemSummaryState::Status value);
std::string_view rawValue(GraphItemPlacement::Location value);
std::string_view rawValue(BrowserSortDirection value);
std::string_view rawValue(FileBrowserSortField value);
std::string_view rawValue(TrashBrowserSortField value);
std::optional<ItemLink::Kind> itemLinkKindFromRawValue(std::string_view raw);
std::optional<ItemSummaryState::Status> summaryStatusFromRawValue(std::string_view raw);
std::optional<GraphItemPlacement::Location> placementLocationFromRawValue(std::string_view raw);
std::optional<BrowserSortDirection> browserSortDirectionFromRawValue(std::string_view raw);
std::optional<FileBrowserSortField> fileBrowserSortFieldFromRawValue(std::string_view raw);
std::optional<TrashBrowserSortField> trashBrowserSortFieldFromRawValue(std::string_view raw);

// Every case, in declaration order.
const std::vector<FileBrowserSortField>& allFileBrowserSortFields();
const std::vector<TrashBrowserSortField>& allTrashBrowserSortFields();

// The localised label of a sort field in the current interface language.
std::string title(FileBrowserSortField field);

// Long date with medium time in the given locale (BCP 47) and IANA time zone (empty: the system's);
// "" when the time is absent.
std::string formatVaultDateTime(std::optional<EpochMilliseconds> time, std::string_view localeIdentifier,
                                std::string_view timeZoneIdentifier = {});
// Short date, no time, in the given locale and time zone (empty: the system's); "" when absent.
std::string formatVaultShortDate(std::optional<EpochMilliseconds> time, std::string_view localeIdentifier,
                                 std::string_view timeZoneIdentifier = {});

// Receives byte counts from the file copy of one imported file and forwards them at most every 0.1 s.
// Used by one copy only; not thread-safe.
class ImportCopyCallback {
public:
    explicit ImportCopyCallback(std::function<void(std::int64_t)> report,
                                const platform::Clock& clock = platform::systemClock());
    void reportCopiedBytes(std::int64_t bytesCopied);

private:
    std::function<void(std::int64_t)> report_;
    const platform::Clock& clock_;
    std::optional<platform::Clock::SteadyTime> lastReport_;  // none: the distant past
};

}  // namespace tessaril
