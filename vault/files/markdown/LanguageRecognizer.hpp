#pragma once

#include <string>
#include <string_view>

namespace tessaril {

// The dominant language of a text by the Compact Language Detector 2, over its first 8,000 characters:
// a BCP 47 language code ("en", "fr", "ja", "zh-Hans", "zh-Hant", ...), or "und" when none is found.
// Invalid UTF-8 is cut at the first bad byte. Thread-safe.
std::string dominantLanguageCode(std::string_view text);

}  // namespace tessaril
