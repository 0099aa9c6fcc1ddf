#pragma once

// Numbers workbooks through the office converter: the cell texts of every sheet as one table each, and the
// workbook's page layout as a PDF with one page per sheet (cached under "NumbersLayoutPreviews"). Failures
// are LibreOfficeSpreadsheetReader::Failure, as for every workbook. Any thread; blocking.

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
    // Whether the workbooks can be read: an office converter is installed.
    static bool isNumbersAvailable();
    // The sheets (never none) and the layout PDF; throws Failure (unavailable without a converter,
    // conversionFailed, invalidDocument, tooLarge) or platform::CancellationError.
    static Result read(const std::filesystem::path& url, const std::stop_token& stop = {});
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
