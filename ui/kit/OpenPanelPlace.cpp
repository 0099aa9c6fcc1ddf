/*
 * Keeps one folder in a function-local static, shared by all panels of the process and empty until
 * a first choice is remembered.
 */
#include "ui/kit/OpenPanelPlace.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace tessaril::ui {
namespace {

QString& lastPlace() {
    static QString place;
    return place;
}

}  // namespace

void placeOpenPanel(QFileDialog& panel) {
    const QString& last = lastPlace();
    // Checked at each opening, because the folder may have gone since.
    panel.setDirectory(!last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath());
}

void rememberOpenPanelPlace(const QStringList& chosen) {
    if (chosen.isEmpty() || chosen.front().isEmpty()) return;
    lastPlace() = QFileInfo(chosen.front()).absolutePath();
}

}  // namespace tessaril::ui
