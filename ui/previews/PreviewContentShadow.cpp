/*
 * Draws soft shadows for preview content in two ways. The widget paints a rectangular shadow
 * directly and covers its inside with the chrome colour. For rounded corners, a function builds an
 * image instead: it draws the shape as a coverage mask, blurs the mask along rows and then
 * columns, and tints the result. Both take half the blur as the Gaussian's standard deviation.
 */
#include "ui/previews/PreviewContentShadow.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/kit/RectShadow.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::previews {

namespace {

// One pass of a normalised Gaussian kernel along a line of `count` samples `stride` apart; outside is empty.
void gaussianLine(float* line, int count, int stride, const std::vector<float>& kernel, std::vector<float>& scratch) {
    const int half = static_cast<int>(kernel.size() / 2);
    // Sums go to a scratch line first, because writing in place would feed blurred samples into
    // the neighbours still to come.
    scratch.assign(static_cast<std::size_t>(count), 0.0f);
    for (int i = 0; i < count; ++i) {
        float sum = 0;
        for (int k = -half; k <= half; ++k) {
            const int at = i + k;
            if (at >= 0 && at < count) sum += line[at * stride] * kernel[static_cast<std::size_t>(k + half)];
        }
        scratch[static_cast<std::size_t>(i)] = sum;
    }
    for (int i = 0; i < count; ++i) line[i * stride] = scratch[static_cast<std::size_t>(i)];
}

}  // namespace

// Three standard deviations, past which a Gaussian is practically nil: a blur of 5 gives 7.5,
// rounded up to 8.
int previewShadowReach(double blur) { return static_cast<int>(std::ceil(3 * blur / 2)); }

PreviewContentShadow::PreviewContentShadow(QWidget* parent) : QWidget(parent) {
    setObjectName("preview.contentShadow");
    // Clicks pass through to whatever lies beneath the shadow.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void PreviewContentShadow::setContentRect(const QRectF& rect) {
    if (rect == contentRect_) return;
    contentRect_ = rect;
    update();
}

void PreviewContentShadow::paintEvent(QPaintEvent*) {
    if (contentRect_.isEmpty()) return;
    QPainter painter(this);
    // The blur's deviation is half of it, as for the frame preview's rounded shadow below.
    paintRectShadow(painter, contentRect_, shadowBlur / 2, QColor::fromRgbF(0, 0, 0, static_cast<float>(shadowOpacity)));
    painter.fillRect(contentRect_, palette::themeChromeColor());
}

QImage roundedRectShadow(QSizeF size, double cornerRadius, double blur, const QColor& color, double devicePixelRatio) {
    const int reach = previewShadowReach(blur);
    const double ratio = std::max(devicePixelRatio, 1.0);
    // A width of 100 with blur 20 and ratio 2 has a reach of 30 and so needs (100 + 60) * 2 = 320
    // pixels. At least one pixel is kept, as a QImage of zero size would be null.
    const int width = std::max(1, static_cast<int>(std::ceil((size.width() + 2 * reach) * ratio)));
    const int height = std::max(1, static_cast<int>(std::ceil((size.height() + 2 * reach) * ratio)));
    QImage coverage(width, height, QImage::Format_ARGB32_Premultiplied);
    coverage.fill(Qt::transparent);
    {
        // The block ends the painter before the pixels are read. Only alpha is used later, so the
        // brush merely has to be opaque.
        QPainter painter(&coverage);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(ratio, ratio);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawRoundedRect(QRectF(QPointF(reach, reach), size), cornerRadius, cornerRadius);
    }
    std::vector<float> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(coverage.constScanLine(y));
        for (int x = 0; x < width; ++x) plane[static_cast<std::size_t>(y) * width + x] = static_cast<float>(qAlpha(line[x])) / 255.0f;
    }
    const double sigma = blur / 2 * ratio;
    // Without blur the mask stays sharp, and the division by sigma squared is never reached.
    if (sigma > 0) {
        const int half = static_cast<int>(std::ceil(3 * sigma));
        std::vector<float> kernel(static_cast<std::size_t>(2 * half + 1));
        float total = 0;
        for (int k = -half; k <= half; ++k) total += kernel[static_cast<std::size_t>(k + half)] = static_cast<float>(std::exp(-k * k / (2 * sigma * sigma)));
        // Weights that sum to one keep fully covered areas at full strength.
        for (float& weight : kernel) weight /= total;
        std::vector<float> scratch;
        for (int y = 0; y < height; ++y) gaussianLine(plane.data() + static_cast<std::ptrdiff_t>(y) * width, width, 1, kernel, scratch);
        // A two-dimensional Gaussian splits into two line passes. With sigma 20 the kernel has 121
        // weights, so a pixel costs 242 products instead of 14641.
        for (int x = 0; x < width; ++x) gaussianLine(plane.data() + x, height, width, kernel, scratch);
    }
    QImage shadow(width, height, QImage::Format_ARGB32_Premultiplied);
    shadow.setDevicePixelRatio(ratio);
    const double alpha = color.alphaF();
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const double a = std::clamp(plane[static_cast<std::size_t>(y) * width + x] * alpha, 0.0, 1.0);
            // The format is premultiplied, so each channel is scaled by the same factor as alpha.
            // Red 200 at colour alpha 0.5 and coverage 0.5 gives a = 0.25, stored as red 50 and
            // alpha 64.
            line[x] = qRgba(static_cast<int>(std::lround(color.red() * a)), static_cast<int>(std::lround(color.green() * a)),
                            static_cast<int>(std::lround(color.blue() * a)), static_cast<int>(std::lround(255 * a)));
        }
    }
    return shadow;
}

}  // namespace tessaril::ui::previews
