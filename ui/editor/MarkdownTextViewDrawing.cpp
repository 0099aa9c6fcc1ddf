// Decorations behind the text (code boxes, callouts, quote bars, rules, table cells, task checkboxes) and
// the pointer: checkbox and block boundary targets first, then the text.

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDisplayTable.hpp"
#include "markdown/model/MarkdownExtensionCommands.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownFindIndicator.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
namespace Theme = md::MarkdownTheme;
using Side = MarkdownBlockBoundaryCaret::Side;

namespace {
// The colour with its alpha replaced (not multiplied), as the decoration colours are given.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}
}  // namespace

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
    // The soft shadow of each task action button (black at 0.18, about 6 points of blur, 2 points down),
    // painted here because it reaches beyond the buttons' own bounds.
    if (taskActionBar_ && taskActionBar_->isVisible()) {
        painter.setPen(Qt::NoPen);
        for (const QAbstractButton* button : taskActionBar_->findChildren<QAbstractButton*>()) {
            const QRectF shape = QRectF(button->geometry()).translated(taskActionBar_->pos()).translated(0, 2);
            constexpr int layers = 6;
            for (int i = 0; i < layers; ++i) {
                const double grow = 3.0 - i;
                painter.setBrush(withAlpha(Qt::black, 0.18 / layers));
                painter.drawRoundedRect(shape.adjusted(-grow, -grow, grow, grow), 8 + grow, 8 + grow);
            }
        }
    }
}

void MarkdownNativeTextView::paintCheckboxes(QPainter& painter) {
    const QRectF visible = viewport()->rect();
    const QColor accent = tessaril::ui::palette::accent();
    for (const TaskCheckbox& box : taskCheckboxes(visibleTextRange())) {
        if (!box.rect.intersects(visible)) continue;
        const QRectF& square = box.rect;
        // The box covers the marker character that stands for it in the text.
        painter.setPen(Qt::NoPen);
        painter.setBrush(tessaril::ui::palette::themeChromeColor());
        painter.drawRect(square.adjusted(-1, -1, 1, 1));
        if (box.checked) {
            painter.setBrush(accent);
            painter.drawRoundedRect(square, 4, 4);
            QPainterPath tick;
            tick.moveTo(square.left() + 4, square.top() + 8.5);
            tick.lineTo(square.left() + 7, square.top() + 11.5);
            tick.lineTo(square.left() + 13, square.top() + 5.5);
            painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(tick);
        } else {
            painter.setPen(QPen(withAlpha(Theme::secondaryLabelColor(), 0.55), 1.2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(square, 4, 4);
        }
    }
}

std::vector<QRectF> MarkdownNativeTextView::taskOwnerRects(TextRange within) const {
    std::vector<QRectF> rects;
    const QPointF offset = documentOffset();
    text_.enumerateAttribute(Key::taskOwner(), within, [&](TextRange run, const QVariant& owner) {
        if (!owner.isValid() || run.length <= 0) return;
        for (QTextBlock block = document()->findBlock(int(run.location)); block.isValid() && block.position() < run.end();
             block = block.next()) {
            const QTextLayout* layout = block.layout();
            if (!layout) continue;
            const int from = int(std::max<qsizetype>(run.location - block.position(), 0));
            const int to = int(std::min<qsizetype>(run.end() - block.position(), block.length() - 1));
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const int a = std::max(from, line.textStart()), b = std::min(to, line.textStart() + line.textLength());
                if (a >= b) continue;
                const double x1 = line.cursorToX(a), x2 = line.cursorToX(b);
                const QRectF box(std::min(x1, x2), line.y(), std::abs(x2 - x1), line.height());
                // Widened by 2 points on either side, so the pill does not touch the letters.
                rects.push_back(box.translated(layout->position() + offset).adjusted(-2, 0, 2, 0));
            }
        }
    });
    return rects;
}

std::vector<QRectF> MarkdownNativeTextView::headingRuleRects(TextRange within) const {
    std::vector<QRectF> rects;
    const double inset = document()->documentMargin();
    const double width = std::max(viewport()->width() - 2 * inset, 1.0);
    const QPointF offset = documentOffset();
    const QString& s = text_.string();
    for (QTextBlock block = document()->findBlock(int(within.location)); block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        if (start >= text_.length() || start > within.end()) break;
        const QString kind = text_.attribute(Key::blockKind(), start).toString();
        const bool level1 = kind == u"heading1";
        if (!level1 && kind != u"heading2") continue;
        qsizetype last = std::min<qsizetype>(start + block.length() - 1, text_.length()) - 1;
        while (last >= start && (s[last] == u'\n' || s[last] == u'\r')) --last;
        if (last < start) continue;
        const QTextLayout* layout = block.layout();
        if (!layout || layout->lineCount() == 0) continue;
        const QTextLine line = layout->lineForTextPosition(int(last - start));
        if (!line.isValid()) continue;
        const QVariant stored = text_.attribute(md::DisplayKey::font, last);
        const QFont font = stored.canConvert<QFont>() ? stored.value<QFont>()
                                                      : Theme::font(level1 ? md::MarkdownBlockKind::heading1
                                                                           : md::MarkdownBlockKind::heading2);
        const QFontMetricsF metrics(font);
        // Under the heading's last line: its baseline, the font's descent and 0.3 of its size below.
        const double y = layout->position().y() + line.y() + line.ascent() + metrics.descent() + 0.3 * Theme::designSize(font);
        rects.emplace_back(inset, y + offset.y(), width, 1);
    }
    return rects;
}

std::vector<QRectF> MarkdownNativeTextView::quoteBarRects(TextRange within) const {
    std::vector<QRectF> bars;
    const double inset = document()->documentMargin();
    const QPointF offset = documentOffset();
    std::optional<QRectF> open;
    for (QTextBlock block = document()->findBlock(int(within.location)); block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        if (start >= text_.length() || start > within.end()) break;
        const QTextLayout* layout = block.layout();
        const bool quote = text_.attribute(Key::blockKind(), start).toString() == u"quote" &&
                           !text_.attribute(Key::calloutType(), start).isValid();
        if (!quote || !layout || layout->lineCount() == 0) {
            if (open) bars.push_back(*open), open.reset();
            continue;
        }
        QRectF paragraph;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const QVariant stored = text_.attribute(md::DisplayKey::font, start + line.textStart());
            const QFont font = stored.canConvert<QFont>() ? stored.value<QFont>() : Theme::bodyFont();
            const double size = Theme::designSize(font);
            // A band of one and a half times the font size, centred half a cap height above the baseline.
            const double top = layout->position().y() + line.y() + line.ascent() - 0.5 * QFontMetricsF(font).capHeight() - 0.75 * size;
            const QRectF band(inset, top + offset.y(), 3, 1.5 * size);
            paragraph = paragraph.isNull() ? band : paragraph.united(band);
        }
        open = open ? open->united(paragraph) : paragraph;
    }
    // The empty last line that holds the caret of a quote being typed belongs to the quote: the bar reaches it.
    const QTextBlock last = document()->lastBlock();
    if (!text_.isEmpty() && text_.string().endsWith(u'\n') && selectedRange().location >= text_.length() &&
        typingAttributes_.value(Key::blockKind()).toString() == u"quote" && last.isValid() &&
        last.position() >= text_.length() && last.position() <= within.end() + 1 && last.layout() &&
        last.layout()->lineCount() > 0) {
        const QTextLine line = last.layout()->lineAt(0);
        const QRectF extra(inset, last.layout()->position().y() + line.y() + offset.y(), 3, line.height());
        open = open ? open->united(extra) : extra;
    }
    if (open) bars.push_back(*open);
    return bars;
}

void MarkdownNativeTextView::paintDecorations(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkAppearance();
    const QRectF visible = viewport()->rect();
    const double inset = document()->documentMargin();
    const double fullWidth = std::max(visible.width() - 2 * inset, 1.0);
    // Only what is on screen: the rest of a long note is laid out later.
    const TextRange shown = visibleTextRange();
    painter.setPen(Qt::NoPen);
    // The pale pill behind every owner mention of a relay task.
    painter.setBrush(withAlpha(Theme::systemBlueColor(), 0.09));
    for (const QRectF& rect : taskOwnerRects(shown))
        if (rect.intersects(visible)) painter.drawRoundedRect(rect, 3, 3);
    // Callouts: the block's background colour across the text width; "none" only outlined.
    for (const auto& [range, rect] : calloutFrames(shown)) {
        if (rect.bottom() < visible.top() || rect.top() > visible.bottom()) continue;
        const auto background = md::blockBackgroundFromRaw(text_.attribute(Key::blockBackground(), range.location).toString())
                                    .value_or(md::MarkdownBlockBackground::blue);
        const QRectF box(inset, rect.top(), fullWidth, rect.height());
        if (background == md::MarkdownBlockBackground::none) {
            painter.setPen(QPen(md::MarkdownDisplayTable::separatorColor(dark), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
            painter.setPen(Qt::NoPen);
        } else {
            painter.setBrush(md::fillColor(background, dark));
            painter.drawRoundedRect(box, 9, 9);
        }
    }
    // Formula blocks with a chosen background: a band 8 points beyond the formula above and below.
    for (QTextBlock block = document()->findBlock(int(shown.location)); block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        if (start >= text_.length() || start > shown.end()) break;
        if (text_.attribute(Key::extensionKind(), start).toString() != u"mathBlock" ||
            text_.attribute(Key::calloutType(), start).isValid())
            continue;
        const auto background = md::blockBackgroundFromRaw(text_.attribute(Key::blockBackground(), start).toString());
        if (!background || *background == md::MarkdownBlockBackground::none) continue;
        const QRectF frame = formulaFrame(block);
        const QRectF band(inset, frame.top() - 8, fullWidth, frame.height() + 16);
        if (!band.intersects(visible)) continue;
        painter.setBrush(md::fillColor(*background, dark));
        painter.drawRoundedRect(band, 9, 9);
    }
    // Code blocks: 16 points of padding above and below the lines, across the text width.
    for (const auto& [range, rect] : codeFrames(shown)) {
        const QRectF box(inset, rect.top() - 16, fullWidth, rect.height() + 32);
        if (!box.intersects(visible)) continue;
        painter.setBrush(md::fillColor(md::MarkdownBlockBackground::gray, dark));
        painter.drawRoundedRect(box, 9, 9);
    }
    // Paragraph decorations: table cells, then the thematic-break rules.
    const qsizetype length = text_.length();
    std::vector<QRectF> rules;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        if (start >= length) break;
        const QRectF rect = document()->documentLayout()->blockBoundingRect(block).translated(documentOffset());
        if (rect.bottom() < visible.top()) continue;
        if (rect.top() > visible.bottom()) break;
        const QString kind = text_.attribute(Key::blockKind(), start).toString();
        if (kind == QStringLiteral("thematicBreak")) rules.emplace_back(inset, std::floor(rect.center().y()), fullWidth, 1);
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
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::systemBlueColor());
    for (const QRectF& bar : quoteBarRects(shown))
        if (bar.intersects(visible)) painter.drawRect(bar);
    painter.setBrush(withAlpha(Theme::labelColor(), 0.24));
    for (const QRectF& rule : rules) painter.drawRect(rule);
    painter.setBrush(md::MarkdownDisplayTable::separatorColor(dark));
    for (const QRectF& rule : headingRuleRects(shown))
        if (rule.intersects(visible)) painter.drawRect(rule);
}

bool MarkdownNativeTextView::toggleTaskAtCheckbox(QPointF point) {
    for (const TaskCheckbox& box : taskCheckboxes(visibleTextRange())) {
        if (!box.rect.adjusted(-3, -3, 3, 3).contains(point)) continue;
        if (taskToggleHandler) taskToggleHandler(box.location);
        return true;
    }
    return false;
}

void MarkdownNativeTextView::mousePressEvent(QMouseEvent* event) {
    linkPressPoint_.reset();
    // The checkboxes lie above the rest of the note: a press on one toggles its task and does nothing else,
    // so the caret, a boundary caret and a table's row or column selection stay as they were.
    if (event->button() == Qt::LeftButton && !isPDFExportView && toggleTaskAtCheckbox(event->position())) {
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && !isPDFExportView && dispatchLeftMouseDown(event, 1)) {
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && !isPDFExportView && event->modifiers() == Qt::NoModifier)
        linkPressPoint_ = event->position();
    QTextEdit::mousePressEvent(event);
    updateTableEditingState(std::nullopt, false);
}

// The second press of a double click comes here instead of to the press handler: it runs the same dispatch
// with its click count, so a double click on preserved source or an inline source token opens its source
// editor, and elsewhere (anywhere inside a callout's body too) selects a word as usual.
void MarkdownNativeTextView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !isPDFExportView && toggleTaskAtCheckbox(event->position())) {
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && !isPDFExportView && dispatchLeftMouseDown(event, 2)) {
        event->accept();
        return;
    }
    QTextEdit::mouseDoubleClickEvent(event);
    updateTableEditingState(std::nullopt, false);
}

// A link the note follows itself: an anchor, a relative path, text that is no URL, a URL without a scheme or
// a file URL. Links with any other scheme are the standard link click's (on release).
static bool markdownViewFollowsLinkItself(const QVariant& link) {
    const QString text = link.typeId() == QMetaType::QUrl ? link.toUrl().toString()
                         : link.typeId() == QMetaType::QString ? link.toString()
                                                               : QString();
    if (text.startsWith(u'#')) return true;
    const QUrl url(text);
    return !url.isValid() || url.scheme().isEmpty() || url.isLocalFile();
}

bool MarkdownNativeTextView::dispatchLeftMouseDown(QMouseEvent* event, int clickCount) {
    // Whichever target takes the click, the editing table follows the caret afterwards. Clicks are dispatched
    // even while an overlay flag is set; only the boundary zones and the pointer's hover feedback pause then.
    struct TableStateAfterwards {
        MarkdownNativeTextView* view;
        bool handled = false;
        ~TableStateAfterwards() {
            if (handled) view->updateTableEditingState(std::nullopt, false);
        }
    } afterwards{this};
    const QPointF point = event->position();
    hasInteractedWithTables = true;
    hideOwnerCompletion();
    // Beside a block, the click puts the boundary caret on that side of it. A table's after zone covers the
    // exit bar at the end of its last row: the bar is asked first, or it could never be clicked.
    const auto target = blockPointerTarget(point);
    if (target && !target->editExtension) {
        if (target->block.kind == QStringLiteral("table") && handleTableExitClick(point)) return afterwards.handled = true;
        setBlockBoundaryCaret(target->block, target->side, false);
        return afterwards.handled = true;
    }
    clearBlockBoundaryCaret();
    const qsizetype length = text_.length();
    const qsizetype at = characterIndexUnderPoint(point);
    // A click on a callout's title line, or after its body, puts the caret into the body.
    for (const auto& [range, rect] : calloutFrames(visibleTextRange())) {
        if (!rect.contains(point)) continue;
        if (const auto body = calloutBodyRange(text_, range.location); body && (at < body->location || at > body->end())) {
            setFocus(Qt::MouseFocusReason);
            const qsizetype caret = std::clamp(at, body->location, body->end());
            setSelectedRange(TextRange{caret, 0});
            applyCalloutBodyTypingAttributes(caret);
            return afterwards.handled = true;
        }
        break;
    }
    // A rendered diagram, formula or callout: beside a diagram or display formula the click puts the boundary
    // caret on that side; on it, it selects it (the whole paragraph of a block, the one character of anything
    // else) and opens its source.
    if (at >= 0 && at < length) {
        const QVariant kindValue = text_.attribute(Key::extensionKind(), at);
        if (kindValue.typeId() == QMetaType::QString) {
            const QString kind = kindValue.toString();
            const bool block = kind == md::rawValue(md::MarkdownExtensionKind::mermaid) ||
                               kind == md::rawValue(md::MarkdownExtensionKind::mathBlock);
            if (block) {
                for (const BoundaryBlock& candidate : boundaryBlocks()) {
                    if (at < candidate.range.location || at >= candidate.range.end()) continue;
                    if (!candidate.rect.contains(point)) {
                        setBlockBoundaryCaret(candidate, point.x() >= candidate.rect.left() ? Side::after : Side::before,
                                              false);
                        return afterwards.handled = true;
                    }
                    break;
                }
            }
            setSelectedRange(block ? text_.paragraphRange(at) : TextRange{at, 1});
            openExtensionSourcePopover(at);
            return afterwards.handled = true;
        }
    }
    // A single click on a link the note follows itself follows it at once.
    if (clickCount == 1 && at >= 0 && at < length) {
        const QVariant link = text_.attribute(md::DisplayKey::link, at);
        if (link.isValid() && markdownViewFollowsLinkItself(link) &&
            md::MarkdownExtensionCommands::handleLinkClick(commandView(), link))
            return afterwards.handled = true;
    }
    if (clickCount == 2) {
        const qsizetype insertion = cursorForPosition(point.toPoint()).position();
        if (!calloutBodyRange(text_, insertion) && makeSourceEditRequest(insertion) && editSource(insertion))
            return afterwards.handled = true;
    }
    if (handleImageClick(point)) return afterwards.handled = true;
    if (handleTableExitClick(point) || handleTableHandleClick(event->modifiers(), point))
        return afterwards.handled = true;
    clearTableSelection();
    // (A press on a checkbox never comes here: the press handlers hand it to the task first.)
    // The generated marker characters of a task line toggle the task like its checkbox.
    if (const qsizetype marker = cursorForPosition(point.toPoint()).position();
        marker < length && text_.attribute(Key::generatedPrefix(), marker).toBool() &&
        text_.attribute(Key::blockKind(), marker).toString() == u"taskList") {
        if (taskToggleHandler) taskToggleHandler(marker);
        return afterwards.handled = true;
    }
    return false;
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
    // Anchors, paths and file links were the press's to follow.
    if (markdownViewFollowsLinkItself(link)) return;
    const QUrl url = link.typeId() == QMetaType::QUrl ? link.toUrl() : QUrl(link.toString());
    if (url.isValid() && !url.isRelative()) QDesktopServices::openUrl(url);
    event->accept();
}

void MarkdownNativeTextView::taskPointerMoved(QPoint windowLocation) {
    if (lastTaskPointerLocation && *lastTaskPointerLocation == windowLocation) return;
    taskActionsSuppressedForKeyboard = false;
    lastTaskPointerLocation = windowLocation;
}

void MarkdownNativeTextView::enterEvent(QEnterEvent* event) {
    // Covered by an overlay, the pointer's comings and goings are not the editor's.
    if (EditorOverlayFlags::anyShown()) return;
    const QPointF point = viewport()->mapFromGlobal(event->globalPosition());
    if (!lastTaskPointerLocation && !taskActionsSuppressedForKeyboard)
        lastTaskPointerLocation = viewport()->mapTo(window(), point.toPoint());
    QTextEdit::enterEvent(event);
    // What a move over the view updates, but the table exit bar.
    bool onCheckbox = false;
    for (const TaskCheckbox& box : taskCheckboxes(visibleTextRange()))
        onCheckbox = onCheckbox || box.rect.adjusted(-3, -3, 3, 3).contains(point);
    updatePointerCursor(point, onCheckbox);
    updateImageControls(point);
    updateOwnerTooltip(point);
    updateTaskHover(point, std::nullopt, true);
}

void MarkdownNativeTextView::updatePointerCursor(QPointF point, bool onCheckbox) {
    const bool onTableControl = hoveredTableExit || isPointOnTableHandle(point);
    // Over a picture: the zoom cursor when it is the selected one (a click enlarges it), else the arrow.
    if (const auto picture = imageTargetAtPoint(point))
        viewport()->setCursor(picture->location == selectedImageLocation ? imageZoomCursor() : QCursor(Qt::ArrowCursor));
    else
        viewport()->setCursor(onCheckbox || onTableControl ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void MarkdownNativeTextView::refreshPointerCursor() {
    if (EditorOverlayFlags::anyShown() || !viewport()->underMouse()) return;
    const QPointF point = viewport()->mapFromGlobal(QCursor::pos());
    bool onCheckbox = false;
    for (const TaskCheckbox& box : taskCheckboxes(visibleTextRange()))
        onCheckbox = onCheckbox || box.rect.adjusted(-3, -3, 3, 3).contains(point);
    updatePointerCursor(point, onCheckbox);
}

void MarkdownNativeTextView::mouseMoveEvent(QMouseEvent* event) {
    // Covered by an overlay: no hover feedback and no pointer tracking at all, only the plain arrow.
    if (EditorOverlayFlags::anyShown()) {
        viewport()->setCursor(Qt::ArrowCursor);
        return;
    }
    taskPointerMoved(viewport()->mapTo(window(), event->position().toPoint()));
    updateTaskHover(event->position(), std::nullopt, true);
    bool onCheckbox = false;
    for (const TaskCheckbox& box : taskCheckboxes(visibleTextRange()))
        onCheckbox = onCheckbox || box.rect.adjusted(-3, -3, 3, 3).contains(event->position());
    updateHoveredTableExit(event->position());
    updateOwnerTooltip(event->position());
    updatePointerCursor(event->position(), onCheckbox);
    updateImageControls(event->position());
    QTextEdit::mouseMoveEvent(event);
}

void MarkdownNativeTextView::copyMarkdownContent(qsizetype index) {
    const auto block = sourceBlockRange(index);
    if (!block) return;
    const QString markdown = md::MarkdownCodec::markdown(text_.substring(*block));
    auto* data = new QMimeData;
    data->setData(markdownMimeType(), markdown.toUtf8());
    data->setText(markdown);
    QGuiApplication::clipboard()->setMimeData(data);
}

QMenu* MarkdownNativeTextView::blockContentMenu(qsizetype index) {
    const auto block = sourceBlockRange(index);
    if (!block) return nullptr;
    const auto body = calloutBodyRange(text_, index);
    if (body) setSelectedRange(TextRange{body->location, 0});
    else setSelectedRange(*block);
    viewport()->update();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("markdown.content.menu"));
    const bool editable = !isReadOnly();
    auto remove = [this, index] {
        if (isReadOnly()) return;
        if (const auto request = makeSourceEditRequest(index)) applySourceEdit(QString(), *request);
    };
    if (body) {
        if (QMenu* colours = blockBackgroundMenu(index, menu)) {
            menu->addMenu(colours)->setObjectName(QStringLiteral("markdown.background.title"));
            menu->addSeparator();
        }
    } else {
        QAction* edit = menu->addAction(localized(QStringLiteral("编辑")), this,
                                        [this, index] { editSource(index); });
        edit->setObjectName(QStringLiteral("markdown.content.edit"));
        edit->setEnabled(editable);
        menu->addSeparator();
    }
    QAction* cutItem = menu->addAction(localized(QStringLiteral("Cut")), this, [this, index, remove] {
        if (isReadOnly()) return;
        copyMarkdownContent(index);
        remove();
    });
    cutItem->setObjectName(QStringLiteral("markdown.content.cut"));
    cutItem->setEnabled(editable);
    QAction* copyItem = menu->addAction(localized(QStringLiteral("Copy")), this, [this, index] { copyMarkdownContent(index); });
    copyItem->setObjectName(QStringLiteral("markdown.content.copy"));
    QAction* deleteItem = menu->addAction(localized(QStringLiteral("删除")), this, remove);
    deleteItem->setObjectName(QStringLiteral("markdown.content.delete"));
    deleteItem->setEnabled(editable);
    return menu;
}

qsizetype MarkdownNativeTextView::characterIndexUnderPoint(QPointF point) const {
    const qsizetype length = text_.length();
    const qsizetype insertion = std::min<qsizetype>(cursorForPosition(point.toPoint()).position(), length);
    // The nearest insertion point lies before or after the character that was hit: right of a character's
    // middle it is already past it.
    const qsizetype held = std::min<qsizetype>(length, document()->characterCount() - 1);
    for (const qsizetype index : {insertion, insertion - 1}) {
        if (index < 0 || index >= held || md::isParagraphSeparator(text_.string()[index])) continue;
        for (const QRectF& box : MarkdownFindIndicator::lineRects(*document(), TextRange{index, 1}, documentOffset()))
            if (box.contains(point)) return index;
    }
    return insertion;
}

QMenu* MarkdownNativeTextView::makeContextMenu(QPoint position) {
    const qsizetype length = text_.length();
    qsizetype u = characterIndexUnderPoint(position);
    // Anywhere in a callout's box, also its margin, counts as its start.
    for (const auto& [range, rect] : calloutFrames()) {
        if (!rect.contains(position)) continue;
        u = range.location;
        break;
    }
    if (QMenu* content = blockContentMenu(u)) return content;
    // A click after a note that ends with a table counts as a click into its last cell.
    if (length >= 1 && u == length && text_.attribute(Key::tableID(), length - 1).isValid()) u = length - 1;
    TextRange kept = selectedRange();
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
        // Whole rows or columns chosen by their handles stay chosen.
        if (!selectedTableRows_ && !selectedTableColumns_ && !keepsSelection) setSelectedRange(TextRange{u, 0});
        keepsSelection = true;
    }
    kept = selectedRange();

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("markdownContextMenu"));
    const bool selected = selectedRange().length > 0;
    QAction* cutAction = menu->addAction(localized(QStringLiteral("Cut")), this, [this] { cut(); });
    cutAction->setEnabled(selected && !isReadOnly());
    menu->addAction(localized(QStringLiteral("Copy")), this, [this] { copy(); })->setEnabled(selected);
    // Each paste item is offered only when it would paste something: a table cell takes plain text alone, and
    // the names that come with copied files are no text to paste; elsewhere rich text is read as Markdown too.
    const QMimeData* clipboard = QGuiApplication::clipboard()->mimeData();
    const bool hasPlainText = clipboard && pastePlainText(*clipboard).has_value();
    const bool pastesHere = tableCellAtSelection()
                                ? clipboard && clipboard->hasText() && !clipboard->text().isEmpty()
                                : canInsertFromMimeData(clipboard) || (clipboard && clipboard->hasFormat(QStringLiteral("text/rtf")));
    menu->addAction(localized(QStringLiteral("Paste")), this, [this] { paste(); })->setEnabled(!isReadOnly() && pastesHere);
    QAction* plain = menu->addAction(localized(QStringLiteral("粘贴为纯文本")), this, [this] { pasteAsPlainText(); });
    plain->setObjectName(QStringLiteral("markdown.pasteAsPlainText"));
    plain->setEnabled(!isReadOnly() && hasPlainText);
    // A block kept as source, or an inline token: its Markdown can be edited.
    if (u < length && (text_.attribute(Key::preservedSource(), u).isValid() || text_.attribute(Key::inlineSource(), u).isValid())) {
        QAction* edit = new QAction(localized(QStringLiteral("markdown.source.edit")), menu);
        edit->setObjectName(QStringLiteral("markdown.editSource"));
        edit->setEnabled(makeSourceEditRequest(u).has_value());
        connect(edit, &QAction::triggered, this, [this, u] { editSource(u); });
        menu->insertAction(menu->actions().value(0), edit);
    }
    // A picture whose import failed: its retry, first. Anywhere on the picture counts, also right of its
    // middle, where the nearest insertion point is already after it.
    qsizetype hit = u;
    if (const auto picture = imageTargetAtPoint(position)) hit = picture->location;
    if (const auto image = retryableImage(hit)) {
        QAction* retry = new QAction(QStringLiteral("Retry image download"), menu);
        retry->setObjectName(QStringLiteral("markdown.retryImage"));
        if (!image->second.isEmpty()) retry->setToolTip(image->second);
        connect(retry, &QAction::triggered, this, [this, url = image->first] { retryImportedImage(url); });
        menu->insertAction(menu->actions().value(0), retry);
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
