// The zoom row shared by the document viewers: steps, titles, menu entries, the keyboard steps and the looks.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QTest>

#include <functional>

#include "localization/L10n.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/ZoomControls.hpp"

namespace tessaril::ui {
namespace {

TEST(ZoomControls, StepsClampToTheRange) {
    struct Case {
        double zoom;
        double down;
        double up;
    };
    const ZoomRange range{0.5, 4.0};
    for (const Case& c : std::initializer_list<Case>{
             {0.6, 0.5, 0.85}, {0.5, 0.5, 0.75}, {3.9, 3.65, 4.0}, {4.0, 3.75, 4.0}, {1.0, 0.75, 1.25},
             {0.2, 0.5, 0.5},  // from below the range both steps land on the lower bound
             {9.0, 4.0, 4.0}}) {
        SCOPED_TRACE(c.zoom);
        EXPECT_DOUBLE_EQ(zoomStepDown(c.zoom, range), c.down);
        EXPECT_DOUBLE_EQ(zoomStepUp(c.zoom, range), c.up);
    }
}

TEST(ZoomControls, TitlesRoundHalvesAwayFromZero) {
    struct Case {
        double zoom;
        const char* title;
    };
    for (const Case& c : std::initializer_list<Case>{
             {1.0, "100%"}, {0.625, "63%"}, {0.994, "99%"}, {0.5, "50%"}, {4.0, "400%"}, {1.125, "113%"}, {0.00125, "0%"}}) {
        EXPECT_EQ(zoomPercentTitle(c.zoom), QString::fromUtf8(c.title)) << c.zoom;
    }
}

TEST(ZoomControls, MenuListsThePercentagesInsideTheRange) {
    EXPECT_EQ(zoomMenuPercentages({0.5, 4.0}), (std::vector<int>{50, 75, 100, 125, 150, 200, 300, 400}));
    EXPECT_EQ(zoomMenuPercentages({0.05, 8.0}).size(), 13u);
    EXPECT_EQ(zoomMenuPercentages({1.1, 1.2}), std::vector<int>{});
}

TEST(ZoomControls, GlyphsChangeShapeWithTheirToggle) {
    // A toggle adds strokes: the shapes differ, and the thumbnails divider lies inside the frame at x = 6.
    EXPECT_NE(presentationThumbnailsGlyphPath(true), presentationThumbnailsGlyphPath(false));
    EXPECT_TRUE(presentationThumbnailsGlyphPath(true).controlPointRect().contains(QPointF(6, 8)));
    EXPECT_NE(presentationNotesGlyphPath(true), presentationNotesGlyphPath(false));
    // The short notes rectangle leaves room for the two lines below it, reaching y = 14.
    EXPECT_DOUBLE_EQ(presentationNotesGlyphPath(false).controlPointRect().bottom(), 14);
    EXPECT_EQ(fitWindowGlyphPath().controlPointRect(), QRectF(2, 2, 12, 12));
    // Their rounded rectangles have continuous corners: the glyph's path holds the continuous shape whole.
    const auto holds = [](const QPainterPath& glyph, const QPainterPath& shape) {
        for (int i = 0; i < shape.elementCount(); ++i) {
            bool found = false;
            for (int j = 0; j < glyph.elementCount() && !found; ++j)
                found = QPointF(glyph.elementAt(j)) == QPointF(shape.elementAt(i));
            if (!found) return false;
        }
        return true;
    };
    EXPECT_TRUE(holds(fitWindowGlyphPath(), continuousRoundedRect(QRectF(5, 5, 6, 6), 0.75)));
    EXPECT_TRUE(holds(presentationThumbnailsGlyphPath(false), continuousRoundedRect(QRectF(2, 2, 12, 12), 1.5)));
}

// Which points of the 16 × 16 frame each glyph inks, in either state of its toggle: the thumbnails divider and its
// three marks come and go; the notes rectangle is tall alone or short with two lines below it; the fit glyph's
// brackets leave the middle of each edge open around the small square.
TEST(ZoomControls, GlyphsInkTheirStrokesAndNothingElse) {
    using Paint = std::function<void(QPainter&)>;
    const QColor ink(Qt::black);
    const auto thumbnails = [&](bool shows) -> Paint {
        return [&, shows](QPainter& p) { paintPresentationThumbnailsGlyph(p, QRectF(0, 0, 16, 16), shows, ink); };
    };
    const auto notes = [&](bool shows) -> Paint {
        return [&, shows](QPainter& p) { paintPresentationNotesGlyph(p, QRectF(0, 0, 16, 16), shows, ink); };
    };
    const Paint fit = [&](QPainter& p) { paintFitWindowGlyph(p, QRectF(0, 0, 16, 16), ink); };
    struct Row {
        const char* name;
        Paint paint;
        std::vector<QPointF> inked;
        std::vector<QPointF> clear;
    };
    const Row rows[] = {
        {"thumbnails shown", thumbnails(true), {{8, 2}, {2, 8}, {14, 8}, {8, 14}, {6, 4}, {6, 12}, {4.25, 5}, {4.25, 8}, {4.25, 11}},
         {{10, 8}, {4.25, 6.5}, {4.25, 9.5}}},
        {"thumbnails hidden", thumbnails(false), {{8, 2}, {2, 8}, {14, 8}, {8, 14}}, {{6, 4}, {6, 12}, {4.25, 5}, {4.25, 8}, {4.25, 11}, {10, 8}}},
        {"notes shown", notes(true), {{8, 2}, {2, 12}, {14, 12}, {8, 14}, {6.5, 5.5}, {4, 8}, {8, 7}}, {{8, 10}, {8, 12}, {11, 8}}},
        {"notes hidden", notes(false), {{8, 2}, {2, 8}, {8, 10}, {8, 12}, {8, 14}, {3, 12}, {13, 14}, {6.5, 5.5}},
         {{2, 12}, {14, 12}, {8, 11}, {8, 13}, {11, 6}}},
        {"fit", fit, {{2, 3}, {3, 2}, {14, 3}, {13, 14}, {2, 13}, {5, 8}, {11, 8}, {8, 5}, {8, 11}}, {{8, 2}, {2, 8}, {14, 8}, {8, 14}, {8, 8}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QImage picture(64, 64, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        {
            QPainter painter(&picture);
            painter.scale(4, 4);
            row.paint(painter);
        }
        const auto alphaAt = [&](QPointF point) { return qAlpha(picture.pixel(int(point.x() * 4), int(point.y() * 4))); };
        for (const QPointF& point : row.inked) EXPECT_GT(alphaAt(point), 128) << point.x() << ", " << point.y();
        for (const QPointF& point : row.clear) EXPECT_LT(alphaAt(point), 20) << point.x() << ", " << point.y();
    }
}

// A glyph button fills its glyph in the primary foreground colour of the appearance in use when it paints: light
// in dark, dark in light.
TEST(ZoomControls, GlyphButtonsTakeThePrimaryColourOfTheAppearance) {
    for (const auto appearance : {ThemeAppearance::dark, ThemeAppearance::light}) {
        setCurrentAppearance(appearance);
        PresentationControlButton button(QStringLiteral("glyph"), [](QPainter& p, const QRectF& frame, const QColor& color) {
            paintPresentationNotesGlyph(p, frame, true, color);
        });
        // At four times the size, so the one-point strokes hold fully inked pixels.
        QImage picture(button.size() * 4, QImage::Format_ARGB32);
        picture.setDevicePixelRatio(4);
        picture.fill(Qt::transparent);
        button.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        QColor strongest;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (c.alpha() > strongest.alpha() || !strongest.isValid()) strongest = c;
            }
        const QColor expected = palette::primaryText();
        EXPECT_EQ(strongest.alpha(), 255);
        EXPECT_NEAR(strongest.red(), expected.red(), 2);
        EXPECT_NEAR(strongest.green(), expected.green(), 2);
        EXPECT_NEAR(strongest.blue(), expected.blue(), 2);
        if (appearance == ThemeAppearance::dark) EXPECT_GT(qGray(strongest.rgb()), 200);
        else EXPECT_LT(qGray(strongest.rgb()), 60);
    }
    setCurrentAppearance(ThemeAppearance::light);
}

struct Row {
    QWidget window;
    DocumentZoomControls* controls = nullptr;
    std::vector<double> requested;
    int resets = 0;
    Row() {
        window.resize(260, 60);
        window.move(300, 400);  // room above the row for the menu
        auto* layout = new QHBoxLayout(&window);
        controls = new DocumentZoomControls("pdf", &window);
        layout->addWidget(controls);
        controls->onSetZoom = [this](double z) { requested.push_back(z); };
        controls->onReset = [this] { ++resets; };
        controls->setResetTitle("Fit");
        controls->setZoomTitle("Zoom");
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    template <typename T>
    T* child(const char* name) {
        return window.findChild<T*>(QString::fromUtf8(name));
    }
};

TEST(ZoomControls, ButtonsRequestStepsAndDisableAtTheBounds) {
    Row row;
    auto* out = row.child<QAbstractButton>("pdf.zoomOut");
    auto* in = row.child<QAbstractButton>("pdf.zoomIn");
    auto* fit = row.child<QAbstractButton>("pdf.fit");
    auto* menu = row.child<ZoomMenuButton>("pdf.zoom");
    ASSERT_TRUE(out && in && fit && menu);
    EXPECT_EQ(menu->size(), QSize(56, 28));
    EXPECT_EQ(out->size(), QSize(30, 28));
    // The percentage keeps its width as the zoom changes.
    EXPECT_TRUE(hasMonospacedDigits(menu->font()));

    row.controls->setZoom(0.6);
    QTest::mouseClick(out, Qt::LeftButton);
    row.controls->setZoom(3.9);
    QTest::mouseClick(in, Qt::LeftButton);
    EXPECT_EQ(row.requested, (std::vector<double>{0.5, 4.0}));

    row.controls->setZoom(0.5);
    EXPECT_FALSE(out->isEnabled());
    EXPECT_TRUE(in->isEnabled());
    row.controls->setZoom(4.0);
    EXPECT_TRUE(out->isEnabled());
    EXPECT_FALSE(in->isEnabled());
    EXPECT_TRUE(fit->isEnabled());
    EXPECT_EQ(menu->text(), "400%");
    QTest::mouseClick(fit, Qt::LeftButton);
    EXPECT_EQ(row.resets, 1);

    // Disabling the row disables all four.
    row.controls->setEnabled(false);
    for (auto* b : {out, in, fit, static_cast<QAbstractButton*>(menu)}) EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_EQ(out->accessibleName(), QString::fromStdString(L10n::localizedString("缩小", L10n::currentLanguageCode())));
    EXPECT_EQ(fit->accessibleName(), "Fit");
}

TEST(ZoomControls, MenuChoiceAsksForItsZoomAndLeavesTheTitleToTheOwner) {
    Row row;
    auto* button = row.child<ZoomMenuButton>("pdf.zoom");
    QMenu* menu = button->openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), "pdf.zoom.menu");
    EXPECT_EQ(menu->actions().size(), 8);
    EXPECT_GE(menu->width(), 72);
    // It opens above the button.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
    EXPECT_LE(menu->geometry().bottom(), button->mapToGlobal(QPoint(0, 0)).y());
    for (QAction* action : menu->actions()) {
        if (action->data().toInt() == 125) action->trigger();
    }
    EXPECT_EQ(row.requested, std::vector<double>{1.25});
    EXPECT_EQ(button->text(), "100%");
    menu->close();
}

// When the menu closes the hover follows where the pointer is then: over the button (it was chosen from
// above it) or away from it (the menu was left elsewhere), whatever the hover was before it opened.
TEST(ZoomControls, TheHoverFollowsThePointerWhenTheMenuCloses) {
    Row row;
    auto* button = row.child<ZoomMenuButton>("pdf.zoom");
    ASSERT_TRUE(button);
    const QPoint over = button->mapToGlobal(button->rect().center());
    const QPoint away = row.window.mapToGlobal(QPoint(2, 2));
    for (const bool endsOver : {true, false, true}) {
        SCOPED_TRACE(endsOver ? "closed over the button" : "closed away from it");
        QMenu* menu = button->openMenu();
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
        QCursor::setPos(endsOver ? over : away);
        menu->close();
        EXPECT_EQ(button->isHovering(), endsOver);
        EXPECT_FALSE(button->isDown());
    }
}

TEST(ZoomControls, KeyboardStepsFollowTheButtonsState) {
    Row row;
    auto* field = new QLineEdit(&row.window);  // a focus widget elsewhere in the same window
    row.window.layout()->addWidget(field);
    field->show();
    field->setFocus();
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) { QTest::keyClick(field, key, modifiers); };
    row.controls->setZoom(3.9);
    press(Qt::Key_Equal, Qt::ControlModifier);
    press(Qt::Key_Equal, Qt::ControlModifier);  // stays at the upper bound, asked again
    press(Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(row.requested, (std::vector<double>{4.0, 4.0, 4.0}));
    row.requested.clear();
    row.controls->setZoom(1.0);
    press(Qt::Key_Minus, Qt::ControlModifier);
    press(Qt::Key_Underscore, Qt::ControlModifier | Qt::ShiftModifier);  // the "-" key with Shift
    EXPECT_EQ(row.requested, (std::vector<double>{0.75, 0.5}));
    EXPECT_TRUE(field->text().isEmpty());  // the step consumed the key

    row.requested.clear();
    press(Qt::Key_Equal, Qt::ControlModifier | Qt::AltModifier);  // Ctrl+Alt is not the shortcut
    press(Qt::Key_Equal, Qt::NoModifier);
    press(Qt::Key_Underscore, Qt::ControlModifier);  // "_" typed without Shift is another key
    EXPECT_TRUE(row.requested.empty());
    row.controls->setEnabled(false);
    press(Qt::Key_Equal, Qt::ControlModifier);
    row.controls->setEnabled(true);
    row.controls->hide();
    press(Qt::Key_Equal, Qt::ControlModifier);
    row.controls->show();
    EXPECT_TRUE(row.requested.empty());

    // A key in another window passes.
    QWidget other;
    auto* otherField = new QLineEdit(&other);
    other.show();
    QTest::keyClick(otherField, Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_TRUE(row.requested.empty());
}

TEST(ZoomControls, LooksLightAndDark) {
    for (auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        setCurrentAppearance(appearance);
        Row row;
        row.window.setAutoFillBackground(true);
        QPalette p = row.window.palette();
        p.setColor(QPalette::Window, palette::chromeBackground());
        row.window.setPalette(p);
        row.controls->setZoom(1.25);
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(row.child<QWidget>("pdf.fit"), &enter);
        const auto dir = test::UiHarness::artifactsDirectory() / "zoom";
        std::filesystem::create_directories(dir);
        const auto name = appearance == ThemeAppearance::dark ? "zoom-row-dark.png" : "zoom-row-light.png";
        QPixmap enabled = row.window.grab();
        // Disabled, the buttons dim; the percentage is drawn as before, with its hover fill.
        row.controls->setEnabled(false);
        QEnterEvent onMenu(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(row.child<QWidget>("pdf.zoom"), &onMenu);
        EXPECT_TRUE(row.child<ZoomMenuButton>("pdf.zoom")->isHovering());
        QPixmap disabled = row.window.grab();
        QPixmap picture(enabled.width(), enabled.height() + disabled.height());
        picture.fill(palette::chromeBackground());
        {
            QPainter painter(&picture);
            painter.drawPixmap(0, 0, enabled);
            painter.drawPixmap(0, enabled.height(), disabled);
        }
        // The three glyphs at 4× beside the row, to see their strokes.
        QPixmap glyphs(16 * 4 * 5, 16 * 4);
        glyphs.fill(palette::chromeBackground());
        {
            QPainter painter(&glyphs);
            painter.scale(4, 4);
            paintFitWindowGlyph(painter, QRectF(0, 0, 16, 16), palette::primaryText());
            paintPresentationThumbnailsGlyph(painter, QRectF(16, 0, 16, 16), true, palette::primaryText());
            paintPresentationThumbnailsGlyph(painter, QRectF(32, 0, 16, 16), false, palette::primaryText());
            paintPresentationNotesGlyph(painter, QRectF(48, 0, 16, 16), true, palette::primaryText());
            paintPresentationNotesGlyph(painter, QRectF(64, 0, 16, 16), false, palette::primaryText());
        }
        QPixmap sheet(std::max(picture.width(), glyphs.width()), picture.height() + glyphs.height());
        sheet.fill(palette::chromeBackground());
        {
            QPainter painter(&sheet);
            painter.drawPixmap(0, 0, picture);
            painter.drawPixmap(0, picture.height(), glyphs);
        }
        ASSERT_TRUE(sheet.save(QString::fromStdString((dir / name).string()), "PNG"));
    }
    setCurrentAppearance(ThemeAppearance::light);
}

}  // namespace
}  // namespace tessaril::ui
