#include "extraction/PdfDocumentParser.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "extraction/ContentHash.hpp"
#include "extraction/PageAnalysis.hpp"
#include "extraction/PdfSupport.hpp"
#include "extraction/TextQuality.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"

namespace tessaril::extraction {
namespace {

bool usable(const TextQualityMetrics& m) { return isSound(m); }
bool good(const TextQualityMetrics& m) {
    return m.characters >= 80 && m.printable >= 0.85 && m.replacement <= 0.01 && m.score >= 75;
}

double weightedConfidence(const std::vector<RecognizedObservation>& observations) {
    double weighted = 0, total = 0;
    for (const auto& o : observations) {
        const double weight = std::max<double>(static_cast<double>(text::characterCount(o.text)), 1.0);
        weighted += weight * o.confidence;
        total += weight;
    }
    return total > 0 ? weighted / total : 0.0;
}

struct PageResult {
    nlohmann::json record;
    std::string selected;
    std::string source;
};

}  // namespace

std::string PDFKitDocumentParser::PDFError::localizedDescription() const {
    switch (case_) {
        case Case::encrypted: return localizedMessage("PDF 已加密，解锁后才能生成摘要。");
        case Case::empty: return localizedMessage("PDF 没有可识别的正文。");
        case Case::insufficientText: return localizedMessage("PDF 正文提取不完整，暂不能生成可信摘要。");
        case Case::complexLayout:
            return localizedMessage("PDF 存在复杂版式；Docling 高质量解析尚未接入，暂不能生成可信摘要。");
    }
    return {};
}

DocumentParseOutput PDFKitDocumentParser::runPdfRoute(const VaultItem& item, const std::filesystem::path& fileURL,
                                                      const std::string& kind, const std::string& version,
                                                      const ParseContext& context) {
    const std::string fileHash = fileSHA256Hex(fileURL);
    const auto pdf = PdfFile::open(fileURL);
    if (!pdf) throw platform::FileError(platform::FileError::Kind::corruptFile, fileURL, "not a readable PDF");
    if (pdf->isLocked()) throw PDFError(PDFError::Case::encrypted);
    const int pageCount = pdf->pageCount();
    if (pageCount <= 0) throw PDFError(PDFError::Case::empty);

    std::vector<PageResult> pages;
    nlohmann::json layoutRisks = nlohmann::json::array();
    int blankPages = 0;
    bool usedRecognition = false;

    for (int i = 0; i < pageCount; ++i) {
        platform::throwIfCancelled(context.stop);
        if (context.pageProgress) context.pageProgress("PDFKit", i + 1, pageCount);
        PageResult result;
        const auto page = pdf->page(i);
        if (!page) {
            result.record = {{"index", i}, {"source", "unresolved"}, {"reason", "missing_page"}};
            result.source = "unresolved";
            pages.push_back(std::move(result));
            continue;
        }
        const PdfPageContent content = page->content();
        const std::string layer = text::trimWhitespaceAndNewlines(content.text);
        if (auto risk = pageLayoutRisk(content.mediaBox, content.lines, layer))
            layoutRisks.push_back({{"index", i}, {"kind", *risk}});
        const auto layerMetrics = measureTextQuality(layer);
        result.record = {{"index", i}, {"pdfkit", layerMetrics.jsonObject()}};

        std::optional<TextQualityMetrics> chosenMetrics;
        if (!good(layerMetrics)) {
            if (context.pageProgress) context.pageProgress("Vision OCR", i + 1, pageCount);
            const Bitmap image = page->render(recognitionImageWidth, recognitionImageHeight);
            if (!image.empty()) {
                const auto observations = recognizeTextObservations(image, context.stop);
                std::vector<std::string> texts;
                for (const auto& o : observations) texts.push_back(o.text);
                const std::string recognised = text::join(texts, "\n");
                const auto recognisedMetrics = measureTextQuality(recognised);
                const double confidence = weightedConfidence(observations);
                result.record["ocr"] = recognisedMetrics.jsonObject();
                result.record["vision_confidence"] = confidence;
                if (usable(recognisedMetrics) && confidence >= 0.6) {
                    bool choose = true;
                    if (usable(layerMetrics))
                        choose = recognisedMetrics.score >= layerMetrics.score + 15 &&
                                 static_cast<double>(recognisedMetrics.characters) >=
                                     1.2 * static_cast<double>(layerMetrics.characters);
                    if (choose) {
                        result.source = "ocr";
                        result.selected = recognised;
                        chosenMetrics = recognisedMetrics;
                        usedRecognition = true;
                    }
                }
            }
        }
        if (!chosenMetrics) {
            result.selected = layer;
            chosenMetrics = layerMetrics;
            if (usable(layerMetrics)) {
                result.source = "content";
            } else {
                const auto ratio = inkRatio(page->render(200, 260));
                if (ratio) result.record["ink_ratio"] = *ratio;
                if (ratio && *ratio < 0.005 && layerMetrics.characters < 20) {
                    result.source = "blank";
                    ++blankPages;
                } else {
                    result.source = "unresolved";
                }
            }
        }
        result.record["source"] = result.source;
        result.record["selected"] = chosenMetrics->jsonObject();
        pages.push_back(std::move(result));
    }

    // Running headers and footers: lines found on at least half of the pages of a document of 4 or more.
    std::set<std::string> repeated;
    if (pageCount >= 4) {
        std::map<std::string, int> counts;
        for (const auto& page : pages) {
            std::set<std::string> onThisPage;
            for (const auto& piece : text::splitLines(page.selected)) {
                const std::string line = text::trimWhitespaceAndNewlines(piece);
                if (!line.empty() && text::characterCount(line) <= 120) onThisPage.insert(line);
            }
            for (const auto& line : onThisPage) ++counts[line];
        }
        for (const auto& [line, count] : repeatedLines(counts, pageCount)) repeated.insert(line);
    }

    int weakPages = 0;
    std::int64_t effectiveCharacters = 0;
    std::vector<std::string> scoringTexts;
    for (auto& page : pages) {
        std::vector<std::string> kept;
        for (const auto& piece : text::splitLines(page.selected)) {
            const std::string line = text::trimWhitespaceAndNewlines(piece);
            if (!repeated.count(line) || line.empty()) kept.push_back(line);
        }
        const std::string scoring = text::join(kept, "\n");
        const auto metrics = measureTextQuality(scoring);
        page.record["scoring"] = metrics.jsonObject();
        if (page.source != "blank" && !usable(metrics)) ++weakPages;
        effectiveCharacters += metrics.characters;
        scoringTexts.push_back(scoring);
    }

    const int effectivePages = pageCount - blankPages;
    if (effectivePages < 1) throw PDFError(PDFError::Case::empty);
    bool enough;
    if (pageCount > 2)
        enough = effectiveCharacters >= 120 &&
                 static_cast<double>(weakPages) / static_cast<double>(effectivePages) <= 0.1;
    else
        enough = effectiveCharacters >= 40 && weakPages == 0;
    if (!enough) throw PDFError(PDFError::Case::insufficientText);
    const auto overall = measureTextQuality(text::join(scoringTexts, "\n"));
    if (!(overall.printable >= 0.85 && overall.replacement <= 0.01)) throw PDFError(PDFError::Case::insufficientText);
    if (!layoutRisks.empty()) throw PDFError(PDFError::Case::complexLayout);
    if (fileSHA256Hex(fileURL) != fileHash) throw platform::CancellationError();

    std::vector<std::string> blocks;
    nlohmann::json pageRecords = nlohmann::json::array();
    for (int i = 0; i < pageCount; ++i) {
        blocks.push_back("[Page " + std::to_string(i + 1) + "]\n" + pages[i].selected);
        pageRecords.push_back(pages[i].record);
    }
    nlohmann::json structure = {
        {"policy", "pdf-quality-policy-v1"},
        {"file_sha256", fileHash},
        {"pages", pageRecords},
        {"effective_pages", effectivePages},
        {"unresolved_pages", weakPages},
        {"effective_characters", effectiveCharacters},
        {"layout_risks", layoutRisks},
        {"repeated_lines_excluded_from_scoring", std::vector<std::string>(repeated.begin(), repeated.end())},
    };
    const double score = std::clamp(1.0 - static_cast<double>(weakPages) / static_cast<double>(effectivePages), 0.0, 1.0);
    DocumentParseOutput output;
    output.document = assembleParsedDocument(item, kind, version, text::join(blocks, "\n\n"), pageCount, score,
                                             compactJSON(structure));
    if (usedRecognition) output.fallbackReason = "pdfkit_low_quality_used_vision";
    return output;
}

}  // namespace tessaril::extraction
