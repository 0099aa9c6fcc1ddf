#pragma once

#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/editor/MarkdownEditorController.hpp"

class QAction;
class QLabel;
class QMenu;

namespace tessaril {
class AppShellState;
}
namespace tessaril::speech {
class DocumentSpeechReaderController;
}

// The note editor's toolbar: block style, inline marks, the adaptive row of the fifteen insert actions with
// its overflow menu, tidy, undo and redo, the save status and the PDF export. Everything reads the
// controller's published selection state; menu items run their action on the next event-loop turn.
namespace tessaril::ui::editor {

class MarkdownSaveStatusView;

// One entry of the link popover's list: a heading of the note ("#anchor") or another note (relative path).
struct MarkdownLinkSuggestion {
    QString title;
    QString destination;
    bool operator==(const MarkdownLinkSuggestion&) const = default;
};
// At most 12 suggestions for the typed address: the note's headings first, then the vault's other Markdown
// notes as paths relative to the open note. The open note itself is never offered.
std::vector<MarkdownLinkSuggestion> markdownLinkSuggestions(const QString& query,
                                                            const QList<markdown::MarkdownOutlineEntry>& outline,
                                                            const AppShellState& shell);

// The square icon button of every toolbar control (30 x 28, 60 x 28 for the PDF export). The four glyphs of
// the app's own ("tessaril.exportPDF", "tessaril.mathInline", "tessaril.mathBlock", "tessaril.organizeText")
// are painted here; every other symbol comes from the kit's table.
class MarkdownToolbarIconButton final : public QToolButton {
    Q_OBJECT
public:
    MarkdownToolbarIconButton(const QString& symbol, const QString& title, QWidget* parent = nullptr);
    // Tooltip and accessible name (the organise button is always named for what it does).
    void setTitle(const QString& title);
    void setActive(bool active);
    void setActionEnabled(bool enabled);
    bool isActive() const { return active_; }  // test seam
    bool isActionEnabled() const { return actionEnabled_; }  // test seam
    const QString& symbol() const { return symbol_; }  // test seam
    static int widthFor(const QString& symbol);
    // The highlight behind the button: 0.14 hovered and active, 0.06 hovered, 0.10 active, else none.
    static double highlightOpacity(bool hovered, bool enabled, bool active);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString symbol_;
    bool active_ = false;
    bool actionEnabled_ = true;
    bool hovered_ = false;
};

// The overflow menu's button: the "ellipsis" at 14 points in 30 x 28, the arrow cursor, and the shared hover
// highlight (the label colour at 10 %, radius 7).
class MarkdownOverflowButton final : public QToolButton {
    Q_OBJECT
public:
    explicit MarkdownOverflowButton(QWidget* parent = nullptr);
    bool isHovered() const { return hovered_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered_ = false;
};

// The block style button's label: the style's name and an 8-point semibold "chevron.down" 5 points after it,
// centred in at least 76 points; the whole rectangle takes presses.
class MarkdownBlockStyleButton final : public QToolButton {
    Q_OBJECT
public:
    explicit MarkdownBlockStyleButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Asked at each press: the menu opens only while this holds (the editor's live context, not the last
    // published one).
    std::function<bool()> mayOpen;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

// One row of the block style menu: a check mark for the current style and the style's name in the editor's
// own font for it, max(font size + 16, 32) high, a faint fill over the whole row while hovered. Rows take no
// keyboard focus. They sit in the menu's container (`parent`), 184 wide, 6 points inside it and 2 apart;
// choosing one closes `menu`.
class MarkdownBlockStyleMenuRow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kContainerWidth = 184;
    static constexpr int kContainerPadding = 6;
    static constexpr int kRowSpacing = 2;
    MarkdownBlockStyleMenuRow(QAction* action, QMenu* menu, QWidget* parent = nullptr);
    static int rowHeight(double fontSize);
    QAction* action() const { return action_; }
    // The size of the editor's font for the row's style, and that font as the row draws its title.
    double titleSize() const;
    QFont titleFont() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QAction* action_;
    QMenu* menu_;
    bool hovered_ = false;
};

// Paints the app's own glyphs (formula, tidy and PDF) centred in `rect` in `color`.
void paintEditorGlyph(QPainter& painter, const QRectF& rect, const QString& symbol, const QColor& color);

// The insert actions in one row: as many as the width allows in the fixed order, the rest in the overflow menu.
class MarkdownActionRow final : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownActionRow(QWidget* parent = nullptr);
    static double actionRowWidth(int visibleCount);
    static int visibleActionCount(double width);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int visibleCount() const { return visibleCount_; }  // test seam
    QToolButton* overflowButton() const { return overflow_; }
    MarkdownToolbarIconButton* button(MarkdownToolbarAction action) const;  // test seam
    // The actions of the overflow menu in order, with a null entry for each divider.
    std::vector<std::optional<MarkdownToolbarAction>> overflowEntries() const;
    void update(const MarkdownEditorController::SelectionState& state);
    std::function<void(MarkdownToolbarAction)> perform;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();
    void rebuildMenu();
    std::vector<MarkdownToolbarIconButton*> buttons_;
    QToolButton* overflow_ = nullptr;
    QMenu* menu_ = nullptr;
    int visibleCount_ = 15;
    std::vector<int> dividerXs_;
    MarkdownEditorController::SelectionState state_;
};

class MarkdownEditorToolbar final : public QWidget {
    Q_OBJECT
public:
    // `reader` is the shared read-aloud controller (none in hosts without reading).
    MarkdownEditorToolbar(AppShellState& shell, MarkdownEditorController& controller,
                          const speech::DocumentSpeechReaderController* reader, QWidget* parent = nullptr);

    std::function<void()> onOrganize;
    MarkdownActionRow* actionRow() const { return actionRow_; }  // test seam
    void perform(MarkdownToolbarAction action);
    // The table-size chooser, the link editor: shown as popups under the action row.
    QWidget* tablePopup() const { return tablePopup_; }  // test seam
    QWidget* linkPopup() const { return linkPopup_; }  // test seam
    void refresh();
    // Takes the reader again (or none) and refreshes; the host calls it whenever the reader's state changes.
    void setSpeechReader(const speech::DocumentSpeechReaderController* reader);
    // The new-document menu's button (the first control).
    QToolButton* newDocumentButton() const { return newDocument_; }  // test seam
    MarkdownToolbarIconButton* organizeButton() const { return organize_; }  // test seam
    MarkdownToolbarIconButton* deleteImageButton() const { return deleteImage_; }  // test seam
    MarkdownSaveStatusView* saveStatusView() const { return saveStatus_; }  // test seam
    // Closes the popovers when another note (or none) is shown.
    void closePopoversIfTheNoteChanged();
    // The tidy button's title and tooltip: why it is off, or its name when it may run.
    static QString organizeTitle(bool readingAloud, bool canOrganize, const QString& selectedText);

    // The image picker's two ways in: a file chosen in the open panel, or an image already in the vault. Both
    // import the image for the note and insert it where the flow started, unless the note or its document
    // changed meanwhile.
    void importImageFile();
    void insertVaultImage(const std::string& itemID);

    // Opens the relay creation dialog; installed by the app (the relay tools live beside the shell).
    static void setRelayCreationPresenter(std::function<void()> present);

    // As narrow as the row is with the insert group folded into its overflow menu, whatever width the group
    // was last fitted to.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The new-document menu's icons in the ink of the appearance shown (made again only when the ink changed).
    void updateNewDocumentIcons();
    // What an image flow captured when it started.
    struct ImageFlow {
        std::optional<std::string> noteID;
        std::optional<std::filesystem::path> documentURL;
        std::optional<MarkdownEditorController::ImageInsertionTarget> target;
    };
    std::optional<ImageFlow> captureImageFlow() const;
    static bool isStillTheNoteOf(const AppShellState& shell, const ImageFlow& flow);
    // Asks for the imported image's description, then inserts it where the flow started, if it still can. A
    // flow outlives the toolbar: it holds the shell and the controller, and ends once either is gone.
    static void describeAndInsertImage(QPointer<AppShellState> shell, QPointer<MarkdownEditorController> controller,
                                       const ImageFlow& flow, const std::string& destination);
    // The insert group takes what the other elements and the 12-point minimum space leave, and is only as wide
    // as the buttons that fit there; the rest goes to the space before the save status.
    void fitActionRow();
    void showTablePopup();
    void showImagePicker();
    void showLinkPopup();
    void exportPDF();
    static std::function<void()>& relayPresenter();

    AppShellState& shell_;
    MarkdownEditorController& controller_;
    const speech::DocumentSpeechReaderController* reader_ = nullptr;
    QToolButton* newDocument_ = nullptr;
    QAction* newNote_ = nullptr;
    QAction* newRelay_ = nullptr;
    QColor newDocumentInk_;  // the colour the new-document icons were drawn in
    MarkdownBlockStyleButton* blockStyle_ = nullptr;
    std::vector<QAction*> blockStyleActions_;  // the style menu's rows, in menu order
    std::vector<std::pair<markdown::MarkdownInlineMark, MarkdownToolbarIconButton*>> markButtons_;
    MarkdownActionRow* actionRow_ = nullptr;
    MarkdownToolbarIconButton* deleteImage_ = nullptr;
    MarkdownToolbarIconButton* organize_ = nullptr;
    MarkdownToolbarIconButton* undo_ = nullptr;
    MarkdownToolbarIconButton* redo_ = nullptr;
    MarkdownSaveStatusView* saveStatus_ = nullptr;
    MarkdownToolbarIconButton* pdf_ = nullptr;
    QPointer<QWidget> tablePopup_;
    // The size typed into the table chooser's fields: kept from one opening to the next, and across notes.
    int tableRows_ = 3, tableColumns_ = 3;
    std::pair<int, int> hoveredTableSize_{3, 3};
    std::optional<std::string> shownNoteID_;
    QPointer<QWidget> imagePicker_;
    QPointer<QWidget> linkPopup_;
};

}  // namespace tessaril::ui::editor
