#include "vault/files/markdown/LanguageRecognizer.hpp"

#include <cld2/public/compact_lang_det.h>
#include <unicode/utf8.h>

namespace tessaril {

std::string dominantLanguageCode(std::string_view text) {
    // The first 8,000 characters, stopping before any ill-formed byte sequence.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t end = 0;
    for (int characters = 0; end < length && characters < 8000; ++characters) {
        int32_t next = end;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0) break;
        end = next;
    }
    if (end == 0) return "und";
    bool reliable = false;
    CLD2::Language top3[3];
    int percents[3];
    int scoredBytes = 0;
    const CLD2::Language language =
        CLD2::DetectLanguageSummary(text.data(), end, true, top3, percents, &scoredBytes, &reliable);
    // Without any letters to score (digits, punctuation) there is no language, whatever CLD2's default says.
    if (scoredBytes <= 0) return "und";
    if (language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return "und";
    const std::string code = CLD2::LanguageCode(language);
    // CLD2 keeps a few older codes; the recogniser answers with current BCP 47 tags.
    if (code == "zh") return "zh-Hans";
    if (code == "iw") return "he";
    if (code == "in") return "id";
    if (code == "jw") return "jv";
    if (code.empty() || code == "un" || code == "xxx") return "und";
    return code;
}

}  // namespace tessaril
