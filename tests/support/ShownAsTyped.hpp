#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

namespace tessaril::test {

// Whether a label shows its text as it is rather than as rich text (a label left to guess takes "<b>" in a name
// for markup).
inline bool showsTextAsTyped(const QLabel* label) {
    return label && (label->textFormat() == Qt::PlainText ||
                     (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text())));
}

inline const QLabel* messageLabel(const QMessageBox& box) { return box.findChild<QLabel*>("qt_msgbox_label"); }
inline const QLabel* informativeLabel(const QMessageBox& box) {
    return box.findChild<QLabel*>("qt_msgbox_informativelabel");
}

}  // namespace tessaril::test
