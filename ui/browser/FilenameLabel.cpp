/*
 * Shortens a filename until it fits a label, lays the result out line by line and paints it, with
 * a pill behind the lines when selected. Painting asks for a prepared layout; a miss there runs
 * the shortening search, which tries one candidate text after another in a real text layout. Two
 * static caches carry the results between calls: one holds shortened texts, the other finished
 * layouts. The layout cache owns what it hands out, so a layout is used at once and not kept.
 */
#include "ui/browser/FilenameLabel.hpp"

#include <QCache>
#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

namespace {

struct LaidOut {
    std::vector<QTextLine> lines;
    bool fits = false;
};

// Lays `text` out centred with word wrapping in at most two lines of `width`; fits when every character is
// placed within `height`.
bool fits(QTextLayout& layout, const QString& text, int width, int height) {
    layout.setText(text);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    int lines = 0;
    int placed = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++lines;
        placed = line.textStart() + line.textLength();
        // Text that needs a third line leaves placed short of its size, which is what makes the
        // check below fail.
        if (lines == 2) break;
    }
    layout.endLayout();
    // The half unit absorbs fractional line heights: two lines of 15.2 make 30.4 and still pass in
    // a height of 30.
    return placed >= text.size() && y <= height + 0.5;
}

// Splits the text into user-visible characters, so that shortening cannot part a letter from its
// combining mark or cut an emoji sequence in two.
QStringList graphemes(const QString& text) {
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        result.push_back(text.mid(start, end - start));
        start = end;
    }
    return result;
}

}  // namespace

QFont filenameFont() { return uiFont(12); }

QString shortenedFilename(const QString& name, const QFont& font, int width, int height) {
    static QCache<QString, QString> cache(384);
    // The name goes in last: arg fills the lowest marker left, so a name containing "%2" put in
    // earlier would itself be filled in.
    const QString key = QStringLiteral("%1:%2:%3").arg(width).arg(height).arg(name);
    if (auto* hit = cache.object(key)) return *hit;
    QTextLayout layout(QString(), font);
    QString result;
    if (fits(layout, name, width, height)) {
        result = name;
    } else {
        const QStringList characters = graphemes(name);
        int dot = -1;
        for (int i = int(characters.size()) - 1; i >= 0; --i)
            if (characters[i] == QLatin1String(".")) {
                dot = i;
                break;
            }
        QString extension;
        QStringList stem = characters;
        // The extension runs from the last dot: "archive.tar.gz" gives ".gz" and the stem
        // "archive.tar". A dot in first place does not count, so ".profile" is all stem.
        if (dot > 0) {
            extension = QStringList(characters.mid(dot)).join(QString());
            stem = characters.mid(0, dot);
        }
        const int s = int(stem.size());
        // With an extension the stem's tail may shrink to nothing, as the extension still ends the
        // name; without one, at least one character stays after the ellipsis.
        const int lowestTail = extension.isEmpty() ? 1 : 0;
        bool found = false;
        // Tries the longest tail first and, for that tail, the longest head, so the first fit is
        // the result. "abcdefgh.pdf" has a stem of 8: with a tail of 3 the head starts at 4,
        // giving "abcd…fgh.pdf", then "abc…fgh.pdf", down to "…fgh.pdf"; after that a tail of 2
        // starts again at "abcde…gh.pdf". A long name can take several layouts per character,
        // hence the cache.
        for (int t = std::min(s, 3); t >= lowestTail && !found; --t) {
            for (int h = s - t - 1; h >= 0; --h) {
                const QString candidate = QStringList(stem.mid(0, h)).join(QString()) + QChar(0x2026) +
                                          QStringList(stem.mid(s - t, t)).join(QString()) + extension;
                if (fits(layout, candidate, width, height)) {
                    result = candidate;
                    found = true;
                    break;
                }
            }
        }
        // Nothing fits: the extension alone, else the name's last two characters (the tail is cut when drawn).
        if (!found) result = !extension.isEmpty() ? extension : QStringList(characters.mid(std::max<qsizetype>(0, characters.size() - 2))).join(QString());
    }
    cache.insert(key, new QString(result));
    return result;
}

QString filenameLayoutCacheKey(double width, double height, bool selected, const QString& name) {
    // The arg call with several strings replaces all markers in one pass, so percent signs in the
    // name stay as they are. The name ends the key, so colons in it cannot blur the fields before
    // it.
    return QStringLiteral("%1:%2:%3:%4")
        .arg(QString::number(width), QString::number(height), selected ? QStringLiteral("true") : QStringLiteral("false"),
             name);
}

namespace {

// The cache deletes the layouts it drops; the counter goes up with each build and does not fall
// when an entry is dropped.
struct LayoutCache {
    QCache<QString, FilenameTextLayout> layouts{384};
    std::uint64_t built = 0;
};

LayoutCache& layoutCache() {
    static LayoutCache cache;
    return cache;
}

}  // namespace

std::uint64_t filenameLayoutsBuilt() { return layoutCache().built; }

const FilenameTextLayout* preparedFilenameLayout(const QString& name, int width, int height, bool selected) {
    if (name.isEmpty() || width <= 0 || height <= 0) return nullptr;
    auto& cache = layoutCache();
    const QString key = filenameLayoutCacheKey(width, height, selected, name);
    if (auto* hit = cache.layouts.object(key)) return hit;
    const QFont font = filenameFont();
    auto prepared = std::make_unique<FilenameTextLayout>();
    prepared->text = shortenedFilename(name, font, width, height);
    prepared->selected = selected;
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The lines that fit the label's height: at most two, at least one.
    const int maximumLines = std::clamp(int((height + 0.5) / QFontMetricsF(font).height()), 1, 2);
    // Lays the display text out; returns the height used and whether every character was placed.
    const auto layOut = [&](QTextLayout& layout, qreal& used) {
        layout.setTextOption(option);
        // Keeps the layout information for the repeated draws a cached label gets.
        layout.setCacheEnabled(true);
        layout.beginLayout();
        used = 0;
        int placed = 0;
        for (int lines = 0; lines < maximumLines; ++lines) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            line.setPosition(QPointF(0, used));
            used += line.height();
            placed = line.textStart() + line.textLength();
        }
        layout.endLayout();
        return placed >= layout.text().size();
    };
    prepared->layout = std::make_unique<QTextLayout>(prepared->text, font);
    qreal y = 0;
    // Reached when even the shortest candidate did not fit. The lines before the last keep their
    // text; the layout is then rebuilt from the cut text, and y is measured anew for the centring.
    if (!layOut(*prepared->layout, y) && prepared->layout->lineCount() > 0) {
        // What still does not fit is cut at the tail of the last line.
        const int start = prepared->layout->lineAt(prepared->layout->lineCount() - 1).textStart();
        const QString tail = QFontMetricsF(font).elidedText(prepared->text.mid(start), Qt::ElideRight, width);
        prepared->text = prepared->text.left(start) + tail;
        prepared->layout = std::make_unique<QTextLayout>(prepared->text, font);
        layOut(*prepared->layout, y);
    }
    QTextLayout& layout = *prepared->layout;
    // The used lines centred in the label's height.
    prepared->top = (height - y) * 0.5;
    const QFontMetricsF metrics(font);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // Trailing white space of a wrapped line is not part of its pill.
        const QString shown = prepared->text.mid(line.textStart(), line.textLength()).trimmed();
        // Two lines of 15 in a label 40 high give a top of 5 and rectangles starting at 5 and 20.
        // The left edge comes from the layout, which has already centred the line.
        const QRectF used(line.cursorToX(line.textStart()), prepared->top + line.y(), metrics.horizontalAdvance(shown),
                          line.height());
        prepared->lineRects.push_back(used);
    }
    ++cache.built;
    // Ownership passes to the cache. An entry costs 1 by default, well under the limit, so the
    // insert keeps it and the raw pointer stays good until a later insert drops it.
    auto* stored = prepared.release();
    cache.layouts.insert(key, stored);
    return stored;
}

void paintFilenameLabel(QPainter& painter, const QRect& bounds, const QString& name, bool selected) {
    const FilenameTextLayout* prepared = preparedFilenameLayout(name, bounds.width(), bounds.height(), selected);
    if (!prepared) return;
    if (selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::accent());
        // Pills go down before the text, which would otherwise be covered. Each reaches 4 past its
        // line at the sides and 1 above and below.
        for (const QRectF& used : prepared->lineRects)
            painter.drawRoundedRect(used.translated(bounds.topLeft()).adjusted(-4, -1, 4, 1), 4, 4);
    }
    painter.setPen(selected ? palette::themeWhiteColor() : palette::primaryText());
    // The layout's own lines start at 0, so top is added here, while the line rectangles already
    // contain it. The text takes its colour from the pen set above, not from the layout.
    prepared->layout->draw(&painter, QPointF(bounds.left(), bounds.top() + prepared->top));
}

}  // namespace tessaril::ui::browser
