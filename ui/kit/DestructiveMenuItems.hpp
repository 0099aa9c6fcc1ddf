#pragma once

// Menu items of destructive actions (removing, deleting): their text is drawn in the kit's red while the item
// is not highlighted, in every look.

class QAction;

namespace tessaril::ui {

// Marks the item and has the menus that already hold it draw it so; add the action to its menu first.
void markDestructiveMenuItem(QAction* action);
bool isDestructiveMenuItem(const QAction* action);

}  // namespace tessaril::ui
