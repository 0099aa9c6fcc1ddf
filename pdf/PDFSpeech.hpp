#pragma once

#include <QRectF>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "pdf/PDFMarkupDocument.hpp"

// What the PDF reader needs from reading aloud: the prepared lines of a document, the audio level for the
// band's glow, where reading should start, a way to start reading from a page and a way to stop it. The read-aloud controller implements
// PDFSpeechReader; the reader's views hold it weakly and work without one.
namespace tessaril::pdf {

struct PDFSpeechLine {
    int id = 0;
    int pageIndex = 0;
    QString text;
    QRectF bounds;  // page space
};

struct PDFSpeechSnapshot {
    QString text;
    std::vector<PDFSpeechLine> lines;
    int startPageIndex = 0;
    double columnMinX = 0;
    double columnMaxX = 0;
    std::vector<int> lineStartOffsets;
};

struct PDFSpeechStartPosition {
    int pageIndex = 0;
    int characterIndex = 0;
    bool operator==(const PDFSpeechStartPosition&) const = default;
};

// Where a selection begins: the smallest page index among its pages with a range, and on it the smallest
// range location; none when the selected text is empty after trimming white space.
std::optional<PDFSpeechStartPosition> speechStartPosition(const PDFSelection& selection, const PDFMarkupDocument& document);

class PDFSpeechReader {
public:
    virtual ~PDFSpeechReader() = default;
    virtual double audioLevel() const = 0;
    virtual std::optional<PDFSpeechSnapshot> speechSnapshot(const QString& filePath) const = 0;
    // The view answers where reading of that file should start (none for another file).
    using SelectionStartProvider = std::function<std::optional<PDFSpeechStartPosition>(const QString& filePath)>;
    virtual void setSelectionStartProvider(SelectionStartProvider provider) = 0;
    // The user turned the page by hand while that file is read: the reader stops.
    virtual void handleManualPageChange(int pageIndex, const QString& filePath) = 0;
    // Reads that file aloud from a page (a navigation asked for it), whatever is selected.
    virtual void startReading(const QString& filePath, int pageIndex) = 0;
    virtual void stop() = 0;
};

}  // namespace tessaril::pdf
