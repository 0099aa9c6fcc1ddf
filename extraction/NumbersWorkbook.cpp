#include "extraction/NumbersWorkbook.hpp"

#include "extraction/OfficeConverter.hpp"

namespace tessaril::extraction {

bool NumbersWorkbookReader::isNumbersAvailable() { return locateSofficeExecutable().has_value(); }

NumbersWorkbookPreview::Table NumbersWorkbookReader::tableOf(const SpreadsheetSheet& sheet) {
    NumbersWorkbookPreview::Table table;
    table.name = sheet.name;
    for (const auto& row : sheet.rows) {
        std::vector<std::string> texts;
        texts.reserve(row.size());
        for (const auto& cell : row) texts.push_back(cell.text);
        table.rows.push_back(std::move(texts));
    }
    table.widths = sheet.columnWidths;
    table.heights = sheet.rowHeights;
    return table;
}

SpreadsheetSheet NumbersWorkbookReader::gridSheet(const NumbersWorkbookPreview::Table& table) {
    SpreadsheetSheet sheet;
    sheet.name = table.name;
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        std::vector<SpreadsheetCell> row;
        for (std::size_t j = 0; j < table.rows[i].size(); ++j) {
            SpreadsheetCell cell;
            cell.text = table.rows[i][j];
            if (static_cast<std::int64_t>(i) < table.headerRows || static_cast<std::int64_t>(j) < table.headerColumns)
                cell.styleName = "header";
            row.push_back(std::move(cell));
        }
        sheet.rows.push_back(std::move(row));
    }
    sheet.columnWidths = table.widths;
    sheet.rowHeights = table.heights;
    SpreadsheetCellStyle header;
    header.bold = true;
    sheet.styles.emplace("header", header);
    return sheet;
}

NumbersWorkbookReader::Result NumbersWorkbookReader::read(const std::filesystem::path& url, const std::stop_token& stop) {
    using Failure = LibreOfficeSpreadsheetReader::Failure;
    if (!isNumbersAvailable()) throw Failure(Failure::Case::unavailable);
    Result result;
    for (const auto& sheet : LibreOfficeSpreadsheetReader::readSheets(url, stop))
        result.workbook.sheets.push_back({sheet.name, {tableOf(sheet)}});
    if (result.workbook.sheets.empty()) throw Failure(Failure::Case::invalidDocument);
    try {
        result.pdfURL = WordPDFPreviewConverter::convertedPDF(url, "NumbersLayoutPreviews", spreadsheetLayoutFilter, stop);
    } catch (const WordPDFPreviewConverter::Failure&) {
        // No layout: the grid alone.
    }
    return result;
}

}  // namespace tessaril::extraction
