// The dominant language of note texts: Chinese by script counts, every other language by CLD2.

#include <gtest/gtest.h>

#include "vault/files/markdown/LanguageRecognizer.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"

namespace tessaril::test {
namespace {

TEST(LanguageRecognizer, NamesTheDominantLanguage) {
    EXPECT_EQ(dominantLanguageCode("The quarterly report shows that sales grew steadily in every region this year."),
              "en");
    EXPECT_EQ(dominantLanguageCode("Le rapport trimestriel montre que les ventes ont progressé dans toutes les régions."),
              "fr");
    EXPECT_EQ(dominantLanguageCode("Der Bericht zeigt, dass der Umsatz in allen Regionen in diesem Jahr gestiegen ist."),
              "de");
    EXPECT_EQ(dominantLanguageCode("この報告書は、今年すべての地域で売上が着実に伸びたことを示しています。"), "ja");
    EXPECT_EQ(dominantLanguageCode(""), "und");
    EXPECT_EQ(dominantLanguageCode("12345 67890 !!! ???"), "und");
    // Invalid UTF-8 is cut at the first bad byte, never read past.
    EXPECT_EQ(dominantLanguageCode(std::string("\xFF\xFE", 2) + "the words"), "und");
}

TEST(LanguageRecognizer, NoteParserUsesItOutsideChinese) {
    EXPECT_EQ(MarkdownDocumentParser::languageCode("这是一段中文 abc"), "zh-Hans");
    const auto fields = MarkdownDocumentParser::parse(
        "i", 1, "# Reisebericht\n\nWir sind gestern mit dem Zug nach Berlin gefahren und haben die Stadt besucht.", 0);
    EXPECT_EQ(fields.languageCode, "de");
}

}  // namespace
}  // namespace tessaril::test
