#pragma once

#include <QPointer>
#include <QTextEdit>
#include <QToolButton>
#include <QUndoStack>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "markdown/model/MarkdownCodeCopyButton.hpp"
#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDisplayTable.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownExtensionCommands.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "ui/editor/MarkdownImageJobWatcher.hpp"

class QLabel;
class QMenu;
class QPainter;

class QMimeData;
class QTextBlock;
class QClipboard;
#include <QTimer>

// The editing surface of a Markdown note: a QTextEdit over the model's QTextDocument that keeps the block
// structure of the note (lists, tasks, quotes, headings, callouts, code, tables, rendered blocks, images)
// intact while the user types, deletes, pastes and drags.
//
// The working form (`text()`, an AttributedText) is the view's own copy of the document: every edit goes
// through `replaceCharacters`, which changes the working form and the QTextDocument in step, so that positions
// are the same in both and serialising never reads the widget back. The QTextDocument's own undo is off; the
// view's history is `documentUndoManager`: named structural steps (each restores text, selection, typing
// attributes and the block boundary caret) and coalesced typing steps.
//
// Main thread only. Handler closures are set by hosts, which clear them when they let the view go.
namespace tessaril::markdown {
class MarkdownAttachment;
}

namespace tessaril::ui::editor {

class MarkdownImageControls;
class MarkdownImagePreviewOverlay;
class MarkdownBlockActionButton;
class MarkdownBlockPreviewOverlay;
class MarkdownBoundaryOverlay;
class MarkdownDocumentLayout;
class RelayOwnerCompletionMenu;
class MarkdownTextViewCommands;
class MarkdownFindIndicator;

// The caret before or after a block that holds no running text.
struct MarkdownBlockBoundaryCaret {
    enum class Side { before, after };
    markdown::TextRange range;
    Side side = Side::before;
    qsizetype position() const { return side == Side::before ? range.location : range.end(); }
    bool operator==(const MarkdownBlockBoundaryCaret&) const = default;
};

// A request to edit the Markdown of one block, or of the whole note.
struct MarkdownSourceEditRequest {
    std::optional<QUrl> documentURL;
    markdown::TextRange range;
    QString source;
    markdown::AttributedText original;  // the range's text as it was when asked for
    bool wholeDocument = false;
    // The whole note as it was when asked for: an edit made anywhere since makes the request stale.
    markdown::AttributedText document;
};

// A note's text with its colours for the given appearance: the label colours of the other one swapped, the
// inline marks, callout titles, code text and owner mentions styled again (code blocks at the given reading
// zoom). The theme must already be set for that appearance.
markdown::AttributedText restyledForAppearance(const markdown::AttributedText& text, bool dark, double readingZoom = 1);

class MarkdownNativeTextView final : public QTextEdit, public markdown::MarkdownTableDrawingView {
    Q_OBJECT
    // Read by name where the editor's type is out of reach (the assistant tools ask whether an input method
    // is composing in the focused text view).
    Q_PROPERTY(bool hasMarkedText READ hasMarkedText)
public:
    explicit MarkdownNativeTextView(QWidget* parent = nullptr);
    ~MarkdownNativeTextView() override;

    // ---- state and lifecycle
    bool preservesLayoutWhenCollapsed = false;
    bool isUpdatingFromHost = false;
    bool isPDFExportView = false;
    bool isProgrammaticTableMutation = false;
    bool hasInteractedWithTables = false;
    bool taskActionsSuppressedForKeyboard = false;
    // The last pointer place (window coordinates) the task hover saw: typing keeps the task bar away until the
    // pointer really moves from it, whatever move events a resting pointer still produces.
    std::optional<QPoint> lastTaskPointerLocation;
    void taskPointerMoved(QPoint windowLocation);
    double readingZoomScale = 1.0;
    std::optional<int> hoveredTaskLocation;

    // Handlers installed by hosts. Empty until a host installs them.
    std::function<void()> editingContextChangeHandler;
    std::function<void(markdown::MarkdownInlineMark)> inlineMarkHandler;
    std::function<void(markdown::MarkdownTableAction)> tableActionHandler;
    std::function<void(MarkdownNativeTextView*)> speechDocumentChangeHandler;
    std::function<void(int)> taskToggleHandler;
    std::function<void(const QUrl&)> localMarkdownLinkHandler;
    // Imports a dropped or pasted image file (`isTemporary`: the view made the file) and calls `done`, now or
    // once the import has ended, with whether the image went in. A temporary file is the handler's until it
    // calls `done`; the view removes what is left of it then, or at once when no handler is installed.
    using ImageImportDone = std::function<void(bool inserted)>;
    std::function<void(const QUrl&, bool isTemporary, ImageImportDone done)> imageImportHandler;
    std::function<std::set<QString>()> ownerCompletionEnabledOwners;

    std::optional<QUrl> documentURL() const { return documentURL_; }
    // A different location drops the previous document's transient state.
    void setDocumentURL(const std::optional<QUrl>& url);

    // Replaces the whole document (outside the history, which is cleared).
    void loadDocument(const markdown::AttributedText& text);
    // Parses and shows the note; a note too large for the rich editor is shown as its Markdown source instead.
    void loadMarkdown(const QString& markdown);
    // A note whose rendered form would take more memory than a desktop can spare (a long text or a table of
    // many cells): the view shows its Markdown as plain text, read-only, under a notice that says so.
    static bool isTooLargeToEdit(const QString& markdown);
    // A long note's QTextDocument is filled a piece at a time: its start before the load returns, so that
    // the first screen is drawn at once, the rest on later turns of the event loop. text() and markdown()
    // are always the whole note. Input, edits and selections past the filled part fill the rest first;
    // code that reads document() as a whole calls finishPreparingDocument() before.
    bool isPreparingDocument() const { return filling_ != nullptr; }  // test seam
    void finishPreparingDocument();
    bool showsLargeNoteSource() const { return largeNoteSource_; }
    QLabel* largeNoteNotice() const { return largeNoteNotice_; }  // test seam
    const markdown::AttributedText& text() const { return text_; }
    // The note's Markdown, with the line endings and final line break of the note file it was loaded from.
    QString markdown() const;
    // Those of the note file; loadMarkdown takes them from the text it loads.
    const markdown::MarkdownCodec::NoteConventions& noteConventions() const {  // test seam
        return noteConventions_;
    }
    void setNoteConventions(const markdown::MarkdownCodec::NoteConventions& conventions) { noteConventions_ = conventions; }

    QUndoStack* documentUndoManager() { return &undoStack_; }
    // The view's history: the window's undo never reaches it.
    void undo();
    void redo();

    // ---- selection and typing attributes
    markdown::TextRange selectedRange() const;
    void setSelectedRange(markdown::TextRange range);
    const markdown::Attributes& typingAttributes() const { return typingAttributes_; }
    void setTypingAttributes(const markdown::Attributes& attributes) { typingAttributes_ = attributes; }
    bool hasMarkedText() const { return !preedit_.isEmpty(); }

    // ---- edit transactions
    // One undo step named `actionName` (already localised); nothing when the edit changed nothing.
    void performUndoableChange(const QString& actionName, const std::function<void()>& edit);
    // Replaces a range of the text; inside a transaction the change joins its step.
    void replaceCharacters(markdown::TextRange range, const markdown::AttributedText& replacement);
    void replaceCharacters(markdown::TextRange range, const QString& replacement, const markdown::Attributes& attributes);
    // Gives `range` the attributes of `restyled` (the same characters) without replacing a character: the
    // selection, the scroll position and the layout outside the range stay.
    void restyleCharacters(markdown::TextRange range, const markdown::AttributedText& restyled);
    void addAttribute(const QString& key, const QVariant& value, markdown::TextRange range);
    void removeAttribute(const QString& key, markdown::TextRange range);
    void mapAttributes(markdown::TextRange range, const std::function<markdown::Attributes(const markdown::Attributes&)>& change);
    void breakUndoCoalescing() { ++coalescingGeneration_; }
    void didChangeText();

    // ---- typing (the one typing entry for keys, input methods and text from other commands)
    void insertText(const QString& text, std::optional<markdown::TextRange> replacementRange = std::nullopt);
    void insertNewline();
    void insertLineBreak();
    void deleteBackward();
    void deleteForward();
    void insertTab();
    void insertBacktab();
    std::optional<markdown::Attributes> codeBlockTypingAttributes() const;
    void replaceSelectionInCodeBlock(const QString& text);
    struct TableCell {
        qint64 row = 0, column = 0;
    };
    std::optional<TableCell> tableCellAtSelection() const;
    void prepareTypingAttributes();
    // Whether the selected keyboard input source is a Chinese one, by its identifier (replaceable for tests).
    std::function<bool()> chineseInputProbe;

    // ---- block boundary caret
    struct BoundaryBlock {
        markdown::TextRange range;
        QRectF rect;
        QString kind;  // "code", "callout", "table", "mermaid", "mathBlock", "image"
    };
    std::vector<BoundaryBlock> boundaryBlocks() const;
    // What a click at `point` (viewport coordinates) beside or on such a block does: put the boundary caret
    // on one side of it, or (on a rendered diagram or formula) open its source.
    struct BlockPointerTarget {
        BoundaryBlock block;
        MarkdownBlockBoundaryCaret::Side side = MarkdownBlockBoundaryCaret::Side::before;
        bool editExtension = false;
    };
    std::optional<BlockPointerTarget> blockPointerTarget(QPointF point) const;
    const std::optional<MarkdownBlockBoundaryCaret>& blockBoundaryCaret() const { return blockBoundaryCaret_; }
    void setBlockBoundaryCaret(const BoundaryBlock& block, MarkdownBlockBoundaryCaret::Side side, bool scrollToVisible);
    void clearBlockBoundaryCaret();
    std::optional<QRectF> blockBoundaryCaretRect() const;
    bool moveAcrossBlockBoundary(bool backward);
    bool moveVerticallyAcrossBlockBoundary(bool down);
    bool moveVerticallyInTable(bool down, bool extend);
    bool deleteBackwardAtBlockBoundaryCaret();
    bool deleteEmptyParagraphAfterBlock();
    bool deleteEmptyCodeBlock();
    bool insertParagraphAtBlockBoundaryCaret(bool keepCaretBeforeBlock);
    void replaceWithEmptyParagraph(markdown::TextRange range);
    bool blockBoundaryBlinkVisible() const { return blinkVisible_; }

    // ---- callouts
    static std::optional<markdown::TextRange> calloutBodyRange(const markdown::AttributedText& text, qsizetype index);
    bool applyCalloutBodyTypingAttributes(qsizetype index);
    bool deleteInCallout(bool backward);

    // ---- tasks
    struct TaskParagraph {
        markdown::TextRange range;
        qint64 depth = 0;
    };
    std::optional<TaskParagraph> taskParagraph(qsizetype index) const;
    bool canShiftTaskDepth(const TaskParagraph& task, int delta) const;
    void shiftTaskDepth(const TaskParagraph& task, int delta);
    void insertSiblingTask(const TaskParagraph& task);
    void deleteTask(const TaskParagraph& task, bool includingSubtasks);
    // Deletes a task without subtasks at once; otherwise asks in a menu at `clickedAt` (viewport coordinates).
    void requestTaskDeletion(const TaskParagraph& task, std::optional<QPoint> clickedAt = std::nullopt);
    void applyTaskEdit(const markdown::AttributedText& edited, markdown::TextRange selecting);
    static markdown::TextRange insertTaskItem(markdown::AttributedText& text, qsizetype index, qint64 depth);
    struct TaskCheckbox {
        int location = 0;
        QRectF rect;
        bool checked = false;
    };
    // The checkboxes of the task items, of the whole note or only of those within `within` (the visible part
    // when painting or following the pointer: the rest of a long note need not be laid out for them).
    std::vector<TaskCheckbox> taskCheckboxes(std::optional<markdown::TextRange> within = std::nullopt) const;
    // The characters the viewport shows, from the first visible line to the last.
    markdown::TextRange visibleTextRange() const;
    // The row of task buttons (new sibling, outdent, indent, delete; each only where it applies) shown beside
    // a task's first line once the pointer has rested on the task for `taskHoverDelay`; hidden by typing
    // until the pointer moves again, by edits and by scrolling.
    void updateTaskHover(QPointF point, std::optional<int> scheduledLocation, bool fromPointer);
    QWidget* taskActionBar() const { return taskActionBar_.data(); }  // test seam
    // The visible text of every task item in the view (after its checkbox, up to its last character), one
    // global rectangle per line: what the bar's tooltips keep clear of.
    std::vector<QRect> taskTextScreenRects() const;
    std::chrono::milliseconds taskHoverDelay{1000};

    // ---- block backgrounds (callouts and formula blocks)
    markdown::MarkdownBlockBackground blockBackground(qsizetype index) const;
    // The eight backgrounds with the block's own checked; none outside a callout or formula block.
    QMenu* blockBackgroundMenu(qsizetype index, QWidget* parent = nullptr);
    // One undoable change ("markdown.background.title"); the default (blue for a callout, none for a formula
    // block) is stored as no attribute.
    void setBlockBackground(markdown::MarkdownBlockBackground background, qsizetype index);
    // The palette buttons, one at the top right of each such block.
    std::vector<QToolButton*> blockBackgroundButtons() const {  // test seam
        std::vector<QToolButton*> buttons;
        for (const auto& [location, button] : backgroundButtons_)
            if (button) buttons.push_back(button);
        return buttons;
    }

    // ---- tables
    // The table holding the caret while the view has the focus (after a first click or key), which shows
    // its editing look: the full grid, fading in and out over 0.18 s, with row and column handles.
    std::optional<QString> editingTableID;
    // force: none decides from focus and interaction, false ends table editing, true takes the caret's
    // table. animated: refresh the header fonts even when the editing table stayed.
    // `edited`: where the text changed since the last pass, the only place header fonts may need setting while
    // the editing table stays (the whole note when not given).
    void updateTableEditingState(std::optional<bool> force, bool animated,
                                 std::optional<markdown::TextRange> edited = std::nullopt);
    void tickTableFade();
    bool isTableFadeRunning() const;  // test seam
    // 0 (reading look) to 1 (editing look).
    double tableEditingAlpha(const QString& id) const;
    // Seconds of the monotonic clock the fades are timed by (replaceable for tests).
    std::function<double()> uptime;
    struct TableIndexRange {
        int lower = 0, upper = 0;
        bool operator==(const TableIndexRange&) const = default;
    };
    // The rows or columns chosen with the handles (at most one of the two); hosts hear of every change
    // through editingContextChangeHandler.
    const std::optional<TableIndexRange>& selectedTableRows() const { return selectedTableRows_; }
    const std::optional<TableIndexRange>& selectedTableColumns() const { return selectedTableColumns_; }
    void setSelectedTableRows(std::optional<TableIndexRange> rows);
    void setSelectedTableColumns(std::optional<TableIndexRange> columns);
    std::optional<int> rowSelectionAnchor, columnSelectionAnchor;
    std::optional<QString> selectedTableID;
    void clearTableSelection();
    struct TableHandle {
        enum class Kind { row, column };
        Kind kind = Kind::row;
        int index = 0;
        QString id;
        qsizetype location = 0;  // the start of the cell the handle was made from
        QRectF rect;             // 14 x 14, viewport coordinates
    };
    // A row handle left of each row's first cell and a column handle above each header cell, of the
    // editing table; none without one.
    std::vector<TableHandle> tableHandles() const;
    bool isPointOnTableHandle(QPointF point) const;
    bool handleTableHandleClick(Qt::KeyboardModifiers modifiers, QPointF point);
    void drawTableHandles(QPainter& painter) const;
    // The thin bar at the right end of a table's last line that puts the caret on the empty line after it.
    struct TableExit {
        QRectF rect;
        qsizetype location = 0;
    };
    std::optional<TableExit> hoveredTableExit;
    std::optional<TableExit> tableExitTarget(QPointF point) const;
    void updateHoveredTableExit(std::optional<QPointF> point);
    bool handleTableExitClick(QPointF point);

    // ---- task owners in relay documents
    // Typing "@" in a relay task's text offers the enabled owners; choosing one writes it at the front of
    // the task text.
    struct OwnerCompletionContext {
        QString query;               // between the "@" and the caret
        markdown::TextRange range;   // from the "@" to the end of what the owner replaces
        bool movesOwnerToFront = false;
    };
    std::optional<OwnerCompletionContext> ownerCompletionContext() const;
    void refreshOwnerCompletion();
    void hideOwnerCompletion();
    void acceptOwnerCompletion();
    void insertOwnerCompletion(const QString& owner, markdown::TextRange range);
    // Hosts bracket outside changes of a relay document with these; meanwhile the completion stays as it is.
    void suspendOwnerCompletion();
    void resumeOwnerCompletion();
    // Shows the owner's name over an owner run under `point` (viewport coordinates).
    void updateOwnerTooltip(QPointF point);
    RelayOwnerCompletionMenu* ownerCompletionController() const {  // test seam
        return ownerCompletionController_;
    }
    bool isOwnerCompletionVisible() const;
    bool insertingOwnerCompletion = false;
    int ownerCompletionRefreshDepth = 0;
    bool restoreOwnerCompletionAfterRefresh = false;
    bool presentsOwnerCompletionMenu = true;
    // Where views without an `ownerCompletionEnabledOwners` of their own learn the enabled owners (the
    // assistant connections, installed at start-up).
    static std::function<std::set<QString>()>& enabledRelayOwnersProvider();

    // ---- pictures
    // Every picture at its natural size times the reading zoom, never wider than the text column (the view
    // width less the margins and 16). Unforced, nothing happens while that width moved by 0.5 or less.
    void updateImageWidths(bool force, std::optional<double> width = std::nullopt);
    double lastImageContentWidth = 0;
    // Re-fits the pictures to a new view width 80 ms after the last such call; none for 100 or less, for the
    // width already waiting, or for the width they already fit.
    void scheduleImageResize(double width);
    // Reads the import jobs of the note's pictures now and swaps in what changed: the picture once its file
    // is there, the job's placeholder before (the job watcher does it on its own while the view is shown).
    void refreshImportedImages();  // test seam
    // The follower of the import jobs; none until a shown note has a picture.
    const MarkdownImageJobWatcher* imageJobWatcher() const { return imageJobs_; }  // test seam
    // Asks the SVG pictures on screen for their previews (once per source).
    void requestVisibleSVGPreviews();
    // Diagrams, formulas and callouts: renders every extension of the note at the view's width and
    // appearance (only what changed), through the shared renderer it installs on first use.
    void refreshExtensions();
    // The extension attachment under a viewport point, by its character index.
    std::optional<qsizetype> extensionAttachmentAt(QPointF point) const;  // test seam: where a rendering takes clicks
    // Opens the source panel of the rendered block at `index`; false when none opened.
    bool openExtensionSourcePopover(qsizetype index);
    // Opens the same panel on the source of the block at `at` (with Delete), or of the whole note without
    // an index (without); false when none opened.
    bool editSource(std::optional<qsizetype> at = std::nullopt);
    // Puts a failed import back to waiting (on the next turn of the event loop) and asks for it again.
    void retryImportedImage(const QUrl& imageURL);
    // The image file and the job's error text of a picture at `index` whose import failed.
    std::optional<std::pair<QUrl, QString>> retryableImage(qsizetype index) const;
    // Resumes the pending imports of a folder; installed by the image import, empty until then.
    std::function<void(const QUrl& folder)> imageDownloadResumer;
    // ---- picture selection, hover controls and the enlarged viewer
    struct ImageTarget {
        qsizetype location = 0;
        QRectF rect;          // in viewport coordinates
        QString path;         // the destination as written
        QString description;  // the alternative text, trimmed
    };
    std::optional<ImageTarget> imageTarget(qsizetype index) const;
    std::optional<ImageTarget> imageTargetAtPoint(QPointF point) const;
    // The zoom-in cursor shown over the selected picture (a click enlarges it): the magnifier with a plus,
    // dark on a light outline, hot spot (8, 8).
    static QCursor imageZoomCursor();
    // Shows, moves or removes the controls for the picture under `point` (viewport coordinates).
    void updateImageControls(QPointF point);
    void clearImageInteraction();
    // First click selects a picture, a second on the selected one opens the viewer; false when no picture.
    bool handleImageClick(QPointF point);
    void drawImageSelection(QPainter& painter);
    void showImagePreview(qsizetype index);
    std::optional<qsizetype> selectedImageLocation;
    QPointer<MarkdownImageControls> imageControls;
    QPointer<MarkdownImagePreviewOverlay> imagePreviewOverlay;
    // What every new view gets as its resumer (the app installs the shared downloader at start-up).
    static void setDefaultImageDownloadResumer(std::function<void(const QUrl& folder)> resumer);
    static const std::function<void(const QUrl& folder)>& defaultImageDownloadResumer();

    // ---- tables and diagrams: copy and enlarge
    // One table or Mermaid diagram with its two buttons (copy, enlarge) at its top right.
    struct ViewableBlock {
        QString id;    // "table:<table id>" or "diagram:<character index of its picture>"
        QString kind;  // "table" or "diagram"
        markdown::TextRange range;
        QRectF rect;  // viewport coordinates
    };
    // Tables first, then diagrams, each in text order; none in an empty view. With `within`, only the blocks
    // that reach into that text (the visible part, for the buttons: the rest need not be laid out).
    std::vector<ViewableBlock> viewableBlocks(std::optional<markdown::TextRange> within = std::nullopt) const;
    // Creates, moves and removes the block buttons to match the blocks (none in a PDF-export view): every
    // block has its two, placed while it is on screen and hidden otherwise. Runs after every layout change
    // of the view.
    void updateBlockViewingButtons();
    // One copy button at the top right of every code block on screen, keyed by the block's id (or its start
    // offset without one); a click copies the block's plain source.
    void updateCodeCopyButtons();
    const std::map<QString, QPointer<markdown::MarkdownCodeCopyButton>>& codeCopyButtons() const {  // test seam
        return codeCopyButtons_;
    }
    // The buttons by "<block id>:copy" and "<block id>:expand".
    const std::map<QString, QPointer<MarkdownBlockActionButton>>& blockViewingButtons() const {  // test seam
        return blockViewingButtons_;
    }
    // Puts the block on `clipboard`: its Markdown (as the app's type and plain text) with HTML for a table,
    // with a PNG for a diagram (the picture shown, or rendered at 1000 when the shown one is of another
    // appearance or background: the Markdown is put there at once, the picture follows unless the clipboard
    // changed meanwhile). `done(true)` once written; false when there is no such block.
    void copyViewableBlock(const QString& id, QClipboard* clipboard, std::function<void(bool)> done = {});
    // Opens the enlarged viewer of the block (one per view at a time).
    void presentViewableBlock(const QString& id);
    QPointer<MarkdownBlockPreviewOverlay> blockPreviewOverlay;

    // ---- clipboard and drops
    static const QString& markdownMimeType();  // "application/x-tessaril-markdown"
    std::optional<QString> selectedMarkdown() const;
    void copy();
    void cut();
    void paste();
    Q_INVOKABLE void pasteAsPlainText();  // also the Edit menu's command, sent to the focused view
    bool pasteMarkdown(const QMimeData& data);
    static std::optional<QString> pastePlainText(const QMimeData& data);
    bool pasteImage(const QMimeData& data);
    void copyCodeBlock(const QString& key);

    // ---- source editing
    std::optional<MarkdownSourceEditRequest> makeSourceEditRequest(std::optional<qsizetype> at = std::nullopt) const;
    bool applySourceEdit(const QString& markdown, const MarkdownSourceEditRequest& request);
    // The keys at source blocks: each answers whether it took the key.
    bool insertNewlineAtPreservedSource();
    bool deleteEmptyParagraphAfterPreservedSource();
    bool deleteSourceBlocks(bool backward);

    // ---- hooks that tests and hosts may replace
    std::function<void()> beepHook;  // the refusal sound; QApplication::beep when empty
    void beep();
    // Counts of the table-cell edit check refusals (for diagnostics in tests of refusals).
    void hideTaskActionBar();
    // The pointer's cursor for what lies under `point` (a picture, a checkbox, a table control, text), and
    // the same for where the pointer rests now (after an edit moved things under it).
    void updatePointerCursor(QPointF point, bool onCheckbox);
    void refreshPointerCursor();
    void scheduleCodeHighlighting();
    // Runs a scheduled highlighting pass now (a view about to be pictured or printed).
    void flushCodeHighlighting() {  // test seam
        if (highlightTimer_->isActive()) {
            highlightTimer_->stop();
            highlightCode();
        }
    }
    // Code block ids, fonts and styles after an edit of `dirty` (none: the whole text).
    void normalizeCodeBlocks(std::optional<markdown::TextRange> dirty = std::nullopt);
    static void resetCursorRectsInAllWindows();

    // The document's layout (tables as grids).
    MarkdownDocumentLayout* gridLayout() const;

    // Geometry helpers in viewport coordinates of the document.
    QRectF rangeRect(markdown::TextRange range) const;
    // The bounding rectangle of the glyphs of `range`, line by line (not whole blocks); the whole note is laid
    // out first, so a range beyond what a long note has filled in yet is measured too.
    QRectF glyphBounds(markdown::TextRange range);
    // Scrolls so that the lines of `range` are on screen (as many as fit, from its first).
    void scrollRangeIntoView(markdown::TextRange range);
    // Briefly highlights `range` where it now stands on screen (after a move to a heading or footnote).
    void showFindIndicator(markdown::TextRange range);

    // MarkdownTableDrawingView
    bool isEditingSurface() const override { return !isPDFExportView; }
    double tableEmphasis(const QString& tableID) const override;
    QRectF bounds() const override;
    std::optional<double> windowBackingScale() const override;
    bool isDarkAppearance() const override;

    markdown::MarkdownCommandTextView& commandView();

    // Restyles the document for the current light or dark appearance (outside the history).
    void refreshAppearance();
    // Scales every font from its base size (outside the history and the Markdown).
    void applyReadingZoom(double scale, bool force = false);

signals:
    void markdownEdited();          // after every committed edit (not during a composition)
    void selectionRangeChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    QMimeData* createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData* source) override;
    // An image drag's answer: copy when a file has an image extension or bitmap data comes along, refused
    // for other files, none for drags that carry neither (the text view answers those).
    static std::optional<bool> acceptsImageDrag(const QMimeData& data);
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // A click (no drag, no selection) on a web link opens it with the desktop's handler; anchors of this
    // note and links to local files are followed on the press.
    void mouseReleaseEvent(QMouseEvent* event) override;
    // The left press offered to the view's own targets in turn (block boundaries, callouts, rendered
    // extensions, links, double-click source editing, images, table controls, tasks); false when none took it.
    bool dispatchLeftMouseDown(QMouseEvent* event, int clickCount);
    // A press within 3 points of a task's checkbox: the task is toggled through `taskToggleHandler`.
    bool toggleTaskAtCheckbox(QPointF point);
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void windowChanged();  // shown in a window or taken out of it
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

public:
    // The context menu for a secondary click at `position` (viewport coordinates): cut, copy, paste and paste
    // as plain text; "edit source" on a block kept as source or an inline token; the row, column and table
    // commands when the caret is in a table (a click into a cell puts it there, unless the click is inside
    // the selection, which stays). The caller owns the menu.
    QMenu* makeContextMenu(QPoint position);
    // The character drawn under `point` (viewport coordinates); where no character's box holds it (past the
    // end of a line, in a margin), the insertion index there.
    qsizetype characterIndexUnderPoint(QPointF point) const;
    // The menu of the source block at `index` ("markdown.content.menu": edit, cut, copy, delete; a callout's
    // body offers its colours instead of edit), or nullptr when no source block is there. Building it selects
    // the block, or puts the caret at the callout body's start. The caller owns the menu.
    QMenu* blockContentMenu(qsizetype index);
    // Puts the Markdown of the source block at `index` on the clipboard, as Markdown and as plain text.
    void copyMarkdownContent(qsizetype index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class MarkdownTextViewCommands;
    friend class MarkdownBoundaryOverlay;
    struct Snapshot {
        markdown::TextRange selection;
        markdown::Attributes typing;
        std::optional<MarkdownBlockBoundaryCaret> caret;
    };
    struct Step {
        qsizetype location = 0;
        markdown::AttributedText removed;
        markdown::AttributedText inserted;
    };
    class EditCommand;

    Snapshot snapshot() const;
    void restore(const Snapshot& state);
    void applySteps(const std::vector<Step>& steps, bool forward);
    void applyReplacement(markdown::TextRange range, const markdown::AttributedText& replacement);
    // Replaces the QTextDocument's content with text_, a long one a piece at a time.
    void writeWholeDocument();
    void fillPreparedDocument(bool whole);
    void didFinishPreparingDocument();
    // Runs `edit` as plain typing: one coalesced step of the history.
    void recordTyping(const std::function<void()>& edit, bool mergeable);
    void systemInsertText(const QString& text, markdown::TextRange range);
    void systemDelete(markdown::TextRange range);
    markdown::TextRange clampedRange(markdown::TextRange range) const;
    // The character the caret's block is read from: the caret's own, or at the end of a text that does not
    // end with a line break, the last one (the caret is then still in the last paragraph).
    qsizetype blockReference(qsizetype location) const;
    void postEditRefresh();
    void selectionDidChange();
    void updateTypingAttributesFromSelection();
    bool handleKey(QKeyEvent* event);
    bool insertNewlineInList(markdown::MarkdownBlockKind kind, qsizetype itemIndex);
    bool pasteIntoTable(const QString& text);
    bool isEditAllowed(markdown::TextRange range, const std::optional<QString>& replacement);
    void handleDroppedURLs(const QList<QUrl>& urls);
    // One file after another: each waits for the import before it, and the next follows the image inserted.
    void importDroppedImages(QList<QUrl> urls, std::optional<QUrl> document);
    void paintDecorations(QPainter& painter);
    void paintCheckboxes(QPainter& painter);
    // Decoration geometry in viewport coordinates, for the paragraphs within `within`.
    std::vector<QRectF> taskOwnerRects(markdown::TextRange within) const;
    std::vector<QRectF> quoteBarRects(markdown::TextRange within) const;
public:
    // One rule under the last line of each heading of level 1 or 2 (viewport coordinates).
    std::vector<QRectF> headingRuleRects(markdown::TextRange within) const;
private:
    std::vector<std::pair<markdown::TextRange, QRectF>> calloutFrames(std::optional<markdown::TextRange> within = std::nullopt) const;
    std::vector<std::pair<markdown::TextRange, QRectF>> codeFrames(std::optional<markdown::TextRange> within = std::nullopt) const;
    QPointF documentOffset() const;
    // The displayed frame of the attachment character at `index` (viewport coordinates), standing on its line.
    std::optional<QRectF> attachmentFrame(qsizetype index) const;
    // A display formula's frame: its picture's, or its paragraph's while it has no picture.
    QRectF formulaFrame(const QTextBlock& block) const;
    // A table's frame: the union of its cells' boxes.
    QRectF tableFrame(markdown::TextRange table) const;
    QString localized(const QString& key) const;
    std::optional<markdown::TextRange> sourceBlockRange(qsizetype index) const;

    markdown::AttributedText text_;
    // Writes `text_` as Markdown after each edit, again only around what the edit changed.
    mutable markdown::MarkdownCodec::IncrementalWriter writer_;
    markdown::MarkdownCodec::NoteConventions noteConventions_;
    markdown::MarkdownCodec::ChangedSpan editedSinceRefresh_;  // text replaced since the last post-edit pass
    markdown::Attributes typingAttributes_;
    std::optional<QUrl> documentURL_;
    std::optional<MarkdownBlockBoundaryCaret> blockBoundaryCaret_;
    bool blinkVisible_ = true;
    QTimer* blinkTimer_ = nullptr;
    // The task hover: the bar shown, the task waiting for the delay and the pointer over it.
    void showTaskActionBar(const TaskParagraph& task);
    QPointer<QWidget> taskActionBar_;
    std::optional<int> pendingTaskLocation_;
    std::optional<QPointF> pendingTaskPoint_;
    QTimer* taskHoverTimer_ = nullptr;
    void scheduleBlockBackgroundButtons();
    void updateBlockBackgroundButtons();
    QTimer* blockControlsTimer_ = nullptr;
    std::map<qsizetype, QPointer<QToolButton>> backgroundButtons_;
    std::map<QString, QPointer<MarkdownBlockActionButton>> blockViewingButtons_;
    std::map<QString, QPointer<markdown::MarkdownCodeCopyButton>> codeCopyButtons_;
    QPointer<MarkdownFindIndicator> findIndicator_;
    void dismissBlockPreview();
    QUndoStack undoStack_;
    int coalescingGeneration_ = 0;
    std::vector<Step>* recording_ = nullptr;
    int applyingDepth_ = 0;         // our own edits of the QTextDocument under way
    bool styledDark_ = false;       // the appearance the document's colours were last given for
    // The text with its colours for the current appearance (label colours of the other one swapped).
    markdown::AttributedText restyledForCurrentAppearance(const markdown::AttributedText& text) const;
    std::unique_ptr<markdown::MarkdownDocument::ProgressiveWrite> filling_;  // the rest of text_ still to go in
    QTimer* fillTimer_ = nullptr;
    bool fillingNow_ = false;
    bool settingSelection_ = false;  // a selection set by the view itself
    QString preedit_;
    markdown::TextRange lastSelection_;
    std::optional<markdown::TextRange> dirtyRange_;  // text changed since the last change notification
    QString codeHighlightSignature_;
    QTimer* highlightTimer_ = nullptr;
    bool codeTouched_ = true;
    void clearCodeHighlightColours();
    void relayoutHighlightedBlocks(const std::set<int>& touched);
    QString currentCodeHighlightSignature() const;
    void highlightCode();
    struct TableFade {
        double from = 0, to = 0, start = 0;
    };
    RelayOwnerCompletionMenu* ownerCompletionController_ = nullptr;  // a child, made on first use
    bool handleOwnerCompletionKey(int key, Qt::KeyboardModifiers modifiers);
    std::set<QString> enabledOwners() const;
    static std::optional<QJsonObject> imageImportJob(const QUrl& imageURL);
    std::optional<double> imageContentWidth(double viewWidth) const;
    bool fitImageAttachment(markdown::MarkdownAttachment& attachment, double contentWidth) const;
    void fitImages(double contentWidth);
    QHash<QUrl, QString> importImageVersions_;
    QSet<QUrl> completedImportedImages_;
    void loadLargeNoteSource(const QString& markdown);
    void setLargeNoteSource(bool shown);
    void placeLargeNoteNotice();
    bool largeNoteSource_ = false;
    bool loadingLargeNoteSource_ = false;
    QLabel* largeNoteNotice_ = nullptr;
    MarkdownImageJobWatcher* imageJobs_ = nullptr;
    bool imageFollowScheduled_ = false;
    // The note's local pictures, each once.
    QList<QUrl> importedImageURLs() const;
    // Hands the note's pictures to the watcher on the next turn (after an edit, a load, a show); `afresh`
    // reads every job again even when the pictures did not change.
    void scheduleImageFollow(bool afresh);
    void followImportedImages(bool afresh);
    void stopFollowingImportedImages();
    void applyImageJobUpdates(const std::vector<MarkdownImageJobWatcher::Update>& updates);
    QTimer* imageRefitTimer_ = nullptr;
    double scheduledImageWidth_ = 0;  // the width the waiting or last re-fit is for
    std::map<QString, TableFade> tableFades_;
    QTimer* tableFadeTimer_ = nullptr;
    std::optional<TableIndexRange> selectedTableRows_, selectedTableColumns_;
    double now() const;
    void refreshTableHeaderFonts(std::optional<markdown::TextRange> within = std::nullopt);
    // Table cells take the line height and the top and bottom padding of the reading zoom.
    void applyTableMetricsForZoom();
    std::optional<QPointF> linkPressPoint_;  // where a left click that may follow a link went down
    std::unique_ptr<MarkdownTextViewCommands> commands_;
    QPointer<MarkdownBoundaryOverlay> overlay_;
};

}  // namespace tessaril::ui::editor
