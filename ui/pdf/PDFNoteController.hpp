#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

#include "pdf/PDFAnnotationModel.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"
#include "ui/window/ModalClose.hpp"

class QMenu;

// Sticky notes of one PDF view: the floating editor panel of a note, and the controller that opens it on a
// click (editing) or when the pointer rests on a note (a read-only preview), records every change of a note
// for the save queue, adds notes at a free spot of the visible page with a short flight from the toolbar
// button, and recolours and deletes notes from a note's context menu. Nothing is registered for undo.
// Main thread only.
namespace tessaril::ui {

class PDFDocumentView;

// The editor of one note: a frameless tool window above the main window that draws a card in the note's
// colour. It may take the keyboard focus only while the note is being edited. The shell's close request
// (Ctrl+W while it is in front) asks its owner to close it, as its own Ctrl+W and window close do.
class PDFNotePanel : public QWidget, public ModalCloseRequestHandling {
    Q_OBJECT
public:
    static constexpr QSize kMinimumSize{180, 130};
    static constexpr QSize kMaximumSize{800, 700};
    // The strip along the card's top that moves the panel, and the grip in its lower right corner.
    QRect dragStrip() const;
    QRect grip() const;

    PDFNotePanel(QWidget* owner, QSizeF editorSize, const QColor& color, const QString& text);

    QPlainTextEdit* textView() const { return text_; }
    bool allowsEditing() const { return allowsEditing_; }  // test seam
    // Preview ↔ editing: the window accepts focus only while editing; the text is editable then.
    void setAllowsEditing(bool allows);
    void setNoteColor(const QColor& color);

    std::function<void()> onActivate;       // a press on the card, the text or the drag strip
    std::function<void()> onResizeFinished;  // the grip was released
    std::function<void()> onResignEditing;  // the panel stopped being the active window while editing
    std::function<void()> onRequestClose;   // Ctrl+W, the window's close or the shell's close request
    void requestModalClose() override {
        if (onRequestClose) onRequestClose();
    }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Drag { none, move, resize };
    // The open hand over the drag strip, the diagonal arrow over the grip.
    void updateCursor(QPoint at);

    QPlainTextEdit* text_ = nullptr;
    QColor color_;
    bool allowsEditing_ = false;
    Drag drag_ = Drag::none;
    QPoint pressGlobal_;
    QRect pressGeometry_;
};

class PDFNoteController : public QObject {
    Q_OBJECT
public:
    explicit PDFNoteController(PDFDocumentView& view);
    ~PDFNoteController() override;

    std::function<void()> onChanged;      // after every recorded change and deletion
    std::function<void()> onInteraction;  // the user starts working with a note (reading aloud stops)

    pdf::PDFAnnotationRef selectedNote() const { return selected_; }  // test seam
    PDFNotePanel* panel() const { return panel_; }  // test seam
    bool isEditing() const { return editing_; }
    // Notes being flown in are not drawn yet.
    bool isHidden(const pdf::PDFAnnotation* note) const { return hidden_ == note; }

    // Adds a note (addsNote) or recolours the open note; a request id is handled once.
    void handle(const QString& requestID, pdf::PDFMarkupColor color, bool addsNote, std::optional<QPointF> sourceGlobal);
    void addNote(pdf::PDFMarkupColor color, std::optional<QPointF> sourceGlobal);
    // A click on a note: opens its editor for editing, or toggles editing when it is open already.
    void activate(const pdf::PDFAnnotationRef& note);
    void openEditor(const pdf::PDFAnnotationRef& note, bool beginEditing);
    void beginEditing();
    void endEditing();
    void closeEditor();
    void recordChange(const pdf::PDFAnnotationRef& note, std::optional<QRectF> previousBounds, bool deletes);
    void setColor(pdf::PDFMarkupColor color, const pdf::PDFAnnotationRef& note);
    void deleteNote(const pdf::PDFAnnotationRef& note);
    // The context menu of a note: six colours (the note's own checked), a separator and "删除".
    QMenu* noteMenu(const pdf::PDFAnnotationRef& note, QWidget* parent);
    // The page scrolled: the editor closes when its note has moved away from where it was.
    void checkViewport();
    // The hover rule, run every 80 ms with the pointer's global position: a preview after 0.5 s over a note,
    // closed 0.25 s after the pointer leaves the note and its panel. `now` is in milliseconds of the
    // controller's own clock (the timer passes it; tests pass their own).
    void checkHover(QPointF globalPointer);
    void checkHover(QPointF globalPointer, qint64 now);
    void tearDown();

    // The spot a new note would take on the page under the view's centre (page space); none when the
    // visible part of the page is smaller than a note.
    std::optional<std::pair<int, QRectF>> freeSpotForNewNote() const;

private:
    int pageOf(const pdf::PDFAnnotation* note) const;
    QRectF noteRectInView(const pdf::PDFAnnotationRef& note) const;
    void finishFlight(const pdf::PDFAnnotationRef& note, bool opensEditor);

    PDFDocumentView& view_;
    QString lastRequest_;
    pdf::PDFAnnotationRef selected_;
    QPointer<PDFNotePanel> panel_;
    bool editing_ = false;
    std::optional<QPointF> editorAnchor_;
    const pdf::PDFAnnotation* hidden_ = nullptr;
    QPointer<QWidget> flight_;
    std::function<void()> pendingFlight_;
    QTimer hoverTimer_;
    std::weak_ptr<pdf::PDFAnnotation> hoverNote_;
    qint64 hoverStartedAt_ = 0;
    std::optional<qint64> hoverLeftAt_;
    QElapsedTimer clock_;
};

}  // namespace tessaril::ui
