/*
 * Builds one PDF from a preview folder that is read through a callback. A usable ready-made PDF is
 * returned as it is; otherwise the HTML page is searched for its attachments and their pages are
 * joined with qpdf. Poppler only tests whether the ready-made PDF opens, while qpdf does the
 * copying.
 */
#include "ui/previews/QuickLookPreviewPDF.hpp"

#include <poppler-qt6.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QRegularExpression>
#include <QStringList>

#include <deque>
#include <memory>

#include "extraction/OfficeConverter.hpp"
#include "platform/Errors.hpp"

namespace tessaril::ui::previews {

namespace {

using Failure = extraction::WordPDFPreviewConverter::Failure;

[[noreturn]] void fail() { throw Failure(Failure::Case::conversionFailed); }

// A document that needs a password counts as one that does not open.
bool opensWithPages(const std::string& bytes) {
    const auto document = Poppler::Document::loadFromData(QByteArray::fromStdString(bytes));
    return document && !document->isLocked() && document->numPages() >= 1;
}

}  // namespace

std::string pdfFromQuickLookPreview(const QuickLookPreviewEntry& entry, const std::stop_token& stop) {
    // An unusable Preview.pdf is no failure yet: the HTML page is tried next.
    if (const auto pdf = entry("Preview.pdf"); pdf && opensWithPages(*pdf)) return *pdf;
    const auto html = entry("Preview.html");
    if (!html) fail();
    const QString page = QString::fromUtf8(html->data(), static_cast<qsizetype>(html->size()));
    // The match is strict: `src` comes first, then a width of exactly 100%. An image written in
    // another way is missing from `names` but still counted below.
    static const QRegularExpression attachment(QStringLiteral(R"re(<img\s+src="(Attachment[0-9]+\.pdf)"\s+width="100%"\s*\/?>)re"));
    static const QRegularExpression anyImage(QStringLiteral(R"re(<img\b)re"));
    QStringList names;
    for (auto it = attachment.globalMatch(page); it.hasNext();) names << it.next().captured(1);
    if (names.isEmpty()) fail();
    qsizetype images = 0;
    for (auto it = anyImage.globalMatch(page); it.hasNext(); it.next()) ++images;
    // With three <img tags and two matching attachments, 3 != 2 fails instead of dropping a
    // picture.
    if (images != names.size()) fail();  // the page must be made of full-width attachments only
    try {
        QPDF output;
        output.emptyPDF();
        QPDFPageDocumentHelper pages(output);
        // The attachments' bytes and documents stay until the output is written: copied pages read from them.
        std::deque<std::string> bytes;
        // processMemoryFile does not copy the data. A deque leaves its elements in place as it
        // grows, so the pointers into `bytes` and the references to the sources stay valid.
        std::deque<QPDF> sources;
        for (const QString& name : names) {
            platform::throwIfCancelled(stop);
            auto read = entry(name.toStdString());
            if (!read) fail();
            bytes.push_back(std::move(*read));
            QPDF& source = sources.emplace_back();
            source.setSuppressWarnings(true);
            source.processMemoryFile(name.toStdString().c_str(), bytes.back().data(), bytes.back().size());
            const auto sourcePages = QPDFPageDocumentHelper(source).getAllPages();
            if (sourcePages.size() != 1) fail();
            // `false` appends the page at the end, which keeps the order of the HTML page.
            pages.addPage(sourcePages.front(), false);
        }
        QPDFWriter writer(output);
        writer.setOutputMemory();
        writer.write();
        const auto buffer = writer.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    } catch (const Failure&) {
        throw;
    } catch (const platform::CancellationError&) {
        // A cancellation passes unchanged, so that a stop is not reported as a failed conversion.
        throw;
    } catch (const std::exception&) {
        fail();  // an attachment qpdf cannot read or copy
    }
}

}  // namespace tessaril::ui::previews
