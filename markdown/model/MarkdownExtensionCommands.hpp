#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

// The editor's commands that insert diagrams, formulas, callouts and footnotes, Return inside a footnote
// definition, and the refresh of rendered extensions. They run on the note's text view and its editor
// controller, reached through the two small interfaces below (the editing surface and the note editor
// implement them). Main thread only.
namespace tessaril::markdown {

// The note's text view as these commands use it. A QObject, so that pending rendering work can hold it
// weakly and end without effect once the note is closed.
class MarkdownCommandTextView : public QObject {
 public:
  using QObject::QObject;
  virtual bool hasTextStorage() const = 0;
  virtual const AttributedText& document() const = 0;
  virtual TextRange selectedRange() const = 0;
  virtual void setSelectedRange(TextRange range) = 0;
  // What typed text gets; at the end of the text it alone tells the kind of the empty last line.
  virtual Attributes typingAttributes() const = 0;
  virtual bool isEditable() const = 0;
  virtual bool hasMarkedText() const = 0;  // an input-method composition is under way
  virtual bool isPDFExportView() const = 0;
  virtual std::optional<QUrl> documentURL() const = 0;
  // The view delegate's answer to a replacement; true when no delegate answers.
  virtual bool shouldChangeText(TextRange range, const QString& replacement) = 0;
  // One undoable edit named by the localisation key `actionNameKey`: replaces `range` with `replacement`,
  // selects `selection` and makes `typingAttributes` the typing attributes, then runs the view's
  // after-change work.
  virtual void performUndoableEdit(const QString& actionNameKey, TextRange range, const AttributedText& replacement,
                                   TextRange selection, const Attributes& typingAttributes) = 0;
  struct SourceEditRequest {
    std::optional<QUrl> documentURL;
    AttributedText document;  // a copy, as it was when asked for
    TextRange range;          // the whole document
    QString source;           // the document as Markdown
  };
  virtual std::optional<SourceEditRequest> makeSourceEditRequest() const = 0;
  // Replaces the request's range by the parsed Markdown when nothing changed since the request.
  virtual bool applySourceEdit(const QString& markdown, const SourceEditRequest& request) = 0;
  virtual bool navigateToAnchor(const QString& fragment) = 0;
  // Display of rendered extensions.
  virtual double boundsWidth() const = 0;
  virtual double horizontalTextInset() const = 0;
  virtual bool isDarkAppearance() const = 0;
  virtual bool isInWindow() const = 0;
  virtual void invalidateLayoutAndDisplay(TextRange range) = 0;
  virtual void setNeedsLayoutAndDisplay() = 0;
  virtual void setToolTip(TextRange range, const std::optional<QString>& toolTip) = 0;
  // Navigation inside the note (see MarkdownExtensionCommands::navigate). The defaults do nothing.
  virtual void prepareForNavigation() {}  // the editor's scroll view drops its return-to-top and reading origin
  virtual void revealRange(TextRange) {}  // scroll into view, take the keyboard focus, show the find indicator
  virtual void beep() {}
  // Hands a link to another local file to the editor's handler; false when no handler is set.
  virtual bool openLocalMarkdownLink(const QUrl&) { return false; }
};

// The note editor's controller as these commands use it.
class MarkdownCommandEditor {
 public:
  virtual ~MarkdownCommandEditor() = default;
  virtual MarkdownCommandTextView* textView() const = 0;  // none once the view is gone
  // Toolbar actions by name: "mermaid", "mathInline", "mathBlock", "callout", "footnote".
  virtual bool allowsToolbarAction(const QString& action) const = 0;  // the editing context allows it
  virtual bool isToolbarActionActive(const QString& action) const = 0;
  virtual void unwrapContainerBlock() = 0;  // the callout or code block at the selection back to paragraphs
  virtual bool canInsertBlockAtSelection() const = 0;
};

namespace MarkdownExtensionCommands {

QString toolbarAction(MarkdownExtensionKind kind);
void insertExtension(MarkdownCommandEditor& editor, MarkdownExtensionKind kind);
void insertFootnote(MarkdownCommandEditor& editor);
// Tab (or Shift-Tab with `backtab`) in a code block: four spaces in at the caret or at each selected line,
// or up to four spaces (or one tab) out. Whether the key was handled; tables get it otherwise.
bool handleCodeTab(MarkdownCommandTextView& view, bool backtab);
// Moves the caret to the heading or footnote a link fragment names; whether it was found.
bool navigate(MarkdownCommandTextView& view, const QString& fragment);
// A click on a link value (a URL or a text) in the note; whether it was handled (the system opens it
// otherwise).
bool handleLinkClick(MarkdownCommandTextView& view, const QVariant& link);
// Whether Return was handled; the view applies its own Return rules otherwise.
bool handleReturnInFootnote(MarkdownCommandTextView& view);
// Starts rendering every extension attachment whose render key for the view's width and appearance is
// neither rendered nor rendering; failures show as the attachment's tooltip.
void refreshExtensionRenderings(MarkdownCommandTextView& view);

}  // namespace MarkdownExtensionCommands
}  // namespace tessaril::markdown
