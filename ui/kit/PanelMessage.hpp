#pragma once

class QFileDialog;
class QString;

namespace tessaril::ui {

// The panel's message, what the system's open and save panels show over their browser: a line of its own above
// the panel's controls, wrapped to the panel's width. As the "Look in" caption it would widen the caption column
// until the folder menu and the name field were squeezed to a few letters.
void setPanelMessage(QFileDialog& panel, const QString& message);

}  // namespace tessaril::ui
