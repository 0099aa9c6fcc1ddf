/*
 * Turns toolbar, menu and table commands into undoable edits of one attached text view, and
 * publishes what those commands can do at the current selection. `editingContext` classifies the
 * selection; the permission checks, most commands and `refreshSelectionState` build on its answer.
 * A typical command checks the context, builds its replacement, breaks undo coalescing, edits
 * inside `performUndoableChange` and then refreshes the published state. The view's signals and
 * handlers lead to the same refreshes, which emit only when the state or the outline differs and
 * wait for a later turn while the host is updating the view. Ranges are offsets into the text's
 * QString, while the status line counts grapheme clusters.
 */
#include "ui/editor/MarkdownEditorController.hpp"

#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUuid>

#include <algorithm>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::MarkdownBlockKind;
using md::MarkdownInlineMark;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
using Kind = MarkdownEditingContext::Kind;

namespace {

// Looks the key up in the language that is current at the call, so an undo step keeps the name of
// the language it was made in. The Chinese literals passed in are lookup keys too.
QString localized(const QString& key) {
    return QString::fromStdString(L10n::localizedString(key.toStdString(), L10n::currentLanguageCode()));
}

// A shown editor whose window has its focus on another widget: its keyboard commands are not for it.
bool focusIsElsewhere(const MarkdownNativeTextView& view) {
    // `focusWidget` of a window names the child that has, or will get back, the focus, even while
    // another window is active. Switching to another window therefore does not count as focus
    // elsewhere, but a window in which no widget has taken focus does.
    return view.isVisible() && view.window()->focusWidget() != &view;
}

// A view placed in a hidden window, or one whose shown window has its focus elsewhere, is not the editor the
// user works in: it has no context, no undo or redo and deletes no picture. A view that is its own window,
// placed in none, passes.
bool isOutsideItsWindow(const MarkdownNativeTextView& view) {
    return (!view.isWindow() && !view.window()->isVisible()) || focusIsElsewhere(view);
}

// Compares a whole cluster, not a character: a CR LF pair forms one grapheme cluster and so counts
// as a single break.
bool isLineBreak(const QString& cluster) {
    return cluster == u"\n" || cluster == u"\r" || cluster == u"\r\n" || cluster == QString(QChar(0x2028)) ||
           cluster == QString(QChar(0x2029));
}

// The grapheme clusters of a text.
QStringList clusters(const QString& text) {
    // The finder starts at 0 and each step yields the piece since the last boundary; -1 ends the
    // loop, and an empty text gives an empty list. A letter with a combining accent comes out as
    // one entry although it takes two QChars.
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        result << text.mid(start, end - start);
        start = end;
    }
    return result;
}

// A missing attribute and a raw value that names no known kind both read as a paragraph, so
// callers need no error case.
MarkdownBlockKind blockKindOf(const md::Attributes& attributes) {
    const QVariant value = attributes.value(Key::blockKind());
    if (!value.isValid()) return MarkdownBlockKind::paragraph;
    return md::blockKindFromRaw(value.toString()).value_or(MarkdownBlockKind::paragraph);
}

// The enumeration is not cut short at the first hit, so the flag is only ever set, never cleared
// by a later run.
bool touchesKey(const AttributedText& text, TextRange range, const QString& key) {
    bool found = false;
    text.enumerateRuns(range, [&](TextRange, const md::Attributes& attributes) {
        if (attributes.contains(key)) found = true;
    });
    return found;
}

// Kinds without a toolbar button, such as paragraphs and headings, give none. Callers compare the
// result with an action directly, and an empty optional equals no action.
std::optional<MarkdownToolbarAction> actionFor(MarkdownBlockKind kind) {
    switch (kind) {
    case MarkdownBlockKind::bulletList: return MarkdownToolbarAction::bulletList;
    case MarkdownBlockKind::orderedList: return MarkdownToolbarAction::orderedList;
    case MarkdownBlockKind::taskList: return MarkdownToolbarAction::taskList;
    case MarkdownBlockKind::quote: return MarkdownToolbarAction::quote;
    case MarkdownBlockKind::codeBlock: return MarkdownToolbarAction::codeBlock;
    default: return std::nullopt;
    }
}

// One toolbar button. `raw` is the name by which the string-based queries find the action, `title`
// and `menuTitle` are localization keys rather than finished text, and `groupStart` marks the
// first button of a group.
struct ActionRow {
    MarkdownToolbarAction action;
    const char* raw;
    const char* symbol;
    const char* title;
    const char* menuTitle;
    bool groupStart;
};

// `rowOf` indexes this table with the enum value, so row n must hold the action whose value is n.
// An action added to the enum needs its row at the same place, and reordering one side alone would
// give buttons each other's names. The row order is also the order of `allToolbarActions`.
const ActionRow kActionRows[] = {
    {MarkdownToolbarAction::bulletList, "bulletList", "list.bullet", "无序列表", "无序列表", false},
    {MarkdownToolbarAction::orderedList, "orderedList", "list.number", "有序列表", "有序列表", false},
    {MarkdownToolbarAction::taskList, "taskList", "checklist", "任务列表", "任务列表", false},
    {MarkdownToolbarAction::quote, "quote", "text.quote", "引用（段落前显示竖线）", "引用", true},
    {MarkdownToolbarAction::codeBlock, "codeBlock", "chevron.left.forwardslash.chevron.right", "代码块", "代码块", false},
    {MarkdownToolbarAction::callout, "callout", "exclamationmark.bubble", "markdown.insert.callout",
     "markdown.insert.callout", false},
    {MarkdownToolbarAction::table, "table", "tablecells", "插入表格", "插入表格", true},
    {MarkdownToolbarAction::image, "image", "photo", "插入图片", "插入图片", false},
    {MarkdownToolbarAction::mermaid, "mermaid", "flowchart", "markdown.insert.mermaid", "markdown.insert.mermaid", false},
    {MarkdownToolbarAction::mathInline, "mathInline", "tessaril.mathInline", "markdown.insert.mathInline",
     "markdown.insert.mathInline", false},
    {MarkdownToolbarAction::mathBlock, "mathBlock", "tessaril.mathBlock", "markdown.insert.mathBlock",
     "markdown.insert.mathBlock", false},
    {MarkdownToolbarAction::footnote, "footnote", "text.badge.plus", "markdown.insert.footnote",
     "markdown.insert.footnote", false},
    {MarkdownToolbarAction::separator, "separator", "minus", "分割线", "分割线", false},
    {MarkdownToolbarAction::link, "link", "link", "链接", "链接", false},
    {MarkdownToolbarAction::source, "source", "doc.plaintext", "markdown.source.edit", "markdown.source.edit", true},
};

const ActionRow& rowOf(MarkdownToolbarAction action) { return kActionRows[static_cast<int>(action)]; }

// The Markdown line prefix of a block kind for the given ordinal.
QString linePrefix(MarkdownBlockKind kind, int ordinal) {
    // The ordinal matters for ordered lists alone: ordinal 3 gives "3. ". A level 2 heading gives
    // "## ". Paragraphs and code blocks get no prefix; `applyBlockKind` writes the fences of a
    // code block itself.
    switch (kind) {
    case MarkdownBlockKind::bulletList: return QStringLiteral("- ");
    case MarkdownBlockKind::orderedList: return QString::number(ordinal) + QStringLiteral(". ");
    case MarkdownBlockKind::taskList: return QStringLiteral("- [ ] ");
    case MarkdownBlockKind::quote: return QStringLiteral("> ");
    default:
        if (md::isHeading(kind)) return QString(md::headingLevel(kind), u'#') + u' ';
        return {};
    }
}

// Splits a range of whole paragraphs into the paragraphs' content ranges (separators left out).
QList<TextRange> paragraphsIn(const AttributedText& text, TextRange range) {
    // A separator closes a paragraph and does not open an empty one after the last: "a\nb\n" from
    // 0 gives {0,1} and {2,1}, while "a\n\n" gives {0,1} and the empty {2,0}.
    QList<TextRange> result;
    const QString& string = text.string();
    qsizetype start = range.location;
    for (qsizetype i = range.location; i < range.end(); ++i) {
        if (md::isParagraphSeparator(string[i])) {
            result.append(TextRange{start, i - start});
            // The line feed of a CR LF pair is skipped, otherwise it would close a second, empty
            // paragraph.
            if (string[i] == u'\r' && i + 1 < range.end() && string[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    // The rest after the last separator is a paragraph of its own. An empty range still yields one
    // empty paragraph, so the caller always has a line to give the new kind to.
    if (start < range.end() || result.isEmpty()) result.append(TextRange{start, range.end() - start});
    return result;
}

}  // namespace

// MARK: Actions

const std::vector<MarkdownToolbarAction>& allToolbarActions() {
    // Filled once, at the first call, and kept for the life of the program. The returned reference
    // therefore stays valid, and `begin()` and `end()` taken from two separate calls belong to the
    // same vector, as `availableActions` needs.
    static const std::vector<MarkdownToolbarAction> actions = [] {
        std::vector<MarkdownToolbarAction> all;
        for (const auto& row : kActionRows) all.push_back(row.action);
        return all;
    }();
    return actions;
}

// The raw names are plain ASCII, so Latin-1 reads them unchanged; the title keys below contain
// Chinese text and have to be read as UTF-8.
QString rawValue(MarkdownToolbarAction action) { return QString::fromLatin1(rowOf(action).raw); }
QString toolbarSymbol(MarkdownToolbarAction action) { return QString::fromUtf8(rowOf(action).symbol); }
QString toolbarTitleKey(MarkdownToolbarAction action) { return QString::fromUtf8(rowOf(action).title); }
QString menuTitleKey(MarkdownToolbarAction action) { return QString::fromUtf8(rowOf(action).menuTitle); }
bool startsToolbarGroup(MarkdownToolbarAction action) { return rowOf(action).groupStart; }

// Commands use membership in this set as their permission check. Kinds that are not listed (a
// boundary caret, an object, a mixed selection, no context) get the empty set, so a newly added
// kind allows nothing until it has a case here.
std::set<MarkdownToolbarAction> MarkdownEditingContext::availableActions() const {
    switch (kind) {
    case Kind::code: return {MarkdownToolbarAction::codeBlock};
    case Kind::callout: return {MarkdownToolbarAction::callout};
    case Kind::ordinary: return {allToolbarActions().begin(), allToolbarActions().end()};
    case Kind::tableCell: return {MarkdownToolbarAction::link};
    default: return {};
    }
}

// MARK: Status

MarkdownEditorStatus MarkdownEditorStatus::make(const QString& text, TextRange selection) {
    // The selection is clamped to the text first, so a location or length beyond the end shrinks
    // to what exists instead of reaching past it.
    MarkdownEditorStatus status;
    const qsizetype length = text.size();
    const qsizetype location = std::clamp<qsizetype>(selection.location, 0, length);
    const qsizetype selected = std::clamp<qsizetype>(selection.length, 0, length - location);
    // Walks all clusters before the selection's start. For "ab\ncd" and location 4, the break
    // raises the line by one and resets the column to 1, and "c" moves the column to 2. The cost
    // grows with the distance from the start of the text.
    for (const QString& cluster : clusters(text.left(location))) {
        if (isLineBreak(cluster)) {
            ++status.line;
            status.column = 1;
        } else {
            ++status.column;
        }
    }
    const QStringList chosen = clusters(text.mid(location, selected));
    status.selectedCharacters = int(chosen.size());
    if (!chosen.isEmpty()) {
        int breaks = 0;
        for (const QString& cluster : chosen) breaks += isLineBreak(cluster) ? 1 : 0;
        // A final break ends the last line and does not start another: "a\nb" has one break and
        // counts two lines, "a\n" counts one, and a lone "\n" counts one.
        status.selectedLines = std::max(1, breaks + (isLineBreak(chosen.last()) ? 0 : 1));
    }
    return status;
}

QString MarkdownEditorStatus::displayText() const {
    // The numbers are handed over as strings, in the order in which the translated pattern takes
    // them: lines come before characters, and the line before the column.
    const auto fill = [](const char* key, std::vector<std::string> arguments) {
        return QString::fromStdString(L10n::format(key, arguments));
    };
    // The choice goes by the selection's size: characters alone within one line, lines and
    // characters across several, and the caret's position when nothing is selected.
    if (selectedCharacters != 0 && selectedLines == 1)
        return fill("markdown.status.selectionCharacters", {std::to_string(selectedCharacters)});
    if (selectedCharacters != 0)
        return fill("markdown.status.selectionLinesCharacters",
                    {std::to_string(selectedLines), std::to_string(selectedCharacters)});
    return fill("markdown.status.position", {std::to_string(line), std::to_string(column)});
}

// MARK: Controller

MarkdownEditorController::MarkdownEditorController(QObject* parent) : QObject(parent) {}
// The handlers are members of the view, which can outlive the controller. `view_` turns null by
// itself when the view goes first, so it is tested before they are cleared.
MarkdownEditorController::~MarkdownEditorController() {
    if (view_) {
        view_->editingContextChangeHandler = nullptr;
        view_->inlineMarkHandler = nullptr;
        view_->tableActionHandler = nullptr;
    }
}

// Attaching the view that is already attached only installs the handlers again. Another view, or
// null, also cuts the old signal connections, forgets the selection remembered for a table
// insertion, and recomputes state and outline so that listeners see the new view's values.
void MarkdownEditorController::attach(MarkdownNativeTextView* view) {
    if (view != view_.data() || !view_) {
        // Without this the previous view would go on triggering refreshes, and attaching it again
        // later would connect its signals a second time.
        if (view_) disconnect(view_, nullptr, this, nullptr);
        tableInsertionSelection_.reset();
        view_ = view;
        if (view) {
            connect(view, &MarkdownNativeTextView::selectionRangeChanged, this,
                    &MarkdownEditorController::refreshSelectionState);
            // Moving the selection cannot change the headings, so the outline is recomputed only
            // on this signal and not on the one above.
            connect(view, &MarkdownNativeTextView::markdownEdited, this, [this] {
                refreshSelectionState();
                refreshOutline();
            });
        }
        refreshSelectionState();
        refreshOutline();
    }
    if (!view) return;
    // The handlers capture guarded pointers, which read as null once the controller or the view is
    // destroyed, instead of raw ones that would dangle.
    QPointer<MarkdownEditorController> self(this);
    QPointer<MarkdownNativeTextView> firing(view);
    view->editingContextChangeHandler = [self, firing] {
        // A view that has since been replaced keeps this handler; comparing it with `view_` stops
        // it from refreshing the state of its successor. The refresh is scheduled, not run on the
        // spot, so a burst of context changes costs one pass.
        if (self && firing && self->view_ == firing) self->scheduleSelectionRefresh();
    };
    view->inlineMarkHandler = [self](MarkdownInlineMark mark) {
        if (self) self->applyInlineMark(mark);
    };
    view->tableActionHandler = [self](md::MarkdownTableAction action) {
        if (self) self->performTableAction(action);
    };
}

void MarkdownEditorController::scheduleSelectionRefresh() {
    // Further requests in the same turn are dropped, because the one already pending will read the
    // latest selection anyway.
    if (selectionRefreshScheduled_) return;
    selectionRefreshScheduled_ = true;
    QPointer<MarkdownEditorController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        // Cleared before the refresh, not after it: the refresh may have to schedule itself again
        // while the host is still updating, and with the flag set that request would be dropped
        // and the state left stale.
        self->selectionRefreshScheduled_ = false;
        self->refreshSelectionState();
    });
}

// The first matching test wins, so the order is part of the meaning: view state comes first, then
// code blocks, callouts, mixed selections, table cells and single objects, and what is left is
// ordinary text. Pass false for `requiresFocus` where the user acts on an editor that does not
// have the focus, as `insertImage` does.
MarkdownEditingContext MarkdownEditorController::editingContext(bool requiresFocus) const {
    MarkdownNativeTextView* view = view_;
    if (!view) return {};
    if (requiresFocus && isOutsideItsWindow(*view)) return {};
    if (view->isReadOnly()) return {};
    // The caret stands at the edge of a block rather than in text, so the attributes of the
    // neighbouring character must not decide the kind.
    if (view->blockBoundaryCaret()) return {Kind::boundary};
    // An open source editor of a block or of the whole note has the selection.
    if (MarkdownExtensionSourcePopover::openFor(view)) return {Kind::object};
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    // The selection can be out of step with the text. Turning it away here makes the attribute
    // lookups below valid.
    if (selection.location < 0 || selection.end() > text.length()) return {};
    if (text.isEmpty()) return {Kind::ordinary};
    const qsizetype length = text.length();
    // After a final line break there is no character to read. In "ab\n" with the caret at 3, the
    // lookup below would fall on the break at 2, which belongs to the line above. The caret counts
    // as ordinary text instead, unless what is typed there would continue a code block.
    if (selection.length == 0 && selection.location == length && text.string().endsWith(u'\n')) {
        if (blockKindOf(view->typingAttributes()) != MarkdownBlockKind::codeBlock) return {Kind::ordinary};
    }
    // A caret at the very end reads the last character, since an index equal to the length has no
    // attributes. For that reason a note ending in an image reports an object, a case
    // `canInsertBlock` allows for.
    const qsizetype i = std::min(length - 1, selection.location);
    const TextRange paragraph = text.paragraphRange(i);
    if (blockKindOf(text.attributesAt(i)) == MarkdownBlockKind::codeBlock) {
        for (const auto& block : md::MarkdownCodeBlocks::blocks(text)) {
            // Only the block around the selection's start matters. A selection reaching past
            // either end of it covers code and other text together, for which no single command
            // fits. If no block contains the start, the tests below go on.
            if (!block.range.contains(i)) continue;
            if (selection.location < block.range.location || selection.end() > block.range.end())
                return {Kind::mixedSelection};
            return {Kind::code, block.range};
        }
    }
    // A selection that leaves the body, into the title line for example, treats the callout as one
    // object.
    if (const auto body = md::MarkdownCodec::calloutBodyRange(text, i)) {
        if (selection.location < body->location || selection.end() > body->end()) return {Kind::object};
        // The range is the callout's whole paragraph, title included, and the second one its
        // editable body. `unwrapContainerBlock` replaces the first with the content of the second.
        return {Kind::callout, paragraph, *body};
    }
    if (selection.length > 0) {
        // The start lies in neither a code block nor a callout here, but the selection may still
        // run into code, kept source, an image, a diagram or a formula. One such run is enough to
        // make it mixed.
        bool mixed = false;
        text.enumerateRuns(selection, [&](TextRange, const md::Attributes& attributes) {
            if (attributes.contains(Key::codeBlockID()) || attributes.contains(Key::preservedSource()) ||
                attributes.contains(Key::imagePath()) || attributes.contains(Key::inlineSource()))
                mixed = true;
            const QString extension = attributes.value(Key::extensionKind()).toString();
            if (extension == u"mermaid" || extension == u"mathBlock") mixed = true;
        });
        if (mixed) return {Kind::mixedSelection};
    }
    const md::Attributes& here = text.attributesAt(i);
    if (here.contains(Key::tableID())) {
        // Whole rows or columns chosen with the table's handles are one object, not cell text.
        if (view->selectedTableRows() || view->selectedTableColumns()) return {Kind::object};
        // A cell is one paragraph, so a selection beyond the paragraph spans several cells or
        // leaves the table.
        if (selection.location < paragraph.location || selection.end() > paragraph.end()) return {Kind::mixedSelection};
        return {Kind::tableCell};
    }
    // Starts outside a table and reaches into one. The start alone, tested above, does not show
    // this.
    if (selection.length > 0 && touchesKey(text, selection, Key::tableID())) return {Kind::mixedSelection};
    // Reached with a caret alone: a selection starting on kept source or an image was already
    // answered as mixed.
    if (here.contains(Key::preservedSource()) || here.contains(Key::imagePath())) return {Kind::object};
    return {Kind::ordinary};
}

// Decides whether an edit at the range would write into source that the note keeps verbatim. A
// caret at the end of the text touches nothing, having no character after it.
bool MarkdownEditorController::rangeTouchesProtectedSource(TextRange range, const AttributedText& text) {
    const qsizetype length = text.length();
    if (length == 0) return false;
    if (range.length == 0) {
        if (range.location >= length) return false;
        const md::Attributes& attributes = text.attributesAt(range.location);
        if (attributes.contains(Key::preservedSource())) return true;
        if (!attributes.contains(Key::inlineSource())) return false;
        if (attributes.contains(Key::inlineTokenID())) {
            const TextRange token =
                text.longestEffectiveRange(Key::inlineTokenID(), range.location, TextRange{0, length});
            // A caret right in front of an inline token is outside it. For a token covering 5 to
            // 9, a caret at 5 is free and one at 7 is not. Inline source without a token id has no
            // such edge and counts at its first character too.
            if (token.location == range.location) return false;
        }
        return true;
    }
    // Both ends are cut to the text length, so a range reaching past the end is judged by the part
    // that exists.
    const TextRange clipped{std::min(range.location, length), std::min(range.end(), length) - std::min(range.location, length)};
    return touchesKey(text, clipped, Key::preservedSource()) || touchesKey(text, clipped, Key::inlineSource());
}

// A callout body takes four marks and no others, so links and inline code are refused there.
// Ordinary text and table cells take any mark unless the selection touches kept source. Code,
// objects and mixed selections take none.
bool MarkdownEditorController::canApplyMark(MarkdownInlineMark mark) const {
    const MarkdownEditingContext context = editingContext();
    MarkdownNativeTextView* view = view_;
    if (!view) return false;
    switch (context.kind) {
    case Kind::callout:
        return mark == MarkdownInlineMark::strong || mark == MarkdownInlineMark::emphasis ||
               mark == MarkdownInlineMark::underline || mark == MarkdownInlineMark::strikethrough;
    case Kind::ordinary:
    case Kind::tableCell: return !rangeTouchesProtectedSource(view->selectedRange(), view->text());
    default: return false;
    }
}

// Not a plain query of the context: a caret behind an image at the end of the note is accepted
// although its context is an object, and a caret inside a table is refused.
bool MarkdownEditorController::canInsertBlock(bool requiresFocus) const {
    MarkdownNativeTextView* view = view_;
    if (!view) return false;
    const MarkdownEditingContext context = editingContext(requiresFocus);
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    if (context.kind == Kind::object) {
        // The context reads the last character, here the image, although the caret stands after
        // it. Without this exception nothing could be inserted after a picture that ends the note.
        return selection.length == 0 && selection.location == text.length() && text.length() > 0 &&
               text.attributesAt(text.length() - 1).contains(Key::imagePath());
    }
    if (context.kind != Kind::ordinary) return false;
    if (rangeTouchesProtectedSource(selection, text)) return false;
    if (selection.length > 0 && touchesKey(text, selection, Key::tableID())) {
        view->beep();
        return false;
    }
    // At the end of the text there is no character whose table could be looked up, so the length
    // is compared first.
    return selection.location >= text.length() || !md::MarkdownCodec::tableRange(text, selection.location);
}

// Accepts a selection of words only. Blank selections are refused, and so are those touching kept
// source, tables, images or attachments. List markers count as generated text: words inside an
// item pass, but a selection that includes the item's marker does not.
bool MarkdownEditorController::canOrganizeSelection() const {
    MarkdownNativeTextView* view = view_;
    if (!view || editingContext().kind != Kind::ordinary) return false;
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    if (selection.length <= 0 || selection.end() > text.length()) return false;
    if (text.string().mid(selection.location, selection.length).trimmed().isEmpty()) return false;
    for (const QString& key : {Key::preservedSource(), Key::inlineSource(), Key::tableID(), Key::imagePath(),
                               Key::generatedPrefix(), md::DisplayKey::attachment})
        if (touchesKey(text, selection, key)) return false;
    return true;
}

bool MarkdownEditorController::isActionActive(MarkdownToolbarAction action) const {
    MarkdownNativeTextView* view = view_;
    if (!view) return false;
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    // After a final line break the next typed character decides what looks active, so its typing
    // attributes are read. This also keeps an empty text away from the index lookup below, where
    // the length minus one would be -1.
    const bool typing = text.isEmpty() || (selection.location == text.length() && text.string().endsWith(u'\n'));
    const md::Attributes attributes =
        typing ? view->typingAttributes() : text.attributesAt(std::min(text.length() - 1, selection.location));
    const MarkdownBlockKind kind = blockKindOf(attributes);
    const bool link = attributes.contains(md::DisplayKey::link);
    const MarkdownEditingContext context = editingContext();
    switch (context.kind) {
    case Kind::code: return action == MarkdownToolbarAction::codeBlock;
    case Kind::callout: return action == MarkdownToolbarAction::callout;
    // A link is no block kind, so it is answered from the attribute. The other actions are active
    // when the block kind maps to them.
    case Kind::ordinary:
        if (action == MarkdownToolbarAction::link) return link;
        return actionFor(kind) == action;
    case Kind::tableCell: return action == MarkdownToolbarAction::link && link;
    default: return false;
    }
}

// Builds a complete new state from the view and publishes it in one step, so listeners never see a
// half-updated one. Without a view the default state is published.
void MarkdownEditorController::refreshSelectionState() {
    MarkdownNativeTextView* view = view_;
    // While the host is writing into the view, text and selection may not fit each other, and a
    // nested call would work on a state that is still being built. Both put the work off to the
    // next turn, which tries again as long as the update lasts.
    if (isRefreshingSelectionState_ || (view && view->isUpdatingFromHost)) {
        scheduleSelectionRefresh();
        return;
    }
    isRefreshingSelectionState_ = true;
    SelectionState state;
    if (view) {
        const AttributedText& text = view->text();
        const TextRange selection = view->selectedRange();
        state.context = editingContext();
        state.status = MarkdownEditorStatus::make(text.string(), selection);
        // A view outside its window offers no undo or redo even if its undo manager still has
        // steps, matching the check in `undo` and `redo`.
        const bool focused = !isOutsideItsWindow(*view);
        state.canUndo = focused && view->documentUndoManager()->canUndo();
        state.canRedo = focused && view->documentUndoManager()->canRedo();
        // An unavailable context can mean a selection that does not fit the text, so no attribute
        // is looked up for it. Marks, link and image then stay at their defaults.
        if (state.context.kind != Kind::unavailable && state.context.kind != Kind::boundary) {
            const bool typing = text.isEmpty() || (selection.length == 0 && selection.location == text.length() &&
                                                   text.string().endsWith(u'\n'));
            if (typing) {
                // With nothing to read at the caret, the block kind and marks shown are those the
                // next character will get.
                state.blockKind = blockKindOf(view->typingAttributes());
                for (const auto mark : md::allInlineMarks())
                    if (view->typingAttributes().contains(Key::inlineMarkKey(mark))) state.marks.insert(mark);
            } else {
                const qsizetype i = std::min(text.length() - 1, selection.location);
                const md::Attributes& here = text.attributesAt(i);
                // The kind is read at the paragraph's first character, the marks at the
                // selection's own start, so an inline run in the middle of a line does not decide
                // the block kind.
                state.blockKind = blockKindOf(text.attributesAt(text.paragraphRange(i).location));
                for (const auto mark : md::allInlineMarks())
                    if (here.contains(Key::inlineMarkKey(mark))) state.marks.insert(mark);
                // The link attribute alone is enough to show the mark, even when the mark key is
                // missing.
                if (here.contains(md::DisplayKey::link)) state.marks.insert(MarkdownInlineMark::link);
                // `applyLink` compares this text with the title it is given to find out whether
                // the title was changed.
                if (selection.length > 0) state.selectedText = text.string().mid(selection.location, selection.length);
                // The attribute may hold a QUrl or a string: `applyLink` stores a string. Both
                // come out here as text.
                if (const QVariant link = here.value(md::DisplayKey::link); link.isValid())
                    state.selectedLink = link.canConvert<QUrl>() && link.userType() == QMetaType::QUrl
                                             ? link.toUrl().toString()
                                             : link.toString();
                if (const QVariant image = here.value(Key::imagePath()); image.isValid())
                    state.selectedImagePath = image.toString();
                state.selectedImageAlt = here.value(Key::imageAlt()).toString();
            }
        }
        state.enabledActions = state.context.availableActions();
        // Two actions go beyond what the context grants. An image may also be inserted behind a
        // picture that ends the note, and source editing is offered for any view that is not
        // read-only, whatever is selected.
        if (canInsertBlockAtSelection()) state.enabledActions.insert(MarkdownToolbarAction::image);
        if (!view->isReadOnly()) state.enabledActions.insert(MarkdownToolbarAction::source);
        // Follows the same rules as `isActionActive`, but from the fields just collected. A change
        // to one needs the same change in the other.
        switch (state.context.kind) {
        case Kind::code: state.activeActions = {MarkdownToolbarAction::codeBlock}; break;
        case Kind::callout: state.activeActions = {MarkdownToolbarAction::callout}; break;
        case Kind::ordinary:
            if (const auto active = actionFor(state.blockKind)) state.activeActions.insert(*active);
            if (state.selectedLink) state.activeActions.insert(MarkdownToolbarAction::link);
            break;
        case Kind::tableCell:
            if (state.selectedLink) state.activeActions.insert(MarkdownToolbarAction::link);
            break;
        default: break;
        }
        for (const auto mark : md::allInlineMarks())
            if (canApplyMark(mark)) state.enabledMarks.insert(mark);
        state.canOrganize = canOrganizeSelection();
    }
    // An unchanged state is not announced, which keeps caret moves that alter nothing quiet. The
    // refreshing flag is still set during the signal, so a listener that asks for a refresh gets
    // one on the next turn instead of recursing.
    if (!(state == selectionState_)) {
        selectionState_ = std::move(state);
        emit selectionStateChanged();
    }
    isRefreshingSelectionState_ = false;
}

// Waits for the host's update to finish in the same way as the selection state, but with its own
// flag, so that a pending refresh of one does not swallow a request for the other.
void MarkdownEditorController::refreshOutline() {
    MarkdownNativeTextView* view = view_;
    if (view && view->isUpdatingFromHost) {
        if (outlineRefreshScheduled_) return;
        outlineRefreshScheduled_ = true;
        QPointer<MarkdownEditorController> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self) return;
            // Cleared first, so that the call below can schedule itself again if the host is still
            // updating.
            self->outlineRefreshScheduled_ = false;
            self->refreshOutline();
        });
        return;
    }
    const QList<md::MarkdownOutlineEntry> entries =
        view ? md::MarkdownOutlineEntry::outline(view->text()) : QList<md::MarkdownOutlineEntry>{};
    // Edits to body text usually leave the headings alone; comparing first spares listeners a
    // rebuild for each of them.
    if (entries == outlineEntries_) return;
    outlineEntries_ = entries;
    emit outlineChanged();
}

// MARK: Commands

QString MarkdownEditorController::inlineMarkdownOfParagraph(TextRange paragraph) const {
    // Leaves out the markers the old block kind generated at the start of the line. Otherwise a
    // bullet would become part of the words and appear beside the new prefix. A view must be
    // attached; the callers check that.
    const AttributedText& text = view_->text();
    qsizetype start = paragraph.location;
    while (start < paragraph.end() && text.attributesAt(start).contains(Key::generatedPrefix())) ++start;
    return md::MarkdownCodec::inlineMarkdown(text, TextRange{start, paragraph.end() - start});
}

// Parses the replacement as Markdown and puts the result in place of the range as one undo step.
// `caretInReplacement` counts characters of the parsed text, not of the Markdown, and the caret
// goes behind the replacement when it is absent.
void MarkdownEditorController::replaceWithMarkdown(const QString& actionKey, TextRange range, const QString& replacement,
                                                   std::optional<qsizetype> caretInReplacement, bool plainTyping) {
    MarkdownNativeTextView* view = view_;
    if (!view) return;
    AttributedText parsed = md::MarkdownCodec::attributedString(replacement, view->documentURL(), true);
    // The parse drops a final line break; the range's own separator is kept.
    if (replacement.endsWith(u'\n') && !parsed.string().endsWith(u'\n'))
        parsed.append(QStringLiteral("\n"), md::MarkdownTheme::defaultTypingAttributes());
    // Clamped to what the parse produced. With the range at 10, a parsed text of 6 characters and
    // a requested offset of 9, the caret lands at 16.
    const qsizetype caret = range.location + std::min(caretInReplacement.value_or(parsed.length()), parsed.length());
    // Ends the current typing group, so that undoing the command does not take the words typed
    // before it along.
    view->breakUndoCoalescing();
    // The text, the caret and the typing attributes change inside one named change. The refreshes
    // wait until it is finished, as they read the view's final state.
    view->performUndoableChange(localized(actionKey), [&] {
        view->replaceCharacters(range, parsed);
        view->setSelectedRange(TextRange{caret, 0});
        if (plainTyping) view->setTypingAttributes(md::MarkdownTheme::defaultTypingAttributes());
    });
    refreshSelectionState();
    refreshOutline();
}

// There are three ways through: code back to a paragraph is unwrapped, an empty note only gets
// typing attributes or a marker, and existing paragraphs are written out as Markdown under the new
// kind and parsed again. The last way keeps inline formatting because each line passes through the
// codec.
void MarkdownEditorController::applyBlockKind(MarkdownBlockKind kind) {
    MarkdownNativeTextView* view = view_;
    if (!view) return;
    const MarkdownEditingContext context = editingContext();
    const AttributedText& text = view->text();
    if (context.kind == Kind::code && kind == MarkdownBlockKind::paragraph) return unwrapContainerBlock();
    if (context.kind != Kind::ordinary) return;
    const TextRange selection = view->selectedRange();
    if (rangeTouchesProtectedSource(selection, text)) return;
    // An empty marker tells the kinds that only style their text from list kinds, which put
    // generated characters in front of it.
    const QString marker = md::listMarkerText(kind, 1);
    if (text.isEmpty() && marker.isEmpty()) {
        // An empty note: only what is typed next takes the kind; a code block gets its placeholder.
        md::Attributes attributes = md::MarkdownTheme::defaultTypingAttributes();
        attributes.insert(Key::blockKind(), md::rawValue(kind));
        attributes.insert(md::DisplayKey::font, md::MarkdownTheme::font(kind));
        attributes.insert(md::DisplayKey::paragraphStyle, QVariant::fromValue(md::MarkdownTheme::paragraphStyle(kind)));
        view->breakUndoCoalescing();
        view->performUndoableChange(localized(QStringLiteral("段落样式")), [&] {
            if (kind == MarkdownBlockKind::codeBlock) {
                // The zero-width space gives the empty block a character to carry its attributes.
                // The placeholder flag goes on that character's copy alone, so text typed later is
                // not taken for a placeholder and removed with it in `unwrapContainerBlock`.
                attributes.insert(Key::codeBlockID(), QUuid::createUuid().toString(QUuid::WithoutBraces));
                md::Attributes placeholder = attributes;
                placeholder.insert(Key::codeEmptyPlaceholder(), true);
                view->replaceCharacters(TextRange{0, 0}, QString(QChar(0x200B)), placeholder);
                // The caret stands in front of the placeholder, where the character it reads
                // already belongs to the code block.
                view->setSelectedRange(TextRange{0, 0});
            }
            view->setTypingAttributes(md::MarkdownTheme::resolveInlineAttributes(attributes));
        });
        refreshSelectionState();
        return;
    }
    if (text.isEmpty()) {
        // An empty note and a list kind: the item's generated marker alone, the caret after it. The marker and
        // the item's attributes are the codec's own, read from a one-letter item.
        AttributedText item = md::MarkdownCodec::attributedString(linePrefix(kind, 1) + u'x', view->documentURL(), true);
        const qsizetype letter = item.string().lastIndexOf(u'x');
        // Without the letter there is no item to take attributes from, so the note is left as it
        // is.
        if (letter < 0) return;
        // Copied before the letter is cut off, since its attributes are those that the item's
        // words must have.
        const md::Attributes typing = item.attributesAt(letter);
        item.replace(TextRange{letter, item.length() - letter}, QString());
        view->breakUndoCoalescing();
        view->performUndoableChange(localized(QStringLiteral("段落样式")), [&] {
            view->replaceCharacters(TextRange{0, 0}, item);
            view->setSelectedRange(TextRange{item.length(), 0});
            view->setTypingAttributes(typing);
        });
        refreshSelectionState();
        refreshOutline();
        return;
    }
    TextRange paragraphs = text.paragraphRange(selection);
    // Joining lines leaves no break at the end. Whether the old range had one is remembered here,
    // so that the last paragraph does not run into the text that follows.
    const bool endsWithSeparator = paragraphs.length > 0 && md::isParagraphSeparator(text.string()[paragraphs.end() - 1]);
    const QList<TextRange> parts = paragraphsIn(text, paragraphs);
    // The markers the old kind generated go; the caret keeps its place in the words and then moves on by
    // the length of all the new markers.
    qsizetype generatedBeforeCaret = 0;
    // Counts only marker characters in front of the caret. Those behind it do not shift its place
    // in the words.
    for (qsizetype i = paragraphs.location; i < std::min(selection.location, paragraphs.end()); ++i)
        if (text.attributesAt(i).contains(Key::generatedPrefix())) ++generatedBeforeCaret;
    qsizetype markers = 0;
    QStringList lines;
    if (kind == MarkdownBlockKind::codeBlock) {
        QStringList code;
        for (const TextRange& part : parts) {
            qsizetype start = part.location;
            while (start < part.end() && text.attributesAt(start).contains(Key::generatedPrefix())) ++start;
            // Formulas, footnote references and code spans become their Markdown source in the code.
            QString line;
            // `at` is the first character not yet written. With "a", one formula character and
            // "b", where the formula's source is "$x$", the line becomes "a$x$b".
            qsizetype at = start;
            for (const auto& [run, source] : md::MarkdownCodeBlocks::inlineSourceRuns(text, TextRange{start, part.end() - start})) {
                // A run that starts inside text already written is passed over, so no source
                // appears twice.
                if (run.location < at) continue;
                line += text.string().mid(at, run.location - at) + source;
                at = run.end();
            }
            line += text.string().mid(at, part.end() - at);
            code << line;
        }
        // The fence is longer than any run of backticks in the code, so no line of it can close the block.
        const QString fence = md::MarkdownCodeFence::backtickFence(code.join(u'\n'));
        lines << fence << code << fence;
    } else {
        // Numbering starts at 1 with the first selected paragraph, whatever stands above the
        // selection.
        int ordinal = 0;
        for (const TextRange& part : parts) {
            ++ordinal;
            markers += md::listMarkerText(kind, ordinal).size();
            lines << linePrefix(kind, ordinal) + inlineMarkdownOfParagraph(part);
        }
    }
    const QString replacement = lines.join(u'\n') + (endsWithSeparator ? QStringLiteral("\n") : QString());
    // Example: the paragraphs start at 10, the caret is at 15 and two marker characters lie before
    // it. It then stands 3 characters into the words, and with new markers of 4 characters in
    // total it goes to offset 7. For a code block the marker total stays 0.
    const qsizetype caret = std::max<qsizetype>(selection.location - generatedBeforeCaret - paragraphs.location, 0) + markers;
    replaceWithMarkdown(QStringLiteral("段落样式"), paragraphs, replacement, caret);
}

// Offered in ordinary text alone. The rule is not built from Markdown but directly, as a styled
// one-character paragraph.
void MarkdownEditorController::insertThematicBreak() {
    MarkdownNativeTextView* view = view_;
    if (!view || !editingContext().availableActions().count(MarkdownToolbarAction::separator)) return;
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    if (rangeTouchesProtectedSource(selection, text)) return;
    // The break goes in front of the selection, on a line of its own; the selected text stays.
    const qsizetype at = selection.location;
    // Example: with the caret at 2 in "abcd", a line break, the rule's character and another break
    // go in. The rule is at offset 1 of the fragment, and the caret ends at 5, in front of "cd".
    // At the start of a line the first break is left out.
    const bool breakBefore = at >= 1 && text.string()[at - 1] != u'\n';
    const md::Attributes plain = md::MarkdownTheme::defaultTypingAttributes();
    AttributedText fragment;
    if (breakBefore) fragment.append(QStringLiteral("\n"), plain);
    // A zero-width space stands in for the rule's text, because a block needs a character to hold
    // its kind and style.
    fragment.append(QString(QChar(0x200B)), plain);
    fragment.append(QStringLiteral("\n"), plain);
    const TextRange rule{breakBefore ? 1 : 0, 1};
    fragment.addAttribute(Key::blockKind(), md::rawValue(MarkdownBlockKind::thematicBreak), rule);
    md::MarkdownTheme::applyBlockStyle(fragment, rule, MarkdownBlockKind::thematicBreak, 1);
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("分割线")), [&] {
        view->replaceCharacters(TextRange{at, 0}, fragment);
        view->setSelectedRange(TextRange{at + fragment.length(), 0});
    });
    refreshSelectionState();
    refreshOutline();
}

// Takes a character position, clamped into the text, and works on the paragraph around it, so the
// selection need not be there and stays where it is.
void MarkdownEditorController::toggleTaskChecked(qsizetype index) {
    MarkdownNativeTextView* view = view_;
    if (!view || view->text().isEmpty()) return;
    const AttributedText& text = view->text();
    const TextRange paragraph = text.paragraphRange(std::clamp<qsizetype>(index, 0, text.length() - 1));
    const QVariant current = text.attribute(Key::taskChecked(), paragraph.location);
    // A missing value, or one that is no boolean, counts as unchecked, so the first toggle checks
    // the task. The state is read at the paragraph's first character and written over the whole
    // paragraph to keep it uniform.
    const bool checked = current.typeId() == QMetaType::Bool && current.toBool();
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("任务状态")),
                                [&] { view->addAttribute(Key::taskChecked(), !checked, paragraph); });
    view->viewport()->update();
    refreshSelectionState();
}

// Remembers the selection at the time the user asks for a table. Choosing its size may take the
// focus elsewhere, and `insertTable` then puts selection and focus back before it looks at the
// context.
void MarkdownEditorController::beginTableInsertion() {
    if (!editingContext().availableActions().count(MarkdownToolbarAction::table)) return;
    if (view_) tableInsertionSelection_ = view_->selectedRange();
    else tableInsertionSelection_.reset();
}

void MarkdownEditorController::restoreTableInsertionSelection() {
    MarkdownNativeTextView* view = view_;
    if (!view) {
        tableInsertionSelection_.reset();
        return;
    }
    if (tableInsertionSelection_) {
        // The text may have become shorter since the selection was remembered, so it is clamped to
        // the present length.
        const qsizetype length = view->text().length();
        const qsizetype location = std::clamp<qsizetype>(tableInsertionSelection_->location, 0, length);
        const qsizetype selected = std::clamp<qsizetype>(tableInsertionSelection_->length, 0, length - location);
        view->setSelectedRange(TextRange{location, selected});
        // Used once: a later `insertTable` without a new `beginTableInsertion` works on the
        // selection of that moment.
        tableInsertionSelection_.reset();
    }
    view->setFocus(Qt::OtherFocusReason);
}

namespace {

// New and edited tables are both built here from rows of cell source and one alignment per column,
// so they get the same cell attributes. The number of alignments must match the number of cells in
// a row.
AttributedText renderTable(const QList<QStringList>& rows, const QList<int>& alignments, const std::optional<QUrl>& url) {
    md::MarkdownTableSource source;
    source.rows = rows;
    source.alignments = alignments;
    AttributedText rendered;
    md::MarkdownCodec::appendTable(source, url, QString(), md::MarkdownInlineSyntax::FootnoteNumbers{}, rendered);
    return rendered;
}

}  // namespace

// Unlike a thematic break, the table replaces the selected text. It is refused inside an existing
// table, and for sizes outside 1 to 100 in either direction.
void MarkdownEditorController::insertTable(int rows, int columns) {
    // Has to come first, since the context and the insertion point below are read from the
    // restored selection.
    if (tableInsertionSelection_) restoreTableInsertionSelection();
    MarkdownNativeTextView* view = view_;
    if (!view || editingContext().kind != Kind::ordinary) return;
    if (rows < 1 || rows > 100 || columns < 1 || columns > 100) return;
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    if (rangeTouchesProtectedSource(selection, text)) return;
    if (selection.length > 0 && touchesKey(text, selection, Key::tableID())) return view->beep();
    const qsizetype at = selection.location;
    if (at < text.length() && md::MarkdownCodec::tableRange(text, at)) return;
    AttributedText inserted;
    // A table must start on its own line. Behind "Hello", at 5, a break is added and the caret
    // goes to 6, the start of the first cell.
    const bool leading = at > 0 && text.string()[at - 1] != u'\n';
    if (leading) inserted.append(QStringLiteral("\n"), md::MarkdownTheme::defaultTypingAttributes());
    QList<QStringList> cells;
    for (int r = 0; r < rows; ++r) cells.append(QStringList(columns, QString()));
    inserted.append(renderTable(cells, QList<int>(columns, 0), view->documentURL()));
    // At the end of the note a paragraph follows the table, for the caret to leave it.
    if (at >= text.length()) inserted.append(QStringLiteral("\n"), md::MarkdownTheme::defaultTypingAttributes());
    const qsizetype caret = at + (leading ? 1 : 0);
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("插入表格")), [&] {
        view->replaceCharacters(selection, inserted);
        view->setSelectedRange(TextRange{caret, 0});
    });
    view->hasInteractedWithTables = true;
    view->updateTableEditingState(std::nullopt, true);
    refreshSelectionState();
}

// Each case changes a copy of the table's source and moves the target cell (r, c); `rerender`
// tells whether the rows changed. The end of the method then either moves the caret alone or
// replaces the whole table with a new rendering. Cases that do not apply return before anything is
// touched.
void MarkdownEditorController::performTableAction(md::MarkdownTableAction action) {
    MarkdownNativeTextView* view = view_;
    if (!view || isOutsideItsWindow(*view)) return;
    if (view->blockBoundaryCaret()) return;
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    // A caret at the end of the note is moved back onto the last character, so a table that ends
    // the note is still found.
    const auto context = md::MarkdownCodec::tableContext(text, std::min(selection.location, std::max<qsizetype>(0, text.length() - 1)));
    if (!context) return;
    QList<QStringList> rows = context->source.rows;
    QList<int> alignments = context->source.alignments;
    const qint64 columnCount = alignments.size();
    qint64 r = context->row, c = context->column;
    std::set<qint64> selectedRows{r}, selectedColumns{c};
    // Rows or columns chosen with the table's handles stand for the caret's own.
    if (const auto chosen = view->selectedTableRows()) {
        selectedRows.clear();
        for (qint64 row = chosen->lower; row <= chosen->upper; ++row) selectedRows.insert(row);
    }
    if (const auto chosen = view->selectedTableColumns()) {
        selectedColumns.clear();
        for (qint64 column = chosen->lower; column <= chosen->upper; ++column) selectedColumns.insert(column);
    }
    // A text selection over several cells adds the row and column of each cell it touches, going
    // paragraph by paragraph because each cell is one. It is first cut to the table's own range.
    if (selection.length > 0) {
        const qsizetype start = std::max(selection.location, context->range.location);
        const qsizetype end = std::min(selection.end(), context->range.end());
        for (qsizetype i = start; i < end; i = text.paragraphRange(i).end()) {
            const md::Attributes& attributes = text.attributesAt(i);
            if (attributes.contains(Key::tableRow())) selectedRows.insert(attributes.value(Key::tableRow()).toLongLong());
            if (attributes.contains(Key::tableColumn())) selectedColumns.insert(attributes.value(Key::tableColumn()).toLongLong());
            // A paragraph that does not lead past `i` would keep the loop on the same spot for
            // ever.
            if (text.paragraphRange(i).end() <= i) break;
        }
    }
    const auto emptyRow = [&] { return QStringList(int(columnCount), QString()); };
    bool rerender = false;
    using A = md::MarkdownTableAction;
    switch (action) {
    case A::nextCell:
        // Goes on to the next row after the last column, and adds a row after the last cell. In a
        // table of 2 rows and 3 columns, from (1, 2), a third row is added and the caret goes to
        // (2, 0).
        if (c + 1 >= columnCount) {
            if (r + 1 >= rows.size()) {
                rows.append(emptyRow());
                rerender = true;
            }
            r += 1;
            c = 0;
        } else {
            c += 1;
        }
        break;
    case A::previousCell:
        // There is no cell before the first one, so the caret stays.
        if (r == 0 && c == 0) return;
        if (c == 0) {
            r -= 1;
            c = columnCount - 1;
        } else {
            c -= 1;
        }
        break;
    case A::nextRow:
        // Keeps the column while going down, and adds a row when already in the last one.
        if (r + 1 >= rows.size()) {
            rows.append(emptyRow());
            rerender = true;
        }
        r += 1;
        break;
    case A::insertRowAbove:
        // Row 0 is the header of a Markdown table and has to stay the first row. In other rows r
        // keeps its value, which now names the new row.
        if (r == 0) return;
        rows.insert(int(r), emptyRow());
        rerender = true;
        break;
    case A::insertRowBelow:
        rows.insert(int(r + 1), emptyRow());
        r += 1;
        rerender = true;
        break;
    case A::insertColumnLeft:
    case A::insertColumnRight: {
        // Every row gets the new cell at the same index as the new alignment, or cells and
        // alignments would no longer match. The caret goes to the new column.
        const qint64 at = action == A::insertColumnLeft ? c : c + 1;
        for (QStringList& row : rows) row.insert(int(at), QString());
        alignments.insert(int(at), 0);
        c = at;
        rerender = true;
        break;
    }
    case A::deleteRows:
        // The header cannot go without the whole table, so a selection that includes it deletes
        // nothing.
        if (selectedRows.count(0)) return view->beep();
        // Runs from the highest index down: removing row 1 first would make row 3 into row 2, and
        // the next removal would hit the wrong one.
        for (auto it = selectedRows.rbegin(); it != selectedRows.rend(); ++it)
            if (*it < rows.size()) rows.removeAt(int(*it));
        // The caret takes the place of the first deleted row, or the last row if nothing moved up.
        // Deleting rows 2 and 3 of 4 leaves 2, so it goes to min(1, 2) = 1.
        r = std::min<qint64>(rows.size() - 1, *selectedRows.begin());
        rerender = true;
        break;
    case A::deletePreviousEmptyRow:
        // In row 1 the row above is the header and in row 0 there is none; neither may be removed.
        if (r < 2) return;
        // One cell with more than white space in it keeps the row.
        for (const QString& cell : rows[int(r - 1)])
            if (!cell.trimmed().isEmpty()) return;
        rows.removeAt(int(r - 1));
        r -= 1;
        rerender = true;
        break;
    case A::deleteColumns:
        // At least one column must remain; removing the last ones is the task of `deleteTable`.
        if (qint64(selectedColumns.size()) >= columnCount) return view->beep();
        for (auto it = selectedColumns.rbegin(); it != selectedColumns.rend(); ++it) {
            for (QStringList& row : rows)
                if (*it < row.size()) row.removeAt(int(*it));
            // The alignment goes together with the cells, again from the highest index down so
            // that the remaining indices stay right.
            alignments.removeAt(int(*it));
        }
        c = std::min<qint64>(alignments.size() - 1, *selectedColumns.begin());
        rerender = true;
        break;
    case A::deleteTable: {
        // Has its own undo name and leaves here, as there is no cell left to put the caret in.
        const TextRange range = context->range;
        view->breakUndoCoalescing();
        view->performUndoableChange(localized(QStringLiteral("删除表格")), [&] {
            view->replaceCharacters(range, AttributedText());
            view->setSelectedRange(TextRange{range.location, 0});
        });
        refreshSelectionState();
        return;
    }
    }
    // Only the caret moves, so no undo step is made.
    if (!rerender) {
        view->setSelectedRange(
            TextRange{md::MarkdownCodec::tableCellLocation(text, context->range.location, r, c), 0});
        refreshSelectionState();
        return;
    }
    const TextRange range = context->range;
    AttributedText rendered = renderTable(rows, alignments, view->documentURL());
    // The old range ends with the table's last line break when it has one; the rendering keeps it.
    if (range.length > 0 && text.string()[range.end() - 1] == u'\n' && !rendered.string().endsWith(u'\n'))
        rendered.append(QStringLiteral("\n"), md::MarkdownTheme::defaultTypingAttributes());
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("编辑表格")), [&] {
        view->replaceCharacters(range, rendered);
        // Rows and columns chosen with the handles go by index and would point at others in the
        // new table.
        view->setSelectedTableRows(std::nullopt);
        view->setSelectedTableColumns(std::nullopt);
        // The cell is looked up in the text as it is after the replacement, because adding or
        // removing cells moves the offsets. This line therefore has to follow `replaceCharacters`.
        view->setSelectedRange(
            TextRange{md::MarkdownCodec::tableCellLocation(view->text(), range.location, r, c), 0});
    });
    refreshSelectionState();
}

// Works on the view directly and opens no undo step; `applyInlineMark` wraps it in one.
void MarkdownEditorController::toggleInlineMark(MarkdownInlineMark mark, TextRange range, MarkdownNativeTextView& view) {
    const QString key = Key::inlineMarkKey(mark);
    if (range.length > 0) {
        // Fully covered only when the runs carrying the mark add up to the whole range, read from its start.
        qsizetype covered = 0;
        bool stopped = false;
        view.text().enumerateRuns(range, [&](TextRange run, const md::Attributes& attributes) {
            if (stopped) return;
            if (!attributes.contains(key)) {
                stopped = true;
                return;
            }
            covered += run.length;
        });
        // The mark is removed only when the whole range has it. With 3 of 5 characters bold,
        // `covered` is at most 3 and all five become bold; the next call counts 5 and clears them.
        const bool remove = covered == range.length;
        view.mapAttributes(range, [&](const md::Attributes& attributes) {
            md::Attributes result = attributes;
            if (remove) result.remove(key);
            else result.insert(key, true);
            // The look is derived again from the marks left on the run, so clearing one mark keeps
            // the style of the others.
            return md::MarkdownTheme::restyledInlineAttributes(result);
        });
        return;
    }
    // A caret: the mark goes on or off for the characters typed next.
    md::Attributes typing = view.typingAttributes();
    if (typing.contains(key)) typing.remove(key);
    else typing.insert(key, true);
    view.setTypingAttributes(md::MarkdownTheme::resolveInlineAttributes(typing));
}

void MarkdownEditorController::applyInlineMark(MarkdownInlineMark mark) {
    MarkdownNativeTextView* view = view_;
    if (!view || !canApplyMark(mark)) return;
    const TextRange selection = view->selectedRange();
    // Ends the typing group first, so undo takes back the formatting and not the words typed just
    // before.
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("文字格式")), [&] { toggleInlineMark(mark, selection, *view); });
    refreshSelectionState();
}

// Example: the destination "my pic.png" with the alt text "a]b" gives "![a\]b](<my pic.png>)".
// Brackets and backslashes are escaped so that they cannot end the alt text early, and line breaks
// become spaces to keep the image on one line.
QString MarkdownEditorController::imageMarkdown(const QString& destination, const QString& alt) {
    QString escaped;
    for (const QChar ch : alt) {
        if (ch == u'\\' || ch == u'[' || ch == u']') escaped += u'\\';
        const bool newline = ch == u'\n' || ch == u'\r' || ch == QChar(0x0B) || ch == QChar(0x0C) ||
                             ch == QChar(0x85) || ch == QChar(0x2028) || ch == QChar(0x2029);
        escaped += newline ? QChar(u' ') : ch;
    }
    QString target = destination;
    // Spaces and parentheses would end a bare Markdown destination too early; angle brackets hold
    // it together.
    if (target.contains(u' ') || target.contains(u'(') || target.contains(u')'))
        target = u'<' + target + u'>';
    return QStringLiteral("![") + escaped + QStringLiteral("](") + target + u')';
}

// Links the selection, or inserts new linked text at a caret. An empty destination, or one that
// QUrl rejects in strict mode, leaves the note unchanged.
void MarkdownEditorController::applyLink(const QString& title, const QString& destination) {
    MarkdownNativeTextView* view = view_;
    const MarkdownEditingContext context = editingContext();
    if (!view || !context.availableActions().count(MarkdownToolbarAction::link)) return;
    if (destination.isEmpty() || !QUrl(destination, QUrl::StrictMode).isValid()) return;
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    if (rangeTouchesProtectedSource(selection, text)) return;
    // Comes from the last published state, so that state must be up to date with the selection for
    // the comparison of titles below to hold.
    const QString selectedText = selectionState_.selectedText;
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("链接")), [&] {
        // Follows the characters that will carry the link, as a new title can be longer or shorter
        // than the text it replaces.
        TextRange box = selection;
        if (selection.length > 0) {
            // A new title replaces the selected characters; the same title keeps them and their marks.
            if (!title.isEmpty() && title != selectedText) {
                // Copied before the replacement removes the characters. The whole title takes the
                // first character's attributes, so differing marks further on in the old text are
                // not kept.
                const md::Attributes attributes = view->text().attributesAt(selection.location);
                view->replaceCharacters(selection, title, attributes);
                box = TextRange{selection.location, title.size()};
            }
        } else {
            // Without a title the destination itself becomes the visible text, since a link needs
            // characters to sit on.
            const QString inserted = title.isEmpty() ? destination : title;
            // In a table cell the text takes the cell's attributes, so it stays inside the cell.
            const md::Attributes attributes = context.kind == Kind::tableCell && selection.location < view->text().length()
                                                  ? view->text().attributesAt(selection.location)
                                                  : md::MarkdownTheme::defaultTypingAttributes();
            view->replaceCharacters(TextRange{selection.location, 0}, inserted, attributes);
            box = TextRange{selection.location, inserted.size()};
        }
        // Sets the destination and the link mark together; `removeLink` takes both away again.
        view->mapAttributes(box, [&](const md::Attributes& attributes) {
            md::Attributes result = attributes;
            result.insert(md::DisplayKey::link, destination);
            result.insert(Key::inlineMarkKey(MarkdownInlineMark::link), true);
            return md::MarkdownTheme::restyledInlineAttributes(result);
        });
        view->setSelectedRange(box);
    });
    refreshSelectionState();
}

// Needs the link mark to be allowed, so it does nothing in code blocks and callouts.
void MarkdownEditorController::removeLink() {
    MarkdownNativeTextView* view = view_;
    if (!view || !canApplyMark(MarkdownInlineMark::link)) return;
    const AttributedText& text = view->text();
    TextRange box = view->selectedRange();
    if (rangeTouchesProtectedSource(box, text)) return;
    // A caret stands for the whole link around it. At the end of the text the last character is
    // looked at, so a link that ends the note can be removed from behind.
    if (box.length == 0 && text.length() > 0)
        box = text.longestEffectiveRange(md::DisplayKey::link, std::min(box.location, text.length() - 1),
                                         TextRange{0, text.length()});
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("删除链接")), [&] {
        view->removeAttribute(md::DisplayKey::link, box);
        view->removeAttribute(Key::inlineMarkKey(MarkdownInlineMark::link), box);
    });
    refreshSelectionState();
}

// Looks only at the character where the selection starts, clamped into the text, so a caret behind
// an image that ends the note finds that image. The range covers all neighbouring characters with
// the same path.
std::optional<TextRange> MarkdownEditorController::selectedImageRange(const MarkdownNativeTextView& view) {
    const AttributedText& text = view.text();
    if (text.isEmpty()) return std::nullopt;
    const qsizetype index = std::clamp<qsizetype>(view.selectedRange().location, 0, text.length() - 1);
    if (!text.attributesAt(index).contains(Key::imagePath())) return std::nullopt;
    return text.longestEffectiveRange(Key::imagePath(), index, TextRange{0, text.length()});
}

// Returns whether the picture was inserted, so that a caller can tell a refused drop or paste from
// a done one.
bool MarkdownEditorController::insertImage(const QString& destination, const QString& alt) {
    MarkdownNativeTextView* view = view_;
    // Drops and pastes reach an editor that need not have the focus yet.
    if (!view || !canInsertBlock(false) || view->isReadOnly()) return false;
    const AttributedText& text = view->text();
    const TextRange selection = view->selectedRange();
    if (rangeTouchesProtectedSource(selection, text)) return false;
    const qsizetype length = text.length();
    // Cuts the selection to the text before its attributes are read.
    const TextRange inside{std::min(selection.location, length),
                           std::min(selection.end(), length) - std::min(selection.location, length)};
    if (inside.length > 0 && touchesKey(text, inside, Key::tableID())) {
        view->beep();
        return false;
    }
    if (selection.location < length && md::MarkdownCodec::tableRange(text, selection.location)) return false;
    // A selection that starts on an image replaces that whole image, whatever else it covers.
    TextRange target = selection;
    if (selection.length > 0)
        if (const auto image = selectedImageRange(*view)) target = *image;
    AttributedText fragment = md::MarkdownCodec::attributedString(imageMarkdown(destination, alt), view->documentURL(), false);
    while (fragment.string().endsWith(u'\n')) fragment.replace(TextRange{fragment.length() - 1, 1}, QString());
    // The new picture at most as wide as the text column until the view fits every image again below.
    const double widest = std::max(view->width() - 2 * view->document()->documentMargin() - 16, 80.0);
    // Example: a view 600 wide with a document margin of 4 gives 600 - 8 - 16 = 576, so a picture
    // 1152 wide is shown at half size. The factor is capped at 1, so smaller pictures are not
    // enlarged, and the column counts as at least 80 wide.
    fragment.enumerateAttribute(md::DisplayKey::attachment, TextRange{0, fragment.length()}, [&](TextRange, const QVariant& value) {
        if (!value.canConvert<md::MarkdownAttachmentRef>()) return;
        const auto object = value.value<md::MarkdownAttachmentRef>().object;
        auto* image = dynamic_cast<md::MarkdownImageAttachment*>(object.get());
        // Without a loaded picture there is no natural size to scale from, so the attachment keeps
        // the display size it has.
        if (!image || image->sourceImage.isNull()) return;
        const QSizeF natural = image->sourceImage.deviceIndependentSize();
        // A width below 1 would make the quotient huge or divide by zero.
        const double scale = natural.width() < 1 ? 1.0 : std::min(widest / natural.width(), 1.0);
        image->setDisplaySize(natural.width() * scale, natural.height() * scale);
    });
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("插入图片")), [&] {
        view->replaceCharacters(target, fragment);
        view->setSelectedRange(TextRange{target.location + fragment.length(), 0});
        // Text typed after the picture starts from plain attributes and does not inherit the
        // image's path.
        view->setTypingAttributes(md::MarkdownTheme::defaultTypingAttributes());
    });
    view->updateImageWidths(true);
    view->setFocus(Qt::OtherFocusReason);
    refreshSelectionState();
    refreshOutline();
    return true;
}

// Deletes the whole run of the image at the selection's start, whatever the selection's length,
// and leaves the caret where the image stood.
void MarkdownEditorController::deleteSelectedImage() {
    MarkdownNativeTextView* view = view_;
    if (!view || isOutsideItsWindow(*view)) return;
    const auto image = selectedImageRange(*view);
    if (!image) return;
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("删除图片")), [&] {
        view->replaceCharacters(*image, AttributedText());
        view->setSelectedRange(TextRange{image->location, 0});
    });
    refreshSelectionState();
    refreshOutline();
}

// The saved selection is only offsets, which mean nothing in another text. It is used only if
// document URL and text are the same as when it was taken; false tells the caller that the place
// is gone and the selection was left alone.
bool MarkdownEditorController::restoreImageInsertionTarget(const std::optional<ImageInsertionTarget>& target) {
    MarkdownNativeTextView* view = view_;
    if (!target || !view) return false;
    if (view->documentURL() != target->documentURL || !(view->text() == target->value)) return false;
    view->setSelectedRange(target->selection);
    return true;
}

// The counterpart of `restoreImageInsertionTarget`: keeps the text and the document URL beside the
// selection, for that comparison. None is given where a picture could not be inserted at the
// moment.
std::optional<MarkdownEditorController::ImageInsertionTarget> MarkdownEditorController::imageInsertionTarget() const {
    MarkdownNativeTextView* view = view_;
    if (!view || !canInsertBlockAtSelection()) return std::nullopt;
    return ImageInsertionTarget{view->text(), view->selectedRange(), view->documentURL()};
}

// Calls the view's own undo. The refreshes run even when there was nothing to undo, so a stale
// button state is corrected.
void MarkdownEditorController::undo() {
    if (!view_ || isOutsideItsWindow(*view_)) return;
    if (view_->documentUndoManager()->canUndo()) view_->undo();
    refreshSelectionState();
    refreshOutline();
}

void MarkdownEditorController::redo() {
    if (!view_ || isOutsideItsWindow(*view_)) return;
    if (view_->documentUndoManager()->canRedo()) view_->redo();
    refreshSelectionState();
    refreshOutline();
}

md::MarkdownCommandTextView* MarkdownEditorController::textView() const {
    return view_ ? &view_->commandView() : nullptr;
}

// Looks the action up by its raw name; an unknown name is not allowed. The answer comes from the
// context alone, without the image and source entries that `refreshSelectionState` adds to the
// enabled actions.
bool MarkdownEditorController::allowsToolbarAction(const QString& action) const {
    for (const auto candidate : allToolbarActions())
        if (rawValue(candidate) == action) return editingContext().availableActions().count(candidate) > 0;
    return false;
}

// An unknown name counts as inactive.
bool MarkdownEditorController::isToolbarActionActive(const QString& action) const {
    for (const auto candidate : allToolbarActions())
        if (rawValue(candidate) == action) return isActionActive(candidate);
    return false;
}

// Turns the code block or callout around the selection into plain paragraphs. Code loses all its
// attributes, while a callout body loses only those of the container, so its inline marks survive.
void MarkdownEditorController::unwrapContainerBlock() {
    const MarkdownEditingContext context = editingContext();
    MarkdownNativeTextView* view = view_;
    if (!view) return;
    if (context.kind != Kind::code && context.kind != Kind::callout) return;
    const AttributedText& text = view->text();
    const md::Attributes plain = md::MarkdownTheme::defaultTypingAttributes();
    const bool code = context.kind == Kind::code;
    // The code block's own characters as plain text, or the callout's body (its own characters and inline
    // marks) without its title line.
    const TextRange target = context.range;
    AttributedText content;
    if (code) {
        const auto blocks = md::MarkdownCodeBlocks::blocks(text);
        // The source is taken from the block only if a block with exactly this range exists;
        // otherwise the characters are copied as they stand.
        const bool known = std::any_of(blocks.begin(), blocks.end(), [&](const auto& block) { return block.range == target; });
        if (known) {
            QString source = md::MarkdownCodeBlocks::plainSource(target, text);
            // Text follows the block, so the break that separates the two is added to the source
            // again.
            if (target.end() < text.length() && target.length > 0 && text.string()[target.end() - 1] == u'\n')
                source += u'\n';
            content = AttributedText(source, plain);
        } else {
            content = text.substring(target);
        }
    } else {
        content = text.substring(context.body);
    }
    std::vector<TextRange> placeholders;
    // Ranges are collected first, since removing text during the enumeration would shift the runs
    // still to come.
    content.enumerateRuns(TextRange{0, content.length()}, [&](TextRange run, const md::Attributes& attributes) {
        if (attributes.contains(Key::codeEmptyPlaceholder())) placeholders.push_back(run);
    });
    // Back to front, so the ranges collected earlier keep their offsets.
    for (auto it = placeholders.rbegin(); it != placeholders.rend(); ++it) content.remove(*it);
    const TextRange whole{0, content.length()};
    if (code) {
        content.setAttributes(plain, whole);
    } else {
        // Inside a callout the lines are held in one paragraph by U+2028; as ordinary text each
        // becomes a paragraph. One character replaces one, so the index and `whole` stay right.
        for (qsizetype i = 0; i < content.length(); ++i)
            if (content.string()[i] == QChar(0x2028)) content.replace(TextRange{i, 1}, QStringLiteral("\n"));
        // Removes what ties the characters to the old container. A key left behind could make the
        // paragraphs read as kept source or as part of a code block again.
        for (const QString& key : {Key::preservedSource(), Key::calloutType(), Key::blockBackground(), Key::codeBlockID(),
                                   Key::codeLanguage(), Key::codeEmptyPlaceholder(), Key::sourceSlice(),
                                   Key::terminalEditingParagraph(), Key::blockBoundarySeam()})
            content.removeAttribute(key, whole);
        content.addAttribute(Key::blockKind(), md::rawValue(MarkdownBlockKind::paragraph), whole);
        md::MarkdownTheme::applyBlockStyle(content, whole, MarkdownBlockKind::paragraph, 1);
    }
    const bool targetEndsWithBreak = target.length > 0 && text.string()[target.end() - 1] == u'\n';
    // Keeps the following text on its own line, and gives an empty block one empty paragraph in
    // its place instead of nothing.
    if (content.isEmpty() || (targetEndsWithBreak && !content.string().endsWith(u'\n')))
        content.append(QStringLiteral("\n"), plain);
    view->breakUndoCoalescing();
    view->performUndoableChange(localized(QStringLiteral("段落样式")), [&] {
        view->replaceCharacters(target, content);
        // The old offset may lie beyond the shorter content, so the caret goes to the start of the
        // new text, and typing there is plain.
        view->setSelectedRange(TextRange{target.location, 0});
        view->setTypingAttributes(plain);
    });
    refreshSelectionState();
    refreshOutline();
}

}  // namespace tessaril::ui::editor
