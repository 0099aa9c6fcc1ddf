#pragma once

// The Files page: the current vault folder's subfolders and files in the chosen order (a sort field and
// direction, or the user's manual order, loaded from and saved to the store), shown by the virtualised browser
// as tiles or rows with their cached pictures; selection by click, Ctrl/Shift, arrow keys and marquee; Return
// renames in place, Delete and Ctrl+Backspace move the selection to the trash, a double click opens; reorder
// drops between entries and drops of files from other applications; the page's context menus with Open With;
// the header row (breadcrumb or filter summary, trash, import status) and the favourite heart on picture tiles.
// Everything runs on the main thread; the vault is changed only through the shell.

#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/browser/BrowserDragDrop.hpp"
#include "ui/browser/BrowserDragPreviews.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "ui/browser/OpenWithCache.hpp"
#include "ui/files/FilesPageValues.hpp"
#include "ui/window/PageViews.hpp"

class QDialog;
class QVariantAnimation;

class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QTimer;
class QVariantAnimation;
class QToolButton;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
}

namespace tessaril::ui::browser {
class BrowserInfoCard;
class BrowserInlineRenameField;
class BrowserInlineRenameView;
class ContentViewportEdgeFade;
class QuickFavoriteButton;
class BrowserThumbnails;
class FileBrowserListHeader;
class VirtualFileBrowser;
}  // namespace tessaril::ui::browser

namespace tessaril::ui::files {

class FileSortMenuControl;
class FilesHeaderRow;
class TagFilterInlinePanel;
class ViewModeMenuControl;

// Files dropped onto a tag of the tag panel, waiting for the user's confirmation.
struct PendingQuickTagDrop {
    std::string tagID;
    std::string tagName;
    std::vector<std::string> itemIDs;  // the dropped files, in drag order
    bool operator==(const PendingQuickTagDrop&) const = default;
};
// "files.confirmAddTag" with the number of files and the tag's name.
std::string quickTagConfirmationTitle(const PendingQuickTagDrop& drop);
// Whether a meaning may be copied: some non-blank text and at most 256 characters (grapheme clusters).
bool meaningCanBeCopied(const std::string& meaning);
// The tooltip of "复制我的定义": the length is checked before the blankness.
std::string meaningCopyTooltipKey(const std::string& meaning);

class FilesGalleryView final : public QWidget, public PageActivity {
    Q_OBJECT
public:
    FilesGalleryView(AppShellState& shell, FilesPageState& state, QWidget* parent = nullptr);
    ~FilesGalleryView() override;

    void setPageActive(bool active) override;

    // Ordering.
    bool usesManualOrder() const;
    bool isManualOrderLoading() const;
    int manualOrderLoadRuns() const { return manualOrderLoadGeneration_; }  // test seam
    // What the listed folders' sizes are loaded again on: the current folder, every folder path, and every
    // item's id, path and size, each list sorted, joined by U+001F. The listing's order is not part of it.
    std::string folderSizeTaskKey() const;
    const std::vector<VisibleEntry>& visibleEntries();
    // The memo behind `visibleEntries`.
    const BrowserOrderCache& orderCache() const { return orderCache_; }  // test seam
    std::vector<std::string> visibleSelectionIDs();
    // The ids of the listing's files in their sorted order: what the detail page steps through.
    std::vector<std::string> sortedFileIDs();
    browser::BrowserSelection& selection() { return selection_; }  // test seam
    browser::VirtualFileBrowser* browserView() const { return browser_; }  // test seam

    // Manual order.
    void loadManualOrder();
    bool handleReorderDrop(const std::vector<std::string>& draggedPaths, const std::string& targetPath, bool before);
    const std::optional<std::string>& manualOrderError() const { return manualOrderError_; }  // test seam
    bool isSavingManualOrder() const { return isSavingManualOrder_; }  // test seam
    // What the manual-order load follows: the folder, the sort field and the set of listed children (not
    // their order). A change starts the load again.
    std::string listingTaskKey();
    // The browser's identity: the folder, the item filters and the sort. A change starts the browser afresh
    // (back to its top); the view mode is not part of it.
    std::string listingContextKey() const;

    // Selection, rename, trash, open.
    // Shift extends the selection from its anchor, Ctrl toggles the entry; no modifiers select it alone.
    void selectEntry(const std::string& selectionID, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // A click on empty space (of the browser or the header row): nothing selected.
    void clearSelection();
    void beginInlineRename(const std::string& selectionID);
    void commitInlineRename();
    void cancelInlineRename();
    const std::optional<std::string>& inlineRenameID() const { return inlineRenameID_; }  // test seam
    browser::BrowserInlineRenameField* renameField() const { return renameField_; }  // test seam
    browser::BrowserInlineRenameView* renameView() const { return renameView_; }  // test seam
    browser::ContentViewportEdgeFade* edgeFade() const { return edgeFade_; }  // test seam
    // The heart over the tile of the hovered file (else of the active one) while that tile shows its picture.
    void moveSelectionToTrash();
    void openEntry(const VisibleEntry& entry);
    // The external drop: file URLs import into the current folder; image data without a file is written
    // into a private staging folder first. False when refused.
    bool acceptExternalDrop(const QMimeData& data);
    // Drags of listed entries. The drag of the entry at `index` carries the selection when that entry is
    // selected, else the entry alone; prepareDrag fills the page's drag session and returns the drag's data
    // (the file URL of the entry under the pointer and the managed-items marker), or null when the entry has no
    // file or its picture cannot be made (then no app drag is under way either). The preview is a stack of up to three pictures with a count badge from two entries on.
    std::unique_ptr<QMimeData> prepareDrag(int index);
    QPixmap dragPreview(int index, int count);
    const browser::BrowserDragSession& dragSession() const { return dragSession_; }  // test seam
    // The images of the page's own drag as the drop host keeps them: shrunk and faded while files only hover
    // over the tag panel, as they were elsewhere (page coordinates). The live drag keeps the pixmap it began
    // with: Qt fixes it when the drag starts.
    const browser::BrowserDragPreviews& dragPreviews() const { return dragPreviews_; }  // test seam
    const std::vector<browser::BrowserDraggingItem>& draggingItems() const {  // test seam
        return draggingItems_;
    }
    // Where the drag's image sits from the pointer: its top left is the pointer less this.
    QPoint dragHotSpot() const { return dragHotSpot_; }  // test seam
    // Internal drops: into a folder (moved by the shell; the selection empties), and whether a folder may take
    // the dragged entries.
    bool handleFolderDrop(const std::vector<std::string>& paths, const std::string& folderPath);
    bool canMoveDroppedPaths(const std::vector<std::string>& paths, const std::string& folderPath) const;
    // The hover state of an internal drag over the page.
    const std::optional<std::string>& dropTargetFolder() const { return dropTargetFolder_; }  // test seam
    const std::optional<browser::BrowserReorderTarget>& reorderTarget() const {  // test seam
        return reorderTarget_;
    }
    ReorderGap reorderGap();
    // The sideways shift a tile is drawn with now: it eases over 0.18 s to the shift of the gap being shown.
    int displayedShift(const std::string& selectionID) const;
    // Information cards: toggles the card of an entry (with a multiple selection that holds it, the cards of
    // the whole selection); open cards follow their tiles.
    void showInfo(const browser::BrowserInfoTarget& target);
    std::vector<browser::BrowserInfoCard*> infoCards() const { return infoCards_; }  // test seam
    // A card's close button: removes every card of that entry, the others keep their order.
    void closeInfoCard(const std::string& selectionID);
    // The menus of a file, a folder and the page background (built at the moment of the right click).
    void populateFileMenu(const VaultItem& item, QMenu& menu);
    void populateFolderMenu(const std::string& path, QMenu& menu);
    void populateBackgroundMenu(QMenu& menu);
    void appendOpenWithMenu(const VaultItem& item, QMenu& menu);
    const OpenWithCache& openWithCache() const { return openWithCache_; }  // test seam
    // The tag and meaning commands for `targets` (evaluated when a command runs); the copy commands need
    // the clicked item of a single-file menu.
    void appendMetadataCommands(QMenu& menu, std::function<std::vector<std::string>()> targets,
                                const std::optional<VaultItem>& item);
    // The context menu of an entry (none: the page menu), built as a right click builds it.
    std::unique_ptr<QMenu> contextMenu(std::optional<std::string> selectionID);
    // The managed paths of the selection: folders first, then files, each in display order.
    std::vector<std::string> selectedManagedPaths();

    // Quick Look: of an entry from its menu (selects it alone unless part of a multiple selection), of the
    // active entry, and Space's toggle; arrows move the active entry and the preview follows.
    void quickLookEntry(const std::string& selectionID, bool isMultiSelection);
    void quickLookActiveEntry();
    void toggleQuickLookForActiveEntry();
    void moveActiveAndReveal(browser::BrowserArrow arrow);
    const std::optional<browser::BrowserRevealRequest>& revealRequest() const {  // test seam
        return revealRequest_;
    }

    // A click on the name of the only selected entry renames it after the double-click interval.
    void renameAfterClickDelay(const std::string& selectionID, int delayMilliseconds);
    bool hasPendingInlineRename() const;  // test seam
    // Selects and scrolls to the file the shell asks to show, once it is listed.
    void revealRequestedFile(const std::string& itemID);

    // The page's new-folder prompt: a name field pre-filled with the default name; its Create button makes the
    // folder in the folder shown at that moment.
    void beginNewFolder();
    void createFolderFromPrompt();
    QDialog* newFolderPrompt() const { return editPrompt_; }  // test seam
    // How far the tag panel is in: 0 closed … 1 open (it slides and fades between them).
    double tagPanelPresence() const { return tagPanelPresence_; }  // test seam

    // Tag drops onto the tag panel's chips, confirmed before anything is tagged.
    bool handleTagDrop(const std::vector<std::string>& itemIDs, const std::string& tagID);
    void confirmQuickTagDrop();
    void cancelQuickTagDrop();
    const std::optional<PendingQuickTagDrop>& pendingQuickTagDrop() const {  // test seam
        return pendingQuickTagDrop_;
    }
    const std::optional<std::string>& dropTargetTagID() const { return dropTargetTagID_; }  // test seam
    const std::optional<std::string>& flashingTagID() const { return flashingTagID_; }  // test seam
    QMessageBox* quickTagAlert() const { return quickTagAlert_; }  // test seam

    // Imports through the open panel (files, or one folder) into the current folder, and the phone popover.
    void presentImportPanel(bool folders);
    void presentPhoneImport();
    QFileDialog* importPanel() const { return importPanel_; }  // test seam
    ViewModeMenuControl* viewModeControl() const { return viewModeControl_; }  // test seam
    FileSortMenuControl* sortControl() const { return sortControl_; }  // test seam
    FilesHeaderRow* headerRow() const { return headerRow_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void startDrag(int index);
    bool isInternalDrag(const QMimeData* data) const;
    bool isOverTagPanel(const QPoint& pagePoint) const;
    void answerDrag(QDragMoveEvent* event);
    // Hit tests an internal drag at a point of the page; true when something would take the drop.
    bool updateInternalDrag(const QPoint& pagePoint);
    void clearDragTargets();
    std::map<std::string, std::string> pathsBySelectionID();
    void paintReorderGap(QPainter& painter, const QPoint& contentOffset);
    void listingChanged();
    void folderChanged();
    void handleKey(QKeyEvent* event);
    void paintCell(QPainter& painter, int index, const QRect& cell, bool hovered);
    // A file tile's artwork in `art`: painted when `painter` is given; its bounds (where the reading
    // decorations sit) either way, none while the tile shows the file's icon.
    std::optional<QRectF> fileArtwork(QPainter* painter, const VaultItem& item, const QRect& art);
    void placeRenameField();
    // Stops the picture loads of entries whose cells are no longer in view or listed.
    void keepShownThumbnails();
    // Where the rename field's top left corner goes for the entry in `cell` (viewport coordinates).
    QPoint renameFieldOrigin(const QRect& cell) const;
    void placeFavoriteButton();
    void layoutInfoCards();
    void showOrderError();
    void updateHeader();
    void showContextMenu(std::optional<int> index, const QPoint& globalPosition);
    void schedulePendingReveal();
    void updateTagHighlight();
    void updateTagPanel();
    void applyTagPanelPresence(double presence);
    void loadFolderSizesWhenChanged();
    void cancelPendingInlineRename();
    void selectionIDsChanged(const std::set<std::string>& before);
    std::optional<VisibleEntry> entryWithID(const std::string& selectionID);
    // The position of a listed entry (none when it is not listed), from a map built once per listing.
    std::optional<int> listedIndex(const std::string& selectionID);
    void saveManualOrder(std::vector<std::string> movingRun, std::string folder, std::string targetPath, bool before,
                         std::optional<std::vector<std::string>> baseline, FileBrowserSortField previousField,
                         BrowserSortDirection previousDirection);

    AppShellState& shell_;
    QPointer<AppShellState> shellGuard_;  // the shell may go first when the window closes
    FilesPageState& state_;
    // The Open With choices of right-clicked files, asked of the desktop at most once a minute per file version.
    OpenWithCache openWithCache_;
    // The listing is read many times per update. Its inputs (the shell's published state, the page state, the
    // manual order) are gathered again only after a published change or a refresh marked them dirty, and the
    // order cache then sorts only the lists whose inputs really differ from the last ones.
    BrowserOrderCache orderCache_;
    const std::vector<VisibleEntry>* listing_ = nullptr;
    bool listingDirty_ = true;
    std::optional<std::unordered_map<std::string, int>> listingPositions_;
    browser::BrowserSelection selection_;
    browser::VirtualFileBrowser* browser_ = nullptr;
    browser::BrowserThumbnails* thumbnails_ = nullptr;
    FilesHeaderRow* headerRow_ = nullptr;
    ViewModeMenuControl* viewModeControl_ = nullptr;
    FileSortMenuControl* sortControl_ = nullptr;
    TagFilterInlinePanel* tagPanel_ = nullptr;
    QVariantAnimation* tagPanelMotion_ = nullptr;
    double tagPanelPresence_ = 0;  // 0 closed … 1 open, while it slides in or out
    browser::FileBrowserListHeader* listHeader_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyMessage_ = nullptr;
    QWidget* emptyFilterSymbol_ = nullptr;
    QWidget* emptyFilesSymbol_ = nullptr;
    QWidget* loading_ = nullptr;
    QLabel* loadingLabel_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    std::string listingTaskKey_;
    std::string listingContextKey_;
    browser::ContentViewportEdgeFade* edgeFade_ = nullptr;
    browser::BrowserInlineRenameView* renameView_ = nullptr;
    browser::BrowserInlineRenameField* renameField_ = nullptr;
    browser::QuickFavoriteButton* favoriteButton_ = nullptr;
    std::optional<std::string> favoriteItemID_;
    QPointer<QMessageBox> orderAlert_;
    bool isActive_ = true;
    int columns_ = 1;
    std::string listedDirectory_;
    std::string folderSizeKey_;
    std::vector<browser::BrowserInfoCard*> infoCards_;

    std::map<std::string, double> manualOrderRanks_;
    std::optional<std::string> manualOrderLoadedDirectory_;
    std::optional<std::vector<std::string>> manualOrderOverridePaths_;
    bool isSavingManualOrder_ = false;
    std::optional<std::string> manualOrderError_;
    int manualOrderLoadGeneration_ = 0;
    // Saves started per folder, and the folder of the save in flight: a load of a folder begun before or
    // during a save of that same folder never undoes it; other folders' loads are not held back.
    std::map<std::string, int> manualOrderSaveGenerations_;
    std::string manualOrderSavingFolder_;

    browser::BrowserDragSession dragSession_;
    void followDragPreviews(const QPointF& pointer);
    // The page's drag images as they now are, handed to the drag's image on screen.
    void handDragImages(const QPointF& pointer);
    browser::BrowserDragPreviews dragPreviews_;
    std::vector<browser::BrowserDraggingItem> draggingItems_;  // the one image of the page's drag
    QPixmap dragImage_;
    QPoint dragHotSpot_;
    int dragSequenceNumber_ = 0;
    QPointF lastDragPointer_;
    std::optional<std::string> dropTargetFolder_;
    std::optional<browser::BrowserReorderTarget> reorderTarget_;
    ReorderGap shownGap_;  // the marker and shifts being drawn
    ReorderGap previousGap_;  // the shifts the tiles ease away from
    double gapProgress_ = 1;
    QVariantAnimation* gapAnimation_ = nullptr;
    void setShownGap(ReorderGap gap);

    std::optional<std::string> inlineRenameID_;
    QString inlineRenameDraft_;
    QTimer* pendingInlineRename_ = nullptr;
    std::optional<std::string> pendingInlineRenameID_;
    std::optional<browser::BrowserRevealRequest> revealRequest_;

    std::optional<std::string> dropTargetTagID_;
    std::optional<PendingQuickTagDrop> pendingQuickTagDrop_;
    std::optional<std::string> flashingTagID_;
    QPointer<QMessageBox> quickTagAlert_;
    QPointer<QWidget> phonePopover_;
    QPointer<QFileDialog> importPanel_;
    QPointer<QDialog> editPrompt_;
    QString editDraft_;
};

void registerFilesPage();

}  // namespace tessaril::ui::files
