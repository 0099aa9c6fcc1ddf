// Words in pictures for text selection: the joining rule as values, and the real recogniser over a rendered
// picture of mixed Latin and Han text.

#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QPainter>

#include "extraction/ImageWords.hpp"
#include "tests/previews/GreetingPicture.hpp"

namespace tessaril::test {
namespace {

using extraction::RecognizedWord;

TEST(ImageWords, JoinsWordsLineByLine) {
    const std::vector<std::pair<std::vector<RecognizedWord>, std::string>> cases{
        {{{"Hello", 0, 0, 1, 1, 0}, {"你好", 0, 0, 1, 1, 0}}, "Hello 你好"},
        {{{"你", 0, 0, 1, 1, 0}, {"好", 0, 0, 1, 1, 0}}, "你好"},
        {{{"价格", 0, 0, 1, 1, 0}, {"42", 0, 0, 1, 1, 0}}, "价格 42"},
        {{{"abc", 0, 0, 1, 1, 0}, {"def", 0, 0, 1, 1, 0}, {"next", 0, 0, 1, 1, 1}}, "abc def\nnext"},
        {{}, ""},
    };
    for (const auto& [words, text] : cases) EXPECT_EQ(extraction::joinRecognizedWords(words), text);
}

TEST(ImageWords, RecognisesMixedTextInReadingOrder) {
    QImage picture = greetingPicture(QImage::Format_Grayscale8);
    const auto found = extraction::recognizeWords(picture.constBits(), picture.width(), picture.height(),
                                                  static_cast<int>(picture.bytesPerLine()), "chi_sim+eng");
    ASSERT_TRUE(found.has_value());
    const auto& words = *found;
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(extraction::joinRecognizedWords(words), "Hello 你好");
    for (const auto& word : words) {
        EXPECT_GT(word.width, 0);
        EXPECT_GE(word.left, 30);
    }
    // Without language data, or stopped, the recogniser gives no answer (not an empty one): the caller may try
    // again. A blank picture is an answer without words.
    EXPECT_FALSE(extraction::recognizeWords(picture.constBits(), picture.width(), picture.height(),
                                            static_cast<int>(picture.bytesPerLine()), "xx_missing").has_value());
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(extraction::recognizeWords(picture.constBits(), picture.width(), picture.height(),
                                            static_cast<int>(picture.bytesPerLine()), "eng", stopped.get_token()).has_value());
    picture.fill(255);
    const auto blank = extraction::recognizeWords(picture.constBits(), picture.width(), picture.height(),
                                                  static_cast<int>(picture.bytesPerLine()), "eng");
    ASSERT_TRUE(blank.has_value());
    EXPECT_TRUE(blank->empty());
}

}  // namespace
}  // namespace tessaril::test
