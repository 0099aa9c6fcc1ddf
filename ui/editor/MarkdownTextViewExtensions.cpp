// Diagrams, formulas and callouts in the text view: their renders at the view's width and appearance, the
// hit test of a rendered block and the opening of its source panel.

#include <QAbstractTextDocumentLayout>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QTextBlock>
#include <QTextLayout>

#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"
#include "markdown/model/MarkdownExtensionCommands.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::TextRange;

// Nothing is created for a hidden, empty or exporting view: the shared renderer comes into being
// with the first refresh that passes these checks, and later refreshes find it already set.
void MarkdownNativeTextView::refreshExtensions() {
    if (isPDFExportView || !isVisible() || text_.isEmpty()) return;
    if (!md::sharedExtensionRenderer())
        md::setSharedExtensionRenderer(std::make_shared<md::extensions::MarkdownWebExtensionRenderer>());
    md::MarkdownExtensionCommands::refreshExtensionRenderings(commandView());
}

// Takes a point in the widget's coordinates and answers the character index of a rendered block
// only when the point lies inside its box.
std::optional<qsizetype> MarkdownNativeTextView::extensionAttachmentAt(QPointF point) const {
    const QPointF content = point - documentOffset();
    const int hit = document()->documentLayout()->hitTest(content, Qt::FuzzyHit);
    if (hit < 0) return std::nullopt;
    // The layout answers with a cursor position between characters. A point on the right half of
    // character 7 can give 8, so the character before the hit is tried too.
    for (const qsizetype candidate : {qsizetype(hit), qsizetype(hit) - 1}) {
        if (candidate < 0 || candidate >= text_.length()) continue;
        const QVariant value = text_.attribute(md::DisplayKey::attachment, candidate);
        if (!value.canConvert<md::MarkdownAttachmentRef>() ||
            !dynamic_cast<md::MarkdownExtensionAttachment*>(value.value<md::MarkdownAttachmentRef>().object.get()))
            continue;
        const QTextBlock block = document()->findBlock(int(candidate));
        const QTextLayout* layout = block.layout();
        if (!layout) continue;
        const int relative = int(candidate) - block.position();
        const QTextLine line = layout->lineForTextPosition(relative);
        if (!line.isValid()) continue;
        // In right-to-left text the second edge lies left of the first, hence the minimum and the
        // absolute width.
        const double left = line.cursorToX(relative), right = line.cursorToX(relative + 1);
        const QRectF box = QRectF(std::min(left, right), line.y(), std::abs(right - left), line.height())
                               .translated(document()->documentLayout()->blockBoundingRect(block).topLeft());
        // A fuzzy hit also answers for points beside or below the text, so the box itself has the
        // last word.
        if (box.contains(content)) return candidate;
    }
    return std::nullopt;
}

bool MarkdownNativeTextView::openExtensionSourcePopover(qsizetype index) {
    return MarkdownExtensionSourcePopover::open(this, index) != nullptr;
}

bool MarkdownNativeTextView::editSource(std::optional<qsizetype> at) {
    return MarkdownExtensionSourcePopover::open(this, at) != nullptr;
}

}  // namespace tessaril::ui::editor
