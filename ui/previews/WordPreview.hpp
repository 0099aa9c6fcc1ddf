#pragma once

#include <QFutureWatcher>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class QLabel;
class QListWidget;

namespace tessaril {
class AppShellState;
}
namespace tessaril::ui {
class DocumentZoomControls;
class PDFDocumentView;
}

// Word and Pages documents shown read-only as the converter's PDF, with the document's outline beside it, a
// page indicator and the zoom row; when no PDF can be made, the content picture or the file's icon above a
// message and "用默认应用打开". Main thread only; the conversion runs on a worker and is cancelled with the
// view.
namespace tessaril::ui::previews {

// One heading of a PDF's outline, flattened in reading order.
struct WordOutlineEntry {
    int id = 0;
    std::string title;  // trimmed, never empty
    int depth = 0;      // children of the root are 0
    int pageIndex = 0;
    double pageTop = 0;  // the destination's top on its page, in page points from the top
    bool operator==(const WordOutlineEntry&) const = default;
};

// The outline of a PDF file, pre-order; an item without a title or page is left out and its children are
// listed one level deeper than it. Empty for a PDF without outline (or one that does not open).
std::vector<WordOutlineEntry> flattenPDFOutline(const std::filesystem::path& pdf);

// What an office preview shows when it has no PDF: the content picture (or the file's 160-point icon and
// "无法预览文件内容") above a bar with the message and "用默认应用打开". objectName "office.fallback".
class OfficeFallbackView : public QWidget {
    Q_OBJECT
public:
    OfficeFallbackView(const std::filesystem::path& url, bool contentPicture, const QString& message, QWidget* parent = nullptr);
    const QString& message() const { return message_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString message_;
};

enum class WordDocumentSource { word, pages };

// The PDF of a Pages package: its own "QuickLook/Preview.pdf", copied into the "PagesSystemPDFPreviews"
// cache. Throws WordPDFPreviewConverter::Failure (conversionFailed) when the package has none.
std::filesystem::path pagesPreviewPDF(const std::filesystem::path& url);

// objectName "word.document".
class WordDocumentView : public QWidget {
    Q_OBJECT
public:
    WordDocumentView(AppShellState* shell, const std::filesystem::path& url, std::string itemID, WordDocumentSource source,
                     QWidget* parent = nullptr);
    ~WordDocumentView() override;

    bool isLoading() const { return loading_; }
    PDFDocumentView* pdfView() const { return pdfView_; }
    const std::vector<WordOutlineEntry>& outline() const { return outline_; }
    bool showsOutline() const { return showsOutline_; }
    bool sidebarShown() const { return showsOutline_ && canShowOutline(); }
    bool canShowOutline() const { return source_ == WordDocumentSource::pages || !outline_.empty(); }
    std::optional<QString> errorMessage() const { return errorMessage_; }
    int pageIndex() const { return pageIndex_; }
    double zoom() const;
    // Clicks the outline entry (as a row click does).
    void selectOutlineEntry(int id);
    std::optional<int> selectedOutlineID() const { return selectedOutlineID_; }
    int outlineWidth() const { return outlineWidth_; }
    void setOutlineWidth(int width);
    static int sidebarWidth(int totalWidth, int outlineWidth);
    static double fitZoom(double areaWidth, double pageWidth);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Outcome {
        std::optional<std::filesystem::path> pdf;
        QString failure;
        bool contentPicture = false;
    };
    void start();
    void finish(const Outcome& outcome);
    void showOutline(std::vector<WordOutlineEntry> entries);
    void layoutParts();
    void refreshToolbar();
    void applyZoom();

    AppShellState* shell_;
    std::filesystem::path url_;
    std::string itemID_;
    WordDocumentSource source_;
    std::stop_source stop_;
    QFutureWatcher<Outcome>* watcher_ = nullptr;
    bool loading_ = true;
    QWidget* progress_ = nullptr;
    QWidget* fallback_ = nullptr;
    QListWidget* outlineList_ = nullptr;
    QWidget* divider_ = nullptr;
    PDFDocumentView* pdfView_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QWidget* toggle_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    DocumentZoomControls* zoomControls_ = nullptr;
    std::vector<WordOutlineEntry> outline_;
    bool showsOutline_ = true;
    int outlineWidth_ = 235;
    std::optional<int> selectedOutlineID_;
    int pageIndex_ = 0;
    std::optional<double> manualZoom_;
    std::optional<QString> errorMessage_;
    double firstPageWidth_ = 595;
};

}  // namespace tessaril::ui::previews
