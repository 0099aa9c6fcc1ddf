// Sticky notes in the PDF view over real files: adding, typing, dragging and the note menu, written into the
// file and read back by MuPDF; other programs' notes; where a new note lands; navigation requests, the reading
// position and find.

#include <gtest/gtest.h>

#include <limits>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/pdf/PDFViewFixture.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/pdf/PDFNoteController.hpp"
#include "ui/window/ModalClose.hpp"

namespace tessaril::ui {
namespace {

using pdf::PDFMarkupColor;

pdf::PDFAnnotationRef onlyNote(PDFDocumentView& view, int page = 0) {
    pdf::PDFAnnotationRef found;
    for (const auto& a : view.document()->page(page).annotations)
        if (pdf::isTextAnnotation(*a)) found = a;
    return found;
}

// A yellow note added where there is room, its editor closed.
pdf::PDFAnnotationRef addClosedNote(PDFDocumentView& view) {
    view.notes().addNote(PDFMarkupColor::yellow, std::nullopt);
    view.notes().closeEditor();
    return onlyNote(view);
}

QPoint centreOf(PDFDocumentView& view, const pdf::PDFAnnotationRef& note, int page = 0) {
    return view.viewRectFromPage(page, note->bounds).center().toPoint();
}

void drag(QWidget* target, QPoint from, QPoint to) {
    QTest::mousePress(target, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 4; ++i) {
        const QPoint at = from + (to - from) * i / 4;
        QMouseEvent move(QEvent::MouseMove, QPointF(at), target->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(target, &move);
    }
    QTest::mouseRelease(target, Qt::LeftButton, {}, to);
}

// The file's first annotation of the first page as MuPDF prints it.
QString shownByMuPDF(const QString& path, int index = 1) {
    return QString::fromUtf8(pdf::test::run("mutool", {"show", path, QString("trailer/Root/Pages/Kids/1/Annots/%1").arg(index)}));
}

TEST(PDFNotes, ANoteAddedTypedAndDraggedIsWrittenAsATextAnnotation) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    notes.addNote(PDFMarkupColor::green, std::nullopt);
    const auto note = onlyNote(f.view);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->bounds.size(), QSizeF(36, 36));
    // Without a flight the editor opens for editing at once, beside the note.
    ASSERT_NE(notes.panel(), nullptr);
    EXPECT_TRUE(notes.isEditing());
    EXPECT_TRUE(notes.panel()->allowsEditing());
    EXPECT_FALSE(notes.panel()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(notes.panel()->windowFlags() & Qt::Tool);
    EXPECT_TRUE(notes.panel()->windowFlags() & Qt::FramelessWindowHint);
    QTest::keyClicks(notes.panel()->textView(), "Hello");
    notes.panel()->textView()->insertPlainText(QStringLiteral(" 你好"));
    EXPECT_EQ(note->contents, QStringLiteral("Hello 你好"));
    // Ctrl+W closes the editor; the note keeps its text.
    QTest::keyClick(notes.panel()->textView(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(notes.panel(), nullptr);
    const QRectF before = note->bounds;
    drag(f.view.viewport(), centreOf(f.view, note), centreOf(f.view, note) + QPoint(-60, 40));
    EXPECT_EQ(notes.panel(), nullptr);  // a drag is not a click
    EXPECT_LT(note->bounds.x(), before.x());
    EXPECT_LT(note->bounds.y(), before.y());
    f.flush();

    const QString shown = shownByMuPDF(f.path);
    EXPECT_TRUE(shown.contains("/Subtype /Text")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("/Name /Note")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("/AP")) << shown.toStdString();
    const auto id = QRegularExpression("/TessarilNoteID \\(([0-9A-F-]{36})\\)").match(shown);
    EXPECT_TRUE(id.hasMatch()) << shown.toStdString();
    EXPECT_EQ(id.captured(1), note->noteID);
    EXPECT_TRUE(shown.contains(QRegularExpression("/TessarilNoteBounds \\[ [0-9.]+ [0-9.]+ 36 36 \\]"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains("/TessarilNoteEditorSize [ 300 240 ]")) << shown.toStdString();
    const auto saved = pdf::test::fileAnnotations(f.path);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].contents, QStringLiteral("Hello 你好"));
    EXPECT_NEAR(saved[0].bounds.x(), note->bounds.x(), 0.01);
    EXPECT_NEAR(saved[0].bounds.y(), note->bounds.y(), 0.01);
    EXPECT_EQ(pdf::nearestMarkupColor(*saved[0].color), PDFMarkupColor::green);
}

// The editor opens level with the note's top, 8 px to its right, and stays on the screen: against the right
// edge it is pushed left, and a panel taller than the screen keeps its top on it.
TEST(PDFNotes, TheEditorOpensBesideTheNoteAndStaysOnTheScreen) {
    ViewFixture f;
    f.open();
    const auto note = addClosedNote(f.view);
    ASSERT_TRUE(note);
    const QRect screen = f.view.window()->screen()->availableGeometry();
    struct Case {
        const char* name;
        QPoint windowAt;
        std::vector<double> editorSize;
        bool raised;  // the panel's bottom would be below the screen: it is lifted, no longer level with the note
    };
    const std::vector<Case> cases = {
        {"room beside", screen.topLeft(), {300, 240}, false},
        {"against the right edge", QPoint(screen.right() - 200, screen.top()), {300, 240}, false},
        {"taller than the screen", screen.topLeft(), {300, 700}, false},
        {"near the bottom", QPoint(screen.left(), screen.bottom() - f.view.height() / 2 - 60), {300, 240}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.view.move(c.windowAt);
        QApplication::processEvents();
        note->noteEditorSize = c.editorSize;
        f.view.notes().openEditor(note, false);
        auto* panel = f.view.notes().panel();
        ASSERT_NE(panel, nullptr);
        const QRectF r = f.view.viewRectFromPage(0, note->bounds);
        const QPoint noteTopRight = f.view.viewport()->mapToGlobal(r.topRight().toPoint());
        const int w = panel->width(), h = panel->height();
        EXPECT_EQ(panel->x(), std::min(screen.right() + 1 - w, noteTopRight.x() + 8));
        EXPECT_EQ(panel->y(), h > screen.height() ? screen.top() : std::min(screen.bottom() + 1 - h, noteTopRight.y()));
        EXPECT_GE(panel->y(), screen.top());
        if (c.raised) {
            EXPECT_LT(panel->y(), noteTopRight.y());
            EXPECT_EQ(panel->geometry().bottom(), screen.bottom());
        }
        f.view.notes().closeEditor();
    }
    f.flush();
}

// The grip resizes the panel within 180 × 130 … 800 × 700 with its top left corner in place, and the editor
// size reaches the file; the strip and the grip show their cursors.
TEST(PDFNotes, TheGripResizesWithinTheLimitsAndTheStripAndGripShowTheirCursors) {
    ViewFixture f;
    f.open();
    const auto note = addClosedNote(f.view);
    f.view.notes().openEditor(note, false);
    auto* panel = f.view.notes().panel();
    ASSERT_NE(panel, nullptr);
    const QPoint corner = panel->pos();
    const auto move = [&](QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(QEvent::MouseMove, QPointF(at), panel->mapToGlobal(QPointF(at)), Qt::NoButton, buttons, {});
        QApplication::sendEvent(panel, &event);
    };
    move(panel->dragStrip().center(), Qt::NoButton);
    EXPECT_EQ(panel->cursor().shape(), Qt::OpenHandCursor);
    move(panel->grip().center(), Qt::NoButton);
    EXPECT_EQ(panel->cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(panel->cursor().hotSpot(), QPoint(12, 12));
    struct Case {
        const char* name;
        QPoint by;
        QSize size;
    };
    for (const Case& c : {Case{"far up and left", QPoint(-2000, -2000), QSize(180, 130)},
                          Case{"far down and right", QPoint(2000, 2000), QSize(800, 700)}}) {
        SCOPED_TRACE(c.name);
        const QPoint grip = panel->grip().center();
        QTest::mousePress(panel, Qt::LeftButton, {}, grip);
        move(grip + c.by, Qt::LeftButton);
        QTest::mouseRelease(panel, Qt::LeftButton, {}, grip + c.by);
        EXPECT_EQ(panel->size(), c.size);
        EXPECT_EQ(panel->pos(), corner);
    }
    f.view.notes().closeEditor();
    f.flush();
    const auto saved = pdf::test::fileAnnotations(f.path);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].noteEditorSize, (std::vector<double>{800, 700}));
}

// Only Ctrl+W by itself closes the editor, whether the text or the panel gets the key.
TEST(PDFNotes, CtrlWClosesTheEditorButNotWithShiftOrAlt) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    const auto note = addClosedNote(f.view);
    ASSERT_TRUE(note);
    const struct {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    } keys[] = {
        {"Ctrl+W", Qt::ControlModifier, true},
        {"Ctrl+Shift+W", Qt::ControlModifier | Qt::ShiftModifier, false},
        {"Ctrl+Alt+W", Qt::ControlModifier | Qt::AltModifier, false},
    };
    for (const bool toText : {true, false}) {
        for (const auto& key : keys) {
            SCOPED_TRACE(std::string(key.name) + (toText ? " on the text" : " on the panel"));
            notes.openEditor(note, true);
            auto* panel = notes.panel();
            ASSERT_NE(panel, nullptr);
            QWidget* target = toText ? static_cast<QWidget*>(panel->textView()) : panel;
            QTest::keyClick(target, Qt::Key_W, key.modifiers);
            EXPECT_EQ(notes.panel() == nullptr, key.closes);
            notes.closeEditor();
        }
    }
    f.flush();
}

// A press on the card, the text or the drag strip of a preview starts editing at once.
TEST(PDFNotes, APressOnAPreviewStartsEditing) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    const auto note = addClosedNote(f.view);
    ASSERT_TRUE(note);
    enum class Where { card, text, strip };
    const struct {
        const char* name;
        Where where;
    } presses[] = {{"card", Where::card}, {"text", Where::text}, {"drag strip", Where::strip}};
    for (const auto& press : presses) {
        SCOPED_TRACE(press.name);
        notes.openEditor(note, false);
        auto* panel = notes.panel();
        ASSERT_NE(panel, nullptr);
        ASSERT_FALSE(notes.isEditing());
        QWidget* target = press.where == Where::text ? panel->textView()->viewport() : static_cast<QWidget*>(panel);
        // The card is pressed below the text, clear of the grip.
        const QPoint at = press.where == Where::text    ? target->rect().center()
                          : press.where == Where::strip ? panel->dragStrip().center()
                                                        : QPoint(panel->width() / 2, panel->height() - 18);
        QTest::mousePress(target, Qt::LeftButton, {}, at);
        EXPECT_TRUE(notes.isEditing());
        EXPECT_EQ(notes.panel(), panel);
        EXPECT_TRUE(panel->allowsEditing());
        QTest::mouseRelease(target, Qt::LeftButton, {}, at);
        notes.closeEditor();
    }
    f.flush();
}

TEST(PDFNotes, TheEditorCardCastsItsShadowIntoItsMargin) {
    ViewFixture f;
    f.open();
    f.view.notes().addNote(PDFMarkupColor::yellow, std::nullopt);
    auto* panel = f.view.notes().panel();
    ASSERT_NE(panel, nullptr);
    const QImage picture = panel->grab().toImage();
    const QRect card = panel->rect().adjusted(12, 12, -12, -12);
    const auto alpha = [&](int x, int y) { return qAlpha(picture.pixel(x, y)); };
    // Below the card more shadow than above it (it falls 2 points down), fading towards the panel's edge.
    const int x = card.center().x();
    EXPECT_GT(alpha(x, card.bottom() + 3), 0);
    EXPECT_GT(alpha(x, card.bottom() + 3), alpha(x, card.top() - 3));
    EXPECT_GT(alpha(card.right() + 3, card.center().y()), 0);
    EXPECT_LT(alpha(x, panel->height() - 1), alpha(x, card.bottom() + 3));
    EXPECT_EQ(alpha(0, 0), 0);
    // The shadow stays soft: lighter than a quarter of black anywhere outside the card.
    EXPECT_LT(alpha(x, card.bottom() + 1), 0.25 * 255);
    f.view.notes().closeEditor();
    const auto dir = tessaril::test::UiHarness::artifactsDirectory() / "pdf";
    std::filesystem::create_directories(dir);
    picture.save(QString::fromStdString((dir / "note-editor-card.png").string()));
}

// The hover rule on the controller's own clock: a preview after 0.5 s over a note, closed 0.25 s after the
// pointer has left the note and its panel, kept when it comes back in time.
TEST(PDFNotes, HoveringPreviewsANoteAfterHalfASecondAndClosesItAQuarterAfterLeaving) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    const auto note = addClosedNote(f.view);
    ASSERT_TRUE(note);
    const QPointF over = f.view.viewport()->mapToGlobal(QPointF(centreOf(f.view, note)));
    const QPointF away = f.view.viewport()->mapToGlobal(QPointF(4, 4));
    // Each step: where the pointer is, when (ms), and whether the preview is open after it.
    struct Step {
        bool onNote;
        qint64 at;
        bool open;
    };
    const std::vector<Step> steps = {
        {true, 1000, false}, {true, 1499, false}, {true, 1500, true},  // 0.5 s over the note
        {false, 1600, true}, {false, 1849, true}, {false, 1850, false},  // closed 0.25 s after leaving
        {true, 2000, false}, {true, 2500, true}, {false, 2600, true},  // back within 0.25 s: kept, and the
        {true, 2800, true}, {false, 2900, true}, {false, 3100, true}, {false, 3150, false},  // quarter restarts
        {true, 4000, false}, {false, 4300, false}, {true, 4400, false}, {true, 4899, false},  // passing over
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        notes.checkHover(step.onNote ? over : away, step.at);
        EXPECT_EQ(notes.panel() != nullptr, step.open);
        if (step.at == 1500) {
            ASSERT_NE(notes.panel(), nullptr);
            EXPECT_EQ(notes.selectedNote(), note);
            EXPECT_FALSE(notes.isEditing());  // a preview, not an editor
            ASSERT_FALSE(notes.panel()->frameGeometry().adjusted(-8, -8, 8, 8).contains(away.toPoint()));
        }
    }
}

TEST(PDFNotes, ClicksOpenAndCloseTheEditorAndTheMenuRecoloursAndDeletes) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    const auto note = addClosedNote(f.view);
    ASSERT_TRUE(note);
    const QPoint at = centreOf(f.view, note);
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(notes.isEditing());
    EXPECT_EQ(notes.selectedNote(), note);
    // A press on the page outside the note leaves a preview, which cannot take the focus; a second closes it.
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, at + QPoint(200, 200));
    ASSERT_NE(notes.panel(), nullptr);
    EXPECT_FALSE(notes.isEditing());
    EXPECT_TRUE(notes.panel()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(notes.panel()->textView()->isReadOnly());
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, at + QPoint(200, 200));
    EXPECT_EQ(notes.panel(), nullptr);
    // Clicking the same note twice: editing, then closed.
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(notes.panel(), nullptr);

    std::unique_ptr<QMenu> menu(notes.noteMenu(note, &f.view));
    ASSERT_EQ(menu->actions().size(), 8);  // six colours, a separator, delete
    EXPECT_TRUE(menu->findChild<QAction*>("pdf.note.menu.0")->isChecked());
    menu->findChild<QAction*>("pdf.note.menu.5")->trigger();
    EXPECT_EQ(pdf::nearestMarkupColor(*note->color), PDFMarkupColor::cyan);
    EXPECT_EQ(platform::SettingsStore::standard()->number("pdfNoteColor"), 5.0);
    f.flush();
    ASSERT_EQ(pdf::test::fileAnnotations(f.path).size(), 1u);
    EXPECT_EQ(pdf::nearestMarkupColor(*pdf::test::fileAnnotations(f.path)[0].color), PDFMarkupColor::cyan);
    menu->findChild<QAction*>("pdf.note.menu.delete")->trigger();
    EXPECT_FALSE(onlyNote(f.view));
    f.flush();
    EXPECT_TRUE(pdf::test::fileAnnotations(f.path).empty());
}

// A dragged note follows the pointer but stays on its page, whole and at its size; a press and release that
// moves it 3 screen points or less at the zoom is a click, which opens its editor. Control and a click open the
// menu of the note under the pointer, its colour ticked; beside the notes, with no text selected, nothing.
TEST(PDFNotes, ADragStaysOnThePageASmallMoveIsAClickAndControlClickOpensTheNoteMenu) {
    struct Row {
        const char* name;
        double zoom;
        QPoint by;  // screen points
        enum { topLeft, bottomRight, moved, click } expect;
    };
    const Row rows[] = {
        {"past the top left corner", 1, QPoint(-3000, -3000), Row::topLeft},
        {"past the bottom right corner", 1, QPoint(3000, 3000), Row::bottomRight},
        {"under three points", 1, QPoint(2, 2), Row::click},
        {"under three points at twice the zoom", 2, QPoint(2, 2), Row::click},
        {"four points", 1, QPoint(4, 0), Row::moved},
        {"four points at twice the zoom", 2, QPoint(4, 0), Row::moved},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ViewFixture f;
        f.open();
        f.view.setScaleFactor(f.view.scaleFactor() * row.zoom);
        QApplication::processEvents();
        const auto note = addClosedNote(f.view);
        ASSERT_TRUE(note);
        const QRectF before = note->bounds;
        const QSizeF page = f.view.document()->page(0).size;
        const QPoint from = centreOf(f.view, note);
        drag(f.view.viewport(), from, from + row.by);
        EXPECT_EQ(note->bounds.size(), before.size());
        EXPECT_EQ(f.view.notes().isEditing(), row.expect == Row::click);
        // Page space runs upwards: the screen's top edge is the page's height.
        switch (row.expect) {
        case Row::topLeft:
            EXPECT_NEAR(note->bounds.left(), 0, 1e-6);
            EXPECT_NEAR(note->bounds.y() + note->bounds.height(), page.height(), 1e-6);
            break;
        case Row::bottomRight:
            EXPECT_NEAR(note->bounds.x() + note->bounds.width(), page.width(), 1e-6);
            EXPECT_NEAR(note->bounds.y(), 0, 1e-6);
            break;
        case Row::moved: EXPECT_GT(note->bounds.x(), before.x()); break;
        case Row::click: EXPECT_EQ(note->bounds, before); break;
        }
    }

    ViewFixture f;
    f.open();
    f.view.notes().addNote(PDFMarkupColor::green, std::nullopt);
    f.view.notes().closeEditor();
    const auto shownMenu = [] {
        QApplication::processEvents();
        QMenu* shown = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible()) shown = menu;
        return shown;
    };
    const QPoint onNote = centreOf(f.view, onlyNote(f.view));
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, Qt::ControlModifier, onNote);
    QMenu* menu = shownMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), "pdf.note.menu");
    const int green = int(PDFMarkupColor::green);
    for (int colour = 0; colour < 6; ++colour)
        EXPECT_EQ(menu->findChild<QAction*>(QStringLiteral("pdf.note.menu.%1").arg(colour))->isChecked(), colour == green)
            << colour;
    EXPECT_FALSE(f.view.notes().isEditing());
    menu->close();
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, Qt::ControlModifier, f.viewPointOf("quick", false));
    EXPECT_EQ(shownMenu(), nullptr);
    EXPECT_FALSE(f.view.notes().isEditing());
    f.flush();
}

TEST(PDFNotes, AnotherProgramsNoteShowsAtOurSizeIsMovedInPlaceAndClearedWithItsPopUp) {
    ViewFixture f;
    pdf::test::editWithQPDF(f.path, [](QPDF& pdf) { pdf::test::addForeignNote(pdf, 300, 100, "theirs"); });
    f.open();
    const auto note = onlyNote(f.view);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->bounds, QRectF(300, 100, 36, 36));
    drag(f.view.viewport(), centreOf(f.view, note), centreOf(f.view, note) + QPoint(0, -50));
    f.flush();
    auto saved = pdf::test::fileAnnotations(f.path);
    ASSERT_EQ(saved.size(), 2u);  // the note and its pop-up: updated, not added
    EXPECT_EQ(saved[0].contents, "theirs");
    EXPECT_TRUE(saved[0].noteID);
    EXPECT_EQ(saved[0].bounds.size(), QSizeF(36, 36));
    EXPECT_GT(saved[0].bounds.y(), 100);
    EXPECT_TRUE(saved[0].hasPopup);
    // The change is told on the next turn of the event loop, as every markup change is; a clear that
    // removes nothing tells none.
    QSignalSpy changes(&f.view, &PDFDocumentView::markupChanged);
    EXPECT_EQ(f.view.clearMarkup(pdf::PDFAnnotationCategory::note, std::nullopt), 1);
    EXPECT_EQ(changes.count(), 0);
    QApplication::processEvents();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(f.view.clearMarkup(pdf::PDFAnnotationCategory::note, std::nullopt), 0);
    QApplication::processEvents();
    EXPECT_EQ(changes.count(), 1);
    f.flush();
    EXPECT_TRUE(pdf::test::fileAnnotations(f.path).empty());
}

// A note stored with an empty identity keeps it: the save finds the file's copy by it instead of adding one.
TEST(PDFNotes, ANoteStoredWithAnEmptyIdentityIsUpdatedInPlace) {
    ViewFixture f;
    pdf::test::editWithQPDF(f.path, [](QPDF& pdf) {
        pdf::test::addForeignNote(pdf, 300, 100, "blank id");
        auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
        page.getKey("/Annots").getArrayItem(0).replaceKey("/TessarilNoteID", QPDFObjectHandle::newUnicodeString(""));
    });
    f.open();
    const auto note = onlyNote(f.view);
    ASSERT_TRUE(note);
    drag(f.view.viewport(), centreOf(f.view, note), centreOf(f.view, note) + QPoint(0, -50));
    f.flush();
    const auto saved = pdf::test::fileAnnotations(f.path);
    ASSERT_EQ(saved.size(), 2u);  // the note and its pop-up, no second note
    EXPECT_EQ(saved[0].contents, "blank id");
    EXPECT_EQ(saved[0].noteID, QString());
    EXPECT_GT(saved[0].bounds.y(), 100);
}

TEST(PDFNotes, ANewNoteTakesAFreeSpotAndNeedsRoomForItself) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    for (int i = 0; i < 3; ++i) {
        const auto spot = notes.freeSpotForNewNote();
        ASSERT_TRUE(spot);
        const QRectF grown = spot->second.adjusted(-4, -4, 4, 4);
        // Never over text, never over another note.
        EXPECT_TRUE(f.view.document()->text(spot->first).rangesInRect(grown).empty()) << i;
        for (const auto& a : f.view.document()->page(spot->first).annotations) EXPECT_FALSE(a->bounds.intersects(grown)) << i;
        notes.addNote(PDFMarkupColor::blue, std::nullopt);
    }
    notes.closeEditor();
    // A view lower than a note (30 px at 100 %) has no room: nothing is added.
    f.view.resize(760, 30);
    QApplication::processEvents();
    const auto before = f.view.document()->page(0).annotations.size() + f.view.document()->page(1).annotations.size();
    EXPECT_FALSE(notes.freeSpotForNewNote());
    notes.addNote(PDFMarkupColor::blue, std::nullopt);
    EXPECT_EQ(f.view.document()->page(0).annotations.size() + f.view.document()->page(1).annotations.size(), before);
    f.flush();
}

TEST(PDFNotes, NavigationRequestsAreAppliedOnceAndClamped) {
    ViewFixture f(10);
    QSignalSpy applied(&f.view, &PDFDocumentView::navigationApplied);
    // A request made before the document is shown waits for it.
    PDFPageNavigationRequest far{"A", 50, std::nullopt, true};
    f.view.navigate(far);
    EXPECT_EQ(applied.count(), 0);
    f.open();
    ASSERT_EQ(applied.count(), 1);
    EXPECT_EQ(f.view.currentPageIndex(), 9);
    EXPECT_EQ(applied[0][0].toLongLong(), 50);
    EXPECT_EQ(applied[0][1].toBool(), true);
    f.view.goToPage(2);
    f.view.navigate(far);  // the same id again: nothing
    EXPECT_EQ(f.view.currentPageIndex(), 2);
    EXPECT_EQ(applied.count(), 1);
    // A new id to the same page goes there again.
    f.view.navigate(PDFPageNavigationRequest{"A again", 50, std::nullopt, false});
    EXPECT_EQ(f.view.currentPageIndex(), 9);
    ASSERT_EQ(applied.count(), 2);
    EXPECT_EQ(applied[1][0].toLongLong(), 50);
    EXPECT_EQ(applied[1][1].toBool(), false);

    // To a markup annotation: its text becomes the selection.
    f.view.setSelection(pdf::test::select(*f.view.document(), 4, "lazy dog"));
    ASSERT_TRUE(f.view.applyMarkup(pdf::PDFMarkupTool::highlight, std::nullopt, false));
    f.view.setSelection({});
    const auto highlight = f.view.document()->page(4).annotations.back();
    PDFPageNavigationRequest toMarkup{"B", 4};
    toMarkup.annotationBounds = highlight->bounds;
    toMarkup.annotationTextRects = pdf::markupLineRects(*highlight);
    f.view.navigate(toMarkup);
    EXPECT_EQ(f.view.currentPageIndex(), 4);
    ASSERT_EQ(f.view.selection().size(), 1u);
    const auto& range = f.view.selection()[0].ranges.at(0);
    EXPECT_EQ(f.view.document()->text(4).text().mid(range.location, range.length), "lazy dog");

    // To a note: its editor opens for editing.
    f.view.goToPage(0);
    f.view.notes().addNote(PDFMarkupColor::pink, std::nullopt);
    f.view.notes().closeEditor();
    const auto note = onlyNote(f.view);
    ASSERT_TRUE(note);
    f.view.goToPage(8);
    PDFPageNavigationRequest toNote{"C", 0};
    toNote.annotationBounds = note->bounds;
    toNote.noteID = note.get();
    f.view.navigate(toNote);
    EXPECT_EQ(f.view.notes().selectedNote(), note);
    EXPECT_TRUE(f.view.notes().isEditing());
    EXPECT_LE(f.view.currentPageIndex(), 1);
    f.view.notes().closeEditor();

    // Requests that find nothing to select or activate fall back to the bounds, else the page: a note that is
    // not on the page asked for, text rectangles that hold no text (here the gap between two words).
    const auto& text6 = f.view.document()->text(6);
    const QRectF before = text6.glyphRect(static_cast<int>(text6.text().indexOf("quick brown") + 4));
    const QRectF after = text6.glyphRect(static_cast<int>(text6.text().indexOf("quick brown") + 6));
    const QRectF gap(QPointF(before.right() + 0.1, before.top()), QPointF(after.left() - 0.1, before.bottom()));
    const QRectF words = text6.glyphRect(static_cast<int>(text6.text().indexOf("lazy")))
                             .united(text6.glyphRect(static_cast<int>(text6.text().indexOf("lazy dog") + 7)));
    const struct {
        const char* id;
        qint64 pageIndex;
        bool namesTheNote;                 // the note of page 0, asked for on another page
        std::optional<QRectF> bounds;
        std::vector<QRectF> textRects;
        int shownPage;                     // the page whose bounds, or whose top, is in view
    } fallbacks[] = {
        {"D", 6, true, words, {}, 6},
        {"E", 3, true, std::nullopt, {}, 3},
        {"F", 6, false, words, {gap}, 6},
        {"G", -3, false, std::nullopt, {}, 0},
    };
    for (const auto& c : fallbacks) {
        SCOPED_TRACE(c.id);
        f.view.goToPage(c.pageIndex > 4 ? 0 : 9);
        f.view.setSelection(pdf::test::select(*f.view.document(), 2, "quick"));
        applied.clear();
        PDFPageNavigationRequest request{c.id, c.pageIndex};
        request.annotationBounds = c.bounds;
        request.annotationTextRects = c.textRects;
        if (c.namesTheNote) request.noteID = note.get();
        f.view.navigate(request);
        ASSERT_EQ(applied.count(), 1);
        EXPECT_EQ(applied[0][0].toLongLong(), c.pageIndex);
        EXPECT_FALSE(f.view.notes().isEditing());
        EXPECT_EQ(f.view.currentPageIndex(), c.shownPage);
        if (c.bounds) {
            EXPECT_TRUE(f.view.selection().empty());
            EXPECT_TRUE(QRectF(f.view.viewport()->rect()).contains(f.view.viewRectFromPage(c.shownPage, *c.bounds)));
        }
    }
    f.flush();
}

TEST(PDFNotes, TheReadingPositionRoundTripsByPageAndPoint) {
    ViewFixture f(6);
    f.open();
    QSignalSpy settled(&f.view, &PDFDocumentView::readingPositionChanged);
    // Nothing is captured before the opening position is confirmed.
    f.view.captureReadingPosition();
    EXPECT_EQ(settled.count(), 0);
    f.view.installInitialPosition(0, std::nullopt);
    f.view.captureReadingPosition();
    EXPECT_EQ(settled.count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.view.isRestoringPosition(); }, 5000));
    f.view.goToPagePoint(3, QPointF(0, 400));
    f.view.captureReadingPosition();
    ASSERT_EQ(settled.count(), 1);
    EXPECT_EQ(settled.last()[0].toInt(), 3);
    const QPointF point = settled.last()[1].toPointF();
    EXPECT_NEAR(point.y(), 400, 1.5);
    const int scrolled = f.view.verticalScrollBar()->value();

    PDFDocumentView again;
    again.resize(760, 640);
    again.show();
    ASSERT_TRUE(again.openFile(f.path));
    again.goToPagePoint(3, point);
    EXPECT_EQ(again.currentPageIndex(), f.view.currentPageIndex());
    EXPECT_NEAR(again.verticalScrollBar()->value(), scrolled, 1);
}

// Revealing one note again and again through navigation requests toggles its editor: open for editing,
// closed (and deselected), open again; an editor shown without editing starts editing.
TEST(PDFNotes, RevealingTheSameNoteAgainTogglesItsEditor) {
    ViewFixture f(3);
    f.open();
    f.view.notes().addNote(PDFMarkupColor::yellow, std::nullopt);
    f.view.notes().closeEditor();
    const auto note = onlyNote(f.view);
    ASSERT_TRUE(note);
    const struct {
        const char* id;
        bool showsWithoutEditingFirst;
        bool selected;
        bool editing;
    } steps[] = {
        {"first", false, true, true},
        {"second", false, false, false},
        {"third", false, true, true},
        {"shown, not editing", true, true, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.id);
        if (step.showsWithoutEditingFirst) {
            f.view.notes().openEditor(note, false);
            ASSERT_FALSE(f.view.notes().isEditing());
            ASSERT_NE(f.view.notes().panel(), nullptr);
        }
        PDFPageNavigationRequest reveal{step.id, 0};
        reveal.noteID = note.get();
        f.view.navigate(reveal);
        EXPECT_EQ(f.view.notes().selectedNote() == note, step.selected);
        EXPECT_EQ(f.view.notes().panel() != nullptr, step.selected);
        EXPECT_EQ(f.view.notes().isEditing(), step.editing);
    }
}

// The reading position is taken 1 point below the top of the view, at its middle, on the page there: with the
// end of one page at the top and the next page in the middle, it is the first page near its bottom edge, and
// going back to it shows the same place.
TEST(PDFNotes, TheReadingPositionIsTakenAtTheTopOfTheViewOnThePageThere) {
    ViewFixture f(4);
    f.open();
    f.view.goToPagePoint(1, QPointF(0, 60));
    ASSERT_EQ(f.view.currentPageIndex(), 2);
    const auto position = f.view.readingPosition();
    ASSERT_TRUE(position);
    EXPECT_EQ(position->first, 1);
    EXPECT_NEAR(position->second.y(), 60 - 1 / f.view.scaleFactor(), 0.6 / f.view.scaleFactor());
    const double middle = f.view.pagePointFromView(1, QPointF(f.view.viewport()->width() / 2.0, 1)).x();
    EXPECT_NEAR(position->second.x(), middle, 1);
    const int scrolled = f.view.verticalScrollBar()->value();
    f.view.goToPage(3);
    f.view.goToPagePoint(position->first, position->second);
    EXPECT_NEAR(f.view.verticalScrollBar()->value(), scrolled, 2);
}

// The opening position holds for its first 0.12 s: pages passed meanwhile are reported but do not settle.
// With a point the view goes back to it; without one (or with a point that is not a number) it stays where
// it was moved. The page reached settles once the restore is over, unless it is the opening page, which counts
// as settled already.
TEST(PDFNotes, TheOpeningPositionIsRestoredBeforeAnyPageSettles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::optional<QPointF> point;
        bool staysAtThePoint;
        int restored;
        std::optional<int> settles;
    } cases[] = {
        {"point", QPointF(0, 400), true, 4, std::nullopt},
        {"no point", std::nullopt, false, 7, 7},
        {"point not a number", QPointF(nan, 400), false, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewFixture f(8);
        f.open();
        QSignalSpy settled(&f.view, &PDFDocumentView::pageSettled);
        QSignalSpy restored(&f.view, &PDFDocumentView::positionRestored);
        QSignalSpy reported(&f.view, &PDFDocumentView::pageReported);
        f.view.installInitialPosition(4, c.point);
        EXPECT_TRUE(f.view.isRestoringPosition());
        EXPECT_EQ(f.view.currentPageIndex(), 4);
        const int opened = f.view.verticalScrollBar()->value();
        f.view.goToPage(7);
        ASSERT_FALSE(reported.isEmpty());
        EXPECT_EQ(reported.last()[0].toInt(), 7);
        EXPECT_FALSE(f.view.isSettlePending());
        ASSERT_TRUE(restored.wait(5000));
        EXPECT_EQ(restored[0][0].toInt(), c.restored);
        EXPECT_FALSE(f.view.isRestoringPosition());
        EXPECT_EQ(f.view.verticalScrollBar()->value() == opened, c.staysAtThePoint);
        EXPECT_EQ(settled.count(), 0);
        if (c.settles) {
            ASSERT_TRUE(settled.wait(5000));
            ASSERT_EQ(settled.count(), 1);
            EXPECT_EQ(settled[0][0].toInt(), *c.settles);
        } else {
            // Past the settle delay: nothing was started, and nothing settles.
            EXPECT_FALSE(f.view.isSettlePending());
            EXPECT_FALSE(settled.wait(600));
        }
        // Installed once: a second opening position is ignored.
        f.view.installInitialPosition(1, std::nullopt);
        EXPECT_FALSE(f.view.isRestoringPosition());
        f.view.goToPage(4);
        EXPECT_EQ(f.view.verticalScrollBar()->value() == opened, !c.staysAtThePoint);
    }
}

// Opening at the first page without a point leaves the view where it is; the first page was reported already,
// so moving within it reports nothing, and the restore confirms it without settling anything.
TEST(PDFNotes, OpeningAtTheFirstPageWithoutAPointKeepsTheViewAndReportsNoChange) {
    ViewFixture f(8);
    f.open();
    f.view.verticalScrollBar()->setValue(40);
    ASSERT_EQ(f.view.currentPageIndex(), 0);
    QSignalSpy settled(&f.view, &PDFDocumentView::pageSettled);
    QSignalSpy restored(&f.view, &PDFDocumentView::positionRestored);
    QSignalSpy reported(&f.view, &PDFDocumentView::pageReported);
    f.view.installInitialPosition(0, std::nullopt);
    EXPECT_TRUE(f.view.isRestoringPosition());
    EXPECT_EQ(f.view.verticalScrollBar()->value(), 40);
    f.view.verticalScrollBar()->setValue(60);
    ASSERT_EQ(f.view.currentPageIndex(), 0);
    ASSERT_TRUE(restored.wait(5000));
    ASSERT_EQ(restored.count(), 1);
    EXPECT_EQ(restored[0][0].toInt(), 0);
    EXPECT_EQ(f.view.verticalScrollBar()->value(), 60);
    EXPECT_TRUE(reported.isEmpty());
    EXPECT_FALSE(f.view.isSettlePending());
    EXPECT_EQ(settled.count(), 0);
}

// Three pages passed within the settle delay settle once, on the last; coming back to the page that settled
// last before the delay ends settles nothing.
TEST(PDFNotes, APageSettlesOnceAfterThePagesPassedBeforeIt) {
    ViewFixture f(8);
    f.open();
    QSignalSpy settled(&f.view, &PDFDocumentView::pageSettled);
    QSignalSpy reported(&f.view, &PDFDocumentView::pageReported);
    const auto waitForTheSettle = [&] { return QTest::qWaitFor([&] { return !f.view.isSettlePending(); }, 5000); };
    ASSERT_TRUE(waitForTheSettle());
    settled.clear();
    reported.clear();
    f.view.goToPage(2);
    f.view.goToPage(3);
    f.view.goToPage(4);
    EXPECT_EQ(reported.count(), 3);
    ASSERT_TRUE(f.view.isSettlePending());
    ASSERT_TRUE(waitForTheSettle());
    ASSERT_EQ(settled.count(), 1);
    EXPECT_EQ(settled[0][0].toInt(), 4);
    settled.clear();
    f.view.goToPage(5);
    f.view.goToPage(4);
    ASSERT_TRUE(f.view.isSettlePending());
    ASSERT_TRUE(waitForTheSettle());
    EXPECT_EQ(settled.count(), 0);
}

TEST(PDFNotes, TheFindCoordinatorFindsOnEveryPageAndShowsEachMatch) {
    ViewFixture f(3);
    f.open();
    DocumentFindCoordinator find;
    find.attach(static_cast<FindablePDFView*>(&f.view));
    find.search("FOX", true);
    EXPECT_EQ(find.matchCount(), 3);
    find.moveMatch(1);
    find.moveMatch(1);
    ASSERT_EQ(f.view.selection().size(), 1u);
    EXPECT_EQ(f.view.selection()[0].pageIndex, 2);
    EXPECT_EQ(f.view.currentPageIndex(), 2);
    find.search("你好", false);
    EXPECT_EQ(find.matchCount(), 3);
    find.search("nowhere to be found", false);
    EXPECT_EQ(find.matchCount(), 0);
    // A PDF view replaces nothing, also after a Markdown view that could.
    struct MarkdownStandIn final : FindableTextView {
        QObject object;
        QObject* findViewObject() override { return &object; }
        QString findText() const override { return "FOX"; }
        FindTextRange findSelection() const override { return {}; }
        void setFindSelection(FindTextRange, bool) override {}
        void setFindHighlights(const std::vector<FindTextRange>&) override {}
        bool isMarkdownTextView() const override { return true; }
    } markdown;
    find.search("FOX", false);
    find.attach(&markdown);
    ASSERT_TRUE(find.supportsReplacement());
    ASSERT_EQ(find.matchCount(), 1);
    find.attach(static_cast<FindablePDFView*>(&f.view));
    EXPECT_EQ(find.matchCount(), 3);
    EXPECT_FALSE(find.supportsReplacement());
    EXPECT_EQ(find.replaceableCount(), 0);
    EXPECT_EQ(find.replace("x", true), 0);
}

TEST(PDFNotes, ContextMenusOfferCopyForSelectedTextAndNothingElsewhere) {
    ViewFixture f;
    f.open();
    const auto menuAt = [&](QPoint at) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.view.viewport()->mapToGlobal(at));
        QApplication::sendEvent(f.view.viewport(), &event);
        QApplication::processEvents();
        QMenu* shown = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible()) shown = menu;
        return shown;
    };
    const QPoint onPage = f.viewPointOf("quick", false);
    EXPECT_EQ(menuAt(onPage), nullptr);  // nothing selected: no menu at all
    f.view.setSelection(pdf::test::select(*f.view.document(), 0, "quick brown"));
    QMenu* copy = menuAt(onPage);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->objectName(), "pdf.textMenu");
    ASSERT_EQ(copy->actions().size(), 1);
    copy->actions()[0]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "quick brown");
    copy->close();
    f.view.notes().addNote(PDFMarkupColor::blue, std::nullopt);
    f.view.notes().closeEditor();
    QMenu* noteMenu = menuAt(centreOf(f.view, onlyNote(f.view)));
    ASSERT_NE(noteMenu, nullptr);
    EXPECT_EQ(noteMenu->objectName(), "pdf.note.menu");
    EXPECT_TRUE(noteMenu->findChild<QAction*>("pdf.note.menu.2")->isChecked());
    noteMenu->close();
    f.flush();
}

TEST(PDFNotes, ANewNoteFliesUnlessMotionIsReducedAndTheShellsCloseRequestClosesItsEditor) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    const QPointF source = f.view.mapToGlobal(QPointF(20, 20));
    // With a source point the note flies first: hidden, no editor, until the flight ends.
    notes.addNote(PDFMarkupColor::green, source);
    const auto flying = onlyNote(f.view);
    ASSERT_TRUE(flying);
    EXPECT_TRUE(notes.isHidden(flying.get()));
    EXPECT_EQ(notes.panel(), nullptr);
    // The flight eases in and out on the kit's curve (0.42, 0, 0.58, 1), the one every eased move uses.
    {
        const auto animations = f.view.viewport()->findChildren<QVariantAnimation*>();
        ASSERT_EQ(animations.size(), 1);
        EXPECT_EQ(animations[0]->duration(), 350);
        const QEasingCurve kit = easeInOutCurve();
        for (double t : {0.1, 0.25, 0.4, 0.75, 0.9})
            EXPECT_NEAR(animations[0]->easingCurve().valueForProgress(t), kit.valueForProgress(t), 1e-4) << t;
    }
    // A context click on its place while it flies already finds the note.
    {
        const QPoint at = centreOf(f.view, flying);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.view.viewport()->mapToGlobal(at));
        QApplication::sendEvent(f.view.viewport(), &event);
        QMenu* shown = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible()) shown = menu;
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->objectName(), "pdf.note.menu");
        shown->close();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.isEditing(); }, 5000));
    EXPECT_FALSE(notes.isHidden(flying.get()));
    // The shell's close request (Ctrl+W on the front window) closes the editor through the controller.
    ASSERT_TRUE(ModalCloseCoordinator::shared().closeTopmostModal(notes.panel()));
    EXPECT_EQ(notes.panel(), nullptr);
    // With reduce motion the next note is shown at once and opens for editing.
    AccessibilityPrefs::shared().setReduceMotion(true);
    notes.addNote(PDFMarkupColor::pink, source);
    AccessibilityPrefs::shared().setReduceMotion(false);
    EXPECT_TRUE(notes.isEditing());
    EXPECT_FALSE(notes.isHidden(notes.selectedNote().get()));
    notes.closeEditor();
    f.flush();
    EXPECT_EQ(pdf::test::fileAnnotations(f.path).size(), 2u);
}

// Requests from the toolbar: one id is carried out once, and a colour without a selected note changes nothing.
// Two adds in quick succession: the first note is shown at once without an editor, the second flies and then
// opens for editing.
TEST(PDFNotes, NoteRequestsRunOnceAndASecondAddEndsTheFirstFlight) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    const QPointF source = f.view.mapToGlobal(QPointF(20, 20));
    const auto noteCount = [&] {
        int n = 0;
        for (const auto& a : f.view.document()->page(0).annotations) n += pdf::isTextAnnotation(*a) ? 1 : 0;
        return n;
    };
    const auto colours = [&] {
        std::vector<PDFMarkupColor> found;
        for (const auto& a : f.view.document()->page(0).annotations)
            if (pdf::isTextAnnotation(*a)) found.push_back(pdf::nearestMarkupColor(*a->color));
        return found;
    };
    notes.handle("one", PDFMarkupColor::green, true, source);
    const auto first = onlyNote(f.view);
    ASSERT_TRUE(first);
    EXPECT_TRUE(notes.isHidden(first.get()));
    notes.handle("one", PDFMarkupColor::green, true, source);
    EXPECT_EQ(noteCount(), 1);
    notes.handle("two", PDFMarkupColor::pink, true, source);
    ASSERT_EQ(noteCount(), 2);
    EXPECT_FALSE(notes.isHidden(first.get()));
    pdf::PDFAnnotationRef second;
    for (const auto& a : f.view.document()->page(0).annotations)
        if (pdf::isTextAnnotation(*a) && a != first) second = a;
    ASSERT_TRUE(second);
    EXPECT_TRUE(notes.isHidden(second.get()));
    EXPECT_EQ(notes.panel(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.isEditing(); }, 5000));
    EXPECT_EQ(notes.selectedNote(), second);
    EXPECT_FALSE(notes.isHidden(second.get()));
    notes.closeEditor();
    ASSERT_EQ(notes.selectedNote(), nullptr);
    notes.handle("three", PDFMarkupColor::blue, false, std::nullopt);
    EXPECT_EQ(colours(), (std::vector<PDFMarkupColor>{PDFMarkupColor::green, PDFMarkupColor::pink}));
    // With a note selected a colour request recolours it, once per id.
    notes.openEditor(first, false);
    notes.handle("four", PDFMarkupColor::blue, false, std::nullopt);
    EXPECT_EQ(pdf::nearestMarkupColor(*first->color), PDFMarkupColor::blue);
    notes.setColor(PDFMarkupColor::yellow, first);
    notes.handle("four", PDFMarkupColor::blue, false, std::nullopt);
    EXPECT_EQ(pdf::nearestMarkupColor(*first->color), PDFMarkupColor::yellow);
    notes.closeEditor();
}

// Hovering does nothing while a note is being edited, nor while a modal is open; a modal opening closes the
// editor. Deleting a note from its menu while it is being edited keeps the typed text and removes the note.
TEST(PDFNotes, HoverWaitsForEditingAndModalsAndDeletingCommitsTheEditorFirst) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    const auto note = addClosedNote(f.view);
    ASSERT_TRUE(note);
    const QPointF over = f.view.viewport()->mapToGlobal(QPointF(centreOf(f.view, note)));
    const QPointF away = f.view.viewport()->mapToGlobal(QPointF(4, 4));

    notes.openEditor(note, true);
    for (qint64 at : {1000, 1300, 2000}) notes.checkHover(away, at);
    EXPECT_TRUE(notes.isEditing());

    TooltipPresenter::shared().beginModalScope("pdf.notes.test");
    notes.checkHover(away, 2100);
    EXPECT_EQ(notes.panel(), nullptr);
    EXPECT_EQ(notes.selectedNote(), nullptr);
    for (qint64 at : {3000, 3600, 4200}) notes.checkHover(over, at);
    EXPECT_EQ(notes.panel(), nullptr);
    TooltipPresenter::shared().endModalScope("pdf.notes.test");
    notes.checkHover(over, 5000);
    notes.checkHover(over, 5500);
    ASSERT_NE(notes.panel(), nullptr);
    notes.closeEditor();

    notes.openEditor(note, true);
    ASSERT_NE(notes.panel(), nullptr);
    notes.panel()->textView()->setPlainText("typed before the delete");
    std::unique_ptr<QMenu> menu(notes.noteMenu(note, &f.view));
    menu->findChild<QAction*>("pdf.note.menu.delete")->trigger();
    EXPECT_EQ(notes.panel(), nullptr);
    EXPECT_FALSE(notes.isEditing());
    EXPECT_EQ(note->contents.value_or(QString()), "typed before the delete");
    EXPECT_FALSE(onlyNote(f.view));
    f.flush();
    EXPECT_TRUE(pdf::test::fileAnnotations(f.path).empty());
}

// Scrolling closes an open note's editor once the note has moved from where it was when the editor opened by
// more than half the view's height, kept within 160...280, or once it has left the view by more than 80 points
// above or below, even after a shorter move. Each row: the view's height, where the note's centre is in the view
// (a share of the viewport's height), the scroll distance, and whether the editor is still open.
TEST(PDFNotes, ScrollingClosesTheEditorPastHalfTheViewClampedOrWellOutOfView) {
    ViewFixture f;
    f.open();
    auto& notes = f.view.notes();
    const auto note = addClosedNote(f.view);
    ASSERT_TRUE(note);
    enum class Distance { belowLimit, aboveLimit, justInView, justOutOfView };
    struct Row {
        int viewHeight;
        double noteAt;
        Distance distance;
        bool open;
    };
    const std::vector<Row> rows = {
        {700, 0.6, Distance::belowLimit, true},   {700, 0.6, Distance::aboveLimit, false},  // 280 at most
        {420, 0.6, Distance::belowLimit, true},   {420, 0.6, Distance::aboveLimit, false},  // half the height
        {240, 0.6, Distance::belowLimit, true},   {240, 0.6, Distance::aboveLimit, false},  // 160 at least
        {700, 0.08, Distance::justInView, true},  {700, 0.08, Distance::justOutOfView, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(QString("%1 px, note at %2, case %3").arg(row.viewHeight).arg(row.noteAt).arg(static_cast<int>(row.distance)).toStdString());
        notes.closeEditor();
        f.view.resize(760, row.viewHeight);
        QApplication::processEvents();
        f.view.verticalScrollBar()->setValue(0);
        const double height = f.view.viewport()->height();
        const double limit = row.viewHeight >= 600 ? 280 : (row.viewHeight <= 300 ? 160 : height / 2);
        ASSERT_TRUE(row.viewHeight < 600 && row.viewHeight > 300 ? height / 2 > 160 && height / 2 < 280 : true);
        // The note, centred at the row's place in the view.
        const QPointF centre = f.view.pagePointFromView(0, QPointF(300, height * row.noteAt));
        note->bounds = QRectF(centre.x() - 18, centre.y() - 18, 36, 36);
        // Editing: the hover rule, which closes an idle preview, stays out of the way.
        notes.openEditor(note, true);
        ASSERT_NE(notes.panel(), nullptr);
        const QRectF r = f.view.viewRectFromPage(0, note->bounds);
        const double outOfView = r.bottom() + 80;  // the scroll that takes its lower edge 80 above the view
        int scroll = 0;
        switch (row.distance) {
            case Distance::belowLimit: scroll = static_cast<int>(std::floor(limit)) - 2; break;
            case Distance::aboveLimit: scroll = static_cast<int>(std::ceil(limit)) + 2; break;
            case Distance::justInView: scroll = static_cast<int>(std::floor(outOfView)) - 3; break;
            case Distance::justOutOfView: scroll = static_cast<int>(std::ceil(outOfView)) + 3; break;
        }
        ASSERT_LT(scroll, limit + 3);
        if (row.distance == Distance::justOutOfView) {
            ASSERT_LT(scroll, limit);  // out of view well before the distance alone would close it
        }
        f.view.verticalScrollBar()->setValue(scroll);
        ASSERT_EQ(f.view.verticalScrollBar()->value(), scroll);
        QApplication::processEvents();
        EXPECT_EQ(notes.panel() != nullptr, row.open);
    }
    // Sideways, zoomed in: more than 48 points out of the view to the left closes it, after a short move too.
    notes.closeEditor();
    f.view.resize(760, 700);
    QApplication::processEvents();
    f.view.setScaleFactor(f.view.scaleFactor() * 2);
    QApplication::processEvents();
    for (const bool past : {false, true}) {
        SCOPED_TRACE(past ? "past 48" : "within 48");
        notes.closeEditor();
        f.view.horizontalScrollBar()->setValue(0);
        f.view.verticalScrollBar()->setValue(0);
        const QPointF centre = f.view.pagePointFromView(0, QPointF(50, f.view.viewport()->height() * 0.5));
        note->bounds = QRectF(centre.x() - 18, centre.y() - 18, 36, 36);
        notes.openEditor(note, true);
        ASSERT_NE(notes.panel(), nullptr);
        const QRectF r = f.view.viewRectFromPage(0, note->bounds);
        const double outOfView = r.right() + 48;  // the scroll that takes its right edge 48 left of the view
        const int scroll = past ? static_cast<int>(std::ceil(outOfView)) + 3 : static_cast<int>(std::floor(outOfView)) - 3;
        ASSERT_LT(scroll, 280);  // well within the distance that closes it in this view
        ASSERT_LE(scroll, f.view.horizontalScrollBar()->maximum());
        f.view.horizontalScrollBar()->setValue(scroll);
        QApplication::processEvents();
        EXPECT_EQ(notes.panel() != nullptr, !past);
    }
}

}  // namespace
}  // namespace tessaril::ui
