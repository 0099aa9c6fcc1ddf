#include "ui/editor/MarkdownPDFExport.hpp"
#include "markdown/images/MarkdownSVGPreview.hpp"

#include <QAbstractTextDocumentLayout>
#include <QPageLayout>
#include <QPageSize>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QUuid>

#include <poppler/qt6/poppler-qt6.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "platform/Errors.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {
// An SVG file's picture from our rasteriser (which loads nothing outside the file); null when it fails.
QImage rasterisedSVG(const QString& path) {
    QFile file(path);
    if (file.size() > md::MarkdownSVGPreview::kLargestSVGFile || !file.open(QIODevice::ReadOnly)) return {};
    return md::MarkdownSVGPreview::rasterise(file.readAll());
}

// Whether a file named as a vector picture opens as one: within the rasteriser's size and an SVG element in
// its opening. Whether it draws is only known once it is rasterised.
bool opensAsSVG(const QString& path) {
    QFile file(path);
    if (file.size() > md::MarkdownSVGPreview::kLargestSVGFile || !file.open(QIODevice::ReadOnly)) return false;
    return file.read(4096).contains("<svg");
}
}  // namespace

// MARK: Options

const std::vector<MarkdownPDFOptions::Paper>& MarkdownPDFOptions::allPapers() {
    static const std::vector<Paper> papers{Paper::a5, Paper::letter, Paper::a4, Paper::a3};
    return papers;
}

QString MarkdownPDFOptions::rawValue(Paper paper) {
    switch (paper) {
    case Paper::a5: return QStringLiteral("A5");
    case Paper::letter: return QStringLiteral("Letter");
    case Paper::a4: return QStringLiteral("A4");
    case Paper::a3: return QStringLiteral("A3");
    }
    return {};
}

std::optional<MarkdownPDFOptions::Paper> MarkdownPDFOptions::paperFromRaw(const QString& raw) {
    for (const Paper paper : allPapers())
        if (rawValue(paper) == raw) return paper;
    return std::nullopt;
}

QString MarkdownPDFOptions::localizedName(Paper paper) {
    if (paper == Paper::letter)
        return QString::fromStdString(L10n::localizedString("markdown.pdf.letter", L10n::currentLanguageCode()));
    return rawValue(paper);
}

std::pair<double, double> MarkdownPDFOptions::portraitSize(Paper paper) {
    const auto mm = [](double width, double height) {
        return std::make_pair(width * pointsPerMillimetre, height * pointsPerMillimetre);
    };
    switch (paper) {
    case Paper::a5: return mm(148, 210);
    case Paper::letter: return mm(215.9, 279.4);
    case Paper::a4: return mm(210, 297);
    case Paper::a3: return mm(297, 420);
    }
    return mm(210, 297);
}

std::pair<double, double> MarkdownPDFOptions::layoutSize() const {
    auto [width, height] = portraitSize(paper);
    if (landscape) std::swap(width, height);
    const double margins = 2 * marginMM * pointsPerMillimetre;
    return {(width - margins) / (scalePercent / 100), (height - margins) / (scalePercent / 100)};
}

namespace MarkdownPDFEngine {

std::string Failure::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    if (kind_ == Kind::invalidPDF) return L10n::localizedString("markdown.pdf.generationFailed", language);
    return L10n::format("markdown.pdf.imagesNotReady", {std::to_string(count_)});
}

// MARK: Preparation

namespace {

// Keeps the light theme while the note is parsed, rendered, laid out and painted: the paper is light whatever
// the application shows.
struct LightTheme {
    bool wasDark = md::MarkdownTheme::isDarkAppearance();
    LightTheme() { md::MarkdownTheme::setDarkAppearance(false); }
    ~LightTheme() { md::MarkdownTheme::setDarkAppearance(wasDark); }
};

// The longest one diagram, formula or callout is awaited: a renderer that never answers must not hold the
// export. Each rendering has its own limit, so a long note with many diagrams is rendered whole.
constexpr int kRenderingLimitMs = 20000;

void stopIfCancelled(const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) throw platform::CancellationError();
}

// Diagrams, formulas and callouts rendered one after another in the light appearance: 400 points wide for an
// inline formula, 640 for the rest. A render that fails leaves its block as it is; the export goes on. A
// cancellation is noticed before each of them.
void renderExtensionsForPaper(const md::AttributedText& document, const std::function<bool()>& cancelled) {
    std::vector<std::shared_ptr<md::MarkdownExtensionAttachment>> extensions;
    document.enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, document.length()}, [&](md::TextRange, const QVariant& value) {
        if (!value.canConvert<md::MarkdownAttachmentRef>()) return;
        if (auto extension = std::dynamic_pointer_cast<md::MarkdownExtensionAttachment>(value.value<md::MarkdownAttachmentRef>().object))
            extensions.push_back(std::move(extension));
    });
    if (extensions.empty()) return;
    if (!md::sharedExtensionRenderer())
        md::setSharedExtensionRenderer(std::make_shared<md::extensions::MarkdownWebExtensionRenderer>());
    for (const auto& extension : extensions) {
        stopIfCancelled(cancelled);
        const double width = extension->kind == md::MarkdownExtensionKind::mathInline ? 400 : 640;
        QEventLoop loop;
        QPointer<QEventLoop> guard(&loop);
        auto answered = std::make_shared<bool>(false);
        const bool started = extension->renderIfNeeded(false, width, [guard, answered] {
            *answered = true;
            if (guard) guard->quit();
        });
        // Already rendered at this key (or no renderer): nothing to wait for.
        if (*answered || !started || extension->renderingKey.isEmpty()) continue;
        QTimer::singleShot(kRenderingLimitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

}  // namespace

Prepared prepare(const MarkdownPDFExportRequest& request, const std::function<bool()>& cancelled) {
    Prepared prepared;
    prepared.markdown = QString::fromStdString(request.markdown);
    prepared.documentURL = QUrl::fromLocalFile(QString::fromStdString(request.documentURL.string()));
    LightTheme light;
    md::AttributedText document = md::MarkdownCodec::attributedString(prepared.markdown, prepared.documentURL, false);
    int unusable = 0;
    std::vector<QString> svgFiles;
    const md::TextRange whole{0, document.length()};
    document.enumerateAttribute(md::MarkdownAttributeKey::imagePath(), whole, [&](md::TextRange run, const QVariant& value) {
        if (!value.isValid() || value.userType() != QMetaType::QString) return;
        // A picture the note could not show (a file whose header reads but whose data does not) is only its
        // "missing image" text: it would reach the PDF as that text.
        const QVariant attached = document.attribute(md::DisplayKey::attachment, run.location);
        const bool shown = attached.canConvert<md::MarkdownAttachmentRef>() &&
                           dynamic_cast<md::MarkdownImageAttachment*>(attached.value<md::MarkdownAttachmentRef>().object.get());
        const std::optional<std::filesystem::path> file =
            MarkdownDocumentParser::localFileURL(value.toString().toStdString(), request.documentURL);
        const QString path = file ? QString::fromStdString(file->string()) : QString();
        const bool svg = QFileInfo(path).suffix().toLower() == u"svg";
        if (!file || !shown || !QFileInfo(path).isFile() || !(svg ? opensAsSVG(path) : QImageReader(path).canRead())) {
            ++unusable;
            return;
        }
        prepared.imageFiles.push_back(path);
        if (svg) svgFiles.push_back(path);
    });
    if (unusable > 0) throw Failure::imagesNotReady(unusable);
    // Only once every reference is usable: a vector picture must rasterise, its header alone says little.
    for (const QString& svg : svgFiles) {
        stopIfCancelled(cancelled);
        if (rasterisedSVG(svg).isNull()) throw Failure::imagesNotReady(1);
    }
    renderExtensionsForPaper(document, cancelled);
    stopIfCancelled(cancelled);
    prepared.document = std::move(document);
    return prepared;
}

std::vector<QString> resourceSignature(const Prepared& prepared) {
    std::vector<QString> signature;
    signature.reserve(prepared.imageFiles.size());
    for (const QString& path : prepared.imageFiles) {
        const QFileInfo info(path);
        const QDateTime modified = info.exists() ? info.lastModified() : QDateTime();
        const QString time = modified.isValid() ? QString::number(modified.toMSecsSinceEpoch() / 1000.0, 'f', 3) : QStringLiteral("-1");
        const QString size = info.exists() ? QString::number(info.size()) : QStringLiteral("absent");
        signature.push_back(path + u'|' + time + u'|' + size);
    }
    return signature;
}

// MARK: Rendering

namespace {

// Removes the rendering's temporary folder on every path out.
struct TemporaryFolder {
    QString path;
    ~TemporaryFolder() {
        if (!path.isEmpty()) QDir(path).removeRecursively();
    }
};

QPageSize pageSizeOf(MarkdownPDFOptions::Paper paper) {
    switch (paper) {
    case MarkdownPDFOptions::Paper::a5: return QPageSize(QPageSize::A5);
    case MarkdownPDFOptions::Paper::letter: return QPageSize(QPageSize::Letter);
    case MarkdownPDFOptions::Paper::a4: return QPageSize(QPageSize::A4);
    case MarkdownPDFOptions::Paper::a3: return QPageSize(QPageSize::A3);
    }
    return QPageSize(QPageSize::A4);
}

// The tops of the pages in layout points: a page ends before the first line that does not fit on it; a line
// taller than a page gets a page of its own.
std::vector<double> pageTops(QTextDocument& document, double pageHeight) {
    std::vector<double> tops{0};
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QRectF bounds = layout->blockBoundingRect(block);
        QTextLayout* lines = block.layout();
        if (!lines || lines->lineCount() == 0) continue;
        for (int i = 0; i < lines->lineCount(); ++i) {
            const QTextLine line = lines->lineAt(i);
            const double top = bounds.top() + line.y();
            const double bottom = top + line.height();
            if (bottom > tops.back() + pageHeight && top > tops.back()) tops.push_back(top);
        }
    }
    return tops;
}

// The whole file; a failure to open or read it is the file system's own error, with its cause.
QByteArray readWholeFile(const std::filesystem::path& path) {
    const auto failed = [&] {
        return std::filesystem::filesystem_error("cannot read the exported PDF", path, std::error_code(errno, std::generic_category()));
    };
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw failed();
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const auto error = failed();
            ::close(descriptor);
            throw error;
        }
        if (count == 0) break;
        bytes.append(buffer, count);
    }
    ::close(descriptor);
    return bytes;
}

}  // namespace

QByteArray render(const Prepared& prepared, const MarkdownPDFExportRequest& request, const MarkdownPDFOptions& options) {
    if (!(options.scalePercent >= 50 && options.scalePercent <= 150)) throw Failure::invalidPDF();
    if (std::find(std::begin(allowedMarginsMM), std::end(allowedMarginsMM), options.marginMM) == std::end(allowedMarginsMM))
        throw Failure::invalidPDF();

    TemporaryFolder folder;
    const QString name = QStringLiteral("tessaril-pdf-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QDir temporary(QDir::tempPath());
    const std::filesystem::path folderPath(temporary.filePath(name).toStdString());
    // The file system's own error when the folder cannot be made (no intermediate folders are made).
    std::error_code made;
    if (!std::filesystem::create_directory(folderPath, made) || made)
        throw std::filesystem::filesystem_error("cannot create the export folder", folderPath,
                                                made ? made : std::make_error_code(std::errc::file_exists));
    folder.path = temporary.filePath(name);
    const QString output = folder.path + QStringLiteral("/export.pdf");

    const auto [layoutWidth, layoutHeight] = options.layoutSize();
    {
        LightTheme light;
        MarkdownNativeTextView view;
        view.isPDFExportView = true;
        view.setReadOnly(true);
        view.setLineWrapMode(QTextEdit::FixedPixelWidth);
        view.setLineWrapColumnOrWidth(int(std::floor(layoutWidth)));
        // The note's folder first: its pictures resolve against it while the text loads. The prepared note
        // is copied in with its rendered diagrams and formulas; it is neither parsed nor rendered again.
        view.setDocumentURL(prepared.documentURL);
        view.loadDocument(prepared.document);
        // Pictures are never enlarged, never wider than the text, never taller than a page less 20 points.
        const md::AttributedText& shown = view.text();
        shown.enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, shown.length()}, [&](md::TextRange, const QVariant& value) {
            if (!value.canConvert<md::MarkdownAttachmentRef>()) return;
            const auto object = value.value<md::MarkdownAttachmentRef>().object;
            if (auto* image = dynamic_cast<md::MarkdownImageAttachment*>(object.get()); image && !image->sourceImage.isNull()) {
                // The export waits for its vector pictures: they are rasterised here, before printing.
                if (image->isSVGSource() && image->decodedImage.isNull())
                    image->decodedImage = rasterisedSVG(image->sourceURL.toLocalFile());
                const QSizeF size = image->sourceImage.deviceIndependentSize();
                if (size.width() <= 0 || size.height() <= 0) return;
                const double r = std::min({1.0, layoutWidth / size.width(), std::max(layoutHeight - 20, 1.0) / size.height()});
                image->setDisplaySize(size.width() * r, size.height() * r);
            } else if (auto* extension = dynamic_cast<md::MarkdownExtensionAttachment*>(object.get());
                       extension && !extension->image.isNull()) {
                // The picture's own size: the bounds still hold the size an earlier rendering of the same
                // prepared note gave it.
                const QSizeF size = extension->image.deviceIndependentSize();
                if (size.width() <= 0 || size.height() <= 0) return;
                const double r = std::min({1.0, layoutWidth / size.width(), std::max(layoutHeight - 20, 1.0) / size.height()});
                extension->bounds = QSizeF(size.width() * r, size.height() * r);
                // An inline formula sits 5 points (scaled) below the baseline; every other picture on it.
                extension->boundsY = extension->kind == md::MarkdownExtensionKind::mathInline ? -5 * r : 0;
            }
        });
        QTextDocument& document = *view.document();
        document.setDocumentMargin(0);
        document.setTextWidth(layoutWidth);
        if (options.addFilenameTitle) {
            QString title = QString::fromStdString(request.name);
            if (const qsizetype dot = title.lastIndexOf(u'.'); dot > 0) title.truncate(dot);
            QTextCursor cursor(&document);
            cursor.movePosition(QTextCursor::Start);
            const QTextBlockFormat bodyBlock = cursor.blockFormat();
            const QTextCharFormat bodyChar = cursor.charFormat();
            cursor.insertBlock(bodyBlock, bodyChar);
            cursor.movePosition(QTextCursor::Start);
            QTextBlockFormat titleBlock;
            titleBlock.setBottomMargin(20);
            cursor.setBlockFormat(titleBlock);
            QTextCharFormat titleChar;
            QFont font = md::MarkdownTheme::withDesignSize(titleChar.font(), 24);
            font.setBold(true);
            titleChar.setFont(font);
            titleChar.setForeground(Qt::black);
            cursor.insertText(title, titleChar);
        }
        if (document.isEmpty()) QTextCursor(&document).insertText(QStringLiteral("\n"));
        document.documentLayout()->documentSize();  // lays the whole note out

        QPdfWriter writer(output);
        writer.setTitle(QString::fromStdString(request.name));
        writer.setCreator(QStringLiteral("Tessaril"));
        writer.setResolution(300);
        QPageLayout page(pageSizeOf(options.paper), options.landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                         QMarginsF(options.marginMM, options.marginMM, options.marginMM, options.marginMM),
                         QPageLayout::Millimeter);
        page.setMode(QPageLayout::StandardMode);
        writer.setPageLayout(page);
        const double scale = options.scalePercent / 100 * writer.resolution() / 72.0;
        const std::vector<double> tops = pageTops(document, layoutHeight);
        QPainter painter;
        if (!painter.begin(&writer)) throw Failure::invalidPDF();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        for (std::size_t index = 0; index < tops.size(); ++index) {
            if (index > 0) writer.newPage();
            const double top = tops[index];
            const double bottom = index + 1 < tops.size() ? tops[index + 1] : top + layoutHeight;
            painter.save();
            painter.scale(scale, scale);
            painter.translate(0, -top);
            const QRectF clip(0, top, layoutWidth, std::min(layoutHeight, bottom - top));
            painter.setClipRect(clip);
            QAbstractTextDocumentLayout::PaintContext context;
            context.clip = clip;
            context.palette.setColor(QPalette::Text, Qt::black);
            document.documentLayout()->draw(&painter, context);
            painter.restore();
        }
        if (!painter.end()) throw Failure::invalidPDF();
    }

    const QByteArray bytes = readWholeFile(std::filesystem::path(output.toStdString()));
    const auto summary = inspect(bytes);
    if (!summary || summary->pageCount == 0) throw Failure::invalidPDF();
    return bytes;
}

std::optional<PDFSummary> inspect(const QByteArray& pdf) {
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    if (!document || document->isLocked() || document->numPages() <= 0) return std::nullopt;
    std::unique_ptr<Poppler::Page> first = document->page(0);
    if (!first) return std::nullopt;
    const QSizeF size = first->pageSizeF();
    return PDFSummary{document->numPages(), size.width(), size.height()};
}

QImage renderPage(const QByteArray& pdf, int page, double dpi) {
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    if (!document || page < 0 || page >= document->numPages()) return {};
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    std::unique_ptr<Poppler::Page> shown = document->page(page);
    return shown ? shown->renderToImage(dpi, dpi) : QImage();
}

}  // namespace MarkdownPDFEngine

}  // namespace tessaril::ui::editor
