#pragma once

class QDialog;

namespace tessaril::ui {

// When the panel closes (chosen or cancelled), its parent window is made active again and the widget that had
// the keyboard focus when the panel opened gets it back. Without a window manager (or with one that does not
// hand focus back to the owner) the window would otherwise stay inactive, and Tab and the shortcuts would
// reach nothing until a click.
void returnFocusWhenPanelCloses(QDialog& panel);

}  // namespace tessaril::ui
