/*
 * Extracts text from pictures, Pages documents and Numbers spreadsheets. Pictures are decoded into
 * a packed RGB bitmap and passed to text recognition, Pages documents are converted to PDF and
 * follow the PDF route, and spreadsheets are read as tables that yield a short overview and a full
 * JSON structure. The two document parsers hash the source before they start and again after
 * reading, and throw the cancellation error when the hashes differ, so a stored hash belongs to a
 * source that had the same content at both checks.
 */
#include "extraction/OtherDocumentParsers.hpp"

#include <algorithm>
#include <memory>

#include <unistd.h>

#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <nlohmann/json.hpp>

#include "extraction/ContentHash.hpp"
#include "extraction/OfficeConverter.hpp"
#include "extraction/PdfDocumentParser.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"

namespace tessaril::extraction {
namespace {

[[noreturn]] void corruptPicture(const std::filesystem::path& path) {
    throw platform::FileError(platform::FileError::Kind::corruptFile, path, "the picture cannot be decoded");
}

// Each libheif object gets its guard once the call that made it has succeeded, so a later failure
// releases what exists so far. The guards run in reverse order: image, handle, context.
Bitmap decodeHeic(const std::filesystem::path& path) {
    heif_context* context = heif_context_alloc();
    std::unique_ptr<heif_context, decltype(&heif_context_free)> contextGuard(context, &heif_context_free);
    if (heif_context_read_from_file(context, path.c_str(), nullptr).code != heif_error_Ok) corruptPicture(path);
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok) corruptPicture(path);
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handleGuard(handle, &heif_image_handle_release);
    heif_image* image = nullptr;
    // Asking for interleaved RGB makes libheif convert from the file's own colour format, so the
    // copy below can rely on one plane with three bytes per pixel.
    if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code != heif_error_Ok)
        corruptPicture(path);
    std::unique_ptr<heif_image, decltype(&heif_image_release)> imageGuard(image, &heif_image_release);
    int stride = 0;
    const uint8_t* data = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    Bitmap bitmap;
    bitmap.width = heif_image_get_width(image, heif_channel_interleaved);
    bitmap.height = heif_image_get_height(image, heif_channel_interleaved);
    // Must come before the resize, where a negative size cast to size_t would become an enormous
    // allocation.
    if (!data || bitmap.width <= 0 || bitmap.height <= 0) corruptPicture(path);
    // The cast comes first so that the product is computed in size_t; 50000 by 50000 pixels need
    // 7.5 billion bytes, more than an int holds.
    bitmap.rgb.resize(static_cast<size_t>(bitmap.width) * bitmap.height * 3);
    // Rows are copied one at a time because the decoder may pad them, while Bitmap has no gaps.
    // With a width of 5 and a stride of 16, row 2 starts at byte 32 in the source and at byte 30
    // in the target.
    for (int y = 0; y < bitmap.height; ++y)
        std::copy_n(data + static_cast<size_t>(y) * stride, bitmap.width * 3, &bitmap.rgb[static_cast<size_t>(y) * bitmap.width * 3]);
    return bitmap;
}

// Empty cells are left out, but the others keep their column number: the cells "A", "" and "C" are
// labelled 1 and 3. Labels and separator follow the current language, so the same table can give
// different text under another language.
std::string renderCells(const std::vector<std::string>& cells) {
    std::vector<std::string> rendered;
    const std::string code = L10n::currentLanguageCode();
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].empty()) continue;
        const std::vector<std::string> arguments{std::to_string(i + 1), cells[i]};
        rendered.push_back(L10n::fillPlaceholders(L10n::localizedTemplate("file.tableColumn", code, arguments), arguments));
    }
    return text::join(rendered, L10n::localizedString("file.tableSeparator", code));
}

std::string formatted(const char* key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments);
}

}  // namespace

Bitmap decodePicture(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A picture that cannot be loaded, for whatever reason, is reported as unreadable.
    std::error_code error;
    // The overload with an error code does not throw for a missing or inaccessible path, so these
    // cases end in the same error as a damaged picture.
    if (!std::filesystem::is_regular_file(path, error)) corruptPicture(path);
    if (extension == ".heic") return decodeHeic(path);
    Pix* source = pixRead(path.c_str());
    if (!source) corruptPicture(path);
    // Brings palette, grey and one-bit pictures to one 32-bit word per pixel, the layout the loop
    // below reads. The result is held separately from the source, so the source can be released
    // before the result is checked.
    Pix* rgb = pixConvertTo32(source);
    pixDestroy(&source);
    if (!rgb) corruptPicture(path);
    Bitmap bitmap;
    bitmap.width = static_cast<int>(pixGetWidth(rgb));
    bitmap.height = static_cast<int>(pixGetHeight(rgb));
    bitmap.rgb.resize(static_cast<size_t>(bitmap.width) * bitmap.height * 3);
    const l_uint32* data = pixGetData(rgb);
    const int wpl = pixGetWpl(rgb);
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            l_int32 r, g, b;
            // Leptonica's own accessor takes the channels out of the word, so the code does not
            // depend on the machine's byte order. The target has no row padding: in a picture 4
            // pixels wide, the pixel at x 1, y 2 starts at byte (2 * 4 + 1) * 3 = 27.
            extractRGBValues(data[y * wpl + x], &r, &g, &b);
            auto* target = &bitmap.rgb[(static_cast<size_t>(y) * bitmap.width + x) * 3];
            target[0] = static_cast<uint8_t>(r);
            target[1] = static_cast<uint8_t>(g);
            target[2] = static_cast<uint8_t>(b);
        }
    }
    // The pixel data belongs to this Pix, so it can be released only after the copy.
    pixDestroy(&rgb);
    return bitmap;
}

DocumentParseOutput VisionImageDocumentParser::parse(const VaultItem& item, const std::filesystem::path& fileURL,
                                                     const ParseContext& context) const {
    const Bitmap bitmap = decodePicture(fileURL);
    if (bitmap.empty()) corruptPicture(fileURL);
    const std::string recognised = recognizeText(bitmap, context.stop);
    // Serves only to tell whether anything was recognised: the score is 0.0 for blank text and
    // 0.85 otherwise, while the document receives the text as recognised. A picture without text
    // is therefore a valid result and not an error.
    const std::string trimmed = text::trimWhitespaceAndNewlines(text::normalizeNewlines(recognised));
    DocumentParseOutput output;
    output.document = assembleParsedDocument(item, kind(), version(), recognised, 1, trimmed.empty() ? 0.0 : 0.85,
                                             std::string(structuredJSON));
    output.fallbackReason = "image_requires_ocr";
    return output;
}

std::filesystem::path convertPagesDocumentToPDF(const std::filesystem::path& document, const std::stop_token& stop) {
    // Checked first, so that an unreadable source is reported as a file error before a conversion
    // is started.
    if (::access(document.c_str(), R_OK) != 0)
        throw std::filesystem::filesystem_error("the document cannot be read", document,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    // PagesDocumentParser::parse searches the resulting path for this same folder name to fill in
    // the converter field, so the two must be changed together.
    return WordPDFPreviewConverter::convertedPDF(document, "PagesLibreOfficePreviews", "pdf:writer_pdf_Export", stop);
}

DocumentParseOutput PagesDocumentParser::parse(const VaultItem& item, const std::filesystem::path& fileURL,
                                               const ParseContext& context) const {
    const std::string fileHash = fileSHA256Hex(fileURL);
    const auto pdf = convertPagesDocumentToPDF(fileURL, context.stop);
    // A stop request that came in during the conversion takes effect here, before the PDF route
    // begins.
    platform::throwIfCancelled(context.stop);
    // The kind and version given here go to the inner PDF result. Of that result only the text,
    // page count, score, structure and fallback reason are used; the final document carries this
    // parser's own kind and version.
    const auto pdfOutput = PDFKitDocumentParser::runPdfRoute(item, pdf, "pdfkit_vision", "2.0.0", context);
    const std::string exportHash = fileSHA256Hex(pdf);
    // A source that changed during the work counts as a cancellation and not as a parse failure.
    // Without this check the text could come from one state of the file and the recorded hash from
    // another.
    if (fileSHA256Hex(fileURL) != fileHash) throw platform::CancellationError();
    nlohmann::json structure = nlohmann::json::object();
    if (pdfOutput.document.structuredJSON) {
        // With exceptions turned off, invalid JSON gives a discarded value. That and anything
        // other than an object are ignored, because the string keys assigned below need an object.
        auto parsed = nlohmann::json::parse(*pdfOutput.document.structuredJSON, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) structure = std::move(parsed);
    }
    // These keys are set after the PDF route's structure has been taken over, so they replace
    // entries of the same name in it.
    structure["policy"] = "pages-quality-policy-v1";
    structure["file_sha256"] = fileHash;
    structure["export_pdf_sha256"] = exportHash;
    structure["source_kind"] = "pages_export_pdf";
    structure["converter"] = pdf.string().find("PagesLibreOfficePreviews") != std::string::npos ? "libreoffice" : "pages";
    DocumentParseOutput output;
    output.document = assembleParsedDocument(item, kind(), version(), pdfOutput.document.plainText,
                                             pdfOutput.document.pageCount,
                                             std::clamp(pdfOutput.document.qualityScore, 0.0, 1.0), compactJSON(structure));
    output.fallbackReason = pdfOutput.fallbackReason;
    return output;
}

std::string NumbersDocumentParser::ExtractionError::localizedDescription() const {
    switch (case_) {
        case Case::unavailable:
            return localizedMessage("当前设备没有可用的 LibreOffice 转换器。此预览仍在验证阶段，可用默认应用打开文档。");
        case Case::invalidExport: return localizedMessage("Numbers 表格结构提取不完整，暂不能生成可信摘要。");
        case Case::tooLarge: return localizedMessage("表格超出当前完整读取上限，暂不能生成完整摘要。");
        case Case::noTables: return localizedMessage("文件中没有可读取的工作表或表格。");
        case Case::noData: return localizedMessage("表格没有可用于摘要的内容。");
    }
    return {};
}

// Builds a digest, not the full content: for each table a heading, the header rows, the number of
// filled cells and at most three sample rows. The complete rows go into the JSON that parse
// builds.
std::string NumbersDocumentParser::overviewText(const std::vector<SpreadsheetTextSheet>& sheets) {
    const std::string code = L10n::currentLanguageCode();
    std::vector<std::string> lines;
    for (size_t s = 0; s < sheets.size(); ++s) {
        lines.push_back("[Sheet " + std::to_string(s + 1) + "] " + sheets[s].name);
        for (size_t t = 0; t < sheets[s].tables.size(); ++t) {
            const auto& table = sheets[s].tables[t];
            lines.push_back(formatted("file.tableOverview", {std::to_string(t + 1), table.name, std::to_string(table.rowCount),
                                                             std::to_string(table.columnCount)}));
            // At least one row is treated as a header, even when the table declares none, and no
            // more than exist. A declared count of 0 with ten rows gives 1, a count of 2 with one
            // row gives 1, and an empty table gives 0.
            const size_t headerRows = std::min(static_cast<size_t>(std::max(table.headerRowCount, 1)), table.rows.size());
            for (size_t r = 0; r < headerRows; ++r)
                lines.push_back(L10n::localizedString("file.tableHeaderPrefix", code) + renderCells(table.rows[r]));
            long filled = 0;
            for (const auto& row : table.rows)
                for (const auto& cell : row) filled += cell.empty() ? 0 : 1;
            lines.push_back(formatted("file.nonemptyCells", {std::to_string(filled)}));
            int samples = 0;
            // Blank rows do not use up the three samples, and the printed number is the row's
            // place in the table. With one header row and a blank second row, the first sample is
            // labelled row 3.
            for (size_t r = headerRows; r < table.rows.size() && samples < 3; ++r) {
                const auto& row = table.rows[r];
                if (std::all_of(row.begin(), row.end(), [](const std::string& c) { return c.empty(); })) continue;
                lines.push_back(formatted("file.tableRow", {std::to_string(r + 1)}) + renderCells(row));
                ++samples;
            }
        }
    }
    return text::join(lines, "\n");
}

DocumentParseOutput NumbersDocumentParser::parse(const VaultItem& item, const std::filesystem::path& fileURL,
                                                 const ParseContext& context) const {
    const std::string fileHash = fileSHA256Hex(fileURL);
    // The reader's failures (no converter, failed conversion, invalid document, too large) pass on unchanged.
    const std::vector<SpreadsheetTextSheet> sheets = LibreOfficeSpreadsheetReader::readTextSheets(fileURL, context.stop);
    platform::throwIfCancelled(context.stop);
    if (fileSHA256Hex(fileURL) != fileHash) throw platform::CancellationError();
    long tables = 0, filled = 0;
    for (const auto& sheet : sheets) {
        tables += static_cast<long>(sheet.tables.size());
        for (const auto& table : sheet.tables)
            for (const auto& row : table.rows)
                for (const auto& cell : row) filled += cell.empty() ? 0 : 1;
    }
    // The order decides the message: a file without tables has no filled cells either, so the
    // second check alone would report missing data instead of missing tables.
    if (tables < 1) throw ExtractionError(ExtractionError::Case::noTables);
    if (filled < 1) throw ExtractionError(ExtractionError::Case::noData);
    // Keeps every row, blank ones and header rows included, so the tables can be rebuilt from the
    // structure although the text shows only samples.
    nlohmann::json sheetsJSON = nlohmann::json::array();
    for (const auto& sheet : sheets) {
        nlohmann::json tablesJSON = nlohmann::json::array();
        for (const auto& table : sheet.tables)
            tablesJSON.push_back({{"name", table.name},
                                  {"rowCount", table.rowCount},
                                  {"columnCount", table.columnCount},
                                  {"headerRowCount", table.headerRowCount},
                                  {"rows", table.rows}});
        sheetsJSON.push_back({{"name", sheet.name}, {"tables", tablesJSON}});
    }
    const nlohmann::json structure = {{"policy", "numbers-quality-policy-v1"},
                                      {"file_sha256", fileHash},
                                      {"source", "libreoffice_flat_spreadsheet"},
                                      {"sheet_count", sheets.size()},
                                      {"table_count", tables},
                                      {"nonempty_cells", filled},
                                      {"sheets", sheetsJSON}};
    // The score is a fixed 0.9 with no branch for blank content, because a file without a filled
    // cell has already been rejected above. Spreadsheets have no page count here.
    DocumentParseOutput output;
    output.document = assembleParsedDocument(item, kind(), version(), overviewText(sheets), std::nullopt, 0.9,
                                             compactJSON(structure));
    return output;
}

}  // namespace tessaril::extraction
