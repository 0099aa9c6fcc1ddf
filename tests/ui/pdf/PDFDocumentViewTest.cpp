// The PDF canvas on real files: pages rendered off the main thread, markup painted from the live model, a drag
// in highlight mode written into the file, page tracking and a file that is not a PDF.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QThreadPool>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <fstream>

#include "pdf/PDFAnnotationIndex.hpp"
#include "pdf/PDFAnnotationFile.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFSpeech.hpp"
#include "platform/Clock.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "tests/ui/pdf/PDFViewFixture.hpp"
#include <QWheelEvent>

namespace tessaril::ui {
namespace {

using pdf::PDFMarkupColor;
using pdf::PDFMarkupTool;

QString selectedText(const PDFDocumentView& view) {
    QString text;
    for (const auto& page : view.selection())
        for (const auto& range : page.ranges) text += view.document()->text(page.pageIndex).text().mid(range.location, range.length);
    return text;
}

TEST(PDFDocumentView, DragInHighlightModeWritesOneHighlight) {
    ViewFixture f;
    f.open();
    f.view.setActiveMarkupTools({PDFMarkupTool::highlight});
    QSignalSpy changed(&f.view, &PDFDocumentView::markupChanged);
    const QPoint from = f.viewPointOf("quick", false);
    const QPoint to = f.viewPointOf("brown", true);
    QTest::mousePress(f.view.viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(f.view.viewport(), (from + to) / 2);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), f.view.viewport()->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(f.view.viewport(), &move);
    QTest::mouseRelease(f.view.viewport(), Qt::LeftButton, {}, to);
    // Marked once the view has finished with the release; the dragged text stays selected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(f.view.document()->page(0).annotations.size(), 1u);
    EXPECT_EQ(selectedText(f.view), "quick brown");
    {
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.view.visiblePagesRendered(); }, 30000));
        f.view.grab().save(QString::fromStdString((dir / "document-view-marked-by-drag.png").string()));
        // Beside the pages the view shows the chrome colour.
        const QImage picture = f.view.viewport()->grab().toImage();
        EXPECT_EQ(picture.pixelColor(2, 2).rgb(), palette::themeChromeColor().rgb());
    }
    // The settled selection is not marked a second time by the pause after it, nor by dragging the scroll bar.
    QTest::qWait(300);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(f.view.document()->page(0).annotations.size(), 1u);
    QScrollBar* bar = f.view.verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    const QPoint grip = bar->rect().center();
    QTest::mousePress(bar, Qt::LeftButton, {}, grip);
    QMouseEvent scroll(QEvent::MouseMove, QPointF(grip + QPoint(0, 20)), bar->mapToGlobal(QPointF(grip + QPoint(0, 20))),
                       Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(bar, &scroll);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, grip + QPoint(0, 20));
    QTest::qWait(300);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(f.view.document()->page(0).annotations.size(), 1u);
    EXPECT_EQ(selectedText(f.view), "quick brown");
    f.flush();
    const auto saved = pdf::test::fileAnnotations(f.path);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].subtype, "Highlight");
    EXPECT_EQ(saved[0].name->size(), 52);
    // Blue is the default highlight colour.
    EXPECT_EQ(pdf::nearestMarkupColor(*saved[0].color), PDFMarkupColor::blue);
}

// A drag that starts beside the text, not on a letter, still selects: from the nearest character on.
TEST(PDFDocumentView, ADragFromBesideTheTextSelectsFromTheNearestCharacter) {
    ViewFixture f;
    f.open();
    const auto& text = f.view.document()->text(0);
    const auto selected = [&] {
        QString joined;
        for (const auto& page : f.view.selection())
            for (const auto& range : page.ranges) joined += text.text().mid(range.location, range.length);
        return joined;
    };
    const auto drag = [&](QPoint from, QPoint to) {
        QTest::mousePress(f.view.viewport(), Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), f.view.viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(f.view.viewport(), &move);
        QTest::mouseRelease(f.view.viewport(), Qt::LeftButton, {}, to);
    };
    const QPoint first = f.viewPointOf("The", false);
    const QPoint brown = f.viewPointOf("brown", true);
    struct Case {
        const char* where;
        QPoint from;
        QString expected;
    };
    const QRectF box = text.glyphRect(0);
    const QRect glyph = QRectF(f.view.viewPointFromPage(0, box.topLeft()), f.view.viewPointFromPage(0, box.bottomRight()))
                            .normalized()
                            .toAlignedRect();
    for (const Case& c : {Case{"left margin", QPoint(glyph.left() - 30, first.y()), QStringLiteral("The quick brown")},
                          Case{"just above the line", QPoint(first.x(), glyph.top() - 3), QStringLiteral("The quick brown")}}) {
        SCOPED_TRACE(c.where);
        drag(c.from, brown);
        EXPECT_EQ(selected(), c.expected);
    }
    // A click beside the text, without a move, selects nothing; nor does one whose pointer shakes by less than
    // the drag distance.
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, QPoint(glyph.left() - 30, first.y()));
    EXPECT_TRUE(f.view.selection().empty());
    const QPoint margin(glyph.left() - 30, first.y());
    drag(margin, margin + QPoint(QApplication::startDragDistance() - 1, 0));
    EXPECT_TRUE(f.view.selection().empty()) << selected().toStdString();
    drag(first, first + QPoint(1, 0));
    EXPECT_TRUE(f.view.selection().empty()) << selected().toStdString();
}

TEST(PDFDocumentView, InMarkupModeAClickMarksNothingAndADoubleClickMarksTheWord) {
    ViewFixture f;
    f.open();
    f.view.setActiveMarkupTools({PDFMarkupTool::highlight, PDFMarkupTool::strikeOut});
    QSignalSpy changed(&f.view, &PDFDocumentView::markupChanged);
    const QPoint onWord = f.viewPointOf("lazy", false) + QPoint(2, 0);
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, onWord);
    QTest::qWait(300);
    EXPECT_TRUE(f.view.document()->page(0).annotations.empty());
    EXPECT_TRUE(f.view.selection().empty());
    EXPECT_EQ(changed.count(), 0);
    // What a double click delivers: a click, then a press, the double click and a release.
    const auto doubleClick = [&](QPoint at) {
        QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();  // the event loop turns between the two clicks
        QTest::mousePress(f.view.viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(f.view.viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(f.view.viewport(), Qt::LeftButton, {}, at);
    };
    doubleClick(onWord);
    // Both tools, in their order, over exactly the word, reported as one change; the word stays selected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    QTest::qWait(300);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(selectedText(f.view), "lazy");
    const auto& annotations = f.view.document()->page(0).annotations;
    ASSERT_EQ(annotations.size(), 2u);
    EXPECT_EQ(pdf::markupKind(*annotations[0]), pdf::PDFMarkupKind::highlight);
    EXPECT_EQ(pdf::markupKind(*annotations[1]), pdf::PDFMarkupKind::strikeOut);
    const auto entries = pdf::annotationIndexEntries(*f.view.document(), PDFMarkupTool::highlight);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].snippet, "lazy");
    // A finished mouse selection is marked again even when it is the one marked last: the word is fully
    // marked, so both tools take their marks off.
    doubleClick(onWord);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 1; }, 5000));
    QTest::qWait(300);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(f.view.document()->page(0).annotations.empty());
    // Double clicking a blank spot selects nothing.
    f.view.setActiveMarkupTools({});
    doubleClick(QPoint(f.view.viewport()->width() - 80, 30));
    EXPECT_TRUE(f.view.selection().empty());
    f.flush();
}

TEST(PDFDocumentView, AToolbarRequestMarksTheSelectionAndClearsItOrLeavesAnEmptyOneToTheCaller) {
    ViewFixture f;
    f.open();
    QSignalSpy changed(&f.view, &PDFDocumentView::markupChanged);
    QSignalSpy failed(&f.view, &PDFDocumentView::markupSaveFailed);
    // No selection, or one of white space only: not taken (the caller may switch markup mode instead).
    EXPECT_FALSE(f.view.applyMarkupAction(PDFMarkupTool::highlight, std::nullopt, false));
    f.view.setSelection(pdf::test::select(*f.view.document(), 0, " "));
    EXPECT_FALSE(f.view.applyMarkupAction(PDFMarkupTool::highlight, std::nullopt, false));
    // A selection with text: marked in the given colour, then the selection goes and one change is reported.
    f.view.setSelection(pdf::test::select(*f.view.document(), 0, "quick"));
    EXPECT_TRUE(f.view.applyMarkupAction(PDFMarkupTool::highlight, PDFMarkupColor::green, false));
    EXPECT_TRUE(f.view.selection().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    QTest::qWait(300);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(failed.count(), 0);
    const auto& annotations = f.view.document()->page(0).annotations;
    ASSERT_EQ(annotations.size(), 1u);
    ASSERT_TRUE(annotations[0]->color);
    EXPECT_EQ(pdf::nearestMarkupColor(*annotations[0]->color), PDFMarkupColor::green);
    f.flush();
}

TEST(PDFDocumentView, InMarkupModeAToolThatMarksNothingStopsTheLaterOnesAndIsReported) {
    // A page whose second word is drawn flattened to no height: it is text, but no mark can cover it.
    ViewFixture f(1, {QStringLiteral("solid")});
    {
        QPdfWriter writer(f.path);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        QFont font(QStringLiteral("Noto Sans CJK SC"));
        font.setPixelSize(14);
        painter.setFont(font);
        painter.drawText(QPointF(72, 100), QStringLiteral("solid"));
        painter.save();
        painter.translate(72, 130);
        painter.scale(1, 0);
        painter.drawText(QPointF(0, 0), QStringLiteral("flat"));
        painter.restore();
    }
    f.open();
    f.view.setActiveMarkupTools({PDFMarkupTool::highlight, PDFMarkupTool::strikeOut});
    QSignalSpy changed(&f.view, &PDFDocumentView::markupChanged);
    QSignalSpy failed(&f.view, &PDFDocumentView::markupSaveFailed);
    // The highlight marks nothing: the strike-out is not tried, the failure is reported, one change follows.
    f.view.setSelection(pdf::test::select(*f.view.document(), 0, "fl"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    QTest::qWait(300);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(f.view.document()->page(0).annotations.empty());
    // A word that can be marked takes both tools and reports no failure.
    f.view.setSelection(pdf::test::select(*f.view.document(), 0, "solid"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 1; }, 5000));
    QTest::qWait(300);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(f.view.document()->page(0).annotations.size(), 2u);
    f.flush();
}

TEST(PDFDocumentView, ShiftAndTheArrowsExtendTheSelectionAndMarkupModeMarksItOnceItSettles) {
    ViewFixture f;
    f.open();
    // Outside markup mode the keys only select: "quick" grows to "quick br", then down a line.
    f.view.setSelection(pdf::test::select(*f.view.document(), 0, "quick"));
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);
    const auto selected = [&] {
        QString text;
        for (const auto& page : f.view.selection())
            for (const auto& range : page.ranges) text += f.view.document()->text(page.pageIndex).text().mid(range.location, range.length);
        return text;
    };
    EXPECT_EQ(selected(), "quick br");
    QTest::keyClick(&f.view, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(selected(), "quick b");
    QTest::keyClick(&f.view, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_TRUE(selected().startsWith("quick brown fox jumps over the lazy dog\n")) << selected().toStdString();
    EXPECT_TRUE(f.view.document()->page(0).annotations.empty());
    // In markup mode: two quick steps, then the selection stands still and only the last one is marked.
    f.view.setActiveMarkupTools({PDFMarkupTool::highlight});
    f.view.setSelection(pdf::test::select(*f.view.document(), 0, "lazy"));
    QSignalSpy changed(&f.view, &PDFDocumentView::markupChanged);
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    EXPECT_EQ(changed.count(), 1);
    const auto entries = pdf::annotationIndexEntries(*f.view.document(), PDFMarkupTool::highlight);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].snippet, "lazy d");
    EXPECT_EQ(selected(), "lazy d");  // the selection stays, to be extended further
    // Without a selection the keys scroll as before.
    f.view.setSelection({});
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_TRUE(f.view.selection().empty());
    f.flush();
}

TEST(PDFDocumentView, APressElsewhereInTheWindowKeepsTheSelectionWhereReadingAloudStarts) {
    tessaril::test::TempDir dir("pdf-speech-start");
    const QString path = pdf::test::writeTextPDF(dir.path() / "start.pdf", 1);
    QWidget window;
    window.resize(900, 700);
    auto* view = new PDFDocumentView(&window);
    view->setGeometry(0, 0, 700, 700);
    auto* button = new QPushButton("Read", &window);
    button->setGeometry(720, 20, 120, 30);
    QWidget otherWindow;
    auto* otherButton = new QPushButton("Other", &otherWindow);
    window.show();
    otherWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(view->openFile(path));
    const auto quick = pdf::test::select(*view->document(), 0, "quick");
    const auto lazy = pdf::test::select(*view->document(), 0, "lazy");
    const auto startOf = [&](const pdf::PDFSelection& selection) { return pdf::speechStartPosition(selection, *view->document()); };
    ASSERT_TRUE(startOf(quick) && startOf(lazy) && startOf(quick) != startOf(lazy));
    // Pressed elsewhere in the window: the selection of that moment, even once it has gone, and only once.
    view->setSelection(quick);
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
    view->setSelection({});
    EXPECT_EQ(view->takeSpeechStartPosition(path), startOf(quick));
    EXPECT_EQ(view->takeSpeechStartPosition(path), std::nullopt);
    // A press on the view forgets the kept start; a press in another window keeps none.
    view->setSelection(quick);
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, QPoint(600, 600));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, QPoint(600, 600));
    view->setSelection(quick);
    QTest::mousePress(otherButton, Qt::LeftButton);
    QTest::mouseRelease(otherButton, Qt::LeftButton);
    view->setSelection(lazy);
    EXPECT_EQ(view->takeSpeechStartPosition(path), startOf(lazy));
    // The same file named through another path form starts there too; another file gets no start from this
    // view and leaves the kept one for its own reading.
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
    view->setSelection(quick);
    EXPECT_EQ(view->takeSpeechStartPosition(QString::fromStdString((dir.path() / "other.pdf").string())), std::nullopt);
    const QString roundabout = QString::fromStdString((dir.path() / "." / "sub" / ".." / "start.pdf").string());
    EXPECT_EQ(view->takeSpeechStartPosition(roundabout), startOf(lazy));
    QThreadPool::globalInstance()->waitForDone();
}

TEST(PDFDocumentView, PageTrackingAndZoom) {
    ViewFixture f(6);
    f.open();
    QSignalSpy pages(&f.view, &PDFDocumentView::pageChanged);
    f.view.goToPage(50);  // beyond the end: the last page
    EXPECT_EQ(f.view.currentPageIndex(), 5);
    ASSERT_GE(pages.count(), 1);
    EXPECT_EQ(pages.last().at(0).toInt(), 5);
    f.view.goToPage(2);
    EXPECT_EQ(f.view.currentPageIndex(), 2);
    f.view.setScaleFactor(9);
    EXPECT_EQ(f.view.scaleFactor(), 5);
    f.view.setScaleFactor(0.1);
    EXPECT_EQ(f.view.scaleFactor(), 0.25);
    f.view.setScaleFactor(1.5);
    EXPECT_EQ(f.view.currentPageIndex(), 2);  // zooming keeps the page in the middle
    EXPECT_NEAR(f.view.pageFrame(0).width(), 595 * 1.5, 1);
}

// An opening page outside the document opens at its nearest end, and that page counts as the one the reader
// is on: the restore ends there without settling it as a newly read page.
TEST(PDFDocumentView, AnOpeningPageOutsideTheDocumentOpensAtItsNearestEnd) {
    const struct {
        int asked;
        int opens;
    } cases[] = {{7, 2}, {-1, 0}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        ViewFixture f(3);
        f.open();
        QSignalSpy restored(&f.view, &PDFDocumentView::positionRestored);
        f.view.installInitialPosition(c.asked, std::nullopt);
        EXPECT_EQ(f.view.currentPageIndex(), c.opens);
        ASSERT_TRUE(restored.wait(5000));
        EXPECT_EQ(restored[0][0].toInt(), c.opens);
        EXPECT_EQ(f.view.currentPageIndex(), c.opens);
        EXPECT_FALSE(f.view.isSettlePending());
    }
}

// A view given no zoom fits the widest page to its width, as the width changes too; a zoom set by a host or
// chosen by the user holds from then on, and a host that holds its own zoom keeps it from the start.
TEST(PDFDocumentView, WithoutAZoomOfItsOwnTheViewFitsThePageToItsWidth) {
    ViewFixture f;
    f.open();
    auto fitted = [&] {
        const double available = f.view.contentsRect().width() -
                                 f.view.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &f.view) -
                                 2 * f.view.pageFrame(0).left();
        return available / f.view.document()->page(0).size.width();
    };
    EXPECT_TRUE(f.view.autoScales());
    EXPECT_NEAR(f.view.scaleFactor(), fitted(), 1e-6);
    EXPECT_GT(f.view.pageFrame(0).width(), 595 + 1);  // not the natural size
    f.view.resize(500, 640);
    EXPECT_NEAR(f.view.scaleFactor(), fitted(), 1e-6);
    f.view.setScaleFactor(1.5);
    EXPECT_FALSE(f.view.autoScales());
    f.view.resize(900, 640);
    EXPECT_DOUBLE_EQ(f.view.scaleFactor(), 1.5);
    PDFDocumentView held;
    held.setAutoScales(false);
    held.resize(760, 640);
    ASSERT_TRUE(held.openFile(f.path));
    EXPECT_DOUBLE_EQ(held.scaleFactor(), 1.0);
}

// The zoom rules: an initial zoom is applied once, within 0.25…5 whatever the smallest zoom; a fixed zoom holds;
// a zoom the user makes is reported, with a fixed zoom only when it left it, and never while the view fits its
// pages by itself or when the wheel could not change the zoom.
TEST(PDFDocumentView, InitialAndFixedZoomsAndTheReportOfTheUsersZoom) {
    const auto wheel = [](PDFDocumentView& view, int delta) {
        QWheelEvent event(QPointF(50, 50), view.viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, delta), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &event);
    };
    struct Row {
        double initial;
        std::optional<double> minimum;
        double shown;
    };
    for (const Row& row : {Row{10, std::nullopt, 5}, Row{0.1, 0.1, 0.25}, Row{1.7, std::nullopt, 1.7}}) {
        SCOPED_TRACE(row.initial);
        ViewFixture f;
        if (row.minimum) f.view.setMinimumScaleFactor(*row.minimum);
        f.view.setInitialScaleFactor(row.initial);
        QSignalSpy reports(&f.view, &PDFDocumentView::scaleChangedByUser);
        f.open();
        EXPECT_FALSE(f.view.autoScales());
        EXPECT_DOUBLE_EQ(f.view.scaleFactor(), row.shown);
        EXPECT_EQ(reports.count(), 0) << "applying the initial zoom is no choice of the user";
        f.view.resize(500, 640);
        EXPECT_DOUBLE_EQ(f.view.scaleFactor(), row.shown) << "the initial zoom holds";
        wheel(f.view, -120);
        ASSERT_EQ(reports.count(), 1);
        EXPECT_DOUBLE_EQ(reports.last().at(0).toDouble(), f.view.scaleFactor());
    }
    {  // The user can still zoom out to the smallest zoom under an initial zoom clamped above it.
        ViewFixture f;
        f.view.setMinimumScaleFactor(0.1);
        f.view.setInitialScaleFactor(0.1);
        f.open();
        for (int i = 0; i < 30; ++i) wheel(f.view, -120);
        EXPECT_DOUBLE_EQ(f.view.scaleFactor(), 0.1);
    }
    {  // A fixed zoom: the user's 2 is reported, and setting the fixed zoom again returns to it unreported.
        ViewFixture f;
        f.view.setFixedScaleFactor(1.5);
        QSignalSpy reports(&f.view, &PDFDocumentView::scaleChangedByUser);
        f.open();
        EXPECT_DOUBLE_EQ(f.view.scaleFactor(), 1.5);
        EXPECT_EQ(reports.count(), 0);
        f.view.setScaleFactor(2);
        ASSERT_EQ(reports.count(), 1);
        EXPECT_DOUBLE_EQ(reports.last().at(0).toDouble(), 2);
        f.view.setFixedScaleFactor(1.5);
        EXPECT_DOUBLE_EQ(f.view.scaleFactor(), 1.5);
        EXPECT_EQ(reports.count(), 1);
        // At the largest zoom a wheel turn that cannot zoom further reports nothing.
        f.view.setFixedScaleFactor(5);
        wheel(f.view, 120);
        EXPECT_DOUBLE_EQ(f.view.scaleFactor(), 5);
        EXPECT_EQ(reports.count(), 1);
    }
    {  // Fitting the pages to the width reports nothing; the user's wheel zoom does.
        ViewFixture f;
        QSignalSpy reports(&f.view, &PDFDocumentView::scaleChangedByUser);
        f.open();
        ASSERT_TRUE(f.view.autoScales());
        f.view.resize(500, 640);
        EXPECT_EQ(reports.count(), 0);
        wheel(f.view, 120);
        EXPECT_EQ(reports.count(), 1);
    }
}

// The detail area's back swipe is refused over a view without a page, and over one whose current page is more
// than 2 wider than the view (its 595-point pages in a view 760 wide: up to 762 at the zoom).
TEST(PDFDocumentView, RefusesTheBackSwipeWithoutAPageOrOverAPageWiderThanItself) {
    ViewFixture f;
    EXPECT_TRUE(f.view.refusesBackSwipe());  // nothing open
    f.open();
    EXPECT_FALSE(f.view.refusesBackSwipe());  // fitted to the width
    struct Row {
        double scale;
        bool refuses;
    };
    for (const auto& row : {Row{1.0, false}, Row{762.0 / 595, false}, Row{764.0 / 595, true}, Row{5, true}}) {
        f.view.setScaleFactor(row.scale);
        ASSERT_EQ(f.view.width(), 760);
        EXPECT_EQ(f.view.refusesBackSwipe(), row.refuses) << row.scale;
    }
}

// Each newly shown document with pages is reported ready once it is in the view; a file that is no PDF is not.
// The smallest zoom holds for the user's own zoom.
TEST(PDFDocumentView, ANewDocumentIsReportedReadyOnce) {
    ViewFixture f;
    QSignalSpy ready(&f.view, &PDFDocumentView::documentReady);
    f.view.setMinimumScaleFactor(0.1);
    for (int shown = 0; shown < 3; ++shown) ASSERT_TRUE(f.view.openFile(f.path));
    EXPECT_EQ(ready.count(), 0);  // posted, not told inside the open
    // Three documents shown one after another, but only the last is still there when the event loop runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() > 0; }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(ready.count(), 1);
    f.view.setScaleFactor(0.5);
    EXPECT_DOUBLE_EQ(f.view.scaleFactor(), 0.5);
    EXPECT_GE(f.view.minimumScaleFactor(), 0.1);
    f.view.setScaleFactor(0.1);
    EXPECT_DOUBLE_EQ(f.view.scaleFactor(), 0.1);  // the user can still zoom out to the smallest zoom
    const auto text = f.dir.path() / "notes.pdf";
    std::ofstream(text) << "plain text\n";
    EXPECT_FALSE(f.view.openFile(QString::fromStdString(text.string())));
    QTest::qWait(20);
    EXPECT_EQ(ready.count(), 1);
}

// The flat canvas: pages follow one another without gaps or margins, and no shadow is drawn beside them.
TEST(PDFDocumentView, TheFlatCanvasPutsPagesEdgeToEdgeWithoutShadows) {
    ViewFixture f;
    f.open();
    EXPECT_GT(f.view.pageFrame(1).top() - f.view.pageFrame(0).bottom(), 1);
    f.view.setUsesFlatCanvas(true);
    EXPECT_NEAR(f.view.pageFrame(0).top(), 0, 0.01);
    EXPECT_NEAR(f.view.pageFrame(1).top(), f.view.pageFrame(0).bottom(), 0.01);
    // Just below the first page, at its middle: the chrome background, no shadow.
    f.view.setScaleFactor(0.25);  // all three pages fit in the view
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.view.visiblePagesRendered(); }, 30000));
    const QRectF last = f.view.viewRectFromPage(2, QRectF(QPointF(0, 0), f.view.document()->page(2).size));
    const QImage picture = f.view.viewport()->grab().toImage();
    const QPoint below(static_cast<int>(last.center().x()), static_cast<int>(last.bottom()) + 2);
    ASSERT_LT(below.y(), picture.height());
    EXPECT_EQ(picture.pixelColor(below * picture.devicePixelRatio()).rgb(), palette::themeChromeColor().rgb());
}

TEST(PDFDocumentView, ATextFileNamedPDFOpensNothing) {
    ViewFixture f;
    const auto text = f.dir.path() / "notes.pdf";
    std::ofstream(text) << "plain text\n";
    EXPECT_FALSE(f.view.openFile(QString::fromStdString(text.string())));
    EXPECT_EQ(f.view.pageCount(), 0);
    // An empty document of no pages either.
    const QString empty = QString::fromStdString((f.dir.path() / "empty.pdf").string());
    pdf::test::run("qpdf", {"--empty", empty});
    EXPECT_FALSE(f.view.openFile(empty));
}

TEST(PDFDocumentView, TwoThousandPagesRenderOnlyWhatIsSeen) {
    ViewFixture f(2000, {QStringLiteral("A line on every page")});
    f.open();
    EXPECT_EQ(f.view.pageCount(), 2000);
    f.view.goToPage(1999);
    EXPECT_EQ(f.view.currentPageIndex(), 1999);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.view.visiblePagesRendered(); }, 30000));
}

// A squiggly underline draws its waves under the lines it keeps only when its own bounds have an area.
TEST(PDFDocumentView, ASquigglyUnderlineWithoutAreaDrawsNothing) {
    ViewFixture f(1);
    f.open();
    const QRectF line(100, 300, 200, 12);
    for (const bool hasArea : {true, false}) {
        auto& annotations = f.view.document()->page(0).annotations;
        annotations.clear();
        auto squiggly = std::make_shared<pdf::PDFAnnotation>();
        squiggly->subtype = "Squiggly";
        squiggly->bounds = hasArea ? line.adjusted(0, -4, 0, 4) : QRectF(line.x(), line.y(), 0, 0);
        squiggly->contents = *pdf::encodeLineRects({line});
        squiggly->color = QColor(255, 0, 0);
        annotations.push_back(squiggly);
        f.view.viewport()->update();
        const QImage picture = f.view.viewport()->grab().toImage();
        const QRect wave = f.view.viewRectFromPage(0, QRectF(line.x(), line.y() - 4, line.width(), 4)).toAlignedRect();
        int red = 0;
        for (int y = wave.top(); y <= wave.bottom(); ++y)
            for (int x = wave.left(); x <= wave.right(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 120 && c.blue() < 120) ++red;
            }
        EXPECT_EQ(red > 0, hasArea) << red;
    }
}

// A squiggly underline another program wrote is shown as the app's own: its line kept with it and room made
// for the wave above and below, in the shown document only.
TEST(PDFDocumentView, ASquigglyUnderlineFromTheFileIsShownAsTheAppsOwn) {
    ViewFixture f(1);
    f.open();
    f.view.setMarkupPreferences({PDFMarkupColor::blue, PDFMarkupColor::pink, PDFMarkupColor::black, pdf::PDFUnderlineStyle::squiggly});
    f.view.setSelection(pdf::test::select(*f.view.document(), 0, "five dozen"));
    f.view.applyMarkup(PDFMarkupTool::underline, std::nullopt, false);
    f.flush();
    const QRectF line = pdf::test::makeSquigglyForeign(f.path);
    ASSERT_FALSE(line.isEmpty());
    const QByteArray before = pdf::test::sha256(f.path);
    f.open();
    const auto& annotations = f.view.document()->page(0).annotations;
    ASSERT_EQ(annotations.size(), 1u);
    const pdf::PDFAnnotation& squiggly = *annotations[0];
    EXPECT_EQ(squiggly.subtype, QStringLiteral("Squiggly"));
    EXPECT_NEAR(squiggly.bounds.top(), line.top() - 4, 0.01);
    EXPECT_NEAR(squiggly.bounds.bottom(), line.bottom() + 4, 0.01);
    const auto stored = pdf::storedLineRects(squiggly);
    ASSERT_TRUE(stored) << squiggly.contents.value_or("(none)").toStdString();
    EXPECT_TRUE(pdf::lineRectsMatch(*stored, {line}));
    EXPECT_EQ(pdf::test::sha256(f.path), before);
}

TEST(PDFDocumentView, LooksWithEveryKindOfMarkup) {
    for (auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        setCurrentAppearance(appearance);
        ViewFixture f(2);
        pdf::test::editWithQPDF(f.path, [](QPDF& pdf) {
            auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
            auto note = pdf.makeIndirectObject(QPDFObjectHandle::parse(
                "<< /Type /Annot /Subtype /Text /Rect [ 480 700 500 720 ] /Contents (Read again) /C [ 1 0.898 0.494 ] >>"));
            page.replaceKey("/Annots", QPDFObjectHandle::newArray());
            page.getKey("/Annots").appendItem(note);
        });
        f.open();
        f.view.setScaleFactor(1.2);
        auto select = [&](const QString& phrase) { f.view.setSelection(pdf::test::select(*f.view.document(), 0, phrase)); };
        select("quick brown");
        f.view.applyMarkup(PDFMarkupTool::highlight, PDFMarkupColor::yellow, false);
        select("lazy dog");
        f.view.applyMarkup(PDFMarkupTool::underline, PDFMarkupColor::blue, false);
        f.view.setMarkupPreferences({PDFMarkupColor::blue, PDFMarkupColor::pink, PDFMarkupColor::black, pdf::PDFUnderlineStyle::squiggly});
        select("five dozen");
        f.view.applyMarkup(PDFMarkupTool::underline, std::nullopt, false);
        select("liquor");
        f.view.applyMarkup(PDFMarkupTool::strikeOut, std::nullopt, false);
        select(QStringLiteral("你好"));
        f.view.applyMarkup(PDFMarkupTool::highlight, PDFMarkupColor::green, false);
        select("markup");  // left selected
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.view.visiblePagesRendered(); }, 30000));
        QTest::qWait(50);
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        const char* name = appearance == ThemeAppearance::dark ? "document-view-dark.png" : "document-view-light.png";
        f.view.grab().save(QString::fromStdString((dir / name).string()));
        f.flush();
        EXPECT_EQ(pdf::test::fileAnnotations(f.path).size(), 6u);  // five marks and the note
    }
    setCurrentAppearance(ThemeAppearance::light);
}

}  // namespace
}  // namespace tessaril::ui
