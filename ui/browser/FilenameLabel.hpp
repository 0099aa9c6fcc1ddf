#pragma once

// The filename under a tile: up to two centred lines, long names shortened in the middle while the extension
// and the stem's last three characters stay; selected names sit on one rounded accent pill per line with white
// text. Display texts are cached per size, selection and name (384 entries). Main thread.

#include <QFont>
#include <QPainter>
#include <QRect>
#include <QString>

namespace tessaril::ui::browser {

// The 12-pixel interface font the labels use.
QFont filenameFont();
// The text shown for `name` in a label of width × height (at most two lines).
QString shortenedFilename(const QString& name, const QFont& font, int width, int height);
void paintFilenameLabel(QPainter& painter, const QRect& bounds, const QString& name, bool selected);

}  // namespace tessaril::ui::browser
