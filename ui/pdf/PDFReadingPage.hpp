#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QStackedWidget>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>

#include "ui/kit/ZoomControls.hpp"
#include "ui/pdf/PDFDocumentView.hpp"

namespace tessaril {
class AppShellState;
}

// The PDF reading page of the detail area: the PDF view with a bottom bar (page "n / N", the zoom row, the
// reading-assistant toggle) and the reading-assistant sidebar (page thumbnails, the list of one markup kind
// or of sticky notes). It keeps the shell's PDF state in step: page, zoom, markup requests, clear requests
// with their confirmation, the annotation inventory and the save-failure alert. A file that is not a readable
// PDF shows "无法预览文件内容" with "用默认应用打开".
namespace tessaril::ui {

class PDFReadingPage : public QWidget {
    Q_OBJECT
public:
    PDFReadingPage(AppShellState& shell, std::filesystem::path url, std::string itemID, QWidget* parent = nullptr);

    PDFDocumentView* documentView() const { return view_; }
    // read aloud: a widget placed between the PDF view and the bottom bar of every reading page (the
    // read-aloud strip), made by the factory the app installs.
    using AccessoryFactory = std::function<QWidget*(PDFReadingPage& page)>;
    static void setAccessoryFactory(AccessoryFactory factory);
    bool failedToLoad() const { return failed_; }
    // Rebuilds the sidebar's list for the shell's choice (pages, a markup kind or notes).
    void refreshSidebar();

private:
    void load();
    void syncFromShell(const QString& property);
    void publishInventory();
    void handleClearRequest();
    void showSaveError();
    QWidget* makeBottomBar();
    QWidget* makeSidebar();

    AppShellState& shell_;
    std::filesystem::path url_;
    std::string itemID_;
    QStackedWidget* stack_ = nullptr;
    PDFDocumentView* view_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    DocumentZoomControls* zoom_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    bool failed_ = false;
    std::string lastMarkupRequest_;
    std::string lastClearRequest_;
};

}  // namespace tessaril::ui
