/*
 * Turns a spreadsheet file into a size-limited grid preview plus a PDF layout, using LibreOffice,
 * and keeps both in a cache folder named by the file's content hash. read tries that folder first;
 * failing that, it reads the sheets, has the layout made and stores the pair. encodePreview and
 * decodePreview are the two halves of the stored JSON form and must change together. Where the
 * layout has exactly one page per sheet, it is also cut into single-page PDFs. The converter time
 * limit is one setting for the whole process.
 */
#include "extraction/NumbersWorkbook.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "extraction/ContentHash.hpp"
#include "extraction/DocumentParsing.hpp"
#include "extraction/OfficeConverter.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Errors.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::extraction {

namespace {
// Atomic, so it can be set while another thread is reading a workbook; 90000 ms is 90 seconds.
std::atomic<long long> converterTimeLimitMilliseconds{90000};
}  // namespace

std::chrono::milliseconds NumbersWorkbookReader::converterTimeLimit() {
    return std::chrono::milliseconds(converterTimeLimitMilliseconds.load());
}
void NumbersWorkbookReader::setConverterTimeLimit(std::chrono::milliseconds limit) {
    converterTimeLimitMilliseconds = limit.count();
}

// The answer depends on finding the LibreOffice executable, not on a Numbers application.
bool NumbersWorkbookReader::isNumbersAvailable() { return locateSofficeExecutable().has_value(); }

// Copies the top left part of a sheet within the column, row and cell limits. remainingCells is
// the workbook's shared budget: each call lowers it by what it used, so earlier sheets are served
// before later ones.
NumbersWorkbookPreview::Table NumbersWorkbookReader::tableOf(const SpreadsheetSheet& sheet, std::int64_t& remainingCells) {
    NumbersWorkbookPreview::Table table;
    table.name = sheet.name;
    std::int64_t columnCount = static_cast<std::int64_t>(sheet.columnWidths.size());
    // Rows can be longer than the list of widths, so the largest of these sizes sets the column
    // count.
    for (const auto& row : sheet.rows) columnCount = std::max(columnCount, static_cast<std::int64_t>(row.size()));
    const std::int64_t rowCount = static_cast<std::int64_t>(sheet.rows.size());
    const std::int64_t columns = std::min(columnLimit, columnCount);
    // With 1000 cells left and 30 columns, 1000 / 30 lets in 33 rows at most, which cost 990 and
    // leave 10 for the next sheet. max(1, columns) avoids a division by zero for a sheet with no
    // columns.
    const std::int64_t count = std::min({rowLimit, rowCount, std::max<std::int64_t>(remainingCells, 0) / std::max<std::int64_t>(1, columns)});
    // Short rows are charged at full width, so the budget is an upper bound on the cells kept.
    remainingCells -= count * columns;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto& row = sheet.rows[static_cast<std::size_t>(i)];
        const std::size_t kept = std::min(row.size(), static_cast<std::size_t>(columns));
        std::vector<std::string> texts;
        texts.reserve(kept);
        for (std::size_t j = 0; j < kept; ++j) texts.push_back(row[j].text);
        table.rows.push_back(std::move(texts));
        // Heights may be listed for fewer rows than exist; taking them only while they last keeps
        // heights[i] the height of row i.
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
            // With one header row and one header column, cells (0, 5) and (3, 0) are headers and
            // (3, 5) is not.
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
    // Cells refer to the style by name, so this key must equal the styleName set above.
    sheet.styles.emplace("header", header);
    return sheet;
}

std::filesystem::path NumbersWorkbookReader::cacheRoot() {
    return platform::appCacheRoot() / "Tessaril" / "NumbersNativePreviews-v1";
}

// Keys and value types here must be those decodePreview demands: an entry with a missing or
// differently typed field is refused, and read then converts the workbook again.
std::string NumbersWorkbookReader::encodePreview(const NumbersWorkbookPreview& preview) {
    nlohmann::json sheets = nlohmann::json::array();
    for (const auto& sheet : preview.sheets) {
        nlohmann::json tables = nlohmann::json::array();
        for (const auto& table : sheet.tables)
            tables.push_back({{"name", table.name},
                              {"rows", table.rows},
                              {"widths", table.widths},
                              {"heights", table.heights},
                              {"headerRows", table.headerRows},
                              {"headerColumns", table.headerColumns},
                              {"truncated", table.truncated}});
        sheets.push_back({{"name", sheet.name}, {"tables", std::move(tables)}});
    }
    return nlohmann::json{{"sheets", std::move(sheets)}}.dump();
}

namespace {

// This and the next three helpers throw on a missing key or a wrong type, and decodePreview turns
// the exception into no preview.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) throw std::invalid_argument("not an object");
    return object.at(key);
}

std::string textOf(const nlohmann::json& value) {
    if (!value.is_string()) throw std::invalid_argument("not a string");
    return value.get<std::string>();
}

std::vector<double> numbersOf(const nlohmann::json& value) {
    if (!value.is_array()) throw std::invalid_argument("not an array");
    std::vector<double> numbers;
    for (const auto& number : value) {
        if (!number.is_number()) throw std::invalid_argument("not a number");
        numbers.push_back(number.get<double>());
    }
    return numbers;
}

std::int64_t integerOf(const nlohmann::json& value) {
    if (!value.is_number_integer()) throw std::invalid_argument("not an integer");
    return value.get<std::int64_t>();
}

}  // namespace

// All or nothing: one bad field gives no preview, so a caller does not get a half-read workbook.
std::optional<NumbersWorkbookPreview> NumbersWorkbookReader::decodePreview(const std::string& json) {
    try {
        const auto root = nlohmann::json::parse(json);
        NumbersWorkbookPreview preview;
        const auto& sheets = member(root, "sheets");
        if (!sheets.is_array()) return std::nullopt;
        for (const auto& sheetValue : sheets) {
            NumbersWorkbookPreview::Sheet sheet;
            sheet.name = textOf(member(sheetValue, "name"));
            const auto& tables = member(sheetValue, "tables");
            if (!tables.is_array()) return std::nullopt;
            for (const auto& tableValue : tables) {
                NumbersWorkbookPreview::Table table;
                table.name = textOf(member(tableValue, "name"));
                const auto& rows = member(tableValue, "rows");
                if (!rows.is_array()) return std::nullopt;
                for (const auto& rowValue : rows) {
                    if (!rowValue.is_array()) return std::nullopt;
                    std::vector<std::string> row;
                    for (const auto& text : rowValue) row.push_back(textOf(text));
                    table.rows.push_back(std::move(row));
                }
                table.widths = numbersOf(member(tableValue, "widths"));
                table.heights = numbersOf(member(tableValue, "heights"));
                table.headerRows = integerOf(member(tableValue, "headerRows"));
                table.headerColumns = integerOf(member(tableValue, "headerColumns"));
                const auto& truncated = member(tableValue, "truncated");
                if (!truncated.is_boolean()) return std::nullopt;
                table.truncated = truncated.get<bool>();
                sheet.tables.push_back(std::move(table));
            }
            preview.sheets.push_back(std::move(sheet));
        }
        return preview;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// The layout (of `layoutPages` pages, as its caller has already counted them) cut into one PDF per sheet
// beside it, when it has exactly one page per sheet; empty when not, or when a page cannot be copied.
std::vector<std::filesystem::path> sheetPagesOf(const std::filesystem::path& layout, int layoutPages, std::size_t sheets,
                                                const std::stop_token& stop) {
    std::vector<std::filesystem::path> pages;
    // Page i can stand for sheet i only if the counts agree; 3 sheets laid out on 4 pages give an
    // empty list.
    if (layoutPages != static_cast<int>(sheets)) return pages;
    for (std::size_t i = 0; i < sheets; ++i) {
        platform::throwIfCancelled(stop);
        auto target = layout.parent_path() / (layout.stem().string() + "-sheet-" + std::to_string(i) + ".pdf");
        std::error_code error;
        // A page cut by an earlier read is used again, which works because copyPDFPage gives the
        // final name only to a finished file. One failed copy drops the whole list, so a list that
        // is not empty has one entry per sheet.
        if (!std::filesystem::exists(target, error) && !NumbersWorkbookReader::copyPDFPage(layout, static_cast<int>(i), target))
            return {};
        pages.push_back(std::move(target));
    }
    return pages;
}

}  // namespace

NumbersWorkbookReader::Result NumbersWorkbookReader::read(const std::filesystem::path& url, const std::stop_token& stop) {
    using Failure = LibreOfficeSpreadsheetReader::Failure;
    // The key is the content, so a renamed or moved file finds its entry and an edited one does
    // not.
    const std::string hash = fileSHA256Hex(url, stop);
    const auto folder = cacheRoot() / hash;
    const auto cachedJSON = folder / "workbook.json";
    const auto cachedPDF = folder / "workbook.pdf";

    // A cache entry for this content answers alone: a preview with sheets and a layout with pages.
    try {
        if (auto cached = decodePreview(readFileBytes(cachedJSON, LibreOfficeSpreadsheetReader::xmlByteLimit));
            cached && !cached->sheets.empty()) {
            if (const int layoutPages = pdfPageCount(cachedPDF).value_or(0); layoutPages >= 1) {
                Result result{std::move(*cached), cachedPDF, {}};
                result.sheetPDFs = sheetPagesOf(cachedPDF, layoutPages, result.workbook.sheets.size(), stop);
                return result;
            }
        }
    } catch (const platform::CancellationError&) {
        // Kept apart from the handler below, so a cancellation ends the call and does not lead to
        // a conversion.
        throw;
    } catch (const std::exception&) {
        // No usable entry: convert.
    }

    const auto executable = locateSofficeExecutable();
    if (!executable) throw Failure(Failure::Case::unavailable);
    // Read once, so both converter steps of this call get the same limits even if the setting
    // changes meanwhile.
    const OfficeRunLimits limits{converterTimeLimit(), converterPollInterval};
    Result result;
    std::int64_t remainingCells = workbookCellLimit;
    for (const auto& sheet : LibreOfficeSpreadsheetReader::readSheets(url, stop, limits))
        result.workbook.sheets.push_back({sheet.name, {tableOf(sheet, remainingCells)}});
    if (result.workbook.sheets.empty()) throw Failure(Failure::Case::invalidDocument);

    // The layout; a workbook the converter cannot lay out is shown as its grid alone, and nothing is kept,
    // so the next opening tries again.
    // The layout file is counted where the converter wrote it and, with pages, moved into the entry whatever
    // its size: first under a temporary name, then renamed, so the entry's name never holds a partial file.
    // The layout first, the preview second: an entry whose preview is present always has its layout.
    int layoutPages = 0;
    // The random part keeps two reads of the same content from writing one temporary file, and
    // sharing the entry's folder lets the later rename stay on one file system.
    const auto staging = folder / ("." + platform::randomUUID() + ".pdf.partial");
    // Clears the temporary file when a step below throws. After the rename the path no longer
    // exists, and remove then does nothing.
    struct StagingRemover {
        std::filesystem::path path;
        ~StagingRemover() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } stagingRemover{staging};
    convertWithOffice(*executable, url, spreadsheetLayoutFilter, "pdf", "Tessaril-Numbers-", true, stop,
                      [&](const std::filesystem::path& output) {
                          layoutPages = pdfPageCount(output).value_or(0);
                          if (layoutPages < 1) return;
                          // The entry folder is made only once there is a layout with pages, so a
                          // failed layout creates none.
                          platform::makePrivateFolder(folder, platform::appCacheRoot());
                          movePrivately(output, staging);
                      },
                      limits);
    if (layoutPages < 1) return result;
    std::filesystem::rename(staging, cachedPDF);
    platform::writeFileAtomically(cachedJSON, encodePreview(result.workbook), platform::privateFileMode);
    result.pdfURL = cachedPDF;
    // The file just moved is the one counted above: it is not opened again to count it.
    result.sheetPDFs = sheetPagesOf(cachedPDF, layoutPages, result.workbook.sheets.size(), stop);
    return result;
}

// No value means the file could not be read as a PDF; read treats that like zero pages.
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

// pageIndex counts from 0, and one out of range gives false. The page is written to a .part file
// and renamed when complete, so target does not appear half written; an exception removes the
// .part file and gives false.
bool NumbersWorkbookReader::copyPDFPage(const std::filesystem::path& pdf, int pageIndex, const std::filesystem::path& target) {
    const auto partial = target.parent_path() / (target.filename().string() + ".part");
    try {
        // source has to live until write has run, as qpdf may read the copied page's streams from
        // it only then.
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
