#include "extraction/PdfDocumentParser.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "extraction/ContentHash.hpp"
#include "extraction/PageAnalysis.hpp"
#include "extraction/PdfSupport.hpp"
#include "extraction/RecognizedPageCache.hpp"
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


// Recognises the weak pages of one parse on background workers while the route walks the pages in order.
// Each page is recognised once: a page kept by an earlier, cut-off parse of the same file is taken from the
// cache; the others are rendered one at a time (Poppler is not shared between threads, so every use of the
// document, the route's own included, holds `documentLock()`) and recognised on as many workers as the device
// allows, each page kept in the cache as soon as it is done. Pages are handed out in page order, so when a
// page fails every earlier page is already in a worker's hands and still finishes. The workers stop when the
// parse is cancelled, after a failure, and when the object is destroyed (it joins them).
class WeakPageRecognizer {
public:
    struct Outcome {
        bool finished = false;
        bool rendered = false;  // an image was there to recognise
        std::optional<PageRecognition> recognition;
        std::exception_ptr error;
    };

    WeakPageRecognizer(const PdfFile& pdf, const std::vector<int>& weak, const std::string& fileHash,
                       const ParseContext& context)
        : pdf_(pdf), fileHash_(fileHash), context_(context),
          forwardStop_(context.stop, [this] {
              stop_.request_stop();
              std::lock_guard guard(mutex_);
              changed_.notify_all();
          }) {
        for (int index : weak) {
            Outcome& outcome = outcomes_[index];
            if (context.recognizedPages) {
                if (auto kept = context.recognizedPages->load(fileHash, index)) {
                    outcome.finished = outcome.rendered = true;
                    outcome.recognition = std::move(*kept);
                    continue;
                }
            }
            pending_.push_back(index);
        }
        if (pending_.empty()) return;
        const platform::DeviceConditions& conditions =
            context.deviceConditions ? *context.deviceConditions : platform::systemDeviceConditions();
        int workers = recognitionWorkerCount(conditions, availableProcessorCount(), static_cast<int>(pending_.size()));
        if (context.maximumRecognitionWorkers)
            workers = std::max(1, std::min(workers, *context.maximumRecognitionWorkers));
        for (int k = 0; k < workers; ++k) threads_.emplace_back([this] { work(); });
    }
    WeakPageRecognizer(const WeakPageRecognizer&) = delete;
    WeakPageRecognizer& operator=(const WeakPageRecognizer&) = delete;
    ~WeakPageRecognizer() {
        stop_.request_stop();
        threads_.clear();  // joins
    }

    std::mutex& documentLock() { return mutex_; }

    // Waits until the weak page's recognition is finished; a cancelled parse throws a cancellation error.
    Outcome take(int index) {
        std::unique_lock lock(mutex_);
        Outcome& outcome = outcomes_.at(index);
        changed_.wait(lock, [&] { return outcome.finished || context_.stop.stop_requested(); });
        if (!outcome.finished) throw platform::CancellationError();
        return std::move(outcome);
    }

private:
    void work() {
        while (true) {
            int index;
            Bitmap image;
            {
                std::lock_guard guard(mutex_);
                if (failed_ || next_ >= pending_.size() || stop_.stop_requested()) return;
                index = pending_[next_++];
                try {
                    if (const auto page = pdf_.page(index))
                        image = page->render(recognitionImageWidth, recognitionImageHeight);
                } catch (...) {
                    finish(index, false, std::nullopt, std::current_exception());
                    return;
                }
                if (image.empty()) {
                    finish(index, false, std::nullopt, nullptr);
                    continue;
                }
            }
            std::optional<PageRecognition> recognition;
            std::exception_ptr error;
            try {
                recognition = recognizePage(image, stop_.get_token());
                if (context_.recognizedPages) context_.recognizedPages->store(fileHash_, index, *recognition);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard guard(mutex_);
            finish(index, true, std::move(recognition), error);
            if (error) return;
        }
    }
    // Called with mutex_ held.
    void finish(int index, bool rendered, std::optional<PageRecognition> recognition, std::exception_ptr error) {
        Outcome& outcome = outcomes_[index];
        outcome.finished = true;
        outcome.rendered = rendered;
        outcome.recognition = std::move(recognition);
        outcome.error = error;
        if (error) failed_ = true;
        changed_.notify_all();
    }

    const PdfFile& pdf_;
    const std::string& fileHash_;
    const ParseContext& context_;
    std::stop_source stop_;
    std::mutex mutex_;  // guards the document, the outcomes, the next page and the failure flag
    std::condition_variable changed_;
    std::map<int, Outcome> outcomes_;
    std::vector<int> pending_;
    std::size_t next_ = 0;
    bool failed_ = false;
    std::stop_callback<std::function<void()>> forwardStop_;
    std::vector<std::jthread> threads_;  // last: joined before the members they use go away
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

    // Every page's text layer is read up front (fast) so that the weak pages' recognition can start on the
    // background workers at once; the pages are then taken strictly in order: the cancellation check, the
    // "PDFKit" report, and for a weak page the "Vision OCR" report and its recognition (waited for), before the
    // next page. A page whose text layer could not be read fails when its turn comes.
    struct LayerReading {
        bool present = false;
        std::string layer;
        TextQualityMetrics metrics;
        std::optional<std::string> layoutRisk;
        std::exception_ptr error;
    };
    std::vector<LayerReading> layers(static_cast<std::size_t>(pageCount));
    std::vector<int> weak;
    for (int i = 0; i < pageCount && !context.stop.stop_requested(); ++i) {
        LayerReading& reading = layers[static_cast<std::size_t>(i)];
        try {
            const auto page = pdf->page(i);
            if (!page) continue;
            const PdfPageContent content = page->content();
            reading.present = true;
            reading.layer = text::trimWhitespaceAndNewlines(content.text);
            reading.layoutRisk = pageLayoutRisk(content.mediaBox, content.lines, reading.layer);
            reading.metrics = measureTextQuality(reading.layer);
        } catch (...) {
            reading.error = std::current_exception();
            break;  // the pages after it are never reached
        }
        if (!good(reading.metrics)) weak.push_back(i);
    }
    WeakPageRecognizer recognizer(*pdf, weak, fileHash, context);

    nlohmann::json layoutRisks = nlohmann::json::array();
    std::vector<PageResult> pages;
    int blankPages = 0;
    bool usedRecognition = false;
    for (int i = 0; i < pageCount; ++i) {
        platform::throwIfCancelled(context.stop);
        if (context.pageProgress) context.pageProgress("PDFKit", i + 1, pageCount);
        const LayerReading& reading = layers[static_cast<std::size_t>(i)];
        if (reading.error) std::rethrow_exception(reading.error);
        PageResult result;
        if (!reading.present) {
            result.record = {{"index", i}, {"source", "unresolved"}, {"reason", "missing_page"}};
            result.source = "unresolved";
            pages.push_back(std::move(result));
            continue;
        }
        if (reading.layoutRisk) layoutRisks.push_back({{"index", i}, {"kind", *reading.layoutRisk}});
        const std::string& layer = reading.layer;
        const auto& layerMetrics = reading.metrics;
        result.record = {{"index", i}, {"pdfkit", layerMetrics.jsonObject()}};

        std::optional<TextQualityMetrics> chosenMetrics;
        std::int64_t recognisedCharacters = 0;
        if (!good(layerMetrics)) {
            if (context.pageProgress) context.pageProgress("Vision OCR", i + 1, pageCount);
            auto outcome = recognizer.take(i);
            if (outcome.rendered) platform::throwIfCancelled(context.stop);
            if (outcome.error) std::rethrow_exception(outcome.error);
            if (outcome.recognition) {
                const auto& observations = outcome.recognition->observations;
                std::vector<std::string> texts;
                for (const auto& o : observations) texts.push_back(o.text);
                const std::string recognised = text::join(texts, "\n");
                const auto recognisedMetrics = measureTextQuality(recognised);
                const double confidence = weightedConfidence(observations);
                recognisedCharacters = recognisedMetrics.characters;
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
                std::optional<double> ratio;
                {
                    std::lock_guard guard(recognizer.documentLock());
                    if (const auto page = pdf->page(i)) ratio = pageInkRatio(page->render(200, 260));
                }
                if (ratio) result.record["ink_ratio"] = *ratio;
                if (ratio && *ratio < 0.005 && layerMetrics.characters < 20) {
                    result.source = "blank";
                    ++blankPages;
                } else if (i == 0 && pageCount >= 2 && layerMetrics.characters < 20 && recognisedCharacters < 20) {
                    // A cover: a picture, perhaps a title, and nothing to read in the text layer or in the
                    // picture. It is left out like a blank page, so a document whose own pages read well is
                    // not refused because of its cover.
                    result.source = "blank";
                    result.record["reason"] = "cover_without_text";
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
    // Every page is recognised and chosen: what an earlier, cut-off parse kept is no longer needed, whatever
    // the policy decides below.
    if (context.recognizedPages) context.recognizedPages->discard(fileHash);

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
