// Marks on pages that are turned (/Rotate 90, 180, 270) or whose boxes do not start at 0,0: a drag over a
// word in the view and a sticky note, saved, land in the file over that word and where the note was drawn,
// as poppler and qpdf read the file back.

#include <gtest/gtest.h>

#include <QFile>
#include <QMouseEvent>
#include <QPolygonF>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>

#include <poppler-qt6.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <memory>
#include <set>

#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFNotes.hpp"
#include "ui/pdf/PDFNoteController.hpp"
#include "platform/Clock.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/pdf/PDFDocumentView.hpp"

namespace tessaril::ui {
namespace {

// One page: its boxes and turn, and the text matrix that sets its words upright as the page is shown.
struct TurnedPage {
    const char* name;
    int rotate;
    QRectF mediaBox;  // x, y, width, height
    std::optional<QRectF> cropBox;
    QPointF origin;     // where "Target" starts, user space
    QPointF direction;  // the text's writing direction in user space (unit vector)
};

// The user-space "up" of upright text, a quarter turn anticlockwise from its direction.
QPointF upOf(QPointF d) { return {-d.y(), d.x()}; }

const std::vector<TurnedPage> kPages = {
    {"upright", 0, {0, 0, 612, 792}, std::nullopt, {150, 500}, {1, 0}},
    {"turned 90", 90, {0, 0, 612, 792}, std::nullopt, {300, 150}, {0, 1}},
    {"turned 180", 180, {0, 0, 612, 792}, std::nullopt, {450, 300}, {-1, 0}},
    {"turned 270", 270, {0, 0, 612, 792}, std::nullopt, {300, 600}, {0, -1}},
    {"offset media box", 0, {100, 200, 612, 792}, std::nullopt, {250, 700}, {1, 0}},
    {"offset and turned 90", 90, {-300, 50, 612, 792}, std::nullopt, {0, 200}, {0, 1}},
    {"crop box inside", 270, {0, 0, 612, 792}, QRectF(50, 60, 500, 700), {300, 600}, {0, -1}},
};

QByteArray number(double v) { return QByteArray::number(v, 'f', 2); }
QByteArray box(const QRectF& r) {
    return "[" + number(r.left()) + " " + number(r.top()) + " " + number(r.right()) + " " + number(r.bottom()) + "]";
}

// A small PDF by hand: Helvetica, "Target" at each page's origin and "Elsewhere" 120 points below it.
void writeTurnedPDF(const QString& path) {
    QByteArray out = "%PDF-1.7\n";
    std::vector<qint64> offsets;
    const auto object = [&](const QByteArray& body) {
        offsets.push_back(out.size());
        out += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const int pages = static_cast<int>(kPages.size());
    QByteArray kids;
    for (int i = 0; i < pages; ++i) kids += QByteArray::number(4 + 2 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (int i = 0; i < pages; ++i) {
        const TurnedPage& p = kPages[static_cast<std::size_t>(i)];
        const QPointF d = p.direction, u = upOf(p.direction);
        const QPointF other = p.origin - u * 120;
        const QByteArray matrix = number(d.x()) + " " + number(d.y()) + " " + number(u.x()) + " " + number(u.y()) + " ";
        const QByteArray content = "BT /F1 24 Tf " + matrix + number(p.origin.x()) + " " + number(p.origin.y()) +
                                   " Tm (Target) Tj ET\nBT /F1 24 Tf " + matrix + number(other.x()) + " " +
                                   number(other.y()) + " Tm (Elsewhere) Tj ET\n";
        QByteArray page = "<< /Type /Page /Parent 2 0 R /MediaBox " + box(p.mediaBox) + " /Rotate " +
                          QByteArray::number(p.rotate) + " /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                          QByteArray::number(5 + 2 * i) + " 0 R";
        if (p.cropBox) page += " /CropBox " + box(*p.cropBox);
        object(page + " >>");
        object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    const qint64 xref = out.size();
    out += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (qint64 offset : offsets) out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(out);
}

// Where poppler shows a word: top-left origin, points, on the page as shown.
QRectF shownWordBox(Poppler::Page& page, const QString& word) {
    for (const auto& box : page.textList())
        if (box && box->text() == word) return box->boundingBox();
    return {};
}

std::vector<double> numbersOf(QPDFObjectHandle array) {
    std::vector<double> values;
    if (!array.isArray()) return values;
    for (int i = 0; i < array.getArrayNItems(); ++i) values.push_back(array.getArrayItem(i).getNumericValue());
    return values;
}

TEST(PDFTurnedPages, AWordMarkedInTheViewIsMarkedInTheFileWhereverThePageBoxesLie) {
    tessaril::test::TempDir dir("pdf-turned");
    tessaril::test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path() / "xdg");
    const QString path = QString::fromStdString((dir.path() / "turned.pdf").string());
    writeTurnedPDF(path);
    platform::FakeClock clock;
    pdf::PDFMarkupPersistence queue{clock};
    auto shown = Poppler::Document::load(path);
    ASSERT_TRUE(shown);
    // Each note added: its page and where the view drew it (points, top-left origin, on the page as shown).
    std::vector<std::pair<int, QRectF>> notes;
    const auto artifacts = tessaril::test::UiHarness::artifactsDirectory() / "pdf";
    std::filesystem::create_directories(artifacts);
    {
        PDFDocumentView view;
        view.setPersistence(&queue);
        view.resize(900, 900);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        ASSERT_TRUE(view.openFile(path));
        ASSERT_EQ(view.pageCount(), static_cast<int>(kPages.size()));
        view.setActiveMarkupTools({pdf::PDFMarkupTool::highlight});
        for (int i = 0; i < view.pageCount(); ++i) {
            const char* name = kPages[static_cast<std::size_t>(i)].name;
            std::unique_ptr<Poppler::Page> page(shown->page(i));
            // The page as shown has the shape poppler draws.
            const QRectF frame = view.pageFrame(i);
            EXPECT_NEAR(frame.width() / frame.height(), page->pageSizeF().width() / page->pageSizeF().height(), 0.01) << name;
            view.goToPage(i);
            // A drag across the word where it is drawn: from inside its first letter to inside its last.
            const QRectF word = shownWordBox(*page, "Target");
            ASSERT_FALSE(word.isEmpty()) << name;
            const double scale = view.scaleFactor();
            const QPointF topLeft = frame.topLeft() - QPointF(view.horizontalScrollBar()->value(), view.verticalScrollBar()->value());
            const auto onScreen = [&](double x, double y) { return (topLeft + QPointF(x, y) * scale).toPoint(); };
            const QPoint from = onScreen(word.left() + 3, word.center().y());
            const QPoint to = onScreen(word.right() - 3, word.center().y());
            ASSERT_TRUE(view.viewport()->rect().contains(from) && view.viewport()->rect().contains(to)) << name;
            QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
            QMouseEvent move(QEvent::MouseMove, QPointF(to), view.viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                             Qt::LeftButton, {});
            QApplication::sendEvent(view.viewport(), &move);
            QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, to);
            // Marked once the release is handled; the word stays selected.
            const auto highlights = [&] {
                int count = 0;
                for (const auto& a : view.document()->page(i).annotations) count += pdf::isTextAnnotation(*a) ? 0 : 1;
                return count;
            };
            EXPECT_TRUE(QTest::qWaitFor([&] { return highlights() > 0; }, 5000)) << name << ": the drag marked nothing";
            EXPECT_FALSE(view.selection().empty()) << name;
            // A sticky note added where the view finds room: kept with the place it is drawn at.
            std::set<const pdf::PDFAnnotation*> before;
            for (int k = 0; k < view.pageCount(); ++k)
                for (const auto& a : view.document()->page(k).annotations) before.insert(a.get());
            view.notes().addNote(pdf::PDFMarkupColor::yellow, std::nullopt);
            QTest::keyClicks(view.notes().panel()->textView(), "Note");
            view.notes().closeEditor();
            for (int k = 0; k < view.pageCount(); ++k) {
                for (const auto& a : view.document()->page(k).annotations) {
                    if (before.count(a.get()) || !pdf::isTextAnnotation(*a)) continue;
                    const QPointF pageTopLeft = view.pageFrame(k).topLeft() -
                                                QPointF(view.horizontalScrollBar()->value(), view.verticalScrollBar()->value());
                    const QRectF drawn = view.viewRectFromPage(k, a->bounds).translated(-pageTopLeft);
                    notes.push_back({k, QRectF(drawn.topLeft() / scale, drawn.size() / scale)});
                }
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return view.visiblePagesRendered(); }, 30000)) << name;
            QString picture = QString::fromUtf8(name).replace(u' ', u'-');
            view.grab().save(QString::fromStdString((artifacts / ("turned-page-" + picture.toStdString() + ".png")).string()));
        }
        bool done = false;
        queue.flushPendingSaves([&](bool, QStringList) { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
        QThreadPool::globalInstance()->waitForDone();
    }

    // qpdf: each page's highlight, in the page's own user space, covers the word drawn there and not the other.
    QPDF file;
    file.processFile(QFile::encodeName(path).constData());
    const auto pages = QPDFPageDocumentHelper(file).getAllPages();
    // poppler: the same highlight on the page as shown covers the word's box there.
    auto saved = Poppler::Document::load(path);
    ASSERT_TRUE(saved);
    for (std::size_t i = 0; i < kPages.size(); ++i) {
        const TurnedPage& p = kPages[i];
        QPDFObjectHandle pageObject = pages[i].getObjectHandle();
        auto annots = pageObject.getKey("/Annots");
        ASSERT_TRUE(annots.isArray() && annots.getArrayNItems() >= 1) << p.name;
        auto highlight = annots.getArrayItem(0);
        EXPECT_EQ(highlight.getKey("/Subtype").getName(), "/Highlight") << p.name;
        const auto rect = numbersOf(highlight.getKey("/Rect"));
        const auto quad = numbersOf(highlight.getKey("/QuadPoints"));
        ASSERT_EQ(rect.size(), 4u) << p.name;
        ASSERT_EQ(quad.size(), 8u) << p.name;
        const QRectF r = QRectF(QPointF(rect[0], rect[1]), QPointF(rect[2], rect[3])).normalized();
        QPolygonF q;
        for (int k : {0, 1, 3, 2}) q << QPointF(quad[2 * k], quad[2 * k + 1]);
        std::unique_ptr<Poppler::Page> page(saved->page(static_cast<int>(i)));
        const double width = shownWordBox(*page, "Target").width();
        const QPointF u = upOf(p.direction);
        // Inside the first and the last letter, half way up the capitals; and inside the other word.
        const QPointF first = p.origin + p.direction * 4 + u * 8;
        const QPointF last = p.origin + p.direction * (width - 4) + u * 8;
        const QPointF elsewhere = p.origin - u * 120 + p.direction * 20 + u * 8;
        for (const QPointF& inside : {first, last}) {
            EXPECT_TRUE(r.contains(inside)) << p.name << ": /Rect misses the word";
            EXPECT_TRUE(q.containsPoint(inside, Qt::OddEvenFill)) << p.name << ": /QuadPoints miss the word";
        }
        EXPECT_FALSE(r.contains(elsewhere)) << p.name;
        EXPECT_LT(r.width() * r.height(), (width + 20) * 40) << p.name << ": /Rect far larger than the word";

        const QRectF word = shownWordBox(*page, "Target");
        bool found = false;
        for (const auto& annotation : page->annotations()) {
            if (annotation->subType() != Poppler::Annotation::AHighlight) continue;
            found = true;
            const QSizeF size = page->pageSizeF();
            QRectF covered;
            for (const auto& quadrilateral : static_cast<Poppler::HighlightAnnotation*>(annotation.get())->highlightQuads()) {
                QPolygonF shownQuad;
                for (const QPointF& point : quadrilateral.points) shownQuad << QPointF(point.x() * size.width(), point.y() * size.height());
                covered = covered.united(shownQuad.boundingRect());
            }
            const QRectF overlap = covered.intersected(word);
            EXPECT_GT(overlap.width() * overlap.height(), 0.8 * word.width() * word.height()) << p.name;
            EXPECT_LT(covered.width() * covered.height(), 2.0 * word.width() * word.height()) << p.name;
        }
        EXPECT_TRUE(found) << p.name;
    }
    // Every note sits in the file where the view drew it, as poppler places it on the page as shown, and
    // opening the file again shows it there.
    ASSERT_EQ(notes.size(), kPages.size());
    const auto reread = pdf::PDFMarkupDocument::load(path);
    ASSERT_TRUE(reread);
    for (const auto& [index, drawn] : notes) {
        std::unique_ptr<Poppler::Page> page(saved->page(index));
        const QSizeF size = page->pageSizeF();
        std::optional<QRectF> stored;
        for (const auto& annotation : page->annotations())
            if (annotation->subType() == Poppler::Annotation::AText) {
                const QRectF b = annotation->boundary();
                stored = QRectF(b.x() * size.width(), b.y() * size.height(), b.width() * size.width(), b.height() * size.height());
            }
        ASSERT_TRUE(stored) << kPages[static_cast<std::size_t>(index)].name;
        for (const auto& a : reread->page(index).annotations) {
            if (!pdf::isTextAnnotation(*a)) continue;
            const double height = reread->page(index).size.height();
            EXPECT_NEAR(a->bounds.left(), drawn.left(), 0.01) << kPages[static_cast<std::size_t>(index)].name;
            EXPECT_NEAR(height - a->bounds.bottom(), drawn.top(), 0.01) << kPages[static_cast<std::size_t>(index)].name;
        }
        for (const auto& [ours, theirs] : {std::pair{drawn.left(), stored->left()}, std::pair{drawn.top(), stored->top()},
                                           std::pair{drawn.right(), stored->right()}, std::pair{drawn.bottom(), stored->bottom()}})
            EXPECT_NEAR(ours, theirs, 1.0) << kPages[static_cast<std::size_t>(index)].name;
    }
}

}  // namespace
}  // namespace tessaril::ui
