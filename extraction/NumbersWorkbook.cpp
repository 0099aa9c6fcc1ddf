#include "extraction/NumbersWorkbook.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <system_error>

#include "extraction/OfficeConverter.hpp"
#include "platform/Errors.hpp"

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
