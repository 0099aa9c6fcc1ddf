#pragma once

// The filename under a tile: up to two centred lines, long names shortened in the middle while the extension
// and the stem's last three characters stay; selected names sit on one rounded accent pill per line with white
// text. Prepared layouts (the display text laid out, and the rectangle of each line) are kept in one cache of
// 384 entries shared by every label, keyed by width, height, selected flag and name, so painting a label
// that was laid out before does no layout search. Main thread.

#include <QFont>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QTextLayout>

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaril::ui::browser {

// The 12-pixel interface font the labels use.
QFont filenameFont();
// The text shown for `name` in a label of width × height (at most two lines).
QString shortenedFilename(const QString& name, const QFont& font, int width, int height);
// One prepared label: the display text laid out in at most two centred lines, `top` the offset that centres the
// used lines in the label's height, and the used rectangle of each line (label coordinates, `top` included).
struct FilenameTextLayout {
    QString text;
    bool selected = false;
    std::unique_ptr<QTextLayout> layout;
    qreal top = 0;
    std::vector<QRectF> lineRects;
};
// "width:height:true|false:name", the sizes as decimal numbers.
QString filenameLayoutCacheKey(double width, double height, bool selected, const QString& name);
// The label's layout from the shared cache, built on a miss; none for an empty name or an empty label. The
// pointer is valid until the next call.
const FilenameTextLayout* preparedFilenameLayout(const QString& name, int width, int height, bool selected);
// How many layouts the cache has built so far (every miss builds one).
std::uint64_t filenameLayoutsBuilt();  // test seam
void paintFilenameLabel(QPainter& painter, const QRect& bounds, const QString& name, bool selected);

}  // namespace tessaril::ui::browser
