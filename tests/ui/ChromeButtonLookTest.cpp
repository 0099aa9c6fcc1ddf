// The chrome button's painted background: its continuous shape, when the hover fill shows and how the
// keyboard's focus looks without it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QWidget>

#include <cmath>

#include "tests/support/PaintedPaths.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {
namespace {

using test::PaintedPaths;

// Passing DrawChildren alone replaces render's default flags. With the window background included,
// a rectangle as large as the button could be counted as its hover fill. The list is returned by
// value because the recorder ends with this call.
std::vector<PaintedPaths::Painted> chromeButtonPaint(ChromeButton& button) {
    PaintedPaths paths(button.size());
    button.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);  // without the window background
    return paths.painted();
}

TEST(ChromeButtonLook, TheBackgroundIsAContinuousShapeFilledOnHoverOrActiveOnly) {
    struct Case {
        const char* name;
        bool hovered;
        bool focused;
        bool active;
        bool filled;
    };
    const Case cases[] = {
        {"idle", false, false, false, false},
        {"hovered", true, false, false, true},
        {"active", false, false, true, true},
        {"focused by the keyboard", false, true, false, false},
        {"focused and hovered", true, true, false, true},
    };
    for (const Case& c : cases) {
        QWidget window;
        // The window owns both widgets, so each case starts with a new button and carries over no
        // hover, focus or active state.
        auto* button = new ChromeButton("chrome.look", ChromeButton::Look{.symbol = "sidebar.right"}, &window);
        ASSERT_EQ(button->size(), QSize(40, 40));
        button->setFocusPolicy(Qt::TabFocus);
        // A second focusable widget holds the focus in the unfocused cases. Without it, activating
        // the window could hand the focus to the button.
        auto* other = new QWidget(&window);
        other->setFocusPolicy(Qt::StrongFocus);
        window.show();
        // hasFocus() holds only inside the active window, so activation comes before the focus is
        // set.
        QApplication::setActiveWindow(&window);
        if (c.focused) {
            button->setFocus(Qt::TabFocusReason);
        } else {
            other->setFocus();
        }
        if (c.hovered) {
            // The enter event is sent directly, at the centre of the 40 × 40 button, so the result
            // does not depend on where the real pointer is.
            QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
            QApplication::sendEvent(button, &enter);
        }
        button->setActive(c.active);
        ASSERT_EQ(button->hasFocus(), c.focused) << c.name;

        std::vector<QPainterPath> fills;
        bool ring = false;
        const QRectF rect(button->rect());
        // The accent test comes first, so a focus ring never counts as a fill. A fill must span
        // exactly the button's rectangle, which leaves out the smaller paths of the symbol.
        for (const auto& p : chromeButtonPaint(*button)) {
            // A stroke reaches the device as its filled outline.
            if (p.fill == palette::accent() || p.stroke == palette::accent()) ring = true;
            else if (p.filled && p.path.boundingRect() == rect) fills.push_back(p.path);
        }
        if (!c.filled) {
            EXPECT_TRUE(fills.empty()) << c.name;
        } else {
            ASSERT_EQ(fills.size(), 1u) << c.name;
            EXPECT_TRUE(PaintedPaths::sameOutline(fills.front(), continuousRoundedRect(rect, 9))) << c.name;
        }
        // A keyboard user still sees where the focus is.
        EXPECT_EQ(ring, c.focused) << c.name;
    }
}

TEST(ChromeButtonLook, ARadiusOfHalfTheFillOrMoreMakesACircle) {
    // A tab's close button: an 18-point fill centred in 22 × 24.
    ChromeButton::Look look{.symbol = "xmark", .side = 22, .height = 24, .cornerRadius = 9, .fillSize = QSizeF(18, 18)};
    ChromeButton button("chrome.close", look);
    // The active state shows the fill without a pointer event or a shown window.
    button.setActive(true);
    PaintedPaths paths(button.size());
    button.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
    // Centring gives the offsets (22 − 18) / 2 = 2 and (24 − 18) / 2 = 3, hence the centre (11,
    // 12) subtracted below.
    const auto fills = paths.paintedWithin(QRectF(2, 3, 18, 18));
    ASSERT_EQ(fills.size(), 1u);
    const QPainterPath& circle = fills.front().path;
    // Every point of the outline lies 9 from the centre.
    for (double t = 0; t < 1; t += 0.05) {
        const QPointF p = circle.pointAtPercent(t) - QPointF(11, 12);
        EXPECT_NEAR(std::hypot(p.x(), p.y()), 9, 0.05) << t;
    }
}

}  // namespace
}  // namespace tessaril::ui
