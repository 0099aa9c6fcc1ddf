#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "extraction/PageAnalysis.hpp"

namespace tessaril::extraction {

// Text recognised on the pages of one PDF, kept while its parse is unfinished, so that a parse cut off by its
// step's time limit resumes from the pages already recognised instead of starting again. One small JSON file
// per page: <folder>/<file SHA-256>/<page index>.json holding the recogniser stamp, the page's script and its
// lines with their confidences. A record whose stamp differs (another recogniser version, image size or
// language setting) is not used. Thread-safe: pages are written by parallel workers, each to its own file.
class RecognizedPageCache {
public:
    explicit RecognizedPageCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The page's earlier recognition, or none (also when its record is unreadable, damaged or stale).
    std::optional<PageRecognition> load(const std::string& fileHash, int pageIndex) const;
    // Keeps the page's recognition (written atomically, 0600). A failure is logged and otherwise ignored:
    // the page is only recognised again next time.
    void store(const std::string& fileHash, int pageIndex, const PageRecognition& recognition) const;
    // Forgets every page of the file (its parse has finished).
    void discard(const std::string& fileHash) const;
    // Forgets the files whose records were last written before `age` ago (parses never finished).
    void pruneOlderThan(std::chrono::hours age) const;

    // What recognised the pages: the recogniser's version, the recognition image size and the language
    // setting.
    static std::string recognizerStamp();
    static constexpr std::uintmax_t maximumRecordBytes = 4u << 20;

private:
    std::optional<std::filesystem::path> pageFile(const std::string& fileHash, int pageIndex) const;
    std::filesystem::path folder_;
};

}  // namespace tessaril::extraction
