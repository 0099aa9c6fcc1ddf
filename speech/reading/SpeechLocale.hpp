#pragma once

#include <string>
#include <string_view>

namespace tessaril::speech {

// The speech locale of a text: "en" for Latin-only text, "zh-Hant" or "zh-Hans" for Chinese text that only
// one script's transliteration leaves unchanged, otherwise from the fallback ("zh-Hant…" stays traditional).
// Text with neither Han nor ASCII letters gives the fallback itself.
std::string speechLocale(std::string_view text, std::string_view fallback);

// True when the UTF-8 text is empty or holds only white space and line breaks.
bool isBlank(std::string_view text);

}  // namespace tessaril::speech
