#pragma once

// The Files page's part of the window's top bar and the tag panel it opens: the three item-filter buttons
// (favourites only, the last seven days, the tag panel), the inline panel of tag chips in a wrapping flow,
// and the creation control with its menu (new folder through a prompt, new Markdown note). The filters live
// in the shell's search facet; these views only read and toggle them. Main thread only.

#include <QAbstractButton>
#include <QDialog>
#include <QLayout>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace tessaril {
class AppShellState;
struct PhoneTransferSnapshot;
}

namespace tessaril::ui {
class ControlGroupFade;
}

namespace tessaril::ui::files {

// The open panel whose choice is imported into `folder`: files, one folder, or (both allowed) any files and
// folders together; nothing without a vault, and the status "文件库尚未就绪，请稍后重试" when the vault is gone
// by the time the choice is made.
QFileDialog* presentAddToVaultPanel(AppShellState& shell, bool files, bool folders, const std::string& folder,
                                    QWidget* parent);
// The phone-import popover for `directory` (none: the dated folder of the month), its top edge centred on
// `globalTop`.
QWidget* presentPhoneImportPopover(AppShellState& shell, QWidget* anchor, const QPoint& globalTop,
                                   std::optional<std::string> directory);
// Opens the relay creation dialog (nothing while a relay is being created).
void presentRelayCreation(AppShellState& shell);
// An 18 × 18 menu icon of a symbol, tinted for the current look.
QIcon filesMenuIcon(const char* symbol);
// The top bar's own drawn glyphs ("plus.circle", "square.and.pencil", "folder.badge.plus").
QIcon toolbarGlyphIcon(const QString& glyph);

// The count badge's text: nothing below 1, the count below 100, "99+" from 100 on.
QString countBadgeText(int count);

// True while the tag button flips the tag panel open or shut: the panel then eases in or out (0.22 s), where
// other changes of the flag (showing a tag's files) show or hide it at once.
bool isTagPanelChangeAnimated();
// The phone batches the phone-import button counts: those still being transferred.
int transferringPhoneBatchCount(const std::vector<PhoneTransferSnapshot>& transfers);

// The wrapping flow of the tag chips: rows filled left to right with `spacing` between chips and rows; a
// chip never shrinks, and one wider than the row keeps a row of its own.
QSize flowSizeThatFits(const std::vector<QSize>& sizes, int spacing, std::optional<int> width);
std::vector<QRect> flowPlacement(const std::vector<QSize>& sizes, int spacing, const QRect& bounds);

class TagFilterFlowLayout final : public QLayout {
public:
    explicit TagFilterFlowLayout(QWidget* parent, int spacing = 8);
    ~TagFilterFlowLayout() override;
    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSize> sizes() const;
    std::vector<QLayoutItem*> items_;
    int gap_;
};

// A square top-bar button drawing one of the bar's glyphs, with the active fill and an optional count badge.
class FilterToolbarButton final : public QAbstractButton {
    Q_OBJECT
public:
    FilterToolbarButton(const QString& glyph, QWidget* parent);
    void setGlyph(const QString& glyph);
    void setActive(bool active);
    bool isActive() const { return active_; }  // test seam
    const QString& glyph() const { return glyph_; }  // test seam
    ~FilterToolbarButton() override;
    void setBadgeCount(int count);
    QSize sizeHint() const override { return {40, 40}; }
    // The count badge: a window-level overlay 4 points right of and above the square's top-right corner,
    // so it may reach past the button and its bar. Null while there is no window to lay it over.
    QWidget* badge() const { return badgeView_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void placeBadge();

    QString glyph_;
    bool active_ = false;
    bool hovered_ = false;
    int badge_ = 0;
    QPointer<QWidget> badgeView_;
};

// Favourites only, recent seven days and the tag panel's button, 132 points wide together.
class ItemFilterControls final : public QWidget {
    Q_OBJECT
public:
    // `forLinks`: the Links page's own filters rather than the Files page's.
    ItemFilterControls(AppShellState& shell, QWidget* parent, bool forLinks = false);
    void refresh();

private:
    AppShellState& shell_;
    bool forLinks_;
    FilterToolbarButton* favorites_;
    FilterToolbarButton* recent_;
    FilterToolbarButton* tags_;
};

// The panel of tag chips the tag button opens: a header with "manage tags", the chips, and "clear" while
// a tag is selected. A chip toggles its tag; it lights up while a drag hovers it.
class TagFilterInlinePanel final : public QWidget {
    Q_OBJECT
public:
    // `forLinks`: the Links page's tags and selection rather than the Files page's.
    TagFilterInlinePanel(AppShellState& shell, QWidget* parent, bool forLinks = false);
    void rebuild();
    void setDropTargetTagID(const std::optional<std::string>& tagID);
    // A chip lit for a moment after items were dropped on it.
    void setFlashTagID(const std::optional<std::string>& tagID);
    // The chips' frames in this panel's coordinates, by tag id.
    std::vector<std::pair<std::string, QRect>> chipFrames() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppShellState& shell_;
    QWidget* area_;
    TagFilterFlowLayout* flow_;
    QLabel* empty_;
    bool forLinks_;
    std::optional<std::string> dropTargetTagID_;
    std::optional<std::string> flashTagID_;
    QString textColoursKey_;  // the colours the texts were last given
    void restyleChips();
    void applyTextColours();
};

// The prompt for a new folder's name in the current folder.
class FilesNewFolderPrompt final : public QDialog {
    Q_OBJECT
public:
    FilesNewFolderPrompt(AppShellState& shell, QWidget* parent);
    QLineEdit* nameField() const { return name_; }
    // Creates the folder with the typed name in the shell's current folder and closes the prompt.
    void create();

private:
    AppShellState& shell_;
    QLineEdit* name_;
};

// The creation control of the Files and Links pages: its "plus.circle" in the secondary colour on a rounded fill
// (radius 9) that shows while the pointer is over it or its menu is open, and is clear otherwise. A click anywhere
// opens the menu given to attachMenu.
class VaultCreationMenuButton final : public QToolButton {
public:
    explicit VaultCreationMenuButton(QWidget* parent);
    void attachMenu(QMenu* menu);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setMenuOpen(bool open);
    bool hovered_ = false;
    bool menuOpen_ = false;
};

// The top bar's phone-import button of the Files and Links pages: titled "从手机导入" (its tooltip, accessible
// name and "toolbar." identifier), counting the phone batches still on their way in with its badge and its
// accessible value; it follows the phone-import model for as long as it lives.
FilterToolbarButton* makePhoneImportButton(QWidget* parent);

// The page's top-bar actions: the filter buttons and, while the search field is collapsed, the creation
// controls. 236 points wide, 132 with the search field expanded; the top bar tells it of the search field
// through its "searchExpanded" property.
class FilesPageActionsView final : public QWidget {
    Q_OBJECT
public:
    FilesPageActionsView(AppShellState& shell, bool searchExpanded, QWidget* parent);
    FilterToolbarButton* phoneImportButton() const { return phone_; }  // test seam
    QMenu* creationMenu() const { return menu_; }  // test seam
    FilesNewFolderPrompt* newFolderPrompt() const { return prompt_; }  // test seam
    void presentNewFolderPrompt();
    QWidget* creationControls() const { return creationGroup_; }  // test seam

protected:
    bool event(QEvent* event) override;

private:
    void refresh();
    void setSearchExpanded(bool expanded);
    AppShellState& shell_;
    ItemFilterControls* filters_;
    QWidget* creationGroup_ = nullptr;
    ControlGroupFade* creationFade_ = nullptr;
    bool searchExpanded_ = false;
    QToolButton* creation_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* newNote_ = nullptr;
    QAction* newRelay_ = nullptr;
    FilterToolbarButton* phone_ = nullptr;
    QPointer<QWidget> phonePopover_;
    FilesNewFolderPrompt* prompt_ = nullptr;
};

void registerFilesPageActions();

}  // namespace tessaril::ui::files
