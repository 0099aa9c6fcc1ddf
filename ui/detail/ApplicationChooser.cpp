/*
 * Puts a callback into the shell's applicationChooser slot that asks for one .desktop file and
 * hands back its path, or nothing on cancel. Each call builds its own dialog, so only the guarded
 * window pointer outlives a call.
 */
#include "ui/detail/ApplicationChooser.hpp"

#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>

#include "app/shell/AppShellState.hpp"

namespace tessaril::ui {

void installApplicationChooser(AppShellState& shell, QWidget* window) {
    QPointer<QWidget> parent(window);
    // The captured pointer turns null when the window is destroyed, so a later call opens a dialog
    // without a parent rather than using a dangling one.
    shell.applicationChooser = [parent](const std::string& title,
                                        const std::string& prompt) -> std::optional<std::filesystem::path> {
        // The first applications folder of the XDG data folders that exists (the user's own first).
        const QStringList folders =
            QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "applications", QStandardPaths::LocateDirectory);
        QFileDialog dialog(parent, QString::fromStdString(title), folders.isEmpty() ? QString("/usr/share/applications") : folders.front());
        dialog.setObjectName("app.chooseApplication");
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilter("*.desktop");
        dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    };
}

}  // namespace tessaril::ui
