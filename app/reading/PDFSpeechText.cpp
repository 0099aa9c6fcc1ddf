#include "app/reading/PDFSpeechText.hpp"

#include <algorithm>

namespace tessaril::reading {

QString normalizedLineText(const QString& text) {
    QString result = text;
    result.replace(QChar(0x00A0), u' ');
    result.replace(u'\r', u' ');
    result.replace(u'\n', u' ');
    return result.trimmed();
}

std::vector<int> makeLineStartOffsets(const std::vector<pdf::PDFSpeechLine>& lines) {
    std::vector<int> offsets;
    offsets.reserve(lines.size());
    int at = 0;
    for (const auto& line : lines) {
        offsets.push_back(at);
        at += static_cast<int>(line.text.toUtf8().size()) + 1;
    }
    return offsets;
}

pdf::PDFSpeechSnapshot makePDFSpeechSnapshot(const std::vector<pdf::PDFPageText>& pages, int firstPageIndex,
                                             std::optional<pdf::PDFSpeechStartPosition> start) {
    pdf::PDFSpeechSnapshot snapshot;
    snapshot.startPageIndex = firstPageIndex;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& page = pages[p];
        const int pageIndex = firstPageIndex + static_cast<int>(p);
        const QString& text = page.text();
        const QRectF media(QPointF(0, 0), page.pageSize());
        int lineStart = 0;
        while (lineStart < text.size()) {
            int lineEnd = text.indexOf(u'\n', lineStart);
            if (lineEnd < 0) lineEnd = static_cast<int>(text.size());
            int from = lineStart;
            if (start && start->pageIndex == pageIndex) {
                if (start->characterIndex >= lineEnd) from = lineEnd;
                else from = std::max(from, start->characterIndex);
            }
            QRectF bounds;
            for (int i = from; i < lineEnd; ++i) {
                const QRectF glyph = page.glyphRect(i);
                if (!glyph.isEmpty()) bounds = bounds.isNull() ? glyph : bounds.united(glyph);
            }
            if (!media.isEmpty()) bounds = bounds.intersected(media);
            const QString spoken = normalizedLineText(text.mid(from, lineEnd - from));
            if (!spoken.isEmpty() && !bounds.isNull() && !bounds.isEmpty())
                snapshot.lines.push_back({static_cast<int>(snapshot.lines.size()), pageIndex, spoken, bounds});
            lineStart = lineEnd + 1;
        }
    }
    // The main column: the 10th and 90th percentile edges of the longer lines.
    std::vector<double> lefts, rights;
    for (const auto& line : snapshot.lines)
        if (line.text.size() > 7) {
            lefts.push_back(line.bounds.left());
            rights.push_back(line.bounds.right());
        }
    if (lefts.empty())
        for (const auto& line : snapshot.lines) {
            lefts.push_back(line.bounds.left());
            rights.push_back(line.bounds.right());
        }
    std::sort(lefts.begin(), lefts.end());
    std::sort(rights.begin(), rights.end());
    const std::size_t n = lefts.size();
    snapshot.columnMinX = n ? lefts[n / 10] : 0;
    const double right = n ? rights[std::min(9 * n / 10, n - 1)] : 0;
    snapshot.columnMaxX = std::max(right, snapshot.columnMinX + 1);
    QStringList texts;
    for (const auto& line : snapshot.lines) texts << line.text;
    snapshot.text = texts.join(u'\n');
    snapshot.lineStartOffsets = makeLineStartOffsets(snapshot.lines);
    return snapshot;
}

int lineID(const pdf::PDFSpeechSnapshot& snapshot, int64_t offset) {
    if (snapshot.lines.empty()) return 0;
    if (snapshot.lineStartOffsets.empty()) return snapshot.lines.front().id;
    const auto& starts = snapshot.lineStartOffsets;
    const auto k = std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin();
    return snapshot.lines[static_cast<std::size_t>(std::max<std::ptrdiff_t>(k, 1) - 1)].id;
}

std::optional<PDFReadingWindow> pdfReadingWindow(const pdf::PDFSpeechSnapshot& snapshot, int startLine, int endLine,
                                                 int64_t startOffset, int64_t endOffset, double fraction) {
    const int count = static_cast<int>(snapshot.lines.size());
    const auto offset = startOffset + static_cast<int64_t>(fraction * static_cast<double>(std::max<int64_t>(endOffset - startOffset, 0)));
    const int w = std::min(std::max(startLine, lineID(snapshot, offset)), endLine);
    if (w < 0 || w >= count) return std::nullopt;
    const int page = snapshot.lines[w].pageIndex;
    int last = w;
    const int limit = std::min({w + 4, endLine, count - 1});
    while (last + 1 <= limit && snapshot.lines[last + 1].pageIndex == page) ++last;
    int first = w;
    if (last == w) {
        if (w + 1 < count && snapshot.lines[w + 1].pageIndex == page) last = w + 1;
        else if (w > 0 && snapshot.lines[w - 1].pageIndex == page) first = w - 1;
    }
    return PDFReadingWindow{first, last, page};
}

}  // namespace tessaril::reading
