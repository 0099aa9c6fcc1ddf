#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tessaril::test {

// The words Debian's transcription of its recorded LibriVox readings gives for one clip.
std::vector<std::string> transcribedWords(const std::string& clipNumber);

// How many of the expected words the heard text holds, case and punctuation aside, each heard word counted
// once. The recognisers' dictionaries write "mister" as "mr".
std::size_t wordsHeld(const std::vector<std::string>& expected, const std::string& heard);

}  // namespace tessaril::test
