/*
 * Turns a text into counts and shares, then combines them into one score by which texts from
 * different routes can be compared. measureTextQuality first walks the decoded and composed
 * characters, then goes through the text again line by line for repetition, which needs the letter
 * count of the first walk. The other functions only judge finished values or names, and nothing is
 * kept between calls.
 */
#include "extraction/TextQuality.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "extraction/TextSupport.hpp"

namespace tessaril::extraction {
namespace {

bool isWhitespaceOrNewline(UChar32 c) {
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

// Marks count as letters, so the combining vowel signs of scripts such as Devanagari add to the
// total.
bool isLetterOrDigit(UChar32 c) {
    const auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

// Format characters (Cf) are invisible ones such as the zero-width joiner and U+FEFF; they lower
// the quality just as control characters do.
bool isDamaged(UChar32 c) {
    if (c == 0xFFFD) return true;
    const auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
}

}  // namespace

nlohmann::json TextQualityMetrics::jsonObject() const {
    return nlohmann::json{{"characters", characters},
                          {"printable", printable},
                          {"replacement", replacement},
                          {"repetition", repetition},
                          {"score", score}};
}

TextQualityMetrics measureTextQuality(std::string_view input) {
    TextQualityMetrics metrics;
    const std::string composed = text::nfc(text::decodeUTF8Lossy(input));
    const auto* s = reinterpret_cast<const uint8_t*>(composed.data());
    const int32_t length = static_cast<int32_t>(composed.size());
    std::int64_t n = 0, letters = 0, damaged = 0;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) c = 0xFFFD;
        if (isWhitespaceOrNewline(c)) continue;
        ++n;
        if (isLetterOrDigit(c)) ++letters;
        if (isDamaged(c)) ++damaged;
    }
    if (n > 0) {
        metrics.characters = letters;
        metrics.printable = static_cast<double>(n - damaged) / static_cast<double>(n);
        metrics.replacement = static_cast<double>(damaged) / static_cast<double>(n);
    } else {
        // Blank text gets the worst shares, yet its score is 10, because nothing in it repeats.
        metrics.characters = 0;
        metrics.printable = 0;
        metrics.replacement = 1;
    }

    std::set<std::string> seen;
    std::int64_t repeated = 0;
    for (const auto& piece : text::splitNewlines(text::decodeUTF8Lossy(input))) {
        const std::string line = text::trimWhitespaceAndNewlines(piece);
        if (line.empty()) continue;
        // The first occurrence of a line is free and each later one adds its full length: three
        // equal lines of 10 characters give 20.
        if (!seen.insert(text::nfc(line)).second) repeated += text::characterCount(line);
    }
    metrics.repetition = metrics.characters > 0
                             ? std::min(static_cast<double>(repeated) / static_cast<double>(metrics.characters), 1.0)
                             : 0.0;

    // Forty clean letters without repeated lines give 0.3 + 0.2 + 0.2 + 0.1, a score of 80. The
    // length part is full at 80 letters, and the damage part is gone at a share of 0.02.
    double sum = 0.3 * metrics.printable + 0.4 * std::min(static_cast<double>(metrics.characters) / 80.0, 1.0);
    sum += 0.2 * (1.0 - std::min(metrics.replacement / 0.02, 1.0));
    sum += 0.1 * (1.0 - std::min(2.0 * metrics.repetition, 1.0));
    metrics.score = static_cast<std::int64_t>(std::round(100.0 * sum));
    return metrics;
}

bool isSound(const TextQualityMetrics& metrics) {
    return metrics.characters >= 20 && metrics.printable >= 0.85 && metrics.replacement <= 0.01;
}

std::string qualityPolicyVersion(std::string_view fileExtension) {
    if (fileExtension == "pdf") return "pdf-quality-policy-v1";
    if (fileExtension == "doc" || fileExtension == "docx") return "word-quality-policy-v1";
    if (fileExtension == "pages") return "pages-quality-policy-v1";
    if (fileExtension == "numbers") return "numbers-quality-policy-v1";
    return "";
}

}  // namespace tessaril::extraction
