/*
 * Builds a new PDF by drawing each tall snapshot page several times, shifted so that a different
 * slide's band falls on the output page each time. The snapshot page is copied in once as a form,
 * and short content streams place it. Pages are appended in the order of the snapshots and, within
 * one, from the top slide down.
 */
#include "ui/previews/KeynoteSlidePages.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>
#include <string>

#include "extraction/TextSupport.hpp"

namespace tessaril::ui::previews {

namespace {

// Chromium prints a CSS pixel as 3/4 of a point; the output pages are in CSS pixels again.
constexpr double kPixelsPerPoint = 4.0 / 3.0;

// PDF syntax has no exponent form, so the text made here has to be a plain decimal.
std::string number(double value) { return extraction::text::shortestDecimal(value); }

QPDFObjectHandle box(double width, double height) {
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    array.appendItem(QPDFObjectHandle::newInteger(0));
    array.appendItem(QPDFObjectHandle::newInteger(0));
    array.appendItem(QPDFObjectHandle::newReal(width, 4));
    array.appendItem(QPDFObjectHandle::newReal(height, 4));
    return array;
}

}  // namespace

bool writeKeynoteSlidePages(const std::vector<KeynoteSnapshot>& snapshots, double width, double height,
                            const std::filesystem::path& target) {
    try {
        QPDF output;
        output.emptyPDF();
        QPDFPageDocumentHelper pages(output);
        // The snapshots' files stay open until the output is written: copied forms read their streams then.
        std::vector<std::unique_ptr<QPDF>> sources;
        for (const KeynoteSnapshot& snapshot : snapshots) {
            auto source = std::make_unique<QPDF>();
            source->setSuppressWarnings(true);
            // qpdf reads this buffer in place, so the snapshots' bytes must stay unchanged until
            // the output is written.
            source->processMemoryFile("snapshot", snapshot.pdf.constData(), size_t(snapshot.pdf.size()));
            const auto sourcePages = QPDFPageDocumentHelper(*source).getAllPages();
            if (sourcePages.empty() || snapshot.count < 1) return false;
            QPDFPageObjectHelper tall = sourcePages.front();
            const QPDFObjectHandle::Rectangle bounds = tall.getTrimBox().getArrayAsRectangle();
            QPDFObjectHandle form = output.copyForeignObject(tall.getFormXObjectForPage());
            sources.push_back(std::move(source));
            // The form is in the snapshot's points; scaled to pixels, its top edge is at `top`.
            const double top = (bounds.ury - bounds.lly) * kPixelsPerPoint;
            for (int i = 0; i < snapshot.count; ++i) {
                // PDF's y axis runs upwards, so the first slide lies highest. With four slides of
                // 540 pixels on a 1620-point page, `top` is 2160: slide 0 shifts by -1620, which
                // brings 1620 to 2160 down to 0 to 540, and slide 3 shifts by 0. Measuring from
                // the top leaves any surplus of rounded-up paper below the last slide, where the
                // clip removes it.
                const double shift = -(top - (i + 1) * height) - bounds.lly * kPixelsPerPoint;
                // The clip is set before `cm`, so its rectangle is in output page units and is not
                // scaled with the form.
                const std::string content = "q 0 0 " + number(width) + " " + number(height) + " re W n " +
                                            number(kPixelsPerPoint) + " 0 0 " + number(kPixelsPerPoint) + " " +
                                            number(-bounds.llx * kPixelsPerPoint) + " " + number(shift) +
                                            " cm /Slide Do Q\n";
                QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
                xobjects.replaceKey("/Slide", form);
                QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
                resources.replaceKey("/XObject", xobjects);
                QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
                page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
                page.replaceKey("/MediaBox", box(width, height));
                page.replaceKey("/Resources", resources);
                page.replaceKey("/Contents", QPDFObjectHandle::newStream(&output, content));
                pages.addPage(QPDFPageObjectHelper(output.makeIndirectObject(page)), false);
            }
        }
        // The target is opened only here, so a snapshot refused above leaves an existing file
        // untouched.
        QPDFWriter writer(output, target.c_str());
        writer.setStreamDataMode(qpdf_s_compress);
        writer.write();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tessaril::ui::previews
