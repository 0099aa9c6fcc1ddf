#include "pdf/PDFSpeech.hpp"

namespace tessaril::pdf {

std::optional<PDFSpeechStartPosition> speechStartPosition(const PDFSelection& selection, const PDFMarkupDocument& document) {
    // A selection of nothing but white space gives no start.
    bool hasText = false;
    std::optional<PDFSpeechStartPosition> best;
    for (const PDFSelectionPage& page : selection) {
        if (page.pageIndex < 0 || page.pageIndex >= document.pageCount()) continue;
        const QString& text = document.text(page.pageIndex).text();
        std::optional<int> smallest;
        for (const PDFTextRange& range : page.ranges) {
            if (range.location < 0 || range.length <= 0) continue;
            if (!smallest || range.location < *smallest) smallest = range.location;
            if (!hasText && range.location < text.size() && !text.mid(range.location, range.length).trimmed().isEmpty())
                hasText = true;
        }
        if (!smallest) continue;
        // The earliest page wins, then the earliest character on it, whatever order the ranges came in.
        if (!best || page.pageIndex < best->pageIndex ||
            (page.pageIndex == best->pageIndex && *smallest < best->characterIndex))
            best = PDFSpeechStartPosition{page.pageIndex, *smallest};
    }
    return hasText ? best : std::nullopt;
}

}  // namespace tessaril::pdf
