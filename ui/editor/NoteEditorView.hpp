#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

#include "markdown/model/AttributedText.hpp"

class QLabel;
class QListWidget;
class QToolButton;

namespace tessaril {
class AppShellState;
namespace ui {
class DocumentZoomControls;
class PresentationControlButton;
}
}

// The page of an open Markdown note: the save error line, the toolbar, the outline panel beside the text view,
// and the status bar (outline toggle, caret status, return to top, reading zoom). The page owns the note's
// `MarkdownEditorController`; the note's text, file and save state live in the shell. The three settings
// "markdownReadingZoomPercent", "markdownShowsOutline" and "markdownOutlineWidth" are app-wide. Main thread.
namespace tessaril::ui::editor {

class MarkdownEditorController;
class MarkdownEditorToolbar;
class MarkdownReturnToTopNativeButton;
class NoteOutlinePanel;
class WYSIWYGMarkdownTextView;

class NoteEditorView final : public QWidget {
    Q_OBJECT
public:
    NoteEditorView(AppShellState& shell, const std::string& itemID, QWidget* parent = nullptr);
    ~NoteEditorView() override;

    MarkdownEditorController& controller() { return *controller_; }  // test seam
    MarkdownEditorToolbar* toolbar() const { return toolbar_; }  // test seam
    WYSIWYGMarkdownTextView* editor() const { return editor_; }
    // Hands this page another note, as a surface that keeps its page across notes would; the app's window
    // makes a page per note.
    void setItemID(const std::string& itemID);  // test seam

    // The settings as the page reads them (the outline width clamped to 150 ... 420).
    static int readingZoomPercent();
    static bool showsOutline();
    static double outlineWidth();
    static void setReadingZoomPercent(int percent);
    static void setShowsOutline(bool shows);
    // The zoom factor's percentage: rounded to the nearest integer, halves away from zero.
    static int percentForZoom(double factor);

    // What a page shows between the note and its status bar (the read-aloud strip); set once at start-up.
    using AccessoryFactory = std::function<QWidget*(NoteEditorView& page)>;
    static void setAccessoryFactory(AccessoryFactory factory);

    // The tidying entry of the toolbar: hands the selection to the shell's tidying overlay.
    void organizeSelection();

protected:
    void changeEvent(QEvent* event) override;
    // The editor column's width is the shell's markdownEditorWidth, which the note's sheets size themselves by.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void retranslate();
    void applyColours();
    void refresh();
    void refreshOutlinePanel();
    void refreshStatus();
    void applySettings();

    AppShellState& shell_;
    std::string itemID_;
    QWidget* content_ = nullptr;  // everything the page draws
    MarkdownEditorController* controller_ = nullptr;
    QLabel* errorLine_ = nullptr;
    MarkdownEditorToolbar* toolbar_ = nullptr;
    NoteOutlinePanel* outlinePanel_ = nullptr;
    WYSIWYGMarkdownTextView* editor_ = nullptr;
    PresentationControlButton* outlineToggle_ = nullptr;
    QLabel* status_ = nullptr;
    MarkdownReturnToTopNativeButton* returnToTop_ = nullptr;
    DocumentZoomControls* zoom_ = nullptr;
};

// The tidied plain text with the selection's attributes. Words keep their own; white space and marks the
// model left alone keep theirs; changed ones take those of the selection's marks at that place, or of the word
// before them, so punctuation next to a link or inline code never joins it.
markdown::AttributedText transferOrganizedTextAttributes(const QString& tidied, const markdown::AttributedText& source);

// Registers the page as the note content of the detail layout.
void registerNoteEditorPage();
// Installs what the toolbar's "new AI Relay document" item calls (the relay tools live beside the shell).
void setRelayCreationPresenter(std::function<void()> present);

}  // namespace tessaril::ui::editor
