// Task items: their structure, the commands that edit them and their checkboxes.

#include <QCursor>
#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::Attributes;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
namespace Theme = md::MarkdownTheme;

namespace {

// Finds the task paragraph that holds `index`. The text is a parameter because the commands walk
// edited copies as well as the view's own text. A negative index counts as 0; an index at or past
// the end gives nothing, and so does any index into an empty text. Kind and depth are read at the
// paragraph's first character, whichever character was asked for.
std::optional<MarkdownNativeTextView::TaskParagraph> taskIn(const AttributedText& text, qsizetype index) {
    index = std::max<qsizetype>(index, 0);
    if (index >= text.length()) return std::nullopt;
    const TextRange paragraph = text.paragraphRange(index);
    if (text.attribute(Key::blockKind(), paragraph.location).toString() != QStringLiteral("taskList")) return std::nullopt;
    const QVariant depth = text.attribute(Key::taskDepth(), paragraph.location);
    bool ok = false;
    const qint64 value = depth.toLongLong(&ok);
    // A missing or non-numeric depth counts as 0, the top level.
    return MarkdownNativeTextView::TaskParagraph{paragraph, ok ? value : 0};
}

// Nesting is not stored as a tree: a task owns the run of deeper task paragraphs that follows it.
// With depths 0, 1, 2, 1, 0 the subtree of the first task covers the first four paragraphs, and
// that of the second covers the second and third. A paragraph that is not a task ends the run.
TextRange subtreeOf(const AttributedText& text, const MarkdownNativeTextView::TaskParagraph& task) {
    qsizetype end = task.range.end();
    while (const auto next = taskIn(text, end)) {
        // The second condition ends the walk if a paragraph does not reach past `end`; without it
        // the loop could repeat on the same position.
        if (next->depth <= task.depth || next->range.end() <= end) break;
        end = next->range.end();
    }
    return TextRange{task.range.location, end - task.range.location};
}

// Callers step on with a range they found before this call, so the paragraph must keep its length
// here.
void setTaskDepth(AttributedText& text, TextRange paragraph, qint64 depth) {
    text.addAttribute(Key::taskDepth(), depth, paragraph);
    Theme::applyBlockStyle(text, paragraph, md::MarkdownBlockKind::taskList, 1);
}

}  // namespace

std::optional<MarkdownNativeTextView::TaskParagraph> MarkdownNativeTextView::taskParagraph(qsizetype index) const {
    return taskIn(text_, index);
}

// Tells whether the task can move by one level. Moving out needs just a depth above 0. Moving in
// must keep the whole subtree within depth 2 and leave the task under a possible parent.
bool MarkdownNativeTextView::canShiftTaskDepth(const TaskParagraph& task, int delta) const {
    if (delta < 0) return task.depth > 0;
    // Depth 2 is the deepest level, and a task at the very start of the text has nothing above it
    // to belong to.
    if (task.depth > 1 || task.range.location == 0) return false;
    const auto above = taskParagraph(task.range.location - 1);
    // The paragraph above must be a task at least as deep as this one, or the move would skip a
    // level. Below a task of depth 0, a task of depth 0 may become 1, but one of depth 1 may not
    // become 2.
    if (!above || above->depth < task.depth) return false;
    const TextRange subtree = subtreeOf(text_, task);
    for (qsizetype at = subtree.location; at < subtree.end();) {
        const auto inner = taskParagraph(at);
        if (!inner) break;
        // The children move along with the task, so one descendant already at depth 2 blocks the
        // move for all of them.
        if (inner->depth > 1) return false;
        at = inner->range.end();
    }
    return true;
}

// Moves the task and its subtree by the same `delta`, so their relations to each other stay the
// same. The subtree is measured on the unedited text before any depth changes, since changed
// depths would shift where it ends. Following siblings keep their depth: with 0, 1, 1, moving the
// second task out gives 0, 0, 1, and the third then belongs to the second.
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

// The new task goes after the whole subtree rather than right after the task's own line, where it
// would take over the existing children.
void MarkdownNativeTextView::insertSiblingTask(const TaskParagraph& task) {
    if (isReadOnly() || hasMarkedText()) return;
    AttributedText edited = text_;
    const TextRange selection = insertTaskItem(edited, subtreeOf(text_, task).end(), task.depth);
    applyTaskEdit(edited, selection);
}

// Without `includingSubtasks`, every descendant moves up one level before the task's own paragraph
// goes: depths 0, 1, 2 become 0, 1 once the first is removed. The removal has to come last,
// because it shifts the positions that the loop walks by.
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
    // The caret lands where the deleted task began, or at the end of the text if that position no
    // longer exists.
    applyTaskEdit(edited, TextRange{std::min(task.range.location, edited.length()), 0});
}

void MarkdownNativeTextView::requestTaskDeletion(const TaskParagraph& task, std::optional<QPoint> clickedAt) {
    const TextRange subtree = subtreeOf(text_, task);
    // A subtree no longer than the task itself means there are no subtasks, so there is nothing to
    // ask.
    if (subtree.length <= task.range.length) return deleteTask(task, false);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("taskDeletionMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(localized(QStringLiteral("仅删除时，直属子任务上移一级，内部关系保留")))->setEnabled(false);
    // popup() returns at once, so the choice arrives later, when `task` may be gone or the text
    // changed. Just the start position is kept; the handler looks the task up again and does
    // nothing unless a task still starts exactly there.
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
    // At the click; else where the task's action bar starts, or the view's corner when no bar is shown.
    QPoint at = mapToGlobal(QPoint(0, 0));
    if (clickedAt)
        at = viewport()->mapToGlobal(*clickedAt);
    else if (taskActionBar_ && !taskActionBar_->isHidden())
        at = viewport()->mapToGlobal(taskActionBar_->pos());
    menu->popup(at);
}

// Common last step of the task commands. They prepare a full copy of the text, and this swaps it
// in as one undoable change, then restores a selection and the typing attributes that suit the
// caret's new paragraph.
void MarkdownNativeTextView::applyTaskEdit(const AttributedText& edited, TextRange selecting) {
    performUndoableChange(localized(QStringLiteral("编辑任务")), [&] {
        replaceCharacters(TextRange{0, text_.length()}, edited);
        const qsizetype length = text_.length();
        // The requested selection may reach past a text that became shorter, so location and
        // length are both cut to fit.
        const qsizetype location = std::min(selecting.location, length);
        setSelectedRange(TextRange{location, std::min(selecting.length, std::max<qsizetype>(length - location, 0))});
        if (const auto task = taskParagraph(location)) {
            Attributes typing = Theme::blockAttributes(md::MarkdownBlockKind::taskList, Attributes(), 1, 1);
            // The block attributes are built without a depth, so the depth and the matching
            // paragraph style are added here. Text typed next then stays at the caret task's
            // level.
            typing.insert(Key::taskDepth(), task->depth);
            const auto style = Theme::taskParagraphStyle(md::MarkdownBlockKind::taskList, task->depth);
            typing.insert(md::DisplayKey::paragraphStyle, QVariant::fromValue(style));
            typingAttributes_ = typing;
        } else {
            typingAttributes_ = Theme::defaultTypingAttributes();
        }
    });
    // The bar was placed for a task position in the former text.
    hideTaskActionBar();
    setFocus();
}

// Inserts an empty task at `index`, which must not exceed the text's length, and returns the caret
// position inside it. For the text "a" and index 1, a line break goes in first, the item then
// starts at 2 and the caret is at 4.
TextRange MarkdownNativeTextView::insertTaskItem(AttributedText& text, qsizetype index, qint64 depth) {
    if (index > 0 && text.string()[index - 1] != u'\n') {
        text.replace(TextRange{index, 0}, AttributedText(QStringLiteral("\n"), Theme::defaultTypingAttributes()));
        index += 1;
    }
    const Attributes attributes = Theme::blockAttributes(md::MarkdownBlockKind::taskList, Attributes(), 1, 1);
    AttributedText item(QStringLiteral("\u2610 \n"), attributes);
    // The box and the space after it are marked as generated, which is how the code below tells
    // the marker from the task's own text.
    item.addAttribute(Key::generatedPrefix(), true, TextRange{0, 2});
    item.addAttribute(Key::taskDepth(), depth, TextRange{0, item.length()});
    Theme::applyBlockStyle(item, TextRange{0, item.length()}, md::MarkdownBlockKind::taskList, 1);
    text.replace(TextRange{index, 0}, item);
    // Two characters on: behind the marker and before the item's line break.
    return TextRange{index + 2, 0};
}

// Collects the checkbox squares with the start position and checked state of each task. With
// `within`, the walk starts at the block holding its location and ends at the first block that
// starts past its end. Block positions are used directly as indexes into `text_`, so document and
// text must match character for character.
std::vector<MarkdownNativeTextView::TaskCheckbox> MarkdownNativeTextView::taskCheckboxes(std::optional<TextRange> within) const {
    std::vector<TaskCheckbox> result;
    const qsizetype length = text_.length();
    const QTextBlock first = within ? document()->findBlock(int(within->location)) : document()->begin();
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        if (within && start > within->end()) break;
        if (start >= length || !text_.attribute(Key::generatedPrefix(), start).toBool() ||
            text_.attribute(Key::blockKind(), start).toString() != QStringLiteral("taskList"))
            continue;
        const QRectF blockRect = document()->documentLayout()->blockBoundingRect(block).translated(documentOffset());
        QTextLayout* layout = block.layout();
        if (!layout || layout->lineCount() == 0) continue;
        const QTextLine line = layout->lineAt(0);
        const double x = blockRect.left() + line.cursorToX(0);
        // A 17-point square centred half a cap height above the baseline of the task's first text character.
        qsizetype body = start;
        // The last character before the block's separator. For "☐ ab" at 0 it is 3, and `body`
        // stops at 2, the "a". A task without text ends at 1, so the marker's own font is used.
        const qsizetype last = std::max<qsizetype>(start, std::min<qsizetype>(start + block.length() - 1, length) - 1);
        while (body < last && text_.attribute(Key::generatedPrefix(), body).toBool()) ++body;
        const QVariant stored = text_.attribute(md::DisplayKey::font, body);
        const QFont font = stored.canConvert<QFont>() ? stored.value<QFont>() : Theme::bodyFont();
        // With the baseline at 112 and a cap height of 10, the centre is at 107 and the square's
        // top at 98.5, as 8.5 is half its side.
        const double y = blockRect.top() + line.y() + line.ascent() - 0.5 * QFontMetricsF(font).capHeight() - 8.5;
        result.push_back(TaskCheckbox{int(start), QRectF(x, y, 17, 17), text_.attribute(Key::taskChecked(), start).toBool()});
    }
    return result;
}

}  // namespace tessaril::ui::editor

// MARK: Task action bar

namespace tessaril::ui::editor {

namespace {

// One round button of the bar: a white (dark: grey) rounded square with a soft shadow and the symbol in the
// secondary colour, the label colour while hovered.
class MarkdownTaskActionButton final : public QAbstractButton {
public:
    // `symbol` is stored as a bare pointer and must outlive the button; the bar passes string
    // literals. The tooltip callback holds guarded pointers, so it can still run after the view or
    // the bar is gone and then leaves out that part of the avoidance data.
    MarkdownTaskActionButton(const char* symbol, const QString& help, MarkdownNativeTextView* view, QWidget* bar)
        : QAbstractButton(bar), symbol_(symbol) {
        setFixedSize(30, 30);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(help);
        setMouseTracking(true);
        view_ = view;
        // Above the button, below it or right of the bar: wherever it hides the least of the tasks' text.
        QPointer<MarkdownNativeTextView> weak(view);
        QPointer<QWidget> row(bar);
        attachTooltip(this, help, TooltipPlacement::top, [weak, row] {
            TooltipAvoidance avoidance;
            if (row) avoidance.sideAnchor = QRect(row->mapToGlobal(QPoint(0, 0)), row->size());
            if (weak) avoidance.rectsToAvoid = weak->taskTextScreenRects();
            return avoidance;
        });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = currentAppearance() == ThemeAppearance::dark;
        const int white = dark ? (underMouse() ? 77 : 59) : (underMouse() ? 232 : 250);
        QPainterPath shape;
        // The shadow under it is painted by the text view, beyond the button's bounds.
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, QColor(white, white, white, 204));
        const QColor ink = underMouse() ? palette::primaryText() : palette::secondaryText();
        Symbols::paint(painter, QRectF(rect()).adjusted(7, 7, -7, -8), symbol_, 16, ink);
    }
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        // The button covers the viewport and takes the mouse events there, so it passes the
        // pointer's position on to the view, in window coordinates.
        if (view_) view_->taskPointerMoved(mapTo(window(), mapFromGlobal(event->globalPosition().toPoint())));
        update();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        QAbstractButton::mouseMoveEvent(event);
        if (view_) view_->taskPointerMoved(mapTo(window(), event->position().toPoint()));
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    const char* symbol_;
    QPointer<MarkdownNativeTextView> view_;
};

}  // namespace

// Decides whether the bar shows for the task under `point`, given in viewport coordinates. Pointer
// moves do not show it themselves: they note the task and start a single-shot timer. The timer
// calls back with the noted location and `fromPointer` false, and the bar appears if that same
// task is still under the noted point.
void MarkdownNativeTextView::updateTaskHover(QPointF point, std::optional<int> scheduledLocation, bool fromPointer) {
    if (taskActionsSuppressedForKeyboard || hasMarkedText() || EditorOverlayFlags::anyShown() || isReadOnly() ||
        !viewport()->rect().contains(point.toPoint()) || text_.isEmpty())
        return hideTaskActionBar();
    // The 16 points at the sides match the gap showTaskActionBar() leaves after the text, so the
    // bar survives the pointer's way across. This comes before the task lookup because the bar can
    // overlap a neighbouring task's line.
    if (taskActionBar_ && QRectF(taskActionBar_->geometry()).adjusted(-16, -4, 16, 4).contains(point)) return;
    const qsizetype index = cursorForPosition(point.toPoint()).position();
    const auto task = taskParagraph(std::min(index, text_.length() - 1));
    if (!task) return hideTaskActionBar();
    // Over the task: from 2 points above its text to 4 below.
    const QTextBlock block = document()->findBlock(int(task->range.location));
    const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    const QRectF box = document()->documentLayout()->blockBoundingRect(block).translated(offset);
    // cursorForPosition() picks the nearest text even for a point far from it, so the height has
    // to be checked separately.
    if (point.y() < box.top() - 2 || point.y() > box.bottom() + 4) return hideTaskActionBar();
    const int start = int(task->range.location);
    if (hoveredTaskLocation == start) return;
    // If another task has moved under the noted point by the time the timer fires, the locations
    // differ and the wait starts over for that task.
    if (fromPointer || scheduledLocation != start) {
        if (pendingTaskLocation_ != start) {
            hideTaskActionBar();
            pendingTaskLocation_ = start;
            pendingTaskPoint_ = point;
            if (!taskHoverTimer_) {
                taskHoverTimer_ = new QTimer(this);
                taskHoverTimer_->setSingleShot(true);
                connect(taskHoverTimer_, &QTimer::timeout, this, [this] {
                    if (pendingTaskLocation_ && pendingTaskPoint_)
                        updateTaskHover(*pendingTaskPoint_, pendingTaskLocation_, false);
                });
            }
            taskHoverTimer_->start(taskHoverDelay);
        } else {
            // Moving within the same task does not restart the timer, so the delay counts from the
            // pointer's arrival there.
            pendingTaskPoint_ = point;
        }
        return;
    }
    showTaskActionBar(*task);
}

// Builds a new bar for each task, since the buttons on it depend on the task's depth and
// neighbours. The bar is a child of the viewport and owns its buttons, fade effect and animation.
void MarkdownNativeTextView::showTaskActionBar(const TaskParagraph& task) {
    hideTaskActionBar();
    hoveredTaskLocation = int(task.range.location);
    auto* bar = new QWidget(viewport());
    bar->setObjectName(QStringLiteral("markdown.taskActionBar"));
    // The pointing hand over the whole bar, the gaps between its buttons too.
    bar->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    struct Entry {
        const char* symbol;
        const char* help;
        const char* name;
        bool present;
        std::function<void(const TaskParagraph&)> act;
    };
    const Entry entries[] = {
        {"plus", "新建同级任务 · Enter", "markdown.task.sibling", true, [this](const TaskParagraph& t) { insertSiblingTask(t); }},
        {"decrease.indent", "调整为上一级任务 · Shift+Tab", "markdown.task.outdent", task.depth > 0,
         [this](const TaskParagraph& t) { shiftTaskDepth(t, -1); }},
        {"increase.indent", "调整为下一级任务 · Tab", "markdown.task.indent", canShiftTaskDepth(task, +1),
         [this](const TaskParagraph& t) { shiftTaskDepth(t, +1); }},
        {"trash", "删除任务", "markdown.task.delete", true, [this](const TaskParagraph& t) { requestTaskDeletion(t); }},
    };
    int count = 0;
    for (const Entry& entry : entries) {
        if (!entry.present) continue;
        auto* button = new MarkdownTaskActionButton(entry.symbol, localized(QString::fromUtf8(entry.help)), this, bar);
        button->setObjectName(QString::fromLatin1(entry.name));
        const auto act = entry.act;
        // The handler keeps its own copy of `act`, as `entries` ends with this method. It looks
        // the task up again at the click and does nothing if no task starts there any more.
        connect(button, &QAbstractButton::clicked, this, [this, act] {
            TooltipPresenter::shared().hide();
            if (!hoveredTaskLocation) return;
            const auto current = taskParagraph(*hoveredTaskLocation);
            if (current && current->range.location == *hoveredTaskLocation) act(*current);
        });
        row->addWidget(button);
        ++count;
    }
    // Each button is 30 wide with gaps of 7: four buttons take 4 * 30 + 3 * 7 = 141, which is 37 *
    // 4 - 7.
    const int width = 37 * count - 7;
    // Beside the first line: 16 points after a one-line task's text, else at the right edge, never beyond 12
    // points from the visible right edge nor left of the visible left edge.
    qsizetype end = task.range.end();
    while (end > task.range.location && (text_.string().at(end - 1) == u'\n' || text_.string().at(end - 1) == u'\r')) --end;
    const QTextBlock block = document()->findBlock(int(task.range.location));
    const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    const QRectF box = document()->documentLayout()->blockBoundingRect(block).translated(offset);
    double x = viewport()->width() - 12 - width;
    QTextCursor last(document());
    last.setPosition(int(end));
    // In a viewport 600 wide, four buttons start at 447 at the latest. One line of text ending at
    // 200 brings them to 216, while a wrapped task leaves them at 447.
    if (block.layout() && block.layout()->lineCount() <= 1) x = std::min(x, double(cursorRect(last).right()) + 16);
    x = std::max(x, 0.0);
    double top = box.top();
    QFont font = Theme::bodyFont();
    if (block.layout() && block.layout()->lineCount() > 0) {
        const QTextLine line = block.layout()->lineAt(0);
        // The first character after the generated checkbox marker (the marker's own font may differ).
        qsizetype markerEnd = task.range.location;
        while (markerEnd < end && text_.attribute(Key::generatedPrefix(), markerEnd).toBool()) ++markerEnd;
        // For a task without text, `markerEnd` equals `end`, so the last marker character serves
        // instead.
        const qsizetype reference = std::max(task.range.location, std::min(end - 1, markerEnd));
        if (const QVariant value = text_.attribute(md::DisplayKey::font, reference); value.typeId() == QMetaType::QFont)
            font = value.value<QFont>();
        top = box.top() + line.y() + line.ascent();
    }
    // 15 is half the bar's height, and the further 2 lift its centre above that of the capitals.
    // With a baseline of 112 and a cap height of 10, the bar spans 90 to 120.
    const double y = top - QFontMetricsF(font).capHeight() * 0.5 - 15 - 2;
    bar->setGeometry(QRectF(x, y, width, 30).toRect());
    auto* fade = new QGraphicsOpacityEffect(bar);
    fade->setOpacity(motionDuration(180) == 0 ? 1.0 : 0.0);
    bar->setGraphicsEffect(fade);
    bar->show();
    // No start value is set, so the animation runs from the effect's present opacity, 0. When
    // motion is off, the bar is opaque from the start.
    if (motionDuration(180) > 0) {
        auto* animation = new QPropertyAnimation(fade, "opacity", bar);
        animation->setDuration(180);
        animation->setEndValue(1.0);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    taskActionBar_ = bar;
    // The repainted area reaches beyond the bar because the view paints the button shadows there.
    viewport()->update(bar->geometry().adjusted(-6, -6, 6, 8));
}

// Gives one screen rectangle for each visible line of task text, for the button tooltips to keep
// clear of. Checkboxes, line breaks and tasks without text add nothing.
std::vector<QRect> MarkdownNativeTextView::taskTextScreenRects() const {
    std::vector<QRect> rects;
    if (text_.isEmpty() || !window()) return rects;
    const TextRange shown = visibleTextRange();
    const QRectF visible(viewport()->rect());
    const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    const QString& string = text_.string();
    for (QTextBlock block = document()->findBlock(int(shown.location)); block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        if (start > shown.end() || start >= text_.length()) break;
        const auto task = taskParagraph(start);
        if (!task || task->range.location != start) continue;
        // The body: after the generated checkbox, up to the last character that is not a line break.
        qsizetype body = start;
        while (body < task->range.end() && text_.attribute(Key::generatedPrefix(), body).toBool()) ++body;
        qsizetype last = task->range.end();
        while (last > body && (string.at(last - 1) == u'\n' || string.at(last - 1) == u'\r')) --last;
        if (last <= body) continue;
        QTextLayout* layout = block.layout();
        if (!layout) continue;
        const QPointF origin = document()->documentLayout()->blockBoundingRect(block).topLeft() + offset;
        const int from = int(body - start), to = int(last - start);
        for (int index = 0; index < layout->lineCount(); ++index) {
            const QTextLine line = layout->lineAt(index);
            // Cuts the line to the task's own text, in positions relative to the block: the first
            // line loses the marker, and the last any trailing line break.
            const int lineFrom = std::max(from, line.textStart());
            const int lineTo = std::min(to, line.textStart() + line.textLength());
            if (lineFrom >= lineTo) continue;
            const double left = line.cursorToX(lineFrom), right = line.cursorToX(lineTo);
            // In right-to-left text the first character lies to the right of the last, hence the
            // minimum and the absolute width.
            const QRectF box = QRectF(std::min(left, right), line.y(), std::abs(right - left), line.height())
                                   .translated(origin)
                                   .intersected(visible);
            if (box.isEmpty()) continue;
            rects.emplace_back(viewport()->mapToGlobal(box.topLeft().toPoint()), box.size().toSize());
        }
    }
    return rects;
}

// The bar goes first, as it was placed for the former scroll offset. The steps after the base call
// depend on where the content now lies.
void MarkdownNativeTextView::scrollContentsBy(int dx, int dy) {
    hideTaskActionBar();
    QTextEdit::scrollContentsBy(dx, dy);
    scheduleBlockBackgroundButtons();
    requestVisibleSVGPreviews();  // the pictures scrolled into view
    // The controls follow the picture under the resting pointer.
    updateImageControls(viewport()->mapFromGlobal(QCursor::pos()));
    // An open owner menu follows the caret, or closes once the caret's task no longer offers it.
    if (isOwnerCompletionVisible()) refreshOwnerCompletion();
}

}  // namespace tessaril::ui::editor
