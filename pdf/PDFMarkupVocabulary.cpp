/*
 * Maps markup tools, colours, underline styles and annotation categories to stored values, display
 * colours, labels and small pictures, and reads stored values back. The colour functions draw on
 * one constant table indexed by the colour's number, so its row order has to agree with the enum.
 * The parsers answer nothing for a value they don't know; the two text parsers compare against
 * rawValue, which keeps reading and writing in step. nearestMarkupColor goes the other way, from a
 * sample to the colour whose computed shades lie closest.
 */
#include "pdf/PDFMarkupVocabulary.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <limits>

#include "localization/L10n.hpp"

namespace tessaril::pdf {

namespace {

// light and line hold bytes from 0 to 255 and are divided by 255 before use, while speech already
// holds fractions from 0 to 1.
struct Rendering {
    int light[3];
    int line[3];
    double speech[3];
};

// Rows must stay in the order of the enum's values. A new colour also needs a key in localizedName
// and a wider range in parseMarkupColor.
constexpr Rendering kRenderings[] = {
    {{255, 229, 126}, {232, 143, 16}, {1.00, 0.75, 0.18}},  // yellow
    {{173, 230, 179}, {30, 150, 68}, {0.21, 0.72, 0.37}},   // green
    {{155, 210, 247}, {24, 119, 219}, {0.38, 0.68, 1.00}},  // blue
    {{250, 184, 213}, {218, 64, 139}, {0.96, 0.42, 0.65}},  // pink
    {{211, 183, 241}, {139, 75, 190}, {0.68, 0.43, 0.94}},  // purple
    {{120, 226, 230}, {0, 143, 164}, {0.14, 0.72, 0.78}},   // cyan
    {{33, 33, 33}, {33, 33, 33}, {0.17, 0.19, 0.23}},       // black
};

const Rendering& rendering(PDFMarkupColor color) { return kRenderings[static_cast<int>(color)]; }

QColor fromBytes(const int (&c)[3]) { return QColor::fromRgbF(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f); }


// Rounds halves away from zero; none for a value that is not a finite number within the integer range.
std::optional<long long> roundedInteger(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double r = std::round(value);
    if (r < static_cast<double>(std::numeric_limits<long long>::min()) ||
        r > static_cast<double>(std::numeric_limits<long long>::max()))
        return std::nullopt;
    return static_cast<long long>(r);
}

QString text(const char* key) { return localizedText(key); }

}  // namespace

QString localizedText(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QString rawValue(PDFMarkupTool tool) {
    switch (tool) {
        case PDFMarkupTool::highlight: return QStringLiteral("highlight");
        case PDFMarkupTool::underline: return QStringLiteral("underline");
        case PDFMarkupTool::strikeOut: return QStringLiteral("strikeOut");
    }
    return {};
}

std::optional<PDFMarkupTool> parseMarkupTool(const QString& raw) {
    // Trying each tool's own rawValue avoids a second list of strings. The match is
    // case-sensitive, so "strikeout" finds nothing.
    for (auto tool : {PDFMarkupTool::highlight, PDFMarkupTool::underline, PDFMarkupTool::strikeOut}) {
        if (rawValue(tool) == raw) return tool;
    }
    return std::nullopt;
}

QString rawValue(PDFAnnotationCategory category) {
    if (category == PDFAnnotationCategory::note) return QStringLiteral("note");
    // The cast holds only while the three markup categories carry the same numbers as their tools;
    // note has no tool, so it is answered first.
    return rawValue(static_cast<PDFMarkupTool>(static_cast<int>(category)));
}

std::optional<PDFAnnotationCategory> parseAnnotationCategory(const QString& raw) {
    for (auto c : {PDFAnnotationCategory::highlight, PDFAnnotationCategory::underline, PDFAnnotationCategory::strikeOut,
                   PDFAnnotationCategory::note}) {
        if (rawValue(c) == raw) return c;
    }
    return std::nullopt;
}

// Going through text filters out note: "note" names no tool, so the result is empty for it.
std::optional<PDFMarkupTool> toolOf(PDFAnnotationCategory category) { return parseMarkupTool(rawValue(category)); }

int rawValue(PDFMarkupColor color) { return static_cast<int>(color); }

std::optional<PDFMarkupColor> parseMarkupColor(long long raw) {
    // The range matches the seven table rows: 6 gives the last one, while 7 or -1 gives nothing
    // and never becomes an index.
    if (raw < 0 || raw > 6) return std::nullopt;
    return static_cast<PDFMarkupColor>(raw);
}

std::optional<PDFUnderlineStyle> parseUnderlineStyle(long long raw) {
    if (raw == 0) return PDFUnderlineStyle::straight;
    if (raw == 1) return PDFUnderlineStyle::squiggly;
    return std::nullopt;
}

QColor lightColor(PDFMarkupColor color) { return fromBytes(rendering(color).light); }
QColor lineColor(PDFMarkupColor color) { return fromBytes(rendering(color).line); }

QColor highlightAnnotationColor(PDFMarkupColor color) {
    const auto& c = rendering(color).light;
    // Keeps 42% of each channel's distance from white: 255 stays 1.0, while yellow's blue of 126
    // becomes 1 - 0.506 × 0.42, about 0.79.
    auto lift = [](int v) { return static_cast<float>(1.0 - (1.0 - v / 255.0) * 0.42); };
    return QColor::fromRgbF(lift(c[0]), lift(c[1]), lift(c[2]), 1.0f);
}

QColor halfShadeColor(PDFMarkupColor color) {
    const auto& c = rendering(color).light;
    return QColor::fromRgbF(c[0] / 255.0f * 0.5f, c[1] / 255.0f * 0.5f, c[2] / 255.0f * 0.5f, 1.0f);
}

QColor speechHighlightColor(PDFMarkupColor color) {
    const auto& c = rendering(color).speech;
    return QColor::fromRgbF(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]), 1.0f);
}

double colorDistanceSquared(const QColor& reference, const QColor& sample) {
    // Samples held in another colour model are brought to RGB before comparing. Alpha is ignored;
    // black against white gives 3.
    const QColor a = reference.toRgb();
    const QColor b = sample.toRgb();
    const double dr = a.redF() - b.redF();
    const double dg = a.greenF() - b.greenF();
    const double db = a.blueF() - b.blueF();
    return dr * dr + dg * dg + db * db;
}

PDFMarkupColor nearestMarkupColor(const QColor& sample) {
    // A colour scores by the closest of its four renderings, so a light fill, a line or a darkened
    // shade can each identify it. The speech colours take no part.
    auto score = [&](PDFMarkupColor c) {
        double best = colorDistanceSquared(lightColor(c), sample);
        for (const QColor& r : {highlightAnnotationColor(c), lineColor(c), halfShadeColor(c)})
            best = std::min(best, colorDistanceSquared(r, sample));
        return best;
    };
    PDFMarkupColor best = PDFMarkupColor::yellow;
    for (PDFMarkupColor c : kAllMarkupColors) {
        if (c == PDFMarkupColor::yellow) continue;
        // The strict comparison keeps the earlier colour on a tie. Starting from yellow means
        // there is an answer however far off the sample is.
        if (score(c) < score(best)) best = c;
    }
    return best;
}

std::vector<PDFMarkupColor> colorChoices(PDFMarkupTool tool) {
    std::vector<PDFMarkupColor> result(std::begin(kAllMarkupColors), std::end(kAllMarkupColors));
    // Removes black, which relies on black being the last entry of kAllMarkupColors.
    if (tool == PDFMarkupTool::highlight) result.pop_back();
    return result;
}

QString localizedName(PDFMarkupColor color) {
    static const char* keys[] = {"PDF Markup Yellow", "PDF Markup Green", "PDF Markup Blue", "PDF Markup Pink",
                                 "PDF Markup Purple", "PDF Markup Cyan",  "PDF Markup Black"};
    return text(keys[static_cast<int>(color)]);
}

QString localizedName(PDFUnderlineStyle style) {
    return text(style == PDFUnderlineStyle::squiggly ? "PDF Squiggly Underline" : "PDF Straight Underline");
}

QString localizedName(PDFAnnotationCategory category) {
    switch (category) {
        case PDFAnnotationCategory::highlight: return text("PDF Highlight");
        case PDFAnnotationCategory::underline: return text("PDF Underline");
        case PDFAnnotationCategory::strikeOut: return text("PDF Strikethrough");
        case PDFAnnotationCategory::note: return text("便签");
    }
    return {};
}

QString accessibilityIdentifier(PDFMarkupTool tool) { return QStringLiteral("preview.pdf.markup.") + rawValue(tool); }

QImage swatchImage(PDFMarkupColor color, bool lineVariant, qreal devicePixelRatio) {
    // Sized in device pixels, while the ratio set next lets the painter work in 16 × 16 logical
    // units: at ratio 2 the image is 32 × 32 pixels and the circle 24 across.
    QImage image(QSize(16, 16) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(lineVariant ? lineColor(color) : lightColor(color));
    painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.16f), 0.7));
    painter.drawEllipse(QRectF(2, 2, 12, 12));
    return image;
}

QImage underlineStyleIcon(PDFUnderlineStyle style, const QColor& color, qreal devicePixelRatio) {
    QImage image(QSize(16, 16) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    // A new QImage starts with uninitialised pixels, so it is cleared before anything is drawn.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path(QPointF(2, 8));
    if (style == PDFUnderlineStyle::straight) {
        path.lineTo(14, 8);
    } else {
        // Four waves from (2, 8), each rising first: y grows downwards here, so the upper control point is 6.
        for (double x : {5.0, 8.0, 11.0, 14.0}) path.cubicTo(QPointF(x - 2.25, 6), QPointF(x - 0.75, 10), QPointF(x, 8));
    }
    painter.setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // With no brush set, the wave is stroked but not filled. The round caps add 0.7 at each end,
    // so the straight line spans 1.3 to 14.7.
    painter.drawPath(path);
    return image;
}

}  // namespace tessaril::pdf
