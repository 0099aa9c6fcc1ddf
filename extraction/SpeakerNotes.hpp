#pragma once

// The speaker notes of a PowerPoint (OOXML) deck: the text of each notes slide's body placeholder, one line
// per paragraph, indexed by slide number − 1. Read through libzip with size caps (at most 2,000 notes parts,
// each at most 2,000,000 bytes declared and inflated) and one streaming expat pass per part. Any thread; blocking.

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaril::extraction {

inline constexpr int kSpeakerNotesMaximumSlide = 2000;
inline constexpr std::size_t kSpeakerNotesPartByteLimit = 2'000'000;

// The notes; throws platform::FileError when the package cannot be opened or a notes part cannot be read
// (then the deck has no notes at all), platform::CancellationError when stopped. An oversized or malformed
// part leaves its slide empty.
std::vector<std::string> readSpeakerNotes(const std::filesystem::path& deck, const std::stop_token& stop = {});
// The notes of a ".pptx" file (any letter case); empty for other files and on any failure.
std::vector<std::string> loadSpeakerNotes(const std::filesystem::path& deck, const std::stop_token& stop = {});
// The notes text of one notes part's XML; throws std::runtime_error when it is not well-formed.
std::string speakerNotesText(const std::string& xml);

}  // namespace tessaril::extraction
