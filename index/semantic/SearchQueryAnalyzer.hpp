#pragma once

#include <string>
#include <vector>

// Splits the text of a search into a short ordered list of match terms: words of the text (Chinese included),
// identifiers such as file names and versions, and whole runs of Han characters, without the filler words of
// a request ("帮我找…", "show me …").
namespace tessaril::semantic {

class SearchQueryAnalyzer {
public:
    std::vector<std::string> terms(const std::string& query, int limit) const;

    // Case- and diacritic-insensitive folding. Request detection and term keys fold under the user's system
    // locale (`systemLocale`); comparisons that must not depend on a locale fold without one.
    static std::string fold(const std::string& text, bool systemLocale = false);
};

}  // namespace tessaril::semantic
