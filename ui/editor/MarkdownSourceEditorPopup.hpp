#pragma once

#include <QFrame>
#include <QPointer>

#include <optional>

#include "ui/editor/MarkdownNativeTextView.hpp"

class QLabel;
class QPlainTextEdit;

// The Markdown source editor of a text view: a popup over the view holding the source of one block, or of the
// whole note, in a plain-text field. "应用" puts the edited source back as one undo step; when the note
// changed since it was opened the popup stays and says so ("markdown.source.changed"). At most one per view.
// Main thread only.
namespace tessaril::ui::editor {

class MarkdownSourceEditorPopup final : public QFrame {
    Q_OBJECT
public:
    // Opens the editor for the block at `at`, or for the whole note; nullptr when one is open already, the
    // view is not shown or there is nothing to edit there.
    static MarkdownSourceEditorPopup* open(MarkdownNativeTextView* view, std::optional<qsizetype> at = std::nullopt);
    static MarkdownSourceEditorPopup* openFor(const MarkdownNativeTextView* view);

    QPlainTextEdit* editor() const { return editor_; }  // test seam
    // Applies the edited source; false (and the message shown) when the note changed meanwhile.
    bool apply();

private:
    MarkdownSourceEditorPopup(MarkdownNativeTextView* view, MarkdownSourceEditRequest request);

    QPointer<MarkdownNativeTextView> view_;
    MarkdownSourceEditRequest request_;
    QPlainTextEdit* editor_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace tessaril::ui::editor
