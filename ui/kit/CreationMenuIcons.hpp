#pragma once

#include <QColor>
#include <QIcon>

namespace tessaril::ui {

// The icons of the creation menus (the note editor's and the Files page's), on an 18 × 18 canvas: the relay's
// handshake fitted to 15 points and centred, the new-note pencil fitted to 18 points and moved 2 points left.
// Each is drawn once per ink and kept.
QIcon relayMenuIcon(const QColor& ink);
QIcon newNoteMenuIcon(const QColor& ink);

}  // namespace tessaril::ui
