// Decorations behind the text (code boxes, callouts, quote bars, rules, table cells, task checkboxes) and
// the pointer: checkbox and block boundary targets first, then the text.

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>

#include "markdown/model/MarkdownExtensionCommands.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownSourceEditorPopup.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
namespace Theme = md::MarkdownTheme;
using Side = MarkdownBlockBoundaryCaret::Side;

void MarkdownNativeTextView::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(viewport());
        painter.fillRect(viewport()->rect(), tessaril::ui::palette::themeChromeColor());
        paintDecorations(painter);
    }
    QTextEdit::paintEvent(event);
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    paintCheckboxes(painter);
    drawImageSelection(painter);
}

void MarkdownNativeTextView::paintCheckboxes(QPainter& painter) {
    const QRectF visible = viewport()->rect();
    const QColor accent = tessaril::ui::palette::accent();
    for (const TaskCheckbox& box : taskCheckboxes(visibleTextRange())) {
        if (!box.rect.intersects(visible)) continue;
        const QRectF square = box.rect.adjusted(1, 1, -1, -1);
        // The box covers the marker character that stands for it in the text.
        painter.setPen(Qt::NoPen);
        painter.setBrush(tessaril::ui::palette::themeChromeColor());
        painter.drawRect(box.rect.adjusted(-1, -1, 1, 1));
        if (box.checked) {
            painter.setBrush(accent);
            painter.drawRoundedRect(square, 4, 4);
            QPainterPath tick;
            tick.moveTo(square.left() + square.width() * 0.25, square.top() + square.height() * 0.52);
            tick.lineTo(square.left() + square.width() * 0.43, square.top() + square.height() * 0.70);
            tick.lineTo(square.left() + square.width() * 0.76, square.top() + square.height() * 0.32);
            painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(tick);
        } else {
            painter.setPen(QPen(tessaril::ui::palette::secondaryText(), 1.3));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(square.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        }
    }
}

void MarkdownNativeTextView::paintDecorations(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkAppearance();
    const QRectF visible = viewport()->rect();
    const double inset = document()->documentMargin();
    const double fullWidth = std::max(visible.width() - 2 * inset, 1.0);
    // Only what is on screen: the rest of a long note is laid out later.
    const TextRange shown = visibleTextRange();
    // Code blocks: one rounded box per block.
    for (const auto& [range, rect] : codeFrames(shown)) {
        if (rect.bottom() < visible.top() || rect.top() > visible.bottom()) continue;
        const QRectF box(inset - 4, rect.top() - 4, fullWidth + 8, rect.height() + 8);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::codeBackgroundColor());
        painter.drawRoundedRect(box, 8, 8);
    }
    // Callouts: the block's background colour, with a bar on the leading edge.
    for (const auto& [range, rect] : calloutFrames(shown)) {
        if (rect.bottom() < visible.top() || rect.top() > visible.bottom()) continue;
        const auto background = md::blockBackgroundFromRaw(text_.attribute(Key::blockBackground(), range.location).toString())
                                    .value_or(md::MarkdownBlockBackground::blue);
        const QRectF box(inset - 4, rect.top(), fullWidth + 8, rect.height());
        painter.setPen(Qt::NoPen);
        painter.setBrush(md::fillColor(background, dark));
        painter.drawRoundedRect(box, 10, 10);
        painter.setBrush(md::strokeColor(background, dark));
        painter.drawRoundedRect(QRectF(box.left(), box.top() + 6, 3, box.height() - 12), 1.5, 1.5);
    }
    // Paragraph decorations: quote bars, rules, table cells.
    const qsizetype length = text_.length();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        if (start >= length) break;
        const QRectF rect = document()->documentLayout()->blockBoundingRect(block).translated(documentOffset());
        if (rect.bottom() < visible.top()) continue;
        if (rect.top() > visible.bottom()) break;
        const QString kind = text_.attribute(Key::blockKind(), start).toString();
        if (kind == QStringLiteral("quote") && !text_.attribute(Key::calloutType(), start).isValid()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::grayBlockColor());
            const int depth = std::max(1, text_.attribute(Key::quoteDepth(), start).toInt());
            for (int level = 0; level < depth; ++level)
                painter.drawRoundedRect(QRectF(inset + level * 14, rect.top() + 2, 3, rect.height() - 4), 1.5, 1.5);
        } else if (kind == QStringLiteral("thematicBreak")) {
            painter.setPen(QPen(Theme::grayBlockColor(), 1));
            const double y = rect.center().y();
            painter.drawLine(QPointF(inset, y), QPointF(inset + fullWidth, y));
        }
        const QVariant style = text_.attribute(md::DisplayKey::paragraphStyle, start);
        if (style.canConvert<md::MarkdownParagraphStyle>()) {
            const auto paragraph = style.value<md::MarkdownParagraphStyle>();
            if (paragraph.tableCell && paragraph.tableCell->table) {
                const auto frame = gridLayout() ? gridLayout()->cellFrame(block) : std::nullopt;
                const QRectF cell = frame ? frame->translated(documentOffset()) : QRectF(inset, rect.top(), fullWidth, rect.height());
                paragraph.tableCell->table->drawBackgroundForBlock(painter, *paragraph.tableCell, cell, this);
            }
        }
    }
}

void MarkdownNativeTextView::mousePressEvent(QMouseEvent* event) {
    linkPressPoint_.reset();
    if (event->button() == Qt::LeftButton && !EditorOverlayFlags::anyShown() && !isPDFExportView) {
        const QPointF point = event->position();
        for (const TaskCheckbox& box : taskCheckboxes(visibleTextRange())) {
            if (!box.rect.adjusted(-3, -3, 3, 3).contains(point)) continue;
            if (taskToggleHandler) taskToggleHandler(box.location);
            event->accept();
            return;
        }
        hasInteractedWithTables = true;
        hideOwnerCompletion();
        // A rendered diagram, formula or callout: the click selects it and opens its source.
        if (!isReadOnly()) {
            if (const auto extension = extensionAttachmentAt(point)) {
                setSelectedRange(TextRange{*extension, 1});
                openExtensionSourcePopover(*extension);
                event->accept();
                return;
            }
        }
        if (handleTableExitClick(point) || handleTableHandleClick(event->modifiers(), point)) {
            event->accept();
            return;
        }
        if (handleImageClick(point)) {
            event->accept();
            return;
        }
        clearTableSelection();
        if (!isReadOnly()) {
            const QRectF bounds = viewport()->rect();
            for (const BoundaryBlock& block : boundaryBlocks()) {
                const QRectF z = block.rect;
                const double height = std::max(z.height(), 18.0);
                const QRectF before(z.left() - 28, z.top(), 40, height);
                const QRectF after = block.kind == QStringLiteral("mermaid") || block.kind == QStringLiteral("mathBlock")
                                         ? QRectF(z.right(), z.top(), std::max(bounds.right() - z.right(), 0.0), height)
                                         : QRectF(z.right() - 12, z.top(), 40, height);
                if (block.kind != QStringLiteral("code") && block.kind != QStringLiteral("table") &&
                    block.kind != QStringLiteral("callout") && block.kind != QStringLiteral("image") &&
                    z.contains(point))
                    break;
                // Text blocks fill the width: only their margins are boundary zones.
                if (before.contains(point) && point.x() < document()->documentMargin()) {
                    setBlockBoundaryCaret(block, Side::before, false);
                    event->accept();
                    return;
                }
                if (after.contains(point) && point.x() > bounds.right() - document()->documentMargin()) {
                    setBlockBoundaryCaret(block, Side::after, false);
                    event->accept();
                    return;
                }
            }
        }
        clearBlockBoundaryCaret();
        if (event->modifiers() == Qt::NoModifier) linkPressPoint_ = event->position();
    }
    QTextEdit::mousePressEvent(event);
    updateTableEditingState(std::nullopt, false);
}

void MarkdownNativeTextView::mouseReleaseEvent(QMouseEvent* event) {
    QTextEdit::mouseReleaseEvent(event);
    const auto pressed = std::exchange(linkPressPoint_, std::nullopt);
    if (event->button() != Qt::LeftButton || !pressed || selectedRange().length > 0 ||
        (event->position() - *pressed).manhattanLength() >= QApplication::startDragDistance())
        return;
    const QPointF point = event->position();
    const qsizetype length = text_.length();
    const QTextCursor cursor = cursorForPosition(point.toPoint());
    qsizetype index = cursor.position();
    // The caret position nearest the point: the character under it is the one before when the point lies
    // left of that caret.
    if (index > 0 && point.x() < cursorRect(cursor).center().x()) index -= 1;
    if (index >= length) return;
    const QVariant link = text_.attribute(md::DisplayKey::link, index);
    if (!link.isValid()) return;
    if (!md::MarkdownExtensionCommands::handleLinkClick(commandView(), link)) {
        const QUrl url = link.typeId() == QMetaType::QUrl ? link.toUrl() : QUrl(link.toString());
        if (url.isValid() && !url.isRelative() && !url.isLocalFile()) QDesktopServices::openUrl(url);
    }
    event->accept();
}

void MarkdownNativeTextView::mouseMoveEvent(QMouseEvent* event) {
    taskActionsSuppressedForKeyboard = false;
    updateTaskHover(event->position(), std::nullopt, true);
    if (EditorOverlayFlags::anyShown()) {
        viewport()->setCursor(Qt::ArrowCursor);
    } else {
        bool onCheckbox = false;
        for (const TaskCheckbox& box : taskCheckboxes(visibleTextRange()))
            onCheckbox = onCheckbox || box.rect.adjusted(-3, -3, 3, 3).contains(event->position());
        updateHoveredTableExit(event->position());
        updateOwnerTooltip(event->position());
        const bool onTableControl = hoveredTableExit || isPointOnTableHandle(event->position());
        // Over a picture: the zoom cursor when it is the selected one (a click enlarges it), else the arrow.
        if (const auto picture = imageTargetAtPoint(event->position()))
            viewport()->setCursor(picture->location == selectedImageLocation ? imageZoomCursor() : QCursor(Qt::ArrowCursor));
        else
            viewport()->setCursor(onCheckbox || onTableControl ? Qt::PointingHandCursor : Qt::IBeamCursor);
    }
    updateImageControls(event->position());
    QTextEdit::mouseMoveEvent(event);
}

QMenu* MarkdownNativeTextView::makeContextMenu(QPoint position) {
    const qsizetype length = text_.length();
    qsizetype u = std::min<qsizetype>(cursorForPosition(position).position(), length);
    // A click after a note that ends with a table counts as a click into its last cell.
    if (length >= 1 && u == length && text_.attribute(Key::tableID(), length - 1).isValid()) u = length - 1;
    const TextRange kept = selectedRange();
    bool keepsSelection = kept.length > 0 && kept.location <= u && u <= kept.end();
    if (u < length && text_.attribute(Key::tableID(), u).isValid()) {
        // An empty row puts the caret at its start; any other cell where the click landed.
        const TextRange paragraph = text_.paragraphRange(u);
        QString content = text_.string().mid(paragraph.location, paragraph.length);
        content.remove(QChar(0x200B));
        if (content.trimmed().isEmpty()) {
            u = paragraph.location;
            keepsSelection = false;
        }
        if (!keepsSelection) setSelectedRange(TextRange{u, 0});
    }

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("markdownContextMenu"));
    const bool selected = selectedRange().length > 0;
    QAction* cutAction = menu->addAction(localized(QStringLiteral("Cut")), this, [this] { cut(); });
    cutAction->setEnabled(selected && !isReadOnly());
    menu->addAction(localized(QStringLiteral("Copy")), this, [this] { copy(); })->setEnabled(selected);
    menu->addAction(localized(QStringLiteral("Paste")), this, [this] { paste(); })->setEnabled(!isReadOnly());
    QAction* plain = menu->addAction(localized(QStringLiteral("粘贴为纯文本")), this, [this] { pasteAsPlainText(); });
    plain->setObjectName(QStringLiteral("markdown.pasteAsPlainText"));
    plain->setEnabled(!isReadOnly());
    // A block kept as source, or an inline token: its Markdown can be edited.
    if (u < length && (text_.attribute(Key::preservedSource(), u).isValid() || text_.attribute(Key::inlineSource(), u).isValid()) &&
        !isReadOnly()) {
        QAction* edit = new QAction(localized(QStringLiteral("markdown.source.edit")), menu);
        edit->setObjectName(QStringLiteral("markdown.editSource"));
        connect(edit, &QAction::triggered, this, [this, u] { MarkdownSourceEditorPopup::open(this, u); });
        menu->insertAction(menu->actions().value(0), edit);
    }
    // A picture whose import failed: its retry, first.
    if (const auto image = retryableImage(u)) {
        QAction* retry = new QAction(QStringLiteral("Retry image download"), menu);
        retry->setObjectName(QStringLiteral("markdown.retryImage"));
        if (!image->second.isEmpty()) retry->setToolTip(image->second);
        connect(retry, &QAction::triggered, this, [this, url = image->first] { retryImportedImage(url); });
        menu->insertAction(menu->actions().value(0), retry);
    }
    // A callout or formula block: its background colours, first.
    if (u < length) {
        if (QMenu* colours = blockBackgroundMenu(u, menu)) {
            QAction* first = menu->actions().value(0);
            menu->insertMenu(first, colours)->setObjectName(QStringLiteral("markdown.background.title"));
            menu->insertSeparator(first);
        }
    }
    // The table commands while the caret is in a cell.
    const qsizetype probe = std::min(selectedRange().location, length - 1);
    if (length > 0 && probe >= 0 && text_.attribute(Key::tableID(), probe).isValid()) {
        const std::pair<const char*, md::MarkdownTableAction> groups[3][3] = {
            {{"上方插入行", md::MarkdownTableAction::insertRowAbove},
             {"下方插入行", md::MarkdownTableAction::insertRowBelow},
             {"删除当前行", md::MarkdownTableAction::deleteRows}},
            {{"左侧插入列", md::MarkdownTableAction::insertColumnLeft},
             {"右侧插入列", md::MarkdownTableAction::insertColumnRight},
             {"删除当前列", md::MarkdownTableAction::deleteColumns}},
            {{"删除当前表格", md::MarkdownTableAction::deleteTable}, {nullptr, {}}, {nullptr, {}}}};
        for (const auto& group : groups) {
            menu->addSeparator();
            for (const auto& [title, action] : group) {
                if (!title) continue;
                QAction* item = menu->addAction(localized(QString::fromUtf8(title)));
                item->setObjectName(QStringLiteral("markdown.table.") + md::rawValue(action));
                item->setEnabled(!isReadOnly());
                const auto chosen = action;
                connect(item, &QAction::triggered, this, [this, chosen] {
                    if (tableActionHandler) tableActionHandler(chosen);
                });
            }
        }
    }
    if (keepsSelection) setSelectedRange(kept);
    return menu;
}

void MarkdownNativeTextView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeContextMenu(event->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace tessaril::ui::editor
