#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The residency side of the document tabs: which open tabs keep their loaded resources (a frequency score
// that halves every 600 s, a 512 MiB cost limit and a 600 s idle limit), the resources of one resident tab
// with their memory-cost estimate and file signature, and a document's reading position. Times are system
// uptime in seconds; costs are bytes.
//
// Main thread only, like the shell that holds them. Only `estimatedCost` and `documentFileSignature` touch
// the file system (one attribute read each).
namespace tessaril {

struct DocumentTabCache {
    struct Entry {
        double score = 0;
        double scoredAt = 0;
        double lastActive = 0;
        std::int64_t cost = 0;
        bool operator==(const Entry&) const = default;
    };

    static constexpr double scoreHalfLife = 600;

    std::map<std::string, Entry> entries;
    std::optional<std::string> activeID;
    std::int64_t capacity = INT64_MAX;
    std::int64_t costLimit = 536'870'912;
    double idleTimeout = 600;

    // The entry's score halved once per 600 s since it was last scored (never grown by a clock that reads
    // earlier than that).
    static double decayedScore(const Entry& entry, double now);
    // The tab being left counts as active until now; the item's score becomes its decayed score + 1.
    void activate(const std::string& itemID, double now);
    // Whether `a` goes before `b`: lower decayed score, then older lastActive, then the smaller id.
    bool evictionPrecedes(const std::string& a, const std::string& b, double now) const;
    // Evicts (and removes) the candidates that must go, in eviction order: all of them with `force`, else
    // while the count or the total cost is over its limit, and every one idle for idleTimeout or longer.
    // The active entry and the protected ids are never candidates.
    std::vector<std::string> evictions(bool force, const std::set<std::string>& protectedIDs, double now);
};

// What a resident image holds: the decoded pixels' size decides its cost.
struct ResidentImage {
    std::shared_ptr<void> image;  // the decoded image, owned by the view layer
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    std::int64_t decodedWidth = 0, decodedHeight = 0;
};

// A resident PDF: the open document (owned by the view layer) and its page count.
struct ResidentPDF {
    std::shared_ptr<void> document;
    std::int64_t pageCount = 0;
};

// The live note editor of a resident note: its text length (UTF-16 units) is read for the cost; none while
// the editor has no text view.
struct ResidentMarkdownEditor {
    std::shared_ptr<void> session;
    std::function<std::optional<std::int64_t>()> textLength;
};

// The loaded resources of one resident tab. Players, documents and images are objects of the view layer,
// held here type-erased so that dropping the record releases them; `stopAudio` stops an audio preview.
class DocumentTabResources {
public:
    explicit DocumentTabResources(std::filesystem::path url);

    std::filesystem::path url;
    std::string signature;
    std::function<void()> restoreDetail;
    std::shared_ptr<void> videoPlayer;
    std::shared_ptr<void> audioPlayback;
    std::function<void()> stopAudio;
    std::optional<ResidentPDF> pdf;
    std::optional<ResidentImage> image;
    std::int64_t imagePixelLimit = 0;
    std::optional<std::string> markdown;
    // The rendered form's length in UTF-16 units (the rendered text itself belongs to the view layer).
    std::optional<std::int64_t> renderedMarkdownLength;
    std::shared_ptr<void> renderedMarkdown;
    std::optional<ResidentMarkdownEditor> markdownEditor;

    // Bytes: 16 MiB for a player; decoded width x height x 4 for an image (at most 2^62); otherwise from
    // the file size: max(3 x size, 256 KiB x pages) for a PDF, else max(editor cost, 6 x size,
    // 16 x rendered length), the editor costing max(128 x text length, 256 KiB).
    std::int64_t estimatedCost() const;
};

// "size|mtime": the file's size and modification time in seconds since 1970 written as the shortest
// round-trip double (always with a fraction, "12.0"); "-1|-1.0" for a file that cannot be read.
std::string documentFileSignature(const std::filesystem::path& url);

// Where the reader was in a document.
struct DocumentReadingPosition {
    struct Range {
        std::int64_t location = 0, length = 0;
        bool operator==(const Range&) const = default;
    };
    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    Range selection;
    Point scrollOrigin;
    std::optional<int> pdfPageIndex;
    std::optional<Point> pdfPagePoint;
    std::optional<double> pdfScale;
    std::optional<double> imageZoom;
    bool videoWasOpened = false;
    bool operator==(const DocumentReadingPosition&) const = default;
};

// Whether the extension (any case) names a paginated document: pdf, doc, docx, pages, ppt, pptx, odp, key.
bool isPaginatedExtension(const std::string& fileExtension);

}  // namespace tessaril
