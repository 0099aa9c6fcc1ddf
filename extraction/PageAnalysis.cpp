#include "extraction/PageAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"

// Tesseract runs its network layers under OpenMP with a fixed team of four; on a busy machine the spinning
// team slows a page down many times over. Dynamic teams let the runtime shrink them to the idle cores.
extern "C" void omp_set_num_threads(int count);
extern "C" void omp_set_dynamic(int enabled);

namespace tessaril::extraction {
namespace {

bool isHan(UChar32 c) {
    return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// Tesseract separates recognised Chinese characters with spaces; Chinese text has none between them.
std::string joinHanRuns(const std::string& line) {
    std::vector<UChar32> scalars;
    const auto* s = reinterpret_cast<const uint8_t*>(line.data());
    const int32_t length = static_cast<int32_t>(line.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        scalars.push_back(c < 0 ? 0xFFFD : c);
    }
    std::string out;
    for (size_t i = 0; i < scalars.size(); ++i) {
        if (scalars[i] == ' ') {
            size_t j = i;
            while (j < scalars.size() && scalars[j] == ' ') ++j;
            if (i > 0 && j < scalars.size() && isHan(scalars[i - 1]) && isHan(scalars[j])) {
                i = j - 1;
                continue;
            }
        }
        char buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, scalars[i]);
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

struct Engine {
    tesseract::TessBaseAPI api;
    std::string languages;
};

tesseract::TessBaseAPI& engineForThisThread() {
    thread_local std::unique_ptr<Engine> engine;
    const std::string languages = recognitionLanguages();
    if (!engine || engine->languages != languages) {
        auto fresh = std::make_unique<Engine>();
        if (fresh->api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
            throw std::runtime_error("the text recogniser could not load its languages (" + languages + ")");
        // Tesseract picks its widest dot-product kernel; on the virtual machines we run on the AVX-512 one is
        // many times slower than AVX2, so AVX2 is used where the processor has it.
        const char* dotProduct = std::getenv("TESSARIL_OCR_DOTPRODUCT");
        if (dotProduct && *dotProduct) fresh->api.SetVariable("dotproduct", dotProduct);
        else if (__builtin_cpu_supports("avx2")) fresh->api.SetVariable("dotproduct", "avx2");
        fresh->api.SetPageSegMode(tesseract::PSM_AUTO);
        fresh->api.SetVariable("debug_file", "/dev/null");
        fresh->languages = languages;
        engine = std::move(fresh);
    }
    return engine->api;
}

}  // namespace

std::string recognitionLanguages() {
    if (const char* value = std::getenv("TESSARIL_OCR_LANGUAGES"); value && *value) return value;
    return "chi_sim+chi_tra+eng";
}

std::vector<RecognizedObservation> recognizeTextObservations(const Bitmap& image, const std::stop_token& stop) {
    platform::throwIfCancelled(stop);
    std::vector<RecognizedObservation> observations;
    if (image.empty()) return observations;
    omp_set_dynamic(1);
    omp_set_num_threads(1);
    auto& api = engineForThisThread();
    api.SetImage(image.rgb.data(), image.width, image.height, 3, image.width * 3);
    api.SetSourceResolution(200);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        throw std::runtime_error("text recognition failed");
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!line) continue;
            std::string text = text::trimWhitespaceAndNewlines(joinHanRuns(line.get()));
            if (text.empty()) continue;
            const float confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
            observations.push_back({std::move(text), confidence});
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return observations;
}

std::string recognizeText(const Bitmap& image, const std::stop_token& stop) {
    std::vector<std::string> texts;
    for (auto& observation : recognizeTextObservations(image, stop)) texts.push_back(std::move(observation.text));
    return text::join(texts, "\n");
}

std::optional<std::string> pageLayoutRisk(const PageBox& mediaBox, const std::vector<LineSelection>& lines,
                                          const std::string& pageText) {
    int tabular = 0;
    for (const auto& line : text::splitNewlines(pageText))
        if (std::count(line.begin(), line.end(), '\t') >= 2) ++tabular;
    if (tabular > 2) return std::string("table");

    if (lines.size() < 8) return std::nullopt;
    std::vector<const LineSelection*> boxes;
    for (const auto& line : lines)
        if (text::characterCount(line.text) > 3) boxes.push_back(&line);
    const double mid = mediaBox.width / 2.0;
    const double margin = 0.02 * mediaBox.width;
    std::vector<int> sides;  // -1 left, +1 right, 0 neither, in selection order
    int left = 0, right = 0;
    for (const auto* box : boxes) {
        int side = 0;
        if (box->right < mid - margin) side = -1;
        else if (box->left > mid + margin) side = 1;
        sides.push_back(side);
        if (side < 0) ++left;
        if (side > 0) ++right;
    }
    const int total = static_cast<int>(boxes.size());
    if (!(left > 3 && right >= 4 && 4 * left >= total && 4 * right >= total)) return std::nullopt;

    double leftBottom = INFINITY, leftTop = -INFINITY, rightBottom = INFINITY, rightTop = -INFINITY;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (sides[i] < 0) {
            leftBottom = std::min(leftBottom, boxes[i]->bottom);
            leftTop = std::max(leftTop, boxes[i]->top);
        } else if (sides[i] > 0) {
            rightBottom = std::min(rightBottom, boxes[i]->bottom);
            rightTop = std::max(rightTop, boxes[i]->top);
        }
    }
    const double span = std::min(leftTop - leftBottom, rightTop - rightBottom);
    if (!(span > 0)) return std::nullopt;
    const double overlap = std::max(0.0, std::min(leftTop, rightTop) - std::max(leftBottom, rightBottom));
    if (overlap / span < 0.5) return std::nullopt;

    int switches = 0, previous = 0;
    for (int side : sides) {
        if (side == 0) continue;
        if (previous != 0 && side != previous) ++switches;
        previous = side;
    }
    if (switches >= 2) return std::string("multi_column");
    return std::nullopt;
}

std::optional<double> inkRatio(const Bitmap& thumbnail) {
    const int w = thumbnail.width, h = thumbnail.height;
    if (!(w > 20 && h > 20)) return std::nullopt;
    auto pixel = [&](int x, int y) { return &thumbnail.rgb[(static_cast<size_t>(y) * w + x) * 3]; };
    const auto* reference = pixel(3, 3);
    long sampled = 0, ink = 0;
    for (int y = h / 50; y < h - h / 50; y += 3) {
        for (int x = w / 50; x < w - w / 50; x += 3) {
            const auto* p = pixel(x, y);
            ++sampled;
            int difference = 0;
            for (int c = 0; c < 3; ++c) difference = std::max(difference, std::abs(int(p[c]) - int(reference[c])));
            if (difference / 255.0 > 0.0784313725490196) ++ink;
        }
    }
    if (sampled == 0) return std::nullopt;
    return static_cast<double>(ink) / static_cast<double>(sampled);
}

std::map<std::string, int> repeatedLines(const std::map<std::string, int>& lineCounts, int pageCount) {
    std::map<std::string, int> repeated;
    for (const auto& [line, count] : lineCounts)
        if (count * 2 >= pageCount) repeated.emplace(line, count);
    return repeated;
}

}  // namespace tessaril::extraction
