#pragma once

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/ShellValues.hpp"
#include "pdf/PDFAnnotationIndex.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "ui/pdf/PDFDocumentView.hpp"

class QVariantAnimation;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
class DocumentTabResources;
}

// The PDF reading page of the detail area: the markup toolbar row (with the sticky-note control) over the
// PDF view, a bottom bar (the reading-assistant toggle, page "n / N", the zoom row) and the reading-assistant
// sidebar on the left (page thumbnails, or the list of one markup kind or of the sticky notes, with a view
// menu and a width handle). It keeps the shell's PDF state in step: page, zoom, reading position by page and
// point, markup and note requests, clear requests with their confirmation, the annotation inventory, the
// save-failure alert and the find coordinator. A file that is not a readable PDF shows "无法预览文件内容"
// with "用默认应用打开".
namespace tessaril::ui {

class LoadingIndicatorPanel;
class PDFAnnotationToolbar;
class PDFNoteToolbarControl;

class PDFReadingPage : public QWidget {
    Q_OBJECT
public:
    // `usesTabResources`: the page of the detail area, which reuses (and keeps) the document of the item's
    // open tab; the preview window's page opens its own.
    PDFReadingPage(AppShellState& shell, std::filesystem::path url, std::string itemID, QWidget* parent = nullptr,
                   bool usesTabResources = false);
    ~PDFReadingPage() override;

    PDFDocumentView* documentView() const { return view_; }
    // read aloud: a widget placed between the PDF view and the bottom bar of every reading page (the
    // read-aloud strip), made by the factory the app installs.
    using AccessoryFactory = std::function<QWidget*(PDFReadingPage& page)>;
    static void setAccessoryFactory(AccessoryFactory factory);
    PDFAnnotationToolbar* toolbar() const { return toolbar_; }  // test seam
    bool failedToLoad() const { return failed_; }  // test seam
    // While the file is still being read: the page shows "正在载入 PDF…" instead of the reader.
    bool isLoading() const { return view_->isLoading(); }  // test seam
    // Rebuilds the sidebar for the shell's choice (pages, a markup kind or notes).
    void refreshSidebar();
    // The sidebar's colours and its menu chevron, resolved for the current appearance.
    void applySidebarColours();
    // The entries the annotation list shows now (empty while it shows pages), and whether a newer list is
    // still being read.
    const std::vector<pdf::PDFAnnotationIndexEntry>& indexEntries() const { return entries_; }  // test seam
    bool isLoadingIndex() const { return indexLoading_; }  // test seam
    // Moves the view (a thumbnail or an annotation was chosen, or the shell asked for a page).
    void navigate(PDFPageNavigationRequest request);
    // read aloud: the shared reader. A navigation that asks for it starts reading there, working with a
    // sticky note or choosing an annotation stops the reading, and a page the user turned to by hand is
    // reported to it. Without one the page reads nothing aloud.
    void setSpeechReader(pdf::PDFSpeechReader* reader) { speechReader_ = reader; }

    // Zoom: the page fits 0.8 of the width beside the sidebar until the user picks a zoom; both within
    // 0.5 … 4. `pageWidth` is the current page's width in points (595 without a page).
    static constexpr double kFitFactor = 0.8;
    static constexpr double kMinimumZoom = 0.5;
    static constexpr double kMaximumZoom = 4;
    static double fittedZoom(double availableWidth, double pageWidth);
    double fittedZoom() const;
    bool fitsWindow() const { return fitsWindow_; }  // test seam

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Opens the file: the tab's document at once, or a read on a worker that finishLoading ends.
    void load();
    void finishLoading(bool fromCache);
    // The document switch under way when it is this item's (its stages are logged on request).
    std::optional<DocumentSwitchTiming> switchTiming() const;
    void applyZoom();
    // Logs "pdf-view-appeared" once, when the document's content is first on screen.
    void noteContentAppeared();
    void chooseZoom(double zoom);
    void restoreInitialPosition();
    void syncFromShell(const QString& property);
    void publishInventory();
    void handleClearRequest();
    void showSaveError();
    // Raises the shell's save-failure flag, for as long as the shell lives.
    std::function<void()> shellSaveFailureFlag();
    // Shows or closes the save-failure alert as the shell's flag says (the detail area's page only).
    void presentSaveError();
    void openSaveErrorBox(bool boundToShell);
    void requestVisibleThumbnails();
    // Fills the thumbnail caches around a page; a newer warm-up drops what an older one still has queued.
    void warmThumbnails(int page);
    void chooseEntry(int row);
    void loadIndexPage(int generation, int page, std::optional<pdf::PDFMarkupTool> tool,
                       std::shared_ptr<std::vector<pdf::PDFAnnotationIndexEntry>> collected);
    QWidget* makeBottomBar();
    QWidget* bottomBar_ = nullptr;
    QWidget* makeSidebar();
    QWidget* makeResizeHandle();
    void showSidebarColumn(bool visible, int width);
    QMenu* buildSidebarMenu();
    // Sets the page's texts in the interface language (again after a language switch).
    void retranslate();

    AppShellState& shell_;
    std::filesystem::path url_;
    std::string itemID_;
    QStackedWidget* stack_ = nullptr;
    QWidget* loadingPanel_ = nullptr;
    LoadingIndicatorPanel* loadingIndicator_ = nullptr;
    QLabel* failureMessage_ = nullptr;
    QAbstractButton* openDefaultButton_ = nullptr;
    QVBoxLayout* readerColumn_ = nullptr;
    std::shared_ptr<DocumentTabResources> resources_;  // the tab's, while its document is being read
    double loadingStarted_ = 0;
    bool accessoryMade_ = false;
    // Page reports reach the shell only once the page stands where it opened.
    bool reportsPages_ = false;
    PDFDocumentView* view_ = nullptr;
    PDFAnnotationToolbar* toolbar_ = nullptr;
    PDFNoteToolbarControl* noteControl_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    DocumentZoomControls* zoom_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QWidget* sidebarColumn_ = nullptr;
    QVariantAnimation* sidebarAnimation_ = nullptr;
    bool sidebarShown_ = false;
    QWidget* handle_ = nullptr;
    QWidget* divider_ = nullptr;
    QLabel* sidebarTitle_ = nullptr;
    QToolButton* sidebarMode_ = nullptr;
    QStackedWidget* sidebarBody_ = nullptr;
    QListWidget* thumbnails_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    std::vector<pdf::PDFAnnotationIndexEntry> entries_;
    std::optional<int> indexKind_;  // the shown list's tool (−1: the notes)
    int indexGeneration_ = 0;
    bool indexLoading_ = false;
    std::vector<bool> thumbnailRequested_;
    QTimer warmTimer_;
    std::shared_ptr<std::atomic<int>> warmGeneration_ = std::make_shared<std::atomic<int>>(0);
    const pdf::PDFAnnotation* selectedEntry_ = nullptr;
    QPointer<QMessageBox> saveErrorBox_;
    bool failed_ = false;
    bool usesTabResources_ = false;
    bool appeared_ = false;
    pdf::PDFSpeechReader* speechReader_ = nullptr;
    bool fitsWindow_ = true;
    std::optional<double> manualZoom_;
    // Where the page opened, kept in view through the first layouts until the position is confirmed.
    std::optional<std::pair<int, std::optional<QPointF>>> initialPosition_;
    // Set once the opening position has been confirmed (0.12 s after the document shows).
    bool positionConfirmed_ = false;
    std::string lastMarkupRequest_;
    std::string lastClearRequest_;
    std::string lastNoteRequest_;
    std::string lastNavigationID_;
};

}  // namespace tessaril::ui
