#pragma once

#include <string>
#include <string_view>

namespace tessaril {

// The language code that summaries, visual descriptions and item-card vectors are stored under, for an
// interface language code: "zh-Hant" gives "zh-Hant-TW", "zh-Hans" gives "zh-Hans-CN", anything else
// (compared exactly) "en-US".
inline std::string summaryLanguageCodeFor(std::string_view interfaceLanguageCode) {
    if (interfaceLanguageCode == "zh-Hant") return "zh-Hant-TW";
    if (interfaceLanguageCode == "zh-Hans") return "zh-Hans-CN";
    return "en-US";
}

}  // namespace tessaril
