#pragma once

// Numbers workbooks. The Numbers application does not exist on Linux, so the office converter stands in for
// it: its sheets become the preview's tables (one per sheet, within the limits below) and its rendering of
// the workbook the layout PDF (one page per sheet). Every result is kept per document content in the user's
// caches, "Tessaril/NumbersNativePreviews-v1/<content hash>/" with "workbook.json" (the preview, format in
// NumbersWorkbook.md) and "workbook.pdf"; a valid entry answers without converting, even when no converter
// is installed any more. Failures are LibreOfficeSpreadsheetReader::Failure, as for every workbook. Any
// thread; blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "extraction/SpreadsheetReader.hpp"

namespace tessaril::extraction {

struct NumbersWorkbookPreview {
    struct Table {
        std::string name;
        std::vector<std::vector<std::string>> rows;
        std::vector<double> widths;
        std::vector<double> heights;
        std::int64_t headerRows = 0;
        std::int64_t headerColumns = 0;
        bool truncated = false;
        bool operator==(const Table&) const = default;
    };
    struct Sheet {
        std::string name;
        std::vector<Table> tables;
        bool operator==(const Sheet&) const = default;
    };
    std::vector<Sheet> sheets;
    bool operator==(const NumbersWorkbookPreview&) const = default;
};

class NumbersWorkbookReader {
public:
    struct Result {
        NumbersWorkbookPreview workbook;
        std::optional<std::filesystem::path> pdfURL;  // the cached layout PDF; none when it could not be made
        // One single-page PDF per sheet, cut from the layout beside it in the cache, when the layout has
        // exactly one page per sheet and every page could be copied; empty otherwise.
        std::vector<std::filesystem::path> sheetPDFs;
    };
    // How long each converter run of a read may take (90 s, where other conversions get the shared limit),
    // looked at every 50 ms; a run past it ends the read with conversionFailed.
    static std::chrono::milliseconds converterTimeLimit();
    static void setConverterTimeLimit(std::chrono::milliseconds limit);  // test seam
    static constexpr std::chrono::milliseconds converterPollInterval{50};
    // Whether the workbooks can be converted: an office converter is installed.
    static bool isNumbersAvailable();
    // The sheets (never none) and the layout PDF, from the cache when it holds this content; throws Failure
    // (unavailable without a cache entry and without a converter, conversionFailed, invalidDocument,
    // tooLarge), platform::CancellationError, or the error of hashing the document or of storing the cache.
    static Result read(const std::filesystem::path& url, const std::stop_token& stop = {});
    // "Tessaril/NumbersNativePreviews-v1" in the app's caches; one folder per content hash below it.
    static std::filesystem::path cacheRoot();
    // The preview as "workbook.json" holds it, and back: every key required, of its type; nothing when the
    // text is not such a preview.
    static std::string encodePreview(const NumbersWorkbookPreview& preview);
    static std::optional<NumbersWorkbookPreview> decodePreview(const std::string& json);
    // The page `pageIndex` of a PDF alone in a PDF of its own at `target` (written atomically); false when the
    // PDF does not open, has no such page or cannot be written.
    static bool copyPDFPage(const std::filesystem::path& pdf, int pageIndex, const std::filesystem::path& target);
    // The number of pages of a PDF, or nothing when it does not open.
    static std::optional<int> pdfPageCount(const std::filesystem::path& pdf);
    // How much of a workbook is read: 512 columns and 5,000 rows of a table, 250,000 cells in all (spent in
    // sheet order); a table cut short says so.
    static constexpr std::int64_t columnLimit = 512;
    static constexpr std::int64_t rowLimit = 5'000;
    static constexpr std::int64_t workbookCellLimit = 250'000;
    // One sheet's table: the cell texts of its rows, its column widths and row heights, within the limits
    // above; `remainingCells` is the workbook's budget, lowered by what the table takes.
    static NumbersWorkbookPreview::Table tableOf(const SpreadsheetSheet& sheet, std::int64_t& remainingCells);
    // The grid of a table: the texts, "header" (bold) for cells of the header rows and columns.
    static SpreadsheetSheet gridSheet(const NumbersWorkbookPreview::Table& table);
};

}  // namespace tessaril::extraction
