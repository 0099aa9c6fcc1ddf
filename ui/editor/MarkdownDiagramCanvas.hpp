#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QScrollArea>
#include <QSizeF>
#include <QString>

#include "markdown/model/MarkdownObjects.hpp"

// The diagram preview of the source panel: the rendered picture at its natural size on the chrome colour,
// centred while it fits and 12 points from the edges when it does not, scrolled in both directions; the
// elements of the caret's line outlined in the system blue and scrolled into view (14 points of room) when
// they change. Without a picture it shows a message in the secondary colour. objectName
// "markdown.diagram.preview"; the picture "markdown.diagram.canvas", an image to screen readers whose name is
// the localized "markdown.diagram.preview" and whose value lists the labels of the outlined elements. Main
// thread only.
namespace tessaril::ui::editor {

class MarkdownDiagramCanvas final : public QScrollArea {
public:
    explicit MarkdownDiagramCanvas(QWidget* parent = nullptr);
    // `size` is the picture's size in points; `message` shows while there is no picture.
    void setPreview(const QImage& picture, QSizeF size, const QList<markdown::MarkdownDiagramTarget>& highlighted,
              const QString& message, const QColor& ground, const QColor& messageColour);
    QWidget* canvas() const { return canvas_; }  // test seam
    // Where the picture's top left corner lies in the canvas.
    QPointF pictureOrigin() const;
    // What a screen reader hears as the picture's value: the labels of the outlined elements, joined by ", ".
    const QString& accessibleValue() const { return accessibleValue_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class MarkdownDiagramImageView;
    void fit();
    void scrollToHighlight();

    QWidget* canvas_ = nullptr;
    QImage picture_;
    QSizeF size_;
    QList<markdown::MarkdownDiagramTarget> highlighted_;
    QString message_;
    QColor ground_;
    QColor messageColour_;
    QString accessibleValue_;
};

}  // namespace tessaril::ui::editor
