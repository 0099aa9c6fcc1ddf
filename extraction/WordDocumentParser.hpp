#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extraction/DocumentParsing.hpp"
#include "extraction/PageAnalysis.hpp"
#include "extraction/TextQuality.hpp"

// Word documents (doc, docx) read along up to four routes — the converter's XHTML, its plain text, the
// package's own text (docx) and the converter's PDF — each kept as a candidate; the policy
// "word-quality-policy-v1" chooses one or refuses the document.
namespace tessaril::extraction {

class WordDocumentParser final : public DocumentParser {
public:
    class WordError : public TessarilLocalizedError {
    public:
        enum class Case { noBody, summaryQuality };
        explicit WordError(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        std::string localizedDescription() const override;
        bool operator==(const WordError& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    struct Block {
        std::string kind;  // "heading", "paragraph", "table_row", "table_cell"
        std::string text;
        bool operator==(const Block&) const = default;
    };
    struct Candidate {
        std::string source;
        std::vector<Block> blocks;
        std::optional<std::int64_t> pageCount;
    };

    WordDocumentParser(std::string kind = "libreoffice_word", std::string version = "1.0.0")
        : DocumentParser(std::move(kind), std::move(version)) {}
    bool canParse(std::string_view fileExtension) const override {
        return fileExtension == "doc" || fileExtension == "docx";
    }
    DocumentParseOutput parse(const VaultItem& item, const std::filesystem::path& fileURL,
                              const ParseContext& context) const override;

    // Candidate builders.
    static std::string blocksText(const std::vector<Block>& blocks);
    static Candidate textCandidate(const std::string& text, const std::string& source);
    static std::vector<Block> xhtmlBlocks(const std::string& xhtml);
    // Reads a page image's text lines in order, with their confidences.
    using PageRecognizer = std::function<std::vector<RecognizedObservation>(const Bitmap&, const std::stop_token&)>;
    // One paragraph per sound page of the converted PDF; weak pages are read by `recognize` (the text
    // recogniser when none is given). Throws WordError noBody, or platform::CancellationError.
    static Candidate pdfCandidate(const std::filesystem::path& pdf, const std::stop_token& stop,
                                  const PageRecognizer& recognize = {});
    // The policy: the chosen candidate's index, or nothing.
    static std::optional<size_t> choose(const std::vector<Candidate>& candidates);
};

}  // namespace tessaril::extraction
