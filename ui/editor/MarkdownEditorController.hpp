#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <optional>
#include <set>

#include "app/shell/ShellValues.hpp"
#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownExtensionCommands.hpp"
#include "markdown/model/MarkdownOutline.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

// The controller of the open note's editor: it derives from the text view's document and selection one
// `SelectionState` (where the caret is, which toolbar actions and inline marks apply, the status numbers),
// publishes it and the heading outline only when they changed, and runs the toolbar's commands as named undo
// steps of the text view. The text view is held weakly; without one every command does nothing. Main thread.
namespace tessaril::ui::editor {

class MarkdownNativeTextView;

// The fifteen insert and block actions, in display order.
enum class MarkdownToolbarAction {
    bulletList,
    orderedList,
    taskList,
    quote,
    codeBlock,
    callout,
    table,
    image,
    mermaid,
    mathInline,
    mathBlock,
    footnote,
    separator,
    link,
    source,
};
const std::vector<MarkdownToolbarAction>& allToolbarActions();
QString rawValue(MarkdownToolbarAction action);
// The action's symbol name, its toolbar title key and its menu title key; whether a divider precedes it.
QString toolbarSymbol(MarkdownToolbarAction action);
QString toolbarTitleKey(MarkdownToolbarAction action);
QString menuTitleKey(MarkdownToolbarAction action);
bool startsToolbarGroup(MarkdownToolbarAction action);

// Where the caret or selection is.
struct MarkdownEditingContext {
    enum class Kind { code, callout, unavailable, ordinary, boundary, object, mixedSelection, tableCell };
    Kind kind = Kind::unavailable;
    markdown::TextRange range;  // code: the block; callout: the paragraph
    markdown::TextRange body;   // callout: its body
    bool operator==(const MarkdownEditingContext&) const = default;
    std::set<MarkdownToolbarAction> availableActions() const;
};

// The numbers of the status line: line and column from 1, selected lines and characters (grapheme clusters).
struct MarkdownEditorStatus {
    int line = 1;
    int column = 1;
    int selectedLines = 0;
    int selectedCharacters = 0;
    bool operator==(const MarkdownEditorStatus&) const = default;
    static MarkdownEditorStatus make(const QString& text, markdown::TextRange selection);
    QString displayText() const;
};

class MarkdownEditorController final : public QObject, public markdown::MarkdownCommandEditor {
    Q_OBJECT
public:
    struct SelectionState {
        MarkdownEditingContext context;
        std::set<MarkdownToolbarAction> enabledActions;
        std::set<MarkdownToolbarAction> activeActions;
        std::set<markdown::MarkdownInlineMark> enabledMarks;
        bool canOrganize = false;
        markdown::MarkdownBlockKind blockKind = markdown::MarkdownBlockKind::paragraph;
        std::set<markdown::MarkdownInlineMark> marks;
        QString selectedText;
        std::optional<QString> selectedLink;
        std::optional<QString> selectedImagePath;
        QString selectedImageAlt;
        bool canUndo = false;
        bool canRedo = false;
        MarkdownEditorStatus status;
        bool operator==(const SelectionState&) const = default;
    };

    // Where an image flow started: the whole document, its selection and the note's address then.
    struct ImageInsertionTarget {
        markdown::AttributedText value;
        markdown::TextRange selection;
        std::optional<QUrl> documentURL;
    };

    explicit MarkdownEditorController(QObject* parent = nullptr);
    ~MarkdownEditorController() override;

    const SelectionState& selectionState() const { return selectionState_; }
    const QList<markdown::MarkdownOutlineEntry>& outlineEntries() const { return outlineEntries_; }
    MarkdownNativeTextView* attachedView() const { return view_; }

    // Called by the text view's host whenever it creates or updates the view.
    void attach(MarkdownNativeTextView* view);
    void refreshSelectionState();
    void scheduleSelectionRefresh();
    void refreshOutline();

    // The context of the selection; none in a hidden window or while another widget of the window has the
    // focus, unless `requiresFocus` is false (an image dropped or pasted into the view, which need not have
    // the focus).
    MarkdownEditingContext editingContext(bool requiresFocus = true) const;
    bool isActionActive(MarkdownToolbarAction action) const;
    bool canInsertBlockAtSelection() const override { return canInsertBlock(true); }
    bool canInsertBlock(bool requiresFocus) const;
    bool canApplyMark(markdown::MarkdownInlineMark mark) const;
    bool canOrganizeSelection() const;

    // ---- text tidying: the two ends of the hand-over to the tidying dialog
    // The shell's request holds plain text; the attributed note and selection it was made from travel with it,
    // so that the write-back lands only in the very note and selection the request came from.
    struct OrganizationHandOver {
        MarkdownOrganizationRequest request;
        markdown::AttributedText document;
        markdown::AttributedText selection;
    };
    // The request for the selection as it is now; none when tidying is not available there.
    std::optional<OrganizationHandOver> makeOrganizationRequest(const std::optional<std::filesystem::path>& documentURL) const;
    // Writes the tidied text over the request's range as one undo step, the caret after it. False, changing
    // nothing, when the note, its address, the range or the words are no longer those of the request.
    bool applyOrganizationResult(const std::string& tidied, const OrganizationHandOver& request);
    static bool rangeTouchesProtectedSource(markdown::TextRange range, const markdown::AttributedText& text);

    // ---- commands (each one named undo step; nothing when the context does not allow it)
    // Turns the paragraphs of the selection into the kind (paragraph turns lists and quotes back).
    void applyBlockKind(markdown::MarkdownBlockKind kind);
    void insertThematicBreak();
    // Flips the checked state of the task paragraph holding the character index (a checkbox click).
    void toggleTaskChecked(qsizetype index);
    // A table of `rows` rows (the header row included) and `columns` columns at the caret.
    void insertTable(int rows, int columns);
    void beginTableInsertion();
    void restoreTableInsertionSelection();
    void performTableAction(markdown::MarkdownTableAction action);
    void applyInlineMark(markdown::MarkdownInlineMark mark);
    // Switches the mark over the range, or in the typing attributes for a caret; no undo step, no refresh.
    static void toggleInlineMark(markdown::MarkdownInlineMark mark, markdown::TextRange range, MarkdownNativeTextView& view);
    // Puts a link to `destination` on the selection (retitled when `title` differs from it), or inserts the
    // linked title (else the destination) at the caret; the linked text is selected afterwards ("链接").
    void applyLink(const QString& title, const QString& destination);
    // Removes the link from the selection, or from the whole link run at the caret ("删除链接").
    void removeLink();
    // An image at the caret (or in place of the image the selection starts on); `alt` escaped for Markdown.
    // Answers whether the picture went in (false where no block may stand or the text is read-only).
    bool insertImage(const QString& destination, const QString& alt);
    // Deletes the image at the caret or the selection's start ("删除图片").
    void deleteSelectedImage();
    // The whole image run at the selection's start (the last character for a caret at the end), if any.
    static std::optional<markdown::TextRange> selectedImageRange(const MarkdownNativeTextView& view);
    // The target for the attached view's selection; none without a view or where no block may go. The
    // toolbar takes it before a picker or panel takes the focus.
    std::optional<ImageInsertionTarget> imageInsertionTarget() const;
    void undo();
    void redo();
    // Puts the selection back where an image flow started; false (the selection stays) when there is no
    // target or the note or its address changed since.
    bool restoreImageInsertionTarget(const std::optional<ImageInsertionTarget>& target);

    // MarkdownCommandEditor
    markdown::MarkdownCommandTextView* textView() const override;
    bool allowsToolbarAction(const QString& action) const override;
    bool isToolbarActionActive(const QString& action) const override;
    void unwrapContainerBlock() override;

    // The text of an image reference: `![alt](destination)` with the alternative text's brackets, backslashes
    // and line breaks escaped or folded.
    static QString imageMarkdown(const QString& destination, const QString& alt);

signals:
    void selectionStateChanged();
    void outlineChanged();

private:
    // Replaces `range` of the view's document by the Markdown `replacement` (parsed for editing) as one step.
    void replaceWithMarkdown(const QString& actionKey, markdown::TextRange range, const QString& replacement,
                             std::optional<qsizetype> caretInReplacement = std::nullopt, bool plainTyping = false);
    QString inlineMarkdownOfParagraph(markdown::TextRange paragraph) const;

    SelectionState selectionState_;
    QList<markdown::MarkdownOutlineEntry> outlineEntries_;
    bool isRefreshingSelectionState_ = false;
    bool selectionRefreshScheduled_ = false;
    bool outlineRefreshScheduled_ = false;
    QPointer<MarkdownNativeTextView> view_;
    std::optional<markdown::TextRange> tableInsertionSelection_;
};

}  // namespace tessaril::ui::editor
