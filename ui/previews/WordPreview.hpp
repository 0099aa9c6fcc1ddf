#pragma once

#include <QAbstractScrollArea>
#include <QFutureWatcher>
#include <QImage>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ui/detail/PreviewRegistry.hpp"
#include "ui/kit/LineLimitedText.hpp"

class QLabel;
class QListWidget;

namespace tessaril {
class AppShellState;
}
namespace tessaril::pdf {
class PDFMarkupDocument;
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
    std::optional<double> pageTop;  // the destination's top on its page as a fraction from the top, when it gives one
    bool operator==(const WordOutlineEntry&) const = default;
};

// The outline of a PDF file, pre-order; an item without a title or page is left out and its children are
// listed one level deeper than it. Empty for a PDF without outline (or one that does not open).
std::vector<WordOutlineEntry> flattenPDFOutline(const std::filesystem::path& pdf);

// The fallback bar's message: at most two lines, the second cut with an ellipsis, so a long message keeps its
// start and the button beside it keeps its place.
class OfficeFallbackMessage : public LineLimitedText {
    Q_OBJECT
public:
    OfficeFallbackMessage(const QString& text, QWidget* parent = nullptr);
    // The lines drawn at the current width.
    QStringList shownLines() const { return LineLimitedText::shownLines(width()); }  // test seam

protected:
    // Secondary text of the appearance shown at paint time.
    QColor textColour() const override;
};

// What an office preview shows when it has no PDF: the content picture (or the file's 160-point icon and
// "无法预览文件内容") above a bar with the message and "用默认应用打开". objectName "office.fallback".
class OfficeFallbackView : public QWidget {
    Q_OBJECT
public:
    OfficeFallbackView(const std::filesystem::path& url, bool contentPicture, const QString& message, QWidget* parent = nullptr);
    // The message as the text of a key, read again when the interface language changes; a message given as text
    // stays as given (the words of the moment it was made).
    struct MessageKey {
        std::string key;
    };
    OfficeFallbackView(const std::filesystem::path& url, bool contentPicture, MessageKey message, QWidget* parent = nullptr);
    const QString& message() const { return message_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString message_;
};

enum class WordDocumentSource { word, pages };

// The PDF of a Pages document: the office converter's ("PagesLibreOfficePreviews"), else the PDF of the
// Quick Look preview the package carries under "QuickLook/" (its Preview.pdf, or the attachment pages of its
// Preview.html), copied into the "PagesSystemPDFPreviews" cache under the document's content hash. A document that cannot be read throws the file-not-found error without either step; a
// package without a PDF of its own throws WordPDFPreviewConverter::Failure (conversionFailed).
std::filesystem::path pagesPreviewPDF(const std::filesystem::path& url, const std::stop_token& stop = {});
// The second step alone: the package's own PDF through its cache.
std::filesystem::path pagesEmbeddedPDF(const std::filesystem::path& url, const std::stop_token& stop = {});

// A Pages document that has no PDF, shown through the picture its package carries: fitted to the area at
// zoom 1, scaled by the zoom and scrollable once larger. A pinch (or Ctrl and the wheel) asks for a new zoom
// through `onScaleChanged`, relative to the zoom the pinch started from, within 0.5 … 4; the owner passes the
// zoom back in. objectName "pages.systemPreview".
class PagesSystemPreview : public QAbstractScrollArea {
    Q_OBJECT
public:
    PagesSystemPreview(QImage picture, QWidget* parent = nullptr);
    void setZoom(double zoom);
    double zoom() const { return zoom_; }  // test seam
    const QImage& picture() const { return picture_; }  // test seam
    // Where the picture is drawn, in viewport coordinates.
    QRectF pictureRect() const;
    std::function<void(double)> onScaleChanged;

protected:
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QSizeF pictureSize() const;
    void updateScrollRanges();
    QImage picture_;
    double zoom_ = 1.0;
    std::optional<double> pinchStartScale_;
    double pinchMagnification_ = 1.0;
    int wheelRemainder_ = 0;
};

// objectName "word.document".
class WordDocumentView : public QWidget, public RelocatablePreview {
    Q_OBJECT
public:
    WordDocumentView(AppShellState* shell, const std::filesystem::path& url, std::string itemID, WordDocumentSource source,
                     QWidget* parent = nullptr);
    ~WordDocumentView() override;
    // Another location of the shown document (renamed or moved): the running load is cancelled and the new
    // file loads from the start; only the outline width the user chose stays.
    void showFile(const std::filesystem::path& url, const std::string& itemID) override;
    const std::filesystem::path& url() const { return url_; }  // test seam
    const QVariantAnimation& sidebarMotion() const { return sidebarMotion_; }  // test seam

    bool isLoading() const { return loading_; }  // test seam
    PDFDocumentView* pdfView() const { return pdfView_; }  // test seam
    // The Pages document without a PDF, through its package's picture.
    PagesSystemPreview* systemPreview() const { return systemPreview_; }  // test seam
    const std::vector<WordOutlineEntry>& outline() const { return outline_; }  // test seam
    bool sidebarShown() const { return showsOutline_ && canShowOutline(); }
    bool canShowOutline() const { return source_ == WordDocumentSource::pages || !outline_.empty(); }
    std::optional<QString> errorMessage() const { return errorMessage_; }  // test seam
    int pageIndex() const { return pageIndex_; }  // test seam
    double zoom() const;
    // Clicks the outline entry (as a row click does).
    void selectOutlineEntry(int id);
    std::optional<int> selectedOutlineID() const { return selectedOutlineID_; }  // test seam
    int outlineWidth() const { return outlineWidth_; }  // test seam
    void setOutlineWidth(int width);
    static int sidebarWidth(int totalWidth, int outlineWidth);
    static double fitZoom(double areaWidth, double pageWidth);
    bool bodyReady() const { return bodyReady_; }  // test seam
    // An outline row's accessibility identifier, "word.outline." and the entry's id.
    static constexpr int kOutlineIdentifierRole = Qt::UserRole + 3;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Outcome {
        std::optional<std::filesystem::path> pdf;
        QString failure;
        std::optional<QImage> contentPicture;
        std::shared_ptr<pdf::PDFMarkupDocument> document;  // the converted PDF, read on the worker
        double firstPageWidth = 0;
    };
    void start();
    void finish(const Outcome& outcome);
    // The outline sidebar, its divider and the toolbar, around the PDF or the system preview.
    void buildChrome();
    void showOutline(std::vector<WordOutlineEntry> entries);
    // The sidebar's rows for the current outline: header, the no-outline notice when due, one row per entry.
    void fillOutlineList();
    void layoutParts();
    void toggleOutline();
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
    PagesSystemPreview* systemPreview_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QWidget* toggle_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    DocumentZoomControls* zoomControls_ = nullptr;
    std::vector<WordOutlineEntry> outline_;
    bool showsOutline_ = true;
    // The toggle slides the sidebar in from the leading edge and out again, fading: 1 fully shown, 0 gone.
    QVariantAnimation sidebarMotion_;
    double sidebarReveal_ = 1.0;
    int outlineWidth_ = 235;
    std::optional<int> selectedOutlineID_;
    int pageIndex_ = 0;
    std::optional<double> manualZoom_;
    std::optional<QString> errorMessage_;
    double firstPageWidth_ = 595;
    int generation_ = 0;  // a load's queued steps belong to the file it was started for
    bool bodyReady_ = false;  // the PDF view has reported that it shows this load's PDF
    bool quickLookAvailable_ = false;  // the file's own content picture can be shown
};

}  // namespace tessaril::ui::previews
