#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <vector>

#include "pdf/PDFAnnotationModel.hpp"
#include "pdf/PDFMarkupDocument.hpp"

class QPDF;

// Small PDFs for the markup tests, written with QPdfWriter: Latin lines and a "你好" line per page.
namespace tessaril::pdf::test {

inline const QStringList kFixtureLines = {
    QStringLiteral("The quick brown fox jumps over the lazy dog"),
    QStringLiteral("Pack my box with five dozen liquor jugs"),
    QStringLiteral("你好 world of markup"),
};

// Writes `pages` pages of the fixture lines (72 dpi, A4); returns the path.
QString writeTextPDF(const std::filesystem::path& file, int pages = 1, const QStringList& lines = kFixtureLines);
// Changes the file with qpdf (an annotation added by "another program", a signature, …).
void editWithQPDF(const QString& path, const std::function<void(QPDF&)>& edit);
// A text annotation as another program writes it: 20 × 20 at (x, y), with a pop-up and none of our keys.
void addForeignNote(QPDF& pdf, double x, double y, const char* contents);
// Makes the file's one squiggly underline look as another program writes it: the type spelt "/squiggly", the
// bounds tight around its line, a comment in place of the app's line rectangles and no name. Returns the line.
QRectF makeSquigglyForeign(const QString& path);
// Runs a program; its standard output (throws when it cannot start or fails).
QByteArray run(const QString& program, const QStringList& arguments);
QByteArray sha256(const QString& path);
unsigned fileMode(const QString& path);
// The range of a word or phrase in the page text (the first occurrence).
PDFSelection select(const PDFMarkupDocument& document, int page, const QString& phrase, int occurrence = 0);
// Every annotation of a page in the file as it is on disk now.
std::vector<PDFAnnotation> fileAnnotations(const QString& path, int page = 0);

}  // namespace tessaril::pdf::test
