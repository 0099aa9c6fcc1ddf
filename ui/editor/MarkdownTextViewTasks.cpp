// Task items: their structure, the commands that edit them and their checkboxes.

#include <QAbstractTextDocumentLayout>
#include <QMenu>
#include <QTextBlock>
#include <QTextLayout>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::Attributes;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
namespace Theme = md::MarkdownTheme;

namespace {

std::optional<MarkdownNativeTextView::TaskParagraph> taskIn(const AttributedText& text, qsizetype index) {
    index = std::max<qsizetype>(index, 0);
    if (index >= text.length()) return std::nullopt;
    const TextRange paragraph = text.paragraphRange(index);
    if (text.attribute(Key::blockKind(), paragraph.location).toString() != QStringLiteral("taskList")) return std::nullopt;
    const QVariant depth = text.attribute(Key::taskDepth(), paragraph.location);
    bool ok = false;
    const qint64 value = depth.toLongLong(&ok);
    return MarkdownNativeTextView::TaskParagraph{paragraph, ok ? value : 0};
}

TextRange subtreeOf(const AttributedText& text, const MarkdownNativeTextView::TaskParagraph& task) {
    qsizetype end = task.range.end();
    while (const auto next = taskIn(text, end)) {
        if (next->depth <= task.depth || next->range.end() <= end) break;
        end = next->range.end();
    }
    return TextRange{task.range.location, end - task.range.location};
}

void setTaskDepth(AttributedText& text, TextRange paragraph, qint64 depth) {
    text.addAttribute(Key::taskDepth(), depth, paragraph);
    Theme::applyBlockStyle(text, paragraph, md::MarkdownBlockKind::taskList, 1);
}

}  // namespace

std::optional<MarkdownNativeTextView::TaskParagraph> MarkdownNativeTextView::taskParagraph(qsizetype index) const {
    return taskIn(text_, index);
}

bool MarkdownNativeTextView::canShiftTaskDepth(const TaskParagraph& task, int delta) const {
    if (delta < 0) return task.depth > 0;
    if (task.depth > 1 || task.range.location == 0) return false;
    const auto above = taskParagraph(task.range.location - 1);
    if (!above || above->depth < task.depth) return false;
    const TextRange subtree = subtreeOf(text_, task);
    for (qsizetype at = subtree.location; at < subtree.end();) {
        const auto inner = taskParagraph(at);
        if (!inner) break;
        if (inner->depth > 1) return false;
        at = inner->range.end();
    }
    return true;
}

void MarkdownNativeTextView::shiftTaskDepth(const TaskParagraph& task, int delta) {
    if (delta > 0 ? !canShiftTaskDepth(task, +1) : task.depth < 1) return;
    if (isReadOnly() || hasMarkedText()) return;
    const TextRange selection = selectedRange();
    AttributedText edited = text_;
    const TextRange subtree = subtreeOf(text_, task);
    for (qsizetype at = subtree.location; at < subtree.end();) {
        const auto inner = taskIn(edited, at);
        if (!inner) break;
        setTaskDepth(edited, inner->range, inner->depth + delta);
        at = inner->range.end();
    }
    applyTaskEdit(edited, selection);
}

void MarkdownNativeTextView::insertSiblingTask(const TaskParagraph& task) {
    if (isReadOnly() || hasMarkedText()) return;
    AttributedText edited = text_;
    const TextRange selection = insertTaskItem(edited, subtreeOf(text_, task).end(), task.depth);
    applyTaskEdit(edited, selection);
}

void MarkdownNativeTextView::deleteTask(const TaskParagraph& task, bool includingSubtasks) {
    if (isReadOnly() || hasMarkedText()) return;
    AttributedText edited = text_;
    const TextRange subtree = subtreeOf(text_, task);
    if (includingSubtasks) {
        edited.remove(subtree);
    } else {
        for (qsizetype at = task.range.end(); at < subtree.end();) {
            const auto inner = taskIn(edited, at);
            if (!inner) break;
            setTaskDepth(edited, inner->range, std::max<qint64>(inner->depth - 1, 0));
            at = inner->range.end();
        }
        edited.remove(task.range);
    }
    applyTaskEdit(edited, TextRange{std::min(task.range.location, edited.length()), 0});
}

void MarkdownNativeTextView::requestTaskDeletion(const TaskParagraph& task) {
    const TextRange subtree = subtreeOf(text_, task);
    if (subtree.length <= task.range.length) return deleteTask(task, false);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("taskDeletionMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(localized(QStringLiteral("仅删除时，直属子任务上移一级，内部关系保留")))->setEnabled(false);
    const int location = int(task.range.location);
    QAction* keep = menu->addAction(localized(QStringLiteral("仅删除此任务，保留子任务")));
    keep->setObjectName(QStringLiteral("deleteTaskOnly"));
    QAction* all = menu->addAction(localized(QStringLiteral("删除此任务及全部子任务")));
    all->setObjectName(QStringLiteral("deleteTaskWithSubtasks"));
    auto remove = [this, location](bool withSubtasks) {
        if (const auto found = taskParagraph(location); found && found->range.location == location)
            deleteTask(*found, withSubtasks);
    };
    connect(keep, &QAction::triggered, this, [remove] { remove(false); });
    connect(all, &QAction::triggered, this, [remove] { remove(true); });
    menu->popup(viewport()->mapToGlobal(QPoint(0, 0)));
}

void MarkdownNativeTextView::applyTaskEdit(const AttributedText& edited, TextRange selecting) {
    performUndoableChange(localized(QStringLiteral("编辑任务")), [&] {
        replaceCharacters(TextRange{0, text_.length()}, edited);
        const qsizetype length = text_.length();
        const qsizetype location = std::min(selecting.location, length);
        setSelectedRange(TextRange{location, std::min(selecting.length, std::max<qsizetype>(length - location, 0))});
        if (const auto task = taskParagraph(location)) {
            Attributes typing = Theme::blockAttributes(md::MarkdownBlockKind::taskList, Attributes(), 1, 1);
            typing.insert(Key::taskDepth(), task->depth);
            const auto style = Theme::taskParagraphStyle(md::MarkdownBlockKind::taskList, task->depth);
            typing.insert(md::DisplayKey::paragraphStyle, QVariant::fromValue(style));
            typingAttributes_ = typing;
        } else {
            typingAttributes_ = Theme::defaultTypingAttributes();
        }
    });
    hideTaskActionBar();
    setFocus();
}

TextRange MarkdownNativeTextView::insertTaskItem(AttributedText& text, qsizetype index, qint64 depth) {
    if (index > 0 && text.string()[index - 1] != u'\n') {
        text.replace(TextRange{index, 0}, AttributedText(QStringLiteral("\n"), Theme::defaultTypingAttributes()));
        index += 1;
    }
    const Attributes attributes = Theme::blockAttributes(md::MarkdownBlockKind::taskList, Attributes(), 1, 1);
    // At the very end of the text the new item ends the text as the item before it did: no empty paragraph
    // is left after it.
    const bool atEnd = index == text.length();
    AttributedText item(atEnd ? QStringLiteral("\u2610 ") : QStringLiteral("\u2610 \n"), attributes);
    item.addAttribute(Key::generatedPrefix(), true, TextRange{0, 2});
    item.addAttribute(Key::taskDepth(), depth, TextRange{0, item.length()});
    Theme::applyBlockStyle(item, TextRange{0, item.length()}, md::MarkdownBlockKind::taskList, 1);
    text.replace(TextRange{index, 0}, item);
    return TextRange{index + 2, 0};
}

std::vector<MarkdownNativeTextView::TaskCheckbox> MarkdownNativeTextView::taskCheckboxes() const {
    std::vector<TaskCheckbox> result;
    const qsizetype length = text_.length();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        if (start >= length || !text_.attribute(Key::generatedPrefix(), start).toBool() ||
            text_.attribute(Key::blockKind(), start).toString() != QStringLiteral("taskList"))
            continue;
        const QRectF blockRect = document()->documentLayout()->blockBoundingRect(block).translated(documentOffset());
        QTextLayout* layout = block.layout();
        if (!layout || layout->lineCount() == 0) continue;
        const QTextLine line = layout->lineAt(0);
        const double x = blockRect.left() + line.cursorToX(0);
        const double y = blockRect.top() + line.y() + (line.height() - 17) / 2;
        result.push_back(TaskCheckbox{int(start), QRectF(x, y, 17, 17), text_.attribute(Key::taskChecked(), start).toBool()});
    }
    return result;
}

}  // namespace tessaril::ui::editor
