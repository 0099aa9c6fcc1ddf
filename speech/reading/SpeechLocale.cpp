#include "speech/reading/SpeechLocale.hpp"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>

namespace tessaril::speech {
namespace {

// Transliterators keep internal state while they run: one of each, shared under a lock.
struct Transforms {
    std::mutex mutex;
    std::unique_ptr<icu::Transliterator> toSimplified;
    std::unique_ptr<icu::Transliterator> toTraditional;
    Transforms() {
        UErrorCode status = U_ZERO_ERROR;
        toSimplified.reset(icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) toSimplified.reset();
        status = U_ZERO_ERROR;
        toTraditional.reset(icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) toTraditional.reset();
    }
};

Transforms& transforms() {
    static Transforms shared;
    return shared;
}

// True when the transform exists and changes the text.
bool changes(icu::Transliterator* transform, const icu::UnicodeString& text) {
    if (!transform) return false;
    icu::UnicodeString copy(text);
    transform->transliterate(copy);
    return copy != text;
}

}  // namespace

std::string speechLocale(std::string_view text, std::string_view fallback) {
    bool han = false;
    bool latin = false;
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) latin = true;
        UErrorCode status = U_ZERO_ERROR;
        if (uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status)) han = true;
    }
    if (!han) return latin ? std::string("en") : std::string(fallback);
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
    auto& shared = transforms();
    std::lock_guard lock(shared.mutex);
    if (changes(shared.toSimplified.get(), unicode)) return "zh-Hant";
    if (changes(shared.toTraditional.get(), unicode)) return "zh-Hans";
    return fallback.starts_with("zh-Hant") ? "zh-Hant" : "zh-Hans";
}

bool isBlank(std::string_view text) {
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
        if (!u_isUWhiteSpace(c)) return false;
    }
    return true;
}

}  // namespace tessaril::speech
