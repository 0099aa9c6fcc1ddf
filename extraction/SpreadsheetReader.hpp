#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "extraction/OfficeConverter.hpp"

// Workbooks read through the office converter: soffice writes flat OpenDocument spreadsheet XML, which a
// one-pass parser turns into sheets of cells with merged and covered cells, column widths, row heights and
// resolved cell styles. Shared by document extraction (Numbers) and, later, the spreadsheet viewers.
namespace tessaril::extraction {

struct SpreadsheetCellStyle {
    std::optional<std::string> background, foreground;
    bool bold = false;
    std::optional<double> fontSize;
    std::optional<std::string> horizontalAlignment, borderTop, borderBottom, borderLeft, borderRight;
    bool operator==(const SpreadsheetCellStyle&) const = default;
};

struct SpreadsheetCell {
    std::string text;
    std::optional<std::string> styleName;
    int columnSpan = 1;
    int rowSpan = 1;
    bool isCovered = false;
    bool operator==(const SpreadsheetCell&) const = default;
};

struct SpreadsheetSheet {
    std::string name;
    std::vector<std::vector<SpreadsheetCell>> rows;
    std::vector<double> columnWidths;
    std::vector<double> rowHeights;
    std::map<std::string, SpreadsheetCellStyle> styles;
    int columnCount() const;
    bool operator==(const SpreadsheetSheet&) const = default;
};

// The text-only shape document extraction stores for workbooks.
struct SpreadsheetTable {
    std::string name;
    int rowCount = 0;
    int columnCount = 0;
    int headerRowCount = 0;
    std::vector<std::vector<std::string>> rows;
    bool operator==(const SpreadsheetTable&) const = default;
};
struct SpreadsheetTextSheet {
    std::string name;
    std::vector<SpreadsheetTable> tables;
    bool operator==(const SpreadsheetTextSheet&) const = default;
};

class LibreOfficeSpreadsheetReader {
public:
    class Failure : public std::runtime_error {
    public:
        enum class Case { unavailable, conversionFailed, invalidDocument, tooLarge };
        explicit Failure(Case errorCase) : std::runtime_error("spreadsheet reader failure"), case_(errorCase) {}
        Case errorCase() const { return case_; }
        bool operator==(const Failure& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    static constexpr std::size_t xmlByteLimit = 64'000'000;
    static constexpr long cellLimit = 200'000;

    // Converts (within `limits`) and parses; never an empty list.
    static std::vector<SpreadsheetSheet> readSheets(const std::filesystem::path& workbook, const std::stop_token& stop = {},
                                                    const OfficeRunLimits& limits = {});
    // One table per sheet, rows padded to the widest row, no header rows.
    static std::vector<SpreadsheetTextSheet> readTextSheets(const std::filesystem::path& workbook,
                                                            const std::stop_token& stop = {});
    static std::string convertSpreadsheetToFlatXML(const std::filesystem::path& workbook, const std::stop_token& stop,
                                                   const OfficeRunLimits& limits = {});
    static std::vector<SpreadsheetSheet> parseSheets(const std::string& xml);
    static std::vector<SpreadsheetTextSheet> textSheets(const std::vector<SpreadsheetSheet>& sheets);
};

// "2.54cm" -> 96; units cm, mm, in, pt, px; nothing otherwise.
std::optional<double> spreadsheetLength(const std::optional<std::string>& text);

}  // namespace tessaril::extraction
