#include "pdf/PDFSpeech.hpp"

#include "pdf/PDFMarkupFactory.hpp"

namespace tessaril::pdf {

std::optional<PDFSpeechStartPosition> speechStartPosition(const PDFSelection& selection, const PDFMarkupDocument& document) {
    for (const PDFSelectionPage& page : selection) {
        if (page.pageIndex < 0 || page.pageIndex >= document.pageCount()) continue;
        for (const PDFTextRange& range : page.ranges) {
            if (auto trimmed = PDFMarkupAnnotationFactory::trimmedTextRange(range, document.text(page.pageIndex)))
                return PDFSpeechStartPosition{page.pageIndex, trimmed->location};
        }
    }
    return std::nullopt;
}

}  // namespace tessaril::pdf
