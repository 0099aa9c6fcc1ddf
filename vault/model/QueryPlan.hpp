#pragma once

// What one search asks for: the text as entered, the free text left for matching by meaning, structured
// filters, an optional order, and whether the plan may run now. Plain values; any thread may use them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril {

struct QueryPlanV1 {
    enum class Source { typed, voice };
    enum class Status { ready, needsConfirmation, unsupported };
    enum class FileKind { image, document, pdf, excel, xls, xlsx, word, spreadsheet, presentation, audio, video, archive };
    enum class DateField { any, createdAt, modifiedAt, importedAt, capturedAt };
    enum class DayPeriod { dawn, earlyMorning, morning, forenoon, noon, afternoon, dusk, evening, night, lateNight, daytime };
    enum class TagMatch { all, any };
    enum class Comparison { eq, gt, gte, lt, lte };
    enum class SortField { importance, createdAt, modifiedAt, importedAt, sizeBytes, name };
    enum class Direction { asc, desc };
    enum class NameMatch { contains, prefix, exact };
    enum class ImageOrientation { landscape, portrait, square };

    struct DateRange {
        DateField field = DateField::any;
        std::string fromInclusive;  // ISO 8601 internet date-time
        std::string toExclusive;
        bool operator==(const DateRange&) const = default;
    };
    struct TimeOfDay {
        DateField field = DateField::any;
        DayPeriod period = DayPeriod::morning;
        std::string timeZoneID;
        bool operator==(const TimeOfDay&) const;
    };
    struct TagFilter {
        TagMatch match = TagMatch::all;
        std::vector<std::string> ids;
        bool operator==(const TagFilter&) const;
    };
    struct ByteRange {
        std::optional<std::int64_t> fromInclusive;
        std::optional<std::int64_t> toExclusive;
        bool operator==(const ByteRange&) const = default;
    };
    struct ImportanceFilter {
        Comparison op = Comparison::eq;  // "operator" in the JSON form
        std::int64_t value = 0;
        bool operator==(const ImportanceFilter&) const = default;
    };
    struct FolderFilter {
        std::string managedPath;
        bool includeDescendants = false;
        bool operator==(const FolderFilter&) const;
    };
    struct FilenameFilter {
        NameMatch match = NameMatch::contains;
        std::string value;
        bool operator==(const FilenameFilter&) const;
    };
    struct ImageDimensionsFilter {
        std::optional<std::int64_t> minWidth;
        std::optional<std::int64_t> minHeight;
        std::optional<ImageOrientation> orientation;
        bool operator==(const ImageDimensionsFilter&) const = default;
    };
    struct Filters {
        std::optional<FileKind> fileKind;
        std::optional<std::string> fileFormat;
        std::optional<DateRange> date;
        std::optional<TimeOfDay> timeOfDay;
        std::optional<TagFilter> tag;
        std::optional<ByteRange> sizeBytes;
        std::optional<ImportanceFilter> importanceDisplay;
        std::optional<bool> favorite;
        std::optional<std::vector<std::string>> requiredText;
        std::optional<FolderFilter> folder;
        std::optional<FilenameFilter> filename;
        std::optional<ImageDimensionsFilter> imageDimensions;
        bool operator==(const Filters&) const;
    };
    struct Sort {
        SortField field = SortField::importance;
        Direction direction = Direction::desc;
        bool operator==(const Sort&) const = default;
    };
    struct Confirmation {
        std::string sourceText;
        std::string reason;
        std::vector<std::string> options;
        bool operator==(const Confirmation&) const;
    };

    // The first rule a plan breaks; no message of its own.
    enum class ValidationError {
        unknownVersion,
        emptyInput,
        invalidStatus,
        invalidDate,
        invalidTimeOfDay,
        invalidTag,
        invalidSize,
        invalidImportance,
        invalidRequiredText,
        invalidFileFormat,
        invalidFolder,
        invalidFilename,
        invalidImageDimensions,
    };
    // Thrown by validate().
    struct ValidationFailure : std::exception {
        explicit ValidationFailure(ValidationError e) : error(e) {}
        const char* what() const noexcept override { return "query plan validation failed"; }
        ValidationError error;
    };

    std::int64_t version = 2;
    Source source = Source::typed;
    std::string originalText;
    std::string normalizedText;
    std::string semanticQuery;
    Filters filters;
    std::optional<Sort> sort;
    Status status = Status::ready;
    std::vector<Confirmation> needsConfirmation;

    // Member by member, lists in order, texts by canonical Unicode equivalence.
    bool operator==(const QueryPlanV1&) const;

    // Throws ValidationFailure with the first rule the plan breaks; changes nothing.
    void validate() const;

    // The lower-case extensions of each kind, in their fixed order.
    static const std::vector<std::string>& extensions(FileKind kind);
    // The 42 format keys and their extensions, built once.
    static const std::map<std::string, std::vector<std::string>, std::less<>>& fileFormatExtensions();
};

// An ISO 8601 internet date-time ("2025-03-01T00:00:00Z" or "...+08:00", no fraction) as seconds since 1970.
std::optional<std::int64_t> parseInternetDateTime(std::string_view text);
// Whether two UTF-8 texts are canonically equivalent (equal once both are in composed form).
bool canonicallyEqual(std::string_view a, std::string_view b);
// The number of user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t graphemeCount(std::string_view text);
// Whether the time-zone database knows the identifier; and the identifier of the system's zone.
bool isKnownTimeZoneIdentifier(std::string_view identifier);
std::string currentTimeZoneIdentifier();

}  // namespace tessaril
