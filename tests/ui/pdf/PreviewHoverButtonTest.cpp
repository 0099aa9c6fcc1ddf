// The preview hover button: it lifts under the pointer and settles back, and only its rounded shape takes clicks.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "tests/support/PaintedPaths.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/PreviewHoverButton.hpp"
#include "ui/kit/SpringMotion.hpp"

namespace tessaril::ui {
namespace {

// Its hover look changes over 0.12 s on the shared ease-out curve, told from the steeper cubic a quarter of the way.
TEST(PreviewHoverButton, ItsHoverEasesOutOnTheSharedCurve) {
    PreviewHoverButton button("Copy", QColor(240, 240, 240));
    const QVariantAnimation& motion = button.hoverMotion();
    EXPECT_EQ(motion.duration(), 120);
    for (const double t : {0.25, 0.75})
        EXPECT_NEAR(motion.easingCurve().valueForProgress(t), easeOutCurve().valueForProgress(t), 1e-4) << t;
}

TEST(PreviewHoverButton, LiftsUnderThePointerAndTakesClicksOnItsShape) {
    PreviewHoverButton button("Copy", QColor(240, 240, 240));
    button.resize(button.sizeHint());
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    EXPECT_EQ(button.hoverProgress(), 0);
    test::UiHarness::hover(&button);
    EXPECT_TRUE(button.isHovered());
    ASSERT_TRUE(QTest::qWaitFor([&] { return button.hoverProgress() == 1.0; }, 5000));
    test::UiHarness::unhover(&button);
    EXPECT_FALSE(button.isHovered());
    ASSERT_TRUE(QTest::qWaitFor([&] { return button.hoverProgress() == 0.0; }, 5000));
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(4, 4));  // the shadow's margin, outside the corner
    EXPECT_EQ(clicked.count(), 0);
    QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
    EXPECT_EQ(clicked.count(), 1);
    // A plain button: the arrow cursor, and a body of continuous corners filled and outlined.
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
    test::PaintedPaths paths(button.size());
    button.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
    const QRectF body = QRectF(button.rect()).adjusted(4, 4, -4, -4);
    const auto shapes = paths.paintedWithin(body);
    ASSERT_FALSE(shapes.empty());
    for (const auto& shape : shapes) EXPECT_TRUE(test::PaintedPaths::sameOutline(shape.path, continuousRoundedRect(body, 6)));
}

}  // namespace
}  // namespace tessaril::ui
