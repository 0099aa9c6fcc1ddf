// The kit's small controls: button looks by state, the segmented picker, file icons, the loading overlay
// and the soft shadow.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QWheelEvent>
#include <QWindow>
#include <QSignalSpy>
#include <QGraphicsDropShadowEffect>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/PaintedPaths.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/DestructiveMenuItems.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/RectShadow.hpp"
#include "ui/kit/RelationshipFindActionStyle.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {
namespace {

TEST(ButtonStyles, TintFollowsHoverPressAndEnabledState) {
    QWidget window;
    window.resize(400, 200);
    auto* secondary = new KitButton(ButtonStyle::secondary, "Open", &window);
    auto* small = new KitButton(ButtonStyle::smallControl, "Edit", &window);
    small->move(0, 60);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    EXPECT_EQ(secondary->sizeHint(), QSize(90, 36));  // a short label never makes it narrower than 90
    QEvent leave(QEvent::Leave);  // the pointer may rest where the window opened
    QApplication::sendEvent(secondary, &leave);
    EXPECT_DOUBLE_EQ(secondary->tintOpacity(), 0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(secondary, &enter);
    EXPECT_DOUBLE_EQ(secondary->tintOpacity(), 0.10);
    secondary->setDown(true);
    EXPECT_DOUBLE_EQ(secondary->tintOpacity(), 0.16);  // pressed wins over hovered
    secondary->setDown(false);
    secondary->setEnabled(false);
    EXPECT_DOUBLE_EQ(secondary->tintOpacity(), 0);
    // The small control keeps its stronger hover fill while disabled.
    QApplication::sendEvent(small, &enter);
    small->setEnabled(false);
    EXPECT_DOUBLE_EQ(small->tintOpacity(), 0.14);
    auto* wide = new KitButton(ButtonStyle::secondary, "A label much longer than ninety pixels", &window);
    EXPECT_GT(wide->sizeHint().width(), 90);
}

// Each style's tint by state: a disabled secondary, compact, destructive or icon button takes none whatever the
// pointer does; pressing wins over hovering; the small control keeps its fills and the page primary its
// darkening while disabled.
TEST(ButtonStyles, EachStylesTintByEnabledHoveredAndPressed) {
    struct Row {
        ButtonStyle style;
        bool enabled, hovered, pressed;
        double tint;
    };
    const Row rows[] = {
        {ButtonStyle::secondary, true, true, true, 0.16},
        {ButtonStyle::compactSecondary, true, false, false, 0},
        {ButtonStyle::compactSecondary, true, true, false, 0.12},
        {ButtonStyle::compactSecondary, true, true, true, 0.18},
        {ButtonStyle::compactSecondary, false, true, true, 0},
        {ButtonStyle::destructive, true, true, false, 0.10},
        {ButtonStyle::destructive, true, true, true, 0.16},
        {ButtonStyle::destructive, false, true, true, 0},
        {ButtonStyle::icon, true, true, false, 0.10},
        {ButtonStyle::icon, true, true, true, 0.16},
        {ButtonStyle::icon, false, true, false, 0},
        {ButtonStyle::icon, false, true, true, 0},
        {ButtonStyle::smallControl, true, false, false, 0.08},
        {ButtonStyle::smallControl, false, false, false, 0.08},
        {ButtonStyle::smallControl, false, true, false, 0.14},
        {ButtonStyle::pagePrimary, true, true, true, 0.16},
        {ButtonStyle::pagePrimary, false, true, false, 0.08},
        {ButtonStyle::pagePrimary, false, false, false, 0},
    };
    QWidget window;
    window.resize(300, 100);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.style) << " enabled " << row.enabled << " hovered "
                                        << row.hovered << " pressed " << row.pressed);
        KitButton button(row.style, "Go", &window);
        if (row.style == ButtonStyle::icon) button.setSymbol("trash");
        button.resize(button.sizeHint());
        button.setEnabled(row.enabled);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        if (row.hovered) {
            QEnterEvent enter(QPointF(button.width() / 2.0, button.height() / 2.0), QPointF(), QPointF());
            QApplication::sendEvent(&button, &enter);
        }
        button.setDown(row.pressed);
        EXPECT_DOUBLE_EQ(button.tintOpacity(), row.tint);
    }
}

namespace {

QImage renderedButton(KitButton& button) {
    QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

int strongestAlpha(const QImage& image) {
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) strongest = std::max(strongest, qAlpha(image.pixel(x, y)));
    return strongest;
}

}  // namespace

// A disabled button of every filled style draws its whole look at 0.45; a disabled page primary still darkens
// under the pointer.
TEST(ButtonStyles, DisabledButtonsDrawAtFortyFivePercent) {
    QWidget window;
    window.resize(400, 200);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    const ButtonStyle styles[] = {ButtonStyle::secondary, ButtonStyle::compactSecondary, ButtonStyle::destructive,
                                  ButtonStyle::icon, ButtonStyle::smallControl, ButtonStyle::pagePrimary};
    for (const ButtonStyle style : styles) {
        SCOPED_TRACE(static_cast<int>(style));
        KitButton button(style, "Open", &window);
        if (style == ButtonStyle::icon) button.setSymbol("trash");
        button.resize(120, 36);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        const int enabled = strongestAlpha(renderedButton(button));
        ASSERT_GT(enabled, 200);
        button.setEnabled(false);
        const int disabled = strongestAlpha(renderedButton(button));
        EXPECT_NEAR(disabled / double(enabled), disabledOpacity, 0.02);
    }
    KitButton primary(ButtonStyle::pagePrimary, "Start", &window);
    primary.setEnabled(false);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&primary, &enter);
    EXPECT_DOUBLE_EQ(primary.tintOpacity(), 0.08);
}

// The hover link underlines its label across its full width, 1 point at its bottom, only under the pointer,
// and the underline takes no room.
TEST(ButtonStyles, TheHoverLinkUnderlinesOnlyUnderThePointer) {
    QWidget window;
    window.resize(400, 200);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    KitButton link(ButtonStyle::hoverLink, "Move", &window);
    link.resize(link.sizeHint());
    const QSize resting = link.sizeHint();
    const auto underlined = [&](int y) {
        const QImage image = renderedButton(link);
        for (const int x : {0, image.width() / 2, image.width() - 1})
            if (qAlpha(image.pixel(x, y)) < 200) return false;
        return true;
    };
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&link, &leave);
    EXPECT_FALSE(underlined(link.height() - 1));
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&link, &enter);
    ASSERT_TRUE(link.isHovered());
    EXPECT_TRUE(underlined(link.height() - 1));
    EXPECT_FALSE(underlined(link.height() - 3));
    EXPECT_EQ(link.sizeHint(), resting);
}

// The link's text is the accent at rest, 0.12 darker while hovered and at 0.75 while pressed; the underline under
// the pointer stays the full accent at full strength, pressed or not.
TEST(ButtonStyles, TheHoverLinkDarkensWhenHoveredFadesWhenPressedAndKeepsItsUnderline) {
    QWidget window;
    window.resize(400, 200);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    KitButton link(ButtonStyle::hoverLink, "MMMM", &window);
    link.resize(link.sizeHint());
    const QColor accent = palette::accent();
    struct Row {
        const char* name;
        bool hovered, pressed;
        QColor text;
        int textAlpha;
    };
    const Row rows[] = {
        {"rest", false, false, accent, 255},
        {"hovered", true, false, palette::withBrightness(accent, -0.12), 255},
        {"pressed", true, true, palette::withBrightness(accent, -0.12), int(std::lround(0.75 * 255))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&link, &leave);
        if (row.hovered) {
            QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
            QApplication::sendEvent(&link, &enter);
        }
        link.setDown(row.pressed);
        const QImage image = renderedButton(link);
        link.setDown(false);
        // The strongest pixel of the text, above the underline's row.
        QColor strongest(0, 0, 0, 0);
        for (int y = 0; y < image.height() - 2; ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > strongest.alpha()) strongest = image.pixelColor(x, y);
        EXPECT_NEAR(strongest.alpha(), row.textAlpha, 3);
        EXPECT_NEAR(strongest.red(), row.text.red(), 3);
        EXPECT_NEAR(strongest.green(), row.text.green(), 3);
        EXPECT_NEAR(strongest.blue(), row.text.blue(), 3);
        if (!row.hovered) continue;
        const QColor underline = image.pixelColor(image.width() / 2, image.height() - 1);
        EXPECT_EQ(underline.alpha(), 255);
        EXPECT_NEAR(underline.blue(), accent.blue(), 2);
        EXPECT_NEAR(underline.green(), accent.green(), 2);
    }
}

// Clicks and the pointer count only inside a button's rounded shape: its corners take neither, its middle
// and the straight edges both; a link takes its whole label.
TEST(ButtonStyles, OnlyTheRoundedShapeTakesClicksAndHover) {
    struct Row {
        ButtonStyle style;
        QSize size;
        QPoint corner;  // outside the rounded shape, inside the widget (not (0, 0): QTest clicks the middle then)
        QPoint edge;    // on a straight edge, inside the shape
        bool cornerHits;
    };
    const Row rows[] = {
        {ButtonStyle::secondary, {90, 36}, {1, 1}, {45, 1}, false},
        {ButtonStyle::destructive, {90, 36}, {88, 34}, {1, 18}, false},
        {ButtonStyle::compactSecondary, {68, 26}, {1, 24}, {34, 24}, false},
        {ButtonStyle::icon, {28, 28}, {26, 1}, {14, 1}, false},
        {ButtonStyle::smallControl, {60, 22}, {0, 1}, {30, 0}, false},
        {ButtonStyle::pagePrimary, {80, 28}, {2, 2}, {40, 1}, false},
        {ButtonStyle::hoverLink, {40, 16}, {0, 1}, {20, 0}, true},
    };
    QWidget window;
    window.resize(300, 100);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.style));
        KitButton button(row.style, "Go", &window);
        button.setFixedSize(row.size);
        button.show();
        QSignalSpy clicks(&button, &QAbstractButton::clicked);
        QTest::mouseClick(&button, Qt::LeftButton, {}, row.corner);
        EXPECT_EQ(clicks.count(), row.cornerHits ? 1 : 0);
        QTest::mouseClick(&button, Qt::LeftButton, {}, row.edge);
        EXPECT_EQ(clicks.count(), row.cornerHits ? 2 : 1);

        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        QEnterEvent enter(row.corner, button.mapToGlobal(row.corner), button.mapToGlobal(row.corner));
        QApplication::sendEvent(&button, &enter);
        EXPECT_EQ(button.isHovered(), row.cornerHits);
        QHoverEvent inside(QEvent::HoverMove, QPointF(row.edge), QPointF(button.mapToGlobal(row.edge)), QPointF(row.corner));
        QApplication::sendEvent(&button, &inside);
        EXPECT_TRUE(button.isHovered());
        QHoverEvent back(QEvent::HoverMove, QPointF(row.corner), QPointF(button.mapToGlobal(row.corner)), QPointF(row.edge));
        QApplication::sendEvent(&button, &back);
        EXPECT_EQ(button.isHovered(), row.cornerHits);
        if (row.style == ButtonStyle::smallControl)
            EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);  // the pointing hand only over the shape
    }
}

// The find bars' icon button: fill and symbol colour by pressed and hovered state, in both appearances.
TEST(RelationshipFindActionStyle, FillAndSymbolFollowPressAndHover) {
    struct Row {
        bool hovered;
        bool pressed;
        bool accentFill;
        double fillOpacity;
        bool accentSymbol;
    };
    const Row rows[] = {
        {false, false, false, 0.045, false},
        {true, false, false, 0.10, false},
        {false, true, true, 0.16, true},
        {true, true, true, 0.16, true},  // pressed wins over hovered
    };
    QWidget window;
    auto* button = new RelationshipFindActionButton("xmark", "Close", &window);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    EXPECT_EQ(button->accessibleName(), "Close");
    EXPECT_EQ(attachedTooltip(button), "Close");
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        setCurrentAppearance(appearance);
        for (const Row& row : rows) {
            if (row.hovered) {
                QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
                QApplication::sendEvent(button, &enter);
            } else {
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(button, &leave);
            }
            button->setDown(row.pressed);
            const QColor base = row.accentFill ? palette::accent() : palette::primaryText();
            EXPECT_EQ(button->isHovered(), row.hovered);
            EXPECT_EQ(button->backgroundColor(), palette::withOpacity(base, row.fillOpacity))
                << row.hovered << row.pressed;
            EXPECT_EQ(button->foregroundColor(), row.accentSymbol ? palette::accent() : palette::secondaryText())
                << row.hovered << row.pressed;
        }
    }
    setCurrentAppearance(ThemeAppearance::light);
    button->setDown(false);
    // The rounded corner is outside the hit area; the middle is inside.
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(1, 1));  // (0, 0) would mean the centre
    EXPECT_EQ(clicks.count(), 0);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(12, 12));
    EXPECT_EQ(clicks.count(), 1);

    // The symbol is drawn at medium weight: more ink than the same symbol at the regular stroke.
    const auto inkOf = [](const QImage& picture) {
        int ink = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) ink += qAlpha(picture.pixel(x, y));
        return ink;
    };
    QImage drawn(button->size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    {
        QPainter painter(&drawn);
        Symbols::paint(painter, QRectF(button->rect()), "xmark", 12, palette::secondaryText());
    }
    const int regularInk = inkOf(drawn);
    drawn.fill(Qt::transparent);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    button->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
    QImage fillOnly(button->size(), QImage::Format_ARGB32_Premultiplied);
    fillOnly.fill(Qt::transparent);
    {
        QPainter painter(&fillOnly);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(button->rect()), 6), button->backgroundColor());
    }
    EXPECT_GT(inkOf(drawn) - inkOf(fillOnly), regularInk * 105 / 100) << "the symbol's stroke is the regular one";
}

// The compact style's optional symbol sits before the title and widens the button by its square and gap.
// Hovered and pressed controls darken by subtracting from each of red, green and blue, not relatively.
TEST(ButtonStyles, ThePagePrimaryCapsuleDarkensByAFixedBrightness) {
    QWidget window;
    window.resize(300, 100);
    auto* button = new KitButton(ButtonStyle::pagePrimary, "New", &window);
    button->resize(button->sizeHint());
    button->move(40, 30);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    const auto centreColour = [&] {
        const QImage image = button->grab().toImage();
        // Left of the label, inside the capsule.
        return image.pixelColor(6 * image.width() / button->width(), image.height() / 2);
    };
    const QColor accent = palette::accent();
    const auto shifted = [&](double amount) {
        return QColor(std::clamp(accent.red() + int(std::lround(amount * 255)), 0, 255),
                      std::clamp(accent.green() + int(std::lround(amount * 255)), 0, 255),
                      std::clamp(accent.blue() + int(std::lround(amount * 255)), 0, 255));
    };
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
    };
    EXPECT_TRUE(near(centreColour(), accent)) << centreColour().name().toStdString();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(near(centreColour(), shifted(-0.08))) << centreColour().name().toStdString();
    button->setDown(true);
    EXPECT_TRUE(near(centreColour(), shifted(-0.16))) << centreColour().name().toStdString();
    button->setDown(false);
    // The hover shadow falls below the capsule, outside the button, in the accent colour; a disabled button
    // casts none.
    const auto belowColour = [&] {
        const QImage image = window.grab().toImage();
        const double ratio = image.devicePixelRatio();
        return image.pixelColor((QPointF(button->geometry().center().x(), button->geometry().bottom() + 2) * ratio).toPoint());
    };
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    const QColor plain = belowColour();
    QApplication::sendEvent(button, &enter);
    const QColor shaded = belowColour();
    EXPECT_NE(shaded.rgb(), plain.rgb());
    EXPECT_GT(shaded.blue() - shaded.red(), plain.blue() - plain.red()) << shaded.name().toStdString();
    auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(button->graphicsEffect());
    ASSERT_TRUE(effect);
    EXPECT_EQ(effect->blurRadius(), 5);
    EXPECT_EQ(effect->offset(), QPointF(0, 1));
    EXPECT_NEAR(effect->color().alphaF(), 0.24, 0.01);
    button->setEnabled(false);
    EXPECT_EQ(belowColour().rgb(), plain.rgb());
    EXPECT_EQ(palette::withBrightness(QColor(0, 122, 255), -0.12).rgba(), QColor(0, 91, 224).rgba());
    EXPECT_EQ(palette::withBrightness(QColor(10, 10, 10, 128), -0.08).rgba(), QColor(0, 0, 0, 128).rgba());
}


// The zoom row's symbol buttons hover on continuous rounded rectangles of radius 7 over the whole control; the
// percentage button on a plain one of radii 7 and 7.
// The pixels of the item's row drawn in the kit's red (within a small tolerance for antialiased text).
int kitWidgetsRedPixels(const QImage& image, const QRect& row, const QColor& red) {
    int count = 0;
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x <= row.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - red.red()) < 40 && std::abs(pixel.green() - red.green()) < 40 &&
                std::abs(pixel.blue() - red.blue()) < 40)
                ++count;
        }
    return count;
}

TEST(DestructiveMenuItems, OnlyTheMarkedItemIsRedAndOnlyWhileNotHighlighted) {
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        SCOPED_TRACE(appearance == ThemeAppearance::light ? "light" : "dark");
        setCurrentAppearance(appearance);
        QMenu menu;
        auto* keep = menu.addAction(QStringLiteral("Share this version"));
        auto* remove = menu.addAction(QStringLiteral("Remove from the package"));
        markDestructiveMenuItem(remove);
        EXPECT_TRUE(isDestructiveMenuItem(remove));
        EXPECT_FALSE(isDestructiveMenuItem(keep));
        menu.popup(QPoint(40, 40));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
        const QColor colour = palette::red(appearance);
        const QImage resting = menu.grab().toImage();
        EXPECT_GT(kitWidgetsRedPixels(resting, menu.actionGeometry(remove), colour), 20);
        EXPECT_EQ(kitWidgetsRedPixels(resting, menu.actionGeometry(keep), colour), 0);
        // Highlighted, the item takes the highlight's text colour like the others.
        menu.setActiveAction(remove);
        const QImage highlighted = menu.grab().toImage();
        EXPECT_EQ(kitWidgetsRedPixels(highlighted, menu.actionGeometry(remove), colour), 0);
        menu.close();
    }
    setCurrentAppearance(ThemeAppearance::light);
}

TEST(ZoomControls, HoverBackgroundsHaveContinuousCorners) {
    QWidget window;
    DocumentZoomControls controls(QStringLiteral("test"), &window);
    {
        auto* menu = controls.findChild<QWidget*>(QStringLiteral("test.zoom"));
        ASSERT_TRUE(menu);
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(menu, &enter);
        test::PaintedPaths paths(menu->size());
        menu->render(&paths);
        QPainterPath plain;
        plain.addRoundedRect(QRectF(menu->rect()), 7, 7);
        bool filled = false;
        for (const auto& p : paths.painted())
            if (p.filled && test::PaintedPaths::sameOutline(p.path, plain)) filled = true;
        EXPECT_TRUE(filled);
    }
    for (const char* name : {"test.fit", "test.zoomOut", "test.zoomIn"}) {
        SCOPED_TRACE(name);
        auto* control = controls.findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_TRUE(control);
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(control, &enter);
        test::PaintedPaths paths(control->size());
        control->render(&paths);
        bool filled = false;
        for (const auto& p : paths.painted())
            if (p.filled && test::PaintedPaths::sameOutline(p.path, continuousRoundedRect(QRectF(control->rect()), 7))) filled = true;
        EXPECT_TRUE(filled) << control->width() << "x" << control->height();
    }
}

// The styles' shapes have continuous corners; the small control's fill and border share its outline (the
// border centred on it); the icon button draws its symbol at the caller's size; a link takes its caller's font.
TEST(ButtonStyles, ShapesSymbolAndLinkFontFollowTheStyleAndTheCaller) {
    QWidget window;
    window.resize(400, 200);
    struct Case {
        const char* name;
        ButtonStyle style;
        QRectF fill;
        double fillRadius;
        std::optional<QRectF> stroke;
        double strokeRadius;
    };
    const Case cases[] = {
        {"secondary", ButtonStyle::secondary, QRectF(0, 0, 90, 36), 16, QRectF(0.5, 0.5, 89, 35), 15.5},
        {"compact", ButtonStyle::compactSecondary, QRectF(0, 0, 68, 26), 13, std::nullopt, 0},
        {"icon", ButtonStyle::icon, QRectF(0, 0, 28, 28), 9, std::nullopt, 0},
        {"small control", ButtonStyle::smallControl, QRectF(0, 0, 40, 22), 5, QRectF(0, 0, 40, 22), 5},
    };
    for (const Case& c : cases) {
        KitButton button(c.style, "Go", &window);
        button.resize(c.fill.size().toSize());
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&button, &enter);  // hovered: every style with a tint fills
        test::PaintedPaths paths(button.size());
        button.render(&paths);
        bool filled = false, stroked = !c.stroke;
        for (const auto& p : paths.painted()) {
            if (p.filled && test::PaintedPaths::sameOutline(p.path, continuousRoundedRect(c.fill, c.fillRadius))) filled = true;
            if (c.stroke && p.stroked && test::PaintedPaths::sameOutline(p.path, continuousRoundedRect(*c.stroke, c.strokeRadius)))
                stroked = true;
        }
        EXPECT_TRUE(filled) << c.name;
        EXPECT_TRUE(stroked) << c.name;
    }
    for (const double size : {0.0, 20.0, 12.0}) {
        KitButton icon(ButtonStyle::icon, QString(), &window);
        icon.setSymbol("trash", size);
        icon.resize(28, 28);
        test::PaintedPaths paths(icon.size());
        icon.render(&paths);
        const double side = size > 0 ? size : 16;
        ASSERT_EQ(paths.pictures().size(), 1u) << size;
        EXPECT_EQ(paths.pictures().front(), QRectF(14 - side / 2, 14 - side / 2, side, side)) << size;
    }
    KitButton link(ButtonStyle::hoverLink, "Clear the choice", &window);
    EXPECT_EQ(link.labelFont().weight(), QFont::Medium);
    link.setFont(uiFont(13));
    EXPECT_EQ(link.labelFont().weight(), QFont::Normal);
    EXPECT_EQ(link.sizeHint().width(), QFontMetrics(uiFont(13)).horizontalAdvance("Clear the choice"));
}

// The glass stand-in: the look chosen by the accessibility settings, its fills and a border that stays inside.
TEST(Glass, LooksByRoleAndAccessibilitySettings) {
    auto& prefs = AccessibilityPrefs::shared();
    const bool transparency = prefs.reduceTransparency(), contrast = prefs.increaseContrast();
    const QColor base(200, 40, 40);
    const auto paintOnce = [&](GlassRole role) {
        QImage image(60, 40, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(10, 10, 40, 20), 6, 6);
        paintGlass(painter, shape, base, role);
        painter.end();
        return image;
    };
    struct Row {
        bool reduceTransparency, increaseContrast;
        GlassRole role;
        double alpha;  // of the middle of the shape
    };
    const double material = glassMaterialColor().alphaF();
    const std::vector<Row> rows{
        {false, false, GlassRole::navigation, 1 - (1 - 0.8) * (1 - material)},
        {false, false, GlassRole::floating, 1 - (1 - 0.35) * (1 - material)},
        {true, false, GlassRole::floating, 1},
        {false, true, GlassRole::navigation, 1},
    };
    for (const Row& row : rows) {
        prefs.setReduceTransparency(row.reduceTransparency);
        prefs.setIncreaseContrast(row.increaseContrast);
        const QImage image = paintOnce(row.role);
        EXPECT_NEAR(image.pixelColor(30, 20).alphaF(), row.alpha, 0.02) << row.reduceTransparency << row.increaseContrast;
        // Nothing is drawn outside the shape: the border runs along its inside.
        EXPECT_EQ(qAlpha(image.pixel(9, 20)), 0);
        EXPECT_EQ(qAlpha(image.pixel(30, 9)), 0);
        EXPECT_GT(qAlpha(image.pixel(10, 20)), 0);
    }
    // The solid look's border is stronger with increased contrast.
    prefs.setReduceTransparency(true);
    prefs.setIncreaseContrast(false);
    const QColor soft = paintOnce(GlassRole::floating).pixelColor(10, 20);
    prefs.setIncreaseContrast(true);
    const QColor strong = paintOnce(GlassRole::floating).pixelColor(10, 20);
    EXPECT_LT(std::abs(soft.red() - base.red()) + std::abs(soft.green() - base.green()),
              std::abs(strong.red() - base.red()) + std::abs(strong.green() - base.green()));
    prefs.setReduceTransparency(transparency);
    prefs.setIncreaseContrast(contrast);
}

TEST(ButtonStyles, TheCompactStyleDrawsItsSymbolBeforeTheTitle) {
    QWidget window;
    window.resize(400, 100);
    auto* button = new KitButton(ButtonStyle::compactSecondary, "Play the recording", &window);
    const QSize plain = button->sizeHint();
    button->resize(plain);
    const QImage without = button->grab().toImage();
    struct Case {
        const char* symbol;
        double size;
        int extra;
    };
    for (const Case& c : {Case{"play.fill", 0, 17}, Case{"speech.reading", 16, 21}, Case{"", 0, 0}}) {
        button->setSymbol(c.symbol, c.size);
        EXPECT_EQ(button->symbol(), c.symbol);
        EXPECT_EQ(button->sizeHint(), plain + QSize(c.extra, 0)) << c.symbol;
        button->resize(button->sizeHint());
        // The title's left edge moves right by the symbol's room, and the symbol is inked where the plain
        // button had only its fill.
        const QImage with = button->grab().toImage();
        int inked = 0;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 13; x < 13 + c.extra - 5; ++x)
                if (with.pixelColor(x, y) != without.pixelColor(x, y)) ++inked;
        if (c.extra > 0)
            EXPECT_GT(inked, 10) << c.symbol;
        else
            EXPECT_EQ(with, without);
    }
}

TEST(SegmentedPicker, ClicksChooseAndADisabledPickerIgnoresThem) {
    AppSegmentedPicker picker({"Follow System", "Light", "Dark"});
    picker.resize(360, 34);
    picker.show();
    QTest::qWaitForWindowExposed(&picker);
    QSignalSpy chosen(&picker, &AppSegmentedPicker::selectionChosen);
    picker.setSelection(7);  // not among the choices: no segment marked
    EXPECT_EQ(picker.selection(), -1);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(2).center().toPoint());
    EXPECT_EQ(picker.selection(), 2);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(2).center().toPoint());
    EXPECT_EQ(chosen.count(), 2);  // the chosen one again writes again
    EXPECT_NEAR(picker.segmentRect(0).width(), (360 - 6) / 3.0, 0.01);
    picker.setEnabled(false);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(0).center().toPoint());
    EXPECT_EQ(picker.selection(), 2);
    EXPECT_EQ(chosen.count(), 2);
}

// A click moves the chosen segment's pill by sliding it: it sets out from the segment chosen before. A selection
// set from outside stands the pill on its segment at once. A disabled picker is drawn at 0.45 and still marks
// its chosen segment.
TEST(SegmentedPicker, AClickSlidesThePillWhileASetSelectionPlacesIt) {
    const auto pillAt = [](AppSegmentedPicker& picker) {
        test::PaintedPaths paths(picker.size());
        picker.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        std::vector<QRectF> pills;
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.fill == palette::themeChromeColor()) pills.push_back(painted.path.boundingRect());
        return pills;
    };
    AppSegmentedPicker picker({"Follow System", "Light", "Dark"});
    picker.resize(360, 34);
    picker.setSelection(2);
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    EXPECT_EQ(pillAt(picker), std::vector<QRectF>{picker.segmentRect(2)});
    picker.setSelection(1);
    EXPECT_EQ(pillAt(picker), std::vector<QRectF>{picker.segmentRect(1)});
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(0).center().toPoint());
    EXPECT_EQ(picker.selection(), 0);
    EXPECT_EQ(pillAt(picker), std::vector<QRectF>{picker.segmentRect(1)});  // where the slide sets out
    // The slide: 0.22 s, eased in and out.
    ASSERT_TRUE(picker.pillSlide().isSliding());
    EXPECT_EQ(picker.pillSlide().duration(), 220);
    for (const double t : {0.2, 0.5, 0.8})
        EXPECT_NEAR(picker.pillSlide().curve().valueForProgress(t), easeInOutCurve().valueForProgress(t), 1e-9) << t;
    // Clicking the chosen segment again moves nothing.
    AppSegmentedPicker still({"Follow System", "Light", "Dark"});
    still.resize(360, 34);
    still.setSelection(2);
    still.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&still));
    QTest::mouseClick(&still, Qt::LeftButton, {}, still.segmentRect(2).center().toPoint());
    EXPECT_FALSE(still.pillSlide().isSliding());
    EXPECT_EQ(pillAt(still), std::vector<QRectF>{still.segmentRect(2)});

    AppSegmentedPicker disabled({"Follow System", "Light", "Dark"});
    disabled.resize(360, 34);
    disabled.setSelection(1);
    const auto drawn = [&] {
        QImage image(disabled.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        disabled.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    const QPoint onTrack(disabled.width() / 2, 1);
    const QImage enabledLook = drawn();
    disabled.setEnabled(false);
    const QImage disabledLook = drawn();
    EXPECT_NEAR(qAlpha(disabledLook.pixel(onTrack)), qAlpha(enabledLook.pixel(onTrack)) * disabledOpacity, 1.5);
    EXPECT_EQ(pillAt(disabled), std::vector<QRectF>{disabled.segmentRect(1)});
}

// A screen reader meets one button per segment, named by its title, the chosen one selected and the others
// with no added state; pressing one chooses it.
TEST(SegmentedPicker, EachSegmentIsAnAccessibleButton) {
    AppSegmentedPicker picker({"Follow System", "Light", "Dark"});
    picker.resize(360, 34);
    picker.show();
    QTest::qWaitForWindowExposed(&picker);
    picker.setSelection(1);
    QSignalSpy chosen(&picker, &AppSegmentedPicker::selectionChosen);
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&picker);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->childCount(), 3);
    const auto checkedSegments = [&] {
        std::vector<int> selected;
        for (int index = 0; index < group->childCount(); ++index) {
            const QAccessible::State state = group->child(index)->state();
            EXPECT_FALSE(state.checked || state.checkable) << index;
            if (state.selected) selected.push_back(index);
        }
        return selected;
    };
    for (int index = 0; index < 3; ++index) {
        QAccessibleInterface* segment = group->child(index);
        ASSERT_TRUE(segment);
        EXPECT_EQ(segment->role(), QAccessible::Button);
        EXPECT_EQ(segment->text(QAccessible::Name), picker.titles()[index]);
        EXPECT_EQ(segment->parent(), group);
        EXPECT_EQ(group->indexOfChild(segment), index);
        EXPECT_EQ(group->child(index), segment);  // the same interface each time
        const QRect local = picker.segmentRect(index).toAlignedRect();
        EXPECT_EQ(segment->rect(), QRect(picker.mapToGlobal(local.topLeft()), local.size()));
    }
    EXPECT_EQ(checkedSegments(), std::vector<int>{1});
    // Pressing a segment chooses it.
    auto* press = group->child(2)->actionInterface();
    ASSERT_TRUE(press);
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(picker.selection(), 2);
    EXPECT_EQ(chosen.count(), 1);
    EXPECT_EQ(checkedSegments(), std::vector<int>{2});
    // A selection outside the choices checks nothing; a disabled picker's segments are disabled and ignore presses.
    picker.setSelection(9);
    EXPECT_TRUE(checkedSegments().empty());
    picker.setEnabled(false);
    EXPECT_TRUE(group->child(0)->state().disabled);
    group->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(picker.selection(), -1);
    EXPECT_EQ(chosen.count(), 1);
}

// To the keyboard each segment is a button: Tab goes from segment to segment and then on, Shift+Tab back,
// Space or Return presses the segment it is on; arrow keys choose nothing.
TEST(SegmentedPicker, TabReachesEachSegmentAndSpacePressesIt) {
    QWidget window;
    auto* before = new QLineEdit(&window);
    auto* picker = new AppSegmentedPicker({"Follow System", "Light", "Dark"}, &window);
    auto* after = new QLineEdit(&window);
    before->setGeometry(0, 0, 100, 24);
    picker->setGeometry(0, 30, 360, 34);
    after->setGeometry(0, 70, 100, 24);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    before->setFocus();
    picker->setSelection(2);
    QSignalSpy chosen(picker, &AppSegmentedPicker::selectionChosen);
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QWidget* focus;
        int selection;
    } steps[] = {
        {Qt::Key_Tab, Qt::NoModifier, picker, 2},      // on the first segment
        {Qt::Key_Right, Qt::NoModifier, picker, 2},    // arrows choose nothing
        {Qt::Key_Space, Qt::NoModifier, picker, 0},    // presses the first
        {Qt::Key_Tab, Qt::NoModifier, picker, 0},      // on the second
        {Qt::Key_Return, Qt::NoModifier, picker, 1},   // presses the second
        {Qt::Key_Tab, Qt::NoModifier, picker, 1},      // on the third
        {Qt::Key_Tab, Qt::NoModifier, after, 1},       // and on past the picker
        {Qt::Key_Backtab, Qt::ShiftModifier, picker, 1},  // back onto the last segment
        {Qt::Key_Space, Qt::NoModifier, picker, 2},
    };
    for (const auto& step : steps) {
        QTest::keyClick(QApplication::focusWidget(), step.key, step.modifiers);
        EXPECT_EQ(QApplication::focusWidget(), step.focus) << int(step.key);
        EXPECT_EQ(picker->selection(), step.selection) << int(step.key);
    }
    EXPECT_EQ(chosen.count(), 3);
}

// The track, the chosen segment's pill and a hovered segment's highlight are continuous rounded rectangles
// of radius 16.
TEST(SegmentedPicker, TrackPillAndHoverHaveContinuousCorners) {
    AppSegmentedPicker picker({"Follow System", "Light", "Dark"});
    picker.resize(360, 34);
    picker.setSelection(0);
    picker.show();
    QTest::qWaitForWindowExposed(&picker);
    QTest::mouseMove(&picker, picker.segmentRect(2).center().toPoint());
    test::PaintedPaths paths(picker.size());
    picker.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
    const struct {
        const char* what;
        QRectF rect;
        QColor fill;
    } shapes[] = {{"track", QRectF(picker.rect()), palette::themePanelSurfaceColor()},
                  {"pill", picker.segmentRect(0), palette::themeChromeColor()},
                  {"hover", picker.segmentRect(2), palette::withOpacity(palette::primaryText(), 0.08)}};
    for (const auto& shape : shapes) {
        bool found = false;
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.fill == shape.fill &&
                test::PaintedPaths::sameOutline(painted.path, continuousRoundedRect(shape.rect, 16)))
                found = true;
        EXPECT_TRUE(found) << shape.what;
    }
}

// The hover highlight shows only on an enabled picker with the pointer on a segment: a picker disabled under
// the pointer shows none, and leaving the picker clears it.
TEST(SegmentedPicker, NoHoverHighlightWhenDisabledOrAfterThePointerLeft) {
    const QColor hoverFill = palette::withOpacity(palette::primaryText(), 0.08);
    struct Case {
        const char* name;
        std::function<void(AppSegmentedPicker&)> then;
        bool highlighted;
    };
    const std::vector<Case> cases{
        {"hovered", [](AppSegmentedPicker&) {}, true},
        {"disabled while hovered", [](AppSegmentedPicker& p) { p.setEnabled(false); }, false},
        {"pointer left", [](AppSegmentedPicker& p) {
             QEvent leave(QEvent::Leave);
             QApplication::sendEvent(&p, &leave);
         }, false},
    };
    for (const Case& c : cases) {
        AppSegmentedPicker picker({"Follow System", "Light", "Dark"});
        picker.resize(360, 34);
        picker.setSelection(0);
        picker.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
        QTest::mouseMove(&picker, picker.segmentRect(1).center().toPoint());  // the pointer may rest on 2 already
        QTest::mouseMove(&picker, picker.segmentRect(2).center().toPoint());
        c.then(picker);
        test::PaintedPaths paths(picker.size());
        picker.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        bool highlighted = false;
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.fill == hoverFill) highlighted = true;
        EXPECT_EQ(highlighted, c.highlighted) << c.name;
    }
}

// One choice fills the track inside its 3-point padding; with none there is no segment and the picker is
// only the track's padding wide.
TEST(SegmentedPicker, OneChoiceFillsTheTrackAndNoneLeavesOnlyThePadding) {
    AppSegmentedPicker one({"Only"});
    one.resize(200, 34);
    EXPECT_EQ(one.segmentRect(0), QRectF(3, 3, 194, 28));
    AppSegmentedPicker none(QStringList{});
    none.resize(200, 34);
    EXPECT_TRUE(none.segmentRect(0).isEmpty());
    EXPECT_EQ(none.sizeHint().width(), 6);
    none.setSelection(0);
    EXPECT_EQ(none.selection(), -1);
    test::PaintedPaths paths(none.size());
    none.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
    std::vector<QColor> fills;
    for (const auto& painted : paths.painted())
        if (painted.filled) fills.push_back(painted.fill);
    EXPECT_EQ(fills, std::vector<QColor>{palette::themePanelSurfaceColor()});  // the track alone
}

TEST(FileIcons, CacheKeysAndMediaNames) {
    EXPECT_EQ(systemFileIconKey("README", std::nullopt), "type:__unknown__");
    EXPECT_EQ(systemFileIconKey("a.PDF", std::nullopt), "type:pdf");
    EXPECT_EQ(systemFileIconKey("b.pdf", std::nullopt), systemFileIconKey("a.pdf", std::nullopt));
    EXPECT_NE(systemFileIconKey("a.pdf", std::filesystem::path("/x/a.pdf")),
              systemFileIconKey("a.pdf", std::filesystem::path("/y/a.pdf")));
    EXPECT_FALSE(systemFileIcon("README", std::nullopt).isNull());
    EXPECT_FALSE(systemFileIcon("report.pdf", std::nullopt).isNull());
    EXPECT_TRUE(isMediaFileName("photo.JPG"));
    EXPECT_TRUE(isMediaFileName("clip.mp4"));
    EXPECT_FALSE(isMediaFileName("notes.md"));
    EXPECT_FALSE(isMediaFileName("noextension"));
}

TEST(FileIcons, AnImageGetsItsThumbnailAndAnUnreadableOneKeepsTheIcon) {
    test::TempDir root("file-icons");
    QImage picture(300, 150, QImage::Format_RGB32);
    picture.fill(QColor(30, 120, 220));
    const auto good = root / "wide.png";
    picture.save(QString::fromStdString(good.string()));
    test::writeFile(root / "broken.png", "not a picture");
    SystemFileIconView view("wide.png", good, 64);
    QSignalSpy loaded(&view, &SystemFileIconView::thumbnailLoaded);
    ASSERT_TRUE(loaded.wait(10'000));
    EXPECT_TRUE(view.hasThumbnail());
    SystemFileIconView broken("broken.png", root / "broken.png", 64);
    QSignalSpy brokenLoaded(&broken, &SystemFileIconView::thumbnailLoaded);
    ASSERT_TRUE(brokenLoaded.wait(10'000));
    EXPECT_FALSE(broken.hasThumbnail());
}

// Only a location whose name is an image or a movie asks for a thumbnail: a picture's bytes under another
// name, or a picture's name without a location, keep the icon and start no request.
TEST(FileIcons, OnlyAMediaNameWithALocationAsksForAThumbnail) {
    test::TempDir root("file-icons-requests");
    QImage picture(40, 40, QImage::Format_RGB32);
    picture.fill(QColor(30, 120, 220));
    const auto png = root / "picture.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(png.string()), "PNG"));
    std::filesystem::copy_file(png, root / "picture.md");
    struct Row {
        QString name;
        std::optional<std::filesystem::path> location;
        bool asks;
    };
    const Row rows[] = {
        {"picture.png", png, true},
        {"picture.md", root / "picture.md", false},
        {"picture.png", std::nullopt, false},
        {"clip.mov", root / "picture.md", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        SystemFileIconView view(row.name, row.location, 64);
        EXPECT_EQ(view.findChildren<QFutureWatcher<QImage>*>().size(), row.asks ? 1 : 0);
        EXPECT_FALSE(view.hasThumbnail());
        if (!row.asks) continue;
        QSignalSpy loaded(&view, &SystemFileIconView::thumbnailLoaded);
        ASSERT_TRUE(loaded.wait(10'000));
    }
}

// A picture twice as wide as high is fitted into the square keeping its shape: the full width, half the
// height, centred, with the square's background above and below it.
TEST(FileIcons, AWidePictureIsLetterboxedInTheSquare) {
    test::TempDir root("file-icons-wide");
    const QColor colour(30, 120, 220);
    QImage picture(300, 150, QImage::Format_RGB32);
    picture.fill(colour);
    const auto path = root / "wide.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string())));
    SystemFileIconView view("wide.png", path, 64);
    view.resize(64, 64);
    QSignalSpy loaded(&view, &SystemFileIconView::thumbnailLoaded);
    ASSERT_TRUE(loaded.wait(10'000));
    ASSERT_TRUE(view.hasThumbnail());
    QImage shown(64, 64, QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::transparent);
    view.render(&shown);
    const auto isPicture = [&](int x, int y) {
        const QColor c = shown.pixelColor(x, y);
        return c.alpha() == 255 && std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                                           std::abs(c.blue() - colour.blue()) < 12;
    };
    struct Point {
        int x, y;
        bool picture;
    };
    for (const Point p : {Point{32, 32, true}, Point{1, 32, true}, Point{62, 32, true}, Point{32, 18, true},
                          Point{32, 45, true}, Point{32, 4, false}, Point{32, 12, false}, Point{32, 52, false},
                          Point{32, 60, false}})
        EXPECT_EQ(isPicture(p.x, p.y), p.picture) << p.x << "," << p.y;
}

// A type whose own icon comes only in small pictures is drawn from the kind's generic icon where that is
// larger, so a large view is not a small picture blown up; small sizes, and a type whose own icon is large
// too, keep the type's own picture. The icons come from a small theme made for the test.
TEST(FileIcons, LargeSizesOfASmallOnlyIconComeFromTheGenericIcon) {
    test::TempDir root("file-icon-theme");
    const QString themeName = QStringLiteral("TessarilSmallIcons%1").arg(QCoreApplication::applicationPid());
    const auto theme = root / themeName.toStdString();
    test::writeFile(theme / "index.theme",
                    "[Icon Theme]\nName=Small\nDirectories=16x16/mimetypes,48x48/mimetypes,256x256/mimetypes\n\n"
                    "[16x16/mimetypes]\nSize=16\nType=Fixed\n\n[48x48/mimetypes]\nSize=48\nType=Fixed\n\n"
                    "[256x256/mimetypes]\nSize=256\nType=Fixed\n");
    const QColor own(220, 30, 30), genericColour(30, 60, 220), largeOwn(30, 160, 60);
    const auto put = [&](const QString& icon, int size, const QColor& colour) {
        QImage picture(size, size, QImage::Format_ARGB32);
        picture.fill(colour);
        const auto folder = theme / (std::to_string(size) + "x" + std::to_string(size)) / "mimetypes";
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(picture.save(QString::fromStdString((folder / (icon.toStdString() + ".png")).string())));
    };
    QMimeDatabase types;
    const QMimeType smallOnly = types.mimeTypeForFile("plan.ott", QMimeDatabase::MatchExtension);
    const QMimeType large = types.mimeTypeForFile("sheet.ods", QMimeDatabase::MatchExtension);
    ASSERT_FALSE(smallOnly.iconName().isEmpty());
    ASSERT_FALSE(smallOnly.genericIconName().isEmpty());
    put(smallOnly.iconName(), 16, own);
    put(smallOnly.iconName(), 48, own);
    put(smallOnly.genericIconName(), 16, genericColour);
    put(smallOnly.genericIconName(), 256, genericColour);
    put(large.iconName(), 16, largeOwn);
    put(large.iconName(), 256, largeOwn);
    put(large.genericIconName(), 256, genericColour);

    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString previousTheme = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(root.path().string())});
    QIcon::setThemeName(themeName);
    struct Case {
        const char* name;
        int size;
        QColor colour;
    };
    for (const auto& c : std::vector<Case>{{"plan.ott", 16, own},
                                           {"plan.ott", 48, own},
                                           {"plan.ott", 64, genericColour},
                                           {"plan.ott", 240, genericColour},
                                           {"sheet.ods", 16, largeOwn},
                                           {"sheet.ods", 240, largeOwn}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        const QPixmap picture = systemFileIcon(c.name, std::nullopt).pixmap(QSize(c.size, c.size));
        EXPECT_EQ(picture.width(), c.size);
        EXPECT_EQ(picture.toImage().pixelColor(picture.width() / 2, picture.height() / 2), c.colour);
        // The file icon view draws the same picture.
        SystemFileIconView view(c.name, std::nullopt, c.size);
        const QImage drawn = view.grab().toImage();
        EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2), c.colour);
    }
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(previousTheme);
}

// Assistive technology meets the overlay as one group labelled with its title.
TEST(LoadingOverlay, IsAGroupLabelledWithItsTitle) {
    QWidget window;
    window.resize(500, 400);
    LoadingModalOverlay overlay("正在准备图片描述");
    overlay.install(&window);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&overlay);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Grouping);
    EXPECT_EQ(node->text(QAccessible::Name), QString("正在准备图片描述"));
    overlay.remove();
}

TEST(LoadingOverlay, SwallowsKeysOfItsWindowAndGivesTheFocusBack) {
    QWidget window;
    auto* field = new QLineEdit(&window);
    window.resize(500, 400);
    window.show();
    QTest::qWaitForWindowActive(&window);
    field->setFocus();
    LoadingModalOverlay overlay("正在准备图片描述");
    overlay.install(&window);
    EXPECT_EQ(overlay.geometry(), window.rect());
    QTest::keyClicks(field, "typed");
    EXPECT_TRUE(field->text().isEmpty());
    window.resize(700, 500);
    QCoreApplication::processEvents();
    EXPECT_EQ(overlay.size(), QSize(700, 500));
    overlay.remove();
    EXPECT_TRUE(field->hasFocus());
    QTest::keyClicks(field, "ok");
    EXPECT_EQ(field->text(), "ok");
}

// The focus goes back to the control that had it also when the user went to another window meanwhile (it waits
// there for the user's return), but not while a dialog has come over the covered window: the dialog keeps it.
TEST(LoadingOverlay, TheFocusReturnsAfterAnotherWindowButNotUnderADialog) {
    struct Row {
        const char* name;
        bool dialog;
    };
    for (const Row row : {Row{"another window", false}, Row{"a dialog over the window", true}}) {
        SCOPED_TRACE(row.name);
        QWidget window;
        auto* first = new QLineEdit(&window);  // first in the focus chain: where a focus given to nobody lands
        auto* typed = new QLineEdit(&window);
        typed->move(0, 40);
        window.resize(500, 400);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        typed->setFocus();
        LoadingModalOverlay overlay("正在准备图片描述");
        overlay.install(&window);
        QWidget other;
        QDialog dialog(&window);
        auto* dialogField = new QLineEdit(&dialog);
        if (row.dialog) {
            dialog.setWindowModality(Qt::WindowModal);
            dialog.show();
            dialog.activateWindow();
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &dialog; }));
            dialogField->setFocus();
            ASSERT_EQ(QApplication::focusWidget(), dialogField);
        } else {
            auto* otherField = new QLineEdit(&other);
            other.show();
            other.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
            otherField->setFocus();
        }
        overlay.remove();
        if (row.dialog) {
            EXPECT_EQ(QApplication::focusWidget(), dialogField);
            EXPECT_NE(window.focusWidget(), typed);
        } else {
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            EXPECT_EQ(QApplication::focusWidget(), typed);
            EXPECT_NE(QApplication::focusWidget(), first);
        }
    }
}

// Over a main window the overlay covers the central widget, the window's content, and leaves its menu bar; a
// main window without content gets no overlay.
TEST(LoadingOverlay, CoversTheContentOfAMainWindowBelowItsMenuBar) {
    QMainWindow window;
    window.menuBar()->addMenu("File");
    window.resize(500, 400);
    LoadingModalOverlay empty("正在准备图片描述");
    empty.install(&window);
    EXPECT_EQ(empty.parentWidget(), nullptr);
    auto* content = new QWidget;
    window.setCentralWidget(content);
    window.show();
    QTest::qWaitForWindowActive(&window);
    LoadingModalOverlay overlay("正在准备图片描述");
    overlay.install(&window);
    EXPECT_EQ(overlay.parentWidget(), content);
    EXPECT_EQ(overlay.geometry(), content->rect());
    EXPECT_FALSE(overlay.geometry().translated(content->pos()).intersects(window.menuBar()->geometry()));
    overlay.remove();
}

// The covered window's shortcuts do nothing while the overlay is up (Ctrl+W would close a tab behind it); only
// Ctrl+Q still reaches its action. A window the overlay does not cover keeps its shortcuts, and so does the
// covered one once the overlay is gone.
TEST(LoadingOverlay, TheCoveredWindowsShortcutsWaitButCtrlQStillQuits) {
    QWidget window;
    auto* field = new QLineEdit(&window);
    window.resize(400, 300);
    struct Shortcut {
        QKeySequence keys;
        int fired = 0;
    };
    std::vector<Shortcut> shortcuts{{QKeySequence(Qt::CTRL | Qt::Key_W)}, {QKeySequence(Qt::Key_Escape)},
                                    {QKeySequence(Qt::CTRL | Qt::Key_Q)}};
    QObject listener;  // disconnects the handlers before the locals they use go
    for (auto& shortcut : shortcuts) {
        auto* action = new QAction(&window);
        action->setShortcut(shortcut.keys);
        action->setShortcutContext(Qt::WindowShortcut);
        window.addAction(action);
        QObject::connect(action, &QAction::triggered, &listener, [&shortcut] { ++shortcut.fired; });
    }
    QWidget other;
    auto* otherField = new QLineEdit(&other);
    int otherFired = 0;
    auto* otherAction = new QAction(&other);
    otherAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    other.addAction(otherAction);
    QObject listener2;  // disconnects the handler before the locals it uses go
    QObject::connect(otherAction, &QAction::triggered, &listener2, [&] { ++otherFired; });
    other.show();
    window.show();
    QTest::qWaitForWindowActive(&window);
    field->setFocus();
    LoadingModalOverlay overlay("正在准备图片描述");
    overlay.install(&window);
    for (const auto& shortcut : shortcuts) QTest::keySequence(&overlay, shortcut.keys);
    EXPECT_EQ(shortcuts[0].fired, 0) << "Ctrl+W";
    EXPECT_EQ(shortcuts[1].fired, 0) << "Escape";
    EXPECT_EQ(shortcuts[2].fired, 1) << "Ctrl+Q";
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    QTest::keySequence(otherField, QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_EQ(otherFired, 1);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    overlay.remove();
    QTest::keySequence(field, QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_EQ(shortcuts[0].fired, 1);
}

// Nothing under the overlay hears the pointer or a lone Ctrl: a click or a double click on a button of the covered
// window, a wheel over it and Ctrl pressed and let go on its own reach neither the button nor the window.
TEST(LoadingOverlay, ClicksWheelsAndALoneCtrlInTheCoveredWindowDoNothing) {
    struct CoveredWindow : QWidget {
        int heard = 0;
        void mousePressEvent(QMouseEvent*) override { ++heard; }
        void wheelEvent(QWheelEvent*) override { ++heard; }
        void keyPressEvent(QKeyEvent*) override { ++heard; }
        void keyReleaseEvent(QKeyEvent*) override { ++heard; }
    };
    CoveredWindow window;
    auto* button = new QPushButton("Go", &window);
    button->setGeometry(10, 10, 80, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, button, [&clicks] { ++clicks; });
    window.resize(500, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    LoadingModalOverlay overlay("正在准备图片描述");
    overlay.install(&window);
    QWindow* handle = window.windowHandle();
    const QPoint onButton = button->geometry().center();
    // A wheel goes to the widget under the pointer and on to its parents only while it is not taken.
    bool wheelTaken = false;
    const auto wheel = [&] {
        QWidget* under = window.childAt(onButton);
        ASSERT_TRUE(under);
        QWheelEvent event(QPointF(under->mapFrom(&window, onButton)), QPointF(window.mapToGlobal(onButton)), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(under, &event);
        wheelTaken = (under == &overlay || overlay.isAncestorOf(under)) && event.isAccepted();
    };
    struct Row {
        const char* name;
        std::function<void()> send;
    };
    const Row rows[] = {
        {"click", [&] { QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, onButton); }},
        {"double click", [&] { QTest::mouseDClick(handle, Qt::LeftButton, Qt::NoModifier, onButton); }},
        {"wheel", wheel},
        {"lone Ctrl", [&] {
             QTest::keyPress(handle, Qt::Key_Control, Qt::ControlModifier);
             QTest::keyRelease(handle, Qt::Key_Control, Qt::NoModifier);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.send();
        QCoreApplication::processEvents();
        EXPECT_EQ(clicks, 0);
        EXPECT_EQ(window.heard, 0);
    }
    EXPECT_TRUE(wheelTaken);
    overlay.remove();
    QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, onButton);
    EXPECT_EQ(clicks, 1);
}

// The card's title: one line when short, wrapped onto a second, and a longer one cut at the end of the second
// line with an ellipsis, never wider than the card's text width.
TEST(LoadingOverlay, TheTitleTakesAtMostTwoLinesEndingInAnEllipsis) {
    const QFontMetrics metrics(uiFont(13, QFont::Medium));
    struct Row {
        QString title;
        int lines;
        bool elided;
    };
    const std::vector<Row> rows{
        {"Checking", 1, false},
        {"正在检查目标文件夹", 2, false},
        {QString("Checking the destination folders of every selected file ").repeated(3), 2, true},
        {QString("正在检查目标文件夹").repeated(4), 2, true},
    };
    for (const Row& row : rows) {
        const LoadingIndicatorPanel panel(row.title);
        const QStringList lines = panel.titleLines();
        ASSERT_EQ(lines.size(), row.lines) << row.title.toStdString();
        EXPECT_EQ(lines.last().endsWith(QChar(0x2026)), row.elided) << lines.last().toStdString();
        for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), 108) << line.toStdString();
        // What is shown is the title's own beginning.
        EXPECT_TRUE(row.title.startsWith(lines.first())) << lines.first().toStdString();
    }
}

// The card is the 128 × 112 rounded rectangle with continuous corners of radius 16, in the panel surface
// colour at 0.8, and the panel is exactly that size: its shadow falls outside it, onto whatever holds it.
TEST(LoadingOverlay, TheCardIsAContinuousRoundedRectangleOfTheSurfaceColour) {
    {
        // The card's own painting, without its shadow.
        LoadingIndicatorPanel panel("Checking");
        EXPECT_EQ(panel.size(), QSize(128, 112));
        EXPECT_EQ(panel.minimumSize(), QSize(128, 112));
        EXPECT_EQ(panel.maximumSize(), QSize(128, 112));
        ASSERT_TRUE(panel.graphicsEffect());
        panel.graphicsEffect()->setEnabled(false);
        test::PaintedPaths paths(panel.size());
        panel.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        const QColor surface = palette::withOpacity(palette::themePanelSurfaceColor(), 0.8);
        std::vector<QPainterPath> cards;
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.fill == surface) cards.push_back(painted.path);
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards.front().boundingRect(), QRectF(0, 0, 128, 112));
        EXPECT_TRUE(test::PaintedPaths::sameOutline(cards.front(), continuousRoundedRect(QRectF(0, 0, 128, 112), 16)));
    }
    // Beside the card, on what holds it, the shadow is black at 0.12 blurred by a Gaussian of deviation 7
    // (radius 14), 5 down.
    QWidget holder;
    holder.resize(168, 152);
    auto* panel = new LoadingIndicatorPanel("Checking", &holder);
    panel->move(20, 20);
    holder.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
    QImage image(holder.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    holder.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const auto share = [](double outside) { return 0.5 * std::erfc(outside / (7 * std::sqrt(2.0))); };
    for (const int outside : {3, 6, 10}) {
        const QPoint left(20 - outside, 20 + 5 + 112 / 2);
        EXPECT_NEAR(qAlpha(image.pixel(left)), 0.12 * 255 * share(outside - 0.5), 1.5) << outside << " to the left";
        const QPoint below(20 + 64, 20 + 112 + 5 + outside - 1);
        EXPECT_NEAR(qAlpha(image.pixel(below)), 0.12 * 255 * share(outside - 0.5), 1.5) << outside << " below";
    }
    // Above the card the shadow is the weaker, being 5 lower.
    EXPECT_LT(qAlpha(image.pixel(20 + 64, 20 - 3)), qAlpha(image.pixel(20 - 3, 20 + 5 + 56)));
}

// Over a window the card sits in the middle of a 168 × 152 host that leaves 20 around it for the shadow; the
// host stays centred when the window changes size.
TEST(LoadingOverlay, TheModalOverlayCentresThePaddedCard) {
    QWidget window;
    window.resize(500, 400);
    LoadingModalOverlay overlay("正在准备图片描述");
    overlay.install(&window);  // placed already before the window shows
    ASSERT_TRUE(overlay.host());
    EXPECT_EQ(overlay.host()->geometry(), QRect((500 - 168) / 2, (400 - 152) / 2, 168, 152));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(overlay.host()->size(), QSize(168, 152));
    EXPECT_EQ(overlay.panel()->parentWidget(), overlay.host());
    EXPECT_EQ(overlay.panel()->geometry(), QRect(20, 20, 128, 112));
    for (const QSize size : {QSize(500, 400), QSize(801, 603)}) {
        window.resize(size);
        QCoreApplication::processEvents();
        EXPECT_EQ(overlay.host()->geometry(), QRect((size.width() - 168) / 2, (size.height() - 152) / 2, 168, 152)) << size.width();
        // The whole content, to its far corner, is dimmed by black at 0.28.
        const QImage drawn = window.grab().toImage();
        const QColor under = window.palette().color(QPalette::Window);
        for (const QPoint at : {QPoint(2, 2), QPoint(size.width() - 3, size.height() - 3)})
            EXPECT_NEAR(drawn.pixelColor(at).red(), under.red() * (1 - 0.28), 1.5) << size.width();
    }
    overlay.remove();
}

// The spinner turns while the card is on screen and stops when it, or the layer holding it, is hidden.
TEST(LoadingOverlay, TheSpinnerTurnsOnlyWhileItCanBeSeen) {
    QWidget window;
    auto* layer = new QWidget(&window);
    auto* panel = new LoadingIndicatorPanel("正在加载…", layer);
    EXPECT_FALSE(panel->isSpinning());  // made, never shown
    window.show();
    EXPECT_TRUE(panel->isSpinning());
    layer->hide();
    EXPECT_FALSE(panel->isSpinning());
    layer->show();
    EXPECT_TRUE(panel->isSpinning());
    window.hide();
    EXPECT_FALSE(panel->isSpinning());
}

// The shadow is the rectangle blurred by a Gaussian: full in the middle, half on an edge, a quarter at a
// corner, gone three deviations out; all four sides alike, at one and two device pixels per point, for a
// large rectangle (drawn in parts) and a small one (drawn whole).
TEST(RectShadow, IsTheRectangleBlurredByAGaussian) {
    const double deviation = 4;
    const auto share = [&](double u) { return 0.5 * std::erfc(-u / (deviation * std::sqrt(2.0))); };
    struct Shape {
        const char* name;
        QRectF rect;
    };
    for (const Shape shape : {Shape{"large", QRectF(50, 40, 100, 80)}, Shape{"small", QRectF(90, 70, 20, 18)}}) {
        for (const qreal ratio : {1.0, 2.0}) {
            SCOPED_TRACE(std::string(shape.name) + " at " + std::to_string(ratio));
            QImage image(QSize(200, 160) * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            {
                QPainter painter(&image);
                paintRectShadow(painter, shape.rect, deviation, QColor(0, 0, 0, 200));
            }
            const QRectF r = shape.rect;
            // The expected alpha at a point in logical pixels (the centre of the device pixel there).
            const auto expected = [&](QPointF at) {
                const auto along = [&](double v, double low, double high) { return share(v - low) - share(v - high); };
                return 200 * along(at.x(), r.left(), r.right()) * along(at.y(), r.top(), r.bottom());
            };
            const auto alphaAt = [&](QPointF at) {
                const QPoint pixel(static_cast<int>(at.x() * ratio), static_cast<int>(at.y() * ratio));
                return qAlpha(image.pixel(pixel));
            };
            const QPointF c = r.center();
            for (const QPointF at : {c, QPointF(r.left(), c.y()), QPointF(r.right(), c.y()), QPointF(c.x(), r.top()),
                                     QPointF(c.x(), r.bottom()), r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight(),
                                     QPointF(r.left() - 3 * deviation, c.y()), QPointF(c.x(), r.bottom() + 3 * deviation),
                                     QPointF(r.left() + 3, r.top() - 5), QPointF(r.right() - 2, r.bottom() + 6)}) {
                const QPointF centre(std::floor(at.x() * ratio) / ratio + 0.5 / ratio, std::floor(at.y() * ratio) / ratio + 0.5 / ratio);
                EXPECT_NEAR(alphaAt(at), expected(centre), 3.0) << at.x() << ", " << at.y();
            }
        }
    }
}

}  // namespace
}  // namespace tessaril::ui
