#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DeviceConditions.hpp"

// Stateless operations the extraction routes share when they look at a page as an image or as laid-out
// text: text recognition of an image (Tesseract, Simplified Chinese, Traditional Chinese and English), the
// layout risk of a PDF page, the ink share of a small page thumbnail, and lines repeated across pages.
namespace tessaril::extraction {

// An 8-bit RGB picture, rows top to bottom, 3 bytes per pixel.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    bool empty() const { return width <= 0 || height <= 0; }
};

struct RecognizedObservation {
    std::string text;
    float confidence = 0;  // 0…1 (the recogniser's line confidence scaled from 0–100)
};

// One line of a page's text with its bounds in page space (points, y growing upward).
struct LineSelection {
    std::string text;
    double left = 0, bottom = 0, right = 0, top = 0;
};

struct PageBox {
    double width = 0;
    double height = 0;
};

// The script a page's text is recognised in. Recognising Chinese with the Simplified and the Traditional
// data together lets the recogniser pick a script per word, which mixes both forms on one page; a page is
// therefore recognised with the data of one script, chosen per page.
enum class RecognitionScript { simplifiedChinese, traditionalChinese, latin };

struct PageRecognition {
    std::vector<RecognizedObservation> observations;  // text lines in reading order
    RecognitionScript script = RecognitionScript::latin;
};

// Recognises a page: up to `scriptSampleLines` of its text lines, spread over the page, are read with every
// language's data to vote on the script (Han characters read by the Simplified or the Traditional data);
// the whole page is then read with that script's data and English. A page without Han characters in the
// sample is read with English first and both Chinese data after it. Each calling thread uses its own
// recogniser instances (kept in a pool between calls), so pages can be recognised on several threads at once.
// Throws platform::CancellationError when `stop` is requested before recognition, std::runtime_error when
// the recogniser cannot start.
PageRecognition recognizePage(const Bitmap& image, const std::stop_token& stop = {});
inline constexpr int scriptSampleLines = 6;
// recognizePage's lines.
std::vector<RecognizedObservation> recognizeTextObservations(const Bitmap& image, const std::stop_token& stop = {});
// The observation texts joined with line feeds.
std::string recognizeText(const Bitmap& image, const std::stop_token& stop = {});
// The languages the script is recognised with, Tesseract style ("chi_sim+eng"); a non-empty
// TESSARIL_OCR_LANGUAGES replaces every set (and the script vote).
std::string recognitionLanguages(RecognitionScript script);
// The languages of the script vote ("chi_sim+chi_tra+eng", or TESSARIL_OCR_LANGUAGES).
std::string recognitionLanguages();
// "zh-Hans", "zh-Hant" or "latin".
const char* scriptCode(RecognitionScript script);
std::optional<RecognitionScript> recognitionScriptFromCode(std::string_view code);

// How many pages may be recognised at once: one per processor this process may run on, halved in the
// power-saving mode, a quarter when the device runs hot and one when it is critical, no more than the
// available memory holds (`recognitionWorkerBytes` each) and no more than there are pages; at least one.
int recognitionWorkerCount(const platform::DeviceConditions& conditions, int processors, int pages);
inline constexpr std::uint64_t recognitionWorkerBytes = 256ull << 20;
// The processors this process may run on (its affinity mask), at least 1.
int availableProcessorCount();

// "table" (more than two lines with at least two tabs), "multi_column", or nothing.
std::optional<std::string> pageLayoutRisk(const PageBox& mediaBox, const std::vector<LineSelection>& lines,
                                          const std::string& text);
// The share of sampled pixels that differ from the corner colour on a small thumbnail, or nothing.
std::optional<double> pageInkRatio(const Bitmap& thumbnail);
// The entries found on at least half of the pages (count × 2 ≥ page count).
std::map<std::string, int> repeatedLines(const std::map<std::string, int>& lineCounts, int pageCount);

}  // namespace tessaril::extraction
