#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/ShellValues.hpp"
#include "markdown/model/AttributedText.hpp"
#include "localization/L10n.hpp"

class QTextDocument;

// Export of a note to a paginated PDF: the options of one export and the page geometry they give, and the
// engine that lays the note out in the light theme at the options' width and paints it page by page into a
// PDF, breaking only between lines (an image or rendered block is one line and never split). Main thread.
namespace tessaril::ui::editor {

struct MarkdownPDFOptions {
    enum class Paper { a5, letter, a4, a3 };
    Paper paper = Paper::a4;
    bool landscape = false;
    int marginMM = 20;
    double scalePercent = 100;
    bool addFilenameTitle = false;
    bool operator==(const MarkdownPDFOptions&) const = default;

    static constexpr double pointsPerMillimetre = 72.0 / 25.4;
    static const std::vector<Paper>& allPapers();
    static QString rawValue(Paper paper);
    static std::optional<Paper> paperFromRaw(const QString& raw);
    static QString localizedName(Paper paper);
    // The paper's portrait width and height in points.
    static std::pair<double, double> portraitSize(Paper paper);
    // The printable area of one page in layout points: the paper (turned for landscape) less the margins,
    // divided by the scale.
    std::pair<double, double> layoutSize() const;
};

namespace MarkdownPDFEngine {

inline constexpr int allowedMarginsMM[] = {0, 10, 20};

class Failure final : public TessarilLocalizedError {
public:
    enum class Kind { imagesNotReady, invalidPDF };
    static Failure imagesNotReady(int count) { return Failure(Kind::imagesNotReady, count); }
    static Failure invalidPDF() { return Failure(Kind::invalidPDF, 0); }
    Kind kind() const { return kind_; }  // test seam
    int count() const { return count_; }
    std::string localizedDescription() const override;

private:
    Failure(Kind kind, int count) : kind_(kind), count_(count) {}
    Kind kind_;
    int count_;
};

// The note parsed for reading, its image references checked (throws Failure::imagesNotReady with the number
// of references without a readable local image) and its diagrams, formulas and callouts rendered for light
// paper. `cancelled` is asked before each vector picture is rasterised, before each diagram, formula or
// callout and at the end; when it answers yes, platform::CancellationError is thrown. Made once per note; every rendering works on a copy of `document`, whose attachments it shares.
struct Prepared {
    QString markdown;
    std::optional<QUrl> documentURL;
    markdown::AttributedText document;
    // The local image files the note shows, in text order: a change of one of them makes the note stale.
    std::vector<QString> imageFiles;
};
Prepared prepare(const MarkdownPDFExportRequest& request, const std::function<bool()>& cancelled = {});
// What the prepared note depends on as the file system says now: each image file's path, modification time
// and size. Two equal signatures mean the prepared note still holds.
std::vector<QString> resourceSignature(const Prepared& prepared);
// The PDF of the prepared note for the options; throws Failure::invalidPDF for options outside the accepted
// values or a result that is not a PDF with pages, and the file system's error when the temporary folder
// "tessaril-pdf-<UUID>" cannot be made. The folder is gone when this returns.
QByteArray render(const Prepared& prepared, const MarkdownPDFExportRequest& request, const MarkdownPDFOptions& options);

// What poppler reads from PDF bytes: the page count and the first page's size in points; none when the bytes
// are not a PDF with pages.
struct PDFSummary {
    int pageCount = 0;
    double width = 0, height = 0;
};
std::optional<PDFSummary> inspect(const QByteArray& pdf);
// A page drawn for the preview (`dpi` dots per inch); a null image when it cannot be drawn.
QImage renderPage(const QByteArray& pdf, int page, double dpi);

}  // namespace MarkdownPDFEngine

}  // namespace tessaril::ui::editor
