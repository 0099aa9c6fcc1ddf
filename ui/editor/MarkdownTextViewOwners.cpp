// Task owners in relay documents: the completion of an @ mention typed in a task line, and the tooltip that
// names the owner of an owner run.

#include <QApplication>
#include <QMenu>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextLayout>
#include <QWindow>

#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownServices.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/RelayOwnerCompletionMenu.hpp"
#include "ui/kit/Tooltip.hpp"
#include "vault/relay/RelayDocument.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::Attributes;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
namespace Theme = md::MarkdownTheme;

namespace {
// The two Unicode separators count beside \n and \r, so the token scan and the trimming of a
// paragraph's end stop at whichever break the text holds.
bool isLineBreak(QChar c) { return c == u'\n' || c == QChar(0x2028) || c == QChar(0x2029) || c == u'\r'; }
// A tab is a control character in Unicode, so the category test alone would miss it. The category
// brings in the no-break and ideographic spaces.
bool isHorizontalSpace(QChar c) { return c == u' ' || c == u'\t' || c.category() == QChar::Separator_Space; }
}  // namespace

// The function-local static is one provider shared by every view. Callers install theirs by
// assigning through the returned reference; an empty function means none is installed.
std::function<std::set<QString>()>& MarkdownNativeTextView::enabledRelayOwnersProvider() {
    static std::function<std::set<QString>()> provider;
    return provider;
}

// The view's own hook wins even when it returns an empty set. The shared provider is asked only if
// the hook is unset, and with neither no owner is enabled.
std::set<QString> MarkdownNativeTextView::enabledOwners() const {
    if (ownerCompletionEnabledOwners) return ownerCompletionEnabledOwners();
    if (enabledRelayOwnersProvider()) return enabledRelayOwnersProvider()();
    return {};
}

bool MarkdownNativeTextView::isOwnerCompletionVisible() const {
    return ownerCompletionController_ && ownerCompletionController_->isVisible;
}

// Gives a context only for a bare caret behind an @ in a task paragraph. With the paragraph at 10,
// its text "fix @al" starts at 12; a caret at 19 gives mark 4, query "al" and at 16. The range is
// then {16, 3}, unless the token is a known owner, and the owner has to move to the front.
std::optional<MarkdownNativeTextView::OwnerCompletionContext> MarkdownNativeTextView::ownerCompletionContext() const {
    const TextRange selection = selectedRange();
    if (hasMarkedText() || selection.length != 0 || text_.isEmpty()) return std::nullopt;
    if (!Theme::isRelayDocument(text_)) return std::nullopt;
    const qsizetype c = selection.location, length = text_.length();
    if (c > length) return std::nullopt;
    const TextRange paragraph = text_.paragraphRange(blockReference(c));
    // A location equal to the length has no character to read an attribute from, so it is ruled
    // out before the lookup.
    if (paragraph.location >= length || text_.attribute(Key::blockKind(), paragraph.location).toString() != u"taskList")
        return std::nullopt;
    // The first two characters of a task paragraph are not part of its body, which
    // insertOwnerCompletion also starts at +2. A caret at +3 is the first with room for an @
    // before it.
    if (c < paragraph.location + 3) return std::nullopt;
    const QString& s = text_.string();
    const qsizetype textStart = paragraph.location + 2;
    const QString prefix = s.mid(textStart, c - textStart);
    // The last @ counts: "@a @b" completes "b". Whitespace in the query then ends the mention, so
    // a caret after "@al fix" gives no context.
    const qsizetype mark = prefix.lastIndexOf(u'@');
    if (mark < 0) return std::nullopt;
    const QString query = prefix.mid(mark + 1);
    for (QChar ch : query)
        if (ch.isSpace()) return std::nullopt;
    const qsizetype at = textStart + mark;
    qsizetype t = c;
    while (t < paragraph.end() && !s[t].isSpace() && !isLineBreak(s[t])) ++t;
    const QString token = s.mid(at + 1, t - at - 1);
    // With the caret inside "@al|ice", a known "alice" is replaced as a whole; an unknown token is
    // replaced only up to the caret and its tail stays. A bare @ typed right before a word has an
    // empty query and so never swallows that word.
    const bool complete = !query.isEmpty() && tessaril::isKnownRelayOwner(token.toStdString());
    return OwnerCompletionContext{query, TextRange{at, (complete ? t : c) - at}, mark != 0};
}

// Does nothing while a refresh is suspended, so the menu stays as it is until
// resumeOwnerCompletion decides.
void MarkdownNativeTextView::hideOwnerCompletion() {
    if (ownerCompletionRefreshDepth > 0 || !ownerCompletionController_) return;
    ownerCompletionController_->cancel();
}

void MarkdownNativeTextView::refreshOwnerCompletion() {
    if (ownerCompletionRefreshDepth > 0) return;
    const auto context = ownerCompletionContext();
    // A window-modal sheet over the editor's window stands for an attached sheet.
    const QWidget* modal = QApplication::activeModalWidget();
    // Only a modal widget whose parent lies in this window counts. The test against window() keeps
    // completion working when the editor itself sits in the modal window.
    const bool sheet = modal && modal != window() && modal->parentWidget() && modal->parentWidget()->window() == window();
    // The insertion flag keeps a refresh that arrives while an accepted owner is being written
    // from opening the menu again. Past this test the context is known to hold a value.
    if (insertingOwnerCompletion || !context || !window() || !window()->isVisible() || !hasFocus() || sheet)
        return hideOwnerCompletion();
    std::vector<std::string> enabled;
    for (const QString& owner : enabledOwners()) enabled.push_back(owner.toStdString());
    const auto candidates = tessaril::relayOwnerCompletionCandidates(context->query.toStdString(), enabled);
    if (candidates.empty()) return hideOwnerCompletion();
    if (!ownerCompletionController_) ownerCompletionController_ = new RelayOwnerCompletionMenu(this);
    // The menu keeps this callback, so it holds the view through a QPointer, which turns null once
    // the view is destroyed.
    ownerCompletionController_->onChoose = [view = QPointer<MarkdownNativeTextView>(this)] {
        if (view) view->acceptOwnerCompletion();
    };
    ownerCompletionController_->setCandidates(candidates);
    const QRect caret = cursorRect();
    // Without a caret rectangle there is nothing to place the menu under.
    if (caret.height() <= 0) return;
    ownerCompletionController_->present(viewport(), presentsOwnerCompletionMenu, QPoint(caret.left(), caret.top() + caret.height() + 3));
}

// Returns true when the key was used up by the menu. Any modifier lets the key through, so
// Shift+Tab is not an acceptance, and during composition the keys belong to the input method.
bool MarkdownNativeTextView::handleOwnerCompletionKey(int key, Qt::KeyboardModifiers modifiers) {
    if (!isOwnerCompletionVisible() || hasMarkedText() || modifiers != Qt::NoModifier) return false;
    RelayOwnerCompletionMenu& menu = *ownerCompletionController_;
    const int count = int(menu.candidates().size());
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Tab:
        acceptOwnerCompletion();
        return true;
    case Qt::Key_Escape:
        // Escape is used up even during a suspended refresh, when the cancel itself is skipped.
        if (ownerCompletionRefreshDepth == 0) menu.cancel();
        return true;
    case Qt::Key_Down:
        if (count > 0) menu.selection = (menu.selection + 1) % count;
        return true;
    case Qt::Key_Up:
        // Adding count first keeps the remainder from going negative: with three candidates, Up
        // from 0 gives (0 - 1 + 3) % 3 = 2.
        if (count > 0) menu.selection = (menu.selection - 1 + count) % count;
        return true;
    default:
        return false;
    }
}

// Works out the context again from the present text and caret instead of relying on what held when
// the menu opened.
void MarkdownNativeTextView::acceptOwnerCompletion() {
    const auto context = ownerCompletionContext();
    if (!context) return hideOwnerCompletion();
    RelayOwnerCompletionMenu* menu = ownerCompletionController_;
    if (!menu || menu->selection < 0 || menu->selection >= int(menu->candidates().size())) return hideOwnerCompletion();
    // The name is copied out before hideOwnerCompletion cancels the menu.
    const QString owner = QString::fromStdString(menu->candidates()[size_t(menu->selection)].owner);
    std::set<QString> canonical;
    for (const QString& name : enabledOwners()) canonical.insert(QString::fromStdString(tessaril::canonicalRelayOwner(name.toStdString())));
    // An owner that is no longer enabled since the candidates were set is not inserted. Both sides
    // are compared in canonical form.
    if (!canonical.contains(owner)) return hideOwnerCompletion();
    hideOwnerCompletion();
    insertingOwnerCompletion = true;
    if (context->movesOwnerToFront) {
        insertOwnerCompletion(owner, context->range);
    } else {
        TextRange range = context->range;
        // The inserted text ends in its own space, so one blank after the range is taken in:
        // completing "@al" in "@al fix" gives "@alice fix" with a single space.
        if (range.end() < text_.length() && (text_.string()[range.end()] == u' ' || text_.string()[range.end()] == u'\t'))
            range.length += 1;
        insertText(u'@' + owner + u' ', range);
    }
    insertingOwnerCompletion = false;
}

// Rebuilds the whole body with the owner in front. For "@bob fix tests @al" and the choice alice,
// the typed mention goes first, then the leading "@bob ", then the blank at the end, which leaves
// "@alice fix tests".
void MarkdownNativeTextView::insertOwnerCompletion(const QString& owner, TextRange range) {
    if (text_.isEmpty()) return;
    const TextRange paragraph = text_.paragraphRange(std::min(range.location, text_.length() - 1));
    const qsizetype bodyStart = paragraph.location + 2;
    const QString& s = text_.string();
    qsizetype bodyEnd = paragraph.end();
    while (bodyEnd > bodyStart && isLineBreak(s[bodyEnd - 1])) --bodyEnd;
    if (bodyEnd < bodyStart) return;
    AttributedText body = text_.substring(TextRange{bodyStart, bodyEnd - bodyStart});
    // The range counts from the start of the document, so it is shifted to the body and clipped to
    // its length.
    body.remove(md::clipRange(TextRange{range.location - bodyStart, range.length}, body.length()));
    static const QRegularExpression leadingOwner(QStringLiteral("^@[^\\s@]+[ \\t]+"));
    if (const auto match = leadingOwner.match(body.string()); match.hasMatch()) {
        body.remove(TextRange{0, match.capturedLength()});
    } else if (const qsizetype trailing = body.string().lastIndexOf(QStringLiteral(" \u00B7 @")); trailing >= 0) {
        // An owner named at the end, as in "fix · @bob", is cut from its separator on. This form
        // is looked for only when no owner leads the body.
        body.remove(TextRange{trailing, body.length() - trailing});
    }
    while (body.length() > 0 && isHorizontalSpace(body.string().back())) body.remove(TextRange{body.length() - 1, 1});
    const Attributes first = text_.attributesAt(paragraph.location);
    Attributes base = first;
    base.insert(Key::listIndent(), QStringLiteral("1"));
    Attributes ownerAttributes = Theme::blockAttributes(md::MarkdownBlockKind::taskList, base, 1, 1);
    // The owner run takes the checked state and task ID from the paragraph's first character, or
    // drops them if that has none, so the run and its paragraph agree.
    for (const QString& key : {Key::taskChecked(), Key::aiTaskID()}) {
        if (first.contains(key)) ownerAttributes.insert(key, first.value(key));
        else ownerAttributes.remove(key);
    }
    AttributedText replacement(u'@' + owner + u' ', ownerAttributes);
    replacement.append(body);
    if (isReadOnly()) return;
    // Both replacements and the caret move run inside one undoable change.
    performUndoableChange(localized(QStringLiteral("relay.ownerCompletionTitle")), [&] {
        replaceCharacters(TextRange{bodyStart, bodyEnd - bodyStart}, replacement);
        AttributedText styled = text_;
        const TextRange restyled = styled.paragraphRange(paragraph.location);
        Theme::applyBlockStyle(styled, restyled, md::MarkdownBlockKind::taskList, 1);
        const AttributedText piece = styled.substring(restyled);
        // The second replacement is made only if restyling altered something.
        if (!(piece == text_.substring(restyled))) replaceCharacters(restyled, piece);
        // The caret goes behind the whole body, not behind the owner.
        setSelectedRange(TextRange{bodyStart + replacement.length(), 0});
    });
}

// Calls nest, and each needs its resumeOwnerCompletion. Only the outermost one records whether the
// menu was showing.
void MarkdownNativeTextView::suspendOwnerCompletion() {
    if (ownerCompletionRefreshDepth == 0) restoreOwnerCompletionAfterRefresh = isOwnerCompletionVisible();
    ++ownerCompletionRefreshDepth;
}

void MarkdownNativeTextView::resumeOwnerCompletion() {
    if (ownerCompletionRefreshDepth <= 0) return;
    // The depth is back at zero before refreshOwnerCompletion runs, which would otherwise return
    // at once.
    if (--ownerCompletionRefreshDepth > 0 || !restoreOwnerCompletionAfterRefresh) return;
    restoreOwnerCompletionAfterRefresh = false;
    refreshOwnerCompletion();
}

void MarkdownNativeTextView::updateOwnerTooltip(QPointF point) {
    auto& presenter = TooltipPresenter::shared();
    // The presenter is shared, so a tooltip that belongs to another owner is left alone.
    const auto hideOurs = [&] {
        if (presenter.owner() == this) presenter.hide();
    };
    if (hasMarkedText() || text_.isEmpty() || !window()) return hideOurs();
    const qsizetype index = cursorForPosition(point.toPoint()).position();
    // The cursor position is the nearest gap between characters. A point on the right half of a
    // glyph yields the index after it, so the character before is tried too.
    for (const qsizetype at : {index, index - 1}) {
        if (at < 0 || at >= text_.length()) continue;
        const QVariant owner = text_.attribute(Key::taskOwner(), at);
        if (owner.typeId() != QMetaType::QString) continue;
        // The run's box: the bounds of its glyphs, over every line a wrapped run takes.
        TextRange run{at, 1};
        while (run.location > 0 && text_.attribute(Key::taskOwner(), run.location - 1) == owner) --run.location, ++run.length;
        while (run.end() < text_.length() && text_.attribute(Key::taskOwner(), run.end()) == owner) ++run.length;
        const QRect box = glyphBounds(run).toAlignedRect();
        // A point in the empty space beside a line still maps to a nearby position; the box test
        // turns it away.
        if (!box.contains(point.toPoint())) continue;
        const QString text = md::localization::fillPlaceholders(
            md::localization::localizedTemplate(
                QStringLiteral("relay.ownerTooltip"),
                {QString::fromStdString(tessaril::relayOwnerTitle(owner.toString().toStdString()))}),
            {QString::fromStdString(tessaril::relayOwnerTitle(owner.toString().toStdString()))});
        if (text.isEmpty() || !presenter.canPresent(std::nullopt, window())) return hideOurs();
        presenter.show(text, QRect(viewport()->mapToGlobal(box.topLeft()), box.size()), window(), this, std::nullopt,
                       TooltipPlacement::top);
        return;
    }
    hideOurs();
}

}  // namespace tessaril::ui::editor
