/*
 * Turns page bitmaps into text lines with Tesseract and judges pages by their line boxes, ink and
 * repeated lines. recognizePage is the centre of the recognition half: it borrows an engine with
 * every language to vote on the script, gives it back, then borrows one loaded for that script and
 * reads the whole page. A language override from the environment skips the vote. The engine pool
 * is the only state kept between calls; the layout, ink and repetition functions work on their
 * arguments alone.
 */
#include "extraction/PageAnalysis.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "extraction/IdleEnginePool.hpp"
#include "extraction/RecognitionThreads.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"


namespace tessaril::extraction {
namespace {

// Wider than ideographs on purpose of spacing: CJK punctuation (0x3000–0x303F) and full-width
// forms (0xFF00–0xFFEF) count too, so a space next to "，" is dropped as well. hanCount uses the
// narrower ideographic property, so a full-width comma carries no vote.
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
        // U8_NEXT gives a negative value for malformed bytes. Replacing it with U+FFFD matters
        // because U8_APPEND_UNSAFE below does no checking of its own.
        scalars.push_back(c < 0 ? 0xFFFD : c);
    }
    std::string out;
    for (size_t i = 0; i < scalars.size(); ++i) {
        if (scalars[i] == ' ') {
            size_t j = i;
            while (j < scalars.size() && scalars[j] == ' ') ++j;
            // A run of spaces goes only when both neighbours are Han: "中 文" becomes "中文", while "中
            // A" keeps its space. Leading and trailing runs fail the bounds tests and stay;
            // readPage trims them. Setting `i` to `j - 1` lets the loop's increment land on the
            // character after the run.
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

// Recognisers kept between pages, by language set. A thread takes one for the length of a call and gives it
// back, so that parallel workers never share one and a new page does not reload the language data; a quiet
// half minute after the last page they are let go (each holds 100 MiB and more).
IdleEnginePool<Engine>& enginePool() {
    static auto* shared = new IdleEnginePool<Engine>(  // used by worker threads until the process ends
        platform::systemClock(),
        [](const std::string& languages) {
            auto fresh = std::make_unique<Engine>();
            if (fresh->api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
                throw std::runtime_error("the text recogniser could not load its languages (" + languages + ")");
            // Tesseract picks its widest dot-product kernel; on the virtual machines we run on the AVX-512 one
            // is many times slower than AVX2, so AVX2 is used where the processor has it.
            const char* dotProduct = std::getenv("TESSARIL_OCR_DOTPRODUCT");
            // A non-empty environment value wins over the processor check; with neither,
            // Tesseract's own choice stands.
            if (dotProduct && *dotProduct) fresh->api.SetVariable("dotproduct", dotProduct);
            else if (__builtin_cpu_supports("avx2")) fresh->api.SetVariable("dotproduct", "avx2");
            fresh->api.SetPageSegMode(tesseract::PSM_AUTO);
            fresh->api.SetVariable("debug_file", "/dev/null");
            fresh->languages = languages;
            return fresh;
        },
        [](Engine& engine) {
            // Clear drops the image and the results but keeps the loaded language data. Resetting
            // the mode matters because voteScript switches to single-line mode and an exception
            // could leave it there.
            engine.api.Clear();
            engine.api.SetPageSegMode(tesseract::PSM_AUTO);
        },
        std::chrono::seconds(30), 16);
    return *shared;
}

std::optional<std::string> overriddenLanguages() {
    if (const char* value = std::getenv("TESSARIL_OCR_LANGUAGES"); value && *value) return std::string(value);
    return std::nullopt;
}

int hanCount(const char* text) {
    int count = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    const int32_t length = static_cast<int32_t>(std::strlen(text));
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) ++count;
    }
    return count;
}

// Lines of the page spread from top to bottom, read one by one with every language's data; the Han
// characters of each word count for the script whose data read it.
RecognitionScript voteScript(tesseract::TessBaseAPI& api, int width, int height) {
    api.SetPageSegMode(tesseract::PSM_AUTO);
    std::vector<std::array<int, 4>> lines;
    {
        // The iterator points into results the engine owns, which the recognition below replaces,
        // so the boxes are copied out and the iterator is destroyed before that.
        std::unique_ptr<tesseract::PageIterator> layout(api.AnalyseLayout());
        if (layout) {
            do {
                int left, top, right, bottom;
                // In a do-while loop `continue` jumps to the condition, so Next still advances
                // past a skipped line.
                if (!layout->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
                if (right - left < 8 || bottom - top < 6) continue;
                lines.push_back({left, top, right, bottom});
            } while (layout->Next(tesseract::RIL_TEXTLINE));
        }
    }
    std::vector<std::array<int, 4>> sample;
    if (lines.size() <= static_cast<std::size_t>(scriptSampleLines)) {
        sample = lines;
    } else {
        // Evenly spaced indices that include the first and the last line: 10 lines with 6 samples
        // give 0, 1, 3, 5, 7 and 9. This branch has more lines than samples, so no line is picked
        // twice.
        for (int k = 0; k < scriptSampleLines; ++k)
            sample.push_back(lines[(lines.size() - 1) * static_cast<std::size_t>(k) / (scriptSampleLines - 1)]);
    }
    int simplified = 0, traditional = 0;
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    for (const auto& [left, top, right, bottom] : sample) {
        // Adds a quarter of the line height on each side, at least 2 pixels, so a 40-pixel line
        // gets 10. The rectangle is then clipped to the image.
        const int pad = std::max(2, (bottom - top) / 4);
        const int x = std::max(0, left - pad), y = std::max(0, top - pad);
        api.SetRectangle(x, y, std::min(width, right + pad) - x, std::min(height, bottom + pad) - y);
        // A line that cannot be read casts no vote; the others still decide.
        if (api.Recognize(nullptr) != 0) continue;
        std::unique_ptr<tesseract::ResultIterator> word(api.GetIterator());
        if (!word) continue;
        do {
            std::unique_ptr<char[]> text(word->GetUTF8Text(tesseract::RIL_WORD));
            const char* language = word->WordRecognitionLanguage();
            if (!text || !language) continue;
            const int han = hanCount(text.get());
            // Words read with the English data add to neither count.
            if (std::strcmp(language, "chi_sim") == 0) simplified += han;
            else if (std::strcmp(language, "chi_tra") == 0) traditional += han;
        } while (word->Next(tesseract::RIL_WORD));
    }
    api.SetPageSegMode(tesseract::PSM_AUTO);
    // A tie above zero goes to Simplified, so 5 against 5 is Simplified and 0 against 0 is latin.
    if (traditional > simplified) return RecognitionScript::traditionalChinese;
    if (simplified > 0) return RecognitionScript::simplifiedChinese;
    return RecognitionScript::latin;
}

// The recogniser asks this between words, so that a cancelled step stops within the page.
bool stopRequested(void* stop, int) { return static_cast<const std::stop_token*>(stop)->stop_requested(); }

std::vector<RecognizedObservation> readPage(tesseract::TessBaseAPI& api, const Bitmap& image,
                                            const std::stop_token& stop) {
    // Rows are passed as tightly packed, so `rgb` must hold width × height × 3 bytes. The
    // resolution is set afterwards because it applies to the current image.
    api.SetImage(image.rgb.data(), image.width, image.height, 3, image.width * 3);
    api.SetSourceResolution(200);
    api.SetPageSegMode(tesseract::PSM_AUTO);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = &stopRequested;
    // The cast only fits the untyped field; stopRequested reads the token as const. The token
    // belongs to the caller and outlives the Recognize call.
    monitor.cancel_this = const_cast<std::stop_token*>(&stop);
    const int status = api.Recognize(&monitor);
    // Checked before the status, because a cancelled run can end with a failing status or partial
    // text and would otherwise be reported as a recognition error or taken as a full page.
    platform::throwIfCancelled(stop);
    if (status != 0) throw std::runtime_error("text recognition failed");
    std::vector<RecognizedObservation> observations;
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
    return observations;
}

}  // namespace

std::string recognitionLanguages() { return overriddenLanguages().value_or("chi_sim+chi_tra+eng"); }

std::string recognitionLanguages(RecognitionScript script) {
    if (auto languages = overriddenLanguages()) return *languages;
    switch (script) {
        case RecognitionScript::simplifiedChinese: return "chi_sim+eng";
        case RecognitionScript::traditionalChinese: return "chi_tra+eng";
        case RecognitionScript::latin: return "eng+chi_sim+chi_tra";
    }
    return "eng+chi_sim+chi_tra";
}

const char* scriptCode(RecognitionScript script) {
    switch (script) {
        case RecognitionScript::simplifiedChinese: return "zh-Hans";
        case RecognitionScript::traditionalChinese: return "zh-Hant";
        case RecognitionScript::latin: return "latin";
    }
    return "latin";
}

std::optional<RecognitionScript> recognitionScriptFromCode(std::string_view code) {
    // Comparing against scriptCode keeps both directions in step. A new script must be added to
    // this list as well, or its code would not be read back.
    for (auto script : {RecognitionScript::simplifiedChinese, RecognitionScript::traditionalChinese, RecognitionScript::latin})
        if (code == scriptCode(script)) return script;
    return std::nullopt;
}

PageRecognition recognizePage(const Bitmap& image, const std::stop_token& stop) {
    platform::throwIfCancelled(stop);
    PageRecognition recognition;
    // An empty picture is no error: it gives no lines and the default script, latin.
    if (image.empty()) return recognition;
    keepRecognitionOnThisThread();
    // With an override the script is not determined and stays at latin, whatever the page
    // contains.
    if (auto languages = overriddenLanguages()) {
        auto engine = enginePool().take(*languages);
        recognition.observations = readPage(engine->api, image, stop);
        return recognition;
    }
    {
        // The enclosing block ends the voter's use before the second engine is taken, so a thread
        // does not hold two of these large engines at once.
        auto voter = enginePool().take(recognitionLanguages());
        voter->api.SetImage(image.rgb.data(), image.width, image.height, 3, image.width * 3);
        voter->api.SetSourceResolution(200);
        recognition.script = voteScript(voter->api, image.width, image.height);
    }
    // The vote runs without a cancellation monitor, so a stop requested during it is noticed here,
    // before the costly full read.
    platform::throwIfCancelled(stop);
    auto engine = enginePool().take(recognitionLanguages(recognition.script));
    recognition.observations = readPage(engine->api, image, stop);
    return recognition;
}

std::vector<RecognizedObservation> recognizeTextObservations(const Bitmap& image, const std::stop_token& stop) {
    return recognizePage(image, stop).observations;
}

std::string recognizeText(const Bitmap& image, const std::stop_token& stop) {
    std::vector<std::string> texts;
    for (auto& observation : recognizeTextObservations(image, stop)) texts.push_back(std::move(observation.text));
    return text::join(texts, "\n");
}

int availableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call can fail, for one when the system's mask is larger than `cpu_set_t`. The fallback
    // may report 0 for an unknown count, hence the floor of 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int recognitionWorkerCount(const platform::DeviceConditions& conditions, int processors, int pages) {
    // The reductions build on each other: 16 processors become 8 in power-saving mode and 2 if the
    // device is also in the serious state. With 1 GiB available, memory would allow 4, so 2
    // remain, and a single page brings it to 1.
    int workers = std::max(1, processors);
    if (conditions.isLowPowerModeEnabled()) workers = std::max(1, workers / 2);
    switch (conditions.thermalState()) {
        case platform::ThermalState::nominal:
        case platform::ThermalState::fair: break;
        case platform::ThermalState::serious: workers = std::max(1, workers / 4); break;
        case platform::ThermalState::critical: workers = 1; break;
    }
    const std::uint64_t byMemory = conditions.availableMemoryBytes() / recognitionWorkerBytes;
    // Compared in 64 bits so that a large memory quotient is not cut off before the minimum is
    // taken. Less than one worker's share of memory gives 0, which is raised to 1.
    workers = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(workers), std::max<std::uint64_t>(1, byMemory)));
    return std::max(1, std::min(workers, pages));
}

namespace {
// The share of its half of the page that a line of a column spans; at least half of a column's lines do.
constexpr double columnFillShare = 0.5;
}  // namespace

std::optional<std::string> pageLayoutRisk(const PageBox& mediaBox, const std::vector<LineSelection>& lines,
                                          const std::string& pageText) {
    // The table test needs only the text, so it works without line boxes. It comes first, so a
    // page that shows both signs is reported as a table.
    int tabular = 0;
    for (const auto& line : text::splitNewlines(pageText))
        if (std::count(line.begin(), line.end(), '\t') >= 2) ++tabular;
    if (tabular > 2) return std::string("table");

    // The column test below asks for at least four lines on each side, so fewer than 8 can never
    // pass.
    if (lines.size() < 8) return std::nullopt;
    std::vector<const LineSelection*> boxes;
    // Very short pieces, such as page numbers, would distort the share of lines on each side.
    for (const auto& line : lines)
        if (text::characterCount(line.text) > 3) boxes.push_back(&line);
    const double mid = mediaBox.width / 2.0;
    // On a page 600 wide the middle is 300 and the margin 12: a line ending before 288 is left,
    // one starting after 312 is right, and one crossing the middle is neither.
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
    // Lines on neither side still count in `total`, so a page of mostly full-width lines drops
    // out: with 20 lines each side needs 5.
    if (!(left > 3 && right >= 4 && 4 * left >= total && 4 * right >= total)) return std::nullopt;

    // A column is running text that fills its half of the page. The pieces a one-column page leaves on
    // either side, such as the last words of paragraphs and right-aligned labels ("[Function]") of a
    // reference manual, are short; they never make a second column.
    double leftEdge = mid, rightEdge = mid;
    // The outer edges come from the lines themselves, so page margins do not count against a
    // column. With a left edge of 60 and the middle at 300, a line must be 120 wide to fill its
    // side.
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (sides[i] < 0) leftEdge = std::min(leftEdge, boxes[i]->left);
        if (sides[i] > 0) rightEdge = std::max(rightEdge, boxes[i]->right);
    }
    int leftFilling = 0, rightFilling = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const double width = boxes[i]->right - boxes[i]->left;
        if (sides[i] < 0 && width >= columnFillShare * (mid - leftEdge)) ++leftFilling;
        if (sides[i] > 0 && width >= columnFillShare * (rightEdge - mid)) ++rightFilling;
    }
    if (2 * leftFilling < left || 2 * rightFilling < right) return std::nullopt;

    // Both sides hold at least four lines by now, so each starting infinity is replaced.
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
    // The columns must run side by side for at least half the height of the shorter one. Left from
    // 700 down to 100 and right from 400 down to 80 share 300 of 320 and pass; a left block wholly
    // above a right one shares nothing.
    const double overlap = std::max(0.0, std::min(leftTop, rightTop) - std::max(leftBottom, rightBottom));
    if (overlap / span < 0.5) return std::nullopt;

    int switches = 0, previous = 0;
    for (int side : sides) {
        if (side == 0) continue;
        if (previous != 0 && side != previous) ++switches;
        previous = side;
    }
    // Text that gives the whole left column and then the right one switches sides once and reads
    // correctly, so it is no risk. Left, right, left makes two switches: the columns are
    // interleaved in the text.
    if (switches >= 2) return std::string("multi_column");
    return std::nullopt;
}

std::optional<double> pageInkRatio(const Bitmap& thumbnail) {
    const int w = thumbnail.width, h = thumbnail.height;
    // The minimum size also keeps the reference pixel at (3, 3) inside the picture.
    if (!(w > 20 && h > 20)) return std::nullopt;
    auto pixel = [&](int x, int y) { return &thumbnail.rgb[(static_cast<size_t>(y) * w + x) * 3]; };
    // This pixel stands for the paper colour, so light text on a dark page is measured the same
    // way as dark on light.
    const auto* reference = pixel(3, 3);
    long sampled = 0, ink = 0;
    // Leaves out a fiftieth of the picture at each edge and takes every third pixel both ways. A
    // 200 by 260 thumbnail gives 64 × 84 = 5376 samples.
    for (int y = h / 50; y < h - h / 50; y += 3) {
        for (int x = w / 50; x < w - w / 50; x += 3) {
            const auto* p = pixel(x, y);
            ++sampled;
            int difference = 0;
            for (int c = 0; c < 3; ++c) difference = std::max(difference, std::abs(int(p[c]) - int(reference[c])));
            // The largest channel difference decides, so coloured ink counts even if it differs in
            // one channel only. The limit equals 20/255: a difference of 21 is ink, 19 is not.
            if (difference / 255.0 > 0.0784313725490196) ++ink;
        }
    }
    if (sampled == 0) return std::nullopt;
    return static_cast<double>(ink) / static_cast<double>(sampled);
}

// Expects a line to be counted once per page, however often it occurs there. The doubled count
// avoids rounding: of 5 pages, 3 are enough and 2 are not.
std::map<std::string, int> repeatedLines(const std::map<std::string, int>& lineCounts, int pageCount) {
    std::map<std::string, int> repeated;
    for (const auto& [line, count] : lineCounts)
        if (count * 2 >= pageCount) repeated.emplace(line, count);
    return repeated;
}

}  // namespace tessaril::extraction
