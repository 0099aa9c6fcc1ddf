#pragma once

#include "extraction/DocumentParsing.hpp"
#include "extraction/PageAnalysis.hpp"
#include "extraction/SpreadsheetReader.hpp"

// Pictures read by text recognition, Pages documents read through their PDF export, and Numbers workbooks
// read through the converter's flat spreadsheet XML.
namespace tessaril::extraction {

// Decodes PNG, JPEG and TIFF (Leptonica) and HEIC (libheif) into RGB; platform::FileError (corrupt file)
// when the picture cannot be decoded.
Bitmap decodePicture(const std::filesystem::path& path);

class VisionImageDocumentParser final : public DocumentParser {
public:
    static constexpr std::string_view structuredJSON = R"({"pages":[{"index":0,"source":"ocr"}]})";
    VisionImageDocumentParser(std::string kind = "vision_image_ocr", std::string version = "1.0.0")
        : DocumentParser(std::move(kind), std::move(version)) {}
    bool canParse(std::string_view e) const override {
        return e == "png" || e == "jpg" || e == "jpeg" || e == "heic" || e == "tiff" || e == "tif";
    }
    DocumentParseOutput parse(const VaultItem& item, const std::filesystem::path& fileURL,
                              const ParseContext& context) const override;
};

// The PDF rendering of a Pages document (converter cache "PagesLibreOfficePreviews").
std::filesystem::path convertPagesDocumentToPDF(const std::filesystem::path& document, const std::stop_token& stop = {});

class PagesDocumentParser final : public DocumentParser {
public:
    PagesDocumentParser(std::string kind = "pages_pdf_vision", std::string version = "1.0.0")
        : DocumentParser(std::move(kind), std::move(version)) {}
    bool canParse(std::string_view e) const override { return e == "pages"; }
    DocumentParseOutput parse(const VaultItem& item, const std::filesystem::path& fileURL,
                              const ParseContext& context) const override;
    bool reportsPageProgress() const override { return true; }
};

class NumbersDocumentParser final : public DocumentParser {
public:
    class ExtractionError : public TessarilLocalizedError {
    public:
        enum class Case { unavailable, invalidExport, tooLarge, noTables, noData };
        explicit ExtractionError(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        std::string localizedDescription() const override;
        bool operator==(const ExtractionError& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    // The extraction shape of a workbook: sheets of tables of cell texts.
    using Sheet = SpreadsheetTextSheet;
    using Table = SpreadsheetTable;

    NumbersDocumentParser(std::string kind = "numbers_structured", std::string version = "1.0.0")
        : DocumentParser(std::move(kind), std::move(version)) {}
    bool canParse(std::string_view e) const override { return e == "numbers"; }
    DocumentParseOutput parse(const VaultItem& item, const std::filesystem::path& fileURL,
                              const ParseContext& context) const override;
    // The overview lines of the sheets (before record assembly).
    static std::string overviewText(const std::vector<SpreadsheetTextSheet>& sheets);
};

}  // namespace tessaril::extraction
