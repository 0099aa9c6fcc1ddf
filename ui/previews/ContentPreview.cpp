/*
 * Finds a still picture for a file, and builds the widgets that show a file as text, as that
 * picture or as its type icon. Rendering is a chain of attempts chosen by extension, embedded
 * package preview and then file content, with an empty optional when none succeeds. The widgets
 * run that blocking work through QtConcurrent and take the answer in a watcher's finished handler
 * on their own thread. The document view holds one content widget at a time and swaps it when the
 * outcome arrives or the user gives up on the picture.
 */
#include "ui/previews/ContentPreview.hpp"

#include <QFile>
#include <QFutureWatcher>
#include <QImageReader>
#include <QPainter>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "extraction/PackagePreview.hpp"
#include "thumbnails/ThumbnailRenderers.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/PreviewHoverButton.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/TextPreview.hpp"

namespace tessaril::ui::previews {

namespace {

// Longest side, in pixels, of a rendered PDF page or a directly read picture. Video frames and
// raster previews embedded in packages do not pass through this limit.
constexpr int kContentPictureEdge = 1600;
// An OpenDocument package's stored picture: at most 256 pixels a side by the format's own rule, a low-quality
// thumbnail rather than the content. Shown in the detail area it is unreadable, so the file gets the icon.
constexpr const char* kOpenDocumentThumbnailEntry = "Thumbnails/thumbnail.png";

// The extension without its dot, in lower case: "Report.PDF" gives "pdf", and a name without an
// extension gives an empty string. The cast to unsigned char matters, as tolower is undefined for
// negative values.
std::string lowerExtension(const std::filesystem::path& url) {
    std::string extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

std::optional<QImage> pdfPage(const QByteArray& bytes) {
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(bytes).release());
    // A document that still needs its password cannot be rendered and counts as having no picture.
    if (!document || document->isLocked() || document->numPages() < 1) return std::nullopt;
    // Declared after the document, so the page is destroyed before the document it came from.
    std::unique_ptr<Poppler::Page> page(document->page(0));
    if (!page) return std::nullopt;
    const QSizeF size = page->pageSizeF();
    if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
    // PDF sizes are in points, 72 to the inch, so 72 dpi gives one pixel a point. An A4 page of
    // 595 by 842 gets min(2.69, 1.90) = 1.90, about 137 dpi, and comes out near 1131 by 1600.
    const double scale = std::min(kContentPictureEdge / size.width(), kContentPictureEdge / size.height());
    QImage image = page->renderToImage(72.0 * scale, 72.0 * scale);
    if (image.isNull()) return std::nullopt;
    return image;
}

std::optional<QImage> picture(QImageReader& reader) {
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // The size is asked for before decoding so that a large picture is reduced while it is read:
    // 4000 by 3000 becomes 1600 by 1200. The limit is a square, so a quarter turn applied
    // afterwards still fits it. An unknown size means a full read.
    if (size.isValid() && std::max(size.width(), size.height()) > kContentPictureEdge)
        reader.setScaledSize(size.scaled(kContentPictureEdge, kContentPictureEdge, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

}  // namespace

// The order decides the result. PDF and video are settled by extension and end there, even when
// nothing could be rendered; other files are tried as packages before the image reader sees them.
std::optional<QImage> contentPreviewImage(const std::filesystem::path& url) {
    static const std::set<std::string> videos{"mp4", "m4v", "mov", "avi", "mkv", "webm", "mpeg", "mpg"};
    const std::string extension = lowerExtension(url);
    try {
        if (extension == "pdf") {
            QFile file(QString::fromStdString(url.string()));
            if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
            return pdfPage(file.readAll());
        }
        if (videos.count(extension)) return thumbnails::videoFrameThumbnail(url);
        if (auto embedded = extraction::readEmbeddedPackagePreview(url)) {
            // Ends the search instead of falling through, so the caller goes on to the icon.
            if (embedded->entryName == kOpenDocumentThumbnailEntry) return std::nullopt;
            const QByteArray bytes(embedded->bytes.data(), static_cast<qsizetype>(embedded->bytes.size()));
            // An embedded preview can itself be a PDF, whose first page is rendered like that of a
            // PDF file.
            if (embedded->isPDF) return pdfPage(bytes);
            QImage image;
            if (image.loadFromData(bytes)) return image;
            return std::nullopt;
        }
        QImageReader reader(QString::fromStdString(url.string()));
        // The bytes choose the format, so a picture with a wrong or missing extension is still
        // read.
        reader.setDecideFormatFromContent(true);
        if (reader.canRead()) return picture(reader);
    } catch (const std::exception&) {
        // A renderer that throws counts as one that found nothing, which lets callers treat the
        // empty optional as the single failure case.
        return std::nullopt;
    }
    return std::nullopt;
}

// Renders the whole picture and discards it, so it costs as much as contentPreviewImage itself.
bool hasContentThumbnail(const std::filesystem::path& url) { return contentPreviewImage(url).has_value(); }

// Text is tried first and wins over a picture, the same order the document view uses for its own
// check.
UnclassifiedPreviewResult probeUnclassifiedFile(const std::filesystem::path& url) {
    try {
        if (extraction::FallbackTextProbe::probe(url)) return UnclassifiedPreviewResult::text;
    } catch (const std::exception&) {
        // An unreadable file goes on to the content picture.
    }
    return hasContentThumbnail(url) ? UnclassifiedPreviewResult::quickLook : UnclassifiedPreviewResult::unavailable;
}

// MARK: ContentPreviewView

ContentPreviewView::ContentPreviewView(const std::filesystem::path& url, QWidget* parent) : QWidget(parent), loading_(true) {
    setObjectName("preview.content");
    // The watcher is a child of the view and is connected before it gets its future, so a quick
    // finish is not missed and no handler runs on a destroyed view.
    auto* watcher = new QFutureWatcher<std::optional<QImage>>(this);
    connect(watcher, &QFutureWatcher<std::optional<QImage>>::finished, this, [this, watcher] {
        const auto image = watcher->result();
        watcher->deleteLater();
        loading_ = false;
        if (image) image_ = *image;
        update();
    });
    // The worker holds a copy of the path and nothing of the widget, so the view may be closed
    // while the render is still going on.
    watcher->setFuture(QtConcurrent::run([url] { return contentPreviewImage(url); }));
}

// Nothing is loaded here, so loading_ keeps its default of false.
ContentPreviewView::ContentPreviewView(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
    setObjectName("preview.content");
}

void ContentPreviewView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (image_.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area = QRectF(rect()).adjusted(8, 8, -8, -8);
    // Fitted into the view, but never blown up past its own pixels: a package's small thumbnail (an
    // OpenDocument template's is 256 pixels wide) enlarged to the window is a blur no one can read.
    const QSizeF natural = QSizeF(image_.size()) / std::max(1.0, devicePixelRatioF());
    QSizeF fitted = natural.scaled(area.size(), Qt::KeepAspectRatio);
    // Comparing widths is enough, as both sizes have the same proportions. A natural 256 by 256 in
    // a 584 by 584 area would be scaled to 584 and is put back to 256.
    if (fitted.width() > natural.width()) fitted = natural;
    const QRectF target(area.center().x() - fitted.width() / 2, area.center().y() - fitted.height() / 2, fitted.width(),
                        fitted.height());
    painter.drawImage(target, image_);
}

// MARK: UnclassifiedDocumentView

namespace {

// The chrome colour of the appearance shown at paint time, under the picture and its button.
class ChromeGround : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }
};

class IconView : public QWidget {
public:
    IconView(const std::filesystem::path& url, QWidget* parent) : QWidget(parent), url_(url) {
        setObjectName("preview.unclassified.icon");
        retranslateOnLanguageChange(this, [this] { setAccessibleName(previewText("无法预览内容，显示系统文件类型图标")); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette::themeChromeColor());
        // A fixed square in the middle of the widget; in a widget smaller than 240 the origin
        // turns negative and the edges are cut off.
        const QRect icon((width() - 240) / 2, (height() - 240) / 2, 240, 240);
        // Fitted into 240 points even where the icon's largest picture is smaller.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Looked up at each paint and not kept, from the file name and the path together.
        const QPixmap picture = systemFileIcon(QString::fromStdString(url_.filename().string()), url_).pixmap(QSize(240, 240));
        if (!picture.isNull()) {
            const QSizeF fitted = QSizeF(picture.size()).scaled(QSizeF(icon.size()), Qt::KeepAspectRatio);
            painter.drawPixmap(QRectF(icon.center().x() - fitted.width() / 2 + 0.5, icon.center().y() - fitted.height() / 2 + 0.5,
                                      fitted.width(), fitted.height()),
                               picture, QRectF(picture.rect()));
        }
    }

private:
    std::filesystem::path url_;
};

}  // namespace

// Starts in one of three ways: an initial "unavailable" shows the icon, "quickLook" loads the
// picture, and anything else, "text" included, probes the file in the background because the text
// itself is needed. result_ stays empty until that probe reports.
UnclassifiedDocumentView::UnclassifiedDocumentView(std::filesystem::path url, DocumentFindCoordinator* findCoordinator,
                                                   QWidget* parent, std::optional<UnclassifiedPreviewResult> initial)
    : QWidget(parent), url_(std::move(url)), findCoordinator_(findCoordinator) {
    setObjectName("preview.unclassified");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (initial == UnclassifiedPreviewResult::unavailable) {
        result_ = initial;
        content_ = new IconView(url_, this);
        layout->addWidget(content_);
        return;
    }
    // The shell already found the picture: it is shown at once, drawn as it arrives, and stays the outcome.
    if (initial == UnclassifiedPreviewResult::quickLook) {
        result_ = initial;
        // Created without a parent, as makeQuickLookView moves it into its holder and so gives it
        // an owner.
        content_ = makeQuickLookView(new ContentPreviewView(url_));
        layout->addWidget(content_);
        return;
    }
    content_ = makeLocalizedPreviewProgress("正在检查文件预览…", this);
    layout->addWidget(content_);
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        const Outcome outcome = watcher->result();
        watcher->deleteLater();
        // The outcome is applied just while nothing has been decided, so a settled result is not
        // overwritten.
        if (!result_) showOutcome(outcome);
    });
    // The task fills a value of its own from a copied path; widgets are built later, in the
    // handler, because they belong to the GUI thread.
    watcher->setFuture(QtConcurrent::run([url = url_] {
        Outcome outcome;
        try {
            outcome.text = extraction::FallbackTextProbe::probe(url);
        } catch (const std::exception&) {
            // An unreadable file goes on to the content picture, never to an error.
        }
        // The costlier picture is rendered only when the file did not read as text.
        if (!outcome.text) outcome.picture = contentPreviewImage(url);
        return outcome;
    }));
}

// Puts the picture in a holder that fills the view and floats the give-up button over it. The
// holder owns both, so replacing content_ removes them together.
QWidget* UnclassifiedDocumentView::makeQuickLookView(ContentPreviewView* picture) {
    auto* holder = new ChromeGround(this);
    holder->setObjectName("preview.unclassified.quickLook");
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    picture->setParent(holder);
    column->addWidget(picture);
    // At rest the button sits on a veil of the chrome so it reads over any picture.
    auto* giveUp = new PreviewHoverButton(previewText("无法显示？"), 0.72, holder);
    giveUp->setObjectName("preview.unclassified.cannotShow");
    giveUp->move(16, 16);
    retranslateOnLanguageChange(giveUp, [giveUp] {
        giveUp->setText(previewText("无法显示？"));
        // The button is outside the layout, so it must be resized by hand to fit a title of
        // another length.
        giveUp->resize(giveUp->sizeHint());
    });
    // Keeps the button above the picture, which fills the same area.
    giveUp->raise();
    connect(giveUp, &QAbstractButton::clicked, this, [this] { setResult(UnclassifiedPreviewResult::unavailable); });
    return holder;
}

// Settles result_ and swaps the progress card for the matching widget. Text is checked before the
// picture, and the icon is what remains when both are empty.
void UnclassifiedDocumentView::showOutcome(const Outcome& outcome) {
    QWidget* next = nullptr;
    if (outcome.text) {
        result_ = UnclassifiedPreviewResult::text;
        next = new ReadOnlyTextDocumentView(url_, *outcome.text, findCoordinator_, this);
    } else if (outcome.picture) {
        result_ = UnclassifiedPreviewResult::quickLook;
        next = makeQuickLookView(new ContentPreviewView(*outcome.picture, nullptr));
    } else {
        result_ = UnclassifiedPreviewResult::unavailable;
        next = new IconView(url_, this);
    }
    layout()->replaceWidget(content_, next);
    // Deleting at once is possible because this runs from the watcher's handler, not from a signal
    // of the old content.
    delete content_;
    content_ = next;
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    content_->show();
}

// A second click finds result_ already "unavailable" and does nothing. A call made while the probe
// is still running is ignored too, as result_ is empty then.
void UnclassifiedDocumentView::setResult(UnclassifiedPreviewResult result) {
    // Only the content picture can be given up, for the icon.
    if (result != UnclassifiedPreviewResult::unavailable || result_ != UnclassifiedPreviewResult::quickLook) return;
    result_ = result;
    auto* next = new IconView(url_, this);
    layout()->replaceWidget(content_, next);
    // The click that leads here comes from a button inside content_, so the old content must
    // outlive this call and is deleted by the event loop.
    content_->deleteLater();
    content_ = next;
    content_->show();
}

}  // namespace tessaril::ui::previews
