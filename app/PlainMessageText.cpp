#include "app/PlainMessageText.hpp"

#include <QLabel>
#include <QMessageBox>

namespace tessaril {

void setPlainMessageText(QMessageBox& box, const QString& text) {
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
}

void setPlainInformativeText(QMessageBox& box, const QString& text) {
    box.setInformativeText(text);
    // The informative label keeps guessing the format whatever the box's own format is.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

}  // namespace tessaril
