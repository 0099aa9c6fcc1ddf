#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "vault/sharing/ShareRecords.hpp"
#include "vault/sharing/ShareTexts.hpp"
#include "vault/Records.hpp"

class QLineEdit;
class QMenu;
class QPushButton;
class QAbstractButton;
class QStackedWidget;
class QTabBar;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QComboBox;
class QCheckBox;
class QTimer;

namespace tessaril {
class AppShellState;
}

// The share pages: the Shares page with its package cards and the detail drawer, the create dialog, the
// QR code view, the copy buttons and the sharing submenu of file context menus. Widgets are found by their
// objectName ("shares.*"). Everything runs on the main thread; the shell's sharing facet does the work.
namespace tessaril::ui {
class LineLimitedText;
}

namespace tessaril::ui {

// MARK: Values the views share (pure)

// Live: "sharing" and before the expiry.
bool isShareLive(const SharePackageSummary& package, ShareTime now);
bool isShareExpired(const SharePackageSummary& package, ShareTime now);
// The copy is allowed while live and the link is an http(s) link.
bool canCopyShareInfo(const SharePackageSummary& package, const std::string& shareURL, ShareTime now);
// "share.clipboardPassword" (link, code) when a code is required and known, else "share.clipboardLink" (link).
std::string shareClipboardText(const SharePackageSummary& package, const std::string& shareURL);
// The card's copy refusal (a key's text), by precedence: expired, stopped, locked, no service.
std::string shareCopyRefusal(const SharePackageSummary& package, ShareTime now);
// The link line: the link while live and known, else the state's explanation.
std::string shareLinkText(const SharePackageSummary& package, const std::optional<std::string>& link, ShareTime now);

struct ShareCardStatus {
    std::string text;
    bool green = false;  // else orange
    std::optional<std::string> remaining;
    std::optional<std::string> pending;
};
ShareCardStatus shareCardStatus(const SharePackageSummary& package, bool hasAddress, std::size_t reviewCount,
                                ShareTime now);

struct SharePauseControl {
    std::string title;
    bool enabled = false;
    bool resumes = false;  // the action resumes (else it stops)
    std::string tooltip;
};
SharePauseControl sharePauseControl(const SharePackageSummary& package, ShareTime now);

// The create dialog's rules.
struct ShareSelectionMetrics {
    std::int64_t itemCount = 0;
    std::int64_t totalBytes = 0;
    int depth = 0;
};
std::optional<std::string> shareNameError(const std::string& name, const std::vector<SharePackageSummary>& packages);
std::optional<std::string> shareSelectionIssue(const ShareSelectionMetrics& metrics);
ShareSelectionMetrics shareSelectionMetrics(const std::vector<SharePackageNode>& previewRoots,
                                            const std::set<std::string>& selected,
                                            const std::vector<std::string>& directoryPaths,
                                            const std::vector<VaultItem>& items);
// The default name "share.defaultName" with the time, plus " 2", " 3", ... while a package has that name.
std::string defaultShareName(ShareTime now, const std::vector<SharePackageSummary>& packages);
// Pending paths without those inside another pending path.
std::set<std::string> outermostSharePaths(const std::vector<std::string>& paths);
// The vault paths of the root picker and the create dialog's browser (path, is a folder) in the order a file
// manager shows names, folder by folder ("Note 2" before "Note 10"); one entry per path.
void sortSharePickerEntries(std::vector<std::pair<std::string, bool>>& entries);

// Times in the app's locale and the current time zone: a medium date with a short time ("Dec 29, 2026,
// 3:04 PM"), the medium date alone, the short time alone.
std::string shareDateTimeText(ShareTime time);
std::string shareDateText(ShareTime time);
std::string shareTimeText(ShareTime time);

// MARK: QR code

// One pixel per module with a four-module quiet zone, level M over the UTF-8 bytes; nothing when it fails.
std::optional<QImage> shareQRImage(const std::string& value);

class ShareQRCodeView : public QWidget {
    Q_OBJECT
public:
    explicit ShareQRCodeView(QWidget* parent = nullptr);
    void setValue(const std::string& value);
    const std::string& value() const { return value_; }
    bool showsCode() const { return image_.has_value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string value_;
    std::optional<QImage> image_;
};

// MARK: Copy buttons

// Copies one value (a link or a code) as plain text and shows a check mark for 1.2 s; `label` is its
// tooltip and accessible name. Drawn in the kit's icon style (rounded hover and pressed background).
class ShareCopyButton : public KitButton {
    Q_OBJECT
public:
    ShareCopyButton(const QString& label, QWidget* parent = nullptr);
    void setValue(const QString& value) { value_ = value; }
    const QString& value() const { return value_; }  // test seam
    // A copy less than 1.2 s ago: the check mark, and "copied" as tooltip and accessible name.
    bool isCopied() const { return copies_ > 0; }  // test seam

private:
    void showCopied(bool copied);
    QString value_;
    QString label_;
    int copies_ = 0;  // copies whose 1.2 s have not ended; the first reset ends the feedback
};

// Copies the share information (filled or outlined); refuses while the link does not work.
class ShareCopyInfoButton : public QWidget {
    Q_OBJECT
public:
    ShareCopyInfoButton(bool outlined, QWidget* parent = nullptr);
    void setPackage(const SharePackageSummary& package, const std::string& shareURL);
    void click();
    bool isCopied() const { return copied_; }  // test seam
    // The time of the last click, which decided whether that click could copy.
    ShareTime lastClickTime() const { return clickTime_; }
    // The wall clock read at each click; the system clock when unset.
    std::function<ShareTime()> currentTime;
    std::function<void()> onAttempt;
    std::function<void()> onUnavailable;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(class QMouseEvent* event) override;
    void enterEvent(class QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool outlined_;
    bool copied_ = false;
    bool hovered_ = false;
    SharePackageSummary package_;
    std::string url_;
    ShareTime clickTime_{};
};

// MARK: Cards and the page

class SharePackageCard : public QWidget {
    Q_OBJECT
public:
    SharePackageCard(AppShellState& shell, QWidget* parent = nullptr);
    void update(const SharePackageSummary& package, bool selected, ShareTime now);
    const SharePackageSummary& package() const { return package_; }
    ShareCardStatus status() const { return status_; }  // test seam
    bool isHovered() const { return hovered_; }  // test seam
    // Whether the cover image is drawn (otherwise the live stack of the first roots).
    bool showsCover() const { return cover_.has_value(); }  // test seam
    // How many roots of the live stack have their thumbnail in memory.
    int liveThumbnailCount() const;  // test seam
    // The card's background: the selected fill wins over the hovered one.
    QColor backgroundColor() const;
    // The rounded shape the background is painted in and takes clicks in.
    QPainterPath backgroundShape() const;
    // The wall clock the copy button reads at each click.
    void setCurrentTime(std::function<ShareTime()> currentTime);
    std::function<void()> action;
    std::function<void()> onCopyAttempt;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(class QResizeEvent* event) override;
    void mouseReleaseEvent(class QMouseEvent* event) override;
    void enterEvent(class QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void loadCover();
    // The share thumbnail file of a root of the live stack, when the store can name one.
    QString thumbnailPath(const SharePackageNode& root) const;
    AppShellState& shell_;
    class ShareNodePictures* pictures_;
    SharePackageSummary package_;
    bool selected_ = false;
    bool hovered_ = false;
    ShareTime now_{};
    ShareCardStatus status_;
    ShareCopyInfoButton* copy_;
    std::optional<QImage> cover_;
    std::string coverKey_;
    bool coverRequested_ = false;
};

class SharePackageDrawer;

// A link on one line, cut in the middle when it does not fit, so both the address and the token's end stay in
// view; the whole link goes with its copy button and the QR code. Not selectable.
class ShareLinkText : public QLabel {
public:
    using QLabel::QLabel;
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

class ShareRootPicker;

// The sheet of the drawer's add button: the root picker of the drawer's package, or nothing once that package
// is gone. Esc and the close shortcut call onClose.
class ShareRootPickerSheet : public QWidget {
public:
    explicit ShareRootPickerSheet(QWidget* parent);
    std::function<void()> onClose;
    // Shows the picker of `package` (a fresh one when the package changes), or empties the sheet for none.
    void setPackage(AppShellState& shell, const SharePackageSummary* package);
    ShareRootPicker* picker() const { return picker_; }  // test seam

protected:
    void keyPressEvent(class QKeyEvent* event) override;

private:
    void close();
    ShareRootPicker* picker_ = nullptr;
    std::optional<std::string> packageID_;
};

// The Shares page: header, cards (or the empty state), the glass and the drawer. The 1 s ticker reads
// `clock` (FakeClock in tests; tick() redraws at once).
class SharePackagesPage : public QWidget {
    Q_OBJECT
public:
    SharePackagesPage(AppShellState& shell, const platform::Clock* clock, QWidget* parent = nullptr);
    void tick();
    void openDrawer(const std::string& packageID);
    void closeDrawer();
    std::optional<std::string> selectedID() const { return selectedID_; }  // test seam
    // Whether the glass is shown (or on its way in); it fades out a moment after the drawer closes.
    bool isGlassVisible() const;  // test seam
    // While the drawer slides or the glass fades.
    bool isAnimating() const;  // test seam
    SharePackageDrawer* drawer() const { return drawer_; }  // test seam
    // The drawer's width on a page `pageWidth` wide: 82 % of it, at most 620.
    static int drawerWidth(int pageWidth);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    const SharePackageSummary* findPackage(const std::string& id) const;
    void rebuild();
    // Hands each drawer action to the shell's sharing operation for the package `id`.
    void wireDrawer(const std::string& id);
    void layoutOverlay();
    void showPickerContent();
    QRect drawerFrame(bool open) const;
    void slideDrawer(const QRect& from, bool open);
    void fadeDrawer(bool in);
    void fadeGlass(bool in);
    AppShellState& shell_;
    const platform::Clock* clock_;
    QVBoxLayout* list_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* listHost_ = nullptr;
    QWidget* glass_ = nullptr;
    QGraphicsOpacityEffect* glassOpacity_ = nullptr;
    QPropertyAnimation* glassAnimation_ = nullptr;
    QPropertyAnimation* drawerAnimation_ = nullptr;
    QPropertyAnimation* drawerFade_ = nullptr;  // with reduce motion the drawer fades instead of sliding
    bool glassShown_ = false;
    int glassTransition_ = 0;  // raised by every open and close; a late glass step checks it
    SharePackageDrawer* drawer_ = nullptr;
    QTimer* ticker_ = nullptr;
    std::vector<SharePackageCard*> cards_;
    std::optional<std::string> selectedID_;
    std::optional<std::string> drawerPackageID_;
    ShareRootPickerSheet* pickerLayer_ = nullptr;
    bool isAddingRoots_ = false;  // the drawer's busy flag; nothing on the page sets it
};

// The drawer of one package.
// Where a dragged contents row would go: before or after the row under the pointer, as the index of the gap
// among the list's rows.
struct ShareOrderDropPreview {
    std::string sourceID;
    std::string targetID;
    bool insertAfter = false;
    int boundaryIndex = 0;
    std::vector<std::string> siblingIDs;
    bool operator==(const ShareOrderDropPreview&) const = default;
};

class SharePackageDrawer : public QWidget {
    Q_OBJECT
public:
    SharePackageDrawer(AppShellState& shell, QWidget* parent = nullptr);
    // The package as published: only the parts whose data changed are touched.
    void setPackage(const SharePackageSummary& package, ShareTime now);
    // The page's 1 s ticker: only what depends on the time (status, remaining time, what a live link allows).
    void setTime(ShareTime now);
    // The wall clock the copy button reads at each click.
    void setCurrentTime(std::function<ShareTime()> currentTime);
    // The page's busy flag: while it is set the add button rests.
    void setWorking(bool working);
    // The link text the page gives (the link, or a note why there is none) and the other packages' names;
    // both are read at the next setPackage or setTime. Only a text that begins "http://" or "https://" is a link.
    void setShareURL(std::string shareURL) { shareURL_ = std::move(shareURL); }
    void setExistingNames(std::vector<std::string> names) { existingNames_ = std::move(names); }
    const SharePackageSummary& package() const { return package_; }  // test seam
    void selectTab(int index);
    // The confirmation shown: "reset" or "delete" with its duration (reset only).
    void askReset(std::int64_t seconds);
    void askDelete();
    void askAutoApproval(const std::string& nodeID);
    // Whether the red outline and the bubble under the name field are shown.
    bool showsNameError() const;  // test seam
    // The name in place (the edit button shows the field): `beginRename` fills the field with the current
    // name; `commitRename` (Return or the save button) stores a valid, changed name and ends the editing, and
    // keeps an invalid one in the field with its error.
    void beginRename();
    void commitRename();
    bool isEditingName() const { return editingName_; }  // test seam
    // Back to how a drawer opens: the contents tab, the name not in editing, no confirmation.
    void resetViewState();
    // Drops of the contents list (node ids; `lowerHalf` places after the target). False when nothing moves.
    bool dropNode(const std::string& nodeID, const std::string& targetID, bool lowerHalf);
    // A drop on the contents list (viewport coordinates): moves the row whose drag started, `draggingNodeID`.
    bool handleContentsDrop(class QDropEvent* event);
    // The drag of a contents row: the row being dragged (set as its drag starts) and the drop preview.
    void beginContentsDrag(const std::string& nodeID);
    const std::optional<std::string>& draggingNodeID() const { return draggingNodeID_; }
    const std::optional<ShareOrderDropPreview>& orderDropPreview() const { return orderDropPreview_; }
    void setOrderDropPreview(std::optional<ShareOrderDropPreview> preview);
    // How far the content of a contents row stands from its place for the gap of the drop preview, as drawn now.
    double contentsRowShift(const std::string& nodeID) const;  // test seam
    // The link row as drawn: one line, cut in the middle when the link is wider than its room.
    QString shownLink() const;  // test seam
    void clearContentsDrag();
    // The ids of the rows of the open folder, in their order.
    std::vector<std::string> contentsSiblingIDs() const;
    // Takes a node out of the package (its file stays); previews a file node. Unknown ids do nothing.
    void removeNode(const std::string& nodeID);
    void quickLookNode(const std::string& nodeID);
    // The contents list shows one folder at a time: opening a folder (a folder id; others do nothing) and
    // going back up one level.
    void openFolder(const std::string& folderID);
    void leaveFolder();
    // A painted contents row without its share thumbnail asks for it here.
    void requestContentPicture(const QString& path);
    const std::vector<std::string>& openFolders() const { return folderIDs_; }  // test seam
    // Item data of a contents row (column 0; column 1 holds the size text): the node id, the up row's flag,
    // the folder flag, the files waiting at or below it and their note, the node's share thumbnail file and,
    // once read, its picture.
    enum ContentsRole {
        contentsIDRole = Qt::UserRole,
        contentsUpRole,
        contentsDirectoryRole,
        contentsPendingRole,
        contentsNoteRole,
        contentsPicturePathRole,
        contentsPictureRole,
    };
    // One callback per user action, each called once from the action; the page wires them to the shell.
    std::function<void()> onClose;
    std::function<void()> onAdd;
    std::function<void(const SharePackageNode&)> onRemove;
    // (parent folder id or none for the top level, moved id, target id, after the target)
    std::function<void(const std::optional<std::string>&, const std::string&, const std::string&, bool)> onReorder;
    std::function<void(const SharePackageNode&)> onQuickLook;
    std::function<void(const std::string& nodeID, bool autoShareUpdates)> onApprove;
    std::function<void()> onLoadReviews;
    std::function<void(const std::string& cleanedName)> onRename;
    std::function<void()> onStop;
    std::function<void()> onResume;
    std::function<void(double seconds)> onReset;
    std::function<void(bool required)> onSetPassword;
    std::function<void()> onDelete;
    std::function<void()> onLoadAccessEvents;
    // The package's share thumbnail of a node, when one exists (the page reads it through the shell).
    std::function<std::optional<std::filesystem::path>(const SharePackageNode&)> thumbnailURLForNode;
    // What the page passes in with the package, before `setPackage`: its files waiting for review and its
    // access history, as the shell published them.
    void setReviews(std::vector<ShareFileReview> reviews) { packageReviews_ = std::move(reviews); }
    void setAccessEvents(std::vector<SharePackageAccessEvent> events) { packageAccessEvents_ = std::move(events); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<ShareFileReview> packageReviews_;
    std::vector<SharePackageAccessEvent> packageAccessEvents_;
    std::optional<std::string> draggingNodeID_;
    std::optional<ShareOrderDropPreview> orderDropPreview_;
    struct ReviewRow {
        QWidget* widget = nullptr;
        class SharePendingLeading* leading = nullptr;
        QWidget* label = nullptr;  // the path over the reason
        LineLimitedText* path = nullptr;
        QLabel* reason = nullptr;
        QLabel* size = nullptr;
        SharePendingReviewEntry entry;
        QString picturePath;
    };
    void applyTime();
    // The problem with the typed name (the other packages' names count as taken), or none.
    std::optional<std::string> nameErrorText() const;
    void showNameError(const std::optional<std::string>& error);
    void showNameEditing(bool editing);
    void placeNameBubble();
    // The close button is the kit's 28-point icon button over a column that may be only 20 wide: it stands at
    // the column's trailing edge when the column is wider, else centred on it, and may reach past its sides.
    void placeCloseButton();
    // Gives the contents rows the share thumbnails that have been read (rows ask for theirs as they are
    // painted, so only rows on screen start reads).
    void updateContentPictures();
    // Lists the open folder again. A folder path that no longer resolves shows an empty level under the up
    // row, unless `clearInvalidPath` (the manifest changed), which goes back to the top level.
    void rebuildContents(bool clearInvalidPath = false);
    void updateReviews();
    void updateReviewPictures();
    void updateHistory();
    QWidget* makeReviewRow(const SharePendingReviewEntry& entry, ReviewRow& row);
    void showConfirmation(const QString& title, const QString& message, std::function<void()> confirm,
                          const QString& confirmTitle, bool confirmFirst);
    void showResetOptions();
    AppShellState& shell_;
    SharePackageSummary package_;
    ShareTime now_{};
    std::string shareURL_;
    std::vector<std::string> existingNames_;
    QLineEdit* name_;
    QLabel* nameLabel_;
    class QToolButton* renameButton_;
    class KitButton* saveName_;
    bool editingName_ = false;
    bool showPending_ = true;  // the next package given is shown anew (its loads run)
    class ShareNameValidationBubble* nameBubble_;
    class ShareFieldErrorOutline* nameOutline_;
    QLabel* status_;
    ShareLinkText* link_;
    ShareCopyButton* linkCopy_;
    QLabel* code_;
    ShareCopyButton* codeCopy_;
    QLabel* lockNote_;
    QWidget* rightColumn_ = nullptr;
    QWidget* closeSlot_ = nullptr;  // the close button's place in the right column
    class KitButton* close_ = nullptr;
    class KitButton* passwordSwitch_;
    ShareQRCodeView* qr_;
    ShareCopyInfoButton* copy_;
    class KitButton* add_ = nullptr;
    class KitButton* pause_;
    class KitButton* reset_;
    class SymbolView* resetChevron_;
    class QFrame* resetOptions_;
    class KitButton* delete_;
    class ShareContentTabBar* tabs_;
    QStackedWidget* pages_;
    QWidget* contentsPage_;
    QLabel* summary_;
    QLabel* contentsEmpty_;
    QTreeWidget* contents_;
    std::vector<std::string> folderIDs_;  // the open folder path, outermost first
    std::set<std::string> contentsPending_;  // the node ids waiting for review that the tree shows
    QWidget* reviews_;
    QLabel* reviewsEmpty_;
    std::map<std::string, ReviewRow> reviewRows_;  // by node id
    std::vector<std::string> reviewOrder_;
    QWidget* history_;
    QLabel* historyEmpty_;
    class ShareAccessHistoryList* historyList_;
    class ShareNodePictures* pictures_;
    QWidget* confirmation_ = nullptr;
};

// MARK: The create dialog

class ShareCreateDialog : public QWidget {
    Q_OBJECT
public:
    ShareCreateDialog(AppShellState& shell, QWidget* parent = nullptr);
    // The preview of the current selection (waits 0.12 s of quiet first; tests call it directly).
    void refreshPreview();
    void createPackage();
    void dismiss();
    void finish();
    std::optional<std::string> nameErrorText() const;
    std::optional<std::string> selectionIssue() const;
    ShareSelectionMetrics selectionMetrics() const;
    std::set<std::string> selectedPaths;
    std::set<std::string> excludedAutoPaths;
    std::vector<SharePackageNode> previewRoots;
    const std::optional<ShareCreationResult>& created() const { return created_; }  // test seam
    class ShareCreationContentBrowser* browser() const { return browser_; }  // test seam

private:
    void renderForm();
    // The chosen paths or the unticked images changed: the preview is built again after a moment of quiet.
    void selectionEdited();
    void showCreated();
    void applyCreationResult(std::optional<ShareCreationResult> result, std::exception_ptr error);
    AppShellState& shell_;
    QLineEdit* name_;
    QLabel* hint_;
    QLabel* counter_;
    QComboBox* expiration_;
    QCheckBox* password_;
    QLabel* contentsHeader_;
    QLabel* selectionIssue_;
    QLineEdit* search_;
    class ShareCreationContentBrowser* browser_;
    QLabel* error_;
    QAbstractButton* create_;
    QWidget* form_;
    QWidget* createdView_ = nullptr;
    QTimer* previewTimer_;
    std::optional<std::string> errorText_;
    std::optional<ShareCreationResult> created_;
    bool isCreating_ = false;
    int previewGeneration_ = 0;
    QPointer<QWidget> self_;
};

// MARK: Registration and the sharing menu

// The Shares page, its top-bar button and the create dialog's layer.
void registerSharePages();
// The sharing submenu for file context menus: AirDrop (disabled on Linux) and the local-network item.
QMenu* makeFileSharingMenu(AppShellState& shell, const std::vector<std::string>& paths, QWidget* parent);

}  // namespace tessaril::ui
