#include "speech/reading/SpeechLocale.hpp"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>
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

// True when the transform exists and changes one of the runs of Chinese characters. The script
// conversions only rewrite Chinese characters, taking their neighbours in the same run as context, so the
// runs are converted one by one (the first change decides) instead of the whole text.
bool changes(icu::Transliterator* transform, const std::vector<icu::UnicodeString>& runs) {
    if (!transform) return false;
    for (const auto& run : runs) {
        icu::UnicodeString copy(run);
        transform->transliterate(copy);
        if (copy != run) return true;
    }
    return false;
}

}  // namespace

std::string speechLocale(std::string_view text, std::string_view fallback) {
    bool latin = false;
    // The distinct runs of Chinese characters: a run that comes again converts the same way.
    std::vector<icu::UnicodeString> hanRuns;
    std::unordered_set<std::u16string> seen;
    std::u16string run;
    const auto endRun = [&] {
        if (!run.empty() && seen.insert(run).second)
            hanRuns.emplace_back(run.data(), static_cast<int32_t>(run.size()));
        run.clear();
    };
    bool inRun = false;
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            endRun();
            inRun = false;
            continue;
        }
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) latin = true;
        // Han characters begin at U+2E80 (the radicals).
        UErrorCode status = U_ZERO_ERROR;
        const bool han = c >= 0x2E80 && uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
        if (!han && inRun) endRun();
        if (han) {
            if (c > 0xFFFF) {
                run += static_cast<char16_t>(U16_LEAD(c));
                run += static_cast<char16_t>(U16_TRAIL(c));
            } else {
                run += static_cast<char16_t>(c);
            }
        }
        inRun = han;
    }
    endRun();
    if (hanRuns.empty()) return latin ? std::string("en") : std::string(fallback);
    auto& shared = transforms();
    std::lock_guard lock(shared.mutex);
    if (changes(shared.toSimplified.get(), hanRuns)) return "zh-Hant";
    if (changes(shared.toTraditional.get(), hanRuns)) return "zh-Hans";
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
