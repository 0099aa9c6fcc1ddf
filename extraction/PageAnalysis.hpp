#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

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

// Recognised text lines in reading order. Throws platform::CancellationError when `stop` is requested
// before recognition, std::runtime_error when the recogniser cannot start.
std::vector<RecognizedObservation> recognizeTextObservations(const Bitmap& image, const std::stop_token& stop = {});
// The observation texts joined with line feeds.
std::string recognizeText(const Bitmap& image, const std::stop_token& stop = {});
// The recognition languages, Tesseract style ("chi_sim+chi_tra+eng"); TESSARIL_OCR_LANGUAGES overrides.
std::string recognitionLanguages();

// "table" (more than two lines with at least two tabs), "multi_column", or nothing.
std::optional<std::string> pageLayoutRisk(const PageBox& mediaBox, const std::vector<LineSelection>& lines,
                                          const std::string& text);
// The share of sampled pixels that differ from the corner colour on a small thumbnail, or nothing.
std::optional<double> inkRatio(const Bitmap& thumbnail);
// The entries found on at least half of the pages (count × 2 ≥ page count).
std::map<std::string, int> repeatedLines(const std::map<std::string, int>& lineCounts, int pageCount);

}  // namespace tessaril::extraction
