/*
 * Builds small PDFs, alters them through qpdf and reads back what a test wants to compare. Text
 * pages are drawn with Qt first; later edits go through one helper that loads the file, hands the
 * open QPDF to a callback and puts the result back under the same path. addForeignNote works on
 * such an open QPDF, so its notes reach the disk only when the surrounding edit is written.
 */
#include "tests/pdf/PDFFixtures.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <sys/stat.h>

#include <stdexcept>

#include "pdf/PDFAnnotationFile.hpp"

namespace tessaril::pdf::test {

QString writeTextPDF(const std::filesystem::path& file, int pages, const QStringList& lines) {
    const QString path = QString::fromStdString(file.string());
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // At 72 dpi one painter unit is one PDF point, so the first baseline, 100 from the top of an
    // 842-point page, lies at y = 742 counted from the bottom.
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(14);
    painter.setFont(font);
    for (int p = 0; p < pages; ++p) {
        // The writer starts with a page already open, so three pages take two calls.
        if (p > 0) writer.newPage();
        for (int i = 0; i < lines.size(); ++i) painter.drawText(QPointF(72, 100 + i * 30), lines[i]);
    }
    painter.end();
    return path;
}

void editWithQPDF(const QString& path, const std::function<void(QPDF&)>& edit) {
    const QByteArray local = QFile::encodeName(path);
    const QByteArray temporary = local + ".edit";
    {
        // The scope ends qpdf's use of both files before the rename. qpdf reads objects from its
        // input on demand, so the output needs a file of its own; if the edit throws, the original
        // stays as it was.
        QPDF pdf;
        pdf.processFile(local.constData());
        edit(pdf);
        QPDFWriter writer(pdf, temporary.constData());
        writer.write();
    }
    if (::rename(temporary.constData(), local.constData()) != 0) throw std::runtime_error("rename");
}

QByteArray run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // Covers a program that cannot start, one that crashes and one still running after two
    // minutes.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        throw std::runtime_error(("could not run " + program).toStdString());
    if (process.exitCode() != 0 && program != QStringLiteral("qpdf"))  // qpdf exits 3 on warnings
        throw std::runtime_error((program + " failed: " + process.readAllStandardError()).toStdString());
    return process.readAllStandardOutput();
}

QByteArray sha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

unsigned fileMode(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    return st.st_mode & 07777;
}

PDFSelection select(const PDFMarkupDocument& document, int page, const QString& phrase, int occurrence) {
    const QString& text = document.text(page).text();
    int at = -1;
    // Each search starts one character after the last hit, so overlapping hits count: "aa" in
    // "aaa" is found at 0, then at 1.
    for (int i = 0; i <= occurrence; ++i) at = text.indexOf(phrase, at + 1);
    if (at < 0) throw std::runtime_error(("phrase not on the page: " + phrase).toStdString());
    return {PDFSelectionPage{page, {PDFTextRange{at, static_cast<int>(phrase.size())}}}};
}

std::vector<PDFAnnotation> fileAnnotations(const QString& path, int page) {
    return readAnnotationsFromFile(path).at(page);
}

QRectF makeSquigglyForeign(const QString& path) {
    QRectF line;
    editWithQPDF(path, [&](QPDF& pdf) {
        auto annots = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle().getKey("/Annots");
        for (int i = 0; i < annots.getArrayNItems(); ++i) {
            auto a = annots.getArrayItem(i);
            if (!a.getKey("/Subtype").isName() || a.getKey("/Subtype").getName() != "/Squiggly") continue;
            // The line must be read before /Contents is replaced below, because the stored
            // rectangles are kept there.
            PDFAnnotation read = readAnnotation(a);
            line = (*storedLineRects(read))[0];
            a.replaceKey("/Subtype", QPDFObjectHandle::newName("/squiggly"));
            a.replaceKey("/Contents", QPDFObjectHandle::newUnicodeString("check this"));
            a.removeKey("/NM");
            // Page y grows upwards, so top() is the smaller y and the array runs from lower left
            // to upper right.
            a.replaceKey("/Rect", QPDFObjectHandle::parse("[ " + std::to_string(line.left()) + " " + std::to_string(line.top()) +
                                                          " " + std::to_string(line.right()) + " " +
                                                          std::to_string(line.bottom()) + " ]"));
        }
    });
    return line;
}

// A text annotation as another program writes it: 20 × 20, a pop-up, no keys of ours.
void addForeignNote(QPDF& pdf, double x, double y, const char* contents) {
    auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
    // The note and its pop-up point at each other, which only indirect objects can do. The
    // contents are filled in last, so a "%1" inside them is not substituted.
    auto note = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        QString("<< /Type /Annot /Subtype /Text /Rect [ %1 %2 %3 %4 ] /Contents (%5) /C [ 1 1 0 ] /T (Someone) >>")
            .arg(x).arg(y).arg(x + 20).arg(y + 20).arg(contents).toStdString()));
    auto popup = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Popup /Rect [ 300 300 400 400 ] >>"));
    popup.replaceKey("/Parent", note);
    note.replaceKey("/Popup", popup);
    auto annots = page.getKey("/Annots");
    if (!annots.isArray()) {
        annots = QPDFObjectHandle::newArray();
        page.replaceKey("/Annots", annots);
    }
    // The note goes in before its pop-up; on a page without annotations it is therefore item 0.
    annots.appendItem(note);
    annots.appendItem(popup);
}

}  // namespace tessaril::pdf::test
