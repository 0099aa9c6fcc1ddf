/*
 * Cuts a UTF-8 string after a given number of grapheme clusters, with ICU's character iterator
 * finding the byte where the cut falls.
 */
#include "platform/Characters.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace tessaril::platform {

std::string prefixCharacters(std::string_view text, std::size_t count) {
    if (count == 0) return {};
    // Every character takes at least one byte.
    if (text.size() <= count) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // When ICU cannot supply an iterator or open the text, the whole text is returned uncut.
    if (U_FAILURE(status)) return std::string(text);
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    characters->setText(utext, status);
    std::size_t end = text.size();
    if (U_SUCCESS(status)) {
        // Boundaries of a UTF-8 UText are byte offsets into the text.
        int32_t boundary = characters->first();
        // For "e", a combining acute accent and "x", four bytes in all, a count of 1 stops at byte
        // 3 and keeps the accent. DONE means the text has fewer characters than asked, and end
        // stays at the full size.
        for (std::size_t n = 0; n < count; ++n) {
            boundary = characters->next();
            if (boundary == icu::BreakIterator::DONE) break;
        }
        if (boundary != icu::BreakIterator::DONE) end = static_cast<std::size_t>(boundary);
    }
    characters.reset();
    utext_close(utext);
    return std::string(text.substr(0, end));
}

}  // namespace tessaril::platform
