#pragma once

#include <QObject>
#include <QTextObjectInterface>

// Draws the note's attachments (images, rendered diagrams and formulas) inside the text layout: the
// QTextDocument's object characters of the attachment type are sized and painted from the attachment the
// character format names. An image is fitted to the width of the text; a diagram or formula not rendered yet
// shows a placeholder box with its source.
namespace tessaril::ui::editor {

class MarkdownAttachmentObject final : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    using QObject::QObject;
    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position,
                    const QTextFormat& format) override;
    // How far a picture reaches below the baseline: an inline formula sits on its own baseline.
    static double descent(QTextDocument* document, const QTextFormat& format, double height);
};

}  // namespace tessaril::ui::editor
