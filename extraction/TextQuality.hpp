#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// How much real text a string holds, how clean it is and how repetitive, with one combined 0–100 score.
// Every extraction route measures its texts with this one function; the thresholds belong to the routes.
namespace tessaril::extraction {

struct TextQualityMetrics {
    std::int64_t characters = 0;  // letters and decimal digits among the non-whitespace scalars (NFC)
    double printable = 0;         // share of non-whitespace scalars that are neither U+FFFD nor control
    double replacement = 1;       // share of non-whitespace scalars that are U+FFFD or control
    double repetition = 0;        // characters of repeated lines relative to `characters`, at most 1
    std::int64_t score = 0;       // 0…100

    // {"characters","printable","replacement","repetition","score"}
    nlohmann::json jsonObject() const;
    bool operator==(const TextQualityMetrics&) const = default;
};

TextQualityMetrics measureTextQuality(std::string_view text);

// At least 20 characters, printable ≥ 0.85 and replacement ≤ 0.01.
bool isSound(const TextQualityMetrics& metrics);

// The policy version a stored parse of a file of this extension must carry to be reused; "" for any
// extension without a versioned policy. Exact, case-sensitive comparison.
std::string qualityPolicyVersion(std::string_view fileExtension);

}  // namespace tessaril::extraction
