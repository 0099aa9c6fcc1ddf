/*
 * Declares the adapter that lets model commands work on a text view through an abstract interface,
 * with a single pointer to that view as its only state. A command typically reads the text and
 * selection, then hands back a finished edit or a source request.
 */
#pragma once

#include "markdown/model/MarkdownExtensionCommands.hpp"

// The text view as the model's editor commands see it (insertions of diagrams, formulas, callouts and
// footnotes, Tab in code, link clicks, anchors). Owned by its view; main thread only.
namespace tessaril::ui::editor {

// A forward declaration is enough because only a pointer is used here; the .cpp includes the full
// type.
class MarkdownNativeTextView;

class MarkdownTextViewCommands final : public markdown::MarkdownCommandTextView {
public:
    explicit MarkdownTextViewCommands(MarkdownNativeTextView* view);

    // Constant, since the adapter is always backed by a view whose text it can return.
    bool hasTextStorage() const override { return true; }
    const markdown::AttributedText& document() const override;
    markdown::TextRange selectedRange() const override;
    void setSelectedRange(markdown::TextRange range) override;
    markdown::Attributes typingAttributes() const override;
    bool isEditable() const override;
    bool hasMarkedText() const override;
    bool isPDFExportView() const override;
    std::optional<QUrl> documentURL() const override;
    bool shouldChangeText(markdown::TextRange range, const QString& replacement) override;
    void performUndoableEdit(const QString& actionNameKey, markdown::TextRange range,
                             const markdown::AttributedText& replacement, markdown::TextRange selection,
                             const markdown::Attributes& typingAttributes) override;
    // Returns nullopt when the view has no source to edit at present. A request obtained here is
    // what applySourceEdit expects back, with its document and range still belonging together.
    std::optional<SourceEditRequest> makeSourceEditRequest() const override;
    bool applySourceEdit(const QString& markdown, const SourceEditRequest& request) override;
    bool navigateToAnchor(const QString& fragment) override;
    double boundsWidth() const override;
    double horizontalTextInset() const override;
    bool isDarkAppearance() const override;
    bool isInWindow() const override;
    void invalidateLayoutAndDisplay(markdown::TextRange range) override;
    void setNeedsLayoutAndDisplay() override;
    void setToolTip(markdown::TextRange range, const std::optional<QString>& toolTip) override;
    void prepareForNavigation() override;
    void revealRange(markdown::TextRange range) override;
    void beep() override;
    bool openLocalMarkdownLink(const QUrl& url) override;

private:
    // Not owned and not checked for null before use, so it must be valid for every call.
    MarkdownNativeTextView* view_;
};

}  // namespace tessaril::ui::editor
