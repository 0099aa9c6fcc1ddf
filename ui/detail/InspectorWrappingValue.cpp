/*
 * Makes a read-only QTextEdit behave like a label whose height follows its width. The layout asks
 * heightForWidth, which measures a copy of the document, and setText and resizeEvent request a new
 * layout when the answer may have changed.
 */
#include "ui/detail/InspectorWrappingValue.hpp"

#include <QAbstractTextDocumentLayout>
#include <QResizeEvent>
#include <QTextDocument>

#include <cmath>
#include <memory>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

InspectorWrappingValue::InspectorWrappingValue(const QString& text, int pixelSize, QWidget* parent)
    : QTextEdit(parent) {
    setFont(uiFont(pixelSize));
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::ClickFocus);  // as a selectable label: not a Tab stop
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setAcceptRichText(false);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette colors = palette();
    // Both the widget and its viewport get the transparent base, since the viewport is what paints
    // the text area.
    colors.setColor(QPalette::Base, Qt::transparent);
    colors.setColor(QPalette::Text, palette::secondaryText());
    setPalette(colors);
    viewport()->setPalette(colors);
    // The row gives the width; the height follows it.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The ignored horizontal policy lets the row shrink the text below its size hint; this flag
    // makes layouts ask for the matching height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMinimumWidth(0);
    setText(text);
}

void InspectorWrappingValue::setText(const QString& text) {
    // Setting the same text again would drop the user's selection and cause a needless layout
    // pass.
    if (text == toPlainText()) return;
    setPlainText(text);
    updateGeometry();
}

int InspectorWrappingValue::heightForWidth(int width) const {
    const int frame = 2 * frameWidth();
    // Measuring on a clone leaves the displayed document's own width and layout alone, which a
    // const query must not disturb.
    const std::unique_ptr<QTextDocument> laidOut(document()->clone());
    laidOut->setDefaultFont(font());
    laidOut->setTextWidth(std::max(1, width - frame));
    const int lineHeight = fontMetrics().height();
    // Rounds up so the last line is not clipped: a layout 41.2 high gives 42 plus the frame. An
    // empty text still takes one line.
    return std::max(lineHeight, int(std::ceil(laidOut->size().height()))) + frame;
}

QSize InspectorWrappingValue::sizeHint() const {
    // Prefers about 80 average characters, capped by any maximum width set on the widget.
    const int width = std::min(fontMetrics().averageCharWidth() * 80, maximumWidth());
    return {width, heightForWidth(width)};
}

QSize InspectorWrappingValue::minimumSizeHint() const { return {0, fontMetrics().height() + 2 * frameWidth()}; }

void InspectorWrappingValue::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // A new width can need another number of lines: the row asks again.
    if (event->oldSize().width() != event->size().width() && heightForWidth(width()) != height()) updateGeometry();
}

}  // namespace tessaril::ui
