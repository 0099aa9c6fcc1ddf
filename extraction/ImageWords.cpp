/*
 * Runs Tesseract over a grey picture and lists the words with their boxes and line indexes, and
 * turns a chosen set of such words back into text. recognizeWords builds and drops its own engine
 * on each call, so calls share no engine here. The line index it gives each word is what
 * joinRecognizedWords uses to choose between a line feed and a join within the line.
 */
#include "extraction/ImageWords.hpp"

#include "extraction/RecognitionThreads.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <memory>

namespace tessaril::extraction {

namespace {

// The first or last scalar of a UTF-8 text.
char32_t scalarAt(const std::string& text, bool last) {
    // Empty text gives 0, as does a broken lead byte or a cut-off character below; isHan(0) is
    // false, so such a word is joined with a space.
    if (text.empty()) return 0;
    std::size_t i = 0;
    if (last) {
        i = text.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + i;
    const std::size_t remaining = text.size() - i;
    if (bytes[0] < 0x80) return bytes[0];
    if ((bytes[0] & 0xE0) == 0xC0 && remaining >= 2) return char32_t((bytes[0] & 0x1F) << 6 | (bytes[1] & 0x3F));
    if ((bytes[0] & 0xF0) == 0xE0 && remaining >= 3)
        return char32_t((bytes[0] & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F));
    if ((bytes[0] & 0xF8) == 0xF0 && remaining >= 4)
        return char32_t((bytes[0] & 0x07) << 18 | (bytes[1] & 0x3F) << 12 | (bytes[2] & 0x3F) << 6 | (bytes[3] & 0x3F));
    return 0;
}

// CJK punctuation and full-width forms count too, so U+3002 after a Han character takes no space
// before the next one.
bool isHan(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2EBEF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

}  // namespace

std::optional<std::vector<RecognizedWord>> recognizeWords(const std::uint8_t* grey, int width, int height, int bytesPerLine,
                                                          const std::string& languages, const std::stop_token& stop) {
    std::vector<RecognizedWord> words;
    if (!grey || width <= 0 || height <= 0) return words;
    if (languages.empty()) return std::nullopt;
    keepRecognitionOnThisThread();
    tesseract::TessBaseAPI api;
    if (api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return std::nullopt;  // no language data
    api.SetVariable("debug_file", "/dev/null");
    if (__builtin_cpu_supports("avx2")) api.SetVariable("dotproduct", "avx2");
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(grey, width, height, 1, bytesPerLine);
    // The pass gets no monitor, so a stop asked for while it runs is noticed at the first word
    // after it.
    if (stop.stop_requested() || api.Recognize(nullptr) != 0) return std::nullopt;
    std::unique_ptr<tesseract::ResultIterator> iterator(api.GetIterator());
    if (!iterator) return words;
    int line = -1;
    do {
        if (stop.stop_requested()) return std::nullopt;
        // continue in a do-while jumps to the condition, so Next still moves on to the following
        // word.
        if (iterator->Empty(tesseract::RIL_WORD)) continue;
        // The index moves before the text is tested, so a line whose first word yields no text
        // still gets its own number; line < 0 makes the first index 0 in any case.
        if (iterator->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || line < 0) ++line;
        std::unique_ptr<char[]> text(iterator->GetUTF8Text(tesseract::RIL_WORD));
        if (!text || text[0] == 0) continue;
        RecognizedWord word;
        word.text = text.get();
        int left = 0, top = 0, right = 0, bottom = 0;
        iterator->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
        word.left = left;
        word.top = top;
        word.width = right - left;
        word.height = bottom - top;
        word.line = line;
        words.push_back(std::move(word));
    } while (iterator->Next(tesseract::RIL_WORD));
    return words;
}

std::string joinRecognizedWords(const std::vector<RecognizedWord>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            if (words[i].line != words[i - 1].line) text += '\n';
            else if (!(isHan(scalarAt(words[i - 1].text, true)) && isHan(scalarAt(words[i].text, false)))) text += ' ';
        }
        text += words[i].text;
    }
    return text;
}

}  // namespace tessaril::extraction
