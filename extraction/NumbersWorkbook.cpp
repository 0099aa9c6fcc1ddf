#include "extraction/NumbersWorkbook.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <system_error>

#include "extraction/OfficeConverter.hpp"
#include "platform/Errors.hpp"

namespace tessaril::extraction {

bool NumbersWorkbookReader::isNumbersAvailable() { return locateSofficeExecutable().has_value(); }

NumbersWorkbookPreview::Table NumbersWorkbookReader::tableOf(const SpreadsheetSheet& sheet, std::int64_t& remainingCells) {
    NumbersWorkbookPreview::Table table;
    table.name = sheet.name;
    std::int64_t columnCount = static_cast<std::int64_t>(sheet.columnWidths.size());
    for (const auto& row : sheet.rows) columnCount = std::max(columnCount, static_cast<std::int64_t>(row.size()));
    const std::int64_t rowCount = static_cast<std::int64_t>(sheet.rows.size());
    const std::int64_t columns = std::min(columnLimit, columnCount);
    const std::int64_t count = std::min({rowLimit, rowCount, std::max<std::int64_t>(remainingCells, 0) / std::max<std::int64_t>(1, columns)});
    remainingCells -= count * columns;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto& row = sheet.rows[static_cast<std::size_t>(i)];
        const std::size_t kept = std::min(row.size(), static_cast<std::size_t>(columns));
        std::vector<std::string> texts;
        texts.reserve(kept);
        for (std::size_t j = 0; j < kept; ++j) texts.push_back(row[j].text);
        table.rows.push_back(std::move(texts));
        if (static_cast<std::size_t>(i) < sheet.rowHeights.size()) table.heights.push_back(sheet.rowHeights[static_cast<std::size_t>(i)]);
    }
    table.widths.assign(sheet.columnWidths.begin(),
                        sheet.columnWidths.begin() + std::min<std::int64_t>(columns, static_cast<std::int64_t>(sheet.columnWidths.size())));
    table.truncated = count < rowCount || columns < columnCount;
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
    std::int64_t remainingCells = workbookCellLimit;
    for (const auto& sheet : LibreOfficeSpreadsheetReader::readSheets(url, stop))
        result.workbook.sheets.push_back({sheet.name, {tableOf(sheet, remainingCells)}});
    if (result.workbook.sheets.empty()) throw Failure(Failure::Case::invalidDocument);
    try {
        result.pdfURL = WordPDFPreviewConverter::convertedPDF(url, "NumbersLayoutPreviews", spreadsheetLayoutFilter, stop);
    } catch (const WordPDFPreviewConverter::Failure&) {
        // No layout: the grid alone.
    }
    // A layout of one page per sheet shows each sheet on its own page.
    if (result.pdfURL && pdfPageCount(*result.pdfURL) == static_cast<int>(result.workbook.sheets.size())) {
        const auto& layout = *result.pdfURL;
        for (std::size_t i = 0; i < result.workbook.sheets.size(); ++i) {
            platform::throwIfCancelled(stop);
            auto target = layout.parent_path() / (layout.stem().string() + "-sheet-" + std::to_string(i) + ".pdf");
            std::error_code error;
            if (!std::filesystem::exists(target, error) && !copyPDFPage(layout, static_cast<int>(i), target)) {
                result.sheetPDFs.clear();
                break;
            }
            result.sheetPDFs.push_back(std::move(target));
        }
    }
    return result;
}

std::optional<int> NumbersWorkbookReader::pdfPageCount(const std::filesystem::path& pdf) {
    try {
        QPDF document;
        document.setSuppressWarnings(true);
        document.processFile(pdf.c_str());
        return static_cast<int>(QPDFPageDocumentHelper(document).getAllPages().size());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool NumbersWorkbookReader::copyPDFPage(const std::filesystem::path& pdf, int pageIndex, const std::filesystem::path& target) {
    const auto partial = target.parent_path() / (target.filename().string() + ".part");
    try {
        QPDF source;
        source.setSuppressWarnings(true);
        source.processFile(pdf.c_str());
        auto pages = QPDFPageDocumentHelper(source).getAllPages();
        if (pageIndex < 0 || pageIndex >= static_cast<int>(pages.size())) return false;
        QPDF single;
        single.emptyPDF();
        QPDFPageDocumentHelper(single).addPage(pages[static_cast<std::size_t>(pageIndex)], false);
        QPDFWriter writer(single, partial.c_str());
        writer.write();
        std::filesystem::rename(partial, target);
        return true;
    } catch (const std::exception&) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return false;
    }
}

}  // namespace tessaril::extraction
