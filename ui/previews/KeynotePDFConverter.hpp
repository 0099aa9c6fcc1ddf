#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

// Keynote decks as PDF through the program's own renderer page: the deck is read and Base64-encoded on a
// worker, handed to the page in an off-screen web view, shown four slides at a time and printed once per batch;
// the prints are cut into one page per slide of the slide's size. The result is cached per deck version under
// "Tessaril/KeynoteRenderedPreviews" in the user's cache folder, keyed by the SHA-256 of path|size|mtime, and
// never pruned here. A file under a key's name is always complete: it only gets there by a move.
//
// Every failure (`Failure`, the web host's errors, file errors, cancellation) is for the caller to fall back
// on the office converter; none carries user-facing text. Main thread only; the deck's read, the cutting into
// pages and the check of the result run on workers, the web page on the main thread.
namespace tessaril::ui::previews {

class KeynotePDFConverter {
public:
    class Failure : public std::exception {
    public:
        enum class Case { missingRenderer, invalidDeck, invalidPDF };
        explicit Failure(Case failureCase) : case_(failureCase) {}
        Case failureCase() const { return case_; }  // test seam
        const char* what() const noexcept override;
        bool operator==(const Failure& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };
    // Cancellation, seen before each batch.
    class Cancelled : public std::exception {
    public:
        const char* what() const noexcept override { return "cancelled"; }
    };

    // The largest deck whose Base64 text is one string the page can hold: 3 × ⌊(2^29 − 24) / 4⌋ bytes.
    static constexpr std::uintmax_t largestDeckThePageHolds = 3 * (((std::uintmax_t(1) << 29) - 24) / 4);

    struct Options {
        // The renderer page; none: "KeynoteRenderer/index.html" in the program's resources.
        std::optional<std::filesystem::path> rendererPage;
        // The limit of the page load and of each call into the page.
        std::chrono::milliseconds timeLimit = std::chrono::seconds(60);
        // The page gets the whole deck as one Base64 string, and a page's string holds at most 2^29 − 24
        // characters: a larger deck could never load there, so it is not read at all (reading it would
        // hold several times its size in memory only to fail), and the caller's fallback takes it at once.
        std::uintmax_t largestDeck = largestDeckThePageHolds;
    };
    using Completion = std::function<void(std::optional<std::filesystem::path> pdf, std::exception_ptr error)>;

    // Starts the conversion of `deck`; `completion` runs once on the main thread with the PDF's path or the
    // error. `stop` is honoured between batches.
    static void pdfURL(const std::filesystem::path& deck, std::stop_token stop, Completion completion, Options options);
    static void pdfURL(const std::filesystem::path& deck, std::stop_token stop, Completion completion);

    // The cache folder (not created).
    static std::filesystem::path cacheFolder();
    // The key text of a deck's version: path|size|mtime, the size 0 and the time 0.0 when unreadable.
    static std::string cacheKeyText(const std::filesystem::path& deck, std::uintmax_t size, std::optional<double> modified);
    // The cached PDF a deck's version gets, reading its attributes (the path's own, so a package folder's are
    // the folder's); throws the file error when they cannot be read.
    static std::filesystem::path cachedPDF(const std::filesystem::path& deck);
    static std::filesystem::path defaultRendererPage();
};

}  // namespace tessaril::ui::previews
