// Tag-name rules on ICU: grapheme clusters, NFC, General_Category and the emoji properties.

#include "vault/organisation/TagNames.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "vault/StoreErrors.hpp"

namespace tessaril {
namespace {

// ICU owns the shared instance behind this reference, so callers must not delete it. The "nfc"
// data serves both modes: UNORM2_COMPOSE yields NFC and UNORM2_DECOMPOSE yields NFD.
const icu::Normalizer2& normalizer(UNormalization2Mode mode) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* result = icu::Normalizer2::getInstance(nullptr, "nfc", mode, status);
    if (U_FAILURE(status) || result == nullptr) throw std::runtime_error("ICU normaliser unavailable");
    return *result;
}

bool isLetterOrNumber(UChar32 c) {
    const auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Marks pass here but not in isLetterOrNumber: a mark may belong to a name, yet it does not give a
// word content by itself.
bool isLetterMarkOrNumber(UChar32 c) {
    const auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isASCIIPunctuation(UChar32 c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Judges one grapheme cluster as a whole. Digits carry the Emoji property, so "1" passes the
// scalar test but returns false for want of a presentation scalar, while 1 + U+FE0F + U+20E3
// returns true. In the same way U+2764 counts only when U+FE0F follows it.
bool isEmojiCharacter(const std::vector<UChar32>& scalars) {
    bool presentation = false;
    for (UChar32 c : scalars) {
        // '#' and '*' also carry the Emoji property, so without this test their keycap sequences
        // would be accepted.
        if (isASCIIPunctuation(c)) return false;
        if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) || c == 0x20E3 || c == 0xFE0F) presentation = true;
        if (!(u_hasBinaryProperty(c, UCHAR_EMOJI) || c == 0x200D || c == 0x20E3 || c == 0xFE0E || c == 0xFE0F))
            return false;
    }
    return presentation;
}

bool isPlainCharacter(const std::vector<UChar32>& scalars) {
    for (UChar32 c : scalars)
        if (!isLetterMarkOrNumber(c)) return false;
    return true;
}

// Splits the text into clusters and each cluster into its code points. The offsets are UTF-16
// units, and the iterator works on the caller's string, which must stay unchanged during the loop.
std::vector<std::vector<UChar32>> graphemes(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU grapheme iterator unavailable");
    iterator->setText(text);
    std::vector<std::vector<UChar32>> result;
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        std::vector<UChar32> scalars;
        for (int32_t i = start; i < end;) {
            const UChar32 c = text.char32At(i);
            scalars.push_back(c);
            // A code point above U+FFFF fills two units; a step of one would land on its second
            // half and read it again.
            i += U16_LENGTH(c);
        }
        result.push_back(std::move(scalars));
    }
    return result;
}

}  // namespace

bool tagNameFoldingIsTurkic() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset. The first non-empty one decides alone: LC_ALL=C with
        // LANG=tr_TR gives false.
        if (!value || !*value) continue;
        const std::string_view locale(value);
        // "tr_TR.UTF-8" is cut to "tr"; with no separator, find_first_of returns npos and the
        // whole value is kept.
        const std::string_view language = locale.substr(0, locale.find_first_of("_-.@"));
        return language == "tr" || language == "az";
    }
    return false;
}

std::string validatedTagName(std::string_view text) {
    // Trimming can work on bytes because 0x20 never occurs inside a multi-byte UTF-8 sequence.
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && text[first] == ' ') ++first;
    while (last > first && text[last - 1] == ' ') --last;
    // Malformed UTF-8 turns into U+FFFD, which is neither letter, mark, number nor emoji, so the
    // character check below rejects it.
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text.substr(first, last - first));
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString composed = normalizer(UNORM2_COMPOSE).normalize(source, status);
    if (U_FAILURE(status)) throw TagNameIssueError(TagNameIssue::invalidCharacters);
    if (composed.isEmpty()) throw TagNameIssueError(TagNameIssue::empty);
    // The limit counts clusters of the composed text, so an emoji joined from several code points
    // counts as one. Length is tested before content: 33 exclamation marks report tooLong, not
    // invalidCharacters.
    const auto characters = graphemes(composed);
    if (characters.size() > 32) throw TagNameIssueError(TagNameIssue::tooLong);

    bool previousSpace = false;
    bool wordHasContent = false;
    bool sawWord = false;
    for (const auto& character : characters) {
        // A space followed by a combining mark forms a cluster of two scalars; it is not a
        // separator and fails the character check.
        const bool space = character.size() == 1 && character[0] == 0x20;
        if (space) {
            if (previousSpace) throw TagNameIssueError(TagNameIssue::invalidCharacters);
            // A word made only of marks is refused when the space after it is reached.
            if (sawWord && !wordHasContent) throw TagNameIssueError(TagNameIssue::invalidCharacters);
            previousSpace = true;
            sawWord = false;
            wordHasContent = false;
            continue;
        }
        previousSpace = false;
        sawWord = true;
        const bool emoji = isEmojiCharacter(character);
        if (!emoji && !isPlainCharacter(character)) throw TagNameIssueError(TagNameIssue::invalidCharacters);
        if (emoji) {
            // Set directly, since an emoji need not contain a letter or number.
            wordHasContent = true;
        } else {
            for (UChar32 c : character)
                if (isLetterOrNumber(c)) wordHasContent = true;
        }
    }
    // No space follows the last word, so its content is checked here.
    if (sawWord && !wordHasContent) throw TagNameIssueError(TagNameIssue::invalidCharacters);

    std::string result;
    composed.toUTF8String(result);
    return result;
}

std::string trimmedWhitespace(std::string_view text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    int32_t start = 0;
    int32_t end = value.length();
    while (start < end && u_isUWhiteSpace(value.char32At(start))) start += U16_LENGTH(value.char32At(start));
    while (end > start) {
        // When end - 1 is the second half of a surrogate pair, char32At still returns the whole
        // code point, and U16_LENGTH then removes both units.
        const UChar32 c = value.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    std::string result;
    value.tempSubStringBetween(start, end).toUTF8String(result);
    return result;
}

std::string normalizedTagName(std::string_view validatedName) {
    // Turkish and Azeri fold the dotted and dotless I apart; that happens before the dot of "İ" is
    // decomposed and removed with the other marks.
    const bool turkic = tagNameFoldingIsTurkic();
    const std::uint32_t foldOptions = turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
    icu::UnicodeString name = icu::UnicodeString::fromUTF8(validatedName);
    if (turkic) name.foldCase(foldOptions);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = normalizer(UNORM2_DECOMPOSE).normalize(name, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        // Spacing and enclosing marks stay. U+FE0F is a non-spacing mark, so an emoji has the same
        // key with or without it.
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        stripped.append(c);
    }
    // For other locales this is the only fold: "Été" decomposes, is stripped to "Ete" and becomes
    // "ete" here.
    stripped.foldCase(foldOptions);
    const icu::UnicodeString composed = normalizer(UNORM2_COMPOSE).normalize(stripped, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
    std::string result;
    composed.toUTF8String(result);
    return result;
}

}  // namespace tessaril
