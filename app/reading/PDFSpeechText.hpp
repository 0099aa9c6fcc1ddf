#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "pdf/PDFPageText.hpp"
#include "pdf/PDFSpeech.hpp"

// The text of a PDF prepared for reading aloud: the page-text layer's lines from a start page (or a start
// character) to the end, each tied to its rectangle on its page, joined by "\n" with the UTF-8 offset of every
// line. Pure functions over the pages' text; the caller reads the pages off the main thread.
namespace tessaril::reading {

// `pages[i]` is page `firstPageIndex + i`. A start position on the first page drops what comes before its
// character there. Each line is cut to its page's media box in page space, `mediaBoxes[i]` for `pages[i]`
// (it may reach beyond the shown page); a page without one, or with an empty one, cuts to the shown page.
pdf::PDFSpeechSnapshot makePDFSpeechSnapshot(const std::vector<pdf::PDFPageText>& pages, int firstPageIndex,
                                             std::optional<pdf::PDFSpeechStartPosition> start = std::nullopt,
                                             const std::vector<QRectF>& mediaBoxes = {});
// The snapshot's lines from a page on, numbered again from 0, with their text and offsets made again and the
// column kept (a later start of a document already read through); nothing when no line is left.
std::optional<pdf::PDFSpeechSnapshot> snapshotFromPage(const pdf::PDFSpeechSnapshot& snapshot, int pageIndex);
// The line of a snapshot holding a UTF-8 offset of its text (the first line before 0, the last one past the end).
int lineID(const pdf::PDFSpeechSnapshot& snapshot, int64_t offset);
std::vector<int> makeLineStartOffsets(const std::vector<pdf::PDFSpeechLine>& lines);
// Kangxi radicals, radical supplement forms and compatibility ideographs become the ideographs a speech model
// knows (a PDF's fonts often map CJK glyphs to them); everything else stays as it is.
QString normalizedForSpeech(const QString& text);
// A line's text as it is spoken: no-break spaces and line breaks become spaces, the ends are trimmed.
QString normalizedLineText(const QString& text);

// How far through a segment the voice is after `heardSeconds` of it: the first half second counts as its start
// (the audio is heard a little after it is scheduled), and the whole segment once its duration is past.
double spokenFraction(double heardSeconds, double duration);

// The lines to highlight while a segment of lines [startLine, endLine] plays, `fraction` of the way through
// the bytes [startOffset, endOffset): at most five lines of one page, widened to two where a page allows.
struct PDFReadingWindow {
    int firstLine = 0;
    int lastLine = 0;
    int pageIndex = 0;
};
std::optional<PDFReadingWindow> pdfReadingWindow(const pdf::PDFSpeechSnapshot& snapshot, int startLine, int endLine,
                                                 int64_t startOffset, int64_t endOffset, double fraction);

}  // namespace tessaril::reading
