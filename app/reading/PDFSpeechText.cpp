/*
 * Turns the extracted text of PDF pages into a speech snapshot and finds places in it again while
 * it is spoken. Each kept line has its bounds and an id equal to its index; the lines joined by
 * line breaks make the spoken text, and a parallel list holds where each line starts, in UTF-8
 * bytes. An offset into that text leads back to a line, and from there to a small window of lines
 * on one page. Whatever changes the lines must therefore renumber them and rebuild both the text
 * and the offsets, as the cut from a later page does.
 */
#include "app/reading/PDFSpeechText.hpp"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <utility>

namespace tessaril::reading {

namespace {

// CJK radicals supplement forms and the ideographs they are read as (U+2E9A is unassigned).
constexpr std::pair<char32_t, char32_t> kRadicals[] = {
    {0x2E81, 0x5382}, {0x2E82, 0x4E5B}, {0x2E83, 0x4E5A}, {0x2E84, 0x4E59}, {0x2E85, 0x4EBB}, {0x2E86, 0x5182}, {0x2E87, 0x20628}, {0x2E88, 0x5200},
    {0x2E89, 0x5202}, {0x2E8A, 0x535C}, {0x2E8B, 0x353E}, {0x2E8C, 0x5C0F}, {0x2E8D, 0x5C0F}, {0x2E8E, 0x5140}, {0x2E8F, 0x5C23}, {0x2E90, 0x5C22},
    {0x2E91, 0x21BC2}, {0x2E92, 0x5DF3}, {0x2E93, 0x5E7A}, {0x2E94, 0x5F51}, {0x2E95, 0x2B739}, {0x2E96, 0x5FC4}, {0x2E97, 0x5FC3}, {0x2E98, 0x624C},
    {0x2E99, 0x6535}, {0x2E9B, 0x65E1}, {0x2E9C, 0x65E5}, {0x2E9D, 0x6708}, {0x2E9E, 0x6B7A}, {0x2E9F, 0x6BCD}, {0x2EA0, 0x6C11}, {0x2EA1, 0x6C35},
    {0x2EA2, 0x6C3A}, {0x2EA3, 0x706C}, {0x2EA4, 0x722B}, {0x2EA5, 0x722B}, {0x2EA6, 0x4E2C}, {0x2EA7, 0x725B}, {0x2EA8, 0x72AD}, {0x2EA9, 0x738B},
    {0x2EAA, 0x24D14}, {0x2EAB, 0x76EE}, {0x2EAC, 0x793A}, {0x2EAD, 0x793B}, {0x2EAE, 0x25AD7}, {0x2EAF, 0x7CF9}, {0x2EB0, 0x7E9F}, {0x2EB1, 0x7F53},
    {0x2EB2, 0x7F52}, {0x2EB3, 0x34C1}, {0x2EB4, 0x5197}, {0x2EB5, 0x2626B}, {0x2EB6, 0x7F8A}, {0x2EB7, 0x2634C}, {0x2EB8, 0x2634B}, {0x2EB9, 0x8002},
    {0x2EBA, 0x8080}, {0x2EBB, 0x807F}, {0x2EBC, 0x8089}, {0x2EBD, 0x26951}, {0x2EBE, 0x8279}, {0x2EBF, 0x8279}, {0x2EC0, 0x8279}, {0x2EC1, 0x864E},
    {0x2EC2, 0x8864}, {0x2EC3, 0x8980}, {0x2EC4, 0x897F}, {0x2EC5, 0x89C1}, {0x2EC6, 0x89D2}, {0x2EC7, 0x278B2}, {0x2EC8, 0x8BA0}, {0x2EC9, 0x8D1D},
    {0x2ECA, 0x27FB7}, {0x2ECB, 0x8F66}, {0x2ECC, 0x8FB6}, {0x2ECD, 0x8FB6}, {0x2ECE, 0x8FB6}, {0x2ECF, 0x9091}, {0x2ED0, 0x9485}, {0x2ED1, 0x9577},
    {0x2ED2, 0x9578}, {0x2ED3, 0x957F}, {0x2ED4, 0x95E8}, {0x2ED5, 0x28E0F}, {0x2ED6, 0x961D}, {0x2ED7, 0x96E8}, {0x2ED8, 0x9752}, {0x2ED9, 0x97E6},
    {0x2EDA, 0x9875}, {0x2EDB, 0x98CE}, {0x2EDC, 0x98DE}, {0x2EDD, 0x98DF}, {0x2EDE, 0x2967F}, {0x2EDF, 0x98E0}, {0x2EE0, 0x9963}, {0x2EE1, 0x29810},
    {0x2EE2, 0x9A6C}, {0x2EE3, 0x9AA8}, {0x2EE4, 0x9B3C}, {0x2EE5, 0x9C7C}, {0x2EE6, 0x9E1F}, {0x2EE7, 0x5364}, {0x2EE8, 0x9EA6}, {0x2EE9, 0x9EC4},
    {0x2EEA, 0x9EFE}, {0x2EEB, 0x6589}, {0x2EEC, 0x9F50}, {0x2EED, 0x6B6F}, {0x2EEE, 0x9F7F}, {0x2EEF, 0x7ADC}, {0x2EF0, 0x9F99}, {0x2EF1, 0x9F9C},
    {0x2EF2, 0x4E80}, {0x2EF3, 0x9F9F},
};

// Kangxi radicals and the two blocks of compatibility ideographs. Only these are folded, so that
// ligatures, full-width forms and other characters NFKC would change stay as they are.
bool isCompatibilityIdeograph(char32_t c) {
    return (c >= 0x2F00 && c <= 0x2FDF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace

// Works on whole code points, since some replacements lie beyond the BMP: U+2E87 becomes U+20628,
// two UTF-16 units instead of one. Positions in the input thus may not fit the result, so callers
// must cut the text before normalizing it.
QString normalizedForSpeech(const QString& text) {
    static const std::map<char32_t, char32_t> radicals(std::begin(kRadicals), std::end(kRadicals));
    QString result;
    result.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        if (const auto found = radicals.find(c); found != radicals.end()) {
            result.append(QString::fromUcs4(&found->second, 1));
        } else if (isCompatibilityIdeograph(c)) {
            const QString folded = QString::fromUcs4(&c, 1).normalized(QString::NormalizationForm_KC);
            result.append(folded.isEmpty() ? QString::fromUcs4(&c, 1) : folded);
        } else {
            result.append(QString::fromUcs4(&c, 1));
        }
    }
    return result;
}

// A line break left inside a line would add a line to the joined text that has no entry of its
// own. The carriage return of a CRLF ending becomes a space here and is trimmed away.
QString normalizedLineText(const QString& text) {
    QString result = text;
    result.replace(QChar(0x00A0), u' ');
    result.replace(u'\r', u' ');
    result.replace(u'\n', u' ');
    return result.trimmed();
}

// The 1 added is the line break that joins the lines. For "né" and "to" the offsets are 0 and 4:
// "né" takes three bytes, the break one.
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

// `start` cuts only the page it names; the other pages are read in full. Without a usable media
// box, a page's bounds are clipped to its size placed at the origin.
pdf::PDFSpeechSnapshot makePDFSpeechSnapshot(const std::vector<pdf::PDFPageText>& pages, int firstPageIndex,
                                             std::optional<pdf::PDFSpeechStartPosition> start,
                                             const std::vector<QRectF>& mediaBoxes) {
    pdf::PDFSpeechSnapshot snapshot;
    snapshot.startPageIndex = firstPageIndex;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& page = pages[p];
        const int pageIndex = firstPageIndex + static_cast<int>(p);
        const QString& text = page.text();
        const QRectF media = p < mediaBoxes.size() && !mediaBoxes[p].isEmpty() ? mediaBoxes[p] : QRectF(QPointF(0, 0), page.pageSize());
        // The page's lines with the bounds of each whole line, put into reading order: top to bottom, and
        // left to right where the centres lie within 2 points (side by side, as in two columns' first lines).
        struct Span {
            int start = 0;
            int end = 0;
            QRectF bounds;
        };
        // The union of the glyphs that have an area; null when there is none, which later drops
        // the line.
        const auto boundsOf = [&page](int from, int to) {
            QRectF bounds;
            for (int i = from; i < to; ++i) {
                const QRectF glyph = page.glyphRect(i);
                if (!glyph.isEmpty()) bounds = bounds.isNull() ? glyph : bounds.united(glyph);
            }
            return bounds;
        };
        std::vector<Span> spans;
        for (int lineStart = 0; lineStart < text.size();) {
            int lineEnd = static_cast<int>(text.indexOf(u'\n', lineStart));
            if (lineEnd < 0) lineEnd = static_cast<int>(text.size());
            spans.push_back({lineStart, lineEnd, boundsOf(lineStart, lineEnd)});
            lineStart = lineEnd + 1;
        }
        // The larger y comes first because PDF coordinates grow upwards. Whole lines are compared,
        // before any cut at `start`, so the starting point does not alter the order.
        std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
            const double midA = a.bounds.center().y(), midB = b.bounds.center().y();
            if (std::abs(midA - midB) > 2) return midA > midB;
            return a.bounds.left() < b.bounds.left();
        });
        for (const Span& span : spans) {
            int from = span.start;
            if (start && start->pageIndex == pageIndex) {
                // Compared by position in the page's text, not by reading order. With an index of
                // 18, a line at 10 to 25 is read from 18, and one ending at 18 is left out.
                if (start->characterIndex >= span.end) continue;
                from = std::max(from, start->characterIndex);
            }
            // A cut line gets new bounds, so that they cover only the part that is spoken.
            QRectF bounds = from == span.start ? span.bounds : boundsOf(from, span.end);
            if (!media.isEmpty()) bounds = bounds.intersected(media);
            const QString spoken = normalizedLineText(normalizedForSpeech(text.mid(from, span.end - from)));
            // Lines that are blank or wholly outside the media box are dropped. The id is taken
            // from the lines kept so far, so it stays equal to the index.
            if (!spoken.isEmpty() && !bounds.isNull() && !bounds.isEmpty())
                snapshot.lines.push_back({static_cast<int>(snapshot.lines.size()), pageIndex, spoken, bounds});
        }
    }
    // The main column: the 10th and 90th percentile edges of the longer lines (in characters as a reader
    // counts them, so accents and surrogate pairs count once).
    const auto characters = [](const QString& text) {
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
        int count = 0;
        while (graphemes.toNextBoundary() > 0) ++count;
        return count;
    };
    // Only lines of at least 8 characters count, so a short one such as "12" does not shift the
    // column edges; if there are none, all lines count.
    std::vector<double> lefts, rights;
    for (const auto& line : snapshot.lines)
        if (characters(line.text) > 7) {
            lefts.push_back(line.bounds.left());
            rights.push_back(line.bounds.right());
        }
    if (lefts.empty())
        for (const auto& line : snapshot.lines) {
            lefts.push_back(line.bounds.left());
            rights.push_back(line.bounds.right());
        }
    // The edges are sorted separately, so the two picked values may come from different lines.
    // With 20 lines they are `lefts[2]` and `rights[18]`.
    std::sort(lefts.begin(), lefts.end());
    std::sort(rights.begin(), rights.end());
    const std::size_t n = lefts.size();
    snapshot.columnMinX = n ? lefts[n / 10] : 0;
    const double right = n ? rights[std::min(9 * n / 10, n - 1)] : 0;
    // Keeps the column at least 1 wide, also when there are no lines (0 to 1).
    snapshot.columnMaxX = std::max(right, snapshot.columnMinX + 1);
    QStringList texts;
    for (const auto& line : snapshot.lines) texts << line.text;
    snapshot.text = texts.join(u'\n');
    snapshot.lineStartOffsets = makeLineStartOffsets(snapshot.lines);
    return snapshot;
}

// Keeps the lines from `pageIndex` on, or gives nothing when none is left. The column edges are
// copied, not measured again, so they stay those of the whole snapshot.
std::optional<pdf::PDFSpeechSnapshot> snapshotFromPage(const pdf::PDFSpeechSnapshot& snapshot, int pageIndex) {
    pdf::PDFSpeechSnapshot cut;
    QStringList texts;
    for (const auto& line : snapshot.lines) {
        if (line.pageIndex < pageIndex) continue;
        pdf::PDFSpeechLine kept = line;
        // Ids start again from 0, because they must match the positions in the new list.
        kept.id = static_cast<int>(cut.lines.size());
        texts << kept.text;
        cut.lines.push_back(std::move(kept));
    }
    if (cut.lines.empty()) return std::nullopt;
    cut.text = texts.join(u'\n');
    cut.lineStartOffsets = makeLineStartOffsets(cut.lines);
    cut.startPageIndex = pageIndex;
    cut.columnMinX = snapshot.columnMinX;
    cut.columnMaxX = snapshot.columnMaxX;
    return cut;
}

// Finds the last line starting at or before `offset`, which counts UTF-8 bytes. With starts 0, 4
// and 9, offset 5 gives the second line and offset 3, the line break, the first. Negative offsets
// give the first line, those past the end the last.
int lineID(const pdf::PDFSpeechSnapshot& snapshot, int64_t offset) {
    if (snapshot.lines.empty()) return 0;
    if (snapshot.lineStartOffsets.empty()) return snapshot.lines.front().id;
    const auto& starts = snapshot.lineStartOffsets;
    const auto k = std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin();
    return snapshot.lines[static_cast<std::size_t>(std::max<std::ptrdiff_t>(k, 1) - 1)].id;
}

// The first half second heard counts as no progress: 3.5 seconds heard of a duration of 6 give 3 /
// 6 = 0.5.
double spokenFraction(double heardSeconds, double duration) {
    const double elapsed = heardSeconds - 0.5;
    if (elapsed < 0 || duration <= 0) return 0;
    return std::min(elapsed / duration, 1.0);
}

std::optional<PDFReadingWindow> pdfReadingWindow(const pdf::PDFSpeechSnapshot& snapshot, int startLine, int endLine,
                                                 int64_t startOffset, int64_t endOffset, double fraction) {
    const int count = static_cast<int>(snapshot.lines.size());
    const auto offset = startOffset + static_cast<int64_t>(fraction * static_cast<double>(std::max<int64_t>(endOffset - startOffset, 0)));
    const int w = std::min(std::max(startLine, lineID(snapshot, offset)), endLine);
    // Also catches an empty snapshot, for which `lineID` gives 0.
    if (w < 0 || w >= count) return std::nullopt;
    const int page = snapshot.lines[w].pageIndex;
    int last = w;
    // At most five lines, ending early at `endLine`, the last line or a page change.
    const int limit = std::min({w + 4, endLine, count - 1});
    while (last + 1 <= limit && snapshot.lines[last + 1].pageIndex == page) ++last;
    int first = w;
    // A lone line takes a neighbour on its page, the next one if possible, even outside
    // `startLine` to `endLine`.
    if (last == w) {
        if (w + 1 < count && snapshot.lines[w + 1].pageIndex == page) last = w + 1;
        else if (w > 0 && snapshot.lines[w - 1].pageIndex == page) first = w - 1;
    }
    return PDFReadingWindow{first, last, page};
}

}  // namespace tessaril::reading
