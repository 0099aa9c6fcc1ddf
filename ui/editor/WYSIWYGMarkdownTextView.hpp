#pragma once

#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/documents/DocumentTabModel.hpp"
#include "markdown/model/AttributedText.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril {
class AppShellState;
class DocumentFindCoordinator;
}  // namespace tessaril

namespace tessaril::ui {
class TextEditFindTarget;
}

namespace tessaril::ui::editor {
class MarkdownEditorController;
}

// The note's Markdown bound to a MarkdownNativeTextView. Edits flow view -> Markdown (written out through
// `Parameters::writeMarkdown` after every committed edit), outside changes flow Markdown -> view, and three
// guards keep each direction from echoing: `isUpdatingFromHost` on the view, `applyingExternalChange` while the
// wrapper writes into the view, `applyingEditorChange` while an edit is written out. `lastMarkdown` is the
// text both sides last agreed on. An outside rewrite of an AI Relay document is merged in place, keeping the
// selection; one that arrives during an input-method composition waits for the composition to end.
//
// `bindNotes` connects the wrapper to the shell's open note: the note's text in, edits out through
// `AppShellState::editNoteText` (which autosaves). Main thread only.
namespace tessaril::ui::editor {

// Keeps a note's text view, with its content and history, while its editor is out of the window.
class MarkdownEditorSession {
public:
    MarkdownEditorSession() = default;
    ~MarkdownEditorSession();
    MarkdownEditorSession(const MarkdownEditorSession&) = delete;
    MarkdownEditorSession& operator=(const MarkdownEditorSession&) = delete;

    QPointer<MarkdownNativeTextView> textView;  // owned while it has no parent
    std::optional<QString> markdown;
    std::optional<QString> pendingFragment;

    // The session kept with a tab's resources (made on first use).
    static std::shared_ptr<MarkdownEditorSession> of(DocumentTabResources& resources);
};

class WYSIWYGMarkdownTextView final : public QWidget {
    Q_OBJECT
public:
    struct Parameters {
        QString markdown;
        std::optional<QUrl> documentURL;
        bool enabled = true;
        double zoomScale = 1.0;
        DocumentReadingPosition initialPosition;
        // A document already rendered for exactly `markdown`: loaded instead of parsing it again.
        std::shared_ptr<const markdown::AttributedText> cachedContent;
        std::weak_ptr<MarkdownEditorSession> retainedSession;
        bool focusNewDocument = false;
        std::function<void()> onNewDocumentFocused;
        std::function<bool()> isCurrentDocument;
        std::function<void(const QUrl&)> onLocalMarkdownLink;
        // Copies an image into the note's folder; `done` (main thread) gets the relative path and the
        // alternative text, or none.
        using ImageImportDone = std::function<void(std::optional<std::pair<QString, QString>>)>;
        std::function<void(const QUrl&, ImageImportDone done)> onImageImport;
        std::function<void(const QString&)> writeMarkdown;  // the binding's setter (the shell autosaves)
        // Told by `capture()`: the selection and the scroll origin; the Markdown and a copy of the document.
        std::function<void(markdown::TextRange selection, QPointF scrollOrigin)> onPosition;
        std::function<void(const QString& markdown, const markdown::AttributedText& rendered)> onRenderedMarkdown;
    };

    explicit WYSIWYGMarkdownTextView(QWidget* parent = nullptr);
    ~WYSIWYGMarkdownTextView() override;

    // The update pass: builds the editor on first use or for another document, else reconciles.
    void update(const Parameters& parameters);
    // Lets the text view go: handlers cleared, the find coordinator detached.
    void dismantle();
    // What the host keeps when it leaves the note: where the reader was and the rendered document, told
    // through `onPosition` and `onRenderedMarkdown`. Nothing for a wrapper that no longer shows the current
    // document or whose view shows another file.
    void capture();
    MarkdownNativeTextView* textView() const { return textView_; }
    const std::optional<QString>& deferredRelaySource() const { return deferredRelaySource_; }  // test seam

    // The controller a task checkbox click toggles the task through (held weakly).
    void setEditorController(MarkdownEditorController* controller);

    // Follows the shell's open note; the shell's find coordinator drives the view's find target.
    void bindNotes(AppShellState& shell);
    // The note editor a detail page hosts: a wrapper bound to the shell's open note.
    static WYSIWYGMarkdownTextView* makeNoteEditor(AppShellState& shell, QWidget* parent);

    static bool isRelayMarkdown(const QString& markdown);
    static bool applyRelayDocument(const markdown::AttributedText& document, MarkdownNativeTextView& view);
    static std::optional<markdown::TextRange> humanNotesRange(const markdown::AttributedText& text);
    static QString mergeMetadataLines(const QString& source, const QString& local);
    // The differing middle of two texts: [prefix, oldEnd) of the old becomes [prefix, newEnd) of the new; no
    // surrogate pair is split.
    struct Difference {
        qsizetype prefix = 0, oldEnd = 0, newEnd = 0;
    };
    static Difference relayDifference(const QString& old, const QString& updated);

private:
    void build();
    // Asks the scroll view to focus a newly created note, unless it already did for this document.
    void requestNewDocumentFocus();
    void externalChange(const QString& markdown);
    void textDidChange();
    bool isCurrent() const { return !parameters_.isCurrentDocument || parameters_.isCurrentDocument(); }
    void installHandlers();
    void clearHandlers();
    // Dropped and pasted images are imported one after another, each inserted at the caret of its turn.
    void importNextImage();
    struct PendingImage {
        QUrl url;
        bool temporary = false;  // the view's file, removed once tried
        MarkdownNativeTextView::ImageImportDone done;
    };

    Parameters parameters_;
    QPointer<MarkdownNativeTextView> textView_;
    std::unique_ptr<MarkdownNativeTextView> ownView_;
    std::weak_ptr<MarkdownEditorSession> viewSession_;  // the session that holds textView_
    std::optional<QUrl> boundDocumentURL_;
    bool built_ = false;
    QString lastMarkdown_;
    bool applyingEditorChange_ = false;
    bool applyingExternalChange_ = false;
    std::optional<QString> deferredRelaySource_;
    QPointer<TextEditFindTarget> findTarget_;
    DocumentFindCoordinator* findCoordinator_ = nullptr;
    QMetaObject::Connection editConnection_;
    QPointer<MarkdownEditorController> controller_;
    std::deque<PendingImage> pendingImages_;
    bool importingImage_ = false;
};

}  // namespace tessaril::ui::editor
