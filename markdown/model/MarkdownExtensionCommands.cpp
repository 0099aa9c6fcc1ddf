/*
 * Turns toolbar actions, keys and link clicks into calls on the text view. Each command first
 * checks whether it applies, then has its text and ranges worked out by the helpers in
 * MarkdownEditing, MarkdownCodeBlocks or MarkdownOutlineEntry, and hands the result to the view as
 * one edit or selection. A new footnote goes through the Markdown source instead, because its
 * reference and its definition lie in different places. Rendering is the one part that finishes
 * later, so it holds the view and the attachments weakly.
 */
#include "markdown/model/MarkdownExtensionCommands.hpp"

#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownEditing.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownOutline.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QPointer>
#include <QTimer>

namespace tessaril::markdown::MarkdownExtensionCommands {
using MarkdownCodeBlocks::TabEdit;
namespace K = MarkdownAttributeKey;

QString toolbarAction(MarkdownExtensionKind kind) { return rawValue(kind); }

void insertExtension(MarkdownCommandEditor& editor, MarkdownExtensionKind kind) {
  const QString action = toolbarAction(kind);
  if (!editor.allowsToolbarAction(action)) return;
  // The callout action is a toggle: inside a callout it unwraps the block and inserts nothing.
  if (kind == MarkdownExtensionKind::callout && editor.isToolbarActionActive(action)) {
    editor.unwrapContainerBlock();
    return;
  }
  MarkdownCommandTextView* view = editor.textView();
  if (!view || !view->hasTextStorage()) return;
  if (!editor.canInsertBlockAtSelection()) return;
  // The selection is clipped before use, as the table check, the insertion and the edit below all
  // have to work from the same valid range.
  const TextRange selection = clipRange(view->selectedRange(), view->document().length());
  if (MarkdownCodec::tableRange(view->document(), selection.location)) return;
  const MarkdownEditing::Insertion insertion =
      MarkdownEditing::extensionInsertion(kind, view->document(), selection, view->documentURL());
  // The caret offset counts from the start of the inserted text, so a leading line break is
  // already allowed for. Typing goes on with the default attributes, not those of the inserted
  // block.
  view->performUndoableEdit(QStringLiteral("markdown.extension.insert"), selection, insertion.text,
                            TextRange{selection.location + insertion.caretOffset, 0},
                            MarkdownTheme::defaultTypingAttributes());
}

void insertFootnote(MarkdownCommandEditor& editor) {
  if (!editor.allowsToolbarAction(QStringLiteral("footnote"))) return;
  MarkdownCommandTextView* view = editor.textView();
  if (!view) return;
  // Taken before the new Markdown is built: the label, the reference and the final check in
  // applySourceEdit() all rest on this one snapshot, and an edit made since then causes a refusal
  // instead of being overwritten.
  const auto request = view->makeSourceEditRequest();
  if (!request) return;
  if (!editor.canInsertBlockAtSelection()) return;
  const QString label = MarkdownEditing::nextFootnoteLabel(request->source);
  const QString markdown = MarkdownEditing::markdownWithFootnote(request->document, view->selectedRange(), label);
  if (!view->applySourceEdit(markdown, *request)) return;
  const QString anchor = QStringLiteral("footnote:") + label;
  view->navigateToAnchor(anchor);
  // Looked up only after the edit, since offsets from the request's document do not hold in the
  // new one.
  if (const auto definition = MarkdownOutlineEntry::resolveAnchor(anchor, view->document())) {
    const QString placeholder = localization::localizedString(QStringLiteral("markdown.footnote.placeholder"));
    const QString& text = view->document().string();
    // The search starts at the definition, so the same words earlier in the note are passed over.
    // An empty placeholder counts as not found, because indexOf() would match it at once.
    const qsizetype found = placeholder.isEmpty() ? -1 : text.indexOf(placeholder, definition->location);
    // A match that runs past the definition's end belongs to later text and is not selected.
    // Otherwise the placeholder is selected whole, ready to be typed over.
    if (found >= 0 && found + placeholder.size() <= definition->end())
      view->setSelectedRange(TextRange{found, placeholder.size()});
  }
}

bool handleReturnInFootnote(MarkdownCommandTextView& view) {
  if (!view.isEditable() || view.hasMarkedText() || !view.hasTextStorage() || view.document().isEmpty()) return false;
  const auto change = MarkdownEditing::footnoteReturn(view.document(), view.selectedRange());
  if (!change) return false;
  // A refused change still counts as handled. Returning false would let the view apply its own
  // Return rules to an edit that was just turned down.
  if (!view.shouldChangeText(change->range, change->replacement.string())) return true;
  // The typing attributes come from the replacement itself: after a U+2028 they carry the footnote
  // id, after the two line feeds that end the definition they are the defaults.
  const Attributes typing = change->replacement.attributesAt(0);
  view.performUndoableEdit(QStringLiteral("markdown.insert.footnote"), change->range, change->replacement,
                           TextRange{change->range.location + change->replacement.length(), 0}, typing);
  return true;
}

bool handleCodeTab(MarkdownCommandTextView& view, bool backtab) {
  if (!view.hasTextStorage()) return false;
  const AttributedText& document = view.document();
  const TextRange selection = view.selectedRange();
  // The code-block attributes at the caret, for the inserted spaces and the typing; an empty last line
  // after a code block is code when the typing attributes say so.
  auto code = MarkdownCodeBlocks::attributesAtSelection(document, selection, view.typingAttributes());
  if (!code) return false;  // not in a code block
  // The key is swallowed in a read-only view, so that it does not pass on to the table handling.
  if (!view.isEditable()) return true;
  // Without the empty-block mark: spaces typed into an empty block are code, not placeholder.
  code->remove(K::codeEmptyPlaceholder());
  if (!backtab && selection.length == 0) {
    // As typed code text: the spaces take the place of an empty block's placeholder.
    TextRange range = selection;
    // The placeholder is one character, so widening the range by 1 replaces it together with the
    // insertion.
    if (range.location < document.length() && document.attribute(K::codeEmptyPlaceholder(), range.location).toBool())
      range.length = 1;
    const QString spaces = QStringLiteral("    ");
    view.performUndoableEdit(QStringLiteral("粘贴"), range, AttributedText(spaces, *code),
                             TextRange{range.location + spaces.size(), 0}, *code);
    return true;
  }
  const auto result = MarkdownCodeBlocks::tabEdits(document, selection, backtab);
  // Nothing to change, such as no indentation left to take out, is still a handled key.
  if (!result || result->edits.isEmpty()) return true;
  // The edits, last to first, as one replacement of the stretch they cover.
  const qsizetype start = result->edits.last().range.location;
  const qsizetype end = result->edits.first().range.end();
  AttributedText replacement = document.substring(TextRange{start, end - start});
  // Going from the last edit to the first keeps the offsets of those still to come valid while the
  // length changes. With four spaces to insert at 30 and at 10, the stretch is 10 to 30: the first
  // goes in at offset 20, the second at 0, and 20 characters become 28.
  for (const TabEdit& edit : result->edits)
    replacement.replace(TextRange{edit.range.location - start, edit.range.length}, AttributedText(edit.text, *code));
  view.performUndoableEdit(QStringLiteral("段落样式"), TextRange{start, end - start}, replacement, result->selection, *code);
  return true;
}

bool navigate(MarkdownCommandTextView& view, const QString& fragment) {
  const auto range = MarkdownOutlineEntry::resolveAnchor(fragment, view.document());
  if (!range) return false;
  view.prepareForNavigation();
  view.setSelectedRange(TextRange{range->location, 0});
  view.revealRange(*range);
  return true;
}

bool handleLinkClick(MarkdownCommandTextView& view, const QVariant& link) {
  QString text;
  if (link.typeId() == QMetaType::QUrl)
    text = link.toUrl().toString();
  else if (link.typeId() == QMetaType::QString)
    text = link.toString();
  // A link value that is neither a URL nor a string arrives here as an empty text.
  const MarkdownLinkAction action = linkAction(text, view.documentURL());
  switch (action.kind) {
    case MarkdownLinkAction::Kind::notHandled: return false;
    // Counts as handled whatever the editor's handler answers, so the system does not open the
    // file as well.
    case MarkdownLinkAction::Kind::openLocalFile: view.openLocalMarkdownLink(action.url); return true;
    case MarkdownLinkAction::Kind::navigate:
      // An empty fragment that asks for no beep is a click that does nothing, yet is handled.
      if (!action.fragment.isEmpty() || action.beepWhenNotFound)
        if (!view.navigateToAnchor(action.fragment) && action.beepWhenNotFound) view.beep();
      return true;
  }
  return false;
}

namespace {
// Every range of the document that shows `attachment`.
QList<TextRange> occurrences(const AttributedText& document, const MarkdownAttachment* attachment) {
  QList<TextRange> ranges;
  document.enumerateAttribute(DisplayKey::attachment, TextRange{0, document.length()},
                              [&](TextRange range, const QVariant& value) {
                                // Compared by object identity, so another attachment with equal
                                // content does not match. The type check keeps other attachment
                                // values out.
                                if (value.typeId() == qMetaTypeId<MarkdownAttachmentRef>() &&
                                    value.value<MarkdownAttachmentRef>().object.get() == attachment)
                                  ranges.append(range);
                              });
  return ranges;
}
}  // namespace

void refreshExtensionRenderings(MarkdownCommandTextView& view) {
  if (view.isPDFExportView() || view.document().isEmpty()) return;
  const bool dark = view.isDarkAppearance();
  const AttributedText& document = view.document();
  std::vector<std::shared_ptr<MarkdownExtensionAttachment>> attachments;
  document.enumerateAttribute(DisplayKey::attachment, TextRange{0, document.length()},
                              [&](TextRange, const QVariant& value) {
                                if (value.typeId() != qMetaTypeId<MarkdownAttachmentRef>()) return;
                                auto extension = std::dynamic_pointer_cast<MarkdownExtensionAttachment>(
                                    value.value<MarkdownAttachmentRef>().object);
                                if (extension) attachments.push_back(std::move(extension));
                              });
  for (const auto& attachment : attachments) {
    const double width = MarkdownEditing::renderWidth(attachment->kind, view.boundsWidth(), view.horizontalTextInset());
    const QString key = attachment->renderKey(dark, width);
    // The key shown while another render is on its way is asked again: that render is to be dropped.
    if (key == attachment->renderingKey || (key == attachment->renderedKey && attachment->renderingKey.isEmpty()))
      continue;
    // Weak on both sides: queued work must not keep a deleted attachment alive, and a render may
    // end after the view is gone.
    QPointer<MarkdownCommandTextView> weakView(&view);
    std::weak_ptr<MarkdownExtensionAttachment> weakAttachment = attachment;
    // Runs on a later turn of the event loop, with the view as context so that it is dropped if
    // the view is destroyed first. The width and appearance are those the key was made from, while
    // inWindow is read only when the work starts.
    QTimer::singleShot(0, &view, [weakView, weakAttachment, dark, width] {
      const auto strong = weakAttachment.lock();
      if (!strong) return;
      const bool inWindow = weakView && weakView->isInWindow();
      strong->renderIfNeeded(dark, width, inWindow, [weakView, weakAttachment] {
        // The result tells the attachment whether it is still shown anywhere; with the view or the
        // attachment gone it is false.
        const auto finished = weakAttachment.lock();
        if (!weakView || !finished) return false;
        std::optional<QString> toolTip;
        if (finished->renderingError)
          toolTip = localization::localizedString(QStringLiteral("markdown.render.failed")) + u'\n' +
                    *finished->renderingError;
        // The ranges are looked up again at this point, because edits during the render may have
        // moved, copied or removed the attachment.
        const QList<TextRange> ranges = occurrences(weakView->document(), finished.get());
        for (const TextRange& range : ranges) {
          weakView->invalidateLayoutAndDisplay(range);
          weakView->setToolTip(range, toolTip);
        }
        weakView->setNeedsLayoutAndDisplay();
        return !ranges.isEmpty();
      });
    });
  }
}

}  // namespace tessaril::markdown::MarkdownExtensionCommands
