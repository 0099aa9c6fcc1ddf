/*
 * Paints the table handles and the block boundary caret on a transparent layer above the editor's
 * viewport, asking the editor at each paint for what to draw and where. It keeps no position of
 * its own, so it needs a repaint whenever the caret blinks or moves.
 */
#include "ui/editor/MarkdownBoundaryOverlay.hpp"

#include <QPainter>

#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

MarkdownBoundaryOverlay::MarkdownBoundaryOverlay(MarkdownNativeTextView* editor)
    : QWidget(editor->viewport()), editor_(editor) {
    setObjectName(QStringLiteral("markdownBoundaryOverlay"));
    // Clicks go through to the text below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(editor->viewport()->rect());
    show();
}

void MarkdownBoundaryOverlay::paintEvent(QPaintEvent*) {
    if (!editor_ || editor_->isPDFExportView) return;
    QPainter painter(this);
    editor_->drawTableHandles(painter);
    // Like the text caret, only in the focused editor.
    if (!editor_->blockBoundaryBlinkVisible() || !editor_->hasFocus()) return;
    const auto rect = editor_->blockBoundaryCaretRect();
    if (!rect) return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette::accent());
    painter.drawRoundedRect(*rect, 1, 1);
}

}  // namespace tessaril::ui::editor
