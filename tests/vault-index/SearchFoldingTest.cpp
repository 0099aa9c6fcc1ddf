// Keyword folding: the fast paths (ASCII, per-code-point cache, ASCII texts kept as bytes) give exactly what
// folding every code point with ICU gives.

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <random>

#include "vault/index/SearchFolding.hpp"

using namespace tessaril;
using search_folding::FoldedText;

namespace {

// Straightforward reference: every code point through ICU (NFD, full case folding, marks dropped).
FoldedText referenceFold(std::string_view source) {
    // Text and origin grow in step: origin[i] is the byte offset in the source of the code point
    // that gave text[i]. A caller can therefore turn a position in the folded text back into a
    // place in the original.
    FoldedText folded;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
    const auto length = static_cast<std::int32_t>(source.size());
    std::int32_t offset = 0;
    while (offset < length) {
        // Taken before U8_NEXT moves offset on, so that all parts of one character point at its
        // first byte. Both letters that "ß" folds to get the same origin.
        const std::size_t start = static_cast<std::size_t>(offset);
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT yields a negative value for ill-formed UTF-8. The replacement character keeps
        // such bytes in the text, so "\xFF\xFE broken" starts with two of them, at offsets 0 and
        // 1.
        if (c < 0) c = 0xFFFD;
        UErrorCode local = U_ZERO_ERROR;
        icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString(c), local);
        decomposed.foldCase();
        for (std::int32_t i = 0; i < decomposed.length();) {
            const UChar32 part = decomposed.char32At(i);
            i += U16_LENGTH(part);
            // Dropping the marks after decomposition is what makes "é" equal to "e" and "İ" equal
            // to "i".
            if (u_charType(part) == U_NON_SPACING_MARK) continue;
            folded.text.push_back(static_cast<char32_t>(part));
            folded.origin.push_back(start);
        }
    }
    return folded;
}

std::optional<std::size_t> referenceFirstOccurrence(std::string_view text, std::string_view term) {
    const auto t = referenceFold(term);
    // A term that is empty or a lone combining mark folds to nothing. Without this return, find
    // would report it at position 0 of any text.
    if (t.text.empty()) return std::nullopt;
    const auto folded = referenceFold(text);
    const auto found = folded.text.find(t.text);
    if (found == std::u32string::npos) return std::nullopt;
    // The index counts folded code points while the result is in bytes: in "Café x" the x has
    // index 5 but byte offset 6.
    return folded.origin[found];
}

// Pieces of mixed Chinese/English text and the characters whose folds are not one-to-one.
const std::vector<std::string> pieces = {
    "Quarterly REPORT", "季度报告", "数据库索引", "Café", "Cafe\xCC\x81", "STRASSE", "Straße", "ǅ", "İstanbul",
    "\xE2\x84\xAA" "elvin", "ΣΊΣΥΦΟΣ", "ﬁle", "Ｋｕｂｅｒｎｅｔｅｓ", "％＿", "50%_off", "[Page 3]", "👍🏽", "한국어",
    "ÅNGSTRÖM", "\xFF\xFE broken", "\xE4\xB8", "line\nend\ttab", "ŉ", "ǰ", "ΐ", "日本語テキスト", "Ⅻ", "ⓐⓑ",
};

TEST(SearchFolding, FastFoldEqualsICUFoldOnMixedText) {
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 8);
        // The optional blank lets pieces touch, so a cut-off sequence such as "\xE4\xB8" may run
        // straight into the next piece.
        for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()] + (random() % 2 ? " " : "");
        const auto fast = search_folding::fold(text);
        const auto reference = referenceFold(text);
        ASSERT_EQ(fast.text, reference.text) << text;
        ASSERT_EQ(fast.origin, reference.origin) << text;
    }
}

TEST(SearchFolding, FirstOccurrenceEqualsICUSearch) {
    // "" and the lone accent must be found nowhere, while the encoded U+FFFD must be found at
    // malformed bytes, which fold to it.
    const std::vector<std::string> terms = {"report", "REPORT", "报告", "数据库", "cafe", "café", "strasse", "ß",
                                            "kelvin", "σίσυφος", "file", "kubernetes", "ｋｕｂｅ", "％", "_", "%_o",
                                            "page 3", "👍", "한국", "angstrom", "\xEF\xBF\xBD", "istanbul", "i̇stanbul",
                                            "", "\xCC\x81", "end\ttab", "ⅻ", "ⓑ", "e"};
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()] + " ";
        const search_folding::SearchableText searchable(text);
        for (const auto& term : terms) {
            EXPECT_EQ(searchable.firstOccurrence(search_folding::fold(term).text), referenceFirstOccurrence(text, term))
                << "text: " << text << " term: " << term;
        }
    }
    // ASCII texts answer from their lower-case bytes, non-ASCII terms included.
    const search_folding::SearchableText ascii("Kelvin and Cafe");
    EXPECT_EQ(ascii.firstOccurrence(search_folding::fold("\xE2\x84\xAA" "ELVIN").text), 0u);  // Kelvin sign
    EXPECT_EQ(ascii.firstOccurrence(search_folding::fold("CAFÉ").text), 11u);
    EXPECT_EQ(ascii.firstOccurrence(search_folding::fold("报告").text), std::nullopt);
}

}  // namespace
