#include "ui/window/ContentSurface.hpp"

#include <QPainter>

#include <QChildEvent>
#include <QEvent>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

constexpr double kSurfaceCornerRadius = 16;
// The square at each rounded corner that holds the whole curve.
const int kSurfaceCornerExtent = static_cast<int>(std::ceil(continuousCornerReach(kSurfaceCornerRadius)));

}  // namespace

QPainterPath contentSurfaceShape(const QRectF& rect) {
    return continuousRoundedRect(rect, CornerRadii{.topLeft = kSurfaceCornerRadius, .bottomLeft = kSurfaceCornerRadius});
}

QPainterPath connectedDocumentTabShape(const QRectF& rect) {
    const double w = rect.width(), h = rect.height();
    QPainterPath path;
    path.moveTo(-9, h);
    path.quadTo(0, h, 0, h - 9);
    path.lineTo(0, 9);
    path.quadTo(0, 0, 9, 0);
    path.lineTo(w - 9, 0);
    path.quadTo(w, 0, w, 9);
    path.lineTo(w, h - 9);
    path.quadTo(w, h, w + 9, h);
    path.closeSubpath();
    return path.translated(rect.topLeft());
}

namespace {

// One rounded corner of the surface drawn above the page: the chrome colour outside the outline, so a page
// that paints its whole rectangle is still cut off by the rounded left corners. Takes no clicks.
class SurfaceCorner final : public QWidget {
public:
    SurfaceCorner(bool top, QWidget* parent) : QWidget(parent), top_(top) {
        setObjectName(top ? "content-surface.corner.top" : "content-surface.corner.bottom");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFixedSize(kSurfaceCornerExtent, kSurfaceCornerExtent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The quarter of the outline this corner holds, cut out of the square.
        const int side = kSurfaceCornerExtent;
        const QRectF square(0, 0, side, side);
        const QPainterPath shape = contentSurfaceShape(top_ ? QRectF(0, 0, 4 * side, 4 * side) : QRectF(0, -3 * side, 4 * side, 4 * side));
        QPainterPath outside;
        outside.addRect(square);
        painter.fillPath(outside.subtracted(shape), palette::themeChromeColor());
    }

private:
    bool top_;
};

}  // namespace

ContentSurfaceView::ContentSurfaceView(QWidget* parent) : QWidget(parent) {
    setObjectName("content-surface");
    setAttribute(Qt::WA_OpaquePaintEvent);  // the corners outside the outline get the chrome background
    background_ = [] { return palette::themeChromeColor(); };
    corners_[0] = new SurfaceCorner(true, this);
    corners_[1] = new SurfaceCorner(false, this);
}

void ContentSurfaceView::keepCornersOnTop() {
    for (QWidget* corner : corners_) corner->raise();
}

void ContentSurfaceView::setBackground(std::function<QColor()> background) {
    background_ = std::move(background);
    update();
}

void ContentSurfaceView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor fill = background_();
    const QRect all = rect();
    const int r = kSurfaceCornerExtent;
    if (all.width() < 2 * r || all.height() < 2 * r) {
        painter.fillRect(all, palette::themeChromeColor());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(contentSurfaceShape(QRectF(all)), fill);
        return;
    }
    // Plain rectangles for all but the two rounded corners: an antialiased fill of the whole outline costs a
    // blended span per row of a large window, the rectangles are solid fills.
    painter.fillRect(QRect(r, 0, all.width() - r, all.height()), fill);
    painter.fillRect(QRect(0, r, r, all.height() - 2 * r), fill);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = contentSurfaceShape(QRectF(all));
    for (const QRectF corner : {QRectF(0, 0, r, r), QRectF(0, all.height() - r, r, r)}) {
        painter.fillRect(corner, palette::themeChromeColor());
        QPainterPath square;
        square.addRect(corner);
        painter.fillPath(shape.intersected(square), fill);
    }
}

void ContentSurfaceView::resizeEvent(QResizeEvent*) {
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child != corners_[0] && child != corners_[1]) child->setGeometry(rect());
    corners_[0]->move(0, 0);
    corners_[1]->move(0, height() - kSurfaceCornerExtent);
    keepCornersOnTop();
}

void ContentSurfaceView::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    // A page or detail added later still lies below the corners.
    if (event->type() == QEvent::ChildAdded && corners_[1]) keepCornersOnTop();
}

std::vector<SoftShadow> connectedShadowSet(ThemeAppearance appearance) {
    if (appearance == ThemeAppearance::dark) return {{QColor(6, 6, 6), 0.574, 7, 0}};
    return {{Qt::black, 0.0224, 7.2, -1.6}, {Qt::black, 0.0126, 2, -0.8}};
}

namespace {

// Radii of the three box passes that together approximate a Gaussian of `sigma` device pixels.
std::vector<int> boxRadii(double sigma) {
    if (sigma <= 0) return {};
    constexpr int passes = 3;
    const int lower = [&] {
        int width = static_cast<int>(std::floor(std::sqrt(12 * sigma * sigma / passes + 1)));
        return width % 2 == 0 ? width - 1 : width;
    }();
    const int upper = lower + 2;
    const int lowerCount = static_cast<int>(std::lround((12 * sigma * sigma - passes * lower * lower - 4 * passes * lower -
                                                          3 * passes) / (-4.0 * lower - 4)));
    std::vector<int> radii;
    for (int pass = 0; pass < passes; ++pass) radii.push_back(((pass < lowerCount ? lower : upper) - 1) / 2);
    return radii;
}

// Device pixels the set reaches beyond its caster: each shadow spreads by its blur and its shift, and each
// later one is cast by the earlier ones too.
int deviceReach(const std::vector<SoftShadow>& shadows, double ratio) {
    int reach = 1;
    for (const SoftShadow& shadow : shadows) {
        for (const int radius : boxRadii(shadow.radius / 2 * ratio)) reach += radius;
        reach += static_cast<int>(std::ceil(std::abs(shadow.dx) * ratio)) + 1;
    }
    return reach;
}

// One box pass along a line of `count` samples `stride` apart; outside the line counts as empty.
void boxLine(float* line, int count, int stride, int radius, std::vector<float>& scratch) {
    scratch.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) scratch[static_cast<std::size_t>(i)] = line[i * stride];
    const float norm = 1.0f / static_cast<float>(2 * radius + 1);
    float sum = 0;
    for (int i = 0; i <= radius && i < count; ++i) sum += scratch[static_cast<std::size_t>(i)];
    for (int i = 0; i < count; ++i) {
        line[i * stride] = sum * norm;
        if (i + radius + 1 < count) sum += scratch[static_cast<std::size_t>(i + radius + 1)];
        if (i - radius >= 0) sum -= scratch[static_cast<std::size_t>(i - radius)];
    }
}

void gaussianBlur(std::vector<float>& plane, int width, int height, double sigma) {
    std::vector<float> scratch;
    for (const int radius : boxRadii(sigma)) {
        for (int y = 0; y < height; ++y) boxLine(plane.data() + static_cast<std::ptrdiff_t>(y) * width, width, 1, radius, scratch);
        for (int x = 0; x < width; ++x) boxLine(plane.data() + x, height, width, radius, scratch);
    }
}

// The plane moved `dx` device pixels to the right (linear between neighbours); what enters is empty.
std::vector<float> shifted(const std::vector<float>& plane, int width, int height, double dx) {
    if (dx == 0) return plane;
    std::vector<float> out(plane.size(), 0.0f);
    const int whole = static_cast<int>(std::floor(dx));
    const auto fraction = static_cast<float>(dx - whole);
    for (int y = 0; y < height; ++y) {
        const float* in = plane.data() + static_cast<std::ptrdiff_t>(y) * width;
        float* row = out.data() + static_cast<std::ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const int a = x - whole, b = x - whole - 1;
            const float left = a >= 0 && a < width ? in[a] : 0.0f;
            const float right = b >= 0 && b < width ? in[b] : 0.0f;
            row[x] = left * (1 - fraction) + right * fraction;
        }
    }
    return out;
}

// Rows per drawing call where a blend would otherwise be split over threads (Qt does so from 96 rows up).
constexpr int kRowsPerBlend = 64;

// The selected tab as the strip paints it: on whole pixels (the tab widgets are placed on whole pixels).
QRectF snappedTab(const QRectF& tab) {
    return QRectF(QPointF(std::round(tab.left()), std::round(tab.top())), QPointF(std::round(tab.right()), std::round(tab.bottom())));
}

bool isWhole(const QRectF& rect) {
    return rect.x() == std::round(rect.x()) && rect.y() == std::round(rect.y()) &&
           rect.width() == std::round(rect.width()) && rect.height() == std::round(rect.height());
}

}  // namespace

int softShadowReach(const std::vector<SoftShadow>& shadows) { return deviceReach(shadows, 1.0); }

QImage renderSoftShadow(const QPainterPath& silhouette, const QRect& area, const std::vector<SoftShadow>& shadows,
                        double devicePixelRatio) {
    const int width = static_cast<int>(std::lround(area.width() * devicePixelRatio));
    const int height = static_cast<int>(std::lround(area.height() * devicePixelRatio));
    QImage out(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(devicePixelRatio);
    out.fill(Qt::transparent);
    if (width <= 0 || height <= 0) return out;
    const int margin = deviceReach(shadows, devicePixelRatio);
    const int planeWidth = width + 2 * margin, planeHeight = height + 2 * margin;
    const auto size = static_cast<std::size_t>(planeWidth) * static_cast<std::size_t>(planeHeight);

    // Coverage of the silhouette over the area and its margin.
    std::vector<float> shape(size);
    {
        QImage coverage(planeWidth, planeHeight, QImage::Format_ARGB32_Premultiplied);
        coverage.fill(Qt::transparent);
        QPainter painter(&coverage);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(margin, margin);
        painter.scale(devicePixelRatio, devicePixelRatio);
        painter.translate(-area.x(), -area.y());
        QPainterPath path = silhouette;
        path.setFillRule(Qt::WindingFill);
        const QRectF logical(area.x() - margin / devicePixelRatio, area.y() - margin / devicePixelRatio,
                             planeWidth / devicePixelRatio, planeHeight / devicePixelRatio);
        const double rows = kRowsPerBlend / devicePixelRatio;
        for (double y = logical.top(); y < logical.bottom(); y += rows) {
            painter.setClipRect(QRectF(logical.left(), y, logical.width(), rows));
            painter.fillPath(path, Qt::black);
        }
        painter.end();
        for (int y = 0; y < planeHeight; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(coverage.constScanLine(y));
            for (int x = 0; x < planeWidth; ++x)
                shape[static_cast<std::size_t>(y) * planeWidth + x] = static_cast<float>(qAlpha(line[x])) / 255.0f;
        }
    }

    // The layer: the silhouette, then each shadow slipped under what is there so far.
    std::vector<float> alpha = shape, red(size, 0.0f), green(size, 0.0f), blue(size, 0.0f);
    for (const SoftShadow& shadow : shadows) {
        std::vector<float> cast = shifted(alpha, planeWidth, planeHeight, shadow.dx * devicePixelRatio);
        gaussianBlur(cast, planeWidth, planeHeight, shadow.radius / 2 * devicePixelRatio);
        const auto strength = static_cast<float>(shadow.opacity * shadow.color.alphaF());
        const auto r = static_cast<float>(shadow.color.redF()), g = static_cast<float>(shadow.color.greenF()),
                   b = static_cast<float>(shadow.color.blueF());
        for (std::size_t i = 0; i < size; ++i) {
            const float under = cast[i] * strength * (1 - alpha[i]);
            alpha[i] += under;
            red[i] += r * under;
            green[i] += g * under;
            blue[i] += b * under;
        }
    }

    // The silhouette's inside is cut away.
    const auto byte = [](float value) { return std::clamp(static_cast<int>(std::lround(value * 255.0f)), 0, 255); };
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y + margin) * planeWidth + x + margin;
            const float keep = 1 - shape[i];
            const float a = (alpha[i] - shape[i]) * keep;  // the shadows' share of the layer
            line[x] = qRgba(byte(red[i] * keep), byte(green[i] * keep), byte(blue[i] * keep), byte(std::max(a, 0.0f)));
        }
    }
    return out;
}

ConnectedContentShadow::ConnectedContentShadow(QWidget* parent) : QWidget(parent) {
    setObjectName("content-surface.shadow");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Only a shadow: assistive tools reach the surface and the tab it lies around.
    if (parent) letChildrenHideFromAccessibility(parent);
    setHiddenFromAccessibility(this, true);
}

void ConnectedContentShadow::setRects(const QRectF& contentRect, const std::optional<QRectF>& tabRect) {
    if (contentRect == contentRect_ && tabRect == tabRect_) return;
    contentRect_ = contentRect;
    tabRect_ = tabRect;
    updateMask();
    update();
}

void ConnectedContentShadow::updateMask() {
    // The inside of the surface never carries shadow: leaving it out of the mask keeps page repaints away.
    constexpr int inset = 17;  // past the rounded corners
    const QRect inside = contentRect_.toAlignedRect().adjusted(inset, inset, -inset, -inset);
    QRegion region(rect());
    if (inside.isValid()) region -= QRegion(inside);
    if (region != mask()) setMask(region);
}

void ConnectedContentShadow::resizeEvent(QResizeEvent*) { updateMask(); }

void ConnectedContentShadow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) update();
    QWidget::changeEvent(event);
}

QPainterPath ConnectedContentShadow::silhouette() const {
    // Both outlines turn the same way, so the winding fill of the two is their union.
    QPainterPath path = contentSurfaceShape(contentRect_);
    if (tabRect_) path.addPath(connectedDocumentTabShape(snappedTab(*tabRect_)));
    path.setFillRule(Qt::WindingFill);
    return path;
}

const ConnectedContentShadow::Template& ConnectedContentShadow::surfaceTemplate(ThemeAppearance appearance, double ratio) {
    if (!template_.image.isNull() && template_.appearance == appearance && template_.ratio == ratio) return template_;
    const auto shadows = connectedShadowSet(appearance);
    const int reach = static_cast<int>(std::ceil(deviceReach(shadows, ratio) / ratio));
    const int radius = kSurfaceCornerExtent;
    // Corner pieces: the reach outside, the rounded corner, and the reach again until the edge runs straight.
    const int corner = reach + radius + reach;
    const int side = 2 * (radius + reach) + 2;
    template_.appearance = appearance;
    template_.ratio = ratio;
    template_.reach = reach;
    template_.corner = corner;
    template_.image = renderSoftShadow(contentSurfaceShape(QRectF(reach, reach, side, side)),
                                       QRect(0, 0, side + 2 * reach, side + 2 * reach), shadows, ratio);
    return template_;
}

void ConnectedContentShadow::paintShadow(QPainter& painter) {
    if (contentRect_.isEmpty()) return;
    const ThemeAppearance appearance = currentAppearance();
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const auto shadows = connectedShadowSet(appearance);
    const Template& piece = surfaceTemplate(appearance, ratio);
    const int reach = piece.reach, corner = piece.corner;
    const QRect content = contentRect_.toAlignedRect();
    const QRect whole = content.adjusted(-reach, -reach, reach, reach);
    const bool nineParts = isWhole(contentRect_) && whole.width() >= 2 * corner + 1 && whole.height() >= 2 * corner + 1;

    // Draws `source` (logical pixels of `image`) stretched over `target`, leaving out `hole`, a few rows at a time:
    // a clipped scaled image leaves the painter's fast path, and Qt's raster engine hands a blend of 96 rows or
    // more to its thread pool, where on a busy machine the wait costs far more than blending a narrow band here.
    const auto draw = [&](const QImage& image, const QRectF& target, const QRectF& source, std::optional<QRect> hole) {
        if (target.width() <= 0 || target.height() <= 0) return;
        const QRect whole = target.toRect();
        const QRegion parts = hole ? QRegion(whole) - QRegion(*hole) : QRegion(whole);
        const double sx = source.width() / target.width(), sy = source.height() / target.height();
        for (const QRect& part : parts) {
            for (int y = part.top(); y <= part.bottom(); y += kRowsPerBlend) {
                const QRect slice(part.x(), y, part.width(), std::min(kRowsPerBlend, part.bottom() + 1 - y));
                const QRectF from(source.x() + (slice.x() - target.x()) * sx, source.y() + (slice.y() - target.y()) * sy,
                                  slice.width() * sx, slice.height() * sy);
                painter.drawImage(QRectF(slice), image,
                                  QRectF(from.x() * ratio, from.y() * ratio, from.width() * ratio, from.height() * ratio));
            }
        }
    };

    // The patch around the selected tab, where the tab's own shadow joins the surface's.
    std::optional<QRect> patch;
    if (tabRect_) {
        const QRectF tab = snappedTab(*tabRect_);
        const int left = static_cast<int>(tab.left()), right = static_cast<int>(tab.right()), top = static_cast<int>(tab.top());
        const int side = 9 + reach;  // the foot and the rounded corner, then the reach
        const int depth = content.top() - top;
        const QRect area(left - side, top - reach, right - left + 2 * side, depth + 2 * reach);
        patch = area;
        // A patch wide enough is three slices of a picture rendered for a narrow tab at the same distances from
        // the surface's ends, so a tab that only changes width (a window being resized) renders nothing anew.
        const int far = 25 + 3 * reach;
        const int leftGap = std::min(left - content.left(), far);
        const int rightGap = std::min(content.left() + content.width() - right, far);
        const int narrow = 2 * side + 1;
        const bool sliced = nineParts && right - left >= narrow && leftGap >= 7 && depth >= 0 &&
                            content.height() >= 3 * reach + 32;
        const TabPatch key{appearance, ratio, sliced, sliced ? QRectF(leftGap, rightGap, tab.height(), depth) : contentRect_,
                           sliced ? QRectF() : tab, sliced ? QRect() : area, QImage()};
        if (tabPatch_.image.isNull() || tabPatch_.appearance != key.appearance || tabPatch_.ratio != key.ratio ||
            tabPatch_.sliced != key.sliced || tabPatch_.content != key.content || tabPatch_.tab != key.tab ||
            tabPatch_.area != key.area) {
            tabPatch_ = key;
            if (sliced) {
                QPainterPath caster = contentSurfaceShape(QRectF(-leftGap, depth, leftGap + narrow + rightGap, 3 * reach + 64));
                caster.addPath(connectedDocumentTabShape(QRectF(0, 0, narrow, tab.height())));
                tabPatch_.image = renderSoftShadow(caster, QRect(-side, -reach, narrow + 2 * side, depth + 2 * reach), shadows, ratio);
            } else {
                // Only the part of the surface near the patch matters: its outline is cut to the patch and a
                // margin wide enough that the cut's own corners cast nothing into it.
                const int margin = 2 * reach + 32;
                const QRectF near = contentRect_.intersected(QRectF(area.adjusted(-margin, -margin, margin, margin)));
                QPainterPath caster = contentSurfaceShape(near.isEmpty() ? contentRect_ : near);
                caster.addPath(connectedDocumentTabShape(tab));
                tabPatch_.image = renderSoftShadow(caster, area, shadows, ratio);
            }
        }
    }

    if (!nineParts) {  // too small to cut: the exact picture
        const QRect area = patch ? whole.united(*patch) : whole;
        painter.drawImage(QPointF(area.topLeft()), renderSoftShadow(silhouette(), area, shadows, ratio));
        return;
    }
    const QImage& image = piece.image;
    const int templateSide = static_cast<int>(std::lround(image.width() / ratio));
    const double left = whole.left(), top = whole.top(), right = whole.x() + whole.width(),
                 bottom = whole.y() + whole.height();
    const double far = templateSide - corner;
    draw(image, QRectF(left, top, corner, corner), QRectF(0, 0, corner, corner), patch);
    draw(image, QRectF(right - corner, top, corner, corner), QRectF(far, 0, corner, corner), patch);
    draw(image, QRectF(left, bottom - corner, corner, corner), QRectF(0, far, corner, corner), patch);
    draw(image, QRectF(right - corner, bottom - corner, corner, corner), QRectF(far, far, corner, corner), patch);
    // Straight edges: one line of the template stretched; only the band outside the surface (plus its
    // antialiased rim) carries anything.
    const int band = reach + 1;
    const double across = whole.width() - 2.0 * corner, down = whole.height() - 2.0 * corner;
    draw(image, QRectF(left + corner, top, across, band), QRectF(corner, 0, 1, band), patch);
    draw(image, QRectF(left + corner, bottom - band, across, band), QRectF(corner, templateSide - band, 1, band), patch);
    draw(image, QRectF(left, top + corner, band, down), QRectF(0, corner, band, 1), patch);
    draw(image, QRectF(right - band, top + corner, band, down), QRectF(templateSide - band, corner, band, 1), patch);
    if (!patch) return;
    if (!tabPatch_.sliced) {
        painter.drawImage(QPointF(patch->topLeft()), tabPatch_.image);
        return;
    }
    const int side = 9 + reach, height = patch->height();
    draw(tabPatch_.image, QRectF(patch->left(), patch->top(), 2 * side, height), QRectF(0, 0, 2 * side, height), std::nullopt);
    draw(tabPatch_.image, QRectF(patch->left() + 2 * side, patch->top(), patch->width() - 4 * side, height),
         QRectF(2 * side, 0, 1, height), std::nullopt);
    draw(tabPatch_.image, QRectF(patch->left() + patch->width() - 2 * side, patch->top(), 2 * side, height),
         QRectF(2 * side + 1, 0, 2 * side, height), std::nullopt);
}

void ConnectedContentShadow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintShadow(painter);
}

}  // namespace tessaril::ui
