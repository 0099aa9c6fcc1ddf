/*
 * Reads the reference words of a numbered clip from an installed transcription file and counts how
 * many of them a recogniser's text contains.
 */
#include "tests/app-voices/LibrivoxTranscription.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

namespace tessaril::test {

std::vector<std::string> transcribedWords(const std::string& clipNumber) {
    std::ifstream in("/usr/share/pocketsphinx/test/data/librivox/transcription");
    const std::regex line(R"(<s>\s*(.*?)\s*</s>\s*\(sense_and_sensibility_01_austen_64kb-(\d+)\))");
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        // The clip number is compared as text, so leading zeros must match those in the file.
        if (!std::regex_search(text, match, line) || match[2] != clipNumber) continue;
        std::istringstream words(match[1].str());
        return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
    ADD_FAILURE() << "no transcription for clip " << clipNumber;
    return {};
}

std::size_t wordsHeld(const std::vector<std::string>& expected, const std::string& heard) {
    std::map<std::string, int> available;
    std::istringstream words(heard);
    for (std::string word; words >> word;) {
        std::string plain;
        for (char c : word)
            if (std::isalpha(static_cast<unsigned char>(c))) plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only letters survive, in lower case, so "Mr." becomes "mr" and is counted as "mister".
        // The expected words are not normalised and must already have this form.
        ++available[plain == "mr" ? "mister" : plain];
    }
    std::size_t held = 0;
    // Each match uses up one heard copy: expecting "the the" against "The cat" gives 1. Word order
    // plays no part.
    for (const auto& word : expected)
        if (available[word]-- > 0) ++held;
    return held;
}

}  // namespace tessaril::test
