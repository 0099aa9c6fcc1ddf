// Sticky notes in the PDF view: a preview stays while the pointer is on its panel, and a new note on an empty
// page lands in the middle of what is shown of it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "tests/ui/pdf/PDFViewFixture.hpp"
#include "ui/pdf/PDFNoteController.hpp"

namespace tessaril::ui {
namespace {

using pdf::PDFMarkupColor;

pdf::PDFAnnotationRef onlyNote(PDFDocumentView& view) {
    pdf::PDFAnnotationRef found;
    for (const auto& a : view.document()->page(0).annotations)
        if (pdf::isTextAnnotation(*a)) found = a;
    return found;
}

// The pointer moves from the note onto its preview's panel (away from the note): the preview stays however
// long the pointer rests there, and closes a quarter second after the pointer has left both.
TEST(PDFNotePreview, ThePreviewStaysWhileThePointerIsOnItsPanel) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    notes.addNote(PDFMarkupColor::yellow, std::nullopt);
    notes.closeEditor();
    const auto note = onlyNote(f.view);
    ASSERT_TRUE(note);
    const QRectF noteRect = f.view.viewRectFromPage(0, note->bounds);
    const QPointF over = f.view.viewport()->mapToGlobal(noteRect.center());
    const QPointF away = f.view.viewport()->mapToGlobal(QPointF(4, 4));
    notes.checkHover(over, 1000);
    notes.checkHover(over, 1500);
    ASSERT_NE(notes.panel(), nullptr);
    ASSERT_FALSE(notes.isEditing());
    const QPoint onPanel = notes.panel()->frameGeometry().center();
    const QRect noteGlobal(f.view.viewport()->mapToGlobal(noteRect.topLeft().toPoint()), noteRect.size().toSize());
    ASSERT_FALSE(noteGlobal.adjusted(-8, -8, 8, 8).contains(onPanel));
    ASSERT_FALSE(notes.panel()->frameGeometry().adjusted(-8, -8, 8, 8).contains(away.toPoint()));
    for (const qint64 at : {1600, 1900, 2400, 4000}) {
        SCOPED_TRACE(at);
        notes.checkHover(QPointF(onPanel), at);
        EXPECT_NE(notes.panel(), nullptr);
        EXPECT_EQ(notes.selectedNote(), note);
    }
    notes.checkHover(away, 4100);
    EXPECT_NE(notes.panel(), nullptr);
    notes.checkHover(away, 4350);
    EXPECT_EQ(notes.panel(), nullptr);
    f.flush();
}

// With nothing on the page, the best of the 25 squares is the middle one: its centre is the centre of the page's
// visible part, wherever the view is scrolled.
TEST(PDFNotePlacement, OnAnEmptyPageANewNoteLandsInTheMiddleOfWhatIsShown) {
    ViewFixture f(1, {});
    f.open();
    ASSERT_EQ(f.view.document()->text(0).text().trimmed(), QString());
    auto& notes = f.view.notes();
    auto* bar = f.view.verticalScrollBar();
    for (const int scroll : {0, bar->maximum() / 2, bar->maximum()}) {
        SCOPED_TRACE(scroll);
        bar->setValue(scroll);
        QApplication::processEvents();
        const QRectF viewport = f.view.viewport()->rect();
        const QSizeF page = f.view.document()->page(0).size;
        const QRectF visible = pdf::standardized(QRectF(f.view.pagePointFromView(0, viewport.topLeft()),
                                                        f.view.pagePointFromView(0, viewport.bottomRight())))
                                   .intersected(QRectF(QPointF(0, 0), page));
        const auto spot = notes.freeSpotForNewNote();
        ASSERT_TRUE(spot);
        EXPECT_EQ(spot->first, 0);
        EXPECT_NEAR(spot->second.center().x(), visible.center().x(), 0.01);
        EXPECT_NEAR(spot->second.center().y(), visible.center().y(), 0.01);
        EXPECT_EQ(spot->second.size(), QSizeF(36, 36));
    }
}

}  // namespace
}  // namespace tessaril::ui
