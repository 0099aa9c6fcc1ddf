#include "thumbnails/ThumbnailRenderers.hpp"

#include "extraction/SpreadsheetReader.hpp"
#include "thumbnails/SpreadsheetGridPainting.hpp"

#include <QFile>
#include <QFont>
#include <QPainter>
#include <QStringDecoder>
#include <QTextDocument>
#include <QTextOption>
#include <QThread>

#include <poppler/qt6/poppler-qt6.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "extraction/OfficeConverter.hpp"
#include "extraction/PackagePreview.hpp"
#include "index/vision/VideoFrames.hpp"
#include "index/vision/VisualImages.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "platform/Errors.hpp"
#include "thumbnails/ThumbnailKinds.hpp"

namespace tessaril::thumbnails {

namespace {

QImage fromRGB(const vision::RGBImage& rgb) {
    if (rgb.empty()) return {};
    // Kept as three bytes a pixel: the picture has no transparency, and the PNG stores it as it is.
    QImage image(reinterpret_cast<const uchar*>(rgb.rgb.data()), rgb.width, rgb.height, rgb.width * 3,
                 QImage::Format_RGB888);
    return image.copy();
}

bool shouldAbort(const QVariant& closure) {
    auto* stop = reinterpret_cast<const std::stop_token*>(closure.value<quintptr>());
    return stop && stop->stop_requested();
}

std::unique_ptr<Poppler::Document> openPDF(const std::filesystem::path& url) {
    // A damaged file is an ordinary case here (it shows the icon): Poppler need not report it on stderr.
    static const bool quiet = [] {
        Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant());
        return true;
    }();
    (void)quiet;
    auto document = Poppler::Document::load(QString::fromStdString(url.string()));
    if (!document || document->isLocked() || document->numPages() < 1) return nullptr;
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    return document;
}

// Page 1 drawn at `scale` pixels per point, white behind it.
std::optional<QImage> renderPage(Poppler::Document& document, double scale, const std::stop_token& stop) {
    std::unique_ptr<Poppler::Page> page(document.page(0));
    if (!page) return std::nullopt;
    const QSizeF size = page->pageSizeF();
    if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
    const double dpi = 72.0 * scale;
    QImage image = page->renderToImage(dpi, dpi, -1, -1, -1, -1, Poppler::Page::Rotate0, nullptr, nullptr,
                                       &shouldAbort, QVariant::fromValue(quintptr(&stop)));
    if (stop.stop_requested()) throw platform::CancellationError();
    if (image.isNull()) return std::nullopt;
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Page 1 of a PDF within 640 × 960, aspect kept.
std::optional<QImage> pageWithin640x960(const std::filesystem::path& url, const std::stop_token& stop) {
    auto document = openPDF(url);
    if (!document) return std::nullopt;
    std::unique_ptr<Poppler::Page> page(document->page(0));
    if (!page) return std::nullopt;
    const QSizeF size = page->pageSizeF();
    if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
    const double scale = std::min(640.0 / size.width(), 960.0 / size.height());
    return renderPage(*document, scale, stop);
}

QImage whiteCanvas() {
    QImage canvas(640, 440, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    return canvas;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<QImage> spreadsheetGridThumbnail(const std::filesystem::path& url, std::stop_token stop) {
    const auto sheets = extraction::LibreOfficeSpreadsheetReader::readSheets(url, stop);
    if (sheets.empty()) return std::nullopt;
    // Painted through QPainter into a picture, so it needs no widget and no main thread.
    QImage image = spreadsheetGridSnapshot(SpreadsheetGridGeometry(sheets.front()));
    if (image.isNull()) return std::nullopt;
    return image;
}

std::optional<QImage> imageIOThumbnail(const std::filesystem::path& url) {
    try {
        QImage image = fromRGB(vision::readImageThumbnail(url, 640));
        if (image.isNull()) return std::nullopt;
        return image;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QImage> pdfThumbnail(const std::filesystem::path& url, std::stop_token stop) {
    return pageWithin640x960(url, stop);
}

std::optional<QImage> renderFirstPDFPage(const std::filesystem::path& url, std::stop_token stop) {
    auto document = openPDF(url);
    if (!document) return std::nullopt;
    std::unique_ptr<Poppler::Page> page(document->page(0));
    if (!page) return std::nullopt;
    const QSizeF size = page->pageSizeF();
    if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
    // The page fills the canvas: its left edge at the canvas's left edge, centred vertically.
    const double s = std::max(640.0 / size.width(), 440.0 / size.height());
    auto rendered = renderPage(*document, s, stop);
    if (!rendered) return std::nullopt;
    QImage canvas = whiteCanvas();
    QPainter painter(&canvas);
    painter.drawImage(QPointF(0, (440.0 - size.height() * s) / 2.0), *rendered);
    painter.end();
    return canvas;
}

std::optional<QImage> presentationSlideThumbnail(const std::filesystem::path& url, std::stop_token stop) {
    const auto pdf = extraction::WordPDFPreviewConverter::convertedPDF(url, "PresentationPreviews",
                                                                       "pdf:impress_pdf_Export", stop);
    return renderFirstPDFPage(pdf, stop);
}

std::optional<QImage> keynotePreviewThumbnail(const std::filesystem::path& url) {
    const auto bytes = extraction::readPackagePreviewImage(url);
    if (!bytes) return std::nullopt;
    QImage preview;
    if (!preview.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), int(bytes->size())) ||
        preview.width() < 1 || preview.height() < 1)
        return std::nullopt;
    QImage canvas(640, 440, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    const double s = std::max(640.0 / preview.width(), 440.0 / preview.height());
    const double w = s * preview.width(), h = s * preview.height();
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF((640 - w) / 2, (440 - h) / 2, w, h), preview);
    painter.end();
    return canvas;
}

std::optional<QImage> videoFrameThumbnail(const std::filesystem::path& url, std::stop_token stop) {
    auto source = vision::openVideoPictureSource(url);  // throws: a failure of this renderer
    // The frame on screen at one second; a shorter clip gives its last frame.
    auto picture = source->pictureAt(1.0, 640, 640, stop);
    if (!picture || picture->empty()) throw platform::FileError(platform::FileError::Kind::corruptFile, url, "no video frame");
    return fromRGB(*picture);
}

std::optional<QImage> documentThumbnail(const std::filesystem::path& url, const std::string& extension,
                                        std::stop_token stop) {
    const std::string cache = extension == "pages" ? "PagesLibreOfficePreviews" : "WordPreviews";
    const auto pdf = extraction::WordPDFPreviewConverter::convertedPDF(url, cache, "pdf:writer_pdf_Export", stop);
    return pageWithin640x960(pdf, stop);
}

std::optional<QString> readMarkdownThumbnailText(const std::filesystem::path& url) {
    QFile file(QString::fromStdString(url.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.read(qint64(kMarkdownThumbnailReadLimit));
    if (bytes.isNull() && file.error() != QFileDevice::NoError) return std::nullopt;
    // Cut at a whole character when the read stopped inside one: drop the trailing lead and continuation
    // bytes of an incomplete sequence.
    if (qsizetype(bytes.size()) == qsizetype(kMarkdownThumbnailReadLimit)) {
        qsizetype end = bytes.size();
        qsizetype start = end;
        while (start > 0 && start > end - 4 && (uchar(bytes[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) {
            const uchar lead = uchar(bytes[start - 1]);
            const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (length > 1 && end - (start - 1) < length) bytes.truncate(start - 1);
        }
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

namespace {

std::optional<QImage> drawMarkdownThumbnail(const QString& text) {
    // A note of white space only has nothing to draw, whatever the codec keeps in place of its blank blocks
    // (a line holding only a tab comes back as an empty block's zero-width placeholder).
    if (text.trimmed().isEmpty()) return std::nullopt;
    QTextDocument document;
    markdown::MarkdownCodec::fillTextDocument(document, text, std::nullopt, false);
    if (document.toPlainText().trimmed().isEmpty()) return std::nullopt;
    QImage canvas = whiteCanvas();
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    document.setTextWidth(568);
    painter.translate(36, 28);
    painter.setClipRect(QRectF(0, 0, 568, 384));
    document.drawContents(&painter, QRectF(0, 0, 568, 384));
    painter.end();
    return canvas;
}

}  // namespace

std::optional<QImage> markdownThumbnail(const QString& text) {
    // QTextDocument lays a long text out a step at a time, each next step on a timer of its own, and a timer
    // needs a thread Qt started (one with an event dispatcher). The thumbnail workers are plain threads, so
    // the document is made, laid out and drawn on a short QThread of its own; it never runs the later steps,
    // the picture needs only the first card's worth of text, laid out as the drawing asks for it.
    if (QThread::currentThread()->eventDispatcher()) return drawMarkdownThumbnail(text);
    std::optional<QImage> image;
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            image = drawMarkdownThumbnail(text);
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    thread->start();
    thread->wait();
    if (failure) std::rethrow_exception(failure);
    return image;
}

std::optional<QImage> genericThumbnail(const std::filesystem::path& url) {
    const std::string extension = lowerCased(url.extension().string());
    if (extension == ".numbers" || extension == ".pages" || extension == ".key") {
        if (auto preview = extraction::readPackagePreviewImage(url)) {
            QImage image;
            if (image.loadFromData(reinterpret_cast<const uchar*>(preview->data()), int(preview->size())) &&
                image.width() >= 1 && image.height() >= 1) {
                const double s = std::min(1.0, std::min(640.0 / image.width(), 440.0 / image.height()));
                return image.scaled(std::max(1, int(image.width() * s)), std::max(1, int(image.height() * s)),
                                    Qt::KeepAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            }
        }
    }
    if (!isPlainTextFile(url)) return std::nullopt;
    QFile file(QString::fromStdString(url.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.read(8192);
    QString text = QString::fromUtf8(bytes);
    if (text.trimmed().isEmpty()) return std::nullopt;
    QImage canvas = whiteCanvas();
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(15);
    painter.setFont(font);
    painter.setPen(QColor(40, 40, 40));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    painter.setClipRect(QRect(28, 24, 584, 392));
    painter.drawText(QRectF(28, 24, 584, 392), text, option);
    painter.end();
    return canvas;
}

std::optional<RenderedThumbnail> generateThumbnail(const VaultItem& item, const std::filesystem::path& fileURL,
                                                   std::stop_token stop) {
    const std::string ext = lowerCased(item.fileExtension);
    auto check = [&] {
        if (stop.stop_requested()) throw platform::CancellationError();
    };
    check();
    // 1. Spreadsheets are drawn as their grid; a failure of the reader is the generator's failure.
    if (ext == "xls" || ext == "xlsx") {
        auto image = spreadsheetGridThumbnail(fileURL, stop);
        if (!image) return std::nullopt;
        return RenderedThumbnail{*image, "spreadsheet-grid"};
    }
    // 2. Presentations: the office converter's first page; no fallback.
    if (ext == "ppt" || ext == "pptx" || ext == "odp") {
        auto image = presentationSlideThumbnail(fileURL, stop);
        if (!image) return std::nullopt;
        return RenderedThumbnail{*image, "presentation-slide"};
    }
    // 3. Keynote's own preview.
    if (ext == "key")
        if (auto image = keynotePreviewThumbnail(fileURL)) return RenderedThumbnail{*image, "presentation-slide"};
    // 4. Pictures.
    if (galleryImageExtensions().count(ext))
        if (auto image = imageIOThumbnail(fileURL)) return RenderedThumbnail{*image, "imageio"};
    check();
    // 5. PDF page 1.
    if (ext == "pdf") {
        try {
            if (auto image = pdfThumbnail(fileURL, stop)) return RenderedThumbnail{*image, "pdfkit"};
        } catch (const platform::CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    check();
    // 6. Notes and Markdown files: the start of the text, drawn.
    if (item.itemKind == "note" || markdownExtensions().count(ext)) {
        if (auto text = readMarkdownThumbnailText(fileURL))
            if (auto image = markdownThumbnail(*text)) return RenderedThumbnail{*image, "markdown"};
    }
    check();
    // 7. Word and Pages documents through the office converter; a converter failure is the generator's.
    if (ext == "doc" || ext == "docx" || ext == "pages") {
        if (auto image = documentThumbnail(fileURL, ext, stop)) return RenderedThumbnail{*image, "document-quicklook"};
    } else if (galleryVideoExtensions().count(ext)) {
        // 8. A video frame at one second; a failure lets the generic stand-in try.
        try {
            if (auto image = videoFrameThumbnail(fileURL, stop)) return RenderedThumbnail{*image, "avfoundation"};
        } catch (const platform::CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    check();
    // 9. The generic stand-in.
    if (auto image = genericThumbnail(fileURL)) return RenderedThumbnail{*image, "quicklook"};
    return std::nullopt;
}

}  // namespace tessaril::thumbnails
