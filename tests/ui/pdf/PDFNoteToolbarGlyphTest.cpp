// The note button's glyph as the screen shows it: the card is the note colour, hovered or not, and a colour
// chosen in the control's menu shows on it at once, without anything else redrawing the toolbar.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHoverEvent>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <cstdlib>

#include "app/shell/AppShellState.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/pdf/PDFReadingPageFixture.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFNoteToolbarControl.hpp"

namespace tessaril::ui {
namespace {

bool close(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 && std::abs(a.blue() - b.blue()) <= 6;
}

TEST(PDFNoteToolbarControl, TheGlyphShowsTheNoteColourAtOnceHoveredOrNot) {
    test::UiHarness harness;
    makeActivePDF(harness.shell());
    harness.shell().setDetailPDFPageCount("item-1", 3);
    platform::SettingsStore::standard()->remove("pdfNoteColor");
    PDFNoteToolbarControl control(harness.shell());
    control.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&control));
    QImage screen;
    const auto grab = [&] { screen = control.screen()->grabWindow(control.winId()).toImage(); };
    const auto pixel = [&](QWidget* widget, QPoint at) {
        return screen.pixelColor(widget->mapTo(&control, at) * screen.devicePixelRatio());
    };
    QWidget* const button = control.addButton();
    // A point of the card between its outline and its three bars; one of the button's corner beside the card,
    // under the hover fill; and the control's background right of the button, never filled.
    const QPoint card(9, 8), beside(3, 14), background(button->width() + 1, 14);
    const auto hovered = [&] { return pixel(button, beside) != pixel(button, background); };
    const auto hover = [&](bool on) {
        const QPointF at(15, 14), away(-10, -10);
        QHoverEvent event(on ? QEvent::HoverEnter : QEvent::HoverLeave, on ? at : away, control.mapToGlobal(at), on ? away : at);
        QApplication::sendEvent(&control, &event);
    };
    struct Case {
        bool hovered;
        pdf::PDFMarkupColor color;
    };
    // The colour that is on, chosen again, changes nothing on screen.
    const Case cases[] = {{false, pdf::PDFMarkupColor::green}, {false, pdf::PDFMarkupColor::green}, {true, pdf::PDFMarkupColor::pink},
                          {true, pdf::PDFMarkupColor::cyan}, {false, pdf::PDFMarkupColor::yellow}};
    QMenu* menu = control.menuButton()->menu();
    const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
    std::filesystem::create_directories(dir);
    for (ThemeAppearance appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        const std::string mode = appearance == ThemeAppearance::dark ? "dark" : "light";
        harness.setAppearance(appearance);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << mode << " " << pdf::rawValue(c.color) << (c.hovered ? " hovered" : ""));
            hover(c.hovered);
            // The hover fill is there (or gone) before the colour is chosen.
            ASSERT_TRUE(QTest::qWaitFor([&] { return grab(), hovered() == c.hovered; }, 5000));
            emit menu->aboutToShow();
            menu->findChild<QAction*>("preview.pdf.note.color." + QString::number(pdf::rawValue(c.color)))->trigger();
            QColor shown;
            EXPECT_TRUE(QTest::qWaitFor([&] { return grab(), close(shown = pixel(button, card), pdf::lightColor(c.color)); }, 5000))
                << shown.name().toStdString() << " for " << pdf::lightColor(c.color).name().toStdString();
        }
        screen.save(QString::fromStdString((dir / ("note-toolbar-glyph-" + mode + ".png")).string()));
    }
    platform::SettingsStore::standard()->remove("pdfNoteColor");
}

}  // namespace
}  // namespace tessaril::ui
