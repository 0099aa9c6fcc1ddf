#pragma once

class QFileDialog;
#include <QStringList>

namespace tessaril::ui {

// The add-to-vault panels open where the user last chose files from in this run, else in the home folder:
// never in whatever folder the app happened to be started from.
void placeOpenPanel(QFileDialog& panel);
// Remembers the folder a panel's choice came from (the folder holding the first chosen file or folder).
void rememberOpenPanelPlace(const QStringList& chosen);

}  // namespace tessaril::ui
