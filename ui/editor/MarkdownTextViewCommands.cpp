/*
 * Turns each call of the model's command interface into calls on one MarkdownNativeTextView, so
 * model code can query and change the note without knowing the widget. Queries read the view's
 * state at the moment of the call; nothing is cached here. Edits go through the view's undoable
 * change or its source edit, and the remaining calls pass on layout, tooltips, scrolling and link
 * clicks.
 */
#include "ui/editor/MarkdownTextViewCommands.hpp"

#include <QTextCursor>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "ui/editor/MarkdownEditorScrollView.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

// The lambda captures nothing, so it does not depend on this object's lifetime, and it reads the
// preference anew on each query instead of fixing it at construction.
MarkdownTextViewCommands::MarkdownTextViewCommands(MarkdownNativeTextView* view) : view_(view) {
    // Rendered extensions change size at once while the desktop asks to reduce motion.
    md::setReducedMotionQuery([] { return AccessibilityPrefs::shared().reduceMotion(); });
}

const md::AttributedText& MarkdownTextViewCommands::document() const { return view_->text(); }
md::TextRange MarkdownTextViewCommands::selectedRange() const { return view_->selectedRange(); }
void MarkdownTextViewCommands::setSelectedRange(md::TextRange range) { view_->setSelectedRange(range); }
md::Attributes MarkdownTextViewCommands::typingAttributes() const { return view_->typingAttributes(); }
bool MarkdownTextViewCommands::isEditable() const { return !view_->isReadOnly(); }
bool MarkdownTextViewCommands::hasMarkedText() const { return view_->hasMarkedText(); }
bool MarkdownTextViewCommands::isPDFExportView() const { return view_->isPDFExportView; }
std::optional<QUrl> MarkdownTextViewCommands::documentURL() const { return view_->documentURL(); }

// Only asks whether the edit is allowed and changes nothing. performUndoableEdit does not call it,
// so a caller that needs the answer has to ask first.
bool MarkdownTextViewCommands::shouldChangeText(md::TextRange range, const QString& replacement) {
    return view_->isEditAllowed(range, replacement);
}

void MarkdownTextViewCommands::performUndoableEdit(const QString& actionNameKey, md::TextRange range,
                                                   const md::AttributedText& replacement, md::TextRange selection,
                                                   const md::Attributes& typingAttributes) {
    const QString name = md::localization::localizedString(actionNameKey, md::localization::currentLanguageCode());
    // The lambda captures by reference, so it may run only while this call lasts.
    view_->performUndoableChange(name, [&] {
        view_->replaceCharacters(range, replacement);
        // Set after the replacement, so the selection counts positions in the new text: replacing
        // {5, 3} with 10 characters and leaving the caret behind them takes {15, 0}.
        view_->setSelectedRange(selection);
        view_->setTypingAttributes(typingAttributes);
    });
}

std::optional<md::MarkdownCommandTextView::SourceEditRequest> MarkdownTextViewCommands::makeSourceEditRequest() const {
    const auto request = view_->makeSourceEditRequest();
    if (!request) return std::nullopt;
    // Only the URL, range and source come from the view's request; the whole text goes along so
    // that applySourceEdit can rebuild the rest.
    return SourceEditRequest{request->documentURL, view_->text(), request->range, request->source};
}

bool MarkdownTextViewCommands::applySourceEdit(const QString& markdown, const SourceEditRequest& request) {
    // The selected part and the whole-document flag are derived from the request's own document,
    // not from the view's present text. The range is clipped before the substring is taken, but
    // the flag compares it unclipped: for 12 characters, {0, 12} sets it and {0, 11} does not.
    MarkdownSourceEditRequest own{request.documentURL, request.range, request.source,
                                  request.document.substring(md::clipRange(request.range, request.document.length())),
                                  request.range.location == 0 && request.range.length == request.document.length(),
                                  request.document};
    return view_->applySourceEdit(markdown, own);
}

bool MarkdownTextViewCommands::navigateToAnchor(const QString& fragment) {
    return md::MarkdownExtensionCommands::navigate(*this, fragment);
}

double MarkdownTextViewCommands::boundsWidth() const { return view_->viewport()->width(); }
double MarkdownTextViewCommands::horizontalTextInset() const { return view_->document()->documentMargin(); }
bool MarkdownTextViewCommands::isDarkAppearance() const { return view_->isDarkAppearance(); }
// Qt reports a widget as visible only when its ancestors are shown too, so a view inside a hidden
// parent gives false.
bool MarkdownTextViewCommands::isInWindow() const { return view_->isVisible(); }
void MarkdownTextViewCommands::invalidateLayoutAndDisplay(md::TextRange range) {
    // QTextDocument counts positions in int, hence the narrowing.
    view_->document()->markContentsDirty(int(range.location), int(range.length));
    view_->viewport()->update();
}
void MarkdownTextViewCommands::setNeedsLayoutAndDisplay() { view_->viewport()->update(); }
void MarkdownTextViewCommands::setToolTip(md::TextRange range, const std::optional<QString>& toolTip) {
    // An empty string is still a value and is stored; only nullopt removes the attribute.
    if (toolTip) view_->addAttribute(md::DisplayKey::toolTip, *toolTip, range);
    else view_->removeAttribute(md::DisplayKey::toolTip, range);
}
void MarkdownTextViewCommands::prepareForNavigation() {
    // Only the note editor's view has a scroll view (made by the editor): a pending return to the top or
    // reading position would carry the view away from the target.
    if (auto* scroll = view_->findChild<MarkdownEditorScrollView*>(QString(), Qt::FindDirectChildrenOnly))
        scroll->cancelAutomaticScrolling();
}
void MarkdownTextViewCommands::revealRange(md::TextRange range) {
    // Only a caret goes to the start, while scrolling and the indicator use the full range: {120,
    // 8} puts the caret at 120 and marks 120 up to 128.
    view_->setSelectedRange(md::TextRange{range.location, 0});
    view_->scrollRangeIntoView(range);
    view_->setFocus();
    view_->showFindIndicator(range);
}
void MarkdownTextViewCommands::beep() { view_->beep(); }
bool MarkdownTextViewCommands::openLocalMarkdownLink(const QUrl& url) {
    // False tells the caller that no handler is set; true means the URL was handed over, whatever
    // the handler did with it.
    if (!view_->localMarkdownLinkHandler) return false;
    view_->localMarkdownLinkHandler(url);
    return true;
}

}  // namespace tessaril::ui::editor
