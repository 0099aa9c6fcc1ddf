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

    // Case- and diacritic-insensitive folding (what request detection and term keys compare).
    static std::string fold(const std::string& text);
};

}  // namespace tessaril::semantic
