#pragma once

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

#include <filesystem>
#include <functional>

// Questions and file panels that do not run a loop of their own: each is made on the heap as a child of its
// owner, shown window-modal with open() and deleted when it closes. The answer arrives through a signal and
// is handed on only while the owner still exists, so closing the owner's layer meanwhile simply drops it.
namespace tessaril::ui {

// Opens `dialog` (already set up, parented to `owner`); `chosen` gets the selected file if one is accepted.
inline void openFileDialog(QWidget* owner, QFileDialog* dialog, std::function<void(const std::filesystem::path&)> chosen) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    QPointer<QWidget> guard(owner);
    QObject::connect(dialog, &QFileDialog::fileSelected, owner, [guard, chosen = std::move(chosen)](const QString& file) {
        if (guard && !file.isEmpty()) chosen(std::filesystem::path(file.toStdString()));
    });
    dialog->open();
}

// Opens `box` (already set up, parented to `owner`); `answered` learns whether `yes` was the button pressed.
// Closing the box any other way counts as no.
inline void openQuestion(QWidget* owner, QMessageBox* box, QAbstractButton* yes, std::function<void(bool)> answered) {
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPointer<QWidget> guard(owner);
    QPointer<QAbstractButton> yesButton(yes);
    QPointer<QMessageBox> self(box);
    QObject::connect(box, &QDialog::finished, owner, [guard, self, yesButton, answered = std::move(answered)](int) {
        if (!guard) return;
        answered(self && yesButton && self->clickedButton() == yesButton);
    });
    box->open();
}

}  // namespace tessaril::ui
