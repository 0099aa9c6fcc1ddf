// The connected shadow of the content surface and the selected tab: the fast painting (nine-patch of the
// surface, sliced patch around the tab) against the exact rendering of the whole silhouette, for several
// layouts in both appearances; the shadow's own shape (none inside, fading outwards); the surface's fill.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/PaintedPaths.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/ContentSurface.hpp"

namespace tessaril::ui {
namespace {

constexpr int kTolerance = 2;  // 8-bit rounding of the two ways to the same picture

struct AppearanceScope {
    explicit AppearanceScope(ThemeAppearance appearance) : previous(currentAppearance()) { setCurrentAppearance(appearance); }
    ~AppearanceScope() { setCurrentAppearance(previous); }
    ThemeAppearance previous;
};

QImage painted(ConnectedContentShadow& shadow) {
    QImage image(shadow.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    shadow.paintShadow(painter);
    return image;
}

QImage exact(const ConnectedContentShadow& shadow, ThemeAppearance appearance) {
    return renderSoftShadow(shadow.silhouette(), QRect(QPoint(0, 0), shadow.size()), connectedShadowSet(appearance), 1.0);
}

// Largest difference of any channel, and where.
std::pair<int, QPoint> largestDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    QPoint where;
    for (int y = 0; y < a.height(); ++y) {
        const auto* left = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* right = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::max({std::abs(qAlpha(left[x]) - qAlpha(right[x])), std::abs(qRed(left[x]) - qRed(right[x])),
                                    std::abs(qGreen(left[x]) - qGreen(right[x])), std::abs(qBlue(left[x]) - qBlue(right[x]))});
            if (d > worst) {
                worst = d;
                where = QPoint(x, y);
            }
        }
    }
    return {worst, where};
}

struct Layout {
    std::string name;
    QSize widget;
    QRectF content;
    std::optional<QRectF> tab;
    std::optional<QRectF> tabBefore;  // painted first, so a stale cached patch would show
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> cases{
        {"surface alone", QSize(700, 420), QRectF(16, 80, 668, 315), std::nullopt, std::nullopt},
        {"tab in the middle", QSize(900, 420), QRectF(16, 118, 868, 277), QRectF(356.5, 80, 198, 38), std::nullopt},
        {"first tab beside the rounded corner", QSize(900, 420), QRectF(16, 118, 868, 277), QRectF(39, 80, 164, 38),
         std::nullopt},
        {"tab at the square end", QSize(900, 420), QRectF(16, 118, 868, 277), QRectF(660, 80, 222, 38), std::nullopt},
        {"compact tab (exact patch)", QSize(600, 300), QRectF(16, 118, 568, 160), QRectF(120, 80, 42, 38), std::nullopt},
        {"tab that only changed width", QSize(900, 420), QRectF(16, 118, 868, 277), QRectF(356, 80, 171, 38),
         QRectF(356, 80, 240, 38)},
        {"tab that moved", QSize(900, 420), QRectF(16, 118, 868, 277), QRectF(500, 80, 171, 38), QRectF(39, 80, 171, 38)},
        {"surface too small to cut", QSize(120, 120), QRectF(16, 40, 60, 50), QRectF(30, 2, 40, 38), std::nullopt},
    };
    return cases;
}

TEST(ConnectedContentShadow, FastPaintingMatchesTheExactShadow) {
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        AppearanceScope scope(appearance);
        for (const Layout& layout : layouts()) {
            SCOPED_TRACE(layout.name + (appearance == ThemeAppearance::dark ? " (dark)" : " (light)"));
            ConnectedContentShadow shadow;
            shadow.resize(layout.widget);
            if (layout.tabBefore) {
                shadow.setRects(layout.content, layout.tabBefore);
                painted(shadow);
            }
            shadow.setRects(layout.content, layout.tab);
            const QImage fast = painted(shadow);
            const QImage reference = exact(shadow, appearance);
            const auto [difference, where] = largestDifference(fast, reference);
            EXPECT_LE(difference, kTolerance) << "at " << where.x() << "," << where.y();
        }
    }
}

TEST(ConnectedContentShadow, NothingInsideTheSilhouetteAndSoftOutside) {
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        AppearanceScope scope(appearance);
        SCOPED_TRACE(appearance == ThemeAppearance::dark ? "dark" : "light");
        ConnectedContentShadow shadow;
        shadow.resize(940, 420);
        const QRectF content(56, 118, 868, 277), tab(356, 80, 198, 38);
        shadow.setRects(content, tab);
        const QImage image = painted(shadow);
        const int reach = softShadowReach(connectedShadowSet(appearance));
        // Inside the surface and the tab: clear.
        for (const QPoint inside : {QPoint(400, 250), QPoint(57, 250), QPoint(450, 82), QPoint(358, 100), QPoint(920, 119)})
            EXPECT_EQ(qAlpha(image.pixel(inside)), 0) << inside.x() << "," << inside.y();
        // Outside: strongest at the edge, fading with distance, nothing past the reach.
        const int mid = 250;
        const int near = qAlpha(image.pixel(54, mid)), farther = qAlpha(image.pixel(49, mid));
        EXPECT_GT(near, 0);
        EXPECT_GT(near, farther);
        ASSERT_GT(56 - reach - 1, 0);
        EXPECT_EQ(qAlpha(image.pixel(56 - reach - 1, mid)), 0);
        EXPECT_GT(qAlpha(image.pixel(450, 78)), 0);                 // above the tab
        EXPECT_EQ(qAlpha(image.pixel(450, 80 - reach - 1)), 0);     // beyond the reach above the tab
        EXPECT_GT(qAlpha(image.pixel(200, 116)), 0);                // along the surface's top beside the tab
        // The dark shadow is centred, the light ones lean left: compare the two sides of the tab.
        const int leftOfTab = qAlpha(image.pixel(353, 95)), rightOfTab = qAlpha(image.pixel(356 + 198 + 2, 95));
        if (appearance == ThemeAppearance::dark) EXPECT_NEAR(leftOfTab, rightOfTab, 1);
        else EXPECT_GT(leftOfTab, rightOfTab);
    }
}

TEST(ConnectedContentShadow, MaskLeavesTheSurfaceInsideOut) {
    ConnectedContentShadow shadow;
    shadow.resize(900, 420);
    shadow.setRects(QRectF(16, 118, 868, 277), QRectF(356, 80, 198, 38));
    EXPECT_FALSE(shadow.mask().contains(QPoint(450, 250)));
    EXPECT_TRUE(shadow.mask().contains(QPoint(10, 250)));   // the shadow left of the surface
    EXPECT_TRUE(shadow.mask().contains(QPoint(450, 90)));   // the tab
    EXPECT_TRUE(shadow.mask().contains(QPoint(20, 122)));   // the rounded corner
    shadow.show();                                           // (a hidden widget hears of resizes when shown)
    shadow.resize(1000, 420);                                // grown before its rectangles follow
    EXPECT_TRUE(shadow.mask().contains(QPoint(950, 10)));
}

TEST(SoftShadow, RendersAtThePixelRatio) {
    QPainterPath square;
    square.addRect(QRectF(20, 20, 40, 40));
    const auto shadows = connectedShadowSet(ThemeAppearance::dark);
    const QImage one = renderSoftShadow(square, QRect(0, 0, 80, 80), shadows, 1.0);
    const QImage two = renderSoftShadow(square, QRect(0, 0, 80, 80), shadows, 2.0);
    EXPECT_EQ(one.size(), QSize(80, 80));
    EXPECT_EQ(two.size(), QSize(160, 160));
    EXPECT_DOUBLE_EQ(two.devicePixelRatio(), 2.0);
    // The same place in both: clear inside, similar strength just outside.
    EXPECT_EQ(qAlpha(two.pixel(80, 80)), 0);
    EXPECT_NEAR(qAlpha(one.pixel(18, 40)), qAlpha(two.pixel(37, 80)), 12);
    // Symmetric without a sideways shift.
    EXPECT_NEAR(qAlpha(one.pixel(18, 40)), qAlpha(one.pixel(61, 40)), 1);
    EXPECT_NEAR(qAlpha(one.pixel(40, 18)), qAlpha(one.pixel(40, 61)), 1);
}

TEST(ContentSurfaceView, FillsItsOutlineAndTheCornersAroundIt) {
    AppearanceScope scope(ThemeAppearance::light);
    ContentSurfaceView surface;
    surface.resize(300, 200);
    surface.setBackground([] { return QColor(10, 200, 30); });
    const QImage image = surface.grab().toImage();
    EXPECT_EQ(image.pixelColor(150, 100), QColor(10, 200, 30));
    EXPECT_EQ(image.pixelColor(299, 0), QColor(10, 200, 30));  // square right corners
    // Outside the rounded corners the chrome colour of the bars around it.
    EXPECT_EQ(image.pixelColor(0, 0), palette::themeChromeColor());
    EXPECT_EQ(image.pixelColor(0, 199), palette::themeChromeColor());
    EXPECT_EQ(image.pixelColor(2, 100), QColor(10, 200, 30));
}

// The surface and its shadow share one outline: continuous corners on the left, square ones on the right.
TEST(ContentSurfaceView, OutlineHasContinuousLeftCorners) {
    for (const QRectF rect : {QRectF(0, 0, 300, 200), QRectF(12, 40, 800, 600), QRectF(0, 0, 30, 30)}) {
        const QPainterPath expected = continuousRoundedRect(rect, CornerRadii{.topLeft = 16, .bottomLeft = 16});
        EXPECT_TRUE(test::PaintedPaths::sameOutline(contentSurfaceShape(rect), expected)) << rect.width();
    }
    ConnectedContentShadow shadow;
    shadow.resize(400, 300);
    shadow.setRects(QRectF(20, 30, 300, 200), std::nullopt);
    EXPECT_TRUE(test::PaintedPaths::sameOutline(
        shadow.silhouette(), continuousRoundedRect(QRectF(20, 30, 300, 200), CornerRadii{.topLeft = 16, .bottomLeft = 16})));
    // Where the quarter circle has already run straight, the continuous curve still bends away from the edge.
    AppearanceScope scope(ThemeAppearance::light);
    ContentSurfaceView surface;
    surface.resize(300, 200);
    surface.setBackground([] { return QColor(10, 200, 30); });
    const QImage image = surface.grab().toImage();
    EXPECT_NE(image.pixelColor(0, 17), QColor(10, 200, 30));
    EXPECT_NE(image.pixelColor(0, 182), QColor(10, 200, 30));
}

// A page that paints its whole rectangle is still cut off by the rounded left corners, the square right
// corners showing it to the edge.
TEST(ContentSurfaceView, ClipsAnOpaquePageToItsRoundedCorners) {
    AppearanceScope scope(ThemeAppearance::light);
    ContentSurfaceView surface;
    surface.resize(300, 200);
    auto* page = new QWidget(&surface);
    page->setAutoFillBackground(true);
    QPalette colours = page->palette();
    colours.setColor(QPalette::Window, QColor(200, 20, 40));
    page->setPalette(colours);
    surface.resize(301, 200);  // the page is laid out over the surface
    page->raise();             // as the main area raises a detail
    surface.keepCornersOnTop();
    const QImage image = surface.grab().toImage();
    EXPECT_EQ(image.pixelColor(150, 100), QColor(200, 20, 40));
    EXPECT_EQ(image.pixelColor(300, 0), QColor(200, 20, 40));
    EXPECT_EQ(image.pixelColor(0, 0), palette::themeChromeColor());
    EXPECT_EQ(image.pixelColor(0, 199), palette::themeChromeColor());
    EXPECT_EQ(image.pixelColor(8, 8), QColor(200, 20, 40));  // inside the curve
}

}  // namespace
}  // namespace tessaril::ui
