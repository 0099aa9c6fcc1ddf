/*
 * Turns database rows into the plain records of the vault and holds the small conversions that go
 * with them. Each fromRow looks its columns up by name, and the column lists beside them are the
 * text a SELECT uses to supply those columns. Constant tables pair enumerators with their stored
 * texts, and the same table serves both directions. The rest derives things from finished records:
 * date and extension text, a recency test, a throttled byte report for copies, and a digest that
 * feeds the fields of an item one after another into a running 64-bit hash.
 */
#include "vault/Records.hpp"
#include "vault/RecordDigest.hpp"

#include <array>
#include <memory>

#include "localization/DateTimeText.hpp"
#include "localization/L10n.hpp"
#include "vault/sqlite/Statement.hpp"

namespace tessaril {

// The order here matches the order of the reads in VaultItem::fromRow, which counts positions
// along this list. A new column belongs at the same place in both, and its field also needs a line
// in recordDigest; the defaulted operator== picks it up by itself.
const std::string_view kVaultItemColumns =
    "id, item_kind, name, file_extension, size_bytes, managed_path, content_version, file_created_at, "
    "file_modified_at, captured_at, imported_at, updated_at, meaning, meaning_updated_at, favorite, views, "
    "last_opened_at, parse_status, index_status";

// ParsedDocument::fromRow reads these by plain name, so their order carries no meaning there, but
// each of them must be present in the row.
const std::string_view kParsedDocumentColumns =
    "id, item_id, content_version, parser_kind, parser_version, plain_text, language_code, page_count, "
    "character_count, quality_score, structured_json, source_hash, created_at";

// The last four names may be left out of a SELECT, since MarkdownChunk::fromRow asks whether the
// row has them; source_kind and all names before it are required.
const std::string_view kMarkdownChunkColumns =
    "id, item_id, parsed_document_id, content_version, ordinal, heading_path, character_start, character_end, "
    "token_count, chunk_text, source_hash, created_at, source_kind, page_start, page_end, sheet_name, cell_range";

VaultItem VaultItem::fromRow(const sqlite::Row& row) {
    // By name, in any order and beside other columns; each name is looked for first where kVaultItemColumns
    // puts it, so reading every item of a large vault costs one name comparison per column.
    int position = 0;
    // Each call moves the position on by one, whether or not the column was found there. The reads
    // below must therefore run one per statement and in list order: a swapped pair still finds its
    // columns by name, but loses the quick first hit.
    const auto column = [&](std::string_view name) { return row.columnIndex(name, position++); };
    VaultItem item;
    item.id = row.get<std::string>(column("id"));
    item.itemKind = row.get<std::string>(column("item_kind"));
    item.name = row.get<std::string>(column("name"));
    item.fileExtension = row.get<std::string>(column("file_extension"));
    item.sizeBytes = row.get<std::int64_t>(column("size_bytes"));
    item.managedPath = row.get<std::string>(column("managed_path"));
    item.contentVersion = row.get<std::int64_t>(column("content_version"));
    item.fileCreatedAt = row.get<std::optional<std::int64_t>>(column("file_created_at"));
    item.fileModifiedAt = row.get<std::optional<std::int64_t>>(column("file_modified_at"));
    item.capturedAt = row.get<std::optional<std::int64_t>>(column("captured_at"));
    item.importedAt = row.get<std::int64_t>(column("imported_at"));
    item.updatedAt = row.get<std::int64_t>(column("updated_at"));
    // Reading through an optional lets a NULL become the default given to value_or; a plain
    // std::string read would throw on it. The same holds for views and the two status columns
    // below.
    item.meaning = row.get<std::optional<std::string>>(column("meaning")).value_or("");
    item.meaningUpdatedAt = row.get<std::optional<std::int64_t>>(column("meaning_updated_at"));
    // Any nonzero integer counts as favourite, not just 1.
    item.isFavorite = row.get<std::int64_t>(column("favorite")) != 0;
    item.views = row.get<std::optional<std::int64_t>>(column("views")).value_or(0);
    item.lastOpenedAt = row.get<std::optional<std::int64_t>>(column("last_opened_at"));
    item.parseStatus = row.get<std::optional<std::string>>(column("parse_status")).value_or("pending");
    item.indexStatus = row.get<std::optional<std::string>>(column("index_status")).value_or("pending");
    return item;
}

// Examples: "a/report.tar.gz" gives ".gz", ".profile" and "notes." give "". The result comes from
// the name alone and may differ in case from fileExtension.
std::string VaultItem::dottedExtension() const {
    // The path extension of the name: text after the last dot of the last component, when that dot is
    // neither the first character nor the last.
    auto slash = name.rfind('/');
    std::string_view component = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    // The search runs in the last component only, so the dot of a folder is not taken:
    // "v1.2/readme" leaves "readme", which has none, and gives "".
    auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) return "";
    return "." + std::string(component.substr(dot + 1));
}

std::string VaultItem::modifiedDateShortText() const {
    return formatVaultShortDate(fileModifiedAt, L10n::appLocale().identifier);
}

ParsedDocument ParsedDocument::fromRow(const sqlite::Row& row) {
    ParsedDocument document;
    document.id = row.get<std::string>("id");
    document.itemID = row.get<std::string>("item_id");
    document.contentVersion = row.get<std::int64_t>("content_version");
    document.parserKind = row.get<std::string>("parser_kind");
    document.parserVersion = row.get<std::string>("parser_version");
    document.plainText = row.get<std::string>("plain_text");
    document.languageCode = row.get<std::string>("language_code");
    // Page count and structured JSON are the two columns that may be NULL; they stay absent
    // instead of taking a default, so "unknown" remains distinct from 0 or an empty text.
    document.pageCount = row.get<std::optional<std::int64_t>>("page_count");
    document.characterCount = row.get<std::int64_t>("character_count");
    document.qualityScore = row.get<double>("quality_score");
    document.structuredJSON = row.get<std::optional<std::string>>("structured_json");
    document.sourceHash = row.get<std::string>("source_hash");
    document.createdAt = row.get<std::int64_t>("created_at");
    return document;
}

MarkdownChunk MarkdownChunk::fromRow(const sqlite::Row& row) {
    MarkdownChunk chunk;
    chunk.id = row.get<std::string>("id");
    chunk.itemID = row.get<std::string>("item_id");
    chunk.parsedDocumentID = row.get<std::string>("parsed_document_id");
    chunk.contentVersion = row.get<std::int64_t>("content_version");
    chunk.ordinal = row.get<std::int64_t>("ordinal");
    chunk.headingPath = row.get<std::string>("heading_path");
    chunk.characterStart = row.get<std::int64_t>("character_start");
    chunk.characterEnd = row.get<std::int64_t>("character_end");
    chunk.tokenCount = row.get<std::int64_t>("token_count");
    chunk.chunkText = row.get<std::string>("chunk_text");
    chunk.sourceHash = row.get<std::string>("source_hash");
    chunk.createdAt = row.get<std::int64_t>("created_at");
    chunk.sourceKind = row.get<std::string>("source_kind");
    // The four optional columns are read when the row has them; a missing or NULL column is an absent field.
    const auto optionalColumn = [&row]<class T>(std::string_view name, std::optional<T>& field) {
        // T is deduced from the field, so one lambda serves both the integer and the text columns.
        // Without the hasColumn test, a narrower SELECT could not be decoded by this function.
        if (row.hasColumn(name)) field = row.get<std::optional<T>>(name);
    };
    optionalColumn("page_start", chunk.pageStart);
    optionalColumn("page_end", chunk.pageEnd);
    optionalColumn("sheet_name", chunk.sheetName);
    optionalColumn("cell_range", chunk.cellRange);
    return chunk;
}

// MARK: - Raw values

namespace {

// A two-way map searched from front to back, which is cheap for so few entries. N has to equal the
// number of listed pairs: too many pairs do not compile, while a larger N would add
// value-initialised pairs that parse could match.
template <typename Enum, size_t N>
struct RawTable {
    std::array<std::pair<Enum, std::string_view>, N> entries;

    std::string_view raw(Enum value) const {
        for (const auto& [entry, text] : entries)
            if (entry == value) return text;
        // Reached only for a value that has no entry, so a new enumerator needs its pair in the
        // table as well.
        return {};
    }
    std::optional<Enum> parse(std::string_view text) const {
        // The match is exact, including case: "Manual" gives nullopt.
        for (const auto& [entry, raw] : entries)
            if (raw == text) return entry;
        return std::nullopt;
    }
};

constexpr RawTable<ItemLink::Kind, 2> kLinkKinds{{{{ItemLink::Kind::manual, "manual"}, {ItemLink::Kind::semantic, "semantic"}}}};

using S = ItemSummaryState::Status;
// The texts are not always the enumerator names: waitingModel is "waiting_model" and
// notNeededEmpty is "not_needed_empty". Renaming an enumerator must leave its text alone, or
// values written earlier no longer parse.
constexpr RawTable<S, 9> kSummaryStatuses{{{{S::none, "none"},
                                             {S::pending, "pending"},
                                             {S::waitingModel, "waiting_model"},
                                             {S::running, "running"},
                                             {S::succeeded, "succeeded"},
                                             {S::failed, "failed"},
                                             {S::cancelled, "cancelled"},
                                             {S::stale, "stale"},
                                             {S::notNeededEmpty, "not_needed_empty"}}}};

constexpr RawTable<GraphItemPlacement::Location, 2> kLocations{
    {{{GraphItemPlacement::Location::group, "group"}, {GraphItemPlacement::Location::stash, "stash"}}}};

constexpr RawTable<BrowserSortDirection, 2> kDirections{
    {{{BrowserSortDirection::ascending, "ascending"}, {BrowserSortDirection::descending, "descending"}}}};

using F = FileBrowserSortField;
constexpr RawTable<F, 6> kFileFields{{{{F::manual, "manual"},
                                       {F::name, "name"},
                                       {F::modifiedAt, "modifiedAt"},
                                       {F::createdAt, "createdAt"},
                                       {F::size, "size"},
                                       {F::kind, "kind"}}}};

constexpr RawTable<TrashBrowserSortField, 2> kTrashFields{
    {{{TrashBrowserSortField::deletedAt, "deletedAt"}, {TrashBrowserSortField::name, "name"}}}};

}  // namespace

// The returned views point at string literals in the tables, so they stay valid for the whole run
// and need no copy.
std::string_view rawValue(ItemLink::Kind value) { return kLinkKinds.raw(value); }
std::string_view rawValue(ItemSummaryState::Status value) { return kSummaryStatuses.raw(value); }
std::string_view rawValue(GraphItemPlacement::Location value) { return kLocations.raw(value); }
std::string_view rawValue(BrowserSortDirection value) { return kDirections.raw(value); }
std::string_view rawValue(FileBrowserSortField value) { return kFileFields.raw(value); }
std::string_view rawValue(TrashBrowserSortField value) { return kTrashFields.raw(value); }
std::optional<ItemLink::Kind> itemLinkKindFromRawValue(std::string_view raw) { return kLinkKinds.parse(raw); }
std::optional<ItemSummaryState::Status> summaryStatusFromRawValue(std::string_view raw) {
    return kSummaryStatuses.parse(raw);
}
std::optional<GraphItemPlacement::Location> placementLocationFromRawValue(std::string_view raw) {
    return kLocations.parse(raw);
}
std::optional<BrowserSortDirection> browserSortDirectionFromRawValue(std::string_view raw) {
    return kDirections.parse(raw);
}
std::optional<FileBrowserSortField> fileBrowserSortFieldFromRawValue(std::string_view raw) {
    return kFileFields.parse(raw);
}
std::optional<TrashBrowserSortField> trashBrowserSortFieldFromRawValue(std::string_view raw) {
    return kTrashFields.parse(raw);
}

const std::vector<FileBrowserSortField>& allFileBrowserSortFields() {
    // Built once on first use and shared by all callers, so the returned reference stays valid.
    // The list is separate from kFileFields and from the switch in title; a new sort field has to
    // be added to all three.
    static const std::vector<FileBrowserSortField> fields{F::manual, F::name, F::modifiedAt, F::createdAt, F::size, F::kind};
    return fields;
}

const std::vector<TrashBrowserSortField>& allTrashBrowserSortFields() {
    static const std::vector<TrashBrowserSortField> fields{TrashBrowserSortField::deletedAt, TrashBrowserSortField::name};
    return fields;
}

std::string title(FileBrowserSortField field) {
    std::string_view key;
    // The Chinese label is itself the lookup key, so editing one changes which translation is
    // found. The language is read on every call, and a label obtained earlier does not follow a
    // later change of language.
    switch (field) {
        case F::manual: key = "手动排序"; break;
        case F::name: key = "名称"; break;
        case F::modifiedAt: key = "修改时间"; break;
        case F::createdAt: key = "创建时间"; break;
        case F::size: key = "大小"; break;
        case F::kind: key = "类型"; break;
    }
    return L10n::localizedString(key, L10n::currentLanguageCode());
}

// MARK: - Dates

std::string formatVaultDateTime(std::optional<EpochMilliseconds> time, std::string_view localeIdentifier,
                                std::string_view timeZoneIdentifier) {
    // The test is for presence, not for zero: a time of 0 is formatted as the start of 1970, and
    // only an absent one gives "".
    return time ? formatLocaleDateTime(*time, localeIdentifier, DateTimeStyle::longStyle, DateTimeStyle::mediumStyle,
                                       timeZoneIdentifier)
                : "";
}

std::string formatVaultShortDate(std::optional<EpochMilliseconds> time, std::string_view localeIdentifier,
                                 std::string_view timeZoneIdentifier) {
    return time ? formatLocaleDateTime(*time, localeIdentifier, DateTimeStyle::shortStyle, DateTimeStyle::none,
                                       timeZoneIdentifier)
                : "";
}

// MARK: - Copy progress

ImportCopyCallback::ImportCopyCallback(std::function<void(std::int64_t)> report, const platform::Clock& clock)
    : report_(std::move(report)), clock_(clock) {}

// Suppose counts arrive at 0, 40, 99 and 100 ms: the first and the last are forwarded, the two
// between are dropped and not kept for later. The steady clock keeps the spacing right when the
// wall clock is changed.
void ImportCopyCallback::reportCopiedBytes(std::int64_t bytesCopied) {
    const auto now = clock_.steadyNow();
    if (lastReport_ && now - *lastReport_ < std::chrono::milliseconds(100)) return;
    // Only a forwarded count moves this mark; moving it on dropped ones would silence a fast copy
    // altogether. It is set before the callback runs, so time spent in the callback counts towards
    // the next interval.
    lastReport_ = now;
    // Calling an empty std::function would throw, so a missing callback is passed over.
    if (report_) report_(bytesCopied);
}

bool isRecent(const VaultItem& item, std::int64_t now) {
    // 7 × 24 × 60 × 60 × 1000 milliseconds. With now = 1'000'000'000 the accepted times run from
    // 395'200'000 to 1'000'000'000, both ends included; a time later than now does not count as
    // recent.
    constexpr std::int64_t week = 604'800'000;
    const auto within = [&](std::int64_t time) { return time >= now - week && time <= now; };
    if (item.fileCreatedAt && within(*item.fileCreatedAt)) return true;
    if (item.fileModifiedAt && within(*item.fileModifiedAt)) return true;
    // The import time is always present and decides last, so an old file imported today is recent.
    return within(item.importedAt);
}

namespace {

// FNV-1a over the bytes of each field, fields separated so that moving text between two fields changes it.
class RecordDigestBuilder {
public:
    void add(std::string_view text) {
        // The cast keeps bytes from 0x80 up at 128 to 255; where char is signed they would
        // otherwise widen to huge 64-bit values and change the hash.
        for (const char c : text) mix(static_cast<unsigned char>(c));
        // The end mark and the low byte of the length close each text. "ab" then "c" mixes a, b,
        // ff, 2, c, ff, 1, while "a" then "bc" mixes a, ff, 1, b, c, ff, 2.
        mix(0xff);
        mix(text.size() & 0xff);
    }
    void add(std::int64_t number) {
        // Eight bytes, lowest first, whatever the value: the fixed width needs no separator, and
        // the shifts make the result independent of the machine's byte order.
        for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>((number >> shift) & 0xff));
    }
    void add(const std::optional<std::int64_t>& number) {
        // The presence byte keeps an absent number apart from a stored 0: the first mixes a single
        // 0, the second a 1 and then eight zero bytes.
        mix(number ? 1 : 0);
        if (number) add(*number);
    }
    std::uint64_t value() const { return hash_; }

private:
    void mix(std::uint64_t byte) {
        hash_ ^= byte;
        // The product wraps modulo 2^64, which is well defined for unsigned numbers and part of
        // the hash. Since each step builds on the last, the order of the add calls affects the
        // digest.
        hash_ *= 0x100000001b3ULL;
    }
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::uint64_t recordDigest(const VaultItem& item) {
    // Every field of the record: a field left out here would hide its changes from the list.
    RecordDigestBuilder digest;
    digest.add(item.id);
    digest.add(item.itemKind);
    digest.add(item.name);
    digest.add(item.fileExtension);
    digest.add(item.sizeBytes);
    digest.add(item.managedPath);
    digest.add(item.contentVersion);
    digest.add(item.fileCreatedAt);
    digest.add(item.fileModifiedAt);
    digest.add(item.capturedAt);
    digest.add(item.importedAt);
    digest.add(item.updatedAt);
    digest.add(item.meaning);
    digest.add(item.meaningUpdatedAt);
    digest.add(static_cast<std::int64_t>(item.isFavorite));
    digest.add(item.views);
    digest.add(item.lastOpenedAt);
    digest.add(item.parseStatus);
    digest.add(item.indexStatus);
    return digest.value();
}

}  // namespace tessaril
