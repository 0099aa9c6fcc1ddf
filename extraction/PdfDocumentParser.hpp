#pragma once

#include "extraction/DocumentParsing.hpp"

// The PDF route: each page's text layer, recognition of weak pages from a rendered image, a per-page choice
// of text, running headers and footers left out of the scoring, and the acceptance policy
// "pdf-quality-policy-v1" whose measurements go into the document's structure record.
namespace tessaril::extraction {

class PDFKitDocumentParser final : public DocumentParser {
public:
    class PDFError : public TessarilLocalizedError {
    public:
        enum class Case { encrypted, empty, insufficientText, complexLayout };
        explicit PDFError(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        std::string localizedDescription() const override;

    private:
        Case case_;
    };

    PDFKitDocumentParser(std::string kind = "pdfkit_vision", std::string version = "2.0.0")
        : DocumentParser(std::move(kind), std::move(version)) {}
    bool canParse(std::string_view fileExtension) const override { return fileExtension == "pdf"; }
    DocumentParseOutput parse(const VaultItem& item, const std::filesystem::path& fileURL,
                              const ParseContext& context) const override {
        return runPdfRoute(item, fileURL, kind(), version(), context);
    }
    bool reportsPageProgress() const override { return true; }

    // The route itself, also run by the Pages route on its exported PDF.
    static DocumentParseOutput runPdfRoute(const VaultItem& item, const std::filesystem::path& fileURL,
                                           const std::string& kind, const std::string& version,
                                           const ParseContext& context);
};

// Recognition image of a page: fits 2000 × 2600; blankness thumbnail: fits 200 × 260.
inline constexpr int recognitionImageWidth = 2000;
inline constexpr int recognitionImageHeight = 2600;

}  // namespace tessaril::extraction
