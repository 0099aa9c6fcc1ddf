#pragma once

// Words found in a picture with their boxes, for selecting text in images: Tesseract over an 8-bit grey
// picture, words in reading order with the index of the line they sit on. Any thread; blocking; cancelled
// through the stop token between words.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaril::extraction {

struct RecognizedWord {
    std::string text;  // UTF-8
    int left = 0, top = 0, width = 0, height = 0;  // pixels of the picture
    int line = 0;      // reading-order index of the word's line
};

// `grey`: height rows of `bytesPerLine` bytes, one byte a pixel. `languages` Tesseract style ("chi_sim+eng").
// No answer when the recogniser could not run (no language data, a failed pass, stopped); an empty list when
// it ran and found no words.
std::optional<std::vector<RecognizedWord>> recognizeWords(const std::uint8_t* grey, int width, int height, int bytesPerLine,
                                           const std::string& languages, const std::stop_token& stop = {});

// The selected words as text: words of one line joined with a space unless both neighbours are Han
// characters where they meet, lines joined with a line feed.
std::string joinRecognizedWords(const std::vector<RecognizedWord>& words);

}  // namespace tessaril::extraction
